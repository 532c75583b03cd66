// Everyday operations on interpreter objects, with the interpreter's own semantics and texts.
//
// Module code reads like the interpreter-level code it implements:
//     if (tarnis::truth(x)) tarnis::call_method(out, S(strs::write), piece);
//     py::object v = tarnis::attr(self, S(strs::_list));
// Every function throws py::error_already_set when the interpreter reports an error.
#pragma once

#include "tarnis/errors.h"

#include <array>
#include <tuple>
#include <type_traits>

namespace tarnis {

// bool(obj), by the interpreter's truth protocol.
inline bool truth(py::handle obj) { return check(PyObject_IsTrue(obj.ptr())) != 0; }

// obj.name / obj.name = value / del obj.name, through an (interned) name.
inline py::object attr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    check(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}
inline void del_attr(py::handle obj, py::handle name) { check(PyObject_DelAttr(obj.ptr(), name.ptr())); }
// obj.name, or a null object when obj has no such attribute (only AttributeError counts as absence).
inline py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &out) < 0) throw_error();
    return py::reinterpret_steal<py::object>(out);
}

namespace detail {
// An argument of call/call_method as the call passes it: handles and PyObject* as they
// are (borrowed: the caller keeps them alive), anything else (an item accessor, a
// temporary) made into an object held until the call returns.
template <class T>
auto call_argument(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::handle, D> || std::is_convertible_v<D, PyObject*>) return py::handle(v);
    else return py::object(std::forward<T>(v));
}
}  // namespace detail

// `from module import name`, with the interpreter's text for a missing name.
inline py::object import_from(py::handle module, py::handle name) {
    py::object value = optional_attr(module, name);
    if (!value) {
        py::object module_name = steal(PyObject_GetAttrString(module.ptr(), "__name__"));
        raise(PyExc_ImportError, "cannot import name '%S' from '%S'", name.ptr(), module_name.ptr());
    }
    return value;
}

// obj.name(*args) by the vectorcall method protocol.
template <class... Args>
py::object call_method(py::handle obj, py::handle name, Args&&... args) {
    auto held = std::make_tuple(detail::call_argument(std::forward<Args>(args))...);
    return std::apply(
        [&](auto&... a) {
            std::array<PyObject*, 1 + sizeof...(Args)> argv{obj.ptr(), a.ptr()...};
            return steal(PyObject_VectorcallMethod(name.ptr(), argv.data(),
                                                   argv.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        },
        held);
}
// callable(*args).
template <class... Args>
py::object call(py::handle callable, Args&&... args) {
    auto held = std::make_tuple(detail::call_argument(std::forward<Args>(args))...);
    return std::apply(
        [&](auto&... a) {
            std::array<PyObject*, 1 + sizeof...(Args)> argv{nullptr, a.ptr()...};
            return steal(PyObject_Vectorcall(callable.ptr(), argv.data() + 1,
                                             sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        },
        held);
}

// a == b, len(obj), item in container: the interpreter's protocols.
inline bool equal(py::handle a, py::handle b) { return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0; }
// a <op> b for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline bool compare(py::handle a, py::handle b, int op) { return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) != 0; }
inline Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_error();
    return n;
}
inline bool contains(py::handle container, py::handle item) {
    return check(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// The errors the interpreter gives for a None receiver.
[[noreturn]] inline void none_has_no(const char* attr) {
    raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}
[[noreturn]] inline void none_not_subscriptable() { raise(PyExc_TypeError, "'NoneType' object is not subscriptable"); }
[[noreturn]] inline void none_not_iterable() { raise(PyExc_TypeError, "'NoneType' object is not iterable"); }
[[noreturn]] inline void none_has_no_len() { raise(PyExc_TypeError, "object of type 'NoneType' has no len()"); }

// Reports the error that is set (or the one carried by e) as unraisable, in the
// interpreter's "Exception ignored in: <where>" form, and clears it.
void report_unraisable(const char* where) noexcept;
void report_unraisable(py::error_already_set& e, const char* where) noexcept;

// The interpreter's recursion check around a walk that may meet itself
// (RecursionError "maximum recursion depth exceeded<where>").
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tarnis
