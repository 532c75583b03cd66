"""Parallel blocks and parallel range loops: the target's values, private variables, reduction reads."""

import pytest
from flow_reference import SOURCE, Entry, block_fields, flow_fields
from test_pass_assignments import ConstNode, InPlaceAssignmentNode, NameNode, SingleAssignmentNode
from test_pass_branches import analyse, assign, body, read, use
from test_pass_loops import folded, iterator
from test_pass_run import Exploding, Scope, analysis_in_function, crash_from, messages

from Tarnis.Compiler import Sarkelin, Tulvane

REDUCTION_READ = "Cannot read reduction variable in loop body"


class ParallelRangeNode(Tulvane.ParallelRangeNode):
    def __init__(self, target, *stats, args=(), privates=(), reductions=(), else_clause=None):
        nodes = [NameNode(e) for e in (*privates, *reductions)]
        table = {e: ((SOURCE, 1, 0), e in reductions) for e in (*privates, *reductions)}
        super().__init__(pos=(SOURCE, 1, 0), target=target, args=list(args), body=body(*stats),
                         iterator=iterator(ConstNode()), assigned_nodes=nodes, assignments=table,
                         else_clause=else_clause)


class ParallelWithBlockNode(Tulvane.ParallelWithBlockNode):
    def __init__(self, *stats, privates=()):
        super().__init__(pos=(SOURCE, 1, 0), body=body(*stats), assigned_nodes=[NameNode(e) for e in privates])


def reduction_reads(reports):
    """The lines of the reduction reads reported, which are errors."""
    return [r[1][1] for r in reports if r[2] == REDUCTION_READ and r[0] == "error"]


def in_place(entry, value_entry):
    return InPlaceAssignmentNode(lhs=NameNode(entry), rhs=read(value_entry))


@pytest.mark.parametrize("count", [0, 1, 2, 3, 4])
def test_target_values(R, reports, count):
    i = Entry("i")
    args = [NameNode(Entry(f"a{k}", is_arg=True)) for k in range(count)]
    analyse(R, ParallelRangeNode(NameNode(i), args=args), entries=[i, *(a.entry for a in args)])
    values = [folded(r.rhs) for r in i.cf_assignments]
    if count == 0:
        (value,) = values
        assert value.type.name == "object" and value.may_be_none()        # no value: the pass's object placeholder
    else:
        assert values == args[:2] + ([("+", args[0], args[2])] if count > 2 else [])
    assert all(r.rhs_scope.name == "f" for r in i.cf_assignments)


def test_reduction_reads(R, reports):
    i, s, x, y = Entry("i"), Entry("s"), Entry("x", is_arg=True), Entry("y")
    inside = SingleAssignmentNode(lhs=NameNode(y), rhs=read(s, line=3))
    after = SingleAssignmentNode(lhs=NameNode(y), rhs=read(s, line=7))
    loop = ParallelRangeNode(NameNode(i), in_place(s, x), inside, reductions=[s])
    analyse(R, assign(s), loop, after, entries=[i, s, x, y])
    assert reduction_reads(reports) == [3]          # s += x passes; the read after the loop too
    assert s.error_on_uninitialized is True


def test_reductions_of_nested_loops(R, reports):
    i, j, outer_s, inner_s = Entry("i"), Entry("j"), Entry("s"), Entry("t")
    inner = ParallelRangeNode(NameNode(j), use(outer_s, line=4), reductions=[inner_s])
    outer = ParallelRangeNode(NameNode(i), inner, use(inner_s, line=5), reductions=[outer_s],
                              else_clause=body(use(outer_s, line=6)))
    analyse(R, assign(outer_s), assign(inner_s), outer, use(outer_s, line=8), entries=[i, j, outer_s, inner_s])
    assert reduction_reads(reports) == [4, 6]


def test_loop_without_target_entry_is_not_analysed(R, reports):
    class Target:
        pos = (SOURCE, 1, 0)

    loop = ParallelRangeNode(Target(), Exploding())
    loop.iterator = Exploding()
    analyse(R, loop)
    assert reports == []


@pytest.mark.parametrize("value, error", [(None, KeyError), ((1, 2, 3), ValueError)])
def test_reduction_table_errors(R, reports, value, error):
    p = Entry("p")
    loop = ParallelRangeNode(NameNode(Entry("i")), privates=[p])
    loop.assignments = {} if value is None else {p: value}
    with crash_from(error, ""):
        analyse(R, loop)


def test_private_of_a_block_is_unassigned_after_it(R, reports):
    p = Entry("p")
    analyse(R, ParallelWithBlockNode(assign(p), privates=[p]), use(p), entries=[p])
    assert [r[2] for r in reports if r[0] == "error"] == ["local variable 'p' referenced before assignment"]


def test_private_assigned_before_the_block_is_seen_inside(R, reports):
    p = Entry("p")
    analyse(R, assign(p), ParallelWithBlockNode(use(p), privates=[p]), entries=[p])
    assert "referenced before" not in " ".join(messages(reports))


def test_private_of_a_range_loop_is_not_deleted(R, reports):
    i, p = Entry("i"), Entry("p")
    analyse(R, assign(p), ParallelRangeNode(NameNode(i), assign(p), privates=[p]), use(p), entries=[i, p])
    assert "referenced before" not in " ".join(messages(reports))
    assert p.error_on_uninitialized is True


class EqualToEverything:
    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


@pytest.mark.parametrize("exclude", ["second", "equal but not the same", "false", None])
def test_delete_privates_exclude(R, exclude):
    a, b = Entry("a"), Entry("b")
    cfa, flow = analysis_in_function(R, Scope("f", a, b))
    node = ParallelWithBlockNode(privates=[a, b])
    if exclude is None:
        cfa._delete_privates(node)
    else:
        cfa._delete_privates(node, {"second": b, "equal but not the same": EqualToEverything(), "false": 0}[exclude])
    records = block_fields(flow_fields(flow)["block"])["stats"]
    assert [r.entry for r in records] == ([a] if exclude == "second" else [a, b])
    assert all(r.is_deletion for r in records)
