// SQL literal quoting of parameter values and their substitution into command text.
#include "dblib.h"

namespace harrowlink {

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::bytes enc(py::handle text, py::handle charset) {
    py::object b = text.attr("encode")(charset);
    return py::reinterpret_borrow<py::bytes>(b);
}

py::str quote_decimal(py::handle value) {
    py::str t = py::str(value);
    bool has_e = tarnis::truth(t.attr("__contains__")("E"));
    if (!has_e || !tarnis::truth(value.attr("is_finite")())) return t;
    py::str f = builtin("format")(value, "f");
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

// The zone part of a datetime literal: the value's own UTC offset, so that
// a named zone keeps its instant; naive and UTC values carry none.
std::string zone_part(py::handle value) {
    py::object off = value.attr("utcoffset")();
    if (off.is_none()) return "";
    py::object secs = off.attr("total_seconds")();
    double total = secs.cast<double>();
    if (total == 0) return "";
    long long s = static_cast<long long>(total);
    if (s % 60 != 0 || static_cast<double>(s) != total)
        tarnis::raise(PyExc_ValueError, "time zone offset must be a whole number of minutes");
    char sign = s < 0 ? '-' : '+';
    long long m = (s < 0 ? -s : s) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, m / 60, m % 60);
    return buf;
}

py::str year04(py::handle value) { return builtin("format")(value.attr("year"), "04"); }

py::bytes quote_simple_value(py::handle value, py::handle use_datetime2, py::handle charset) {
    if (tarnis::check(PyObject_RichCompareBool(value.ptr(), Py_None, Py_EQ))) return py::bytes("NULL");
    if (PyBool_Check(value.ptr())) return enc(py::str(value.ptr() == Py_True ? "1" : "0"), charset);
    if (PyFloat_Check(value.ptr())) return enc(py::repr(value), charset);
    if (PyLong_Check(value.ptr())) return enc(py::str(value), charset);
    py::object decimal = global(S(strs::decimal)), uuid = global(S(strs::uuid)), dt = global(S(strs::datetime));
    if (py::isinstance(value, decimal.attr("Decimal"))) return enc(quote_decimal(value), charset);
    if (py::isinstance(value, uuid.attr("UUID"))) return enc(py::str("N'" + py::str(value).cast<std::string>() + "'"), charset);
    if (PyUnicode_Check(value.ptr())) {
        py::str doubled = py::str(value).attr("replace")("'", "''");
        return enc(py::str(py::str("N'") + doubled + py::str("'")), charset);
    }
    if (PyByteArray_Check(value.ptr())) {
        py::object hex = global(S(strs::binascii)).attr("hexlify")(value);
        return py::bytes(py::bytes("0x") + hex);
    }
    if (PyBytes_Check(value.ptr())) {
        bool has_zero = tarnis::truth(value.attr("__contains__")(py::bytes("\0", 1)));
        if (!has_zero) {
            PyObject* d = PyUnicode_DecodeASCII(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), nullptr);
            if (d) {
                Py_DECREF(d);
                py::object doubled = value.attr("replace")(py::bytes("'"), py::bytes("''"));
                return py::bytes(py::bytes("'") + doubled + py::bytes("'"));
            }
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        py::object hex = global(S(strs::binascii)).attr("hexlify")(value);
        return py::bytes(py::bytes("0x") + hex);
    }
    if (py::isinstance(value, dt.attr("datetime"))) {
        std::string y = year04(value).cast<std::string>();
        std::string s = py::str(value.attr("strftime")(y + "-%m-%d %H:%M:%S.")).cast<std::string>();
        std::string z = zone_part(value);
        if (tarnis::truth(use_datetime2) || !z.empty() || py::isinstance(value, global(S(strs::datetime2)))) {
            s += py::str(value.attr("strftime")("%f")).cast<std::string>();
        } else {
            long long ms = value.attr("microsecond").cast<long long>() / 1000;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%03lld", ms);
            s += buf;
        }
        return enc(py::str("'" + s + z + "'"), charset);
    }
    if (py::isinstance(value, dt.attr("date"))) {
        std::string y = year04(value).cast<std::string>();
        return enc(value.attr("strftime")("'" + y + "-%m-%d'"), charset);
    }
    if (py::isinstance(value, dt.attr("time"))) return enc(value.attr("strftime")("'%H:%M:%S.%f'"), charset);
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
            pieces.append(ensure_bytes(literal, charset));
            pos = end;
        }
        pieces.append(py::bytes(data.data() + pos, data.size() - pos));
        return py::bytes("").attr("join")(pieces);
    });
}

void bind_quoting_functions(tarnis::Module& m) {
    m.def_function("quote_simple_value(value, use_datetime2=False, charset='utf-8')",
                   [](py::handle v, py::handle u, py::handle c) -> py::object { return quote_simple_value(v, u, c); });
    m.def_function("quote_data(data, use_datetime2=False, charset='utf-8')",
                   [](py::handle v, py::handle u, py::handle c) { return quote_data(v, u, c); });
    m.def_function("substitute_params(toformat, params=NoParams, use_datetime2=False, charset='utf-8')",
                   [](py::handle t, py::handle p, py::handle u, py::handle c) { return substitute_params(t, p, u, c); });
}

}  // namespace harrowlink
