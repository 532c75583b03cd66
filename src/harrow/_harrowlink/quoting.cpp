// SQL literal quoting of parameter values and their substitution into command text.
#include "dblib.h"

#include <datetime.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlink {

namespace {

py::bytes enc(py::handle text, py::handle charset) {
    if (!PyUnicode_Check(charset.ptr()))
        tarnis::raise(PyExc_TypeError, "encode() argument 'encoding' must be str, not %.200s", Py_TYPE(charset.ptr())->tp_name);
    const char* name = PyUnicode_AsUTF8(charset.ptr());
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(tarnis::steal(PyUnicode_AsEncodedString(text.ptr(), name, "strict")).release());
}

// Whether charset names the interpreter's UTF-8 codec, which gives UTF-8 text its own bytes.
bool is_utf8(py::handle charset) {
    PyObject* c = charset.ptr();
    return PyUnicode_Check(c) && (PyUnicode_EqualToUTF8(c, "utf-8") || PyUnicode_EqualToUTF8(c, "utf8"));
}

// A literal from UTF-8 text: its bytes as they are for UTF-8, else the text encoded with charset.
py::bytes text_literal(const char* s, size_t n, py::handle charset) {
    if (is_utf8(charset)) return py::bytes(s, n);
    py::object text = tarnis::steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "strict"));
    return enc(text, charset);
}

// A value is written from its base type's own text, never from a subclass's
// override, so that no subclass can put SQL of its choice into the command.
py::object base_call(py::handle type_attr_owner, py::handle method, py::handle value) {
    return tarnis::call(tarnis::attr(type_attr_owner, method), value);
}

[[noreturn]] void refuse_non_finite(py::handle value) {
    py::object text = tarnis::steal(PyObject_Repr(value.ptr()));
    tarnis::raise(PyExc_ValueError, "cannot quote the non-finite number %U as an SQL literal", text.ptr());
}

// Whether the value's type is one of the built-in, unchangeable types whose
// equality with None is false without running any code of the caller's.
bool plainly_not_none(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyUnicode_Type || t == &PyBytes_Type ||
        t == &PyByteArray_Type || t == PyDateTimeAPI->DateTimeType || t == PyDateTimeAPI->DateType ||
        t == PyDateTimeAPI->TimeType)
        return true;
    return reinterpret_cast<PyObject*>(t) == st().decimal_type.ptr() && (t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE);
}

py::str quote_decimal(py::handle value) {
    py::handle decimal_type = st().decimal_type;
    if (!tarnis::truth(base_call(decimal_type, S(strs::is_finite), value))) refuse_non_finite(value);
    py::str t = base_call(decimal_type, S(strs::__str__), value);
    Py_ssize_t has_e = PyUnicode_FindChar(t.ptr(), 'E', 0, PyUnicode_GET_LENGTH(t.ptr()), 1);
    if (has_e == -2) throw py::error_already_set();
    if (has_e < 0) return t;
    py::str f = tarnis::call(tarnis::attr(decimal_type, S(strs::__format__)), value, py::str("f"));
    std::string s = f.cast<std::string>();
    if (!s.empty() && s[0] == '-') s.erase(0, 1);
    size_t dot = s.find('.');
    std::string ipart = dot == std::string::npos ? s : s.substr(0, dot);
    std::string rpart = dot == std::string::npos ? "" : s.substr(dot + 1);
    size_t lead = ipart.find_first_not_of('0');
    size_t idigits = lead == std::string::npos ? 0 : ipart.size() - lead;
    py::object limit = global(S(strs::_MAX_DECIMAL_LITERAL_DIGITS));
    py::int_ d(static_cast<Py_ssize_t>(idigits + rpart.size()));
    if (tarnis::check(PyObject_RichCompareBool(d.ptr(), limit.ptr(), Py_GT))) return t;
    return f;
}

// The zone part of a datetime literal: the value's own UTC offset as +-HH:MM,
// so that a named zone keeps its instant; naive values and a zero offset carry none.
std::string zone_part(py::handle value) {
    // The base utcoffset of a value without a zone is None without asking anyone.
    if (PyDateTime_DATE_GET_TZINFO(value.ptr()) == Py_None) return "";
    py::object off = tarnis::call_method(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), S(strs::utcoffset), value);
    if (off.is_none()) return "";
    long long s = static_cast<long long>(PyDateTime_DELTA_GET_DAYS(off.ptr())) * 86400 +
                  PyDateTime_DELTA_GET_SECONDS(off.ptr());
    if (s == 0 && PyDateTime_DELTA_GET_MICROSECONDS(off.ptr()) == 0) return "";
    if (s % 60 != 0 || PyDateTime_DELTA_GET_MICROSECONDS(off.ptr()) != 0)
        tarnis::raise(PyExc_ValueError, "time zone offset must be a whole number of minutes");
    char sign = s < 0 ? '-' : '+';
    long long m = (s < 0 ? -s : s) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, m / 60, m % 60);
    return buf;
}

// strftime of the base class (date, time or datetime), with the year written
// as at least four digits. A subclass's strftime still reads the value's own
// timetuple, so only values of the exact classes are written from their fields.
std::string base_strftime(PyTypeObject* base, py::handle value, const std::string& format) {
    py::object out = tarnis::call_method(reinterpret_cast<PyObject*>(base), S(strs::strftime), value, py::str(format));
    return py::str(out).cast<std::string>();
}

std::string year04(py::handle value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", PyDateTime_GET_YEAR(value.ptr()));
    return buf;
}

std::string datetime_text(py::handle value) {
    PyObject* v = value.ptr();
    if (!PyDateTime_CheckExact(v)) return base_strftime(PyDateTimeAPI->DateTimeType, value, year04(value) + "-%m-%d %H:%M:%S.");
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.", PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v),
                          PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
                          PyDateTime_DATE_GET_SECOND(v));
    return std::string(buf, n);
}

std::string date_literal(py::handle value) {
    PyObject* v = value.ptr();
    if (!PyDate_CheckExact(v)) return base_strftime(PyDateTimeAPI->DateType, value, "'" + year04(value) + "-%m-%d'");
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d'", PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v),
                          PyDateTime_GET_DAY(v));
    return std::string(buf, n);
}

std::string time_literal(py::handle value) {
    PyObject* v = value.ptr();
    if (!PyTime_CheckExact(v)) return base_strftime(PyDateTimeAPI->TimeType, value, "'%H:%M:%S.%f'");
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "'%02d:%02d:%02d.%06d'", PyDateTime_TIME_GET_HOUR(v),
                          PyDateTime_TIME_GET_MINUTE(v), PyDateTime_TIME_GET_SECOND(v),
                          PyDateTime_TIME_GET_MICROSECOND(v));
    return std::string(buf, n);
}

// Appends the body of a string constant: every "'" doubled, and line
// continuations kept. T-SQL drops a backslash that ends a line inside a string
// constant, with the line break. Doubling both keeps them: the server then
// removes the second backslash with the first line break and leaves "\" and
// one line break.
void append_string_body(std::string& out, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char ch = s[i];
        out.push_back(ch);
        if (ch == '\'') {
            out.push_back('\'');
            continue;
        }
        if (ch != '\\') continue;
        size_t brk = 0;
        if (i + 1 < n && s[i + 1] == '\n') brk = 1;
        else if (i + 2 < n && s[i + 1] == '\r' && s[i + 2] == '\n') brk = 2;
        if (!brk) continue;
        out.push_back('\\');
        for (int rep = 0; rep < 2; ++rep) out.append(s + i + 1, brk);
        i += brk;
    }
}

py::bytes quote_text(py::handle value, py::handle charset) {
    // The str's own characters, whatever a subclass's __str__ or replace would give.
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (!utf8) throw py::error_already_set();  // a lone surrogate
    std::string out = "N'";
    out.reserve(static_cast<size_t>(n) + 3);
    append_string_body(out, utf8, static_cast<size_t>(n));
    out.push_back('\'');
    return text_literal(out.data(), out.size(), charset);
}

py::bytes hex_literal(const char* data, Py_ssize_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return py::bytes(out);
}

py::bytes quote_bytes(py::handle value) {
    const char* data = PyBytes_AS_STRING(value.ptr());
    Py_ssize_t n = PyBytes_GET_SIZE(value.ptr());
    bool ascii = true;
    for (Py_ssize_t i = 0; i < n && ascii; ++i) ascii = data[i] != 0 && !(static_cast<unsigned char>(data[i]) & 0x80);
    if (!ascii) return hex_literal(data, n);
    std::string out = "'";
    out.reserve(static_cast<size_t>(n) + 2);
    append_string_body(out, data, static_cast<size_t>(n));
    out.push_back('\'');
    return py::bytes(out);
}

py::bytes quote_int(py::handle value, py::handle charset) {
    if (is_utf8(charset)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            char buf[32];
            int len = std::snprintf(buf, sizeof buf, "%lld", x);
            return py::bytes(buf, static_cast<size_t>(len));
        }
    }
    return enc(tarnis::steal(PyLong_Type.tp_repr(value.ptr())), charset);
}

py::bytes quote_float(py::handle value, py::handle charset) {
    double d = PyFloat_AS_DOUBLE(value.ptr());
    if (!std::isfinite(d)) refuse_non_finite(value);
    if (!is_utf8(charset)) return enc(tarnis::steal(PyFloat_Type.tp_repr(value.ptr())), charset);
    // The text of float's repr.
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    py::bytes out(text, std::strlen(text));
    PyMem_Free(text);
    return out;
}

py::bytes quote_datetime(py::handle value, py::handle use_datetime2, py::handle charset) {
    std::string s = "'" + datetime_text(value);
    std::string z = zone_part(value);
    int us = PyDateTime_DATE_GET_MICROSECOND(value.ptr());
    char frac[16];
    if (tarnis::truth(use_datetime2) || !z.empty() || py::isinstance(value, global(S(strs::datetime2))))
        std::snprintf(frac, sizeof frac, "%06d", us);
    else
        std::snprintf(frac, sizeof frac, "%03d", us / 1000);
    s += frac;
    s += z;
    s += '\'';
    return text_literal(s.data(), s.size(), charset);
}

py::bytes quote_simple_value(py::handle value, py::handle use_datetime2, py::handle charset) {
    PyObject* v = value.ptr();
    if (!plainly_not_none(v) && tarnis::check(PyObject_RichCompareBool(v, Py_None, Py_EQ))) return py::bytes("NULL");
    if (PyBool_Check(v)) return py::bytes(v == Py_True ? "1" : "0");
    if (PyFloat_Check(v)) return quote_float(value, charset);
    if (PyLong_Check(v)) return quote_int(value, charset);
    if (py::isinstance(value, st().decimal_type)) return enc(quote_decimal(value), charset);
    if (py::isinstance(value, st().uuid_type)) {
        py::str text = base_call(st().uuid_type, S(strs::__str__), value);
        return enc(py::str(py::str("N'") + text + py::str("'")), charset);
    }
    if (PyUnicode_Check(v)) return quote_text(value, charset);
    if (PyByteArray_Check(v)) return hex_literal(PyByteArray_AS_STRING(v), PyByteArray_GET_SIZE(v));
    if (PyBytes_Check(v)) return quote_bytes(value);
    if (PyDateTime_Check(v)) return quote_datetime(value, use_datetime2, charset);
    if (PyDate_Check(v)) {
        std::string s = date_literal(value);
        return text_literal(s.data(), s.size(), charset);
    }
    if (PyTime_Check(v)) {
        std::string s = time_literal(value);
        return text_literal(s.data(), s.size(), charset);
    }
    py::str cls(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(v))));
    tarnis::raise(PyExc_ValueError, "Unsupported parameter type: %U", cls.ptr());
}

py::bytes quote_group(py::handle seq, py::handle use_datetime2, py::handle charset) {
    std::string out = "(";
    bool first = true;
    for (py::handle item : seq) {
        py::bytes literal = quote_simple_value(item, use_datetime2, charset);
        if (!first) out.push_back(',');
        first = false;
        out.append(PyBytes_AS_STRING(literal.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(literal.ptr())));
    }
    out.push_back(')');
    return py::bytes(out);
}

bool is_group(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

py::object quote_item(py::handle v, py::handle use_datetime2, py::handle charset) {
    return is_group(v) ? quote_group(v, use_datetime2, charset) : quote_simple_value(v, use_datetime2, charset);
}

py::object quote_data(py::handle data, py::handle use_datetime2, py::handle charset) {
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (py::handle pair : tarnis::call_method(data, S(strs::items))) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::object v = kv[1];
            out[kv[0]] = quote_item(v, use_datetime2, charset);
        }
        return out;
    }
    if (is_group(data)) {
        py::list out;
        for (py::handle v : data) out.append(quote_item(v, use_datetime2, charset));
        return py::tuple(out);
    }
    return py::make_tuple(quote_simple_value(data, use_datetime2, charset));
}

[[noreturn]] void raise_too_few_params() {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    PyObject* ctx = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ValueError, "more placeholders in sql than params available");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetContext(exc, ctx);
    PyErr_SetRaisedException(exc);
    throw py::error_already_set();
}

// One placeholder: the span of group 1 of its match and, for a named one, its
// group 2 (the name): as a span of the command, or the match's own group(2).
struct Placeholder {
    size_t start, end, name_start = 0, name_end = 0;
    py::object name_group;
};

enum class PatternKind { other, positional, named };

// Whether the pattern is one of the two the module binds at load (a compiled
// bytes pattern without flags and with the same text); their matches are found
// here without the regular-expression engine, with the same results.
PatternKind pattern_kind(py::handle pattern) {
    PyTypeObject* t = Py_TYPE(pattern.ptr());
    if (!(t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) || std::strcmp(t->tp_name, "re.Pattern") != 0) return PatternKind::other;
    py::object flags = tarnis::attr(pattern, S(strs::flags));
    if (!PyLong_CheckExact(flags.ptr()) || PyLong_AsLong(flags.ptr()) != 0) return PatternKind::other;
    py::object text = tarnis::attr(pattern, S(strs::pattern));
    if (!PyBytes_CheckExact(text.ptr())) return PatternKind::other;
    std::string_view s(PyBytes_AS_STRING(text.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
    if (s == "(%([sd]))") return PatternKind::positional;
    if (s == "(%\\(([^\\)]+)\\)(?:[sd]))") return PatternKind::named;
    return PatternKind::other;
}

// The matches of one of the module's own patterns, left to right and without overlap.
std::vector<Placeholder> scan_placeholders(const char* data, size_t n, PatternKind kind) {
    std::vector<Placeholder> found;
    auto is_conversion = [&](size_t i) { return i < n && (data[i] == 's' || data[i] == 'd'); };
    for (size_t i = 0; i + 1 < n; ++i) {
        if (data[i] != '%') continue;
        if (kind == PatternKind::positional) {
            if (is_conversion(i + 1)) {
                found.push_back({i, i + 2, i + 1, i + 2});
                ++i;
            }
            continue;
        }
        // "%(" name ")" conversion, where the name is one or more bytes other than ")".
        if (data[i + 1] != '(') continue;
        const void* close = std::memchr(data + i + 2, ')', n - i - 2);
        if (!close) continue;
        size_t k = static_cast<size_t>(static_cast<const char*>(close) - data);
        if (k == i + 2 || !is_conversion(k + 1)) continue;
        found.push_back({i, k + 2, i + 2, k});
        i = k + 1;
    }
    return found;
}

// The placeholders of the command, through the pattern's own finditer unless it
// is one of the module's patterns.
std::vector<Placeholder> find_placeholders(py::handle pattern, py::handle command, bool named) {
    const char* data = PyBytes_AS_STRING(command.ptr());
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(command.ptr()));
    PatternKind kind = pattern_kind(pattern);
    if (kind != PatternKind::other) return scan_placeholders(data, n, kind);
    std::vector<Placeholder> found;
    py::list matches = py::list(tarnis::call_method(pattern, S(strs::finditer), command));
    py::int_ one(1), two(2);
    auto bound = [](py::handle m, py::handle which, py::handle group) {
        py::object at = tarnis::call_method(m, which, group);
        Py_ssize_t v = PyLong_AsSsize_t(at.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<size_t>(v);
    };
    for (py::handle m : matches) {
        Placeholder p{bound(m, S(strs::start), one), bound(m, S(strs::end), one)};
        if (named) p.name_group = tarnis::call_method(m, S(strs::group), two);
        found.push_back(std::move(p));
    }
    return found;
}

py::object placeholder_name(const char* data, const Placeholder& p, py::handle charset) {
    if (p.name_group) return tarnis::call_method(p.name_group, S(strs::decode), charset);
    const char* name = data + p.name_start;
    size_t len = p.name_end - p.name_start;
    if (is_utf8(charset)) return tarnis::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(len), "strict"));
    return tarnis::call_method(py::bytes(name, len), S(strs::decode), charset);
}

}  // namespace

py::object substitute_params(py::handle toformat, py::handle params, py::handle use_datetime2, py::handle charset) {
    return tarnis::traced("harrow._harrowlink._substitute_params", [&]() -> py::object {
        py::object command;
        if (PyUnicode_CheckExact(toformat.ptr())) {
            command = enc(toformat, charset);
        } else if (PyUnicode_Check(toformat.ptr())) {
            // A subclass's encode() may return anything: only bytes are read as the command.
            command = tarnis::call_method(toformat, S(strs::encode), charset);
            if (command.is_none()) tarnis::raise(PyExc_TypeError, "expected bytes, NoneType found");
            if (!PyBytes_Check(command.ptr()))
                tarnis::raise(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(command.ptr())->tp_name);
        } else if (PyBytes_Check(toformat.ptr())) {
            command = py::reinterpret_borrow<py::object>(toformat);
        } else {
            py::str cls(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(toformat.ptr()))));
            py::object error = global(S(strs::vordane)).attr("ProgrammingError");
            py::object msg = py::str(py::str("Query should be string or bytes, got ") + cls);
            PyErr_SetObject(error.ptr(), msg.ptr());
            throw py::error_already_set();
        }
        if (params.ptr() == global(S(strs::NoParams)).ptr()) return command;
        py::object quoted = quote_data(params, use_datetime2, charset);
        bool named = PyDict_Check(params.ptr());
        py::object pattern = global(named ? S(strs::_re_name_param) : S(strs::_re_pos_param));
        std::vector<Placeholder> placeholders = find_placeholders(pattern, command, named);
        // One pass into a new buffer: every match of the command passed in is replaced in order.
        const char* data = PyBytes_AS_STRING(command.ptr());
        size_t size = static_cast<size_t>(PyBytes_GET_SIZE(command.ptr()));
        std::string out;
        out.reserve(size + 16 * placeholders.size());
        size_t pos = 0;
        Py_ssize_t index = 0;
        bool utf8 = is_utf8(charset);
        for (const Placeholder& p : placeholders) {
            // A replaced pattern's matches may be anything: they must lie in order within the command.
            if (p.start < pos || p.end < p.start || p.end > size)
                tarnis::raise(PyExc_ValueError, "placeholder match out of order or outside the command");
            py::object literal;
            if (named) {
                py::object name = placeholder_name(data, p, charset);
                if (!tarnis::check(PySequence_Contains(params.ptr(), name.ptr())))
                    tarnis::raise(PyExc_ValueError, "params dictionary did not contain value for placeholder: %U",
                                  name.ptr());
                literal = quoted[name];
            } else {
                if (index >= PyTuple_GET_SIZE(quoted.ptr())) raise_too_few_params();
                literal = tarnis::borrow(PyTuple_GET_ITEM(quoted.ptr(), index));
                ++index;
            }
            out.append(data + pos, p.start - pos);
            // ensure_bytes decodes and encodes again; for UTF-8 that gives the
            // literal back, which this module made of ASCII and UTF-8 text.
            py::object text = utf8 && PyBytes_CheckExact(literal.ptr()) ? literal : ensure_bytes(literal, charset);
            const char* t = PyBytes_AS_STRING(text.ptr());
            Py_ssize_t tn = PyBytes_GET_SIZE(text.ptr());
            // "-" followed by a negative number would start a comment.
            if (p.start > 0 && data[p.start - 1] == '-' && tn > 0 && t[0] == '-') out.push_back(' ');
            out.append(t, static_cast<size_t>(tn));
            pos = p.end;
        }
        out.append(data + pos, size - pos);
        return py::bytes(out);
    });
}

void bind_quoting_functions(tarnis::Module& m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    m.def_function("quote_simple_value(value, use_datetime2=False, charset='utf-8')",
                   [](py::handle v, py::handle u, py::handle c) -> py::object { return quote_simple_value(v, u, c); });
    m.def_function("quote_data(data, use_datetime2=False, charset='utf-8')",
                   [](py::handle v, py::handle u, py::handle c) { return quote_data(v, u, c); });
    m.def_function("substitute_params(toformat, params=NoParams, use_datetime2=False, charset='utf-8')",
                   [](py::handle t, py::handle p, py::handle u, py::handle c) { return substitute_params(t, p, u, c); });
}

}  // namespace harrowlink
