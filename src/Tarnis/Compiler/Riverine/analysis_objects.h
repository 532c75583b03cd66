// Layouts and C method tables of the two visitor types of Tarnis.Compiler.Riverine.
#pragma once

#include "Riverine/riverine.h"
#include "Visitor/visitor_objects.h"
#include "tarnis/types.h"

#include <memory>

namespace tarnis::riverine {

// AssignmentCollector adds no C-level method: TreeVisitor's seven slots, copied when the module loads.
struct AssignmentCollectorVTable {
    visitor::TreeVisitorVTable base;
};

struct MarkAssignmentOptional {  // n counts the optional values given; the others are None
    int n;
    PyObject* rhs;
    PyObject* rhs_scope;
    PyObject* assignment_type;
};

// TarnisTransform's nine slots, copied when the module loads, then the pass's own two.
struct ControlFlowAnalysisVTable {
    visitor::TarnisTransformVTable base;
    PyObject* (*mark_assignment)(PyObject* self, PyObject* lhs, int skip_dispatch, MarkAssignmentOptional* optional);
    PyObject* (*mark_position)(PyObject* self, PyObject* node, int skip_dispatch);
};

extern AssignmentCollectorVTable assignment_collector_vtable;
extern ControlFlowAnalysisVTable control_flow_analysis_vtable;

struct AssignmentCollectorObject : visitor::TreeVisitorObject {
    object assignments;  // list of (target, right-hand side), or None before __init__

    PyObject* assignments_list() {
        if (!PyList_CheckExact(assignments.ptr())) none_has_no("append");
        return assignments.ptr();
    }
};

struct ControlFlowAnalysisObject : visitor::TarnisTransformObject {
    object gv_ctx;
    object constant_folder;
    object reductions;
    object stack;
    object env;
    object flow;
    object object_expr;
    bool in_inplace_assignment = false;
    bool in_assignment_expression = false;
    // A nested short-circuit operator's failure, raised by the handler when the visitor next calls it.
    std::unique_ptr<py::error_already_set> failure_to_raise;
};

void fill_analysis_slots();
// The Visitor module's C-level exports the pass calls (after the visitor types are imported).
void import_visitor_exports();
void bind_pass_methods(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_assignment_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_with_target_handler(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_exit_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_if_handler(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_assert_and_while_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_match_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_for_loop_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_parallel_target(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_parallel_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_generic_loop_refusal(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
void bind_scope_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);
// mark_parallel_forloop_assignment: the range arguments' values for the loop's target.
void mark_parallel_range_values(struct ControlFlowAnalysisImpl* self, py::handle node);
void bind_short_circuit_handlers(TypeBuilder<struct ControlFlowAnalysisImpl>& tb);

struct AssignmentCollectorImpl : AssignmentCollectorObject {
    AssignmentCollectorImpl() { vtab = &assignment_collector_vtable.base; }
};
struct ControlFlowAnalysisImpl : ControlFlowAnalysisObject {
    ControlFlowAnalysisImpl() { vtab = &control_flow_analysis_vtable.base.base.base; }
};

}  // namespace tarnis::riverine
