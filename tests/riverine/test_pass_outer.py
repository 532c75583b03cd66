"""What the analysis does with bad input from the outer compiler, with assertions on and under -O, and the handler
methods it offers."""

import pytest
from flow_reference import Entry
from test_pass_assignments import ConstNode, DelStatNode, NameNode, OddAssignment
from test_pass_branches import CondExprNode, RepeatUntilNode, assign, body, read, use
from test_pass_loops import iterator
from test_pass_run import DIRECTIVES, Scope, StatListNode, function

from Tarnis.Compiler import Bexandor, Sarkelin, Tulvane, Vostrane
from Tarnis.Compiler.Pimbrell import ModuleNode


class ExprStatNode(ConstNode):
    child_attrs = ["expr"]


class PyClassDefNode(ConstNode):
    child_attrs = ["body"]
    doc_node = None


class OddCase(Bexandor.MatchCaseBaseNode):
    def __repr__(self):
        return "<odd case>"


class ForInStatNode(ConstNode):
    """Named like the loop class but not derived from any loop class of the outer compiler."""

    child_attrs = ["iterator", "body"]


class NotAnIterator(Sarkelin.ScopedExprNode):
    child_attrs = ["operand"]

    def __repr__(self):
        return "<not an iterator>"


def analyse(R, *stats, entries=(), directives=None):
    """Runs the pass over `def f(): <stats>`; gives what happened: "ok", or the error that ended the pass."""
    Vostrane.issued.clear()
    node = function("f", *stats)
    node.local_scope.entries.update({e.name: e for e in entries})
    module = ModuleNode(scope=Scope("mod"), body=StatListNode(stats=[node]),
                        directives=dict(DIRECTIVES) if directives is None else directives)
    try:
        R.ControlFlowAnalysis(None)(module)
    except Exception as e:
        cause = e.__cause__ or e.__context__ if isinstance(e, Vostrane.CompilerCrash) else e
        return f"{type(cause).__name__}: {cause}"
    return "ok"


def generic_loop(R):
    return analyse(R, RepeatUntilNode())


def unhandled_assignment(R):
    return analyse(R, OddAssignment(lhs=ConstNode(), rhs=ConstNode()))


def not_an_iterator(R):
    c = Entry("c", is_arg=True)
    outcome = analyse(R, ExprStatNode(expr=NotAnIterator(None, operand=read(c), expr_scope=None)), entries=[c])
    return f"{outcome}; operand read {len(c.cf_references)}"


def unknown_iterator_scope(R):
    return analyse(R, ExprStatNode(expr=iterator(ConstNode(), Scope("nowhere"))))


def unresolvable_class_target(R):
    target = NameNode(Entry("C"))
    node = PyClassDefNode(target=target, classobj=ConstNode(), scope=Scope("C"), body=body())
    return analyse(R, node)


def del_without_entry(R):
    name = NameNode(Entry("ghost"))
    name.entry = None
    return analyse(R, DelStatNode(args=[name]))


def missing_directive(R):
    directives = {k: v for k, v in DIRECTIVES.items() if k != "control_flow.dot_output"}
    return analyse(R, directives=directives)


def case_of_neither_class(R):
    x = Entry("x")
    later = Bexandor.MatchCaseNode(pattern=Bexandor.PatternNode(), target_assignments=assign(x), body=body())
    outcome = analyse(R, Bexandor.MatchNode(subject=ConstNode(), cases=[OddCase(), later]), entries=[x])
    return f"{outcome}; later case bound {len(x.cf_assignments)}"


def loop_of_no_loop_class(R):
    target = NameNode(Entry("i"))
    node = ForInStatNode(iterator=iterator(ConstNode()), target=target, item=ConstNode(), body=body(),
                         else_clause=None)
    outcome = analyse(R, node, entries=[target.entry])
    return f"{outcome}; target bound {len(target.entry.cf_assignments)}"


def wrong_operand_count(R):
    node = CondExprNode(condition=ConstNode(), true_val=ConstNode(), false_val=ConstNode())
    node.subexprs = ["condition"]
    return analyse(R, ExprStatNode(expr=node))


BAD_INPUT = {f.__name__: f for f in [
    generic_loop, unhandled_assignment, not_an_iterator, unknown_iterator_scope, unresolvable_class_target,
    del_without_entry, missing_directive, case_of_neither_class, loop_of_no_loop_class, wrong_operand_count]}

ODD_ASSIGNMENT = f"InternalError: Unhandled assignment node {OddAssignment}"
NO_GRAPH = "InternalError: No control flow graph for the scope of a scoped expression"
NO_LOOKUP = "AttributeError: 'NoneType' object has no attribute 'is_anonymous'"
MISSING_KEY = "KeyError: 'control_flow.dot_output'"
LOOP_TYPE = f"AssertionError: {ForInStatNode}; target bound 0"

# name: (with assertions, under -O)
EXPECTED = {
    "generic_loop": ("InternalError: Generic loops are not supported",) * 2,
    "unhandled_assignment": (ODD_ASSIGNMENT, ODD_ASSIGNMENT),
    "not_an_iterator": ("AssertionError: <not an iterator>; operand read 0", "ok; operand read 1"),
    "unknown_iterator_scope": ("AssertionError: ", NO_GRAPH),
    "unresolvable_class_target": (NO_LOOKUP, NO_LOOKUP),
    "del_without_entry": ("ok", "ok"),
    "missing_directive": (MISSING_KEY, MISSING_KEY),
    "case_of_neither_class": ("AssertionError: <odd case>; later case bound 0", "ok; later case bound 1"),
    "loop_of_no_loop_class": (LOOP_TYPE, "ok; target bound 0"),
    "wrong_operand_count": ("AssertionError: ", "ok"),
}


_optimised = {}


@pytest.fixture
def optimised_outcomes(python_child):
    """Every bad-input case run once in a child interpreter under -O."""
    if not _optimised:
        code = """
import test_pass_outer as cases
import Tarnis.Compiler.Riverine as R
for name, case in cases.BAD_INPUT.items():
    print(name, "=>", case(R))
"""
        lines = python_child(code, "-O").stdout.splitlines()
        _optimised.update(line.split(" => ", 1) for line in lines if " => " in line)
    return _optimised


@pytest.mark.parametrize("name", EXPECTED)
def test_bad_input_with_assertions(R, name):
    assert BAD_INPUT[name](R) == EXPECTED[name][0]


@pytest.mark.parametrize("name", EXPECTED)
def test_bad_input_under_O(optimised_outcomes, name):
    assert optimised_outcomes[name] == EXPECTED[name][1]


def test_match_imports_its_case_classes_at_each_call(R, monkeypatch):
    x = Entry("x")
    monkeypatch.delattr(Bexandor, "SubstitutedMatchCaseNode")
    outcome = analyse(R, Bexandor.MatchNode(subject=read(Entry("s", is_arg=True)), cases=[]), use(x), entries=[x])
    assert outcome == "ImportError: cannot import name 'SubstitutedMatchCaseNode' from 'Tarnis.Compiler.Bexandor'"
    assert x.cf_references == []


def test_reported_errors_let_the_analysis_go_on(R):
    class ParallelRangeNode(Tulvane.ParallelRangeNode):
        pass

    s, y, i = Entry("s"), Entry("y"), Entry("i")
    loop = ParallelRangeNode(target=NameNode(i), args=[], iterator=iterator(ConstNode()), body=body(use(s)),
                             assigned_nodes=[NameNode(s)], assignments={s: (None, True)})
    assert analyse(R, assign(s), loop, use(y), entries=[s, y, i]) == "ok"
    texts = [r[2] for r in Vostrane.issued]
    assert "Cannot read reduction variable in loop body" in texts
    assert "local variable 'y' referenced before assignment" in texts     # statements after the error still checked


HANDLERS = [
    "find_in_stack", "visit_ModuleNode", "visit_FuncDefNode", "visit_DefNode", "visit_GeneratorBodyDefNode",
    "visit_CTypeDefNode", "mark_assignment", "mark_position", "visit_FromImportStatNode",
    "visit_AssignmentExpressionNode", "visit_AssignmentNode", "visit_SingleAssignmentNode",
    "visit_CascadedAssignmentNode", "visit_ParallelAssignmentNode", "visit_InPlaceAssignmentNode", "visit_DelStatNode",
    "visit_CArgDeclNode", "visit_NameNode", "visit_StatListNode", "visit_Node", "visit_SizeofVarNode",
    "visit_TypeidNode", "visit_IfStatNode", "visit_MatchNode", "visit_PatternNode", "visit_AssertStatNode",
    "visit_WhileStatNode", "mark_forloop_target", "mark_parallel_forloop_assignment", "visit_AsyncForStatNode",
    "visit_ForInStatNode", "_delete_privates", "visit_ParallelRangeNode", "visit_ParallelWithBlockNode",
    "visit_ForFromStatNode", "visit_LoopNode", "visit_WithTargetAssignmentStatNode", "visit_WithStatNode",
    "visit_TryExceptStatNode", "visit_TryFinallyStatNode", "visit_RaiseStatNode", "visit_ReraiseStatNode",
    "visit_ReturnStatNode", "visit_BreakStatNode", "visit_ContinueStatNode", "visit_ComprehensionNode",
    "visit_ScopedExprNode", "visit_PyClassDefNode", "visit_CClassDefNode", "visit_AmpersandNode",
    "visit_BoolBinopNode", "visit_CondExprNode"]


def test_handler_methods_in_order(R):
    own = [n for n in vars(R.ControlFlowAnalysis) if not n.startswith("__")]
    assert own == HANDLERS
