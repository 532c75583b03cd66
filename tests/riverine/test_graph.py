"""ControlFlow: a new graph, recording operations, the tracking tests and normalize."""

import pytest
from flow_reference import Entry, NameNode, Source, flow_fields

from Tarnis.Compiler import Kandrel


def test_new_graph(R):
    flow = R.ControlFlow()
    f = flow_fields(flow)
    assert flow.blocks == {f["exit_point"]} and isinstance(f["exit_point"], R.ExitBlock)
    assert f["block"] is f["entry_point"] and type(f["entry_point"]) is R.ControlBlock
    assert (f["entries"], f["loops"], f["exceptions"], f["assmts"], f["in_try_block"]) == (set(), [], [], None, 0)
    with pytest.raises(TypeError):
        R.ControlFlow(1)
    with pytest.raises(TypeError):
        class Sub(R.ControlFlow):
            pass


def test_newblock_and_nextblock(R):
    flow = R.ControlFlow()
    entry_point = flow_fields(flow)["entry_point"]
    loose = flow.newblock()
    assert loose in flow.blocks and not loose.parents and flow_fields(flow)["block"] is entry_point
    child = flow.newblock(parent=loose)
    assert child.parents == {loose}
    nxt = flow.nextblock()
    assert nxt.parents == {entry_point} and flow_fields(flow)["block"] is nxt
    other = flow.nextblock(loose)
    assert other.parents == {loose}
    with pytest.raises(TypeError, match="parent"):
        flow.newblock(parent="block")


def test_nextblock_without_current_block(R):
    flow = R.ControlFlow()
    f = flow_fields(flow)
    state = list(flow.__reduce__()[2])
    state[1] = None  # block
    flow.__setstate__(tuple(state))
    b = flow.nextblock()
    assert not b.parents and flow_fields(flow)["block"] is b
    flow.mark_reference(NameNode(), Entry("x"))
    flow.normalize()
    assert b not in flow.blocks and f["exit_point"] not in flow.blocks


@pytest.mark.parametrize("flags, tracked", [
    ({}, True),
    ({"is_local": False}, False),
    ({"is_local": False, "in_closure": True}, True),
    ({"is_local": False, "error_on_uninitialized": True}, True),
    ({"is_anonymous": True}, False),
])
def test_is_tracked(R, flags, tracked):
    assert R.ControlFlow().is_tracked(Entry("x", **flags)) is tracked


@pytest.mark.parametrize("type_flags, entry_flags, expected", [
    ({"is_struct_or_union": True}, {}, True),
    ({"is_array": True}, {}, True),
    ({"is_tarnis_lock_type": True}, {}, True),
    ({"is_cpp_class": True}, {}, True),
    ({"is_cpp_class": True}, {"is_cpp_optional": True}, False),
    ({"is_complex": True}, {"is_local": False}, False),
    ({}, {}, False),
])
def test_is_statically_assigned(R, type_flags, entry_flags, expected):
    e = Entry("s", type=Kandrel.CType("t", **type_flags), is_variable=True, **entry_flags)
    assert R.ControlFlow().is_statically_assigned(e) is expected


def test_marks(R, probe):
    flow = R.ControlFlow()
    b = flow.nextblock()
    x, hidden = Entry("x"), Entry("h", is_local=False)
    lhs1, lhs2 = NameNode(line=1), NameNode(line=2)
    flow.mark_assignment(lhs1, NameNode(), x)
    flow.mark_assignment(lhs2, NameNode(), x, "scope", R.AssignmentType.AssignmentExpression)
    a1, a2 = b.stats
    assert b.gen[x] is a2 and a1.assignment_type is R.AssignmentType.Other and a2.rhs_scope == "scope"
    flow.mark_deletion(NameNode(line=3), x)
    assert b.gen[x] is R.Uninitialized and isinstance(b.stats[-1], R.NameDeletion)
    flow.mark_argument(NameNode(), NameNode(), x)
    assert isinstance(b.gen[x], R.Argument)
    flow.mark_reference(NameNode(), x)
    assert isinstance(b.stats[-1], R.NameReference) and len(b.stats) == 5
    for op in (lambda: flow.mark_assignment(NameNode(), NameNode(), hidden),
               lambda: flow.mark_reference(NameNode(), hidden)):
        op()
    assert len(b.stats) == 5 and flow_fields(flow)["entries"] == {x}
    probe.mark_assignment_slot(flow, NameNode(), NameNode(), x, "s2")
    assert b.stats[-1].rhs_scope == "s2" and b.stats[-1].assignment_type is R.AssignmentType.Other


def test_mark_position(R):
    flow = R.ControlFlow()
    b = flow.nextblock()
    src = Source("a.ovx")
    for col in (1, 5):
        n = NameNode()
        n.pos = (src, 7, col)
        flow.mark_position(n)
    assert b.positions == {(src, 7)}


def test_names_are_looked_up_at_each_call(R, monkeypatch):
    flow = R.ControlFlow()
    b = flow.nextblock()

    class Spy(R.NameReference):
        pass

    monkeypatch.setattr(R, "NameReference", Spy)
    flow.mark_reference(NameNode(), Entry("x"))
    assert type(b.stats[-1]) is Spy
    monkeypatch.delattr(R, "AssignmentType")
    with pytest.raises(NameError, match="AssignmentType"):
        flow.mark_assignment(NameNode(), NameNode(), Entry("y"))
    assert len(b.stats) == 1


def test_normalize_splices_empty_chains(R):
    flow = R.ControlFlow()
    f = flow_fields(flow)
    entry_point, exit_point = f["entry_point"], f["exit_point"]
    chain = [flow.nextblock() for _ in range(4)]
    chain[-1].add_child(exit_point)
    flow.normalize()
    assert entry_point.children == {exit_point} and exit_point.parents == {entry_point}
    assert flow.blocks == {exit_point} and all(not b.parents and not b.children for b in chain)


def test_normalize_keeps_blocks_with_content(R):
    flow = R.ControlFlow()
    f = flow_fields(flow)
    a = flow.nextblock()
    flow.mark_position(NameNode())
    empty = flow.nextblock()
    c = flow.nextblock()
    flow.mark_reference(NameNode(), Entry("x"))
    c.add_child(f["exit_point"])
    unreachable = [flow.newblock(), flow.newblock()]
    unreachable[0].add_child(unreachable[1])
    unreachable[1].add_child(unreachable[0])
    flow.normalize()
    assert flow.blocks == {a, c, f["exit_point"]} and a.children == {c}
    assert empty not in flow.blocks and not unreachable[0].children
    assert f["entry_point"].children == {a}


@pytest.mark.parametrize("lead", [0, 200])
@pytest.mark.parametrize("alike", [False, True])
def test_normalize_meets_a_block_with_its_own_comparison(R, lead, alike):
    """A block whose class hashes and compares as its own, met after `lead` blocks of the block type: the walk's
    visited set answers as an interpreter set would from there on.  One that equals the block before it counts as
    visited itself, so the blocks only it leads to are unreachable."""
    flow = R.ControlFlow()
    f = flow_fields(flow)
    chain = [flow.nextblock() for _ in range(lead + 1)]

    class Alike(R.ControlBlock):
        def __hash__(self):
            return hash(chain[-1]) if alike else id(self)

        def __eq__(self, other):
            return alike or self is other

    odd, after = Alike(), flow.newblock()
    chain[-1].add_child(odd)
    odd.add_child(after)
    after.add_child(f["exit_point"])
    for b in (*chain, odd, after):
        b.stats.append(object())
    flow.normalize()
    if alike:
        assert flow.blocks == set(chain) and not odd.children and not after.parents
    else:
        assert flow.blocks == {*chain, after, f["exit_point"]} and odd.children == {after}


def collapsed_links(start):
    """Each non-empty block reachable from start, with the non-empty blocks it reaches through empty ones only."""
    def reached(block):
        out, seen, stack = set(), set(), list(block.children)
        while stack:
            b = stack.pop()
            if b in seen:
                continue
            seen.add(b)
            if b.empty():
                stack.extend(b.children)
            else:
                out.add(b)
        return out

    links, stack = {}, [start]
    while stack:
        b = stack.pop()
        if b not in links:
            links[b] = reached(b)
            stack.extend(links[b])
    return links


@pytest.mark.parametrize("kind", ["block", "subclass"])
@pytest.mark.parametrize("operands", [1, 7, 300])
def test_normalize_collapses_short_circuit_chains(R, kind, operands):
    # Each operand's block links to the next and skips to a join past it, as a chain of `and` builds them; every
    # third join holds a read, the others are empty; two unreachable blocks hang off the side.
    class Sub(R.ControlBlock):
        pass

    flow = R.ControlFlow()
    f = flow_fields(flow)

    def make(parent):
        b = flow.newblock(parent) if kind == "block" else Sub()
        if kind != "block":
            flow.blocks.add(b)
            parent.add_child(b)
        return b

    current = make(f["entry_point"])
    current.stats.append("read")
    for i in range(operands):
        operand = make(current)
        operand.stats.append("read")
        join = make(operand)
        current.add_child(join)
        current = join
        if i % 3 == 2:
            current.stats.append("read")
    current.add_child(f["exit_point"])
    lost = make(R.ControlBlock())
    lost.add_child(make(lost))
    expected = collapsed_links(f["entry_point"])
    flow.normalize()
    assert flow.blocks == set(expected) - {f["entry_point"]}
    assert {b: b.children for b in expected} == expected
    assert not lost.children and not lost.parents


def test_normalize_one_sided_link(R):
    flow = R.ControlFlow()
    loose = flow.newblock()
    other = R.ControlBlock()
    loose.parents.add(other)
    with pytest.raises(KeyError):
        flow.normalize()
    assert loose in flow.blocks


def test_cleared_graph_fails_cleanly(R):
    raw = R.ControlFlow.__new__(R.ControlFlow)
    with pytest.raises(AttributeError):
        raw.newblock()
    with pytest.raises((AttributeError, TypeError)):
        raw.normalize()
    with pytest.raises(TypeError, match="not subscriptable"):
        raw.map_one(1, Entry("x"))
