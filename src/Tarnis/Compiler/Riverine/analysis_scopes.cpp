// Handlers of ControlFlowAnalysis for the constructs that open a scope inside a graph: comprehensions, scoped
// iterator expressions, class bodies of both kinds; and the address-of operator.
#include "Riverine/analysis_pass.h"

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;

// Changes the scope but not the graph: the loop's names are looked up in expr_scope, while its
// blocks and assignments join the enclosing graph. Hence only the scope is taken from the popped
// pair. Without an expr_scope the loop runs in the current scope.
object comprehension(Self* self, handle node) {
    object expr_scope = attr(node, S(strs::expr_scope));
    bool scoped = truth(expr_scope);
    if (scoped) {
        push_scope(self, self->env);
        self->env = expr_scope;
    }
    dispatch(self, attr(node, S(strs::loop)));
    if (scoped) self->env = pop_scope(self).first;
    return borrow(node.ptr());
}

bool is_iterator(handle node) {
    for (handle name : {S(strs::IteratorNode), S(strs::AsyncIteratorNode)})
        if (is_instance_of(node, attr(priv().Sarkelin, name))) return true;
    return false;
}

// Walks the iterator in the graph of the scope it belongs to, which may be an enclosing one. Say
// generator g with graph F2 sits in function f with graph F1, and expr_scope is f: (g, F2) is
// pushed, the search passes it and finds (f, F1), the children are walked in F1, and then g and F2
// return.
object scoped_expression(Self* self, handle node) {
    if (mod().debug && !is_iterator(node)) assertion_about(node);
    object expr_scope = attr(node, S(strs::expr_scope));
    bool scoped = truth(expr_scope);
    if (scoped) {
        push_scope(self, self->env);
        object found = call_method(self_object(self), S(strs::find_in_stack), expr_scope);
        expect_exact(found, priv().control_flow, true);
        // Without assertions find_in_stack answers None for a scope it does not know; the walk never goes on without
        // a graph.
        if (found.is_none()) internal_error(S(strs::msg_no_graph_for_scope));
        self->flow = found;
        self->env = expr_scope;
    }
    visit_all_children(self, node, handle());
    if (scoped) std::tie(self->env, self->flow) = pop_scope(self);
    return borrow(node.ptr());
}

// The bases, metaclass and other class arguments are walked in the enclosing scope before the
// class name is bound there. The body then gets its own scope but stays in the same graph, between
// two block boundaries.
object python_class(Self* self, handle node) {
    visit_all_children(self, node, name_list({S(strs::dict), S(strs::metaclass), S(strs::mkw), S(strs::bases),
                                              S(strs::class_result)}));
    HeldFlow flow = current_flow(self);
    object target = attr(node, S(strs::target));
    object env = self->env;
    // Looked up before self->env changes, so the class name resolves in the scope that holds the
    // class statement.
    object entry = call_method(env, S(strs::lookup), attr(target, S(strs::name)));
    steal(flow->vtab->mark_assignment(flow_ptr(flow), target.ptr(), attr(node, S(strs::classobj)).ptr(), entry.ptr(),
                                      0, nullptr));
    push_scope(self, self->env);
    self->env = attr(node, S(strs::scope));
    next_block(flow);
    object doc_node = attr(node, S(strs::doc_node));
    // A docstring counts as an assignment at the top of the body, with a placeholder as its value.
    if (truth(doc_node))
        steal(flow->vtab->mark_assignment(flow_ptr(flow), doc_node.ptr(), priv().placeholder_rhs_expr.ptr(),
                                          attr(doc_node, S(strs::entry)).ptr(), 0, nullptr));
    visit_all_children(self, node, name_list({S(strs::body)}));
    // Fetched again, since walking the body may have replaced the graph.
    HeldFlow body_flow = current_flow(self);
    next_block(body_flow);
    self->env = pop_scope(self).first;
    return borrow(node.ptr());
}

object c_class(Self* self, handle node) {
    // Pushes the class's own scope, not the current one, so find_in_stack can match it while the
    // body is walked. Neither self->env nor self->flow is changed, which is why the popped pair is
    // dropped.
    push_scope(self, attr(node, S(strs::scope)));
    visit_all_children(self, node, handle());
    pop_scope(self);
    return borrow(node.ptr());
}

object address_of(Self* self, handle node) {
    object operand = attr(node, S(strs::operand));
    // Code holding the address may write through it, so &x counts as an assignment of an unknown
    // value to x. It is marked before the operand is walked, so the use of x that follows already
    // has an assignment ahead of it.
    if (truth(attr(operand, S(strs::is_name))))
        mark_assignment(self, operand, priv().placeholder_rhs_expr, py::none(), py::none());
    visit_all_children(self, node, handle());
    return borrow(node.ptr());
}

}  // namespace

void bind_scope_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("visit_ComprehensionNode(self, node)", [](Self* self, Call& c) { return comprehension(self, c[1]); });
    tb.method("visit_ScopedExprNode(self, node)", [](Self* self, Call& c) { return scoped_expression(self, c[1]); });
    tb.method("visit_PyClassDefNode(self, node)", [](Self* self, Call& c) { return python_class(self, c[1]); });
    tb.method("visit_CClassDefNode(self, node)", [](Self* self, Call& c) { return c_class(self, c[1]); });
    tb.method("visit_AmpersandNode(self, node)", [](Self* self, Call& c) { return address_of(self, c[1]); });
}

}  // namespace tarnis::riverine
