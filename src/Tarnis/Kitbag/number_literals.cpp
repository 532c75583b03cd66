// Number literals: integer literal texts to integers, the 32-bit range test and float text normalisation.
#include "kitbag.h"

namespace kitbag {

namespace {

constexpr const char* strip_doc =
    "\n    Python 2 likes to append 'L' to stringified numbers\n"
    "    which in then can't process when converting them to numbers.\n    ";
constexpr const char* normalise_doc =
    "\n    Generate a 'normalised', simple digits string representation of a float value\n"
    "    to allow string comparisons.  Examples: '.123', '123.456', '123.'\n    ";

// int(text, base): a value that is not text gets the interpreter's own errors.
object to_int(handle text, int base) {
    if (PyUnicode_Check(text.ptr())) return tarnis::steal(PyLong_FromUnicodeObject(text.ptr(), base));
    return tarnis::call(reinterpret_cast<PyObject*>(&PyLong_Type), text, py::int_(base));
}

object tail(handle text, Py_ssize_t from) { return text[py::slice(from, PY_SSIZE_T_MAX, 1)]; }

object char_at(handle text, Py_ssize_t i) { return tarnis::steal(PySequence_GetItem(text.ptr(), i)); }

object str_to_number(handle value_in) {
    object value = py::reinterpret_borrow<object>(value_in);
    bool is_neg = false;
    if (length(value) > 0 && equal(char_at(value, 0), S(strs::minus))) {
        is_neg = true;
        value = tail(value, 1);
    }
    object result;
    if (length(value) < 2) {
        result = to_int(value, 0);
    } else if (equal(char_at(value, 0), S(strs::zero))) {
        object second = char_at(value, 1);
        if (equal(second, S(strs::x)) || equal(second, S(strs::X))) {
            value = global(S(strs::strip_py2_long_suffix))(value);
            result = to_int(tail(value, 2), 16);
        } else if (equal(second, S(strs::o)) || equal(second, S(strs::O))) {
            result = to_int(tail(value, 2), 8);
        } else if (equal(second, S(strs::b)) || equal(second, S(strs::B))) {
            result = to_int(tail(value, 2), 2);
        } else {
            result = to_int(value, 8);
        }
    } else {
        result = to_int(value, 0);
    }
    if (is_neg) result = tarnis::steal(PyNumber_Negative(result.ptr()));
    return result;
}

object strip_py2_long_suffix(handle value_str) {
    object last = char_at(value_str, -1);
    if (equal(last, S(strs::l)) || equal(last, S(strs::L))) return value_str[py::slice(0, -1, 1)];
    return py::reinterpret_borrow<object>(value_str);
}

bool long_literal(handle value_in) {
    object value = py::reinterpret_borrow<object>(value_in);
    if (PyUnicode_Check(value.ptr())) value = global(S(strs::str_to_number))(value);
    object low = py::int_(-2147483648LL), high = py::int_(2147483648LL);
    if (!tarnis::compare(low, value, Py_LE)) return true;
    return !tarnis::compare(value, high, Py_LT);
}

object zeros(Py_ssize_t n) { return tarnis::steal(PySequence_Repeat(S(strs::zero).ptr(), n)); }

object concat(std::initializer_list<handle> parts) {
    py::list items;
    for (handle part : parts) items.append(part);
    return tarnis::this_module().empty_str.attr(S(strs::join))(items);
}

object normalise_float_repr(handle float_str) {
    object text = float_str.attr(S(strs::lower))().attr(S(strs::lstrip))(S(strs::zero));
    object digits = text;
    object exp = py::int_(0);
    if (contains(text, S(strs::e))) {
        object parts = text.attr(S(strs::split))(S(strs::e), 1);
        digits = parts[py::int_(0)];
        exp = to_int(object(parts[py::int_(1)]), 10);
    }
    Py_ssize_t n;
    if (contains(digits, S(strs::dot))) {
        n = PyUnicode_Find(digits.ptr(), S(strs::dot).ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (n == -2) tarnis::throw_error();
        digits = digits.attr(S(strs::replace))(S(strs::dot), tarnis::this_module().empty_str, 1);
    } else {
        n = length(digits);
    }
    object p_obj = tarnis::steal(PyNumber_Add(exp.ptr(), py::int_(n).ptr()));
    Py_ssize_t p = PyLong_AsSsize_t(p_obj.ptr());
    if (p == -1 && PyErr_Occurred()) tarnis::throw_error();
    Py_ssize_t size = length(digits);
    object result;
    if (p > 0) {
        object head = digits[py::slice(0, p, 1)];
        object rest = digits[py::slice(p, PY_SSIZE_T_MAX, 1)];
        object padding = zeros(p > size ? p - size : 0);
        result = concat({head, padding, S(strs::dot), rest});
    } else {
        object padding = zeros(-p);
        result = concat({S(strs::dot), padding, digits});
    }
    result = result.attr(S(strs::rstrip))(S(strs::zero));
    if (equal(result, S(strs::dot))) return py::str(S(strs::dot_zero));
    return result;
}

}  // namespace

void bind_integer_literals(Module& m) {
    m.def_function("str_to_number(value, /)", str_to_number);
    m.def_function("strip_py2_long_suffix(value_str, /)", strip_py2_long_suffix, strip_doc);
    m.def_function("long_literal(value, /)", [](handle value) { return py::bool_(long_literal(value)); });
}

void bind_normalise_float_repr(Module& m) {
    m.def_function("normalise_float_repr(float_str, /)", normalise_float_repr, normalise_doc);
}

}  // namespace kitbag
