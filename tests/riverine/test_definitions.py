"""check_definitions: flow attributes, the diagnostics table, ControlFlowState, and brute force on random graphs."""

import gc

import pytest
from flow_reference import SOURCE, Entry, NameNode, Scope, all_blocks, flow_fields
from hypothesis import HealthCheck, given, settings
from random_graphs import build, graph_plans

from Tarnis.Compiler import Kandrel, Traskell

REFERENCED = "local variable '{}' referenced before assignment"
MIGHT = "local variable '{}' might be referenced before assignment"


@pytest.fixture(scope="session")
def placeholder(R):
    """The module's private placeholder value (a TypedExprNode of unspecified type, made at load)."""
    found = [o for o in gc.get_objects() if type(o).__name__ == "TypedExprNode" and o.pos is None
             and o.type is Kandrel.unspecified_type and o._may_be_none is None]
    assert len(found) == 1
    return found[0]


def at(node):
    return node.pos


def msgs(reports):
    return [(kind, pos[1] if pos else None, text) for kind, pos, text, *_ in reports]


def test_read_before_assignment(builder, check):
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    read = g.read(x)
    reports = check(g.close())
    assert msgs(reports) == [("error", 1, REFERENCED.format("x"))]
    assert read.cf_maybe_null is True and read.cf_is_null is True
    assert list(read.cf_state) == [] and read.cf_state.cf_is_null and read.cf_state.cf_maybe_null
    assert x.cf_references and x.cf_references[0].node is read


@pytest.mark.parametrize("entry_flags, option, kind", [
    ({"type": Kandrel.c_int_type}, True, "warning"),
    ({"type": Kandrel.c_int_type, "error_on_uninitialized": True}, False, "error"),
    ({"type": Kandrel.unspecified_type}, True, "error"),
    ({}, False, "warning"),
])
def test_error_or_warning(builder, check, monkeypatch, entry_flags, option, kind):
    monkeypatch.setattr(Traskell, "error_on_uninitialized", option)
    x = Entry("x", **entry_flags)
    g = builder(x)
    g.flow.nextblock()
    g.read(x)
    assert msgs(check(g.close())) == [(kind, 1, REFERENCED.format("x"))]


class ShownName(str):
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("name, text", [
    ("a%sb", "a%sb"),  # a placeholder inside the name stays as it is
    (ShownName("x"), "shown"),  # a text subclass is formatted by its __str__, as % formats it
])
def test_message_names_as_formatted(builder, check, name, text):
    x = Entry(name)
    g = builder(x)
    g.flow.nextblock()
    g.read(x)
    assert msgs(check(g.close())) == [("error", 1, REFERENCED.format(text))]


def branches(g, x, assign_in_first):
    """if/else: x assigned in one branch only, then read after the join."""
    start = g.flow.nextblock()
    g.read_cond = g.node()
    g.flow.mark_position(g.read_cond)
    first = g.flow.nextblock(start)
    if assign_in_first:
        g.assign(x)
    else:
        g.flow.mark_position(g.node())
    second = g.flow.nextblock(start)
    g.flow.mark_position(g.node())
    join = g.flow.nextblock(first)
    second.add_child(join)
    return g.read(x)


@pytest.mark.parametrize("maybe", [True, False])
def test_maybe_unassigned(builder, check, maybe):
    x = Entry("x")
    g = builder(x)
    read = branches(g, x, True)
    reports = check(g.close(), maybe_uninitialized=maybe)
    assert read.cf_maybe_null is True and "cf_is_null" not in vars(read)
    assert msgs(reports) == ([("warning", read.pos[1], MIGHT.format("x"))] if maybe else [])
    assert len(read.cf_state) == 1 and not read.cf_state.is_single and read.cf_state.cf_maybe_null


def test_inner_closure_and_predefined(builder, check):
    inner = Entry("c", in_closure=True)
    pre = Entry("p", scope=Scope(predefined={"p"}))
    g = builder(inner, pre)
    g.flow.nextblock()
    r1, r2 = g.read(inner), g.read(pre)
    reports = check(g.close())
    assert msgs(reports) == [("warning", 1, MIGHT.format("c") + " (maybe initialized inside a closure)"),
                             ("warning", 2, MIGHT.format("p"))]
    assert r1.cf_is_null is True and "cf_is_null" not in vars(r2)
    assert check(builder_read(builder, Entry("c2", in_closure=True)), maybe_uninitialized=False) == []


def builder_read(builder, e):
    g = builder(e)
    g.flow.nextblock()
    g.read(e)
    return g.close()


@pytest.mark.parametrize("make", [
    lambda: Entry("o", is_local=False, from_closure=True),
    lambda: Entry("k", is_pyclass_attr=True),
    lambda: Entry("e", type=Kandrel.error_type),
    lambda: "allow_null",
])
def test_never_reported(builder, check, R, make):
    e = make()
    allow = e == "allow_null"
    if allow:
        e = Entry("n")
    g = builder(e)
    g.flow.nextblock()
    node = NameNode(line=1, allow_null=allow)
    g.flow.mark_reference(node, e)
    assert check(g.close()) == []
    assert node.cf_maybe_null is True


def test_deletion_then_read(builder, check):
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    g.assign(x)
    g.delete(x)
    read = g.read(x)
    reports = check(g.close())
    assert msgs(reports) == [("warning", 1, "Unused result in 'x'"), ("warning", 2, "Unused result in 'x'"),
                             ("error", 3, REFERENCED.format("x"))]
    assert read.cf_is_null is True


def test_statically_assigned_and_single(builder, check, R):
    s = Entry("s", type=Kandrel.CType("st", is_struct_or_union=True), is_variable=True)
    x = Entry("x")
    g = builder(s, x)
    g.flow.nextblock()
    r = g.read(s)
    target = g.assign(x)
    rx = g.read(x)
    assert check(g.close()) == []
    assert r.cf_maybe_null is False and r.cf_is_null is False and r.cf_state.is_single
    assert isinstance(r.cf_state.one(), R.StaticAssignment)
    assert rx.cf_state.is_single and rx.cf_state.one().lhs is target and rx.cf_maybe_null is False
    assert target.cf_maybe_null is True and target.cf_is_null is True
    assert x.cf_assignments == [rx.cf_state.one()] and rx.cf_state.one().refs == {x.cf_references[0]}


def test_unused_names(builder, check):
    arg, local, under, quiet = Entry("a", is_arg=True), Entry("l"), Entry("_"), Entry("unused_q")
    g = builder()
    g.flow.nextblock()
    for e in (arg, local, under, quiet):
        g.argument(e) if e is arg else g.assign(e)
    flow = g.close()
    for e in (arg, local, under, quiet):
        flow_fields(flow)["entries"].add(e)
    reports = check(flow)
    assert sorted(t for _, _, t in msgs(reports)) == ["Unused argument 'a'", "Unused entry 'l'"]
    assert all(e.cf_used is False for e in (arg, local, under, quiet))
    assert check(build_unused(builder, arg), unused_arg=False, unused=False) == []


def build_unused(builder, e):
    g = builder()
    g.flow.nextblock()
    g.assign(e)
    return g.close()


def test_unused_values(builder, check):
    arg, x = Entry("a", is_arg=True), Entry("x")
    g = builder(arg, x)
    g.flow.nextblock()
    arg_node = g.argument(arg)
    g.assign(arg)
    g.read(arg)
    first = g.assign(x)
    g.assign(x)
    g.read(x)
    reports = check(g.close())
    assert msgs(reports) == [("warning", 1, "Unused argument value 'a'"), ("warning", 4, "Unused result in 'x'")]
    assert arg_node.cf_used is False and first.cf_used is False
    assert check(build_overwrite(builder, Entry("y")), unused_result=False) == []


def build_overwrite(builder, e):
    g = builder(e)
    g.flow.nextblock()
    g.assign(e)
    g.assign(e)
    g.read(e)
    return g.close()


def test_never_read_value_reports_entry_only(builder, check):
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    target = g.assign(x)
    reports = check(g.close())
    assert msgs(reports) == [("warning", 1, "Unused entry 'x'")]
    assert target.cf_used is False and x.cf_used is False


@pytest.mark.parametrize("flags", [{"in_closure": True}, {"is_pyclass_attr": True}])
def test_closure_and_class_values_not_reported(builder, check, flags):
    x = Entry("x", **flags)
    g = builder(x)
    g.flow.nextblock()
    target = g.assign(x)
    g.assign(x)
    g.read(x)
    assert check(g.close()) == [] and not hasattr(target, "cf_used")


def test_placeholder_assignments(builder, check, placeholder):
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    g.assign(x, rhs=placeholder)
    read = g.read(x)
    check(g.close())
    assert x.cf_assignments == [] and list(read.cf_state) == []
    assert read.cf_state.is_single and read.cf_maybe_null is False


def test_order_and_duplicates(builder, check):
    x, y = Entry("x", line=9), Entry("y", line=9)
    g = builder(x, y)
    g.flow.nextblock()
    node = NameNode(line=2)
    g.flow.mark_reference(node, y)
    g.flow.mark_reference(NameNode(line=1), x)
    g.flow.mark_reference(node, y)
    reports = check(g.close())
    assert msgs(reports) == [("error", 1, REFERENCED.format("x")), ("error", 2, REFERENCED.format("y"))]


def test_entry_without_position_keeps_every_diagnostic(builder, check):
    x, ghost = Entry("x"), Entry("ghost")
    ghost.pos = None
    g = builder()
    g.flow.nextblock()
    g.read(x)
    flow = g.close()
    flow_fields(flow)["entries"].add(ghost)
    reports = check(flow)
    assert msgs(reports) == [("error", 1, REFERENCED.format("x")), ("warning", None, "Unused entry 'ghost'")]


def test_control_flow_state(R, placeholder):
    a = R.NameAssignment(NameNode(), NameNode(), Entry("x"))
    b = R.NameAssignment(NameNode(), NameNode(), Entry("x"))
    p = R.NameAssignment(NameNode(), placeholder, Entry("x"))
    cases = [
        ({R.Uninitialized}, [], (True, True, False)),
        ({R.Uninitialized, a}, [a], (True, False, False)),
        ({R.Unknown, a, b}, None, (True, False, False)),
        ({a, b}, None, (False, False, False)),
        ({p}, [], (False, False, True)),
    ]
    for state, items, flags in cases:
        s = R.ControlFlowState(state)
        assert R.Uninitialized not in state and R.Unknown not in state
        assert (s.cf_maybe_null, s.cf_is_null, s.is_single) == flags
        assert items is None and set(s) == {a, b} or list(s) == items
        assert "is_single" not in vars(s) or s.is_single
    # A state holding other values than records, or not a set itself, gives its members as iterating it does.
    class Other:
        rhs = None

    other = Other()
    assert set(R.ControlFlowState({a, other, p})) == {a, other}
    assert list(R.ControlFlowState(frozenset({a, p}))) == [a]
    with pytest.raises(IndexError):
        R.ControlFlowState(set()).one()
    assert (R.ControlFlowState.cf_maybe_null, R.ControlFlowState.cf_is_null, R.ControlFlowState.is_single) == (
        False, False, False)


@pytest.mark.parametrize("replace", ["init", "class"])
def test_check_makes_summaries_through_the_class(builder, check, monkeypatch, R, replace):
    """The summaries come from ControlFlowState as it stands when the check runs: a replaced __init__, or
    another class bound to the name."""
    made = []
    if replace == "init":
        original = R.ControlFlowState.__init__

        def init(self, state):
            made.append(len(state))
            original(self, state)

        monkeypatch.setattr(R.ControlFlowState, "__init__", init)
    else:
        class Summary(R.ControlFlowState):
            def __init__(self, state):
                made.append(len(state))
                super().__init__(state)

        monkeypatch.setattr(R, "ControlFlowState", Summary)
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    target = g.assign(x)
    read = g.read(x)
    check(g.close())
    assert sorted(made) == [1, 1]
    assert isinstance(target.cf_state, R.ControlFlowState) and target.cf_state.cf_maybe_null
    assert [r.lhs for r in read.cf_state] == [target] and read.cf_state.is_single


def test_bad_inputs(R, probe, builder):
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    g.read(x)
    flow = g.close()
    with pytest.raises(KeyError, match="warn"):
        probe.check_definitions(flow, {})
    with pytest.raises(TypeError, match="not None"):
        probe.check_definitions(flow, None)
    with pytest.raises(TypeError):
        probe.check_definitions(None, {})
    raw = R.ControlFlow.__new__(R.ControlFlow)
    with pytest.raises(TypeError):
        probe.check_definitions(raw, {})
    stray = R.ControlFlow()
    stray.nextblock().stats.append(R.NameReference(NameNode(), Entry("stray")))
    stray.initialize()
    with pytest.raises(KeyError):
        probe.check_definitions(stray, {})


# --- brute force: every path from the entry point, each block at most twice ---------------

def observed_by_paths(flow, entries):
    start = flow_fields(flow)["entry_point"]
    seen = {}

    def walk(block, state, visits):
        state = dict(state)
        for stat in block.stats:
            if type(stat).__name__ == "NameReference":
                seen.setdefault(stat.node, set()).add(state[stat.entry])
            else:
                state[stat.entry] = "unassigned" if stat.is_deletion else stat
        for child in block.children:
            if visits.get(child, 0) < 2:
                walk(child, state, {**visits, child: visits.get(child, 0) + 1})

    walk(start, {e: "unassigned" for e in entries}, {start: 1})
    return seen


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(plan=graph_plans(max_blocks=5))
def test_brute_force_paths(R, check, solver_form, plan):
    flow, entries = build(R, plan)
    expected = observed_by_paths(flow, entries)
    check(flow)
    readers = {s.node for b in all_blocks(flow) for s in b.stats if type(s).__name__ == "NameReference"}
    assert set(expected) == readers
    for node, defs in expected.items():
        records = {d for d in defs if d != "unassigned"}
        assert set(node.cf_state) == records
        assert node.cf_maybe_null is ("unassigned" in defs)
        assert getattr(node, "cf_is_null", False) is (defs == {"unassigned"})
        assert node.cf_state.is_single is (len(defs) == 1 and "unassigned" not in defs)


@pytest.mark.parametrize("change, expected", [
    # the message of the change's own read and of the next read use the entry's new name
    (lambda x: setattr(x, "name", "y"), [REFERENCED.format("y"), REFERENCED.format("y")]),
    # the next read sees the entry's new flags: a class attribute, or a name from a closure, is not reported
    (lambda x: setattr(x, "is_pyclass_attr", True), [REFERENCED.format("x")]),
    (lambda x: setattr(x, "from_closure", True), [REFERENCED.format("x")]),
])
def test_each_read_sees_the_entry_as_it_is_then(builder, check, change, expected):
    """The first read's position, read by the check, changes the entry before the second read is checked."""
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    first = g.read(x)
    second = g.read(x)
    second.pos = (second.pos[0], 5, 0)
    position = first.__dict__.pop("pos")
    first.__class__ = type("ChangingRead", (type(first),), {"pos": property(lambda self: (change(x), position)[1])})
    reports = check(g.close())
    assert [text for _kind, _pos, text in msgs(reports)] == expected
