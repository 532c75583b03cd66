// Owned and borrowed interpreter references, and the one C++/interpreter error boundary.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace tarnis {

namespace py = pybind11;

// An interpreter error is carried through C++ as py::error_already_set; any
// other C++ exception becomes an interpreter exception at the boundary.
[[noreturn]] inline void throw_error() { throw py::error_already_set(); }

// Takes ownership of a new reference; a null result means an error is set.
inline py::object steal(PyObject* p) {
    if (!p) throw_error();
    return py::reinterpret_steal<py::object>(p);
}
inline py::object borrow(PyObject* p) {
    if (!p) throw_error();
    return py::reinterpret_borrow<py::object>(p);
}
// Throws when a C-API call reported failure through -1.
inline int check(int rc) {
    if (rc < 0) throw_error();
    return rc;
}

// Sets the interpreter's error from the exception being handled.  Call only
// inside a catch block.
void set_error_from_current_exception() noexcept;

// Runs f and turns any exception into the interpreter's error indicator.
// Returns the null value of R on failure.
template <class F>
auto boundary(F&& f) noexcept -> decltype(f()) {
    using R = decltype(f());
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        if constexpr (std::is_pointer_v<R>) return nullptr;
        else if constexpr (std::is_integral_v<R>) return static_cast<R>(-1);
        else return R{};
    }
}

// Hands the reference of an owned object back to C code.
inline PyObject* release(py::object o) { return o.release().ptr(); }

}  // namespace tarnis
