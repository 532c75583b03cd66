// The utility-file parser: titled sections, tag lines, the two kinds of comment cleaning, naming substitution,
// the line padding that keeps file line numbers, and the per-class cache of parsed files.
#include "utility.h"

#include <vector>

namespace code {

namespace {

const tarnis::FunctionSpec* spec_special_matcher = nullptr;
const tarnis::FunctionSpec* spec_add_utility = nullptr;
// The match method of the tag-value pattern, compiled once.
object& match_tag_value() {
    static object* f = new object;
    return *f;
}

// Read access to one str, with the interpreter's own character classes (those of the re module's \s and \w).
struct Text {
    int kind;
    const void* data;
    Py_ssize_t size;
    explicit Text(handle s)
        : kind(PyUnicode_KIND(s.ptr())), data(PyUnicode_DATA(s.ptr())), size(PyUnicode_GET_LENGTH(s.ptr())) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return i < size ? PyUnicode_READ(kind, data, i) : 0; }
    bool space(Py_ssize_t i) const { return i < size && Py_UNICODE_ISSPACE((*this)[i]); }
    bool word(Py_ssize_t i) const {
        if (i >= size) return false;
        Py_UCS4 c = (*this)[i];
        return c == '_' || Py_UNICODE_ISALNUM(c);
    }
    Py_ssize_t skip_spaces(Py_ssize_t i) const {
        while (space(i)) ++i;
        return i;
    }
    Py_ssize_t run_of(Py_UCS4 c, Py_ssize_t i) const {
        Py_ssize_t j = i;
        while (j < size && (*this)[j] == c) ++j;
        return j - i;
    }
    Py_ssize_t find(Py_UCS4 c, Py_ssize_t from) const {
        for (Py_ssize_t i = from; i < size; ++i)
            if ((*this)[i] == c) return i;
        return size;
    }
};

object slice(handle s, Py_ssize_t start, Py_ssize_t end) { return tarnis::steal(PyUnicode_Substring(s.ptr(), start, end)); }

enum class LineKind { code, title, tag };
struct Special {
    LineKind kind = LineKind::code;
    Py_ssize_t start = 0, end = 0;  // the name of a title, the text of a tag
};

// "^C{5,30}\s*(?P<name>(?:\w|\.)+)\s*C{5,30}|^C+@(?P<tag>.+)" (verbose), matched at the line's start.
Special recognise(const Text& t, Py_UCS4 c) {
    Special out;
    Py_ssize_t lead = t.run_of(c, 0);
    if (lead >= 5 && lead <= 30) {
        Py_ssize_t start = t.skip_spaces(lead), end = start;
        while (t.word(end) || (end < t.size && t[end] == '.')) ++end;
        if (end > start && t.run_of(c, t.skip_spaces(end)) >= 5) return {LineKind::title, start, end};
    }
    if (lead >= 1 && t[lead] == '@') {
        Py_ssize_t end = t.find('\n', lead + 1);
        if (end > lead + 1) return {LineKind::tag, lead + 1, end};
    }
    return out;
}

// Kept pieces of a line after the comment remover, as [start, end) ranges.
using Ranges = std::vector<std::pair<Py_ssize_t, Py_ssize_t>>;

// "^\s*//.*|/\*[^*]*\*/" replaced by "".
void without_slash_comments(const Text& t, Ranges& kept) {
    kept.clear();
    if (t.find('/', 0) == t.size) {
        kept.emplace_back(0, t.size);
        return;
    }
    Py_ssize_t pos = 0;
    Py_ssize_t first = t.skip_spaces(0);
    if (t[first] == '/' && t[first + 1] == '/' && first + 1 < t.size) pos = t.find('\n', first);
    Py_ssize_t keep_from = pos;
    Py_ssize_t k = pos;
    while (k + 1 < t.size) {
        if (!(t[k] == '/' && t[k + 1] == '*')) {
            ++k;
            continue;
        }
        Py_ssize_t j = t.find('*', k + 2);
        if (j + 1 < t.size && t[j + 1] == '/') {
            if (k > keep_from) kept.emplace_back(keep_from, k);
            keep_from = k = j + 2;
        } else {
            // No comment can start before j - 1: every "/*" in between would hold a star before j.
            k = j > k + 2 ? j - 1 : k + 1;
        }
    }
    if (keep_from < t.size) kept.emplace_back(keep_from, t.size);
}

// "^\s*#(?!\s*tarnis\s*:).*" replaced by "".
void without_hash_comment(const Text& t, Ranges& kept) {
    kept.clear();
    Py_ssize_t hash = t.skip_spaces(0);
    if (t[hash] != '#' || hash >= t.size) {
        kept.emplace_back(0, t.size);
        return;
    }
    Py_ssize_t i = t.skip_spaces(hash + 1);
    static const char word[] = "tarnis";
    bool directive = true;
    for (int n = 0; n < 6 && directive; ++n) directive = t[i + n] == static_cast<Py_UCS4>(word[n]) && i + n < t.size;
    if (directive) {
        Py_ssize_t colon = t.skip_spaces(i + 6);
        if (colon < t.size && t[colon] == ':') {
            kept.emplace_back(0, t.size);
            return;
        }
    }
    Py_ssize_t end = t.find('\n', hash);
    if (end < t.size) kept.emplace_back(end, t.size);
}

object assemble(handle line, const Text& t, const Ranges& kept) {
    if (kept.size() == 1 && kept[0].first == 0 && kept[0].second == t.size) return py::reinterpret_borrow<object>(line);
    if (kept.empty()) return py::str("");
    if (kept.size() == 1) return slice(line, kept[0].first, kept[0].second);
    Py_ssize_t total = 0;
    for (auto [a, b] : kept) total += b - a;
    PyUnicodeWriter* writer = PyUnicodeWriter_Create(total);
    if (!writer) tarnis::throw_error();
    for (auto [a, b] : kept) {
        if (PyUnicodeWriter_WriteSubstring(writer, line.ptr(), a, b) < 0) {
            PyUnicodeWriter_Discard(writer);
            tarnis::throw_error();
        }
    }
    return tarnis::steal(PyUnicodeWriter_Finish(writer));
}

// "\s+(\\?)$" replaced by "\1": trailing whitespace goes, and so does whitespace right before a final backslash.
object strip_trailing_keeping_backslash(handle line) {
    Text t(line);
    Py_ssize_t end = t.size;
    while (end > 0 && t.space(end - 1)) --end;
    Py_ssize_t backslash = -1;
    if (t.size >= 1 && t[t.size - 1] == '\\') backslash = t.size - 1;
    else if (t.size >= 2 && t[t.size - 1] == '\n' && t[t.size - 2] == '\\') backslash = t.size - 2;
    if (backslash > 0 && t.space(backslash - 1)) {
        Py_ssize_t w = backslash;
        while (w > 0 && t.space(w - 1)) --w;
        return concat(slice(line, 0, w), S(strs::backslash));
    }
    if (end == t.size) return py::reinterpret_borrow<object>(line);
    return slice(line, 0, end);
}

object rstripped(handle line) { return tarnis::call_method(line, S(strs::rstrip)); }

[[noreturn]] void not_text(handle line) {
    if (PyBytes_Check(line.ptr()) || PyByteArray_Check(line.ptr()))
        tarnis::raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    tarnis::raise(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(line.ptr())->tp_name);
}

bool is_hash_file(handle path) {
    object parts = tarnis::call_method(tarnis::attr(priv().os, S(strs::path)), S(strs::splitext), path);
    object ext = tarnis::steal(PySequence_GetItem(parts.ptr(), 1));
    for (handle e : {S(strs::ext_ovx), S(strs::ext_py), S(strs::ext_ovd), S(strs::ext_ovi)})
        if (tarnis::equal(ext, e)) return true;
    return false;
}

object special_comment_matcher(handle comment_char) {
    object re = priv().re;
    py::dict fill;
    fill[S(strs::C)] = tarnis::call_method(re, S(strs::escape), comment_char);
    object pattern = tarnis::steal(PyUnicode_Format(S(strs::special_line_pattern).ptr(), fill.ptr()));
    return tarnis::attr(tarnis::call_method(re, S(strs::compile), pattern, tarnis::attr(re, S(strs::VERBOSE))),
                        S(strs::match));
}

object naming_substituted(handle code, handle name, handle type, handle begin_lineno) {
    object substituted;
    try {
        object tmpl = tarnis::call(priv().Template, code);
        substituted = tarnis::call_method(tmpl, S(strs::substitute), tarnis::attr(priv().Quelvast, S(strs::__dict__)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ValueError)) throw;
        object lineno = decimal(begin_lineno);
        PyErr_Format(PyExc_RuntimeError, "Error parsing templated utility code '%S.%S' at line %S: %S", name.ptr(),
                     type.ptr(), lineno.ptr(), e.value().ptr());
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetCause(raised, Py_NewRef(e.value().ptr()));
        PyException_SetContext(raised, Py_NewRef(e.value().ptr()));
        PyErr_SetRaisedException(raised);
        tarnis::throw_error();
    }
    if (tarnis::equal(substituted, code)) {
        object lineno = decimal(begin_lineno);
        tarnis::raise(PyExc_RuntimeError,
                      "Found useless 'substitute: naming' declaration without replacements. (%S.%S:%S)", name.ptr(),
                      type.ptr(), lineno.ptr());
    }
    return substituted;
}

void add_utility(handle utility, handle name, handle type, handle lines, handle begin_lineno, handle tags) {
    if (utility.is_none()) return;
    object code = tarnis::steal(PyUnicode_Join(S(strs::newline).ptr(), lines.ptr()));
    bool has_tags = !tags.is_none() && tarnis::truth(tags);
    if (has_tags && tarnis::contains(tags, S(strs::substitute))) {
        object subst = tarnis::steal(PyObject_GetItem(tags.ptr(), S(strs::substitute).ptr()));
        if (tarnis::contains(subst, S(strs::naming))) code = naming_substituted(code, name, type, begin_lineno);
    }
    object padding = tarnis::steal(PyNumber_Multiply(S(strs::newline).ptr(), begin_lineno.ptr()));
    code = tarnis::steal(PyNumber_Add(padding.ptr(), code.ptr()));
    if (tarnis::equal(type, S(strs::proto))) {
        tarnis::check(PySequence_SetItem(utility.ptr(), 0, code.ptr()));
    } else if (tarnis::equal(type, S(strs::impl))) {
        tarnis::check(PySequence_SetItem(utility.ptr(), 1, code.ptr()));
    } else {
        object all_tags = tarnis::steal(PySequence_GetItem(utility.ptr(), 2));
        tarnis::check(PyObject_SetItem(all_tags.ptr(), type.ptr(), code.ptr()));
    }
    if (!has_tags) return;
    object all_tags = tarnis::steal(PySequence_GetItem(utility.ptr(), 2));
    object items = tarnis::call_method(tags, S(strs::items));
    for (handle item : items) {
        PyObject* pair[2];
        object keep = tarnis::unpack_sequence(item, 2, pair);
        object values = tarnis::call_method(all_tags, S(strs::setdefault), pair[0], py::set());
        tarnis::call_method(values, S(strs::update), pair[1]);
    }
}

// A bound class method's function is ours when it was made from `own`.
bool is_own(handle cls, handle name, const tarnis::FunctionSpec* own) {
    object found = tarnis::attr(cls, name);
    PyObject* f = PyMethod_Check(found.ptr()) ? PyMethod_GET_FUNCTION(found.ptr()) : found.ptr();
    return tarnis::is_function(f) && reinterpret_cast<tarnis::FunctionObject*>(f)->spec == own;
}

object load_utilities_from_file(handle cls, handle path) {
    Private& p = priv();
    object cache = tarnis::attr(cls, S(strs::_utility_cache));
    if (object found = item_or_null(cache, path); found && tarnis::truth(found)) return found;

    bool hash_file = is_hash_file(path);
    Py_UCS4 comment_char = hash_file ? '#' : '/';
    object comment_text = py::reinterpret_borrow<object>(hash_file ? S(strs::hash_char) : S(strs::slash_char));
    bool own_matcher = is_own(cls, S(strs::get_special_comment_matcher), spec_special_matcher);
    object matcher;
    if (!own_matcher) matcher = tarnis::call_method(cls, S(strs::get_special_comment_matcher), comment_text);
    object match_title = tarnis::attr(cls, S(strs::match_section_title));
    bool own_add = is_own(cls, S(strs::_add_utility), spec_add_utility);
    object add = own_add ? object() : tarnis::attr(cls, S(strs::_add_utility));

    object lines = tarnis::call(global(S(strs::read_utilities_hook)), path);
    py::dict utilities;
    py::list section;
    object tags = tarnis::call(p.defaultdict, handle(reinterpret_cast<PyObject*>(&PySet_Type)));
    object utility = py::none(), name = py::none(), type = py::none();
    object begin = py::int_(0);
    auto hand_over = [&] {
        if (own_add) add_utility(utility, name, type, section, begin, tags);
        else tarnis::call(add, utility, name, type, section, begin, tags);
    };

    Py_ssize_t index = 0;
    Ranges kept;
    for (handle line : lines) {
        Special special;
        object match;
        if (!PyUnicode_Check(line.ptr())) not_text(line);
        Text t(line);
        if (own_matcher) {
            special = recognise(t, comment_char);
        } else {
            match = tarnis::call(matcher, line);
            if (!match.is_none()) special.kind = LineKind::title;
        }
        if (special.kind == LineKind::code) {
            object cleaned;
            if (hash_file) {
                without_hash_comment(t, kept);
                cleaned = rstripped(assemble(line, t, kept));
            } else {
                without_slash_comments(t, kept);
                cleaned = strip_trailing_keeping_backslash(assemble(line, t, kept));
            }
            tarnis::check(PyList_Append(section.ptr(), cleaned.ptr()));
            ++index;
            continue;
        }
        object section_name, tag;
        if (own_matcher) {
            (special.kind == LineKind::title ? section_name : tag) = slice(line, special.start, special.end);
        } else {
            section_name = tarnis::call_method(match, S(strs::group), S(strs::name));
            if (!tarnis::truth(section_name)) tag = tarnis::call_method(match, S(strs::group), S(strs::tag));
        }
        if (tag) {
            Py_ssize_t colon = PyUnicode_FindChar(tag.ptr(), ':', 0, PyUnicode_GET_LENGTH(tag.ptr()), 1);
            if (colon == -2) tarnis::throw_error();
            if (colon < 0)
                tarnis::raise(PyExc_RuntimeError, "Found invalid tag '%S' in utility section %S.%S", tag.ptr(),
                              name.ptr(), type.ptr());
            object tag_name = rstripped(slice(tag, 0, colon));
            if (tarnis::equal(tag_name, S(strs::feature))) {
                ++index;
                continue;
            }
            bool accepted = false;
            for (handle known : {S(strs::requires_), S(strs::substitute), S(strs::proto_block), S(strs::init_block)})
                accepted = accepted || tarnis::equal(tag_name, known);
            if (!accepted)
                tarnis::raise(PyExc_RuntimeError, "Found unknown tag name '%S' in utility section %S.%S",
                              tag_name.ptr(), name.ptr(), type.ptr());
            object value = tarnis::call_method(slice(tag, colon + 1, PyUnicode_GET_LENGTH(tag.ptr())), S(strs::strip));
            if (tarnis::call(match_tag_value(), value).is_none())
                tarnis::raise(PyExc_RuntimeError, "Found invalid tag value '%S' in utility section %S.%S",
                              value.ptr(), name.ptr(), type.ptr());
            object values = tarnis::steal(PyObject_GetItem(tags.ptr(), tag_name.ptr()));
            tarnis::check(PySet_Add(values.ptr(), value.ptr()));
            tarnis::check(PyList_Append(section.ptr(), tarnis::this_module().empty_str.ptr()));
            ++index;
            continue;
        }
        hand_over();
        begin = py::int_(index + 1);
        tarnis::check(PyList_SetSlice(section.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
        tarnis::call_method(tags, S(strs::clear));
        name = section_name;
        object title = tarnis::call(match_title, section_name);
        if (tarnis::truth(title)) {
            PyObject* pair[2];
            object keep = tarnis::unpack_sequence(tarnis::call_method(title, S(strs::groups)), 2, pair);
            name = tarnis::borrow(pair[0]);
            type = tarnis::borrow(pair[1]);
        } else {
            type = py::reinterpret_borrow<object>(S(strs::impl));
        }
        utility = item_or_null(utilities, name);
        if (!utility) {
            utility = py::list(3);
            tarnis::check(PyList_SetItem(utility.ptr(), 0, Py_NewRef(Py_None)));
            tarnis::check(PyList_SetItem(utility.ptr(), 1, Py_NewRef(Py_None)));
            tarnis::check(PyList_SetItem(utility.ptr(), 2, PyDict_New()));
            utilities[name] = utility;
        }
        ++index;
    }
    if (utility.is_none()) tarnis::raise(PyExc_ValueError, "Empty utility code file");
    hand_over();
    tarnis::check(PyObject_SetItem(cache.ptr(), path.ptr(), utilities.ptr()));
    return utilities;
}

}  // namespace

void bind_file_parser(Module& m) {
    Private& p = priv();
    PyTypeObject* base = p.utility_code_base_type;
    set_type_attr(base, "_utility_cache", py::dict());
    object title_pattern = tarnis::call_method(p.re, S(strs::compile), S(strs::section_title_pattern));
    set_type_attr(base, "match_section_title", tarnis::attr(title_pattern, S(strs::match)));
    match_tag_value() = tarnis::attr(tarnis::call_method(p.re, S(strs::compile), S(strs::tag_value_pattern)), S(strs::match));

    spec_special_matcher = m.make_spec("get_special_comment_matcher(line_comment_char)", "UtilityCodeBase.",
                                       special_comment_matcher, nullptr);
    set_type_attr(base, "get_special_comment_matcher", tarnis::make_function(spec_special_matcher, m.name, m.dict));
    object stored = tarnis::steal(PyObject_GetItem(tarnis::steal(PyType_GetDict(base)).ptr(),
                                                   S(strs::get_special_comment_matcher).ptr()));
    set_type_attr(base, "get_special_comment_matcher", tarnis::call(m.builtin("staticmethod"), stored));
    spec_add_utility = add_class_method(m, "_add_utility(cls, utility, name, type, lines, begin_lineno, tags=None)",
                                        [](Call& c) { add_utility(c[1], c[2], c[3], c[4], c[5], c[6]); });
    add_class_method(m, "load_utilities_from_file(cls, path)",
                     [](Call& c) { return load_utilities_from_file(c[0], c[1]); });
}

}  // namespace code
