// Declarations shared by the source files of Tarnis.Varnol.Machines.
#pragma once

#include "Actions/action_objects.h"
#include "Machines/machine_objects.h"
#include "Transitions/transition_map.h"
#include "tarnis/ops.h"

namespace tarnis::varnol::machines {

extern MachineVTable machine_vtable;
extern FastMachineVTable fast_machine_vtable;

struct MachineImpl : MachineObject {
    MachineImpl() { vtab = &machine_vtable; }
};
struct NodeImpl : NodeObject {};
struct FastMachineImpl : FastMachineObject {
    FastMachineImpl();
    ~FastMachineImpl();
};

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    int maxint = 0;  // exported as "maxint" ("int")
    // Types of this module and the ones it imports.
    PyTypeObject* node_type = nullptr;
    PyTypeObject* action_type = nullptr;
    PyTypeObject* transition_map_type = nullptr;
};
// Lives until the process ends, like the module itself.
Private& priv();

void create_machine_type(tarnis::Module& m);
void create_node_type(tarnis::Module& m);
void create_fast_machine_type(tarnis::Module& m);
void add_fast_machine_dumps(tarnis::TypeBuilder<FastMachineImpl>& t);

// states.append(state) and initial_states[name] = state on fields a caller may have set to None.
inline void append_state(py::handle states, py::handle state) {
    if (states.is_none()) none_has_no("append");
    tarnis::check(PyList_Append(states.ptr(), state.ptr()));
}
inline void set_initial_state(py::handle initial_states, py::handle name, py::handle state) {
    if (initial_states.is_none()) none_not_subscriptable();
    tarnis::check(PyDict_SetItem(initial_states.ptr(), name.ptr(), state.ptr()));
}

// dict[name] with KeyError for a missing name (a tuple name wrapped so the error shows it whole).
py::object lookup_initial_state(py::handle initial_states, py::handle name);
// Runs a finaliser body with the pending exception saved and restored.
template <class F>
void finalize_with(const char* dotted_name, F&& f) {
    PyObject* saved = PyErr_GetRaisedException();
    try {
        f();
    } catch (...) {
        tarnis::set_error_from_current_exception();
        tarnis::report_unraisable(dotted_name);
    }
    PyErr_SetRaisedException(saved);
}

}  // namespace tarnis::varnol::machines
