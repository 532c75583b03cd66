"""ControlBlock and ExitBlock: emptiness, links, detach, print and the override of table slots."""

import pytest
from flow_reference import Entry, NameNode, block_fields


def test_fresh_blocks(R):
    b = R.ControlBlock()
    assert b.empty() is True and R.ExitBlock().empty() is False
    assert (b.children, b.parents, b.positions, b.stats, b.gen, b.bounded) == (set(), set(), set(), [], {}, set())
    fields = block_fields(b)
    assert [fields[k] for k in ("i_gen", "i_input", "i_kill", "i_output", "i_state")] == [0] * 5
    raw = R.ControlBlock.__new__(R.ControlBlock)
    assert raw.empty() is True and set(block_fields(raw).values()) == {None}
    with pytest.raises(TypeError):
        R.ControlBlock(1)
    with pytest.raises(AttributeError):
        b.children = set()


@pytest.mark.parametrize("name, fill, filled", [
    ("stats", lambda c: c.append("record"), ["record"]),
    ("positions", lambda c: c.add(("src", 1)), {("src", 1)}),
    ("bounded", lambda c: c.add("x"), {"x"}),
    ("gen", lambda c: c.update(x=1), {"x": 1}),
])
def test_empty_containers_of_each_block(R, name, fill, filled):
    """Made when first needed, they behave as the containers __init__ would have made: one per block, kept, read-only,
    in the pickled state, and made anew by __init__."""
    a, b = R.ControlBlock(), R.ControlBlock()
    assert getattr(a, name) is getattr(a, name) and getattr(a, name) is not getattr(b, name)
    fill(getattr(a, name))
    assert (getattr(a, name), block_fields(a)[name], block_fields(b)[name]) == (filled, filled, type(filled)())
    with pytest.raises(AttributeError):
        setattr(a, name, type(filled)())
    held = getattr(a, name)
    a.__init__()
    assert (getattr(a, name), held) == (type(filled)(), filled)
    raw = R.ControlBlock.__new__(R.ControlBlock)
    assert getattr(raw, name) is None


def test_an_assignment_fills_the_gen_made_for_it(R):
    flow = R.ControlFlow()
    block, e = flow.nextblock(), Entry("x")
    flow.mark_assignment(NameNode(), NameNode(), e)
    untouched = flow.nextblock()
    flow.mark_reference(NameNode(), e)
    assert list(block.gen) == [e] and block.gen[e] is block.stats[0] and untouched.gen == {}


@pytest.mark.parametrize("fill, empty", [
    (lambda b: b.positions.add(("src", 1)), False),
    (lambda b: b.stats.append(object()), False),
    (lambda b: b.gen.update(x=1), True),
])
def test_emptiness(R, fill, empty):
    b = R.ControlBlock()
    fill(b)
    assert b.empty() is empty


def test_links_and_detach(R):
    a, b = R.ControlBlock(), R.ControlBlock()
    a.add_child(b)
    a.add_child(b)
    assert a.children == {b} and b.parents == {a}
    b.detach()
    assert a.children == set() and b.parents == set() and b.children == set()
    a.add_child(a)
    assert a.children == {a} and a.parents == {a}
    a.detach()
    assert a.children == set() and a.parents == set()


def test_bad_links(R):
    a, b = R.ControlBlock(), R.ControlBlock()
    a.children.add(b)  # one-sided link
    with pytest.raises(KeyError):
        a.detach()
    c = R.ControlBlock()
    with pytest.raises(AttributeError):
        c.add_child(None)
    assert None in c.children  # the failed call left it there
    for op in (c.detach, c.print):
        with pytest.raises(TypeError):
            op()
    flow = R.ControlFlow()
    flow.nextblock().children.add(None)
    with pytest.raises(AttributeError):
        flow.normalize()
    cleared = R.ControlBlock.__new__(R.ControlBlock)
    with pytest.raises(AttributeError, match="add"):
        cleared.add_child(R.ControlBlock())
    with pytest.raises(AttributeError):
        cleared.detach()


def test_print_cycle(R, capsys):
    a, b = R.ControlBlock(), R.ControlBlock()
    e = Entry("x")
    a.stats.append(R.NameReference(NameNode(), e))
    a.add_child(b)
    b.add_child(a)
    a.print()
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"{a} ", f" -NameReference(entry={e!r})", f" {b} ", f"  {a} *"]


def test_print_long_chain_raises_recursion_error(R):
    blocks = [R.ControlBlock() for _ in range(100_000)]
    for x, y in zip(blocks, blocks[1:]):
        x.add_child(y)
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(RecursionError):
        blocks[0].print()
    del blocks


def test_subclass_overrides_slots(R):
    class Sticky(R.ControlBlock):
        def empty(self):
            return False

    class Spy(R.ControlBlock):
        calls = []

        def add_child(self, block):
            self.calls.append(block)
            super().add_child(block)

    flow = R.ControlFlow()
    sticky = flow.nextblock()
    spy = Spy()
    flow.nextblock(spy)
    assert spy.calls and Sticky().empty() is False
    # The graph calls the slot with the skip flag clear: the override is seen.
    from flow_reference import flow_fields

    f = flow_fields(flow)
    s = Sticky()
    f["blocks"].add(s)
    sticky.add_child(s)
    s.add_child(f["exit_point"])
    flow.normalize()
    assert s in flow.blocks and sticky not in flow.blocks
