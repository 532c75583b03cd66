// Handlers of ControlFlowAnalysis for constructs that split and join the flow: if, conditional expressions,
// the short-circuit operators (their chains walked in analysis_bool_chain.cpp), while loops and assert; loop kinds
// without a handler are refused.
#include "Riverine/analysis_pass.h"
#include "Riverine/set_members.h"

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;

// The count is checked only in debug mode; otherwise a node with a different number of
// subexpressions passes unnoticed.
void expect_subexpressions(handle node, Py_ssize_t n) {
    if (mod().debug && length(attr(node, S(strs::subexprs))) != n) raise_assertion();
}

// Each condition hangs under the end of the one before it. For if a, elif b, the end of a leads to
// the first body and to the condition b, and the end of b leads to the second body. After the
// loop, parent is the end of the last condition, the path on which no clause matched.
object if_statement(Self* self, handle node) {
    HeldFlow flow = current_flow(self);
    object join = free_block(flow);
    object parent = flow->block;
    for (const object& clause : snapshot(attr(node, S(strs::if_clauses)))) {
        block_under(flow, parent);
        dispatch(self, attr(clause, S(strs::condition)));
        // Read again after the dispatch, because a condition containing and/or ends in a different
        // block from the one it began in.
        parent = flow->block;
        next_block(flow);
        dispatch(self, attr(clause, S(strs::body)));
        link(flow->block, join);
    }
    finish_with_else(self, flow, node, parent, join);
    return borrow(node.ptr());
}

object conditional_expression(Self* self, handle node) {
    expect_subexpressions(node, 3);
    HeldFlow flow = current_flow(self);
    dispatch(self, attr(node, S(strs::condition)));
    // Both values branch from the block in which the condition ended, so it has to be saved before
    // next_block replaces the current block.
    object parent = flow->block;
    object join = free_block(flow);
    next_block(flow);
    dispatch(self, attr(node, S(strs::true_val)));
    link(flow->block, join);
    block_under(flow, parent);
    dispatch(self, attr(node, S(strs::false_val)));
    link(flow->block, join);
    finish_join(flow, join);
    return borrow(node.ptr());
}

object while_loop(Self* self, handle node) {
    HeldFlow flow = current_flow(self);
    auto [condition_block, join] = open_loop(flow);
    object condition = attr(node, S(strs::condition));
    // A falsy condition is not visited; parent is then the block that open_loop left current.
    if (truth(condition)) dispatch(self, condition);
    object parent = flow->block;
    next_block(flow);
    dispatch(self, attr(node, S(strs::body)));
    // The loop goes before the else clause is walked, so a break or continue in that clause finds
    // the enclosing loop at the end of the list.
    call_method(flow->loops, S(strs::pop));
    if (block_live(flow)) {
        // A body that runs to its end leads both back to the condition and directly to the join.
        // Neither edge is added when the body ended in raise, return, break or continue, which
        // leave no current block.
        block_add_child(flow->block, condition_block);
        block_add_child(flow->block, join);
    }
    finish_with_else(self, flow, node, parent, join);
    return borrow(node.ptr());
}

object assert_statement(Self* self, handle node) {
    mark_position(self, node);
    HeldFlow flow = current_flow(self);
    object join = free_block(flow);
    object test_block = next_block(flow);
    dispatch(self, attr(node, S(strs::condition)));
    next_block(flow);
    dispatch(self, attr(node, S(strs::exception)));
    link(flow->block, join);
    // The path on which the assertion holds: it skips the exception and starts from the block
    // opened for the test.
    link(test_block, join);
    finish_join(flow, join);
    return borrow(node.ptr());
}

}  // namespace

void bind_if_handler(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("visit_IfStatNode(self, node)", [](Self* self, Call& c) { return if_statement(self, c[1]); });
}

void bind_assert_and_while_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("visit_AssertStatNode(self, node)", [](Self* self, Call& c) { return assert_statement(self, c[1]); },
              "Essentially an if-condition that wraps a RaiseStatNode.\n        ");
    tb.method("visit_WhileStatNode(self, node)", [](Self* self, Call& c) { return while_loop(self, c[1]); });
}

void bind_generic_loop_refusal(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("visit_LoopNode(self, node)", [](Self*, Call&) -> object { internal_error(S(strs::msg_generic_loops)); });
}

void bind_short_circuit_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    // The returned spec is kept because the chain walk compares an operand's handler with it to
    // decide whether to continue in its own loop or dispatch.
    priv().analysis_bool_binop = tb.method("visit_BoolBinopNode(self, node)",
                                           [](Self* self, Call& c) { return boolean_operator(self, c[1]); });
    tb.method("visit_CondExprNode(self, node)", [](Self* self, Call& c) { return conditional_expression(self, c[1]); });
}

}  // namespace tarnis::riverine
