// Handlers of ControlFlowAnalysis for parallel blocks and parallel range loops: private variables marked and
// deleted, reduction variables held while the loop is analysed.
#include "Riverine/analysis_pass.h"

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;

object entry_of(handle name_node) { return attr(name_node, S(strs::entry)); }

// The flag goes on the variable's entry, not on the name node, so it holds wherever that entry is
// used. It has to be set before the body is walked; parallel_range sets the same flag in its own
// loop.
void mark_privates(handle node) {
    for (handle private_node : members(attr(node, S(strs::assigned_nodes))))
        set_attr(entry_of(private_node), S(strs::error_on_uninitialized), py::bool_(true));
}

// The deletions come after the children, so inside the block the privates keep what the walk
// assigned to them, and code after the block sees them as deleted.
object parallel_block(Self* self, handle node) {
    mark_privates(node);
    visit_all_children(self, node, handle());
    call_method(self_object(self), S(strs::_delete_privates), node);
    return borrow(node.ptr());
}

void delete_privates(Self* self, handle node, handle exclude) {
    bool excluding = truth(exclude);
    for (handle private_node : members(attr(node, S(strs::assigned_nodes)))) {
        // Looked up again for each variable, because the attribute look-ups above may run
        // interpreter code that replaces self->flow.
        object entry = entry_of(private_node);
        if (excluding && entry.is(exclude)) continue;
        HeldFlow flow = current_flow(self);
        steal(flow->vtab->mark_deletion(flow_ptr(flow), private_node.ptr(), entry.ptr(), 0));
    }
}

object parallel_range(Self* self, handle node) {
    object kept = self->reductions;
    // A target without an entry ends the handler here: the loop's children are not walked and the
    // reductions stay as they were.
    if (!optional_attr(attr(node, S(strs::target)), S(strs::entry))) return borrow(node.ptr());
    // A copy, so a nested loop starts with the outer loop's reduction variables, while the ones it
    // adds are gone once kept is put back.
    self->reductions = steal(PySet_New(kept.ptr()));
    object assignments = attr(node, S(strs::assignments));
    for (handle private_node : members(attr(node, S(strs::assigned_nodes)))) {
        object entry = entry_of(private_node);
        set_attr(entry, S(strs::error_on_uninitialized), py::bool_(true));
        object value = steal(PyObject_GetItem(assignments.ptr(), entry.ptr()));
        PyObject* pos_and_reduction[2];
        object held = unpack_sequence(value, 2, pos_and_reduction);
        // The second item of the pair decides: with a false one the variable is an ordinary
        // private and stays out of the set.
        if (truth(handle(pos_and_reduction[1]))) check(PySet_Add(self->reductions.ptr(), entry.ptr()));
    }
    object result = call_method(self_object(self), S(strs::visit_ForInStatNode), node);
    self->reductions = kept;
    return result;
}

}  // namespace

void bind_parallel_target(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("mark_parallel_forloop_assignment(self, node)",
              [](Self* self, Call& c) { mark_parallel_range_values(self, c[1]); });
}

void bind_parallel_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("_delete_privates(self, node, exclude=None)", [](Self* self, Call& c) {
        delete_privates(self, c[1], c[2]);
    });
    tb.method("visit_ParallelRangeNode(self, node)", [](Self* self, Call& c) { return parallel_range(self, c[1]); });
    tb.method("visit_ParallelWithBlockNode(self, node)",
              [](Self* self, Call& c) { return parallel_block(self, c[1]); });
}

}  // namespace tarnis::riverine
