// GlobalState: the C names of constants, unique over the whole file.
#include "globalstate.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace code::globalstate {

namespace {

// A text made once and kept, for a name the module's string table does not hold.
handle kept_text(PyObject*& slot, const char* s) {
    if (!slot && !(slot = PyUnicode_InternFromString(s))) tarnis::throw_error();
    return slot;
}
handle sep_counter_field() {
    static PyObject* s = nullptr;
    return kept_text(s, "{sep}{counter}");
}
handle large_counter_field() {
    static PyObject* s = nullptr;
    return kept_text(s, "large{counter}_");
}

// The int 1 (a cached small int: no allocation).
handle one() {
    static PyObject* value = PyLong_FromLong(1);
    return value;
}

object used_names(handle self) { return field(self, Field::const_cnames_used); }

object unique_const_cname(handle self, handle format_str) {
    auto make = [&](handle sep, handle counter) {
        return tarnis::attr(format_str, S(strs::format))(py::arg("sep") = sep, py::arg("counter") = counter);
    };
    return unique_name(self, [&](handle sep, handle counter) { return make(sep, counter); });
}

// Whether an exact str holds no brace, so that a format made of it formats to it as it stands.
bool brace_free(handle text) {
    PyObject* t = text.ptr();
    if (!PyUnicode_CheckExact(t)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    return PyUnicode_FindChar(t, '{', 0, n, 1) == -1 && PyUnicode_FindChar(t, '}', 0, n, 1) == -1;
}

// self.unique_const_cname(head + field + tail) by name, where `field` is the format's "{sep}{counter}" or
// "large{counter}_".  While the call finds GlobalState's own method and the pieces hold no braces, the name is
// made from the pieces directly: make(sep, counter) is what formatting would give.
object unique_by_name(handle self, handle head, handle field, handle tail, NameMaker make) {
    bool own = calls_own(self, OwnMethod::unique_const_cname);
    if (own && brace_free(head) && brace_free(tail)) return unique_name(self, make);
    object format_str = joined({head, field, tail});
    if (own) return unique_const_cname(self, format_str);
    return tarnis::call_method(self, unique_const_cname_name(), format_str);
}

// The characters that the cleaning keeps.
struct IdentifierBytes {
    bool of[256] = {};
    constexpr IdentifierBytes() {
        for (int b = 0; b < 256; ++b)
            of[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
    }
};
constexpr IdentifierBytes identifier_bytes;

// "[^a-zA-Z0-9_]+" -> "_", cut to 32 characters, then "_" stripped from both ends.
object cleaned_value(handle value) {
    if (!PyUnicode_Check(value.ptr()))
        tarnis::raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(value.ptr())->tp_name);
    PyObject* v = value.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    // The usual identifier is its own cleaned form, as a scan of its bytes shows.
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v) && n > 0 && n <= 32) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(v);
        Py_ssize_t i = 0;
        while (i < n && identifier_bytes.of[p[i]]) ++i;
        if (i == n && p[0] != '_' && p[n - 1] != '_') return tarnis::borrow(v);
    }
    int kind = PyUnicode_KIND(v);
    const void* data = PyUnicode_DATA(v);
    char out[32];
    size_t size = 0;
    bool in_run = false, unchanged = true;
    for (Py_ssize_t i = 0; i < n && size < sizeof out; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (kept) out[size++] = static_cast<char>(ch);
        else if (!in_run) out[size++] = '_', unchanged = false;
        else unchanged = false;
        in_run = !kept;
    }
    size_t first = 0, last = size;
    while (first < size && out[first] == '_') ++first;
    if (first == size) return tarnis::this_module().empty_str;
    while (out[last - 1] == '_') --last;
    // A text that is its own cleaned form (the usual identifier) is handed back as it is.
    if (unchanged && first == 0 && last == static_cast<size_t>(n) && PyUnicode_CheckExact(v)) return tarnis::borrow(v);
    return tarnis::steal(PyUnicode_FromStringAndSize(out + first, static_cast<Py_ssize_t>(last - first)));
}

object prefix_item(handle prefixes, handle key);
object str_of(handle obj);

object prefix_text(handle prefix) {
    if (!tarnis::truth(prefix)) return str_of(naming(S(strs::const_prefix)));
    return str_of(prefix_item(naming(S(strs::interned_prefixes)), prefix));
}

object replaced(object text, handle old, handle with) {
    return tarnis::steal(PyUnicode_Replace(text.ptr(), old.ptr(), with.ptr(), -1));
}

// Writes the n ASCII characters at `in` to `o` with "." and "+" as "_" and "-" as "neg_" (3 more per "-").
void write_number_name(char* o, const char* in, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        char c = in[i];
        if (c == '-') {
            std::memcpy(o, "neg_", 4);
            o += 4;
        } else {
            *o++ = c == '.' || c == '+' ? '_' : c;
        }
    }
}

// text.replace(".", "_").replace("+", "_").replace("-", "neg_"), in one pass for an ASCII text (no replacement
// makes a character that a later one replaces).
object number_name_text(object text) {
    PyObject* t = text.ptr();
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t)) {
        text = replaced(text, S(strs::dot), S(strs::underscore));
        text = replaced(text, S(strs::plus), S(strs::underscore));
        return replaced(text, S(strs::minus), S(strs::neg_));
    }
    const char* in = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    Py_ssize_t minus = 0, other = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        minus += in[i] == '-';
        other += in[i] == '.' || in[i] == '+';
    }
    if (!minus && !other) return text;
    object out = tarnis::steal(PyUnicode_New(n + 3 * minus, 127));
    char* o = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr()));
    write_number_name(o, in, n);
    return out;
}

// Whether the n bytes at p are all decimal digits, eight at a time: a byte below '0' borrows into its high bit when
// '0' is taken away, one above '9' carries into it when 0x46 is added, and one of 0x80 or above has it already.
bool all_digits(const char* p, Py_ssize_t n) {
    constexpr uint64_t zeros = 0x3030303030303030, past_nine = 0x4646464646464646, highs = 0x8080808080808080;
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w | (w + past_nine) | (w - zeros)) & highs) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i] - '0') > 9) return false;
    return true;
}

// prefix + number_name_text(text), written at once, for an ASCII prefix and text whose cleaned form is no longer
// than 42 characters; a null object otherwise.
object prefixed_number_name(handle prefix, handle text) {
    PyObject* p = prefix.ptr();
    PyObject* t = text.ptr();
    if (!PyUnicode_CheckExact(p) || !PyUnicode_IS_ASCII(p) || !PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t))
        return object();
    const char* in = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    Py_ssize_t minus = 0, other = 0;
    // The usual texts: digits alone, or one leading minus sign.
    bool negative = n > 0 && in[0] == '-';
    if (all_digits(in + negative, n - negative)) {
        minus = negative;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            minus += in[i] == '-';
            other += in[i] == '.' || in[i] == '+';
        }
    }
    if (n + 3 * minus > 42) return object();
    Py_ssize_t head = PyUnicode_GET_LENGTH(p);
    object out = tarnis::steal(PyUnicode_New(head + n + 3 * minus, 127));
    char* o = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr()));
    copy_bytes(o, PyUnicode_1BYTE_DATA(p), static_cast<size_t>(head));
    o += head;
    // The usual texts: digits alone, or one leading minus sign.
    if (!other && (!minus || (minus == 1 && in[0] == '-'))) {
        if (minus) {
            copy_bytes(o, "neg_", 4);
            copy_bytes(o + 4, in + 1, static_cast<size_t>(n - 1));
        } else {
            copy_bytes(o, in, static_cast<size_t>(n));
        }
    } else {
        write_number_name(o, in, n);
    }
    return out;
}

// str(obj), without the conversion for an exact str.
object str_of(handle obj) { return PyUnicode_CheckExact(obj.ptr()) ? tarnis::borrow(obj.ptr()) : text_of(obj); }

// a == b, decided directly for two exact str objects (two interned ones by their address).
bool same_text(handle a, handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        if (a.ptr() == b.ptr()) return true;
        if (PyUnicode_CHECK_INTERNED(a.ptr()) && PyUnicode_CHECK_INTERNED(b.ptr())) return false;
        return PyUnicode_Equal(a.ptr(), b.ptr()) == 1;
    }
    return tarnis::equal(a, b);
}

// prefixes[key]; an exact dictionary's value is kept until the dictionary changes.
object prefix_item(handle prefixes, handle key) {
    if (PyDict_CheckExact(prefixes.ptr()) && PyUnicode_CheckExact(key.ptr()))
        if (object found = dict_value(prefixes, key)) return found;
    return tarnis::steal(PyObject_GetItem(prefixes.ptr(), key.ptr()));  // a missing key raises the mapping's error
}

object new_array_const_cname(handle self, handle prefix) {
    tarnis::arg_type_test(prefix, &PyUnicode_Type, false, "prefix", true);
    refuse_late_constant(self, "object constants", prefix);
    object counters = tarnis::attr(self, S(strs::const_array_counters));
    object slot = item_or_null(counters, prefix);
    if (!slot) slot = py::int_(0);
    object next = tarnis::steal(PyNumber_Add(slot.ptr(), py::int_(1).ptr()));
    tarnis::check(PyObject_SetItem(counters.ptr(), prefix.ptr(), next.ptr()));
    object orvel = text_of(naming(S(strs::orvel_prefix)));
    return joined({orvel, prefix, S(strs::opening_bracket), decimal(slot), S(strs::closing_bracket)});
}

}  // namespace

handle unique_const_cname_name() {
    static PyObject* s = nullptr;
    return kept_text(s, "unique_const_cname");
}

object unique_name(handle self, NameMaker make) {
    return unique_name_in(used_names(self), make);
}

object unique_name_in(handle used, NameMaker make) {
    handle empty = tarnis::this_module().empty_str;
    return unique_name_from(used, make(empty, empty), make);
}

object unique_name_from(handle used, handle first, NameMaker make) {
    object base = tarnis::borrow(first.ptr());
    object candidate = base;
    bool plain = PyDict_CheckExact(used.ptr());
    if (plain) {  // the usual case: the first candidate is free, and one probe reserves it
        PyObject* present = nullptr;
        int found = PyDict_SetDefaultRef(used.ptr(), candidate.ptr(), one().ptr(), &present);
        if (found < 0) tarnis::throw_error();
        Py_XDECREF(present);
        if (!found) return candidate;
    }
    auto taken = [&] {
        if (!plain) return tarnis::contains(used, candidate);
        int found = PyDict_Contains(used.ptr(), candidate.ptr());
        if (found < 0) tarnis::throw_error();
        return found == 1;
    };
    while (taken()) {
        PyObject* count = PyObject_GetItem(used.ptr(), base.ptr());
        if (!count) tarnis::throw_error();
        object next = tarnis::steal(PyNumber_Add(tarnis::steal(count).ptr(), one().ptr()));
        tarnis::check(PyObject_SetItem(used.ptr(), base.ptr(), next.ptr()));
        candidate = make(S(strs::underscore), decimal(next));
    }
    tarnis::check(PyObject_SetItem(used.ptr(), candidate.ptr(), one().ptr()));
    return candidate;
}

object new_const_cname(handle self, handle prefix, handle value) {
    object cleaned = cleaned_value(value);
    object suffix;
    // The cleaned value holds no braces: the own method's name is made from it directly, in one probe.
    if (calls_own(self, OwnMethod::unique_const_cname))
        suffix = unique_name_from(used_names(self), cleaned,
                                  [&](handle sep, handle counter) { return joined({cleaned, sep, counter}); });
    else
        suffix = tarnis::call_method(self, unique_const_cname_name(), concat(cleaned, sep_counter_field()));
    return joined({prefix_text(prefix), suffix});
}

object new_const_cname_by_name(handle self, handle prefix, handle value) {
    handle empty = tarnis::this_module().empty_str;
    if (calls_own(self, OwnMethod::new_const_cname)) return new_const_cname(self, prefix ? prefix : empty, value ? value : empty);
    if (value) {
        if (!prefix) return tarnis::attr(self, S(strs::new_const_cname))(py::arg("value") = value);
        return tarnis::call_method(self, S(strs::new_const_cname), prefix, value);
    }
    if (prefix) return tarnis::call_method(self, S(strs::new_const_cname), prefix);
    return tarnis::call_method(self, S(strs::new_const_cname));
}

namespace {

// bytes.decode("ASCII", "ignore") of exact bytes; bytes that are all ASCII are copied as they are.
object ascii_ignoring(PyObject* bytes) {
    const char* p = PyBytes_AS_STRING(bytes);
    Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    unsigned char high = 0;
    for (Py_ssize_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    if (high & 0x80) return tarnis::steal(PyUnicode_DecodeASCII(p, n, "ignore"));
    object out = tarnis::steal(PyUnicode_New(n, 127));
    copy_bytes(PyUnicode_1BYTE_DATA(out.ptr()), p, static_cast<size_t>(n));
    return out;
}

}  // namespace

object new_string_const_cname(handle self, handle bytes_value, object* ascii_text) {
    object text = PyBytes_CheckExact(bytes_value.ptr())
                      ? ascii_ignoring(bytes_value.ptr())
                      : tarnis::call_method(bytes_value, S(strs::decode), S(strs::ASCII), S(strs::ignore));
    if (ascii_text) *ascii_text = text;
    return new_const_cname_by_name(self, {}, text);
}

object new_num_const_cname(handle self, handle value, handle py_type) {
    object text = str_of(value);
    object type = tarnis::borrow(py_type.ptr());
    if (same_text(type, S(strs::long_))) {
        text = concat(text, S(strs::L));
        type = tarnis::borrow(S(strs::int_).ptr());
    }
    object prefix = str_of(prefix_item(naming(S(strs::interned_prefixes)), type));
    if (object name = prefixed_number_name(prefix, text))
        return unique_name_from(used_names(self), name,
                                [&](handle sep, handle counter) { return joined({name, sep, counter}); });
    text = number_name_text(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n > 42) {
        object head = tarnis::steal(PyUnicode_Substring(text.ptr(), 0, 18));
        object tail = tarnis::steal(PyUnicode_Substring(text.ptr(), n - 18, n));
        object after = joined({S(strs::underscore), head, S(strs::xxx), tail});
        object before = concat(prefix, S(strs::large));
        return unique_by_name(self, prefix, large_counter_field(), concat(concat(head, S(strs::xxx)), tail),
                              [&](handle, handle counter) { return joined({before, counter, after}); });
    }
    // Different number texts may clean to one name (1.5e3, 1_5e3): the name is reserved like every other.
    object name = concat(prefix, text);
    return unique_name(self, [&](handle sep, handle counter) { return joined({name, sep, counter}); });
}

void add_const_name_methods(tarnis::ClassBuilder& cb) {
    cb.method("unique_const_cname(self, format_str)", unique_const_cname);
    cb.method("new_const_cname(self, prefix='', value='')", new_const_cname);
    cb.method("new_num_const_cname(self, value, py_type)", new_num_const_cname);
    cb.method("new_string_const_cname(self, bytes_value)",
              [](handle self, handle bytes_value) { return new_string_const_cname(self, bytes_value); });
    cb.method("new_array_const_cname(self, prefix)", new_array_const_cname);
}

}  // namespace code::globalstate
