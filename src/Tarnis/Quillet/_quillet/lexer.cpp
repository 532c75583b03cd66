// The lexer: delimiter matching with positions, whitespace trimming around statements, and `parse`.
#include "parsing.h"

namespace quillet {

namespace {

// In the results shown, a position is that of the first character after an opening delimiter: the
// two braces in 'hey {{you}}' end at index 6, which is column 7.
constexpr const char* lex_doc =
    "\n"
    "    Lex a string into chunks:\n"
    "\n"
    "        >>> lex('hey')\n"
    "        ['hey']\n"
    "        >>> lex('hey {{you}}')\n"
    "        ['hey ', ('you', (1, 7))]\n"
    "        >>> lex('hey {{')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: No }} to finish last expression at line 1 column 7\n"
    "        >>> lex('hey }}')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: }} outside expression at line 1 column 7\n"
    "        >>> lex('hey {{ {{')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: {{ inside expression at line 1 column 10\n"
    "    ";

constexpr const char* trim_lex_doc =
    "\n"
    "    Takes a lexed set of tokens, and removes whitespace when there is\n"
    "    a directive on a line by itself:\n"
    "\n"
    "       >>> tokens = lex('{{if x}}\\nx\\n{{endif}}\\ny', trim_whitespace=False)\n"
    "       >>> tokens\n"
    "       [('if x', (1, 3)), '\\nx\\n', ('endif', (3, 3)), '\\ny']\n"
    "       >>> trim_lex(tokens)\n"
    "       >>> tokens\n"
    "       [('if x', (1, 3)), 'x\\n', ('endif', (3, 3)), 'y']\n"
    "    ";

// Positions nested in the tree count from the start of the template, not of the enclosing block:
// in the for example the inner x sits at index 26 and is reported as column 27.
constexpr const char* parse_doc =
    "\n"
    "    Parses a string into a kind of AST\n"
    "\n"
    "        >>> parse('{{x}}')\n"
    "        [('expr', (1, 3), 'x')]\n"
    "        >>> parse('foo')\n"
    "        ['foo']\n"
    "        >>> parse('{{if x}}test{{endif}}')\n"
    "        [('cond', (1, 3), ('if', (1, 3), 'x', ['test']))]\n"
    "        >>> parse('series->{{for x in y}}x={{x}}{{endfor}}')\n"
    "        ['series->', ('for', (1, 11), ('x',), 'y', ['x=', ('expr', (1, 27), 'x')])]\n"
    "        >>> parse('{{for x, y in z:}}{{continue}}{{endfor}}')\n"
    "        [('for', (1, 3), ('x', 'y'), 'z', [('continue', (1, 21))])]\n"
    "        >>> parse('{{py:x=1}}')\n"
    "        [('py', (1, 3), 'x=1')]\n"
    "        >>> parse('{{if x}}a{{elif y}}b{{else}}c{{endif}}')\n"
    "        [('cond', (1, 3), ('if', (1, 3), 'x', ['a']), ('elif', (1, 12), 'y', ['b']), ('else', (1, 23), None, ['c']))]\n"
    "\n"
    "    Some exceptions::\n"
    "\n"
    "        >>> parse('{{continue}}')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: continue outside of for loop at line 1 column 3\n"
    "        >>> parse('{{if x}}foo')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: No {{endif}} at line 1 column 3\n"
    "        >>> parse('{{else}}')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: else outside of an if block at line 1 column 3\n"
    "        >>> parse('{{if x}}{{for x in y}}{{endif}}{{endfor}}')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: Unexpected endif at line 1 column 25\n"
    "        >>> parse('{{if}}{{endif}}')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: if with no expression at line 1 column 3\n"
    "        >>> parse('{{for x y}}{{endfor}}')\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: Bad for (no \"in\") in 'x y' at line 1 column 3\n"
    "        >>> parse('{{py:x=1\\ny=2}}')  #doctest: +SKIP\n"
    "        Traceback (most recent call last):\n"
    "            ...\n"
    "        TemplateError: Multi-line py blocks must start with a newline at line 1 column 3\n"
    "    ";

constexpr const char* find_position_doc = "Given a string and index, return (line, column)";

// A delimiter as the lexer takes it: exactly a str.
object take_delimiter(object value) {
    tarnis::expect_exact(value, &PyUnicode_Type, false);
    return value;
}

// Splits s at each delimiter into plain strings and (text, position) tuples, carrying the end of
// the previous match and its position from one match to the next. For 'hey {{you}}' the opening
// match spans 4 to 6, giving 'hey ' and position (1, 7); the closing one spans 9 to 11, giving
// ('you', (1, 7)). Arguments are read by index, so their order must agree with the signature bound
// in bind_lex.
object lex(Call& c) {
    handle s = c[0], name = c[1], trim_whitespace = c[2], line_offset = c[3], delimiters = c[4];
    object start, end;
    if (delimiters.is_none()) {
        object ns = tarnis::attr(global(S(strs::Template)), S(strs::default_namespace));
        start = take_delimiter(tarnis::steal(PyObject_GetItem(ns.ptr(), S(strs::start_braces).ptr())));
        end = take_delimiter(tarnis::steal(PyObject_GetItem(ns.ptr(), S(strs::end_braces).ptr())));
    } else {
        start = take_delimiter(tarnis::steal(PySequence_GetItem(delimiters.ptr(), 0)));
        end = take_delimiter(tarnis::steal(PySequence_GetItem(delimiters.ptr(), 1)));
    }
    bool in_expr = false;
    py::list chunks;
    object last = py::int_(0);
    object last_pos = tuple_of({tarnis::steal(PyNumber_Add(line_offset.ptr(), py::int_(1).ptr())), py::int_(1)});

    object re = global(S(strs::re));
    // Both delimiters are escaped before being joined into one alternation, so braces and other
    // regex characters match literally.
    object pattern = tarnis::steal(PyUnicode_Concat(tarnis::call_method(re, S(strs::escape), start).ptr(),
                                                    S(strs::bar).ptr()));
    pattern = tarnis::steal(PyUnicode_Concat(pattern.ptr(), tarnis::call_method(re, S(strs::escape), end).ptr()));
    object token_re = tarnis::call_method(re, S(strs::compile), pattern);
    object matches = tarnis::steal(PyObject_GetIter(tarnis::call_method(token_re, S(strs::finditer), s).ptr()));
    while (PyObject* raw = PyIter_Next(matches.ptr())) {
        object match = tarnis::steal(raw);
        object expr = tarnis::steal(PyObject_GetItem(match.ptr(), py::int_(0).ptr()));
        object match_start = tarnis::call_method(match, S(strs::start));
        object match_end = tarnis::call_method(match, S(strs::end));
        // The position is taken at the end of the match, so it points at the text after the
        // delimiter. Passing the previous match's end and position means that only the stretch
        // since then is scanned for newlines.
        object pos = global(S(strs::find_position))(s, match_end, last, last_pos);
        object text = tarnis::steal(PySequence_GetSlice(s.ptr(), PyLong_AsSsize_t(last.ptr()),
                                                        PyLong_AsSsize_t(match_start.ptr())));
        if (tarnis::equal(expr, start)) {
            if (in_expr) template_error(percent("%s inside expression", start), pos, name);
            // Empty plain text is dropped, so back-to-back expressions have no string between
            // them. An expression's text is kept even when empty, as its tuple must still reach
            // the parser.
            if (PyObject_Length(text.ptr()) > 0) chunks.append(text);
            in_expr = true;
        } else {
            if (!in_expr) template_error(percent("%s outside expression", end), pos, name);
            // last_pos still belongs to the opening delimiter here, so the tuple records where the
            // expression began rather than where it closed.
            chunks.append(tuple_of({text, last_pos}));
            in_expr = false;
        }
        last = match_end;
        last_pos = pos;
    }
    // PyIter_Next returns null both at the end and on failure, so a pending error has to be
    // checked before the rest of the string is handled.
    if (PyErr_Occurred()) tarnis::throw_error();
    if (in_expr) template_error(percent("No %s to finish last expression", end), last_pos, name);
    object tail = slice(s, PyLong_AsSsize_t(last.ptr()));
    if (tarnis::length(tail) > 0) chunks.append(tail);
    if (tarnis::truth(trim_whitespace)) global(S(strs::trim_lex))(chunks);
    return chunks;
}

// prev_ok of the trimming rules: false, true (or a match), or the marker "last".
enum class PrevOk { no, yes, last };

// Edits the list in place. For each directive it checks that the text on both sides leaves it
// alone on its line, then cuts that text. Chunks are replaced, never removed, so indices and
// length hold throughout the loop, and a fully trimmed chunk stays as an empty string.
void trim_lex(handle tokens) {
    tarnis::arg_type_test(tokens, &PyList_Type, false, "tokens", true);
    object statement_re = global(S(strs::statement_re));
    object single_statements = global(S(strs::single_statements));
    object trail_re = global(S(strs::trail_whitespace_re));
    object lead_re = global(S(strs::lead_whitespace_re));
    PyObject* list = tokens.ptr();
    // Takes a strong reference, so prev and next_chunk stay usable after set_item has replaced
    // them in the list.
    auto item = [&](Py_ssize_t i) { return tarnis::steal(PyList_GetItemRef(list, i)); };
    // PyList_SetItem steals a reference, hence the extra one taken for the borrowed handle.
    auto set_item = [&](Py_ssize_t i, handle v) { tarnis::check(PyList_SetItem(list, i, Py_NewRef(v.ptr()))); };
    auto search = [](handle re, handle text) { return tarnis::call_method(re, S(strs::search), text); };
    Py_ssize_t last_trim = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        object current = item(i);
        if (PyUnicode_Check(current.ptr())) continue;
        object text = tarnis::steal(PySequence_GetItem(current.ptr(), 0));
        if (search(statement_re, text).is_none() && !tarnis::contains(single_statements, text)) continue;
        Py_ssize_t n = PyList_GET_SIZE(list);
        // A directive at either end of the list is given an empty neighbour, which passes the
        // tests below: the edge of the template counts as a line boundary.
        object prev = i == 0 ? mod().empty_str : item(i - 1);
        object next_chunk = i + 1 >= n ? mod().empty_str : item(i + 1);
        // A neighbour that is not a string is another expression, so the directive shares its line
        // and nothing is trimmed.
        if (!PyUnicode_Check(next_chunk.ptr()) || !PyUnicode_Check(prev.ptr())) continue;
        bool prev_empty = PyUnicode_GET_LENGTH(prev.ptr()) == 0;
        PrevOk prev_ok = prev_empty || !search(trail_re, prev).is_none() ? PrevOk::yes : PrevOk::no;
        // Blank text before the first directive is indentation on the opening line, which may have
        // no newline for trail_re to find.
        if (i == 1 && is_blank(prev)) prev_ok = PrevOk::yes;
        // The chunk before this directive was already cut by the directive two places back, which
        // may have taken its newline. If only blanks are left, such as '  ', this directive still
        // starts its own line. This overrides yes, so the whole chunk is cleared below.
        if (last_trim >= 0 && last_trim + 2 == i && is_blank(prev)) prev_ok = PrevOk::last;
        bool second_to_last = i == n - 2;
        // The final chunk may be blank without any newline, so it is accepted separately from the
        // lead_re match.
        bool next_ok = PyUnicode_GET_LENGTH(next_chunk.ptr()) == 0 || !search(lead_re, next_chunk).is_none() ||
                       (second_to_last && is_blank(next_chunk));
        if (prev_ok == PrevOk::no || !next_ok) continue;
        if (!prev_empty) {
            // These cases clear the chunk outright and must come before the slice: trail_re may
            // not have matched here, and there would be no match object to ask for a start.
            if ((i == 1 && is_blank(prev)) || prev_ok == PrevOk::last) {
                set_item(i - 1, mod().empty_str);
            } else {
                object m = search(trail_re, prev);
                // The character at which the match starts is kept and what follows it is dropped.
                // With 'x\n' the match starts at 1, so the cut is 2 and the line before the
                // directive keeps its newline.
                Py_ssize_t cut = PyLong_AsSsize_t(tarnis::call_method(m, S(strs::start)).ptr()) + 1;
                set_item(i - 1, slice(prev, 0, cut));
            }
        }
        if (PyUnicode_GET_LENGTH(next_chunk.ptr()) != 0) {
            // Set only when the following text is cut; the next directive that could share that
            // text is at i + 2.
            last_trim = i;
            if (second_to_last && is_blank(next_chunk)) {
                set_item(i + 1, mod().empty_str);
            } else {
                object m = search(lead_re, next_chunk);
                Py_ssize_t from = PyLong_AsSsize_t(tarnis::call_method(m, S(strs::end)).ptr());
                set_item(i + 1, slice(next_chunk, from));
            }
        }
    }
}

// A bound of str.count/str.rfind: None, or an integer (clamped), as the interpreter reads slice bounds.
Py_ssize_t bound(handle value, Py_ssize_t if_none) {
    if (value.is_none()) return if_none;
    if (!PyIndex_Check(value.ptr()))
        tarnis::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    // With a null exception type, out-of-range integers are clamped instead of raising. As -1 is
    // also a valid result, only a pending error marks failure.
    Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), nullptr);
    if (v == -1 && PyErr_Occurred()) tarnis::throw_error();
    return v;
}

// Works forward from a known point: last_pos must be the position of last_index, since newlines
// are counted only from there up to index.
object find_position(handle string, handle index, handle last_index, handle last_pos) {
    tarnis::arg_type_test(string, &PyUnicode_Type, false, "string", true);
    Py_ssize_t from = bound(last_index, 0), to = bound(index, PY_SSIZE_T_MAX);
    Py_ssize_t lines = PyUnicode_Count(string.ptr(), S(strs::newline).ptr(), from, to);
    if (lines < 0) tarnis::throw_error();
    object column;
    if (lines > 0) {
        // Searches backwards for the last newline, which lines > 0 guarantees is there; -2 signals
        // an error. The column is the distance from it: index 13 with a newline at 10 gives column
        // 3.
        Py_ssize_t at = PyUnicode_Find(string.ptr(), S(strs::newline).ptr(), from, to, -1);
        if (at == -2) tarnis::throw_error();
        column = tarnis::steal(PyNumber_Subtract(index.ptr(), py::int_(at).ptr()));
    } else {
        object step = tarnis::steal(PyNumber_Subtract(index.ptr(), last_index.ptr()));
        // On the same line the column just advances by the distance moved: from column 1 at index
        // 0, index 6 gives 7, and index 11 then gives 7 + 5 = 12.
        column = tarnis::steal(PyNumber_Add(tarnis::steal(PySequence_GetItem(last_pos.ptr(), 1)).ptr(), step.ptr()));
    }
    object line = tarnis::steal(
        PyNumber_Add(tarnis::steal(PySequence_GetItem(last_pos.ptr(), 0)).ptr(), py::int_(lines).ptr()));
    return tuple_of({line, column});
}

object parse(handle s, handle name, handle line_offset, handle delimiters) {
    // trim_whitespace is not passed, so lex uses its default of True and the parser sees trimmed
    // tokens.
    object tokens = call_kw(global(S(strs::lex)), {s},
                            {{S(strs::name), name}, {S(strs::line_offset), line_offset}, {S(strs::delimiters), delimiters}});
    py::list result;
    Tokens t(tokens);
    while (!t.empty()) result.append(run_parser(Parser::expr, S(strs::parse_expr), t, name, handle()));
    return result;
}

}  // namespace

void bind_lex(Module& m) {
    m.def_function("lex(s, name=None, trim_whitespace=True, line_offset=0, delimiters=None) -> list", lex, lex_doc);
}

// lex looks both functions up by these names while it runs, so renaming a binding means changing
// the lookups there too.
void bind_trim_and_positions(Module& m) {
    m.def_function("trim_lex(tokens: list, /)", trim_lex, trim_lex_doc);
    m.def_function("find_position(string: str, index, last_index, last_pos) -> tuple", find_position,
                   find_position_doc);
}

void bind_parse(Module& m) { m.def_function("parse(s, name=None, line_offset=0, delimiters=None)", parse, parse_doc); }

}  // namespace quillet
