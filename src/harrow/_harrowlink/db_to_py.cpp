// Database values to interpreter values, column type classes, and the number-text cleaning remove_locale.
#include "dblib.h"

#include <cstring>
#include <vector>

namespace harrowlink {

namespace {

template <class T>
T read(const BYTE* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Keeps digits, signs and the last "," or "." of the first n bytes; NUL-terminates.
char* remove_locale_buffer(char* s, Py_ssize_t n) {
    Py_ssize_t sep = -1;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] == ',' || s[i] == '.') sep = i;
    std::vector<char> copy(s, s + n);
    Py_ssize_t out = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        char ch = copy[i];
        if ((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || i == sep) s[out++] = ch;
    }
    s[out] = '\0';
    return s;
}

py::object decimal_value(Conn* c, const BYTE* data, int dbtype) {
    char buf[46];
    DBINT n = dbconvert(c->dbproc, dbtype, data, -1, SYBCHAR, reinterpret_cast<BYTE*>(buf), 45);
    if (n < 0) tarnis::raise(PyExc_SystemError, "Negative size passed to PyBytes_FromStringAndSize");
    remove_locale_buffer(buf, n);
    py::object text = tarnis::steal(PyUnicode_Decode(buf, std::strlen(buf), c->charset, "strict"));
    // The constructor keeps every digit of the text whatever the context's
    // precision, so no context of its own is needed for an exact result.
    return global(S(strs::decimal)).attr("Decimal")(text);
}

DBDATEREC2 crack(Conn* c, const BYTE* data, int dbtype) {
    DBDATEREC2 r;
    std::memset(&r, 0, sizeof r);
    // Only an open handle gives the Microsoft form of the record (months 1-12).
    dbanydatecrack(handle_of(c), &r, dbtype, data);
    return r;
}

}  // namespace

py::object convert_db_value(Conn* c, const BYTE* data, int dbtype, int length) {
    return tarnis::traced("harrow._harrowlink.MSSQLConnection.convert_db_value", [&]() -> py::object {
        log("_harrowlink.MSSQLConnection.convert_db_value()");
        switch (dbtype) {
            case SYBBIT: return py::bool_(data[0] != 0);
            case SYBINT1: return py::int_(static_cast<unsigned>(data[0]));
            case SYBINT2: return py::int_(read<int16_t>(data));
            case SYBINT4: return py::int_(read<int32_t>(data));
            case SYBINT8: return tarnis::steal(PyLong_FromLongLong(read<int64_t>(data)));
            case SYBREAL: return py::float_(static_cast<double>(read<float>(data)));
            case SYBFLT8: return py::float_(read<double>(data));
            case SYBMONEY:
            case SYBMONEY4:
            case SYBNUMERIC:
            case SYBDECIMAL: return decimal_value(c, data, dbtype);
            case SYBDATETIME4:
            case SYBDATETIME:
            case SYBMSDATETIME2:
            case SYBMSDATETIMEOFFSET:
            case SYBMSDATE:
            case SYBMSTIME: {
                DBDATEREC2 r = crack(c, data, dbtype);
                py::object dt = global(S(strs::datetime));
                int us = r.nanosecond / 1000;
                if (dbtype == SYBMSDATE) return dt.attr("date")(r.year, r.month, r.day);
                if (dbtype == SYBMSTIME) return dt.attr("time")(r.hour, r.minute, r.second, us);
                if (dbtype == SYBMSDATETIMEOFFSET) {
                    py::dict kw;
                    kw["minutes"] = r.tzone;
                    py::object tz = dt.attr("timezone")(dt.attr("timedelta")(**kw));
                    return dt.attr("datetime")(r.year, r.month, r.day, r.hour, r.minute, r.second, us, tz);
                }
                return dt.attr("datetime")(r.year, r.month, r.day, r.hour, r.minute, r.second, us);
            }
            case SYBVARCHAR:
            case SYBCHAR:
            case SYBTEXT:
                if (!c->charset[0]) return py::bytes(reinterpret_cast<const char*>(data), length);
                if (length == 0) return py::str("");
                return tarnis::steal(PyUnicode_Decode(reinterpret_cast<const char*>(data), length, c->charset, "strict"));
            case code::UUID: {
                py::dict kw;
                kw["bytes_le"] = py::bytes(reinterpret_cast<const char*>(data), length);
                return global(S(strs::uuid)).attr("UUID")(**kw);
            }
            default: return py::bytes(reinterpret_cast<const char*>(data), length);
        }
    });
}

int32_t get_api_coltype(int dbtype) {
    return tarnis::traced("harrow._harrowlink.get_api_coltype", [&]() -> int32_t {
        switch (dbtype) {
            case SYBBIT: case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBINTN:
            case SYBREAL: case SYBFLT8: case SYBFLTN:
                return global_int(S(strs::NUMBER));
            case SYBMONEY: case SYBMONEY4: case SYBMONEYN: case SYBNUMERIC: case SYBDECIMAL:
                return global_int(S(strs::DECIMAL));
            case SYBDATETIME: case SYBDATETIME4: case SYBDATETIMN:
                return global_int(S(strs::DATETIME));
            case SYBVARCHAR: case SYBCHAR: case SYBTEXT:
                return global_int(S(strs::STRING));
            default:
                return global_int(S(strs::BINARY));
        }
    });
}

void bind_conversion_functions(tarnis::Module& m) {
    m.def_function("remove_locale(value: bytes)", [](py::handle value) -> py::object {
        if (value.is_none()) tarnis::raise(PyExc_TypeError, "expected bytes, NoneType found");
        tarnis::arg_type_test(value, &PyBytes_Type, false, "value", true);
        const char* s = PyBytes_AS_STRING(value.ptr());
        std::vector<char> buf(s, s + std::strlen(s) + 1);
        remove_locale_buffer(buf.data(), static_cast<Py_ssize_t>(buf.size() - 1));
        return py::bytes(buf.data());
    });
}

}  // namespace harrowlink
