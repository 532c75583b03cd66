// FastMachine: the deterministic machine whose states are plain dicts keyed by input character or event.
#include "Machines/char_keys.h"
#include "Machines/machines_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::machines {

using py::handle;
using py::object;

namespace {

// Numbers start at 1 and follow creation order, so on a fresh machine the first state, at index 0
// of the list, gets number 1.
object new_state(FastMachineImpl* self, handle action) {
    Py_ssize_t number = self->next_number;
    // The number is used up before the steps that can fail, so a failed call leaves a gap and not
    // a duplicate.
    self->next_number += 1;
    object templ = self->new_state_template;
    if (templ.is_none()) none_has_no("copy");
    // Each state needs its own dict; with a shared one, a transition added to one state would show
    // up in all of them.
    object state = tarnis::steal(PyDict_Copy(templ.ptr()));
    tarnis::check(PyDict_SetItem(state.ptr(), S(strs::number).ptr(), py::int_(number).ptr()));
    tarnis::check(PyDict_SetItem(state.ptr(), S(strs::action).ptr(), action.ptr()));
    append_state(object(self->states), state);
    return state;
}

void make_initial_state(FastMachineImpl* self, handle name, handle state) {
    set_initial_state(object(self->initial_states), name, state);
}

// An event is either a plain key, stored as it is, or a pair of codes for a range whose end is
// exclusive: (97, 100) writes 'a', 'b' and 'c'. A pair starting at -maxint sets the else_ entry
// instead. Any other pair ending at maxint writes nothing, so those characters have no entry of
// their own. An existing entry for the same key is overwritten.
void add_transitions(handle state, handle event, handle new_state, handle maxint_arg) {
    int bound = static_cast<int>(to_c_long32(maxint_arg, "int"));
    tarnis::arg_type_test(state, &PyDict_Type, false, "state", true);
    // The test is for exact tuples, so an instance of a tuple subclass is stored as a plain key.
    if (!PyTuple_CheckExact(event.ptr())) {
        tarnis::check(PyDict_SetItem(state.ptr(), event.ptr(), new_state.ptr()));
        return;
    }
    PyObject* codes[2];
    object keep = tarnis::unpack_sequence(event, 2, codes);
    long code0 = to_c_long32(codes[0], "int");
    long code1 = to_c_long32(codes[1], "int");
    if (code0 == -static_cast<long>(bound)) {
        tarnis::check(PyDict_SetItem(state.ptr(), S(strs::else_).ptr(), new_state.ptr()));
    } else if (code1 != bound) {
        for (long c = code0; c < code1; ++c) {
            // Checked per character, so entries below the first invalid code have already been
            // written when this raises.
            if (c < 0 || c > 0x10FFFF) tarnis::raise(PyExc_ValueError, "chr() arg not in range(0x110000)");
            object ch = tarnis::steal(char_key(static_cast<Py_UCS4>(c)));
            tarnis::check(PyDict_SetItem(state.ptr(), ch.ptr(), new_state.ptr()));
        }
    }
}

// States point to one another through their transition values and can form reference cycles.
// Emptying each dict breaks these, so the states can be freed by reference counting. A caller
// still holding a state after its machine is finalized finds it empty.
void finalize(PyObject* self) {
    finalize_with("Tarnis.Varnol.Machines.FastMachine.__del__", [&] {
        object states = reinterpret_cast<FastMachineObject*>(self)->states;
        if (states.is_none()) none_not_iterable();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) list_item(states, i).attr(S(strs::clear))();
    });
}

// The slot hands back a new reference to None on success, which the caller has to release.
PyObject* vt_make_initial_state(PyObject* self, PyObject* name, PyObject* state) {
    return tarnis::boundary([&]() -> PyObject* {
        tarnis::traced("Tarnis.Varnol.Machines.FastMachine.make_initial_state",
                       [&] { make_initial_state(reinterpret_cast<FastMachineImpl*>(self), name, state); });
        return Py_NewRef(Py_None);
    });
}

PyObject* get_next_number(PyObject* self, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<FastMachineObject*>(self)->next_number);
}

}  // namespace

FastMachineVTable fast_machine_vtable{vt_make_initial_state};

// Counting in the constructor and destructor, not in __init__, keeps births and deaths paired even
// if __init__ is called twice. When the count returns to zero, the shared character keys are
// released.
FastMachineImpl::FastMachineImpl() {
    vtab = &fast_machine_vtable;
    fast_machine_born();
}
FastMachineImpl::~FastMachineImpl() { fast_machine_gone(); }

void create_fast_machine_type(tarnis::Module& m) {
    tarnis::TypeBuilder<FastMachineImpl> t(
        m, "FastMachine", "\n    FastMachine is a deterministic machine represented in a way that\n    allows fast scanning.\n    ");
    t.immutable()
        .gc_fields(&FastMachineObject::initial_states, &FastMachineObject::new_state_template, &FastMachineObject::states)
        .vtable(&fast_machine_vtable);
    t.field("initial_states", &FastMachineObject::initial_states, {}, true)
        .field("new_state_template", &FastMachineObject::new_state_template, {}, true)
        .field("states", &FastMachineObject::states, {}, true)
        .getset("next_number", get_next_number)
        .slot(Py_tp_finalize, reinterpret_cast<void*>(finalize));
    t.init("__init__(self)", [](FastMachineImpl* self, tarnis::Call&) {
        self->initial_states = py::dict();
        py::dict templ;
        // These keys exist in every state from the start, with None meaning "no transition", so
        // reading one from a new state does not fail. dump_transitions depends on this when it
        // skips the unset ones.
        for (handle key : {handle(tarnis::this_module().empty_str), S(strs::bol), S(strs::eol), S(strs::eof),
                           S(strs::else_)})
            templ[key] = py::none();
        self->new_state_template = templ;
        self->states = py::list();
        self->next_number = 1;
    });
    t.method("new_state(self, action=None)", [](FastMachineImpl* self, tarnis::Call& c) { return new_state(self, c[1]); });
    t.method("make_initial_state(self, name, state)",
             [](FastMachineImpl* self, tarnis::Call& c) { make_initial_state(self, c[1], c[2]); });
    t.method("get_initial_state(self, name, /)", [](FastMachineImpl* self, tarnis::Call& c) {
        object initial = self->initial_states;
        if (initial.is_none()) none_not_subscriptable();
        return lookup_initial_state(initial, c[1]);
    });
    // The machine itself is not used: the entries go into whichever state dict is passed in.
    t.method("add_transitions(self, state: dict, event, new_state, maxint: 'tarnis.int' = 2147483647)",
             [](FastMachineImpl*, tarnis::Call& c) { add_transitions(c[1], c[2], c[3], c[4]); });
    add_fast_machine_dumps(t);
    t.create();
}

}  // namespace tarnis::varnol::machines
