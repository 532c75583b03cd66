// Declarations shared by the source files of Tarnis.Varnol.Detra.
#pragma once

#include "Actions/action_objects.h"
#include "Machines/machine_objects.h"
#include "Transitions/transition_map.h"

namespace tarnis::varnol::detra {

struct StateMapObject;
struct StateMapVTable {
    PyObject* (*old_to_new)(PyObject* self, PyObject* old_state_set);
    PyObject* (*highest_priority_action)(PyObject* self, PyObject* state_set);
    PyObject* (*make_key)(PyObject* self, PyObject* state_set);
};
extern StateMapVTable state_map_vtable;

struct StateMapObject : tarnis::ObjectBase {
    StateMapVTable* vtab;
    py::object new_machine;     // FastMachine or None
    py::object old_to_new_map;  // key of a state set -> new state
    py::object new_to_old_map;  // id(new state) -> state set
};
struct StateMapImpl : StateMapObject {
    StateMapImpl() { vtab = &state_map_vtable; }
};

// Values the module keeps for itself: its own type and the ones it imports.
struct Private {
    PyTypeObject* state_map_type = nullptr;
    PyTypeObject* node_type = nullptr;
    PyTypeObject* fast_machine_type = nullptr;
    PyTypeObject* transition_map_type = nullptr;
};
// Lives until the process ends, like the module itself.
Private& priv();

void create_state_map_type(tarnis::Module& m);
py::object old_to_new(StateMapObject* self, py::handle old_state_set);

py::object nfa_to_detra(py::handle old_machine, py::handle debug);

}  // namespace tarnis::varnol::detra
