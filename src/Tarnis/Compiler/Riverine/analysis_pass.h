// Operations of ControlFlowAnalysis that its handlers share.
#pragma once

#include "Riverine/analysis_objects.h"

namespace tarnis::riverine {

ControlFlowAnalysisImpl* analysis(handle self);
ControlFlowObject* current_flow(ControlFlowAnalysisImpl* self);
PyObject* as_ptr(ControlFlowAnalysisImpl* self);
bool block_live(ControlFlowObject* flow);
object next_block(ControlFlowObject* flow);
object directive(ControlFlowAnalysisImpl* self, handle key);
object typed_expr(handle type, bool may_be_none, handle pos);
void check_graph(ControlFlowAnalysisImpl* self, handle flow);

// Dispatches a node through the inherited _visit slot.
object dispatch(ControlFlowAnalysisImpl* self, handle node);
// The transform's visitchildren; attrs, when given, a list of child names.
void visit_all_children(ControlFlowAnalysisImpl* self, handle node, handle attrs);

void mark_position(ControlFlowAnalysisImpl* self, handle node);
void mark_assignment(ControlFlowAnalysisImpl* self, handle lhs, handle rhs, handle rhs_scope, handle assignment_type);

}  // namespace tarnis::riverine
