// Handlers of ControlFlowAnalysis for what binds, unbinds or reads a name: assignments of every form, from-imports,
// C argument declarations, del statements and name references.
#include "Riverine/analysis_pass.h"
#include "tarnis/overrides.h"

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;
using py::literals::operator""_a;

// The node's own entry when true, else the scope's look-up of its name.
object entry_of(Self* self, handle node) {
    // The look-up by name runs when the node has no entry yet, and it can itself come back with
    // nothing, so callers test the result before using it.
    object entry = attr_of<strs::entry>(node);
    if (truth(entry)) return entry;
    object env = self->env;
    return call_method(env, S(strs::lookup), attr(node, S(strs::name)));
}

// self.mark_assignment(lhs, rhs, assignment_type=kind): looked up by name, and run directly while it is the type's own.
void mark_by_name(Self* self, handle lhs, handle rhs, handle kind) {
    object held = self_object(self);
    // An override found here is called with the kind as a keyword. Without one, the C++ function
    // runs directly under run_own, with the same arguments and None for the one left out.
    object f = find_override(held, priv().control_flow_analysis, S(strs::mark_assignment),
                             priv().analysis_mark_assignment);
    if (f) f(lhs, rhs, "assignment_type"_a = kind);
    else run_own(priv().analysis_mark_assignment, [&] { mark_assignment(self, lhs, rhs, py::none(), kind); });
}

object assignment_kind(const char* name) { return attr(mod().global(S(strs::AssignmentType)), py::str(name)); }

void report(handle pos, handle message) { call(priv().error, pos, message); }

object single(Self* self, handle node) {
    // The value is visited before the target is marked, so in "x = x + 1" the read of x is
    // recorded against the earlier binding.
    dispatch(self, attr_of<strs::rhs>(node));
    mark_by_name(self, attr_of<strs::lhs>(node), attr_of<strs::rhs>(node),
                 self->in_assignment_expression ? assignment_kind("AssignmentExpression") : py::none());
    return borrow(node.ptr());
}

object cascaded(Self* self, handle node) {
    object rhs = attr(node, S(strs::rhs));
    dispatch(self, rhs);
    // For "a = b = f()" the value is visited once above, and the same rhs node is then recorded
    // for each target in turn.
    for (handle target : members(attr(node, S(strs::lhs_list)))) mark_assignment(self, target, rhs, py::none(), py::none());
    return borrow(node.ptr());
}

object parallel(Self* self, handle node) {
    object collector = call(type_object(priv().assignment_collector));
    call_method(collector, S(strs::visitchildren), node);
    // The collector gathers pairs while it walks the children: item 0 is the target, item 1 the
    // value.
    object pairs = members(reinterpret_cast<AssignmentCollectorObject*>(collector.ptr())->assignments);
    // Every value is visited before the first target is marked. In "a, b = b, a" both reads
    // therefore see the old bindings; one loop doing both steps would let the read of a see the
    // new one.
    for (handle pair : pairs) dispatch(self, steal(PySequence_GetItem(pair.ptr(), 1)));
    object kind = assignment_kind("Parallel");
    for (handle pair : pairs)
        mark_by_name(self, steal(PySequence_GetItem(pair.ptr(), 0)), steal(PySequence_GetItem(pair.ptr(), 1)), kind);
    return borrow(node.ptr());
}

// Only the target's own read is exempt from the reduction check: the flag is set while the target is visited and
// clear while the other children are.
object in_place(Self* self, handle node) {
    object lhs_only = name_list({S(strs::lhs)});
    self->in_inplace_assignment = true;
    visit_all_children(self, node, lhs_only);
    self->in_inplace_assignment = false;
    visit_children_except(self, node, lhs_only);
    object folder = self->constant_folder;
    // The recorded value of "x += 1" is the folded node for x + 1, not the bare right-hand side.
    // It is marked after the visits, so the target's own read comes before its new binding.
    object folded = call(folder, call_method(node, S(strs::create_binop_node)));
    mark_assignment(self, attr(node, S(strs::lhs)), folded, py::none(), py::none());
    return borrow(node.ptr());
}

object assignment_expression(Self* self, handle node) {
    // The former value is put back instead of false, so that an assignment expression nested in
    // another leaves the flag set for the rest of the outer one.
    bool outer = self->in_assignment_expression;
    self->in_assignment_expression = true;
    visit_all_children(self, node, handle());
    self->in_assignment_expression = outer;
    return borrow(node.ptr());
}

object from_import(Self* self, handle node) {
    for (handle item : members(attr(node, S(strs::items)))) {
        object name = steal(PySequence_GetItem(item.ptr(), 0));
        // Each item pairs an imported name with its target. A star import names no single target,
        // so it is skipped; other targets are marked with None as their value.
        if (!equal(name, S(strs::star))) mark_assignment(self, steal(PySequence_GetItem(item.ptr(), 1)), py::none(), py::none(), py::none());
    }
    visit_all_children(self, node, handle());
    return borrow(node.ptr());
}

object c_argument(Self* self, handle node) {
    object env = self->env;
    object entry = call_method(env, S(strs::lookup), attr_of<strs::name>(node));
    // An argument name the scope does not know is left unrecorded.
    if (!truth(entry)) return borrow(node.ptr());
    // An argument has no value node, so a typed placeholder stands for it, built from the entry's
    // type and the opposite of the not_none flag.
    object rhs = typed_expr(attr_of<strs::type>(entry), !flag_of<strs::not_none>(node), py::none());
    HeldFlow flow = current_flow(self);
    steal(flow->vtab->mark_argument(flow_ptr(flow), node.ptr(), rhs.ptr(), entry.ptr(), 0));
    return borrow(node.ptr());
}

object deletion(Self* self, handle node) {
    bool keep_quiet = truth(attr(node, S(strs::ignore_nonexisting)));
    for (handle arg : members(attr(node, S(strs::args)))) {
        if (!truth(attr(arg, S(strs::is_name)))) {
            // A target such as a[0] unbinds no name; it is visited for the names it reads, and no
            // deletion is recorded.
            dispatch(self, arg);
            continue;
        }
        object entry = entry_of(self, arg);
        if (!truth(entry)) continue;  // a name the scope does not know: nothing to record
        // Deleting a name shared with a nested scope is reported, but the loop goes on and still
        // records the deletion, so later targets are handled too.
        if (truth(attr(entry, S(strs::in_closure))) || truth(attr(entry, S(strs::from_closure)))) {
            object message = steal(PyUnicode_Format(S(strs::msg_delete_in_nested_scope).ptr(),
                                                    py::make_tuple(attr(entry, S(strs::name))).ptr()));
            report(attr(arg, S(strs::pos)), message);
        }
        // Visiting the name counts as a read of it. With ignore_nonexisting set that read is left
        // out, and the deletion alone is recorded.
        if (!keep_quiet) dispatch(self, arg);
        // Fetched after the visit, so the deletion lands after the read in the flow.
        HeldFlow flow = current_flow(self);
        steal(flow->vtab->mark_deletion(flow_ptr(flow), arg.ptr(), entry.ptr(), 0));
    }
    return borrow(node.ptr());
}

object name_reference(Self* self, handle node) {
    HeldFlow flow = current_flow(self);
    // Without a live block the reference is in unreachable code: it is not recorded, and the
    // reduction check below is skipped as well.
    if (!block_live(flow)) return borrow(node.ptr());
    object entry = entry_of(self, node);
    if (!truth(entry)) return borrow(node.ptr());
    steal(flow->vtab->mark_reference(flow_ptr(flow), node.ptr(), entry.ptr(), 0));
    object reductions = self->reductions;  // hashing the entry runs interpreter code
    int reduction = PySet_Contains(reductions.ptr(), entry.ptr());
    // A negative result means that the membership test itself failed, for example when hashing
    // raised; the Python error is passed on.
    if (reduction < 0) throw_error();
    // A reduction variable may be read as the target of an in-place assignment such as "s += x"; a
    // plain read of it is reported at the name's position. The reference has been recorded by then
    // in both cases.
    if (reduction && !self->in_inplace_assignment) report(attr(node, S(strs::pos)), S(strs::msg_reduction_read));
    return borrow(node.ptr());
}

[[noreturn]] void unhandled_assignment(handle node) {
    // The message names the node's type, which shows which assignment class has no handler of its
    // own.
    object text = steal(PyObject_Str(type_object(Py_TYPE(node.ptr())).ptr()));
    object message = steal(PyUnicode_Format(S(strs::msg_unhandled_assignment).ptr(), py::make_tuple(text).ptr()));
    internal_error(message);
}

}  // namespace

// Ties each handler to its visit method. Argument 1 of the call is the node, as argument 0 is
// self.
void bind_assignment_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("visit_FromImportStatNode(self, node)", [](Self* self, Call& c) { return from_import(self, c[1]); });
    tb.method("visit_AssignmentExpressionNode(self, node)",
              [](Self* self, Call& c) { return assignment_expression(self, c[1]); });
    // The handler for the general assignment class raises an internal error, so an assignment form
    // without a more specific handler stops the analysis and does not pass unrecorded.
    tb.method("visit_AssignmentNode(self, node)", [](Self*, Call& c) -> object { unhandled_assignment(c[1]); });
    tb.method("visit_SingleAssignmentNode(self, node)", [](Self* self, Call& c) { return single(self, c[1]); });
    tb.method("visit_CascadedAssignmentNode(self, node)", [](Self* self, Call& c) { return cascaded(self, c[1]); });
    tb.method("visit_ParallelAssignmentNode(self, node)", [](Self* self, Call& c) { return parallel(self, c[1]); });
    tb.method("visit_InPlaceAssignmentNode(self, node)", [](Self* self, Call& c) { return in_place(self, c[1]); });
    tb.method("visit_DelStatNode(self, node)", [](Self* self, Call& c) { return deletion(self, c[1]); });
    tb.method("visit_CArgDeclNode(self, node)", [](Self* self, Call& c) { return c_argument(self, c[1]); });
    tb.method("visit_NameNode(self, node)", [](Self* self, Call& c) { return name_reference(self, c[1]); });
}

void bind_with_target_handler(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("visit_WithTargetAssignmentStatNode(self, node)", [](Self* self, Call& c) {
        // The value bound by "with a as b" is the result of entering the context, so the target is
        // marked with the enter call and not with the expression a. Neither node is visited here.
        object enter = attr(attr(c[1], S(strs::with_node)), S(strs::enter_call));
        mark_assignment(self, attr(c[1], S(strs::lhs)), enter, py::none(), py::none());
        return borrow(c[1].ptr());
    });
}

}  // namespace tarnis::riverine
