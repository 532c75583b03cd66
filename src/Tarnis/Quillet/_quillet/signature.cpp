// The signature parser of template defs, over the interpreter's tokenizer, and expression isolation.
#include "quillet.h"

namespace quillet {

namespace {

// One call's token stream, drawn one record at a time.
class TokenStream {
public:
    // The tokenizer pulls lines through the readline of a StringIO over the text. The token types
    // are read from the tokenize module once, and the is_ tests compare records with them.
    explicit TokenStream(handle sig_text) {
        object tokenize = global(S(strs::tokenize));
        object stream = global(S(strs::StringIO))(sig_text);
        records_ = tarnis::steal(PyObject_GetIter(
            tarnis::call_method(tokenize, S(strs::generate_tokens), tarnis::attr(stream, S(strs::readline))).ptr()));
        name_ = tarnis::attr(tokenize, S(strs::NAME));
        op_ = tarnis::attr(tokenize, S(strs::OP));
        endmarker_ = tarnis::attr(tokenize, S(strs::ENDMARKER));
        newline_ = tarnis::attr(tokenize, S(strs::NEWLINE));
    }
    struct Token {
        // The start of a real record is (row, column), with rows counted from 1 and columns from
        // 0; in the made-up end record it is a null object.
        object type, string, start;
    };
    // get_token(pos): the next record, or (ENDMARKER, '') once the stream is exhausted,
    // which has no positions to give.
    Token next(bool with_pos = false) {
        return tarnis::traced("Tarnis.Quillet._quillet.parse_signature.<locals>.get_token", [&]() -> Token {
            PyObject* raw = PyIter_Next(records_.ptr());
            if (!raw) {
                if (PyErr_Occurred()) tarnis::throw_error();
                // A caller that needs positions cannot use the made-up end record, so it gets a
                // ValueError instead of a null start.
                if (with_pos) tarnis::raise(PyExc_ValueError, "not enough values to unpack (expected 4, got 2)");
                return {endmarker_, mod().empty_str, object()};
            }
            object record = tarnis::steal(raw);
            PyObject* items[5];
            object owner = tarnis::unpack_sequence(record, 5, items);
            return {tarnis::borrow(items[0]), tarnis::borrow(items[1]), tarnis::borrow(items[2])};
        });
    }
    bool is_name(const Token& t) const { return tarnis::equal(t.type, name_); }
    bool is_end(const Token& t) const { return tarnis::equal(t.type, endmarker_); }
    bool is_op(const Token& t, handle text) const { return tarnis::equal(t.type, op_) && is_text(t.string, text); }
    // The end marker, or the empty end-of-line token the tokenizer gives before it.
    bool ends_text(const Token& t) const {
        return is_end(t) || (tarnis::equal(t.type, newline_) && is_text(t.string, mod().empty_str));
    }

private:
    object records_, name_, op_, endmarker_, newline_;
};

[[noreturn]] void invalid_signature(handle sig_text, handle name, handle pos) {
    template_error(percent("Invalid signature: (%s)", sig_text), pos, name);
}

// A token that opens no bracket gives a null handle, which tests false in read_default.
handle closing_bracket(const TokenStream& s, const TokenStream::Token& t) {
    if (s.is_op(t, S(strs::open_paren))) return S(strs::close_paren);
    if (s.is_op(t, S(strs::open_bracket))) return S(strs::close_bracket);
    if (s.is_op(t, S(strs::open_brace))) return S(strs::close_brace);
    return handle();
}

// Reads a default after "=": its source text up to the "," or the end at bracket depth 0.
object read_default(TokenStream& s, handle sig_text, handle name, handle pos) {
    // Just the bracket kind that opened the outermost group is counted; other kinds inside it are
    // passed over. In {"k": (1, 2)}, b the "{" sets the count to 1, the parentheses and the comma
    // between them change nothing, "}" brings it back to 0, and the next comma ends the default.
    handle nest_type, unnest_type;
    int nest_count = 0;
    object start_pos;
    while (true) {
        TokenStream::Token t = s.next(true);
        if (!start_pos) start_pos = t.start;
        // The text ran out inside an open bracket, so there is no complete default to cut out.
        if (s.is_end(t) && nest_count) invalid_signature(sig_text, name, pos);
        // The comma or end marker that stops the default is consumed here, and parse_signature
        // goes on with the token after it.
        if (!nest_count && (s.is_end(t) || s.is_op(t, S(strs::comma)))) {
            return global(S(strs::isolate_expression))(sig_text, start_pos, t.start);
        }
        if (nest_count && s.is_op(t, nest_type)) {
            ++nest_count;
        } else if (nest_count && s.is_op(t, unnest_type)) {
            if (--nest_count == 0) nest_type = unnest_type = handle();
        } else if (!nest_count) {
            if (handle closing = closing_bracket(s, t)) {
                nest_type = t.string;
                unnest_type = closing;
                nest_count = 1;
            }
        }
    }
}

// The result is (names, star name, double-star name, defaults), with defaults kept as source text.
// For "a, b=2, *c" it is (["a", "b"], "c", None, {"b": "2"}).
object parse_signature(handle sig_text, handle name, handle pos) {
    tarnis::arg_type_test(sig_text, &PyUnicode_Type, false, "sig_text", true);
    TokenStream s(sig_text);
    py::list sig_args;
    object var_arg = py::none(), var_kw = py::none();
    py::dict defaults;
    while (true) {
        // This stays null for a plain parameter, and is reset for the next one because it is
        // declared inside the loop.
        handle var_arg_type;
        TokenStream::Token t = s.next();
        // When read_default has already taken the end marker, next() makes up another one and the
        // loop ends here.
        if (s.is_end(t)) break;
        if (s.is_op(t, S(strs::star)) || s.is_op(t, S(strs::double_star))) {
            var_arg_type = is_text(t.string, S(strs::star)) ? S(strs::star) : S(strs::double_star);
            t = s.next();
        }
        if (!s.is_name(t)) invalid_signature(sig_text, name, pos);
        object var_name = t.string;
        t = s.next();
        if (s.ends_text(t) || s.is_op(t, S(strs::comma))) {
            // Comparing pointers is enough, since var_arg_type was set from this same shared
            // string.
            if (var_arg_type.ptr() == S(strs::star).ptr()) var_arg = var_name;
            else if (var_arg_type) var_kw = var_name;
            else sig_args.append(var_name);
            if (s.ends_text(t)) break;
            continue;
        }
        // A starred name must be followed by a comma or the end, so "*c=1" is refused.
        if (var_arg_type) invalid_signature(sig_text, name, pos);
        if (s.is_op(t, S(strs::equals))) {
            object text = read_default(s, sig_text, name, pos);
            defaults[var_name] = text;
            // A name with a default is listed with the others, so a call can still fill it by
            // position.
            sig_args.append(var_name);
        }
    }
    return tuple_of({sig_args, var_arg, var_kw, defaults});
}

// Cuts the source between two tokenizer positions, with the end column excluded. The text is
// copied as written, spacing and comments included, instead of being rebuilt from tokens.
object isolate_expression(handle string, handle start_pos, handle end_pos) {
    tarnis::arg_type_test(string, &PyUnicode_Type, false, "string", true);
    PyObject* start[2];
    object start_owner = tarnis::unpack_sequence(start_pos, 2, start);
    // Token rows count from 1 and list indexes from 0, hence the subtraction; columns already
    // count from 0.
    object srow = tarnis::steal(PyNumber_Subtract(start[0], py::int_(1).ptr()));
    handle scol = start[1];
    PyObject* end[2];
    object end_owner = tarnis::unpack_sequence(end_pos, 2, end);
    object erow = tarnis::steal(PyNumber_Subtract(end[0], py::int_(1).ptr()));
    handle ecol = end[1];
    // Line ends are kept, so the pieces of a span over several rows join back to the exact source.
    object lines = tarnis::steal(PyUnicode_Splitlines(string.ptr(), 1));
    auto line = [&](handle row) { return tarnis::steal(PyObject_GetItem(lines.ptr(), row.ptr())); };
    auto cut = [](handle seq, handle from, handle to) {
        object range = tarnis::steal(PySlice_New(from.ptr(), to.ptr(), nullptr));
        return tarnis::steal(PyObject_GetItem(seq.ptr(), range.ptr()));
    };
    if (tarnis::equal(srow, erow)) return cut(line(srow), scol, ecol);
    py::list parts;
    parts.append(cut(line(srow), scol, py::none()));
    // These are the whole rows strictly between the first and the last one; the slice is empty
    // when the two are neighbours.
    object inner = cut(lines, tarnis::steal(PyNumber_Add(srow.ptr(), py::int_(1).ptr())), erow);
    for (handle l : inner) parts.append(l);
    object count = py::int_(PyList_GET_SIZE(lines.ptr()));
    // The end marker stands in the row after the last line, where there is nothing to cut. For
    // "a=1" the default runs from (1, 2) to (2, 0): row 0 gives "1", and erow 1 is not below the
    // count of 1, so no further line is read.
    if (tarnis::check(PyObject_RichCompareBool(erow.ptr(), count.ptr(), Py_LT))) parts.append(cut(line(erow), py::none(), ecol));
    return tarnis::steal(PyUnicode_Join(mod().empty_str.ptr(), parts.ptr()));
}

}  // namespace

void bind_signature_parser(Module& m) {
    m.def_function("parse_signature(sig_text: str, name, pos) -> tuple", parse_signature);
    m.def_function("isolate_expression(string: str, start_pos, end_pos) -> str", isolate_expression);
}

}  // namespace quillet
