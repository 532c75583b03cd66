// Handlers of ControlFlowAnalysis for the match statement: the blocks of the subject, of each case's pattern,
// bindings, guard and body, the no-match edge and the point after the statement; patterns without their captures.
#include "Riverine/analysis_pass.h"

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;

// The two kinds of case that match_statement tells apart: ordinary ones with a pattern, and
// substituted ones of which only the body is walked.
struct CaseClasses {
    object ordinary, substituted;
};

CaseClasses import_case_classes() {
    object fromlist = py::make_tuple(S(strs::MatchCaseNode), S(strs::SubstitutedMatchCaseNode));
    // Level 1 makes this a relative import, resolved through the package information in the
    // module's globals.
    object bexandor = steal(PyImport_ImportModuleLevel("Bexandor", mod().dict.ptr(), nullptr, fromlist.ptr(), 1));
    object ordinary = import_from(bexandor, S(strs::MatchCaseNode));
    return {ordinary, import_from(bexandor, S(strs::SubstitutedMatchCaseNode))};
}

object match_statement(Self* self, handle node) {
    CaseClasses classes = import_case_classes();
    dispatch(self, attr(node, S(strs::subject)));
    HeldFlow flow = current_flow(self);
    object next = free_block(flow);
    // Taken after the subject's dispatch, which may have moved the current block. It is where the
    // patterns of ordinary cases branch from.
    object orig_parent = flow->block;
    // The end of a guard still waiting for its failure edge, or None. The edge can be added only
    // once the next case's block exists.
    object guard_block = py::none();
    for (handle match_case : members(attr(node, S(strs::cases)))) {
        if (is_instance_of(match_case, classes.ordinary)) {
            // Ordinary cases are siblings under orig_parent. If the first has a guard, its end
            // leads both to its own body and, when the guard fails, to the second case's block.
            object case_block = block_under(flow, orig_parent);
            if (truth(guard_block)) block_add_child(guard_block, case_block);
            dispatch(self, attr(match_case, S(strs::pattern)));
            next_block(flow);
            object bindings = attr(match_case, S(strs::target_assignments));
            if (truth(bindings)) dispatch(self, bindings);
            object guard = attr(match_case, S(strs::guard));
            if (truth(guard)) {
                next_block(flow);
                dispatch(self, guard);
                guard_block = flow->block;
            } else {
                guard_block = py::none();
            }
            next_block(flow);
            dispatch(self, attr(match_case, S(strs::body)));
            link(flow->block, next);
        } else if (is_instance_of(match_case, classes.substituted)) {
            object case_block = next_block(flow);
            if (truth(guard_block)) {
                block_add_child(guard_block, case_block);
                // Cleared once the edge is added, so a later case does not get it again.
                guard_block = py::none();
            }
            dispatch(self, attr(match_case, S(strs::body)));
            // Later cases, and the no-match edge, now start from the end of this body.
            orig_parent = flow->block;
        } else if (mod().debug) {
            assertion_about(match_case);
        }
    }
    // A guard on the last case has no further case to fall to, so its failure leads past the
    // statement.
    if (truth(guard_block)) block_add_child(guard_block, next);
    link(orig_parent, next);
    finish_join(flow, next);
    return borrow(node.ptr());
}

}  // namespace

void bind_match_handlers(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    tb.method("visit_MatchNode(self, node)", [](Self* self, Call& c) { return match_statement(self, c[1]); });
    tb.method("visit_PatternNode(self, node)", [](Self* self, Call& c) {
        // The capture targets are left out because match_statement visits the case's
        // target_assignments separately, in a block after the pattern.
        visit_children_except(self, c[1], name_list({S(strs::as_targets), S(strs::target),
                                                     S(strs::double_star_capture_target)}));
        return borrow(c[1].ptr());
    });
}

}  // namespace tarnis::riverine
