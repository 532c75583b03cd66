// StateMap: the two-way correspondence between sets of old states and new states, and the action choice.
#include "Detra/detra_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::detra {

using py::handle;
using py::object;

namespace {

// A set is unhashable and lists its members in no fixed order. Sorting them into a tuple gives
// equal sets one hashable key: {n1, n3} and {n3, n1} both become (n1, n3). This relies on the
// members having a consistent "<" order.
object make_key(handle state_set) {
    object items = tarnis::steal(PySequence_List(state_set.ptr()));
    tarnis::check(PyList_Sort(items.ptr()));
    return tarnis::steal(PyList_AsTuple(items.ptr()));
}

// The comparison is strict, so on a tie the state met first in the set's iteration order wins:
// priorities 5, 9, 9 yield the action of the first 9. An empty set, or one with no priority above
// LOWEST_PRIORITY, yields None.
object highest_priority_action(handle state_set) {
    long best = to_c_long32(tarnis::this_module().global(S(strs::LOWEST_PRIORITY)));
    object action = py::none();
    object members = tarnis::steal(PySequence_List(state_set.ptr()));
    for (handle state : members) {
        tarnis::reject_none(state);
        // This check has to come before the cast, because the reads below use NodeObject's field
        // layout.
        tarnis::expect_instance(state, priv().node_type, false);
        auto* node = reinterpret_cast<NodeObject*>(state.ptr());
        if (node->action_priority > best) {
            action = node->action;
            best = node->action_priority;
        }
    }
    return action;
}

// Turns a None field into a Python error before it can reach a PyDict call. The returned object
// holds its own reference, so the dict stays alive even if the field is replaced meanwhile.
object dict_of(const object& field) {
    if (field.is_none()) none_not_subscriptable();
    return field;
}

// New states are plain dicts and cannot be hashed, so their address serves as the key. It
// identifies a state only for as long as that state is alive.
object identity(handle obj) { return tarnis::steal(PyLong_FromVoidPtr(obj.ptr())); }

template <class F>
PyObject* slot(const char* dotted, F&& f) noexcept {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(tarnis::traced(dotted, f)); });
}

PyObject* vt_old_to_new(PyObject* self, PyObject* set) {
    return slot("Tarnis.Varnol.Detra.StateMap.old_to_new",
                [&] { return old_to_new(reinterpret_cast<StateMapObject*>(self), set); });
}
PyObject* vt_highest_priority_action(PyObject*, PyObject* set) {
    return slot("Tarnis.Varnol.Detra.StateMap.highest_priority_action", [&] { return highest_priority_action(set); });
}
PyObject* vt_make_key(PyObject*, PyObject* set) {
    return slot("Tarnis.Varnol.Detra.StateMap.make_key", [&] { return make_key(set); });
}

// Walks the machine's states in list order and looks each one up by identity. A state that
// old_to_new did not create has no entry, and the lookup raises.
void dump(StateMapObject* self, handle file) {
    object transitions = tarnis::steal(PyImport_Import(S(strs::Tarnis_Varnol_Transitions).ptr()));
    object state_set_str = transitions.attr(S(strs::state_set_str));
    object machine = self->new_machine;
    if (machine.is_none()) none_has_no("states");
    object states = reinterpret_cast<FastMachineObject*>(machine.ptr())->states;
    if (states.is_none()) none_not_iterable();
    object to_old = dict_of(self->new_to_old_map);
    // The size is read again on each pass, since the str and write calls can run Python code that
    // changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
        object state = list_item(states, i);
        object old = to_old[identity(state)];
        object number = py::str(state[S(strs::number)]);
        object sets = py::str(state_set_str(old));
        file.attr(S(strs::write))(
            tarnis::steal(PyUnicode_FromFormat("   State %U <-- %U\n", number.ptr(), sets.ptr())));
    }
}

}  // namespace

// The initialisers are positional and all three slots have the same function type, so a swapped
// pair would still compile. Keep them in the field order of StateMapVTable.
StateMapVTable state_map_vtable{vt_old_to_new, vt_highest_priority_action, vt_make_key};

// Looks the set up by key and creates a new state only on a miss. Equal sets therefore share one
// state, which is what lets nfa_to_detra finish on machines with loops.
object old_to_new(StateMapObject* self, handle old_state_set) {
    object key = tarnis::traced("Tarnis.Varnol.Detra.StateMap.make_key", [&] { return make_key(old_state_set); });
    object to_new = dict_of(self->old_to_new_map);
    PyObject* found = PyDict_GetItemWithError(to_new.ptr(), key.ptr());
    if (found) return tarnis::borrow(found);
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) tarnis::throw_error();
    object action = tarnis::traced("Tarnis.Varnol.Detra.StateMap.highest_priority_action",
                                   [&] { return highest_priority_action(old_state_set); });
    // FastMachine.new_state also appends the state to the machine's list, and that queues it for
    // the loop in nfa_to_detra.
    object new_state = self->new_machine.attr(S(strs::new_state))(action);
    tarnis::check(PyDict_SetItem(to_new.ptr(), key.ptr(), new_state.ptr()));
    object to_old = dict_of(self->new_to_old_map);
    // The set itself is stored, not a copy. For an initial state it is the closure cached on the
    // Node, so changing it later would alter both.
    tarnis::check(PyDict_SetItem(to_old.ptr(), identity(new_state).ptr(), old_state_set.ptr()));
    return new_state;
}

void create_state_map_type(tarnis::Module& m) {
    tarnis::TypeBuilder<StateMapImpl> t(
        m, "StateMap",
        "\n    Helper class used by nfa_to_detra to map back and forth between\n    sets of states from the old machine "
        "and states of the new machine.\n    ");
    t.immutable()
        .gc_fields(&StateMapObject::new_machine, &StateMapObject::old_to_new_map, &StateMapObject::new_to_old_map)
        .vtable(&state_map_vtable);
    t.init("__init__(self, new_machine)", [](StateMapImpl* self, tarnis::Call& c) {
        tarnis::expect_instance(c[1], priv().fast_machine_type, true);
        self->new_machine = tarnis::borrow(c[1].ptr());
        self->old_to_new_map = py::dict();
        self->new_to_old_map = py::dict();
    });
    t.method("new_to_old(self, new_state)",
             [](StateMapImpl* self, tarnis::Call& c) { return dict_of(self->new_to_old_map)[identity(c[1])]; },
             "Given a new state, return a set of corresponding old states.");
    t.method("dump(self, file)", [](StateMapImpl* self, tarnis::Call& c) { dump(self, c[1]); });
    priv().state_map_type = t.create();
}

}  // namespace tarnis::varnol::detra
