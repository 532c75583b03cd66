// Interpreter values to DB-Library value buffers (convert_python_value) and py2db_type.
#include "dblib.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace harrowlink {


namespace {

// A PyMem buffer that is handed out only on success.
struct Buffer {
    // Owned by this object until release, so an exception between allocation and hand-over frees
    // the memory.
    BYTE* p = nullptr;
    explicit Buffer(size_t n) {
        // At least one byte is requested, so an empty value still has a non-null pointer. That
        // keeps it apart from None, for which convert_python_value hands out a null pointer.
        p = static_cast<BYTE*>(PyMem_Malloc(n ? n : 1));
        if (!p) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
    }
    ~Buffer() { PyMem_Free(p); }
    // Clears the member, which turns the destructor into a free of null, a no-op. From here the
    // receiver owns the block and must free it with PyMem_Free.
    BYTE* release() { return std::exchange(p, nullptr); }
};

// The type of v decides how many bytes are handed out, so callers cast to the exact width first:
// uint8_t gives one byte, int16_t two. The length output is not touched for these fixed-size
// values.
template <class T>
void hand_out(BYTE** out, T v) {
    Buffer b(sizeof v);
    std::memcpy(b.p, &v, sizeof v);
    *out = b.release();
}

// An int, including bool and other subclasses, is used directly. Other objects go through int(),
// so 2.9 gives 2. A result outside 64 bits raises OverflowError.
long long integer_of(py::handle value) {
    py::object v = PyLong_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                             : tarnis::steal(PyNumber_Long(value.ptr()));
    long long x = PyLong_AsLongLong(v.ptr());
    // -1 is also a valid result, so it counts as a failure only when an exception is set.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

int32_t int32_of(py::handle value) {
    long long x = integer_of(value);
    if (x < min_int_value || x > max_int_value)
        tarnis::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int32_t>(x);
}

// Compares as Python objects, so an int too large for any C type, such as 2**70, is ordered
// correctly instead of overflowing in a conversion.
bool compare(py::handle a, long long b, int op) {
    return tarnis::check(PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), op));
}

// Both bounds are inclusive: with 0 to 255, 255 passes and 256 raises. The original value is
// tested before it is cut to an integer, so 255.5 is refused too. A string fails in the comparison
// itself with a TypeError.
void check_range(py::handle value, long long lo, long long hi) {
    if (compare(value, hi, Py_GT)) raise_driver("value cannot be larger than %lld", hi);
    if (compare(value, lo, Py_LT)) raise_driver("value cannot be smaller than %lld", lo);
}

void type_error_with_type(const char* prefix, py::handle value) {
    py::str t(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
    tarnis::raise(PyExc_TypeError, "%s%U", prefix, t.ptr());
}

py::str year_format(py::handle value, const char* rest) {
    // The year is written into the format as four literal digits because %Y does not pad small
    // years on every platform. Year 33 gives "0033-%m-%d", and strftime then fills in the rest.
    py::object year = py::module_::import("builtins").attr("format")(value.attr("year"), "04");
    return py::str(py::str(year) + py::str(rest));
}

// The text rule of the temporal forms: encoded text, copied as a C string.
void hand_out_text(Conn* c, py::handle text, BYTE** out, int* dbtype, int* length) {
    // The type becomes CHAR, so the caller must pass on the changed type with the buffer. The
    // length excludes the terminator: "2024-01-05" gives length 10 in an 11-byte block.
    py::object encoded = text.attr("encode")(charset_property(c));
    if (!PyBytes_Check(encoded.ptr())) tarnis::raise(PyExc_TypeError, "expected bytes");
    Py_ssize_t n = PyBytes_GET_SIZE(encoded.ptr());
    *dbtype = code::CHAR;
    Buffer b(n + 1);
    std::memset(b.p, 0, n + 1);
    std::strncpy(reinterpret_cast<char*>(b.p), PyBytes_AS_STRING(encoded.ptr()), n);
    *length = static_cast<int>(n);
    *out = b.release();
}

// "+HH:MM" from the value's UTC offset; None when the value is naive.
py::object offset_text(py::handle value) {
    py::object off = value.attr("utcoffset")();
    if (off.is_none()) return py::none();
    long long seconds = integer_of(off.attr("total_seconds")());
    py::object us = off.attr("microseconds");
    // Microseconds need their own test because the conversion above drops fractions: an offset of
    // half a second becomes 0 and would pass the modulo test.
    if (seconds % 60 != 0 || tarnis::truth(us))
        tarnis::raise(PyExc_ValueError, "time zone offset must be a whole number of minutes");
    char sign = seconds < 0 ? '-' : '+';
    // The sign is taken off before dividing so that both parts print as positive numbers. An
    // offset of -19800 seconds gives m = 330 and the text "-05:30".
    long long m = (seconds < 0 ? -seconds : seconds) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, m / 60, m % 60);
    return py::str(buf);
}

void hand_out_chars(Conn* c, py::handle value_in, BYTE** out, int* length) {
    py::object value = py::reinterpret_borrow<py::object>(value_in);
    // Lets str, bytes and bytearray through by what they can do. The test further down still
    // requires bytes or bytearray once a str has been encoded.
    if (!py::hasattr(value, "startswith")) tarnis::raise(PyExc_TypeError, "value must be a string type");
    // Only an exact str is encoded, and only with a known character set. Bytes are taken as
    // already encoded. The local reference keeps the data alive until it is copied below.
    if (c->charset[0] && PyUnicode_CheckExact(value.ptr())) value = value.attr("encode")(charset_property(c));
    char* data;
    Py_ssize_t n;
    if (PyBytes_Check(value.ptr())) {
        data = PyBytes_AS_STRING(value.ptr());
        n = PyBytes_GET_SIZE(value.ptr());
    } else if (PyByteArray_Check(value.ptr())) {
        data = PyByteArray_AS_STRING(value.ptr());
        n = PyByteArray_GET_SIZE(value.ptr());
    } else {
        tarnis::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(value.ptr())->tp_name);
    }
    Buffer b(n + 1);
    // Copied by length, so NUL bytes inside the data survive, unlike in hand_out_text. The added
    // terminator is not counted in the length.
    std::memcpy(b.p, data, n);
    b.p[n] = 0;
    *length = static_cast<int>(n);
    *out = b.release();
}

// DB-Library's decimal form with the precision and scale the value needs (at most 38 digits).
void hand_out_decimal(Conn* c, py::handle value, BYTE** out, int* dbtype, int* length) {
    py::object tup = value.attr("as_tuple")();
    py::object exponent = tup.attr("exponent");
    tarnis::steal(PyNumber_Absolute(exponent.ptr()));  // NaN and infinities have no numeric exponent
    long long exp = integer_of(exponent);
    long long digits = static_cast<long long>(py::len(tup.attr("digits")));
    // The scale is the number of digits after the point. 12.345 has 5 digits and exponent -3,
    // giving scale 3 and total 5. 0.001 has one digit but needs total 3, hence the maximum. 1E+5
    // has scale 0 and total 1 + 5 = 6.
    long long scale = exp < 0 ? -exp : 0;
    long long total = exp < 0 ? std::max(digits, scale) : digits + exp;
    if (total > 38 || scale > 38)
        raise_driver("Decimal value %R has more than 38 digits", value.ptr());
    // The "f" format writes plain digits, so 1E+5 becomes "100000" rather than text with an
    // exponent.
    py::object text = py::module_::import("builtins").attr("format")(value, "f").attr("encode")("ascii");
    // The precision is fixed at the maximum of 38, and only the scale follows the value.
    DBTYPEINFO info{38, static_cast<DBINT>(scale)};
    Buffer b(sizeof(DBDECIMAL));
    // DB-Library reports a failure on the handle, when there is one.
    DBPROCESS* p = c->dbproc ? handle_beside_read(c) : nullptr;
    // A source length of -1 tells DB-Library that the text ends at its NUL. A negative result
    // means that the conversion failed, and raising then frees the buffer.
    DBINT n = dbconvert_ps(p, SYBCHAR, reinterpret_cast<const BYTE*>(PyBytes_AS_STRING(text.ptr())), -1,
                           *dbtype, b.p, sizeof(DBDECIMAL), &info);
    if (n < 0) raise_driver("Unable to convert value %R to a decimal", value.ptr());
    *length = n;
    *out = b.release();
}

}  // namespace

// The type is both input and output: INTN becomes INT4, and money and temporal values become CHAR.
// The length is written only for text, binary, decimal and UUID values. The buffer pointer is set
// as the last step of a conversion, so a call that raises hands out no memory.
void convert_python_value(Conn* c, py::handle value_in, BYTE** out, int* dbtype, int* length) {
    tarnis::traced("harrow._harrowlink.MSSQLConnection.convert_python_value", [&] {
        log("_harrowlink.MSSQLConnection.convert_python_value()");
        py::object value = py::reinterpret_borrow<py::object>(value_in);
        auto is = [&](int code) { return *dbtype == code; };
        // None needs no conversion whatever the type, so the type and length stay as the caller
        // set them.
        if (value.is_none()) {
            *out = nullptr;
            return;
        }
        // A bit is handed out as a four-byte int, without a range check beyond that of int32_of.
        if (is(code::BIT) || is(code::BITN)) return hand_out(out, int32_of(value));
        // py2db_type answers INTN for ints within the int range, and this line sends them to the
        // INT4 branch below.
        if (is(code::INTN)) *dbtype = code::INT4;
        // Each integer type gets its own range and width.
        if (is(code::INT1)) {
            check_range(value, 0, 255);
            return hand_out(out, static_cast<uint8_t>(int32_of(value)));
        }
        if (is(code::INT2)) {
            check_range(value, -32768, 32767);
            return hand_out(out, static_cast<int16_t>(int32_of(value)));
        }
        if (is(code::INT4)) {
            check_range(value, min_int_value, max_int_value);
            return hand_out(out, int32_of(value));
        }
        // No separate range check is needed, since integer_of already raises for anything beyond
        // 64 bits.
        if (is(code::INT8)) return hand_out(out, static_cast<int64_t>(integer_of(value)));
        if (is(code::FLT4)) {
            double d = PyFloat_AsDouble(value.ptr());
            // -1.0 is also a valid value, so the pending exception decides whether the conversion
            // failed.
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return hand_out(out, static_cast<float>(d));
        }
        if (is(code::FLT8)) {
            double d = PyFloat_AsDouble(value.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return hand_out(out, d);
        }
        py::object dt = global(S(strs::datetime));
        if (is(code::DATE)) {
            // datetime.datetime is a subclass of date and passes as well. The format then leaves
            // out its time of day.
            if (!py::isinstance(value, dt.attr("date"))) type_error_with_type("value can only be a datetime.date, got ", value);
            return hand_out_text(c, value.attr("strftime")(year_format(value, "-%m-%d")), out, dbtype, length);
        }
        if (is(code::TIME)) {
            if (!py::isinstance(value, dt.attr("time"))) type_error_with_type("value can only be a datetime.time, got ", value);
            return hand_out_text(c, value.attr("strftime")("%H:%M:%S.%f"), out, dbtype, length);
        }
        bool dt2 = is(code::DATETIME2), dt1 = is(code::DATETIM4) || is(code::DATETIME), dto = is(code::DATETIMEOFFSET);
        if (dt2 || dt1 || dto) {
            if (!py::isinstance(value, dt.attr("datetime")))
                type_error_with_type("value can only be a datetime.datetime, got ", value);
            if (dt1) {
                long long ms = 0;
                // Cut rather than rounded, so 999999 microseconds give "999" and never carry into
                // the seconds, which strftime writes separately.
                if (py::type::of(value).equal(dt.attr("datetime"))) ms = integer_of(value.attr("microsecond")) / 1000;
                char buf[64];
                std::snprintf(buf, sizeof buf, "%03lld", ms);
                py::str text = py::str(py::str(value.attr("strftime")(year_format(value, "-%m-%d %H:%M:%S."))) + py::str(buf));
                return hand_out_text(c, text, out, dbtype, length);
            }
            py::str text = value.attr("strftime")(year_format(value, "-%m-%d %H:%M:%S.%f"));
            if (dt2) return hand_out_text(c, text, out, dbtype, length);
            // The offset comes from the value itself, not from its zone's name.
            py::object off = offset_text(value);
            // A naive value is sent without an offset. With one, the text looks like "2024-01-05
            // 10:00:00.000000 +02:00".
            if (!off.is_none()) text = py::str(text + py::str(" ") + off);
            // The value is now bytes and the type CHAR, so control runs on to hand_out_chars,
            // which copies bytes without encoding them again.
            value = text.attr("encode")(charset_property(c));
            *dbtype = code::CHAR;
        }
        if (is(code::NUMERIC) || is(code::DECIMAL)) return hand_out_decimal(c, value, out, dbtype, length);
        if (is(code::MONEY) || is(code::MONEY4)) {
            py::object decimal_cls = global(S(strs::decimal)).attr("Decimal");
            // Exact ints are turned into Decimal to pass the type test below. A bool is not an
            // exact int and is refused there. The accepted value then continues as CHAR text into
            // hand_out_chars.
            if (PyLong_CheckExact(value.ptr()) || PyBytes_CheckExact(value.ptr())) value = decimal_cls(value);
            if (!py::type::of(value).is(decimal_cls) && !PyFloat_CheckExact(value.ptr()))
                tarnis::raise(PyExc_TypeError, "value can only be a Decimal");
            value = py::str(value);
            *dbtype = code::CHAR;
        }
        if (is(code::VARCHAR) || is(code::CHAR) || is(code::TEXT)) return hand_out_chars(c, value, out, length);
        if (is(code::BINARY) || is(code::VARBINARY) || is(code::IMAGE)) {
            if (!PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr()))
                tarnis::raise(PyExc_TypeError, "value can only be bytes or bytearray");
            Py_ssize_t n = PyBytes_Check(value.ptr()) ? PyBytes_GET_SIZE(value.ptr()) : PyByteArray_GET_SIZE(value.ptr());
            const char* data = PyBytes_Check(value.ptr()) ? PyBytes_AS_STRING(value.ptr()) : PyByteArray_AS_STRING(value.ptr());
            Buffer b(n);
            // Empty input skips the copy but still hands out a non-null buffer with length 0, so
            // it is not taken for None.
            if (n) std::memcpy(b.p, data, n);
            *length = static_cast<int>(n);
            *out = b.release();
            return;
        }
        if (is(code::UUID)) {
            // SQL Server stores the first three fields of a uniqueidentifier in little-endian
            // order, which is the layout bytes_le gives. Any object with a 16-byte bytes_le is
            // accepted.
            py::object le = value.attr("bytes_le");
            if (!PyBytes_Check(le.ptr()) || PyBytes_GET_SIZE(le.ptr()) != 16)
                tarnis::raise(PyExc_TypeError, "bytes_le must be 16 bytes");
            Buffer b(16);
            std::memcpy(b.p, PyBytes_AS_STRING(le.ptr()), 16);
            *length = 16;
            *out = b.release();
            return;
        }
        raise_driver("Unable to convert value dbtype=%d", *dbtype);
    });
}

// The lookup goes by the type's name, not by the type object. Only int also looks at the value.
int32_t py2db_type(py::handle py_type, py::handle value) {
    return tarnis::traced("harrow._harrowlink.py2db_type", [&]() -> int32_t {
        PyObject* name_obj = nullptr;
        if (PyObject_GetOptionalAttr(py_type.ptr(), py::str("__name__").ptr(), &name_obj) < 0)
            throw py::error_already_set();
        // Without a __name__ the text of the type serves for the error message alone, and neither
        // the int rule nor the map is tried.
        py::object name = name_obj ? py::reinterpret_steal<py::object>(name_obj) : py::object(py::str(py_type));
        if (name_obj && name.equal(py::str("int"))) {
            // The bounds are inclusive, so max_int_value gives INTN and the next number INT8. None
            // has no size to judge and gets the wide type.
            if (!value.is_none() && compare(value, min_int_value, Py_GE) && compare(value, max_int_value, Py_LE))
                return code::INTN;
            return code::INT8;
        }
        PyObject* code = name_obj ? PyDict_GetItemWithError(st().py2db_type_map, name.ptr()) : nullptr;
        // A null result means either a missing key or a failed lookup, and the pending exception
        // tells them apart. A found entry is a borrowed reference and is not released here.
        if (!code) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_driver("Unable to determine database type from python %S type", name.ptr());
        }
        return tarnis::to_int(code);
    });
}

void bind_py2db(tarnis::Module& m) {
    m.def_function("py2db_type(py_type, value)",
                   [](py::handle t, py::handle v) -> py::object { return py::int_(py2db_type(t, v)); });
}

}  // namespace harrowlink
