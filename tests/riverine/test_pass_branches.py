"""Block shapes of branches, short-circuit operators, while loops and assert."""

import pytest
from flow_reference import Entry
from test_pass_assignments import ConstNode, NameNode, SingleAssignmentNode
from test_pass_run import Node, StatListNode, crash_from, function, messages, run


class IfClauseNode(Node):
    child_attrs = ["condition", "body"]


class IfStatNode(Node):
    child_attrs = ["if_clauses", "else_clause"]


class BoolBinopNode(Node):
    child_attrs = ["operand1", "operand2"]

    @property
    def subexprs(self):
        return ["operand1", "operand2"]


class CondExprNode(Node):
    child_attrs = ["condition", "true_val", "false_val"]
    subexprs = ["condition", "true_val", "false_val"]


class WhileStatNode(Node):
    child_attrs = ["condition", "body", "else_clause"]
    else_clause = None


class AssertStatNode(Node):
    child_attrs = ["condition", "exception"]


class LoopNode(Node):
    pass


class RepeatUntilNode(LoopNode):
    pass


def assign(entry, line=1):
    return SingleAssignmentNode(lhs=NameNode(entry, line=line), rhs=ConstNode())


def read(entry, line=5):
    return NameNode(entry, line=line)


def body(*stats):
    return StatListNode(stats=list(stats))


def analyse(R, *stats, entries=()):
    node = function("f", *stats)
    node.local_scope.entries.update({e.name: e for e in entries})
    run(R, [node])


def use(entry, line=9):
    """A statement reading the entry into a throw-away name."""
    return SingleAssignmentNode(lhs=NameNode(Entry("_sink"), line=line), rhs=read(entry, line))


@pytest.mark.parametrize("branches, else_assigns, verdict", [
    ([True], None, "might"),          # if c: x = 1
    ([True], True, None),              # if c: x = 1 / else: x = 2
    ([True, False], True, "might"),    # elif without an assignment
    ([True, True], True, None),
    ([False], False, "before"),
])
def test_if_joins(R, reports, branches, else_assigns, verdict):
    x, c = Entry("x"), Entry("c", is_arg=True)
    clauses = [IfClauseNode(condition=read(c), body=body(assign(x)) if b else body()) for b in branches]
    else_clause = None if else_assigns is None else (body(assign(x)) if else_assigns else body())
    analyse(R, IfStatNode(if_clauses=clauses, else_clause=else_clause), use(x), entries=[x, c])
    text = " ".join(messages(reports))
    assert ("might be referenced" in text) is (verdict == "might")
    assert ("'x' referenced before" in text) is (verdict == "before")


@pytest.mark.parametrize("make, verdict", [
    # x assigned only inside the second operand of `and`: maybe unassigned afterwards
    (lambda x, c: BoolBinopNode(operand1=read(c), operand2=_walrus(x)), "might"),
    (lambda x, c: CondExprNode(condition=read(c), true_val=_walrus(x), false_val=_walrus(x)), None),
    (lambda x, c: CondExprNode(condition=_walrus(x), true_val=read(c), false_val=read(c)), None),
    (lambda x, c: BoolBinopNode(operand1=BoolBinopNode(operand1=read(c), operand2=_walrus(x)), operand2=read(c)),
     "might"),
])
def test_short_circuit(R, reports, make, verdict):
    x, c = Entry("x"), Entry("c", is_arg=True)
    stat = SingleAssignmentNode(lhs=NameNode(Entry("_r")), rhs=make(x, c))
    analyse(R, stat, use(x), entries=[x, c])
    assert ("might be referenced" in " ".join(messages(reports))) is (verdict == "might")


class AssignmentExpressionNode(Node):
    child_attrs = ["assignment"]


def _walrus(entry):
    return AssignmentExpressionNode(assignment=assign(entry))


@pytest.mark.parametrize("cls", [BoolBinopNode, CondExprNode])
def test_wrong_operand_count(R, reports, cls):
    node = cls(operand1=ConstNode(), operand2=ConstNode(), condition=ConstNode(), true_val=ConstNode(),
               false_val=ConstNode())
    type(node).subexprs = property(lambda self: ["only"])
    try:
        with crash_from(AssertionError, ""):
            analyse(R, SingleAssignmentNode(lhs=NameNode(Entry("r")), rhs=node))
    finally:
        del type(node).subexprs
        if cls is CondExprNode:
            cls.subexprs = ["condition", "true_val", "false_val"]
        else:
            cls.subexprs = property(lambda self: ["operand1", "operand2"])


@pytest.mark.parametrize("condition, else_assigns, verdict", [
    (True, None, "might"), (None, None, "might"), (True, True, None),
])
def test_while(R, reports, condition, else_assigns, verdict):
    x, c = Entry("x"), Entry("c", is_arg=True)
    loop = WhileStatNode(condition=read(c) if condition else None, body=body(assign(x)),
                         else_clause=body(assign(x)) if else_assigns else None)
    analyse(R, loop, use(x), entries=[x, c])
    assert ("might be referenced" in " ".join(messages(reports))) is (verdict == "might")


def test_while_body_reads_value_of_previous_round(R, reports):
    x, c = Entry("x"), Entry("c", is_arg=True)
    analyse(R, WhileStatNode(condition=read(c), body=body(use(x), assign(x))), entries=[x, c])
    # First round unassigned, later rounds assigned: maybe, through the back edge.
    assert "local variable 'x' might be referenced before assignment" in messages(reports)


def test_assert_failure_path(R, reports):
    x, c = Entry("x"), Entry("c", is_arg=True)
    # The message is evaluated only when the test fails: an assignment there may not have happened.
    analyse(R, AssertStatNode(condition=read(c), exception=_walrus(x)), use(x), entries=[x, c])
    assert "local variable 'x' might be referenced before assignment" in messages(reports)


def test_assert_docstring(R):
    assert R.ControlFlowAnalysis.visit_AssertStatNode.__doc__ == (
        "Essentially an if-condition that wraps a RaiseStatNode.\n        ")


def test_generic_loop_refused(R, reports):
    from Tarnis.Compiler.Vostrane import InternalError

    with pytest.raises(Exception) as info:
        analyse(R, RepeatUntilNode())
    chain = [info.value, info.value.__cause__, info.value.__context__]
    assert any(isinstance(e, InternalError) and "Generic loops are not supported" in str(e) for e in chain)
