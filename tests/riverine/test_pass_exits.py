"""Try statements, exits through finally clauses, raise and with."""

import pytest
from flow_reference import Entry
from test_pass_assignments import ConstNode, NameNode, SingleAssignmentNode
from test_pass_branches import WhileStatNode, assign, body, read, use
from test_pass_run import Exploding, Node, crash_from, function, messages, run


class ReturnStatNode(Node):
    child_attrs = ["value"]
    value = None


class BreakStatNode(Node):
    pass


class ContinueStatNode(Node):
    pass


class RaiseStatNode(Node):
    child_attrs = ["exc_type"]
    exc_type = None


class ReraiseStatNode(Node):
    pass


class ExceptClauseNode(Node):
    child_attrs = ["pattern", "target", "body"]
    pattern = target = exc_value = None


class TryExceptStatNode(Node):
    child_attrs = ["body", "except_clauses", "else_clause"]
    else_clause = None


class TryFinallyStatNode(Node):
    child_attrs = ["body", "finally_clause", "finally_except_clause"]


class WithStatNode(Node):
    child_attrs = ["manager", "enter_call", "target", "body"]


def try_finally(inner, *final, except_path=()):
    return TryFinallyStatNode(body=body(*inner), finally_clause=body(*final), finally_except_clause=body(*except_path))


def analyse(R, *stats, entries=()):
    node = function("f", *stats)
    node.local_scope.entries.update({e.name: e for e in entries})
    run(R, [node])


def test_nothing_visited_after_return(R, reports):
    ret = ReturnStatNode()
    later = assign(Entry("y"))
    analyse(R, ret, later, Exploding())
    assert ret.is_terminator is True and not hasattr(later, "is_terminator")


@pytest.mark.parametrize("exit_class", [BreakStatNode, ContinueStatNode])
def test_break_through_two_finally_clauses_reaches_the_outer_one(R, reports, exit_class):
    z, c = Entry("z"), Entry("c", is_arg=True)
    # The outer clause runs only on the way out of the break: its read of z must be seen.
    loop = WhileStatNode(condition=read(c), body=body(try_finally([try_finally([exit_class()])], use(z))))
    analyse(R, loop, entries=[z, c])
    assert "local variable 'z' referenced before assignment" in messages(reports)


def test_return_through_two_finally_clauses(R, reports):
    z = Entry("z")
    analyse(R, try_finally([try_finally([ReturnStatNode()])], use(z)), entries=[z])
    assert "local variable 'z' referenced before assignment" in messages(reports)


def test_chain_stops_at_a_clause_that_cannot_complete(R, reports):
    z = Entry("z")
    # The inner finally clause always raises: the body's return goes no further than that clause.
    analyse(R, try_finally([try_finally([ReturnStatNode()], RaiseStatNode())], use(z)), entries=[z])
    assert "referenced before" not in " ".join(messages(reports))


def test_exit_without_loop_is_passed_over(R, reports):
    with crash_from(LookupError, "visited"):
        analyse(R, BreakStatNode(), Exploding())


def test_try_except_paths(R, reports):
    x, e, c = Entry("x"), Entry("e"), Entry("c", is_arg=True)
    clause = ExceptClauseNode(pattern=[read(c)], target=NameNode(e), exc_value=ConstNode(), body=body(use(e)))
    analyse(R, TryExceptStatNode(body=body(assign(x)), except_clauses=[clause]), use(x), entries=[x, e, c])
    text = messages(reports)
    assert "local variable 'x' might be referenced before assignment" in text
    assert "'e' referenced before" not in " ".join(text) and e.cf_assignments[0].rhs is clause.exc_value


def test_try_body_returning_skips_else(R, reports):
    node = TryExceptStatNode(body=body(ReturnStatNode()), except_clauses=[], else_clause=Exploding())
    analyse(R, node)  # the else clause would fail if visited
    assert node.body.stats[0].is_terminator is True


@pytest.mark.parametrize("protected", [True, False])
def test_raise_marks_its_try_block(R, reports, protected):
    raise_node = RaiseStatNode()
    stat = TryExceptStatNode(body=body(raise_node), except_clauses=[]) if protected else raise_node
    analyse(R, stat)
    assert getattr(raise_node, "in_try_block", None) is (True if protected else None)


def test_reraise_ends_the_block(R, reports):
    node = ReraiseStatNode()
    analyse(R, node, Exploding())
    assert node.is_terminator is True


def test_with_visits_manager_entry_and_body(R, reports):
    m, y = Entry("m", is_arg=True), Entry("y")
    stat = WithStatNode(manager=read(m), enter_call=ConstNode(), target=Exploding(), body=body(assign(y)))
    analyse(R, stat, use(y), entries=[m, y])
    assert len(m.cf_references) == 1 and len(y.cf_assignments) == 1
