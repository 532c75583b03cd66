// Machine: the nondeterministic machine, a numbered list of Nodes with named initial states.
#include "Machines/machines_internal.h"
#include "module_strings.h"
#include "varnol_support.h"

namespace tarnis::varnol::machines {

using py::handle;
using py::object;

namespace {

// Numbers follow creation order: after __init__ the first node gets 1, the next 2, so the node at
// list index i has number i + 1 while callers leave the list alone. The counter moves on before
// the append, so a number is used up even when states is None and the append raises.
object new_state(MachineImpl* self) {
    object node = tarnis::call(reinterpret_cast<PyObject*>(priv().node_type));
    reinterpret_cast<NodeObject*>(node.ptr())->number = self->next_state_number;
    self->next_state_number += 1;
    append_state(object(self->states), node);
    return node;
}

// Binding a name a second time replaces its state in the dict; the earlier state stays in the
// states list and is still dumped and destroyed with the others.
void make_initial_state(MachineImpl* self, handle name, handle state) {
    set_initial_state(object(self->initial_states), name, state);
}

// The node joins states before its name is bound, so an unhashable name raises with the node
// already in the list.
object new_initial_state(MachineImpl* self, handle name) {
    object node = new_state(self);
    make_initial_state(self, name, node);
    return node;
}

void dump(MachineImpl* self, handle file) {
    object write = file.attr(S(strs::write));
    write(py::str("Varnol.Machine:\n"));
    object initial = self->initial_states;
    if (!initial.is_none()) {
        write(py::str("   Initial states:\n"));
        // A sorted copy makes the output independent of insertion order. The pairs compare by name
        // first, and dict keys are distinct, so the states themselves are not compared. Names must
        // be orderable with each other: a str beside a tuple raises TypeError.
        object items = tarnis::steal(PySequence_List(initial.attr(S(strs::items))().ptr()));
        tarnis::check(PyList_Sort(items.ptr()));
        for (handle pair : items) {
            PyObject* kv[2];
            object keep = tarnis::unpack_sequence(pair, 2, kv);
            // A name can be any hashable object, while the %U below accepts only a str.
            object name_text = py::str(handle(kv[0]));
            long number = to_c_long32(handle(kv[1]).attr(S(strs::number)));
            write(tarnis::steal(PyUnicode_FromFormat("      '%U': %ld\n", name_text.ptr(), number)));
        }
    }
    object states = self->states;
    if (states.is_none()) none_not_iterable();
    // The size is read again on each pass because a node's dump calls the file's write, which may
    // run code that changes the list. The local reference keeps the list alive even if the field
    // is reassigned meanwhile.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i)
        list_item(states, i).attr(S(strs::dump))(file);
}

// Empties the nodes when the machine goes away, so that nodes reaching each other through their
// maps do not keep one another alive. A node that a caller still holds is emptied too, and adding
// a transition to it then raises. The first failing destroy ends the loop; finalize_with reports
// it and the remaining nodes are left as they are.
void finalize(PyObject* self) {
    finalize_with("Tarnis.Varnol.Machines.Machine.__del__", [&] {
        object states = reinterpret_cast<MachineObject*>(self)->states;
        if (states.is_none()) none_not_iterable();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i)
            list_item(states, i).attr(S(strs::destroy))();
    });
}

// Shared wrapper for the C method table. Its callers expect a new reference or null with an
// exception set, so no C++ exception may leave it; release passes ownership of the result to the
// caller.
template <class F>
PyObject* slot(const char* dotted, F&& f) noexcept {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(tarnis::traced(dotted, f)); });
}

PyObject* vt_new_state(PyObject* self) {
    return slot("Tarnis.Varnol.Machines.Machine.new_state", [&] { return new_state(reinterpret_cast<MachineImpl*>(self)); });
}
PyObject* vt_new_initial_state(PyObject* self, PyObject* name) {
    return slot("Tarnis.Varnol.Machines.Machine.new_initial_state",
                [&] { return new_initial_state(reinterpret_cast<MachineImpl*>(self), name); });
}
PyObject* vt_make_initial_state(PyObject* self, PyObject* name, PyObject* state) {
    return slot("Tarnis.Varnol.Machines.Machine.make_initial_state", [&] {
        make_initial_state(reinterpret_cast<MachineImpl*>(self), name, state);
        // slot releases an object to its caller, so a method without a result has to supply None.
        return object(py::none());
    });
}

PyObject* get_next_state_number(PyObject* self, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<MachineObject*>(self)->next_state_number);
}

}  // namespace

// Filled by position, so the order must match the fields of MachineVTable.
MachineVTable machine_vtable{vt_new_state, vt_new_initial_state, vt_make_initial_state};

void create_machine_type(tarnis::Module& m) {
    tarnis::TypeBuilder<MachineImpl> t(
        m, "Machine", "A collection of Nodes representing an NFA or DFA.");
    // Both containers can lead back to the machine through objects a caller stores in them, so a
    // new object field belongs in this list as well.
    t.immutable().gc_fields(&MachineObject::states, &MachineObject::initial_states).vtable(&machine_vtable);
    t.field("states", &MachineObject::states, {}, true)
        .field("initial_states", &MachineObject::initial_states, {}, true)
        .getset("next_state_number", get_next_state_number)
        .slot(Py_tp_finalize, reinterpret_cast<void*>(finalize));
    // Calling __init__ again starts over with empty containers and number 1. Starting at 1 keeps
    // machine states distinct from a Node built on its own, whose number is 0.
    t.init("__init__(self)", [](MachineImpl* self, tarnis::Call&) {
        self->states = py::list();
        self->initial_states = py::dict();
        self->next_state_number = 1;
    });
    t.method("new_state(self)", [](MachineImpl* self, tarnis::Call&) { return new_state(self); },
             "Add a new state to the machine and return it.");
    t.method("new_initial_state(self, name, /)",
             [](MachineImpl* self, tarnis::Call& c) { return new_initial_state(self, c[1]); });
    t.method("make_initial_state(self, name, state)",
             [](MachineImpl* self, tarnis::Call& c) { make_initial_state(self, c[1], c[2]); });
    t.method("get_initial_state(self, name, /)", [](MachineImpl* self, tarnis::Call& c) {
        object initial = self->initial_states;
        // lookup_initial_state hands its argument straight to the dict call, so None has to be
        // turned away here.
        if (initial.is_none()) none_not_subscriptable();
        return lookup_initial_state(initial, c[1]);
    });
    t.method("dump(self, file, /)", [](MachineImpl* self, tarnis::Call& c) { dump(self, c[1]); });
    t.create();
}

}  // namespace tarnis::varnol::machines
