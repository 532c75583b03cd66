// Instance layouts and C method tables of Machine, Node and FastMachine, for the modules that import them.
#pragma once

#include "tarnis/types.h"

namespace tarnis::varnol {

// Each slot returns a new reference, or null with an exception set.
struct MachineVTable {
    PyObject* (*new_state)(PyObject* self);
    PyObject* (*new_initial_state)(PyObject* self, PyObject* name);
    PyObject* (*make_initial_state)(PyObject* self, PyObject* name, PyObject* state);
};

struct MachineObject : tarnis::ObjectBase {
    MachineVTable* vtab;
    py::object states;          // list of Node, in creation order
    py::object initial_states;  // dict: name -> Node
    Py_ssize_t next_state_number;
};

// Node has no C method table.
struct NodeObject : tarnis::ObjectBase {
    py::object transitions;      // TransitionMap, or None once destroyed
    py::object action;           // Action or None
    py::object epsilon_closure;  // set or None
    Py_ssize_t number;
    long action_priority;
};

struct FastMachineVTable {
    PyObject* (*make_initial_state)(PyObject* self, PyObject* name, PyObject* state);
};

struct FastMachineObject : tarnis::ObjectBase {
    FastMachineVTable* vtab;
    py::object initial_states;      // dict: name -> state dict
    py::object new_state_template;  // dict every new state starts as a copy of
    py::object states;              // list of state dicts
    Py_ssize_t next_number;
};

inline constexpr size_t machine_size = 48, node_size = 56, fast_machine_size = 56;
static_assert(sizeof(MachineObject) == machine_size && sizeof(NodeObject) == node_size &&
              sizeof(FastMachineObject) == fast_machine_size);

}  // namespace tarnis::varnol
