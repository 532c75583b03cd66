// Database values to interpreter values, column type classes, and the number-text cleaning remove_locale.
#include "dblib.h"

#include <datetime.h>

#include <array>
#include <cctype>
#include <cstring>
#include <vector>

namespace harrowlink {

namespace {

// Copies the bytes because a BYTE pointer carries no promise of alignment; a cast and dereference
// could be undefined behaviour.
template <class T>
T read(const BYTE* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Keeps digits, signs and the last "," or "." of the first n bytes; NUL-terminates.
char* remove_locale_buffer(char* s, Py_ssize_t n) {
    // Two passes: the first finds the last separator, the second drops the others and leaves that
    // one unchanged. "1,234.56" becomes "1234.56" and "1.234,56" becomes "1234,56". With no
    // separator sep stays -1 and matches no index. All n characters may be kept, so s needs room
    // for n + 1 bytes.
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
constexpr std::array<uint8_t, 39> kNumericBytes = [] {
    std::array<uint8_t, 39> t{};
    for (int precision = 0; precision <= 38; ++precision) {
        unsigned __int128 limit = 1, ten_p = 1;
        for (int i = 0; i < precision; ++i) ten_p *= 10;
        uint8_t n = 0;
        // Precision 3 needs two bytes: 256 is below 1000, 65536 is not. At precision 38 the
        // sixteenth shift pushes the 1 out of the 128 bits and limit becomes 0, so the n < 16 test
        // is what ends the loop there.
        while (limit < ten_p && n < 16) {
            limit <<= 8;
            ++n;
        }
        t[static_cast<size_t>(precision)] = n;
    }
    return t;
}();

// The longest text is 41 characters: a sign, the 39 digits of the largest 128-bit magnitude and a
// point. Scale is at most 38, so zero padding does not exceed 39 digits either.
constexpr size_t kDecimalTextMax = 48;

// The text of a magnitude scaled by 10^scale (at least one digit before the
// point), into out (kDecimalTextMax bytes); returns its length.
size_t decimal_text(char* out, bool negative, unsigned __int128 magnitude, int scale) {
    // Digits are gathered from the lowest up and written out in reverse. Magnitude 12345 with
    // scale 4 gives "1.2345"; magnitude 5 is padded with zeros to five digits and gives "0.0005".
    char digits[48];
    int n = 0;
    // Most values fit 64 bits, whose division is far cheaper.
    while (magnitude >> 64) {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    }
    uint64_t small = static_cast<uint64_t>(magnitude);
    // The body runs at least once, so a zero magnitude still yields the digit 0.
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(small % 10));
        small /= 10;
    } while (small);
    while (n <= scale) digits[n++] = '0';
    size_t k = 0;
    if (negative) out[k++] = '-';
    for (int i = n - 1; i >= 0; --i) {
        out[k++] = digits[i];
        if (i == scale && scale > 0) out[k++] = '.';
    }
    return k;
}

// Decimal of the text, with the cached constructor.
py::object decimal_from_text(const char* text, size_t k) {
    // A maximum character of 127 gives a string stored as one byte per character, so the text can
    // be copied straight in. This holds only for ASCII, which is all that decimal_text writes.
    py::object arg = tarnis::steal(PyUnicode_New(static_cast<Py_ssize_t>(k), 127));
    std::memcpy(PyUnicode_DATA(arg.ptr()), text, k);
    return tarnis::call(st().decimal_type, arg);
}

py::object decimal_of(bool negative, unsigned __int128 magnitude, int scale) {
    char text[kDecimalTextMax];
    return decimal_from_text(text, decimal_text(text, negative, magnitude, scale));
}

// Sign and magnitude of a numeric record; false when its precision or scale is out of range.
bool numeric_parts(const BYTE* data, bool& negative, unsigned __int128& magnitude, int& scale) {
    DBNUMERIC num;
    std::memcpy(&num, data, sizeof num);
    int precision = num.precision;
    scale = num.scale;
    // Must come before the table lookup, as precision is the index into its 39 entries.
    if (precision < 1 || precision > 38 || scale > precision) return false;
    int n = kNumericBytes[static_cast<size_t>(precision)];
    if (n <= 8) {  // most values: 64-bit arithmetic is cheaper
        uint64_t m = 0;
        // array[0] is the sign, so the magnitude starts at index 1. Precision 5 uses three bytes:
        // 00 30 39 (hex) gives 12345, which with scale 2 reads as 123.45. This branch serves
        // precisions up to 19, as 10^19 - 1 still fits eight bytes.
        for (int i = 1; i <= n; ++i) m = (m << 8) | num.array[i];
        magnitude = m;
    } else {
        magnitude = 0;
        for (int i = 1; i <= n; ++i) magnitude = (magnitude << 8) | num.array[i];
    }
    // Zero is never marked negative, so a zero record with the sign set does not come out as "-0".
    negative = num.array[0] == 1 && magnitude != 0;
    return true;
}

// Money is a count of ten-thousandths: eight bytes as two 32-bit halves, or four bytes.
unsigned __int128 money_parts(const BYTE* data, int dbtype, bool& negative) {
    int64_t units;
    if (dbtype == SYBMONEY4) {
        units = read<int32_t>(data);
    } else {
        DBMONEY m;
        std::memcpy(&m, data, sizeof m);
        // The high half goes through uint32_t so that the shift works on unsigned bits; the final
        // cast to int64_t brings the sign back.
        units = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(m.mnyhigh)) << 32) | m.mnylow);
    }
    negative = units < 0;
    // Negating the smallest int64_t would overflow, so one is added before the negation and given
    // back in 128 bits: -5 becomes -(-4) + 1 = 5.
    return negative ? static_cast<unsigned __int128>(-(units + 1)) + 1 : units;
}

py::object numeric_value(const BYTE* data) {
    bool negative;
    unsigned __int128 magnitude;
    int scale;
    if (!numeric_parts(data, negative, magnitude, scale)) {
        DBNUMERIC num;
        std::memcpy(&num, data, sizeof num);
        tarnis::raise(PyExc_ValueError, "numeric value of precision %d and scale %d out of range", num.precision,
                      num.scale);
    }
    return decimal_of(negative, magnitude, scale);
}

py::object money_value(const BYTE* data, int dbtype) {
    bool negative;
    unsigned __int128 magnitude = money_parts(data, dbtype, negative);
    return decimal_of(negative, magnitude, 4);
}

// The fixed-offset zone of a datetimeoffset value.
py::object zone_of(int minutes) {
    if (minutes == 0) return py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
    // Negative offsets are normalised by the timedelta constructor: -330 minutes is -19800
    // seconds, stored as -1 day plus 66600 seconds.
    py::object delta = tarnis::steal(PyDelta_FromDSU(0, minutes * 60, 0));
    return tarnis::steal(PyTimeZone_FromOffset(delta.ptr()));
}

CellDate crack(DBPROCESS* p, const BYTE* data, int dbtype) {
    DBDATEREC2 r;
    // Zeroed so that a field the call does not fill reads as 0 and not as leftover stack contents.
    std::memset(&r, 0, sizeof r);
    // Only an open handle gives the Microsoft form of the record (months 1-12).
    dbanydatecrack(p, &r, dbtype, data);
    // The division drops what is finer than a microsecond, the limit of Python's datetime types:
    // 123456700 ns becomes 123456.
    return CellDate{r.year, r.nanosecond / 1000, r.tzone, static_cast<uint8_t>(r.month), static_cast<uint8_t>(r.day),
                    static_cast<uint8_t>(r.hour), static_cast<uint8_t>(r.minute), static_cast<uint8_t>(r.second)};
}

py::object date_value(CellForm form, const CellDate& r) {
    switch (form) {
        case CellForm::date: return tarnis::steal(PyDate_FromDate(r.year, r.month, r.day));
        case CellForm::time: return tarnis::steal(PyTime_FromTime(r.hour, r.minute, r.second, r.us));
        case CellForm::datetimeoffset: {
            py::object tz = zone_of(r.tzone);
            return tarnis::steal(PyDateTimeAPI->DateTime_FromDateAndTime(r.year, r.month, r.day, r.hour, r.minute,
                                                                         r.second, r.us, tz.ptr(),
                                                                         PyDateTimeAPI->DateTimeType));
        }
        default: return tarnis::steal(PyDateTime_FromDateAndTime(r.year, r.month, r.day, r.hour, r.minute, r.second, r.us));
    }
}

CellForm date_form(int dbtype) {
    switch (dbtype) {
        case SYBMSDATE: return CellForm::date;
        case SYBMSTIME: return CellForm::time;
        case SYBMSDATETIMEOFFSET: return CellForm::datetimeoffset;
        default: return CellForm::datetime;
    }
}

bool is_ascii(const BYTE* data, DBINT length) {
    // ORs the bytes together and tests the top bit once, with no early exit; one byte of 0x80 or
    // more is enough to set it.
    BYTE any = 0;
    for (DBINT i = 0; i < length; ++i) any |= data[i];
    return any < 0x80;
}

}  // namespace

// Needs the interpreter lock. data must not be null for the fixed-size types, which read it
// without a test, so a NULL column has to be handled before the call.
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
            case SYBMSTIME: return date_value(date_form(dbtype), crack(handle_beside_read(c), data, dbtype));
            case SYBVARCHAR:
            case SYBCHAR:
            case SYBTEXT:
                // An empty charset means text is returned undecoded. This is tested before the
                // zero length, so such a connection gets empty bytes and not an empty str.
                if (!c->charset[0]) return py::bytes(reinterpret_cast<const char*>(data), length);
                if (length == 0) return py::str("");
                return tarnis::steal(PyUnicode_Decode(reinterpret_cast<const char*>(data), length, c->charset, "strict"));
            case code::UUID: {
                py::bytes le(reinterpret_cast<const char*>(data), length);
                // No positional arguments plus a one-name keyword tuple makes this the call
                // UUID(bytes_le=le). SQL Server stores the first three groups of a
                // uniqueidentifier little-endian, which is the layout bytes_le expects.
                PyObject* argv[] = {le.ptr()};
                return tarnis::steal(PyObject_Vectorcall(st().uuid_type.ptr(), argv, 0, st().bytes_le_kwnames.ptr()));
            }
            default: return py::bytes(reinterpret_cast<const char*>(data), length);
        }
    });
}

// Runs without the interpreter lock: touches no interpreter object. What it
// leaves `raw` (binary, UUID, text of other character sets or that is not
// ASCII, out-of-range numerics, text the connection returns as bytes) is
// converted by convert_db_value; the rest gives the same values from the
// decoded form.
void decode_cell(DBPROCESS* p, int dbtype, const BYTE* data, DBINT length, bool utf8, bool text_as_bytes,
                 BatchCell& cell, PagedVector<char>& text) {
    // Set first so that each early return below leaves the cell raw, null data included.
    cell.form = CellForm::raw;
    if (!data) return;
    switch (dbtype) {
        case SYBBIT: cell.form = CellForm::boolean; cell.v.i = data[0] != 0; return;
        case SYBINT1: cell.form = CellForm::integer; cell.v.i = data[0]; return;
        case SYBINT2: cell.form = CellForm::integer; cell.v.i = read<int16_t>(data); return;
        case SYBINT4: cell.form = CellForm::integer; cell.v.i = read<int32_t>(data); return;
        case SYBINT8: cell.form = CellForm::integer; cell.v.i = read<int64_t>(data); return;
        case SYBREAL: cell.form = CellForm::real; cell.v.d = static_cast<double>(read<float>(data)); return;
        case SYBFLT8: cell.form = CellForm::real; cell.v.d = read<double>(data); return;
        case SYBMONEY:
        case SYBMONEY4:
        case SYBNUMERIC:
        case SYBDECIMAL: {
            // The text store was reserved with the lock held: nothing is allocated here.
            if (text.capacity() - text.size() < kDecimalTextMax) return;
            bool negative;
            unsigned __int128 magnitude;
            int scale = 4;
            if (dbtype == SYBMONEY || dbtype == SYBMONEY4) magnitude = money_parts(data, dbtype, negative);
            else if (!numeric_parts(data, negative, magnitude, scale)) return;
            char buf[kDecimalTextMax];
            size_t k = decimal_text(buf, negative, magnitude, scale);
            // The offset is taken before the append, while text.size() is still the place where
            // this number will start; cell_value adds it to the start of the batch's text.
            cell.v.text = {static_cast<uint32_t>(text.size()), static_cast<uint32_t>(k)};
            text.insert(text.end(), buf, buf + k);
            cell.form = CellForm::decimal;
            return;
        }
        case SYBDATETIME4:
        case SYBDATETIME:
        case SYBMSDATETIME2:
        case SYBMSDATETIMEOFFSET:
        case SYBMSDATE:
        case SYBMSTIME:
            // The handle is used directly: the handle helpers can raise, which needs the
            // interpreter lock.
            cell.v.date = crack(p, data, dbtype);
            cell.form = date_form(dbtype);
            return;
        case SYBVARCHAR:
        case SYBCHAR:
        case SYBTEXT:
            // Empty text also stays raw, leaving convert_db_value to choose between empty str and
            // empty bytes.
            if (text_as_bytes || !utf8 || length <= 0) return;
            // Only the form is recorded here. ASCII is told apart so that cell_value can copy it
            // without running a decoder.
            cell.form = is_ascii(data, length) ? CellForm::ascii : CellForm::utf8;
            return;
        default: return;
    }
}

// Builds interpreter objects, so it needs the lock. Raw cells must not come here: the default case
// takes every remaining form for a date and reads cell.v.date, which decode_cell did not set for
// them.
py::object cell_value(const RowBatch& b, const BatchCell& cell) {
    const char* data = reinterpret_cast<const char*>(b.bytes.data()) + cell.offset;
    switch (cell.form) {
        case CellForm::boolean: return py::bool_(cell.v.i != 0);
        case CellForm::integer: return tarnis::steal(PyLong_FromLongLong(cell.v.i));
        case CellForm::real: return tarnis::steal(PyFloat_FromDouble(cell.v.d));
        case CellForm::ascii: {
            py::object s = tarnis::steal(PyUnicode_New(cell.length, 127));
            std::memcpy(PyUnicode_DATA(s.ptr()), data, static_cast<size_t>(cell.length));
            return s;
        }
        case CellForm::utf8: return tarnis::steal(PyUnicode_DecodeUTF8(data, cell.length, "strict"));
        case CellForm::decimal: return decimal_from_text(b.text.data() + cell.v.text.offset, cell.v.text.length);
        default: return date_value(cell.form, cell.v.date);
    }
}

bool is_utf8_name(const char* charset) {
    char lower[16];
    size_t n = 0;
    // At most 15 characters are copied, leaving room for the NUL; a name that has not ended by
    // then is longer than any accepted spelling. The unsigned char cast matters because tolower is
    // undefined for most negative values.
    for (; charset[n] && n < sizeof lower - 1; ++n) lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(charset[n])));
    if (charset[n]) return false;
    lower[n] = '\0';
    return std::strcmp(lower, "utf-8") == 0 || std::strcmp(lower, "utf8") == 0 || std::strcmp(lower, "utf_8") == 0;
}

int32_t get_api_coltype(int dbtype) {
    return tarnis::traced("harrow._harrowlink.get_api_coltype", [&]() -> int32_t {
        // The nullable variants, such as SYBINTN and SYBMONEYN, share the constant of their fixed
        // forms; a type with no case here reports BINARY.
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
    // Fills PyDateTimeAPI, which the date and time macros above dereference, so this must run
    // before the first date conversion. The macro reports failure only through a null pointer,
    // hence the test.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    st().decimal_type = global(S(strs::decimal)).attr("Decimal");
    st().uuid_type = global(S(strs::uuid)).attr("UUID");
    st().bytes_le_kwnames = py::make_tuple("bytes_le");
    m.def_function("remove_locale(value: bytes)", [](py::handle value) -> py::object {
        if (value.is_none()) tarnis::raise(PyExc_TypeError, "expected bytes, NoneType found");
        tarnis::arg_type_test(value, &PyBytes_Type, false, "value", true);
        const char* s = PyBytes_AS_STRING(value.ptr());
        // Works on a copy because bytes objects are immutable. strlen stops at the first NUL, so
        // anything after one is dropped; the extra byte is the room the terminator needs.
        std::vector<char> buf(s, s + std::strlen(s) + 1);
        remove_locale_buffer(buf.data(), static_cast<Py_ssize_t>(buf.size() - 1));
        return py::bytes(buf.data());
    });
}

}  // namespace harrowlink
