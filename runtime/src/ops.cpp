// Unraisable-error reports for the everyday operations.
#include "tarnis/ops.h"

namespace tarnis {

void report_unraisable(const char* where) noexcept {
    PyObject* context = PyUnicode_FromString(where);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}

void report_unraisable(py::error_already_set& e, const char* where) noexcept {
    e.restore();
    report_unraisable(where);
}

}  // namespace tarnis
