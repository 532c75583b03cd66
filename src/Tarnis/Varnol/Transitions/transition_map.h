// Instance layout and C method table of TransitionMap, for the modules that import the type.
#pragma once

#include "tarnis/types.h"

namespace tarnis::varnol {

// Slots in fixed order; each returns a new reference (None on success) or null with an exception set.
struct TransitionMapVTable {
    PyObject* (*add)(PyObject* self, PyObject* event, PyObject* new_state);
    PyObject* (*add_set)(PyObject* self, PyObject* event, PyObject* new_set);
    PyObject* (*iteritems)(PyObject* self);
    Py_ssize_t (*split)(PyObject* self, long code);  // 0 with an exception set on failure
    PyObject* (*get_special)(PyObject* self, PyObject* event);
};

struct TransitionMapObject : tarnis::ObjectBase {
    TransitionMapVTable* vtab;
    py::object map;      // [code_0, states_0, ..., code_n], a list, or None
    py::object special;  // event -> state set, a dict, or None
};

inline constexpr size_t transition_map_size = 40;
static_assert(sizeof(TransitionMapObject) == transition_map_size);

inline TransitionMapVTable* vtab_of(py::handle map) { return reinterpret_cast<TransitionMapObject*>(map.ptr())->vtab; }

}  // namespace tarnis::varnol
