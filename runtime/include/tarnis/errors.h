// Raising the runtime's standard errors and adding traceback entries.
#pragma once

#include "tarnis/handles.h"

#include <string>

namespace tarnis {

// Raises `type` with a formatted message (PyErr_Format rules) and throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
// None passes when none_allowed; exact asks for the type itself, not a subclass.
void arg_type_test(py::handle obj, PyTypeObject* type, bool none_allowed, const char* name, bool exact);

// "Expected %.42s, got %.200s" unless obj is exactly `type` (or None when allowed).
void expect_exact(py::handle obj, PyTypeObject* type, bool none_allowed = true);

// "Cannot convert %.200s to %.200s" unless obj is an instance of type (None passes when allowed).
void expect_instance(py::handle obj, PyTypeObject* type, bool none_allowed = false);

// "cannot pass None into a C function argument that is declared 'not None'".
void reject_none(py::handle obj);

// Unpacks exactly n items of an iterable into out, with the interpreter's
// texts for too many and too few values.  The items are borrowed from the
// returned tuple, which the caller keeps while it uses them; it is the
// caller's own (a list is copied), so no code the caller runs meanwhile can
// empty it.
py::object unpack_sequence(py::handle seq, Py_ssize_t n, PyObject** out);

// NameError "name '%U' is not defined".
[[noreturn]] void raise_name_error(py::handle name);

// Converts to a 32-bit C int, raising the interpreter's own errors.
int to_int(py::handle obj);

// Adds a traceback entry for the function with the given dotted name to the
// exception that is currently set.
void add_traceback(const char* dotted_name, int line = 0, const char* filename = nullptr);

// Runs f; when it throws an interpreter error, adds a traceback entry with the
// given dotted name and rethrows.  Used for the named internal steps of a
// function so that each failing step shows in the traceback.
template <class F>
auto traced(const char* dotted_name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
        add_traceback(dotted_name);
        throw py::error_already_set();
    } catch (...) {
        set_error_from_current_exception();
        add_traceback(dotted_name);
        throw py::error_already_set();
    }
}

// Assertion checks honour the module's flag read from __debug__ at load.
[[noreturn]] void raise_assertion(const char* message = nullptr);
[[noreturn]] void raise_assertion(py::handle message);

}  // namespace tarnis
