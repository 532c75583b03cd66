// Override look-up for overridable C-level methods, with its decision cached per type.
#pragma once

#include "tarnis/function.h"
#include "tarnis/guard.h"
#include "tarnis/instance_attrs.h"
#include "tarnis/ops.h"
#include "tarnis/types.h"

namespace tarnis {

// What one call site learnt about the last type it saw.  The decision holds
// while the type keeps its version tag: the interpreter gives a type a new tag
// whenever an attribute of it or of a base changes, or its bases are replaced.
// The instance's own dictionary is looked at on every call, so an attribute set
// on the instance (or removed) is honoured at once.  The struct has no
// destructor so that it can live in static storage beyond the interpreter.
struct OverrideCache {
    TypeStamp stamp;               // the type the decision is for; unstamped: nothing cached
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

// A method a module calls by name on its own objects, so that an override is honoured.  by_name
// runs the class's own compiled body directly while the interpreter's look-up of the name would
// find it (no subclass, class change or instance attribute overrides it), and calls through the
// look-up otherwise.  One per call target, in the module's state; bind_own fills it once the class
// is made.
struct OwnMethod {
    ClassAttrCache read;                  // the class's function while no instance value can hide it
    OverrideCache cache;                  // the full decision, where the read above cannot tell
    const FunctionSpec* spec = nullptr;   // the class's own compiled function
    PyTypeObject* function_type = nullptr;
};

// Binds own to the compiled function that the class `cls` holds under `name` (none: by_name always
// calls through the look-up).
void bind_own(OwnMethod& own, PyTypeObject* cls, const char* name);

inline bool own_runs(OwnMethod& own, py::handle self, py::handle name) {
    if (!own.spec) return false;
    if (PyObject* found = cached_class_attr(own.read, self, name))
        return Py_TYPE(found) == own.function_type && reinterpret_cast<FunctionObject*>(found)->spec == own.spec;
    return finds_own(own.cache, self, name, own.spec);
}

// self.<name>(args...), with body(self, args...) run in place of the call while own_runs.
template <class Body, class... Args>
py::object by_name(OwnMethod& own, py::handle self, py::handle name, Body body, Args... args) {
    if (own_runs(own, self, name)) return run_own(own.spec, [&] { return py::object(body(self, args...)); });
    return call_method(self, name, args...);
}

template <class Body, class... Args>
void by_name_void(OwnMethod& own, py::handle self, py::handle name, Body body, Args... args) {
    if (own_runs(own, self, name)) {
        run_own(own.spec, [&] { body(self, args...); });
        return;
    }
    call_method(self, name, args...);
}

// cached_attr (obj.name at one call site) lives in tarnis/instance_attrs.h.

}  // namespace tarnis
