// Handlers of ControlFlowAnalysis for the for loops (for-in, async for, for-from) and the assignments of a for-in
// loop's target, with the values a range, reversed or enumerate header gives the loop variable.
#include "Riverine/analysis_pass.h"

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;

bool is_outer_class(handle obj, handle module, handle class_name) {
    return is_instance_of(obj, attr(module, class_name));
}

void mark(Self* self, handle lhs, handle rhs, handle rhs_scope) { mark_assignment(self, lhs, rhs, rhs_scope, py::none()); }

object item_at(handle sequence, Py_ssize_t i) { return steal(PySequence_GetItem(sequence.ptr(), i)); }

// The first two elements of a sequence (fewer when it is shorter), then the folded first + third when there is a
// third: the values a range header gives its loop variable.
void mark_range_values(Self* self, handle pos, handle target, handle args, handle rhs_scope) {
    // range(5) marks 5, range(1, 10) marks 1 and 10, and range(1, 10, 2) marks 1, 10 and the
    // folded sum 3. These values serve to describe the variable and are not the exact sequence it
    // runs through.
    object first_two = steal(PySequence_GetSlice(args.ptr(), 0, 2));
    for (handle value : members(first_two)) mark(self, target, value, rhs_scope);
    if (length(args) > 2) mark(self, target, folded_sum(self, pos, item_at(args, 0), item_at(args, 2)), rhs_scope);
}

// The function name of a call `name(...)` without a bound self, or a null object.
object called_name(handle sequence) {
    // The null object tests false, so callers can test the name in the if that declares it.
    if (!is_outer_class(sequence, priv().Sarkelin, S(strs::SimpleCallNode))) return object();
    if (!attr(sequence, S(strs::self)).is_none()) return object();
    object function = attr(sequence, S(strs::function));
    if (!truth(attr(function, S(strs::is_name)))) return object();
    return attr(function, S(strs::name));
}

object mark_forloop_target(Self* self, handle node) {
    object iterator = attr(node, S(strs::iterator));
    object sequence = attr(iterator, S(strs::sequence));
    object target = attr(node, S(strs::target));
    object rhs_scope = attr(iterator, S(strs::expr_scope));
    // The fallback to env serves only the look-ups below; the marks still receive rhs_scope as the
    // node holds it.
    object scope = truth(rhs_scope) ? rhs_scope : self->env;

    if (object name = called_name(sequence)) {
        object entry = call_method(scope, S(strs::lookup), name);
        // Unwrapping applies only when the name is unknown in the scope or is the builtin. A
        // user's own function called reversed or enumerate keeps its call as the sequence.
        if (!truth(entry) || truth(attr(entry, S(strs::is_builtin)))) {
            object args = attr(sequence, S(strs::args));
            if (equal(name, S(strs::reversed)) && length(args) == 1) {
                // The argument takes the place of the call, so reversed(range(1, 10, 2)) is
                // treated below like the range itself and marks 1, 10 and 3.
                sequence = item_at(args, 0);
            } else if (equal(name, S(strs::enumerate)) && length(args) == 1 &&
                       truth(attr(target, S(strs::is_sequence_constructor))) &&
                       length(attr(target, S(strs::args))) == 2) {
                object arg = item_at(args, 0);
                // The enumerate header is split only for a two-part target over a plain name whose
                // inferred type is builtin. Otherwise the whole target is marked with the loop's
                // item.
                if (truth(attr(arg, S(strs::is_name))) &&
                    truth(attr(call_method(arg, S(strs::infer_type), scope), S(strs::is_builtin_type)))) {
                    object elements = attr(target, S(strs::args));
                    py::dict fields;
                    fields[S(strs::value)] = S(strs::ssize_max_text);
                    fields[S(strs::type)] = attr(priv().Kandrel, S(strs::c_py_ssize_t_type));
                    // The counter is marked with an integer node built with the Py_ssize_t type,
                    // since no expression in the source gives its value.
                    object counter = steal(PyObject_Call(attr(priv().Sarkelin, S(strs::IntNode)).ptr(),
                                                         py::make_tuple(attr(target, S(strs::pos))).ptr(),
                                                         fields.ptr()));
                    mark(self, item_at(elements, 0), counter, rhs_scope);
                    // The rest of the function then works as if the loop ran over the argument
                    // with the second target alone.
                    target = item_at(elements, 1);
                    sequence = arg;
                }
            }
        }
    }

    // The name is worked out afresh, because sequence may have been replaced above.
    if (object name = called_name(sequence)) {
        if (equal(name, S(strs::range)) || equal(name, S(strs::xrange))) {
            object entry = call_method(scope, S(strs::lookup), name);
            // The name must resolve to the very range type object, compared by identity. A rebound
            // range falls through to the general mark, which uses the loop's item.
            if (truth(entry) && truth(attr(entry, S(strs::is_type))) &&
                attr(entry, S(strs::type)).is(attr(priv().Wendrasp, S(strs::range_type)))) {
                mark_range_values(self, attr(node, S(strs::pos)), target, attr(sequence, S(strs::args)), rhs_scope);
                return py::none();
            }
        }
    }
    mark(self, target, attr(node, S(strs::item)), rhs_scope);
    return py::none();
}

void record_loop_target(Self* self, handle node) {
    handle tulvane = priv().Tulvane;
    if (is_outer_class(node, tulvane, S(strs::ForInStatNode))) {
        // Called as a method on the object, so that an override in a subclass takes effect; the
        // parallel case below does the same.
        call_method(self_object(self), S(strs::mark_forloop_target), node);
    } else if (is_outer_class(node, tulvane, S(strs::AsyncForStatNode))) {
        mark(self, attr(node, S(strs::target)), attr(node, S(strs::item)), py::none());
    } else if (is_outer_class(node, tulvane, S(strs::ParallelRangeNode))) {
        // Outside debug mode a node of any other class falls through this chain, and its target
        // stays unmarked.
        call_method(self_object(self), S(strs::mark_parallel_forloop_assignment), node);
    } else if (mod().debug) {
        assertion_about(type_object(Py_TYPE(node.ptr())));
    }
}

// The body in a block of its own, the loop descriptor popped, the back edge (a for loop has no direct edge to the
// join), then the else clause and the join.
object finish_for_loop(Self* self, ControlFlowObject* flow, handle node, const LoopBlocks& loop, handle parent) {
    // parent is the end of the loop's header and must be taken before this call, which replaces
    // the current block. It is the path on which the loop has no further item, and leads to the
    // else clause or the join.
    next_block(flow);
    dispatch(self, attr(node, S(strs::body)));
    // Popped before the else clause, so that a break there belongs to the enclosing loop.
    call_method(flow->loops, S(strs::pop));
    link(flow->block, loop.condition_block);
    finish_with_else(self, flow, node, parent, loop.join);
    return borrow(node.ptr());
}

object for_in_loop(Self* self, handle node) {
    HeldFlow flow = current_flow(self);
    LoopBlocks loop = open_loop(flow);
    dispatch(self, attr(node, S(strs::iterator)));
    object parent = flow->block;
    next_block(flow);
    // Recorded after next_block, so the assignment lies on the path into the body; the path that
    // leaves from parent does not pass through it.
    record_loop_target(self, node);
    return finish_for_loop(self, flow, node, loop, parent);
}

object for_from_loop(Self* self, handle node) {
    HeldFlow flow = current_flow(self);
    LoopBlocks loop = open_loop(flow);
    object bound1 = attr(node, S(strs::bound1));
    object step = attr(node, S(strs::step));
    // The bounds and the step are visited in the header, before the block for the target and body
    // is opened.
    dispatch(self, bound1);
    dispatch(self, attr(node, S(strs::bound2)));
    if (!step.is_none()) dispatch(self, step);
    object parent = flow->block;
    next_block(flow);
    object target = attr(node, S(strs::target));
    mark(self, target, bound1, py::none());
    // A start of 0 with a step of 2 marks 0 and then the folded sum 2; without a step only the
    // start is marked.
    if (!step.is_none()) mark(self, target, folded_sum(self, attr(node, S(strs::pos)), bound1, step), py::none());
    return finish_for_loop(self, flow, node, loop, parent);
}

}  // namespace

void mark_parallel_range_values(ControlFlowAnalysisImpl* self, handle node) {
    object target = attr(node, S(strs::target));
    object args = attr(node, S(strs::args));
    // With no arguments there is no value to describe the target, so it is marked once with None.
    if (!truth(args)) {
        mark(self, target, py::none(), py::none());
        return;
    }
    mark_range_values(self, attr(node, S(strs::pos)), target, args, py::none());
}

void bind_for_loop_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("mark_forloop_target(self, node)", [](Self* self, Call& c) { return mark_forloop_target(self, c[1]); });
    bind_parallel_target(tb);
    // Forwards by method call, so an overridden visit_ForInStatNode also serves async loops.
    // record_loop_target later tells the two kinds apart by class.
    tb.method("visit_AsyncForStatNode(self, node)", [](Self* self, Call& c) {
        return call_method(self_object(self), S(strs::visit_ForInStatNode), c[1]);
    });
    tb.method("visit_ForInStatNode(self, node)", [](Self* self, Call& c) { return for_in_loop(self, c[1]); });
    bind_parallel_handlers(tb);
    tb.method("visit_ForFromStatNode(self, node)", [](Self* self, Call& c) { return for_from_loop(self, c[1]); });
}

}  // namespace tarnis::riverine
