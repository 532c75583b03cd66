// A C-level entry point that one module leaves for others: a capsule named by its signature text, kept in the
// process-wide tarnis_runtime module under a key of its own.  A reader that finds nothing there (or another
// object) takes its general path.
#pragma once

#include "tarnis/module.h"

namespace tarnis {

inline void share_pointer(Module& m, const char* key, const char* signature, void* pointer) {
    py::object capsule = steal(PyCapsule_New(pointer, signature, nullptr));
    check(PyObject_SetAttrString(m.runtime_module.ptr(), key, capsule.ptr()));
}

// The pointer left under key with that signature, or null.
inline void* shared_pointer(Module& m, const char* key, const char* signature) noexcept {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(m.runtime_module.ptr(), key, &found) < 0) PyErr_Clear();
    void* pointer = found && PyCapsule_IsValid(found, signature) ? PyCapsule_GetPointer(found, signature) : nullptr;
    Py_XDECREF(found);
    return pointer;
}

}  // namespace tarnis
