// Operations of ControlFlowAnalysis that its handlers share.
#pragma once

#include <initializer_list>
#include <utility>

#include "Riverine/analysis_objects.h"

namespace tarnis::riverine {

ControlFlowAnalysisImpl* analysis(handle self);

// The pass's current graph, owned for as long as a handler keeps it: any interpreter call (an attribute look-up, a
// child's handler) may run the pass over another module, which replaces and releases self->flow.  Only a named holder
// converts to the raw pointer, so a temporary cannot leave one dangling.
class HeldFlow {
public:
    explicit HeldFlow(object flow) : held_(std::move(flow)), flow_(as_flow(held_)) {}
    ControlFlowObject* operator->() const { return flow_; }
    operator ControlFlowObject*() const& { return flow_; }
    operator ControlFlowObject*() const&& = delete;
    handle object_handle() const { return held_; }

private:
    object held_;
    ControlFlowObject* flow_;
};
HeldFlow current_flow(ControlFlowAnalysisImpl* self);
PyObject* as_ptr(ControlFlowAnalysisImpl* self);
inline object self_object(ControlFlowAnalysisImpl* self) { return borrow(as_ptr(self)); }
bool block_live(ControlFlowObject* flow);
object next_block(ControlFlowObject* flow);
object directive(ControlFlowAnalysisImpl* self, handle key);
object typed_expr(handle type, bool may_be_none, handle pos);
void check_graph(ControlFlowAnalysisImpl* self, handle flow);

// Block operations of the handlers.
inline PyObject* flow_ptr(ControlFlowObject* flow) { return reinterpret_cast<PyObject*>(flow); }
object free_block(ControlFlowObject* flow);                   // a new block, not current, no parent
object block_under(ControlFlowObject* flow, handle parent);   // a new current block below parent (when true)
void link(handle from, handle to);                            // from -> to, unless from is None
void link_to_innermost_handler(ControlFlowObject* flow);      // the live block -> the innermost handler, then a new block
// The current block becomes the join block when some path reached it, else None.
void finish_join(ControlFlowObject* flow, handle join);
// The node's else clause below parent, or the edge parent -> join without one; then the join.
void finish_with_else(ControlFlowAnalysisImpl* self, ControlFlowObject* flow, handle node, handle parent, handle join);
// A loop's condition block (opened, current) and join block (free), its descriptor pushed on the loop stack.
struct LoopBlocks {
    object condition_block, join;
};
LoopBlocks open_loop(ControlFlowObject* flow);

// (scope, flow) pairs of the enclosing scopes: push appends (scope, the current flow); pop gives the last pair,
// its graph checked to be a ControlFlow or None.
void push_scope(ControlFlowAnalysisImpl* self, handle scope);
std::pair<object, object> pop_scope(ControlFlowAnalysisImpl* self);

// Dispatches a node through the inherited _visit slot.
object dispatch(ControlFlowAnalysisImpl* self, handle node);
// The transform's visitchildren; attrs, when given, a list of child names.
void visit_all_children(ControlFlowAnalysisImpl* self, handle node, handle attrs);
// The transform's visitchildren with a list of child names to leave out.
void visit_children_except(ControlFlowAnalysisImpl* self, handle node, handle excluded);
// A list of interned child names.
object name_list(std::initializer_list<handle> names);

void mark_position(ControlFlowAnalysisImpl* self, handle node);
void mark_assignment(ControlFlowAnalysisImpl* self, handle lhs, handle rhs, handle rhs_scope, handle assignment_type);
// The folded value of left + right, as the loop targets record it.
object folded_sum(ControlFlowAnalysisImpl* self, handle pos, handle left, handle right);
// isinstance(obj, cls)
bool is_instance_of(handle obj, handle cls);
// visit_BoolBinopNode: a nested chain of the operators in one loop (analysis_bool_chain.cpp).
object boolean_operator(ControlFlowAnalysisImpl* self, handle node);
// Raises the interpreter's AssertionError with the value as its one argument.
[[noreturn]] void assertion_about(handle value);
// Raises Vostrane's InternalError with the message.
[[noreturn]] void internal_error(handle message);

}  // namespace tarnis::riverine
