// nfa_to_detra: epsilon closures (with an explicit stack) and the breadth-first subset construction.
#include "Detra/detra_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

#include <vector>

namespace tarnis::varnol::detra {

using py::handle;
using py::object;

namespace {

// The pointer is borrowed: it is valid only while the caller keeps its own reference to the state.
NodeObject* as_node(handle state) {
    tarnis::reject_none(state);
    tarnis::expect_instance(state, priv().node_type, false);
    return reinterpret_cast<NodeObject*>(state.ptr());
}

// Adds state and everything reachable from it by epsilon moves.  An explicit
// stack replaces recursion, so long epsilon chains cannot exhaust the C stack.
void add_to_epsilon_closure(handle closure, handle start) {
    tarnis::traced("Tarnis.Varnol.Detra.add_to_epsilon_closure", [&] {
        std::vector<object> pending{tarnis::borrow(start.ptr())};
        while (!pending.empty()) {
            object state = std::move(pending.back());
            pending.pop_back();
            // A state is marked when popped, not when pushed, so it may sit on the stack more than
            // once. This test drops the repeats and ends cycles: with a -> b -> a, the second a is
            // popped and skipped.
            if (tarnis::check(PySet_Contains(closure.ptr(), state.ptr()))) continue;
            tarnis::check(PySet_Add(closure.ptr(), state.ptr()));
            object transitions = as_node(state)->transitions;
            object targets = transitions.attr(S(strs::get_epsilon))();
            tarnis::expect_exact(targets, &PySet_Type, true);
            if (targets.is_none() || PySet_GET_SIZE(targets.ptr()) == 0) continue;
            object members = tarnis::steal(PySequence_List(targets.ptr()));
            // Reversed, so targets are visited in the set's own order.
            for (Py_ssize_t i = PyList_GET_SIZE(members.ptr()); i-- > 0;) {
                // With members [p, q], q is pushed first and p is popped first, so everything new
                // behind p is visited before q, as in a recursive walk.
                object target = list_item(members, i);
                // Called only for its checks: None or a foreign object raises here, before it gets
                // onto the stack.
                as_node(target);
                pending.push_back(std::move(target));
            }
        }
    });
}

object epsilon_closure(handle state) {
    return tarnis::traced("Tarnis.Varnol.Detra.epsilon_closure", [&] {
        NodeObject* node = as_node(state);
        // The closure is computed once per node and the same set object is handed out afterwards.
        // Callers must not modify it, and epsilon moves added to the node later are not picked up.
        if (!node->epsilon_closure.is_none()) return node->epsilon_closure;
        object closure = tarnis::steal(PySet_New(nullptr));
        node->epsilon_closure = closure;
        add_to_epsilon_closure(closure, state);
        return closure;
    });
}

// Builds the union in a fresh set, so the closures cached on the nodes stay unchanged. An empty
// input gives an empty set.
object set_epsilon_closure(handle state_set) {
    return tarnis::traced("Tarnis.Varnol.Detra.set_epsilon_closure", [&] {
        tarnis::reject_none(state_set);
        tarnis::expect_exact(state_set, &PySet_Type, false);
        object result = tarnis::steal(PySet_New(nullptr));
        object members = tarnis::steal(PySequence_List(state_set.ptr()));
        for (handle state : members) {
            object closure = epsilon_closure(state);
            tarnis::call_method(result, py::str("update"), closure);
        }
        return result;
    });
}

// (event, set) pairs of an items() result, each unpacked into its two parts.
template <class F>
void for_each_pair(handle iterable, F&& f) {
    object it = tarnis::steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object pair = tarnis::steal(raw);
        PyObject* kv[2];
        // kv holds borrowed pointers, so keep and pair must stay alive until f returns.
        object keep = tarnis::unpack_sequence(pair, 2, kv);
        f(handle(kv[0]), handle(kv[1]));
    }
    // PyIter_Next returns null both at the end and on failure; without this test an error would
    // pass for a normal end.
    if (PyErr_Occurred()) tarnis::throw_error();
}

}  // namespace

// Each new state stands for a set of old states. Say old state 1 has an epsilon move to 2, and 2
// goes to 3 on 'a'. The initial closure {1, 2} becomes new state 1. Its pass finds 'a' leading to
// {3}, which becomes new state 2. That one has no moves, so the loop ends with two states.
object nfa_to_detra(handle old_machine, handle debug) {
    tarnis::Module& m = tarnis::this_module();
    object new_machine = tarnis::call(reinterpret_cast<PyObject*>(priv().fast_machine_type));
    object state_map = tarnis::call(reinterpret_cast<PyObject*>(priv().state_map_type), new_machine);
    auto* map = reinterpret_cast<StateMapObject*>(state_map.ptr());
    auto* fast = reinterpret_cast<FastMachineObject*>(new_machine.ptr());

    object initial = old_machine.attr(S(strs::initial_states));
    for_each_pair(initial.attr(S(strs::items))(), [&](handle name, handle old_state) {
        object closure = epsilon_closure(old_state);
        object new_state = old_to_new(map, closure);
        tarnis::steal(fast->vtab->make_initial_state(new_machine.ptr(), name.ptr(), new_state.ptr()));
    });

    // The states list is both the result and the work queue: old_to_new appends to it while the
    // loop runs, so the length must be read afresh on each pass. The loop ends because n old
    // states form at most 2^n distinct sets.
    for (Py_ssize_t i = 0;; ++i) {
        object states = fast->states;
        if (states.is_none()) none_has_no_len();
        if (i >= PyList_GET_SIZE(states.ptr())) break;
        object new_state = list_item(states, i);
        // One map collects the moves of all old states in the set, so that its entries can be read
        // below as the transitions of a single new state.
        object merged = m.global(S(strs::TransitionMap))();
        tarnis::expect_instance(merged, priv().transition_map_type, false);
        TransitionMapVTable* tm = vtab_of(merged);
        object old_set = state_map.attr(S(strs::new_to_old))(new_state);
        object members = tarnis::steal(PySequence_List(old_set.ptr()));
        for (handle old_state : members) {
            object transitions = old_state.attr(S(strs::transitions));
            for_each_pair(transitions.attr(S(strs::items))(), [&](handle event, handle targets) {
                // Falsy events and empty target sets add nothing. States reachable by epsilon
                // moves are already in old_set, which was built as a closure.
                if (!tarnis::truth(event) || !tarnis::truth(targets))
                    return;
                object closure = set_epsilon_closure(targets);
                tarnis::steal(tm->add_set(merged.ptr(), event.ptr(), closure.ptr()));
            });
        }
        object pairs = tarnis::steal(tm->iteritems(merged.ptr()));
        for_each_pair(pairs, [&](handle event, handle old_targets) {
            tarnis::reject_none(old_targets);
            tarnis::expect_exact(old_targets, &PySet_Type, false);
            object target = old_to_new(map, old_targets);
            // maxint is not passed, so add_transitions compares range ends with its default,
            // 2147483647.
            new_machine.attr(S(strs::add_transitions))(new_state, event, target);
        });
    }

    // Runs after the loop because the dump needs the finished list of states. The test is on
    // truth, so None and any other falsy object mean no output.
    if (tarnis::truth(debug)) {
        debug.attr(S(strs::write))(S(strs::mapping_header));
        state_map.attr(S(strs::dump))(debug);
    }
    return new_machine;
}

}  // namespace tarnis::varnol::detra
