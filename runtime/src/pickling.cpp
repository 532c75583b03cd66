// Layout checksums for pickled extension objects and the reduce wiring.
#include "tarnis/pickling.h"

#include "tarnis/errors.h"

namespace tarnis {

int32_t checksum_of(py::handle checksum) {
    py::object value;
    if (PyLong_Check(checksum.ptr())) value = borrow(checksum.ptr());
    else if (Py_TYPE(checksum.ptr())->tp_as_number && Py_TYPE(checksum.ptr())->tp_as_number->nb_int)
        value = steal(PyNumber_Long(checksum.ptr()));
    else raise(PyExc_TypeError, "an integer is required");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow || v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int32_t>(v);
}

void check_layout_checksum(py::handle checksum, const uint32_t (&accepted)[3], const char* names) {
    auto v = static_cast<uint32_t>(checksum_of(checksum));
    if (v == accepted[0] || v == accepted[1] || v == accepted[2]) return;
    py::object pickle = steal(PyImport_ImportModule("pickle"));
    py::object error = pickle.attr("PickleError");
    unsigned a = accepted[0], b = accepted[1], c = accepted[2];
    if (a == b)
        PyErr_Format(error.ptr(), "Incompatible checksums (0x%x vs (0x%x) = (%s))", static_cast<unsigned>(v), a, names);
    else if (b == c)
        PyErr_Format(error.ptr(), "Incompatible checksums (0x%x vs (0x%x, 0x%x) = (%s))", static_cast<unsigned>(v), a, b,
                     names);
    else
        PyErr_Format(error.ptr(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))", static_cast<unsigned>(v),
                     a, b, c, names);
    throw_error();
}

void setup_reduce(PyTypeObject* type) {
    py::object dict = steal(PyType_GetDict(type));
    struct { const char* from; const char* to; } pairs[] = {{"__reduce_tarnis__", "__reduce__"},
                                                             {"__setstate_tarnis__", "__setstate__"}};
    for (auto& p : pairs) {
        PyObject* f = PyDict_GetItemString(dict.ptr(), p.from);
        if (!f) continue;
        py::object keep = borrow(f);
        check(PyDict_SetItemString(dict.ptr(), p.to, f));
        check(PyDict_DelItemString(dict.ptr(), p.from));
    }
    PyType_Modified(type);
}

}  // namespace tarnis
