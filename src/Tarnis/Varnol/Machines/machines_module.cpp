// Tarnis.Varnol.Machines: module set-up of the NFA and DFA types, LOWEST_PRIORITY and the exported maxint.
#include "Machines/machines_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::machines {

// Allocated on the first call and never deleted, so the address of maxint that exports hands out
// stays valid.
Private& priv() {
    static Private* p = new Private;
    return *p;
}

py::object lookup_initial_state(py::handle initial_states, py::handle name) {
    // The result is borrowed, and null means either a missing name or a failed look-up, such as an
    // unhashable name. Only PyErr_Occurred tells the two apart, so it must be asked before the
    // KeyError is set.
    PyObject* found = PyDict_GetItemWithError(initial_states.ptr(), name.ptr());
    if (found) return tarnis::borrow(found);
    if (PyErr_Occurred()) tarnis::throw_error();
    // PyErr_SetObject spreads a tuple over the exception's arguments: ('a', 1) would give
    // KeyError('a', 1). Wrapped once more, it gives KeyError(('a', 1)).
    if (PyTuple_Check(name.ptr())) {
        py::object wrapped = py::make_tuple(name);
        PyErr_SetObject(PyExc_KeyError, wrapped.ptr());
    } else {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
    }
    tarnis::throw_error();
}

namespace {

void exports(tarnis::Module& m) { m.export_pointer("maxint", "int", &priv().maxint); }

void types(tarnis::Module& m) {
    create_machine_type(m);
    create_node_type(m);
    create_fast_machine_type(m);
}

void imports(tarnis::Module&) {
    priv().action_type = import_action_types().Action;
    priv().transition_map_type = tarnis::import_type("Tarnis.Varnol.Transitions", "TransitionMap", transition_map_size);
    tarnis::import_vtable<TransitionMapVTable>(priv().transition_map_type);
    tarnis::import_variable<long>("Tarnis.Varnol.Transitions", "maxint", "long");
}

void body(tarnis::Module& m) {
    m.set("__doc__", py::str("Varnol - A Lexical Analysis Module for Python\n\n"
                             "Classes for building NFAs and DFAs\n"));
    py::object transitions = tarnis::steal(PyImport_ImportModule("Tarnis.Varnol.Transitions"));
    m.set(S(strs::TransitionMap), transitions.attr(S(strs::TransitionMap)));
    // Must come before LOWEST_PRIORITY, which is its negation. Until this line maxint is 0, and a
    // node hash masked with it would be 0 for every node.
    priv().maxint = static_cast<int>(code_bound);
    m.set(S(strs::LOWEST_PRIORITY), py::int_(-priv().maxint));
}

const char* const builtins[] = {"id", "map", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .exports = exports,
    .types = types,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace tarnis::varnol::machines

TARNIS_MODULE(Machines, tarnis::varnol::machines::def)
