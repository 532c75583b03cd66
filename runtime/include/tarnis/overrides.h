// Override look-up for overridable C-level methods, with its decision cached per type.
#pragma once

#include "tarnis/types.h"

namespace tarnis {

// What one call site learnt about the last type it saw.  The decision holds
// while the type keeps its version tag: the interpreter gives a type a new tag
// whenever an attribute of it or of a base changes, or its bases are replaced.
// The instance's own dictionary is looked at on every call, so an attribute set
// on the instance (or removed) is honoured at once.  The struct has no
// destructor so that it can live in static storage beyond the interpreter.
struct OverrideCache {
    PyTypeObject* type = nullptr;  // compared only, together with version
    unsigned int version = 0;      // 0: nothing cached
    PyObject* name = nullptr;      // strong reference: the name the decision is for
    bool own = false;              // the generic look-up finds the class's own function
};

// As find_override(self, own_type, name, own), remembering its decision in `cache`.
py::object find_override(OverrideCache& cache, py::handle self, PyTypeObject* own_type, py::handle name,
                         const FunctionSpec* own);

// Whether the interpreter's look-up of `name` on self finds the compiled function
// `own`, so that a call made by name may run its body directly.  Unlike
// find_override it also honours a change to the class itself.
bool finds_own(OverrideCache& cache, py::handle self, py::handle name, const FunctionSpec* own);

// The compiled function of `name` in the class's namespace (or in a base's), for finds_own;
// null when the class holds no compiled function under that name.
const FunctionSpec* own_spec(PyTypeObject* cls, const char* name);

// Adds the traceback entry that a failed call of the compiled function `own` adds, to the error
// `e` carries, and returns the error to throw on.
py::error_already_set with_own_traceback(const FunctionSpec* own, py::error_already_set& e);

// Runs body() directly in place of a call of the compiled function `own`, as the call would run it:
// inside the interpreter's recursion check, with own's traceback entry added on failure.
template <class F>
auto run_own(const FunctionSpec* own, F&& body) -> decltype(body()) {
    if (Py_EnterRecursiveCall(" while calling a compiled function")) throw_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    try {
        return body();
    } catch (py::error_already_set& e) {
        throw with_own_traceback(own, e);
    }
}

// obj.name for attributes that usually come from the class as plain values
// (flags such as `is_pyobject`): while the type keeps its version tag and the
// class attribute is no descriptor, the value is taken from the cache, after a
// look in the instance dictionary; anything else takes the full look-up.
struct AttrCache {
    PyTypeObject* type = nullptr;  // compared only, together with version
    unsigned int version = 0;      // 0: nothing cached
    PyObject* name = nullptr;      // strong references
    PyObject* value = nullptr;     // null: the full look-up applies to this type
};
py::object cached_attr(AttrCache& cache, py::handle obj, py::handle name);

}  // namespace tarnis
