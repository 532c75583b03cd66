// Small helpers the Varnol modules share: the 32-bit integer conversion, checked list access, % formatting.
// (The everyday operations, the None errors among them, are tarnis/ops.h.)
#pragma once

#include "tarnis/errors.h"
#include "tarnis/ops.h"

#include <climits>

namespace tarnis::varnol {

// The bound of character codes; its negation is the lower bound.
inline constexpr long code_bound = 2147483647;

// An integer through the interpreter's __int__ conversion, within the 32-bit signed
// range of the target platform's C long/int; what names the C type in the message.
inline long to_c_long32(py::handle obj, const char* what = "long") {
    py::object value;
    if (PyLong_Check(obj.ptr())) {
        value = tarnis::borrow(obj.ptr());
    } else {
        PyNumberMethods* nb = Py_TYPE(obj.ptr())->tp_as_number;
        if (!nb || !nb->nb_int) tarnis::raise(PyExc_TypeError, "an integer is required");
        value = tarnis::steal(nb->nb_int(obj.ptr()));
        if (!PyLong_Check(value.ptr()))
            tarnis::raise(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value.ptr())->tp_name);
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) tarnis::throw_error();
    if (overflow || v > INT_MAX || v < INT_MIN)
        tarnis::raise(PyExc_OverflowError, "Python int too large to convert to C %s", what);
    return static_cast<long>(v);
}

// Item i of a list, checked against its current length (callers' lists may be malformed or change).
inline py::object list_item(py::handle list, Py_ssize_t i) {
    if (i < 0 || i >= PyList_GET_SIZE(list.ptr())) tarnis::raise(PyExc_IndexError, "list index out of range");
    return tarnis::borrow(PyList_GET_ITEM(list.ptr(), i));
}

// fmt % operand, by the interpreter's % operator.
inline py::object percent(const char* fmt, py::handle operand) {
    py::object f = tarnis::steal(PyUnicode_FromString(fmt));
    return tarnis::steal(PyNumber_Remainder(f.ptr(), operand.ptr()));
}

// Walks a dict's entries, raising the interpreter's error when it changes size meanwhile.
template <class F>
void dict_for_each(py::handle dict, F&& f) {
    PyObject *key, *value;
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(dict.ptr());
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        py::object k = tarnis::borrow(key), v = tarnis::borrow(value);
        f(k, v);
        if (PyDict_GET_SIZE(dict.ptr()) != size)
            tarnis::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

}  // namespace tarnis::varnol
