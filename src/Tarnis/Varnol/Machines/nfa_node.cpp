// Node: one state of the nondeterministic machine, with its transition map, action and priority.
#include "Machines/machines_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::machines {

using py::handle;
using py::object;

namespace {

NodeImpl* node(PyObject* self) { return reinterpret_cast<NodeImpl*>(self); }

// Calls add through the map's C table instead of an attribute look-up. The local reference holds
// the map during the call, in case the node is destroyed meanwhile, and steal disposes of the
// returned reference.
void add_transition(NodeImpl* self, handle event, handle new_state) {
    object map = self->transitions;
    // A destroyed node has no map left to add to.
    if (map.is_none()) none_has_no("add");
    tarnis::steal(vtab_of(map)->add(map.ptr(), event.ptr(), new_state.ptr()));
}

// The comparison is strict, so the first of two equal priorities wins. On a new node, (a, 5) is
// stored, a later (b, 5) is ignored and (c, 7) replaces a. An action given with exactly
// LOWEST_PRIORITY is therefore not stored on a new node.
void set_action(NodeImpl* self, handle action, handle priority) {
    object current = py::int_(self->action_priority);
    // Returning here comes before the type check, so an action that loses on priority is ignored
    // whatever its type.
    if (!tarnis::compare(priority, current, Py_GT)) return;
    tarnis::expect_instance(action, priv().action_type, true);
    self->action = tarnis::borrow(action.ptr());
    self->action_priority = to_c_long32(priority);
}

void dump(NodeImpl* self, handle file) {
    object write = file.attr(S(strs::write));
    write(tarnis::steal(PyUnicode_FromFormat("   State %zd:\n", self->number)));
    object map = self->transitions;
    map.attr(S(strs::dump))(file);
    object action = self->action;
    // The priority is printed only beside an action; without one it says nothing about the state.
    if (!action.is_none()) {
        object text = py::str(action);
        write(tarnis::steal(PyUnicode_FromFormat("      %U [priority %ld]\n", text.ptr(), self->action_priority)));
    }
}

PyObject* node_str(PyObject* self) { return PyUnicode_FromFormat("State %zd", node(self)->number); }

// Only < is defined, which is all that list sorting uses, and a > b between two nodes still works
// because Python tries b < a. Equality falls back to identity, which agrees with the address-based
// hash.
PyObject* node_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_LT) Py_RETURN_NOTIMPLEMENTED;
    return tarnis::boundary([&]() -> PyObject* {
        object mine = py::int_(node(self)->number);
        // Read as an attribute, so the other operand need not be a Node; one without a number
        // raises instead of giving NotImplemented.
        object theirs = tarnis::attr(other, S(strs::number));
        return PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_LT);
    });
}

// Keeps the low bits of the address: with a mask of 0xff, address 0x1230 would hash to 0x30. A
// non-negative mask also rules out -1, which a hash slot reserves for errors. The slot has to be
// set explicitly, since a type that defines its own comparison does not inherit a hash.
Py_hash_t node_hash(PyObject* self) {
    return static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(self) & static_cast<uintptr_t>(priv().maxint));
}

PyObject* get_number(PyObject* self, void*) { return PyLong_FromSsize_t(node(self)->number); }
PyObject* get_priority(PyObject* self, void*) { return PyLong_FromLong(node(self)->action_priority); }

}  // namespace

void create_node_type(tarnis::Module& m) {
    tarnis::TypeBuilder<NodeImpl> t(m, "Node", "A state of an NFA or DFA.");
    t.immutable().gc_fields(&NodeObject::transitions, &NodeObject::action, &NodeObject::epsilon_closure);
    // Callers can assign these fields, so methods cannot rely on the values __init__ gave them.
    t.field("transitions", &NodeObject::transitions, {}, true)
        .field("action", &NodeObject::action, {}, true)
        .field("epsilon_closure", &NodeObject::epsilon_closure, tarnis::exact_or_none(&PySet_Type))
        .getset("number", get_number)
        .getset("action_priority", get_priority)
        .slot(Py_tp_str, reinterpret_cast<void*>(node_str))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(node_richcompare))
        .slot(Py_tp_hash, reinterpret_cast<void*>(node_hash));
    t.init("__init__(self)", [](NodeImpl* self, tarnis::Call&) {
        self->transitions = tarnis::call(reinterpret_cast<PyObject*>(priv().transition_map_type));
        self->action = py::none();
        self->epsilon_closure = py::none();
        self->number = 0;
        // Looked up in the module on each construction, so rebinding LOWEST_PRIORITY affects the
        // nodes made afterwards.
        self->action_priority = to_c_long32(tarnis::this_module().global(S(strs::LOWEST_PRIORITY)));
    });
    t.method("add_transition(self, event, new_state)",
             [](NodeImpl* self, tarnis::Call& c) { add_transition(self, c[1], c[2]); });
    t.method("link_to(self, state, /)",
             [](NodeImpl* self, tarnis::Call& c) {
                 // The empty string is the event of an epsilon-move. Going through the attribute
                 // lets a subclass's add_transition see these moves too.
                 c[0].attr(S(strs::add_transition))(tarnis::this_module().empty_str, c[1]);
             },
             "Add an epsilon-move from this state to another state.");
    t.method("set_action(self, action, priority)",
             [](NodeImpl* self, tarnis::Call& c) { set_action(self, c[1], c[2]); },
             "Make this an accepting state with the given action. If\n        there is already an action, choose the "
             "action with highest\n        priority.");
    t.method("get_action(self)", [](NodeImpl* self, tarnis::Call&) { return self->action; });
    t.method("get_action_priority(self)",
             [](NodeImpl* self, tarnis::Call&) { return object(py::int_(self->action_priority)); });
    // Decided by the action alone, whatever the priority, so a destroyed node is no longer
    // accepting.
    t.method("is_accepting(self)",
             [](NodeImpl* self, tarnis::Call&) { return object(py::bool_(!self->action.is_none())); });
    // Drops the references but keeps number and action_priority. The node still prints and sorts,
    // and a later set_action must still beat the old priority.
    t.method("destroy(self)", [](NodeImpl* self, tarnis::Call&) {
        self->transitions = py::none();
        self->action = py::none();
        self->epsilon_closure = py::none();
    });
    t.method("dump(self, file, /)", [](NodeImpl* self, tarnis::Call& c) { dump(self, c[1]); });
    // Machine's new_state calls this type to build its nodes, so it must be stored before any
    // state is created.
    priv().node_type = t.create();
}

}  // namespace tarnis::varnol::machines
