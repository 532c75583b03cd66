// Tarnis.Varnol.Detra: module set-up of the NFA-to-DFA conversion (StateMap and nfa_to_detra).
#include "Detra/detra_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"

namespace tarnis::varnol::detra {

// The struct starts out with null pointers. create_state_map_type fills state_map_type and imports
// fills the other three, so the instance checks and nfa_to_detra depend on both having run.
Private& priv() {
    static Private* p = new Private;
    return *p;
}

namespace {

void types(tarnis::Module& m) { create_state_map_type(m); }

// Each vtable import takes the type fetched just before it, so those pairs must stay in order. The
// sizes passed for the Machines types are the ones machine_objects.h asserts against its structs,
// which matters because this module reads Node and FastMachine fields straight from memory.
void imports(tarnis::Module&) {
    import_action_types();
    priv().transition_map_type = tarnis::import_type("Tarnis.Varnol.Transitions", "TransitionMap", transition_map_size);
    tarnis::import_vtable<TransitionMapVTable>(priv().transition_map_type);
    PyTypeObject* machine = tarnis::import_type("Tarnis.Varnol.Machines", "Machine", machine_size);
    tarnis::import_vtable<MachineVTable>(machine);
    priv().node_type = tarnis::import_type("Tarnis.Varnol.Machines", "Node", node_size);
    priv().fast_machine_type = tarnis::import_type("Tarnis.Varnol.Machines", "FastMachine", fast_machine_size);
    tarnis::import_vtable<FastMachineVTable>(priv().fast_machine_type);
    tarnis::import_variable<long>("Tarnis.Varnol.Transitions", "maxint", "long");
    tarnis::import_variable<int>("Tarnis.Varnol.Machines", "maxint", "int");
}

// LOWEST_PRIORITY and TransitionMap are not cached in C++. highest_priority_action reads the first
// from the module globals on each call, and nfa_to_detra reads the second once per new state, so
// both names must be set before a conversion runs.
void body(tarnis::Module& m) {
    m.set("__doc__", py::str("Varnol - A Lexical Analysis Module for Python\n\n"
                             "Converting NFA to DFA\n"));
    py::object machines = tarnis::steal(PyImport_Import(S(strs::Tarnis_Varnol_Machines).ptr()));
    m.set(S(strs::Machines), machines);
    m.set(S(strs::LOWEST_PRIORITY), machines.attr(S(strs::LOWEST_PRIORITY)));
    py::object transitions = tarnis::steal(PyImport_Import(S(strs::Tarnis_Varnol_Transitions).ptr()));
    m.set(S(strs::TransitionMap), transitions.attr(S(strs::TransitionMap)));
    m.def_function(
        "nfa_to_detra(old_machine, debug=None)", [](py::handle machine, py::handle debug) { return nfa_to_detra(machine, debug); },
        "\n    Given a nondeterministic Machine, return a new equivalent\n    Machine which is deterministic.\n    ");
}

// The null marks the end of the list, which carries no separate count.
const char* const builtins[] = {"id", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .types = types,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace tarnis::varnol::detra

TARNIS_MODULE(Detra, tarnis::varnol::detra::def)
