// SQL literal quoting of parameter values and their substitution into command text.
#include "dblib.h"

#include <datetime.h>

#include <cmath>
#include <string>

namespace harrowlink {

namespace {

py::bytes enc(py::handle text, py::handle charset) {
    if (!PyUnicode_Check(charset.ptr()))
        tarnis::raise(PyExc_TypeError, "encode() argument 'encoding' must be str, not %.200s", Py_TYPE(charset.ptr())->tp_name);
    const char* name = PyUnicode_AsUTF8(charset.ptr());
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(tarnis::steal(PyUnicode_AsEncodedString(text.ptr(), name, "strict")).release());
}

// A value is written from its base type's own text, never from a subclass's
// override, so that no subclass can put SQL of its choice into the command.
py::object base_call(py::handle type_attr_owner, const char* method, py::handle value) {
    return tarnis::attr(type_attr_owner, py::str(method))(value);
}

[[noreturn]] void refuse_non_finite(py::handle value) {
    py::object text = tarnis::steal(PyObject_Repr(value.ptr()));
    tarnis::raise(PyExc_ValueError, "cannot quote the non-finite number %U as an SQL literal", text.ptr());
}

py::str quote_decimal(py::handle value) {
    py::handle decimal_type = st().decimal_type;
    if (!tarnis::truth(base_call(decimal_type, "is_finite", value))) refuse_non_finite(value);
    py::str t = base_call(decimal_type, "__str__", value);
    bool has_e = tarnis::truth(t.attr("__contains__")("E"));
    if (!has_e) return t;
    py::str f = tarnis::attr(decimal_type, py::str("__format__"))(value, "f");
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
    py::object off = tarnis::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType),
                                                       "utcoffset", "O", value.ptr()));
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
// as at least four digits.
std::string base_strftime(PyTypeObject* base, py::handle value, const std::string& format) {
    py::object out = tarnis::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(base), "strftime", "Os", value.ptr(),
                                                       format.c_str()));
    return py::str(out).cast<std::string>();
}

std::string year04(py::handle value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", PyDateTime_GET_YEAR(value.ptr()));
    return buf;
}

// T-SQL drops a backslash that ends a line inside a string constant, with the
// line break. Doubling both keeps them: the server then removes the second
// backslash with the first line break and leaves "\" and one line break.
template <class Text>
Text keep_line_continuations(const Text& in) {
    Text out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] != '\\') continue;
        size_t brk = 0;
        if (i + 1 < in.size() && in[i + 1] == '\n') brk = 1;
        else if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') brk = 2;
        if (!brk) continue;
        out.push_back('\\');
        for (int rep = 0; rep < 2; ++rep)
            for (size_t k = 1; k <= brk; ++k) out.push_back(in[i + k]);
        i += brk;
    }
    return out;
}

py::bytes quote_text(py::handle value, py::handle charset) {
    // The str's own characters, whatever a subclass's __str__ or replace would give.
    py::object text = tarnis::steal(PyUnicode_FromObject(value.ptr()));
    py::object doubled = tarnis::steal(PyUnicode_Replace(text.ptr(), py::str("'").ptr(), py::str("''").ptr(), -1));
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(doubled.ptr(), &n);
    if (!utf8) throw py::error_already_set();
    std::string body = keep_line_continuations(std::string(utf8, n));
    py::object kept = tarnis::steal(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "surrogatepass"));
    return enc(py::str(py::str("N'") + py::reinterpret_borrow<py::str>(kept) + py::str("'")), charset);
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
    for (Py_ssize_t i = 0; i < n; ++i) {
        out.push_back(data[i]);
        if (data[i] == '\'') out.push_back('\'');
    }
    out = keep_line_continuations(out);
    out.push_back('\'');
    return py::bytes(out);
}

py::bytes quote_simple_value(py::handle value, py::handle use_datetime2, py::handle charset) {
    if (tarnis::check(PyObject_RichCompareBool(value.ptr(), Py_None, Py_EQ))) return py::bytes("NULL");
    if (PyBool_Check(value.ptr())) return py::bytes(value.ptr() == Py_True ? "1" : "0");
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        if (!std::isfinite(d)) refuse_non_finite(value);
        return enc(tarnis::steal(PyFloat_Type.tp_repr(value.ptr())), charset);
    }
    if (PyLong_Check(value.ptr())) return enc(tarnis::steal(PyLong_Type.tp_repr(value.ptr())), charset);
    if (py::isinstance(value, st().decimal_type)) return enc(quote_decimal(value), charset);
    if (py::isinstance(value, st().uuid_type)) {
        py::str text = base_call(st().uuid_type, "__str__", value);
        return enc(py::str(py::str("N'") + text + py::str("'")), charset);
    }
    if (PyUnicode_Check(value.ptr())) return quote_text(value, charset);
    if (PyByteArray_Check(value.ptr())) return hex_literal(PyByteArray_AS_STRING(value.ptr()), PyByteArray_GET_SIZE(value.ptr()));
    if (PyBytes_Check(value.ptr())) return quote_bytes(value);
    if (PyDateTime_Check(value.ptr())) {
        std::string s = base_strftime(PyDateTimeAPI->DateTimeType, value, year04(value) + "-%m-%d %H:%M:%S.");
        std::string z = zone_part(value);
        int us = PyDateTime_DATE_GET_MICROSECOND(value.ptr());
        char frac[16];
        if (tarnis::truth(use_datetime2) || !z.empty() || py::isinstance(value, global(S(strs::datetime2))))
            std::snprintf(frac, sizeof frac, "%06d", us);
        else
            std::snprintf(frac, sizeof frac, "%03d", us / 1000);
        return enc(py::str("'" + s + frac + z + "'"), charset);
    }
    if (PyDate_Check(value.ptr()))
        return enc(py::str(base_strftime(PyDateTimeAPI->DateType, value, "'" + year04(value) + "-%m-%d'")), charset);
    if (PyTime_Check(value.ptr()))
        return enc(py::str(base_strftime(PyDateTimeAPI->TimeType, value, "'%H:%M:%S.%f'")), charset);
    py::str cls(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
    tarnis::raise(PyExc_ValueError, "Unsupported parameter type: %U", cls.ptr());
}

py::bytes quote_group(py::handle seq, py::handle use_datetime2, py::handle charset) {
    py::list parts;
    for (py::handle item : seq) parts.append(quote_simple_value(item, use_datetime2, charset));
    return py::bytes(py::bytes("(") + py::bytes(",").attr("join")(parts) + py::bytes(")"));
}

bool is_group(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

py::object quote_data(py::handle data, py::handle use_datetime2, py::handle charset) {
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (py::handle pair : data.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::object v = kv[1];
            out[kv[0]] = is_group(v) ? quote_group(v, use_datetime2, charset) : quote_simple_value(v, use_datetime2, charset);
        }
        return out;
    }
    if (is_group(data)) {
        py::list out;
        for (py::handle v : data)
            out.append(is_group(v) ? quote_group(v, use_datetime2, charset) : quote_simple_value(v, use_datetime2, charset));
        return py::tuple(out);
    }
    return py::make_tuple(quote_simple_value(data, use_datetime2, charset));
}

}  // namespace

py::object substitute_params(py::handle toformat, py::handle params, py::handle use_datetime2, py::handle charset) {
    return tarnis::traced("harrow._harrowlink._substitute_params", [&]() -> py::object {
        py::object command;
        if (PyUnicode_Check(toformat.ptr())) {
            command = toformat.attr("encode")(charset);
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
        py::list matches = py::list(pattern.attr("finditer")(command));
        // One pass into a new buffer: every match of the command passed in is replaced in order.
        py::list pieces;
        Py_ssize_t pos = 0, index = 0;
        std::string data = command.cast<std::string>();
        for (py::handle m : matches) {
            Py_ssize_t start = m.attr("start")(1).cast<Py_ssize_t>(), end = m.attr("end")(1).cast<Py_ssize_t>();
            py::object literal;
            if (named) {
                py::object name = m.attr("group")(2).attr("decode")(charset);
                if (!tarnis::check(PySequence_Contains(params.ptr(), name.ptr())))
                    tarnis::raise(PyExc_ValueError, "params dictionary did not contain value for placeholder: %U",
                                  name.ptr());
                literal = quoted[name];
            } else {
                if (index >= static_cast<Py_ssize_t>(py::len(quoted))) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    PyObject* ctx = PyErr_GetRaisedException();
                    PyErr_SetString(PyExc_ValueError, "more placeholders in sql than params available");
                    PyObject* exc = PyErr_GetRaisedException();
                    PyException_SetContext(exc, ctx);
                    PyErr_SetRaisedException(exc);
                    throw py::error_already_set();
                }
                literal = quoted[py::int_(index)];
                ++index;
            }
            pieces.append(py::bytes(data.data() + pos, start - pos));
            py::object text = ensure_bytes(literal, charset);
            // "-" followed by a negative number would start a comment.
            if (start > 0 && data[start - 1] == '-' && PyBytes_GET_SIZE(text.ptr()) > 0 && PyBytes_AS_STRING(text.ptr())[0] == '-')
                pieces.append(py::bytes(" "));
            pieces.append(text);
            pos = end;
        }
        pieces.append(py::bytes(data.data() + pos, data.size() - pos));
        return py::bytes("").attr("join")(pieces);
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
