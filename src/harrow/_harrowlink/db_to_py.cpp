// Database values to interpreter values, column type classes, and the number-text cleaning remove_locale.
#include "dblib.h"

#include <datetime.h>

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

// Magnitude bytes (big-endian, after the sign byte) of DB-Library's numeric
// record for a precision: the fewest bytes that hold 10^precision - 1.
int numeric_bytes(int precision) {
    int n = 0;
    unsigned __int128 limit = 1, ten_p = 1;
    for (int i = 0; i < precision; ++i) ten_p *= 10;
    while (limit < ten_p && n < 16) {
        limit <<= 8;
        ++n;
    }
    return n;
}

// Decimal of a magnitude scaled by 10^scale, built from its digits with the cached constructor.
py::object decimal_of(bool negative, unsigned __int128 magnitude, int scale) {
    char digits[48];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude);
    while (n <= scale) digits[n++] = '0';
    char text[64];
    int k = 0;
    if (negative) text[k++] = '-';
    for (int i = n - 1; i >= 0; --i) {
        text[k++] = digits[i];
        if (i == scale && scale > 0) text[k++] = '.';
    }
    py::object arg = tarnis::steal(PyUnicode_FromStringAndSize(text, k));
    return tarnis::call(st().decimal_type, arg);
}

py::object numeric_value(const BYTE* data) {
    DBNUMERIC num;
    std::memcpy(&num, data, sizeof num);
    int precision = num.precision, scale = num.scale;
    if (precision < 1 || precision > 38 || scale > precision)
        tarnis::raise(PyExc_ValueError, "numeric value of precision %d and scale %d out of range", precision, scale);
    unsigned __int128 magnitude = 0;
    for (int i = 1, n = numeric_bytes(precision); i <= n; ++i) magnitude = (magnitude << 8) | num.array[i];
    return decimal_of(num.array[0] == 1 && magnitude != 0, magnitude, scale);
}

// Money is a count of ten-thousandths: eight bytes as two 32-bit halves, or four bytes.
py::object money_value(const BYTE* data, int dbtype) {
    int64_t units;
    if (dbtype == SYBMONEY4) {
        units = read<int32_t>(data);
    } else {
        DBMONEY m;
        std::memcpy(&m, data, sizeof m);
        units = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(m.mnyhigh)) << 32) | m.mnylow);
    }
    bool negative = units < 0;
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(units + 1)) + 1 : units;
    return decimal_of(negative, magnitude, 4);
}

// The fixed-offset zone of a datetimeoffset value.
py::object zone_of(int minutes) {
    if (minutes == 0) return py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
    py::object delta = tarnis::steal(PyDelta_FromDSU(0, minutes * 60, 0));
    return tarnis::steal(PyTimeZone_FromOffset(delta.ptr()));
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
            case SYBMONEY4: return money_value(data, dbtype);
            case SYBNUMERIC:
            case SYBDECIMAL: return numeric_value(data);
            case SYBDATETIME4:
            case SYBDATETIME:
            case SYBMSDATETIME2:
            case SYBMSDATETIMEOFFSET:
            case SYBMSDATE:
            case SYBMSTIME: {
                DBDATEREC2 r = crack(c, data, dbtype);
                int us = r.nanosecond / 1000;
                if (dbtype == SYBMSDATE) return tarnis::steal(PyDate_FromDate(r.year, r.month, r.day));
                if (dbtype == SYBMSTIME) return tarnis::steal(PyTime_FromTime(r.hour, r.minute, r.second, us));
                if (dbtype == SYBMSDATETIMEOFFSET) {
                    py::object tz = zone_of(r.tzone);
                    return tarnis::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
                        r.year, r.month, r.day, r.hour, r.minute, r.second, us, tz.ptr(), PyDateTimeAPI->DateTimeType));
                }
                return tarnis::steal(PyDateTime_FromDateAndTime(r.year, r.month, r.day, r.hour, r.minute, r.second, us));
            }
            case SYBVARCHAR:
            case SYBCHAR:
            case SYBTEXT:
                if (!c->charset[0]) return py::bytes(reinterpret_cast<const char*>(data), length);
                if (length == 0) return py::str("");
                return tarnis::steal(PyUnicode_Decode(reinterpret_cast<const char*>(data), length, c->charset, "strict"));
            case code::UUID: {
                py::bytes le(reinterpret_cast<const char*>(data), length);
                PyObject* argv[] = {le.ptr()};
                return tarnis::steal(PyObject_Vectorcall(st().uuid_type.ptr(), argv, 0, st().bytes_le_kwnames.ptr()));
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
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    st().decimal_type = global(S(strs::decimal)).attr("Decimal");
    st().uuid_type = global(S(strs::uuid)).attr("UUID");
    st().bytes_le_kwnames = py::make_tuple("bytes_le");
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
