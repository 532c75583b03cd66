// Handlers of ControlFlowAnalysis for try statements, the statements that leave the flow (raise, re-raise, return,
// break, continue) and with statements.
#include "Riverine/analysis_pass.h"

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;

// PyList_GET_ITEM checks neither type nor bounds and returns a borrowed reference: the argument
// must be a real list, i must be within it, and the pointer lasts only as long as something holds
// the descriptor.
ExceptionDescrObject* descr_at(handle list, Py_ssize_t i) {
    return reinterpret_cast<ExceptionDescrObject*>(PyList_GET_ITEM(list.ptr(), i));
}
Py_ssize_t size_of(handle list) { return PyList_GET_SIZE(list.ptr()); }

// The live block -> the innermost handler; the block stays current.
void link_block_to_innermost_handler(ControlFlowObject* flow) {
    // Handlers are appended on entering a try body and popped on leaving it, so the last entry is
    // the innermost. With none open, no edge is added.
    if (size_of(flow->exceptions) == 0) return;
    link(flow->block, descr_at(flow->exceptions, size_of(flow->exceptions) - 1)->entry_point);
}

// Leaves through every finally clause between here and the destination, innermost first: each clause's end leads to
// the next clause's start and the last one's end to the destination; a clause that cannot complete ends the chain.
void leave_through_finally_clauses(ControlFlowObject* flow, handle descriptors, handle destination_arg) {
    // Linking can run interpreter code (an add_child override): walk a copy, holding each descriptor's blocks.
    object crossed = members(borrow(descriptors.ptr())), destination = borrow(destination_arg.ptr());
    // For a return inside two nested try/finally statements, the edges are: returning block to
    // inner finally_enter, inner finally_exit to outer finally_enter, outer finally_exit to the
    // destination. With nothing to cross, the only edge is from the current block to the
    // destination.
    object from = flow->block;
    for (Py_ssize_t i = size_of(crossed); i-- > 0;) {
        ExceptionDescrObject* d = descr_at(crossed, i);
        object enter = d->finally_enter, exit = d->finally_exit;
        if (enter.is_none()) continue;
        link(from, enter);
        from = exit;
        if (from.is_none()) return;
    }
    link(from, destination);
}

object try_except(Self* self, handle node) {
    HeldFlow flow = current_flow(self);
    object join = free_block(flow);
    object entry_point = free_block(flow);
    // Pushed before the body is walked, so that a raise inside it finds this entry point as the
    // innermost handler.
    check(PyList_Append(flow->exceptions.ptr(), call(type_object(priv().exception_descr), entry_point).ptr()));
    // The edge to the handlers leaves from a block placed before the body. The handlers are thus
    // reachable even when the body has no raise statement, and they see the state from before the
    // body's own assignments.
    block_add_child(next_block(flow), entry_point);
    next_block(flow);
    // A counter rather than a flag, so that leaving an inner try keeps the outer one in force.
    // raise_statement reads it to mark its node.
    ++flow->in_try_block;
    dispatch(self, attr(node, S(strs::body)));
    --flow->in_try_block;
    // Popped before the else clause and the except clauses are walked: a raise in any of them goes
    // to the enclosing handler, not back to this one.
    call_method(flow->exceptions, S(strs::pop));
    if (block_live(flow)) {
        object else_clause = attr(node, S(strs::else_clause));
        if (truth(else_clause)) {
            next_block(flow);
            dispatch(self, else_clause);
        }
        link(flow->block, join);
    }
    for (handle clause : members(attr(node, S(strs::except_clauses)))) {
        // Each clause starts where the previous pattern failed to match. With two clauses, the
        // first entry leads to body 1 and to a second entry, the second to body 2 and to a third,
        // and the third stands for an exception that no clause caught.
        flow->block = entry_point;
        object pattern = attr(clause, S(strs::pattern));
        if (truth(pattern))
            for (handle test : members(pattern)) dispatch(self, test);
        OptionalParent under{1, flow->block.ptr()};
        // newblock leaves the current block as it is, so the next_block call below still opens the
        // clause's body under the end of the pattern. The new block is the no-match path, used by
        // the next clause or by the edge after the loop.
        entry_point = steal(flow->vtab->newblock(flow_ptr(flow), 0, &under));
        next_block(flow);
        object target = attr(clause, S(strs::target));
        if (truth(target)) mark_assignment(self, target, attr(clause, S(strs::exc_value)), py::none(), py::none());
        dispatch(self, attr(clause, S(strs::body)));
        link(flow->block, join);
    }
    // An exception that matched no clause goes on to the enclosing handler; without one, this path
    // simply ends.
    if (size_of(flow->exceptions) > 0)
        block_add_child(entry_point, descr_at(flow->exceptions, size_of(flow->exceptions) - 1)->entry_point);
    finish_join(flow, join);
    return borrow(node.ptr());
}

// The two forms of the finally clause, for the exceptional and the normal way out, are walked
// before the body. A return, break or continue in the body needs the finished finally_enter and
// finally_exit blocks to route its edges through.
object try_finally(Self* self, handle node) {
    HeldFlow flow = current_flow(self);
    object try_block = next_block(flow);
    object entry_point = free_block(flow);
    flow->block = entry_point;
    dispatch(self, attr(node, S(strs::finally_except_clause)));
    // This statement's own descriptor is not pushed yet, so the innermost handler here is the
    // enclosing one, to which the exception travels on after the clause.
    if (block_live(flow)) link_block_to_innermost_handler(flow);
    object finally_enter = free_block(flow);
    flow->block = finally_enter;
    dispatch(self, attr(node, S(strs::finally_clause)));
    // None when the clause itself leaves the flow, for example by ending in a return.
    object finally_exit = flow->block;
    object descr = call(type_object(priv().exception_descr), entry_point, finally_enter, finally_exit);
    check(PyList_Append(flow->exceptions.ptr(), descr.ptr()));
    object loop;
    // Only the innermost loop records the descriptor, so a break or continue crosses just the
    // finally clauses entered since that loop began, while a return crosses those in
    // flow->exceptions.
    if (size_of(flow->loops) > 0) {
        loop = borrow(PyList_GET_ITEM(flow->loops.ptr(), size_of(flow->loops) - 1));
        check(PyList_Append(reinterpret_cast<LoopDescrObject*>(loop.ptr())->exceptions.ptr(), descr.ptr()));
    }
    flow->block = try_block;
    block_add_child(try_block, entry_point);
    next_block(flow);
    ++flow->in_try_block;
    dispatch(self, attr(node, S(strs::body)));
    --flow->in_try_block;
    call_method(flow->exceptions, S(strs::pop));
    if (loop) call_method(reinterpret_cast<LoopDescrObject*>(loop.ptr())->exceptions, S(strs::pop));
    if (block_live(flow)) {
        block_add_child(flow->block, finally_enter);
        if (!finally_exit.is_none()) {
            // What follows the statement continues from the end of the finally clause, not from
            // the end of the try body.
            OptionalParent under{1, finally_exit.ptr()};
            steal(flow->vtab->nextblock(flow_ptr(flow), 0, &under));
        } else {
            // The clause never completes, so nothing after the statement can be reached.
            flow->block = py::none();
        }
    }
    return borrow(node.ptr());
}

object raise_statement(Self* self, handle node) {
    mark_position(self, node);
    // The children are visited while the block is still current, because their references belong
    // to it; the block is dropped only afterwards.
    visit_all_children(self, node, handle());
    HeldFlow flow = current_flow(self);
    link_block_to_innermost_handler(flow);
    flow->block = py::none();
    if (flow->in_try_block) set_attr(node, S(strs::in_try_block), py::bool_(true));
    return borrow(node.ptr());
}

object reraise_statement(Self* self, handle node) {
    mark_position(self, node);
    HeldFlow flow = current_flow(self);
    link_block_to_innermost_handler(flow);
    flow->block = py::none();
    return borrow(node.ptr());
}

object return_statement(Self* self, handle node) {
    mark_position(self, node);
    visit_all_children(self, node, handle());
    HeldFlow flow = current_flow(self);
    leave_through_finally_clauses(flow, flow->exceptions, flow->exit_point);
    flow->block = py::none();
    return borrow(node.ptr());
}

object loop_exit(Self* self, handle node, bool to_next) {
    HeldFlow flow = current_flow(self);
    // Outside a loop there is no destination: the node is returned and the current block stays
    // live.
    if (size_of(flow->loops) == 0) return borrow(node.ptr());
    auto* loop = reinterpret_cast<LoopDescrObject*>(PyList_GET_ITEM(flow->loops.ptr(), size_of(flow->loops) - 1));
    // A break (to_next) goes to the point after the loop, a continue to the block that starts the
    // next round.
    object destination = to_next ? loop->next_block : loop->loop_block;
    object crossed = loop->exceptions;  // copied before the descriptor can go (marking a position runs interpreter code)
    mark_position(self, node);
    leave_through_finally_clauses(flow, crossed, destination);
    flow->block = py::none();
    return borrow(node.ptr());
}

}  // namespace

void bind_exit_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    // A with statement opens no blocks of its own here; its three parts are walked in the order
    // they run.
    tb.method("visit_WithStatNode(self, node)", [](Self* self, Call& c) {
        for (auto name : {S(strs::manager), S(strs::enter_call), S(strs::body)}) dispatch(self, attr(c[1], name));
        return borrow(c[1].ptr());
    });
    tb.method("visit_TryExceptStatNode(self, node)", [](Self* self, Call& c) { return try_except(self, c[1]); });
    tb.method("visit_TryFinallyStatNode(self, node)", [](Self* self, Call& c) { return try_finally(self, c[1]); });
    tb.method("visit_RaiseStatNode(self, node)", [](Self* self, Call& c) { return raise_statement(self, c[1]); });
    tb.method("visit_ReraiseStatNode(self, node)", [](Self* self, Call& c) { return reraise_statement(self, c[1]); });
    tb.method("visit_ReturnStatNode(self, node)", [](Self* self, Call& c) { return return_statement(self, c[1]); });
    tb.method("visit_BreakStatNode(self, node)", [](Self* self, Call& c) { return loop_exit(self, c[1], true); });
    tb.method("visit_ContinueStatNode(self, node)", [](Self* self, Call& c) { return loop_exit(self, c[1], false); });
}

}  // namespace tarnis::riverine
