// C string escaping and splitting: escape_char, escape_byte_string, split_string_literal and the code-unit arrays.
#include "glossal.h"
#include "module_strings.h"
#include "tarnis/c_plain_bytes.h"
#include "tarnis/errors.h"

#include <cstring>
#include <string>
#include <vector>

namespace tarnis::glossal {

namespace {

using py::handle;
using py::object;

constexpr const char* escape_byte_string_doc =
    "Escape a byte string so that it can be written into C code.\n"
    "    Note that this returns a Unicode string instead which, when\n"
    "    encoded as ASCII, will result in the correct byte sequence\n"
    "    being written.\n"
    "    ";
constexpr const char* encode_pyunicode_string_doc =
    "Create Py_UNICODE[] representation of a given unicode string.\n"
    "    ";
constexpr const char* lone_surrogates_doc =
    "\n"
    "    Check if the unicode string contains lone surrogate code points\n"
    "    on a CPython platform with wide (UCS-4) or narrow (UTF-16)\n"
    "    Unicode, i.e. characters that would be spelled as two\n"
    "    separate code units on a narrow platform, but that do not form a pair.\n"
    "    ";

// --- the specials replacer, built once at load ---------------------------

object to_escape_sequence(handle special) {
    return traced("Tarnis.Compiler.Glossal._to_escape_sequence", [&]() -> object {
        object controls = steal(PyUnicode_FromString("\n\r\t"));
        if (check(PySequence_Contains(controls.ptr(), special.ptr()))) {
            object r = steal(PyObject_Repr(special.ptr()));
            return steal(PyUnicode_Substring(r.ptr(), 1, PyUnicode_GET_LENGTH(r.ptr()) - 1));
        }
        if (PyUnicode_CompareWithASCIIString(special.ptr(), "\"") == 0) return py::str("\\\"");
        if (PyUnicode_CompareWithASCIIString(special.ptr(), "\\") == 0) return py::str("\\\\");
        std::string out;
        Py_ssize_t n = PyUnicode_GET_LENGTH(special.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(PyUnicode_READ_CHAR(special.ptr(), i)));
            out += buf;
        }
        return py::str(out);
    });
}

// Reads a closure cell; an empty one is a free variable used before assignment.
object cell_value(handle closure, Py_ssize_t index, const char* name) {
    PyObject* v = PyCell_GET(PyTuple_GET_ITEM(closure.ptr(), index));
    if (!v) raise(PyExc_NameError, "free variable '%s' referenced before assignment in enclosing scope", name);
    return borrow(v);
}

enum Cell { cell_replace_specials, cell_replacements, cell_sub };

}  // namespace

void build_specials_replacer(Module& m) {
    priv().specials_replacer = Py_NewRef(Py_None);
    object replacer = traced("Tarnis.Compiler.Glossal._build_specials_replacer", [&]() -> object {
        object closure = steal(PyTuple_New(3));
        for (Py_ssize_t i = 0; i < 3; ++i) PyTuple_SET_ITEM(closure.ptr(), i, release(steal(PyCell_New(nullptr))));
        py::dict replacements;
        check(PyCell_Set(PyTuple_GET_ITEM(closure.ptr(), cell_replacements), replacements.ptr()));

        object chr = m.global(S(strs::chr));
        py::list specials;
        for (const char* s : {"\\", "??", "\"", "'"}) specials.append(py::str(s));
        for (int i = 0; i < 32; ++i) specials.append(chr(py::int_(i)));

        py::list fragments;
        for (handle special : specials) {
            std::string fragment;
            Py_ssize_t n = PyUnicode_GET_LENGTH(special.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_UCS4 c = PyUnicode_READ_CHAR(special.ptr(), i);
                fragment += '[';
                if (c == '\\') fragment += "\\\\";
                else fragment += static_cast<char>(c);
                fragment += ']';
            }
            fragments.append(steal(PyUnicode_FromStringAndSize(fragment.data(), fragment.size())));
            object value = steal(PyUnicode_AsASCIIString(to_escape_sequence(special).ptr()));
            object key = steal(PyUnicode_AsASCIIString(special.ptr()));
            check(PyDict_SetItem(replacements.ptr(), key.ptr(), value.ptr()));
        }
        object joined = steal(PyUnicode_Join(py::str("|").ptr(), fragments.ptr()));
        object pattern_text = steal(PyUnicode_FromFormat("(%U)", joined.ptr()));
        object pattern_bytes = steal(PyUnicode_AsASCIIString(pattern_text.ptr()));
        object pattern = m.global(S(strs::re)).attr(S(strs::compile))(pattern_bytes);
        check(PyCell_Set(PyTuple_GET_ITEM(closure.ptr(), cell_sub), pattern.attr(S(strs::sub)).ptr()));

        object replace_specials = m.function(
            "replace_specials(m)", "_build_specials_replacer.<locals>.",
            [](Call& c) -> object {
                object replacements = cell_value(c.closure(), cell_replacements, "replacements");
                object key = c[0].attr(S(strs::group))(py::int_(1));
                return steal(PyObject_GetItem(replacements.ptr(), key.ptr()));
            },
            nullptr, closure);
        check(PyCell_Set(PyTuple_GET_ITEM(closure.ptr(), cell_replace_specials), replace_specials.ptr()));
        return m.function(
            "replace(s)", "_build_specials_replacer.<locals>.",
            [](Call& c) -> object {
                object sub = cell_value(c.closure(), cell_sub, "sub");
                object callback = cell_value(c.closure(), cell_replace_specials, "replace_specials");
                return sub(callback, c[0]);
            },
            nullptr, closure);
    });
    Py_SETREF(priv().specials_replacer, release(replacer));
}

namespace {

// --- escape_byte_string ---------------------------------------------------

// Escapes of the specials, by byte value; null for bytes that are not special.
const char* special_escape(unsigned char b) {
    static const char* const table[32] = {
        "\\000", "\\001", "\\002", "\\003", "\\004", "\\005", "\\006", "\\007", "\\010", "\\t",   "\\n",
        "\\013", "\\014", "\\r",   "\\016", "\\017", "\\020", "\\021", "\\022", "\\023", "\\024", "\\025",
        "\\026", "\\027", "\\030", "\\031", "\\032", "\\033", "\\034", "\\035", "\\036", "\\037"};
    if (b < 32) return table[b];
    if (b == '\\') return "\\\\";
    if (b == '"') return "\\\"";
    if (b == '\'') return "\\047";
    return nullptr;
}

// One pass over the bytes with the same result as the pattern replacement
// followed by the ASCII-or-octal step: the specials are matched left to
// right ("??" as a pair), and when any byte is 0x80 or above every byte of
// 0x7F and above becomes a three-digit octal escape.
object escape_bytes(const unsigned char* p, Py_ssize_t n, bool replace_specials) {
    // The usual name or text holds plain bytes alone and comes out as it is, after one pass.
    if (plain_c_prefix(p, static_cast<size_t>(n)) == static_cast<size_t>(n)) {
        object out = steal(PyUnicode_New(n, 127));
        if (n) std::memcpy(PyUnicode_1BYTE_DATA(out.ptr()), p, static_cast<size_t>(n));
        return out;
    }
    bool high = false;
    for (Py_ssize_t i = 0; i < n && !high; ++i) high = p[i] >= 0x80;
    auto piece = [&](Py_ssize_t& i, const char*& text) -> Py_ssize_t {
        unsigned char b = p[i];
        if (replace_specials) {
            if (b == '?' && i + 1 < n && p[i + 1] == '?') {
                ++i;
                text = "\\077\\077";
                return 8;
            }
            if ((text = special_escape(b))) return static_cast<Py_ssize_t>(std::char_traits<char>::length(text));
        }
        if (high && b >= 0x7F) {
            text = nullptr;
            return 4;
        }
        text = nullptr;
        return 1;
    };
    Py_ssize_t length = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* text;
        length += piece(i, text);
    }
    object out = steal(PyUnicode_New(length, 127));
    Py_UCS1* w = PyUnicode_1BYTE_DATA(out.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* text;
        Py_ssize_t k = piece(i, text);
        if (text) {
            for (Py_ssize_t j = 0; j < k; ++j) *w++ = static_cast<Py_UCS1>(text[j]);
        } else if (k == 4) {
            unsigned char b = p[i];
            *w++ = '\\';
            *w++ = static_cast<Py_UCS1>('0' + (b >> 6));
            *w++ = static_cast<Py_UCS1>('0' + ((b >> 3) & 7));
            *w++ = static_cast<Py_UCS1>('0' + (b & 7));
        } else {
            *w++ = p[i];
        }
    }
    return out;
}

object escape_byte_string(handle bytestring) {
    if (PyBytes_Check(bytestring.ptr())) {
        return escape_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytestring.ptr())),
                            PyBytes_GET_SIZE(bytestring.ptr()), true);
    }
    // Other objects go through the pattern itself, which gives its own errors.
    object s = call(priv().specials_replacer, bytestring);
    expect_exact(s, &PyBytes_Type, true);
    if (s.is_none()) none_has_no("decode");
    return escape_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(s.ptr())), PyBytes_GET_SIZE(s.ptr()),
                        false);
}

// --- escape_char -----------------------------------------------------------

Py_UCS4 as_ucs4(handle value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        if (n != 1)
            raise(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length %zd",
                  n);
        return PyUnicode_READ_CHAR(value.ptr(), 0);
    }
    object index = steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow < 0 || (!overflow && v < 0)) raise(PyExc_OverflowError, "cannot convert negative value to Py_UCS4");
    if (overflow > 0 || v > 0x10FFFF) raise(PyExc_OverflowError, "value too large to convert to Py_UCS4");
    return static_cast<Py_UCS4>(v);
}

object escape_char(handle ch) {
    Py_UCS4 n = as_ucs4(call_method(ch, S(strs::decode), S(strs::ISO_8859_1)));
    switch (n) {
        case 9: return py::str("\\t");
        case 10: return py::str("\\n");
        case 13: return py::str("\\r");
        case 92: return py::str("\\\\");
        case 39: return py::str("\\'");
        default: break;
    }
    if (n >= 32 && n <= 126) return steal(PyUnicode_FromOrdinal(static_cast<int>(n)));
    return steal(PyUnicode_FromFormat("\\x%02X", static_cast<unsigned>(n)));
}

// --- encode_pyunicode_string ------------------------------------------------

object encode_pyunicode_string(handle string) {
    if (string.is_none()) raise(PyExc_TypeError, "'NoneType' is not iterable");
    if (!PyUnicode_Check(string.ptr()))
        raise(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(string.ptr())->tp_name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(string.ptr());
    int kind = PyUnicode_KIND(string.ptr());
    const void* data = PyUnicode_DATA(string.ptr());
    std::string utf16, utf32;
    bool wide = false;
    char buf[16];
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        int len = std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned>(cp));
        if (cp > 0xFFFF) {
            if (!wide) {
                utf16 = utf32;  // every earlier code point is one code unit
                wide = true;
            }
            unsigned d = cp - 0x10000;
            char pair[32];
            int plen = std::snprintf(pair, sizeof pair, "%u,%u,", (d >> 10) + 0xD800, (d & 0x3FF) + 0xDC00);
            utf16.append(pair, plen);
        } else if (wide) {
            utf16.append(buf, len);
        }
        utf32.append(buf, len);
    }
    utf32 += '0';
    object first = py::none();
    if (wide) {
        utf16 += '0';
        first = py::str(utf16);
    }
    return py::make_tuple(first, py::str(utf32));
}

// --- string_contains_lone_surrogates -----------------------------------------

object string_contains_lone_surrogates(handle ustring) {
    Module& m = this_module();
    object ord = optional_attr(m.builtins_module, S(strs::ord));
    if (!ord) raise_name_error(S(strs::ord));
    if (PyUnicode_CheckExact(ustring.ptr()) && ord.ptr() == priv().ord_at_load) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(ustring.ptr());
        int kind = PyUnicode_KIND(ustring.ptr());
        if (kind == PyUnicode_1BYTE_KIND) return py::bool_(false);
        const void* data = PyUnicode_DATA(ustring.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= 0xD800 && c <= 0xDFFF) return py::bool_(true);
        }
        return py::bool_(false);
    }
    object codes = m.builtin("map")(ord, ustring);
    object it = steal(PyObject_GetIter(codes.ptr()));
    py::int_ low(0xD800), high(0xDFFF);
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object c = steal(item);
        if (check(PyObject_RichCompareBool(low.ptr(), c.ptr(), Py_LE)) &&
            check(PyObject_RichCompareBool(c.ptr(), high.ptr(), Py_LE)))
            return py::bool_(true);
    }
    if (PyErr_Occurred()) throw_error();
    return py::bool_(false);
}

}  // namespace

// --- split_string_literal ---------------------------------------------------

object split_string_literal(handle s, int limit) {
    if (!PyUnicode_Check(s.ptr()))
        raise(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(s.ptr())->tp_name);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n < limit) return borrow(s.ptr());
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> chunks;
    Py_ssize_t start = 0;
    while (start < n) {
        Py_ssize_t end = start + limit;
        if (n > end - 4) {
            // An escape that starts in the last four characters moves whole into the next chunk.
            Py_ssize_t lo = end - 4 < start ? start : end - 4;
            Py_ssize_t hi = end < n ? end : n;
            for (Py_ssize_t k = lo; k < hi; ++k) {
                if (at(k) == '\\') {
                    end = k;
                    while (end > start && at(end - 1) == '\\') {
                        --end;
                        if (end == start) {
                            // A run of backslashes back to the chunk start: cut at an even distance.
                            end = start + limit - (limit % 2 != 0) - 4;
                            break;
                        }
                    }
                    break;
                }
            }
        }
        // With very small limits the rule above cannot always move forward.
        if (end <= start)
            raise(PyExc_ValueError, "split_string_literal: limit %d is too small to make progress", limit);
        chunks.emplace_back(start, end < n ? end : n);
        start = end;
    }
    if (chunks.empty()) return this_module().empty_str;
    if (chunks.size() == 1) return borrow(s.ptr());
    const Py_ssize_t total = n + 2 * static_cast<Py_ssize_t>(chunks.size() - 1);
    object out = steal(PyUnicode_New(total, PyUnicode_MAX_CHAR_VALUE(s.ptr())));
    Py_ssize_t w = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i) {
            check(PyUnicode_WriteChar(out.ptr(), w++, '"'));
            check(PyUnicode_WriteChar(out.ptr(), w++, '"'));
        }
        Py_ssize_t len = chunks[i].second - chunks[i].first;
        if (PyUnicode_CopyCharacters(out.ptr(), w, s.ptr(), chunks[i].first, len) < 0) throw_error();
        w += len;
    }
    return out;
}

void define_lone_surrogates(Module& m) {
    priv().ord_at_load = release(attr(m.builtins_module, S(strs::ord)));
    m.def_function("string_contains_lone_surrogates(ustring, /)", string_contains_lone_surrogates, lone_surrogates_doc);
}

void define_escape_map(Module& m) {
    py::dict escapes;
    const char* const pairs[][2] = {{"\\a", "\a"}, {"\\b", "\b"}, {"\\f", "\f"}, {"\\n", "\n"},
                                    {"\\r", "\r"}, {"\\t", "\t"}, {"\\v", "\v"}};
    for (auto& p : pairs) escapes[py::str(p[0])] = py::str(p[1]);
    m.set("char_from_escape_sequence", escapes.attr(S(strs::get)));
}

void define_escaping(Module& m) {
    m.def_function("escape_char(char, /)", escape_char);
    m.def_function("escape_byte_string(bytestring, /)", escape_byte_string, escape_byte_string_doc);
    m.def_function("split_string_literal(s: str, limit: 'tarnis.int' = 2000)", [](handle s, handle limit) {
        arg_type_test(s, &PyUnicode_Type, false, "s", true);
        return split_string_literal(s, to_int(limit));
    });
    m.def_function("encode_pyunicode_string(string, /)", encode_pyunicode_string, encode_pyunicode_string_doc);
}

}  // namespace tarnis::glossal
