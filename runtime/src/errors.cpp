// The runtime's standard error texts, the error boundary and traceback entries.
#include "tarnis/errors.h"

#include "tarnis/module.h"

#include <frameobject.h>

#include <cstdarg>
#include <new>
#include <stdexcept>
#include <string>

namespace tarnis {

// Carries failures between C++ and Python through the interpreter's error indicator, the state
// these functions share. One function translates the C++ exception in flight into that indicator;
// the raising helpers go the other way, setting the indicator first and then calling
// throw_error(), directly or through raise(). The checks and conversions return normally on good
// input and raise otherwise. add_traceback needs the indicator already set and leaves the same
// exception in place, with an entry added when one could be built.
void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block;
        // with none active, the program terminates.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
    }
}

void raise(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    // Callers rely on control not coming back: unpack_sequence would otherwise read past the end
    // of a short tuple.
    throw_error();
}

void arg_type_test(py::handle obj, PyTypeObject* type, bool none_allowed, const char* name, bool exact) {
    if (none_allowed && obj.is_none()) return;
    // With type int, True passes the subclass-aware test but fails the exact one.
    if (exact ? Py_IS_TYPE(obj.ptr(), type) : PyObject_TypeCheck(obj.ptr(), type)) return;
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
          type->tp_name, Py_TYPE(obj.ptr())->tp_name);
}

void expect_exact(py::handle obj, PyTypeObject* type, bool none_allowed) {
    if (Py_IS_TYPE(obj.ptr(), type) || (none_allowed && obj.is_none())) return;
    raise(PyExc_TypeError, "Expected %.42s, got %.200s", type->tp_name, Py_TYPE(obj.ptr())->tp_name);
}

void expect_instance(py::handle obj, PyTypeObject* type, bool none_allowed) {
    if ((none_allowed && obj.is_none()) || PyObject_TypeCheck(obj.ptr(), type)) return;
    raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj.ptr())->tp_name, type->tp_name);
}

void reject_none(py::handle obj) {
    if (obj.is_none())
        raise(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
}

// The pointers written to out are borrowed from the returned tuple, so the caller must keep that
// object while using them.
py::object unpack_sequence(py::handle seq, Py_ssize_t n, PyObject** out) {
    py::object owner = borrow(seq.ptr());
    if (PyList_CheckExact(seq.ptr())) {
        // A private copy: code the caller runs later may empty the list itself.
        owner = steal(PyList_AsTuple(seq.ptr()));
    } else if (!PyTuple_CheckExact(seq.ptr())) {
        // Generic iterables: take up to n + 1 items, then judge the count.
        py::object it = steal(PyObject_GetIter(seq.ptr()));
        py::list items;
        // The extra item proves there are too many without draining an endless iterator: for n = 2
        // it stops after three.
        for (Py_ssize_t i = 0; i <= n; ++i) {
            PyObject* item = PyIter_Next(it.ptr());
            if (!item) {
                // PyIter_Next returns null both at the end and on failure; only the error
                // indicator tells them apart.
                if (PyErr_Occurred()) throw_error();
                break;
            }
            items.append(steal(item));
        }
        owner = steal(PyList_AsTuple(items.ptr()));
    }
    PyObject* s = owner.ptr();
    Py_ssize_t size = PyTuple_GET_SIZE(s);
    if (size > n) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (size < n) raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyTuple_GET_ITEM(s, i);
    return owner;
}

void raise_name_error(py::handle name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_error();
}

int to_int(py::handle obj) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(obj.ptr(), &overflow);
    // -1 is also a legitimate value, so the indicator decides.
    if (v == -1 && PyErr_Occurred()) throw_error();
    // Where long has 64 bits, 2**31 fits it and is caught by the range test, while 2**70 sets
    // overflow.
    if (overflow || v > INT_MAX || v < INT_MIN) raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(v);
}

void add_traceback(const char* dotted_name, int line, const char* filename) {
    if (!PyErr_Occurred()) return;
    // Takes the exception out of the indicator, so the calls below start with no error set.
    PyObject* exc = PyErr_GetRaisedException();
    PyFrameObject* frame = nullptr;
    if (!filename) filename = traceback_file(dotted_name);
    PyCodeObject* code = PyCode_NewEmpty(filename ? filename : dotted_name, dotted_name, line);
    if (code) {
        PyObject* globals = PyDict_New();
        if (globals) {
            frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
            Py_DECREF(globals);
        }
        Py_DECREF(code);
    }
    PyErr_Clear();  // a failure to build the entry must not replace the real error
    PyErr_SetRaisedException(exc);
    if (frame) {
        // Adds the entry to the current exception, hence after the restore.
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

void raise_assertion(const char* message) {
    if (message) PyErr_SetString(PyExc_AssertionError, message);
    else PyErr_SetNone(PyExc_AssertionError);
    throw_error();
}

void raise_assertion(py::handle message) {
    PyErr_SetObject(PyExc_AssertionError, message.ptr());
    throw_error();
}

}  // namespace tarnis
