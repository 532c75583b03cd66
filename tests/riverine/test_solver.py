"""The reaching-definitions solver: the worked example, edge cases, and two solvers of our own on random graphs."""

import pytest
from flow_reference import (Entry, NameNode, block_fields, flow_fields, pickled_state, reaching_bits, reaching_sets,
                            references_by_walk,
                            UNASSIGNED, all_blocks)
from hypothesis import HealthCheck, given, settings
from random_graphs import build, graph_plans

from Tarnis.Compiler import Kandrel


class OrderedEntry(Entry):
    """An entry whose hash fixes its place in the graph's set of entries."""

    def __init__(self, name, order, **flags):
        super().__init__(name, **flags)
        self.order = order

    def __hash__(self):
        return self.order


def lists(flow):
    return {e: dict(zip(("bit", "mask", "stats"), pickled_state(al))) for e, al in flow_fields(flow)["assmts"].items()}


def test_worked_example(R, probe):
    a, x = OrderedEntry("a", 0, is_arg=True), OrderedEntry("x", 1)
    flow = R.ControlFlow()
    f = flow_fields(flow)
    b = flow.nextblock()
    flow.mark_argument(NameNode(), NameNode(), a)
    flow.mark_assignment(NameNode(), NameNode(), x)
    flow.mark_deletion(NameNode(), x)
    b.add_child(f["exit_point"])
    flow.normalize()
    flow.initialize()
    arg, assign, deletion = b.stats
    assert (arg.bit, assign.bit, deletion.bit) == (4, 8, 16)
    al = lists(flow)
    assert (al[a]["bit"], al[a]["mask"], al[x]["bit"], al[x]["mask"]) == (1, 5, 2, 26)
    assert al[x]["stats"] == [assign, deletion]
    bf = block_fields(b)
    assert (bf["i_gen"], bf["i_kill"]) == (6, 31)
    ef = block_fields(f["entry_point"])
    assert (ef["i_gen"], ef["i_output"]) == (3, 3)
    assert probe.reaching_definitions(flow) is None
    bf, xf = block_fields(b), block_fields(f["exit_point"])
    assert (bf["i_input"], bf["i_output"], xf["i_input"], xf["i_output"]) == (3, 6, 6, 6)
    assert flow.map_one(6, x) == {R.Uninitialized}
    assert flow.map_one(6, a) == {arg}
    assert flow.map_one(0, a) == set()


def test_no_entries(R, probe):
    flow = R.ControlFlow()
    b = flow.nextblock()
    flow.initialize()
    probe.reaching_definitions(flow)
    assert lists(flow) == {}
    assert {block_fields(b)[k] for k in ("i_gen", "i_kill", "i_input", "i_output")} == {0}


def test_second_assignment_and_bounded(R):
    x, y = OrderedEntry("x", 0), OrderedEntry("y", 1)
    flow = R.ControlFlow()
    b = flow.nextblock()
    flow.mark_assignment(NameNode(), NameNode(), x)
    flow.mark_assignment(NameNode(), NameNode(), x)
    flow_fields(flow)["entries"].add(y)
    b.bounded.add(y)
    flow.initialize()
    first, second = b.stats
    bf = block_fields(b)
    assert bf["i_gen"] == second.bit and not bf["i_gen"] & first.bit
    assert bf["i_kill"] & 2 and bf["i_kill"] == 1 | 2 | first.bit | second.bit


def test_loop_head_sees_both_definitions(builder, R, probe, entry):
    x = entry("x")
    g = builder(x)
    g.flow.nextblock()
    before = g.assign(x)
    head = g.flow.nextblock()
    g.read(x)
    body = g.flow.nextblock()
    inside = g.assign(x)
    body.add_child(head)
    g.flow.nextblock(head)
    flow = g.close()
    flow.initialize()
    probe.reaching_definitions(flow)
    records = {s.lhs: s for b in all_blocks(flow) for s in b.stats if isinstance(s, R.NameAssignment)}
    state = block_fields(head)["i_input"]
    assert state & records[before].bit and state & records[inside].bit


def test_map_one_static_and_closure(R):
    static = Entry("s", type=Kandrel.CType("st", is_struct_or_union=True), is_variable=True)
    outer = Entry("o", is_local=False, from_closure=True)
    flow = R.ControlFlow()
    flow.nextblock()
    flow.mark_reference(NameNode(), static)
    flow.mark_reference(NameNode(), outer)
    flow.initialize()
    first, second = flow.map_one(-1, static), flow.map_one(-1, static)
    (one,), (two,) = first, second
    assert isinstance(one, R.StaticAssignment) and one is not two and one.entry is static
    assert flow.map_one(-1, outer) == {R.Unknown}


def test_solver_errors(R):
    flow = R.ControlFlow()
    with pytest.raises(TypeError, match="not subscriptable"):
        flow.map_one(0, Entry("x"))
    b = flow.nextblock()
    b.stats.append(R.NameAssignment(NameNode(), NameNode(), Entry("stray")))
    with pytest.raises(KeyError):
        flow.initialize()
    flow2 = R.ControlFlow()
    flow2.nextblock().gen[Entry("g")] = R.Uninitialized
    with pytest.raises(KeyError):
        flow2.initialize()


def test_wide_graph_of_many_blocks(builder, entry, check):
    x = entry("x")
    g = builder(x)
    g.flow.nextblock()
    g.assign(x)
    start = flow_fields(g.flow)["block"]
    exit_point = flow_fields(g.flow)["exit_point"]
    nodes = []
    for i in range(100_000):
        b = g.flow.newblock(start)
        if i % 10_000 == 0:
            g.flow.nextblock(start)
            nodes.append(g.read(x))
            b = flow_fields(g.flow)["block"]
        b.add_child(exit_point)
    g.flow.normalize()
    reports = check(g.flow)
    assert all(not n.cf_maybe_null and n.cf_state.is_single for n in nodes)
    assert reports == []


# --- random graphs: the solver against our own set-based and bit-based solvers -----------------------

def decoded(flow, state):
    """A bit state as a set of definitions: records, or (UNASSIGNED, entry)."""
    out = set()
    for e, al in flow_fields(flow)["assmts"].items():
        bit, _, stats = pickled_state(al)
        if state & bit:
            out.add((UNASSIGNED, e))
        out.update(s for s in stats if state & s.bit)
    return out


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(plan=graph_plans())
def test_solver_matches_set_solver(R, probe, plan):
    flow, _ = build(R, plan)
    expected = reaching_sets(flow)
    flow.initialize()
    probe.reaching_definitions(flow)
    for b in flow.blocks:
        assert decoded(flow, block_fields(b)["i_input"]) == expected[b]
    fields = flow_fields(flow)
    blocks = list(fields["blocks"])
    inputs, _, _ = reaching_bits(blocks, fields["entries"], fields["entry_point"])
    assert {b: decoded(flow, inputs[b]) for b in blocks} == expected


def test_bit_sets_outside_the_usual_form(R, probe, builder, entry):
    """Negative integers and None in bit-set fields get the interpreter-integer rules."""
    x = entry("x")
    g = builder(x)
    a = g.flow.nextblock()
    g.assign(x)
    b = g.flow.nextblock()
    g.read(x)
    flow = g.close()
    flow.initialize()
    state = list(pickled_state(a))
    state[5] = -1  # i_kill: every definition
    a.__setstate__(tuple(state))
    probe.reaching_definitions(flow)
    fa, fb = block_fields(a), block_fields(b)
    assert fa["i_output"] == fa["i_gen"] and fb["i_input"] == fa["i_output"] and fb["i_input"] == a.stats[0].bit
    state[6] = None  # i_output of b's parent
    state[3] = None  # i_gen
    a.__setstate__(tuple(state))
    with pytest.raises(TypeError):
        probe.reaching_definitions(flow)


# --- the definition checks solve on their own ---------------------------------------------------------

def reset_bit_sets(blocks):
    for b in blocks:
        state = list(pickled_state(b))
        state[3] = state[4] = state[5] = state[6] = 0  # i_gen, i_input, i_kill, i_output
        b.__setstate__(tuple(state))


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(plan=graph_plans())
def test_definition_checks_leave_the_fields_of_initialize_and_the_solver(R, probe, check, solver_form, plan):
    """check_definitions numbers and solves the graph itself; what it leaves in the fields is what the slots give."""
    flow, _ = build(R, plan)
    expected = reaching_sets(flow)
    check(flow)
    fields = flow_fields(flow)
    blocks = [fields["entry_point"], *fields["blocks"]]
    after_check = {b: block_fields(b) for b in blocks}
    bits = {s: s.bit for b in blocks for s in b.stats if isinstance(s, R.NameAssignment)}
    summaries = lists(flow)
    for b in fields["blocks"]:
        assert decoded(flow, after_check[b]["i_input"]) == expected[b]
    reset_bit_sets(blocks)
    flow.initialize()
    probe.reaching_definitions(flow)
    assert {b: block_fields(b) for b in blocks} == after_check
    assert {s: s.bit for s in bits} == bits and lists(flow) == summaries


def test_checking_again_and_the_integer_path_agree(R, check, builder, entry, solver_form):
    """A second check of a graph (its entry point now in blocks, its sets left sparse) and a check that must take the
    integer path (a bit set holding a bit outside the numbering) give the same flags and messages."""
    def graph():
        x, y = entry("x"), entry("y")
        g = builder(x, y)
        g.flow.nextblock()
        targets = [g.assign(x)]
        head = g.flow.nextblock()
        reads = [g.read(x), g.read(y)]
        g.flow.nextblock()
        targets += [g.assign(y), g.delete(x)]
        body_end = flow_fields(g.flow)["block"]
        body_end.add_child(head)
        g.flow.nextblock(head)
        reads.append(g.read(x))
        flow = g.close()
        return flow, reads + targets, head

    def flags(reads):
        return [(n.cf_maybe_null, getattr(n, "cf_is_null", False), len(n.cf_state)) for n in reads]

    flow, reads, _ = graph()
    first = check(flow)
    seen = flags(reads)
    fields = flow_fields(flow)
    fields["blocks"].add(fields["entry_point"])
    for n in reads:  # the second check starts from the sets the first one found
        n.cf_state = set()
    assert check(flow) == first and flags(reads) == seen
    flow, reads, head = graph()
    state = list(pickled_state(head))
    state[3] = 1 << 500  # i_gen: a bit no definition has
    head.__setstate__(tuple(state))
    assert check(flow) == first and flags(reads) == seen
    assert block_fields(head)["i_output"] >> 500 == 1


def test_a_bounded_entry_is_killed_by_the_definition_checks(R, check, builder, entry, solver_form):
    """An entry a block bounds reaches its later reads assigned only if assigned there; a block that bounds nothing
    (its set never made) kills nothing."""
    x, y = entry("x"), entry("y")
    g = builder(x, y)
    g.flow.nextblock()
    g.assign(x)
    bounding = g.flow.nextblock()
    g.read(y)
    bounding.bounded.add(y)
    g.flow.nextblock()
    reads = [g.read(x), g.read(y)]
    check(g.close())
    assert [(n.cf_maybe_null, len(n.cf_state)) for n in reads] == [(False, 1), (False, 0)]


def wide_graph(R, seed, n_blocks, n_entries, ops_per_block):
    """A random graph numbering many definitions: a chain of blocks with forward branches and loops, each block
    assigning, deleting and reading entries from a window that moves along the chain."""
    import random

    rng = random.Random(seed)
    entries = [Entry(f"v{i}") for i in range(n_entries)]
    flow = R.ControlFlow()
    fields = flow_fields(flow)
    blocks = [flow.nextblock()]
    for i in range(1, n_blocks):
        blocks.append(flow.nextblock(blocks[i - 1] if rng.random() < 0.7 else blocks[rng.randrange(i)]))
        window = i * n_entries // n_blocks
        for _ in range(rng.randrange(ops_per_block + 1)):
            e = entries[(window + rng.randrange(12)) % n_entries]
            kind = rng.random()
            if kind < 0.45:
                flow.mark_assignment(NameNode(line=i), NameNode(line=i), e)
            elif kind < 0.5:
                flow.mark_deletion(NameNode(line=i), e)
            else:
                flow.mark_reference(NameNode(line=i), e)
        if rng.random() < 0.05:
            blocks[i].add_child(blocks[rng.randrange(max(1, i - 40), i + 1)])
    blocks[-1].add_child(fields["exit_point"])
    flow.normalize()
    return flow


@pytest.mark.parametrize("seed, n_blocks, n_entries, ops", [(1, 400, 200, 12), (2, 4000, 900, 20)])
def test_definition_checks_over_many_definitions(R, check, solver_form, seed, n_blocks, n_entries, ops):
    """Graphs numbering thousands of definitions (sets of several words and levels): every read gets the records the
    bit-set model finds, and the blocks' inputs are the model's."""
    flow = wide_graph(R, seed, n_blocks, n_entries, ops)
    fields = flow_fields(flow)
    blocks = list(fields["blocks"])
    inputs, record_bit, entry_bit = reaching_bits(blocks, fields["entries"], fields["entry_point"])
    assert len(record_bit) + len(entry_bit) > (1024 if n_blocks < 1000 else 16_384)  # two levels, three
    expected = references_by_walk(blocks, inputs, record_bit, entry_bit)
    check(flow)
    for node, (records, unassigned) in expected.items():
        assert set(node.cf_state) == records and node.cf_maybe_null is unassigned, node.pos
    assert {b: block_fields(b)["i_input"] for b in blocks} == inputs


@pytest.mark.parametrize("seed, read_order", [(3, "backwards"), (4, "every_other")])
def test_blocks_sharing_their_kept_sets(R, check, solver_form, seed, read_order):
    """Runs of blocks that generate and kill nothing, each run with one input (the blocks' kept sets are shared): the
    sets read block by block in either order, some read before a second check and some after it, are the model's."""
    flow = wide_graph(R, seed, 600, 60, 1)
    fields = flow_fields(flow)
    blocks = list(fields["blocks"])
    inputs, _, _ = reaching_bits(blocks, fields["entries"], fields["entry_point"])
    assert sum(not block_fields(b)["gen"] and not block_fields(b)["bounded"] for b in blocks) > 100
    check(flow)
    order = blocks[::-1] if read_order == "backwards" else blocks[::2]
    outputs = {}
    for b in order:
        state = block_fields(b)
        assert state["i_input"] == inputs[b]
        outputs[b] = state["i_output"]
    for stat in (stat for b in blocks for stat in block_fields(b)["stats"]):
        for node in (getattr(stat, "node", None), getattr(stat, "lhs", None)):
            if node is not None:
                node.cf_state = set()  # the second check starts from the state the first one found
    check(flow)
    assert {b: block_fields(b)["i_input"] for b in blocks} == inputs
    assert {b: block_fields(b)["i_output"] for b in order} == outputs


def test_a_blocks_own_state_field_is_kept_by_the_checks(R, check, solver_form):
    """i_state, which the checks never write, keeps what a block was given, also where neighbouring blocks with the
    same sets share what the check keeps (the model's inputs and outputs hold all the same)."""
    flow = wide_graph(R, 5, 300, 30, 1)
    fields = flow_fields(flow)
    blocks = list(fields["blocks"])
    inputs, _, _ = reaching_bits(blocks, fields["entries"], fields["entry_point"])
    given = {b: 7 + i % 3 for i, b in enumerate(blocks) if i % 4}
    for b, value in given.items():
        state = list(pickled_state(b))
        state[7] = value
        b.__setstate__(tuple(state))
    check(flow)
    for stat in (stat for b in blocks for stat in block_fields(b)["stats"]):
        for node in (getattr(stat, "node", None), getattr(stat, "lhs", None)):
            if node is not None:
                node.cf_state = set()
    check(flow)
    assert {b: block_fields(b)["i_state"] for b in blocks} == {b: given.get(b, 0) for b in blocks}
    assert {b: block_fields(b)["i_input"] for b in blocks} == inputs
