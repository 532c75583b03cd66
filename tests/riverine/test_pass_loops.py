"""For-in, async for and for-from loops: block shapes, loop edges, and the values a loop header gives its target."""

import pytest
from flow_reference import SOURCE, Entry, block_fields, flow_fields
from test_pass_assignments import ConstNode, NameNode
from test_pass_branches import analyse, assign, body, read, use
from test_pass_exits import BreakStatNode, ContinueStatNode, ReturnStatNode
from test_pass_run import Scope, analysis_in_function, messages

from Tarnis.Compiler import Kandrel, Sarkelin, Tulvane, Wendrasp

POS = (SOURCE, 1, 0)


class ForInStatNode(Tulvane.ForInStatNode):
    def __init__(self, **fields):
        fields.setdefault("item", Item())
        super().__init__(pos=POS, **fields)


class AsyncForStatNode(Tulvane.AsyncForStatNode):
    def __init__(self, **fields):
        fields.setdefault("item", Item())
        super().__init__(pos=POS, **fields)


class ForFromStatNode(Tulvane.ForFromStatNode):
    def __init__(self, **fields):
        super().__init__(pos=POS, **fields)


class Item(ConstNode):
    """The loop's next-item node; a sequence target asks it for its elements."""

    def inferable_item_node(self, i):
        return ("item", i)


class TypedName(NameNode):
    """A name whose inferred type is its entry's type."""

    def infer_type(self, scope):
        return self.entry.type


class TargetTuple(ConstNode):
    is_name, is_sequence_constructor = False, True

    def __init__(self, *names):
        super().__init__(pos=POS, args=list(names))


def call(name, *args, bound_self=None):
    function = NameNode(Entry(name, is_local=False))
    return Sarkelin.SimpleCallNode(POS, function=function, args=list(args), self=bound_self)


def iterator(sequence, expr_scope=None):
    return Sarkelin.IteratorNode(POS, sequence=sequence, expr_scope=expr_scope)


def builtin(name, **flags):
    return Entry(name, is_local=False, **{"is_builtin": True, **flags})


RANGE = builtin("range", is_type=True, type=Wendrasp.range_type)
XRANGE = builtin("xrange", is_type=True, type=Wendrasp.range_type)


@pytest.fixture
def A():
    """Fresh argument names a, b, n, s: a name node takes part in one run only."""
    return {n: NameNode(Entry(n, is_arg=True)) for n in "abns"}


def header_values(R, A, sequence, names=("i",), scope_entries=(RANGE, XRANGE)):
    """Analyses `for <names> in <sequence>: pass` and gives, per target name, the right-hand sides recorded."""
    entries = [Entry(n) for n in names]
    targets = [NameNode(e, is_starred=False) for e in entries]
    target = targets[0] if len(targets) == 1 else TargetTuple(*targets)
    loop = ForInStatNode(target=target, iterator=iterator(sequence), body=body())
    analyse(R, loop, entries=[*entries, *scope_entries, *(a.entry for a in A.values())])
    return {e.name: [r.rhs for r in e.cf_assignments] for e in entries}, loop


def folded(node):
    return ("+", node.operand1, node.operand2) if isinstance(node, Sarkelin.BinopNode) else node


@pytest.mark.parametrize("sequence, expected", [
    (lambda A: call("range", A["n"]), ["n"]),
    (lambda A: call("range", A["a"], A["b"]), ["a", "b"]),
    (lambda A: call("range", A["a"], A["b"], A["s"]), ["a", "b", ("+", "a", "s")]),
    (lambda A: call("xrange", A["a"], A["b"], A["s"], A["n"]), ["a", "b", ("+", "a", "s")]),
    (lambda A: call("reversed", call("range", A["a"], A["b"])), ["a", "b"]),
    # Only one level is unwrapped.
    (lambda A: call("reversed", call("reversed", call("range", A["n"]))), ["item"]),
    (lambda A: call("range", A["n"], bound_self=ConstNode()), ["item"]),
    (lambda A: call("reversed", A["a"], A["b"]), ["item"]),
    (lambda A: A["n"], ["item"]),
])
def test_range_headers(R, reports, A, sequence, expected):
    values, loop = header_values(R, A, sequence(A))
    names = {id(a): n for n, a in A.items()}

    def show(v):
        v = folded(v)
        if v is loop.item:
            return "item"
        if isinstance(v, tuple):
            return (v[0], names[id(v[1])], names[id(v[2])])
        return names[id(v)]

    assert [show(v) for v in values["i"]] == expected


@pytest.mark.parametrize("entry", [
    builtin("range", is_builtin=False, is_type=False, type=Wendrasp.range_type),   # a function named range
    builtin("range", is_type=True, type=Wendrasp.list_type),                      # another type
    None,                                                                       # not known at all
])
def test_range_needs_the_builtin_range_type(R, reports, A, entry):
    values, loop = header_values(R, A, call("range", A["n"]), scope_entries=[entry] if entry else [])
    assert values["i"] == [loop.item]


def test_reversed_must_be_the_builtin(R, reports, A):
    shadow = builtin("reversed", is_builtin=False)
    values, loop = header_values(R, A, call("reversed", call("range", A["n"])), scope_entries=[RANGE, shadow])
    assert values["i"] == [loop.item]


def sequence_of(type_):
    return TypedName(Entry("seq", is_arg=True, type=type_))


@pytest.mark.parametrize("make, names, counted", [
    (lambda A: call("enumerate", sequence_of(Wendrasp.list_type)), ("i", "x"), True),
    (lambda A: call("enumerate", sequence_of(Kandrel.CType("obj", is_builtin_type=False))), ("i", "x"), False),
    (lambda A: call("enumerate", call("range", A["n"])), ("i", "x"), False),     # not a plain name
    (lambda A: call("enumerate", sequence_of(Wendrasp.list_type)), ("i", "x", "y"), False),
    (lambda A: call("reversed", call("enumerate", sequence_of(Wendrasp.list_type))), ("i", "x"), False),
])
def test_enumerate_headers(R, reports, A, make, names, counted):
    values, loop = header_values(R, A, make(A), names=names)
    if counted:
        counter, item = values["i"][0], values["x"][0]
        assert isinstance(counter, Sarkelin.IntNode) and counter.value == "PY_SSIZE_T_MAX"
        assert counter.type is Kandrel.c_py_ssize_t_type and counter.pos == POS
        assert item is loop.item and len(values["i"]) == len(values["x"]) == 1
    else:
        assert [values[n] for n in names] == [[("item", k)] for k in range(len(names))]


def test_async_for_takes_the_item_without_inference(R, reports, A):
    i = Entry("i")
    loop = AsyncForStatNode(target=NameNode(i), iterator=iterator(call("range", A["n"])), body=body())
    analyse(R, loop, entries=[i, RANGE, A["n"].entry])
    assert [r.rhs for r in i.cf_assignments] == [loop.item]


def test_header_lookups_and_rhs_scope_follow_the_iterator_scope(R, reports, A):
    i, n = Entry("i"), A["n"]
    comprehension_scope = Scope("genexpr", RANGE)
    loop = ForInStatNode(target=NameNode(i), iterator=iterator(call("range", n), comprehension_scope), body=body())
    analyse(R, ComprehensionNode(expr_scope=comprehension_scope, loop=loop), entries=[i, n.entry])
    assert [(r.rhs, r.rhs_scope) for r in i.cf_assignments] == [(n, comprehension_scope)]


class ComprehensionNode(ConstNode):
    child_attrs = ["loop"]


def shape(R, loop, *entries):
    """Runs one loop in the middle of a function: (block before, condition block, graph)."""
    cfa, flow = analysis_in_function(R, Scope("f", *entries))
    before = flow_fields(flow)["block"]
    assert getattr(cfa, f"visit_{type(loop).__name__}")(loop) is loop
    (condition,) = block_fields(before)["children"]
    return before, condition, flow


def children(block):
    return block_fields(block)["children"]


def only(blocks):
    (b,) = blocks
    return b


def assigned(block):
    return [r.entry.name for r in block_fields(block)["stats"] if type(r).__name__ == "NameAssignment"]


def test_for_in_shape(R):
    i, x, c = Entry("i"), Entry("x"), Entry("c", is_arg=True)
    loop = ForInStatNode(target=NameNode(i), iterator=iterator(read(c)), body=body(assign(x)))
    before, condition, flow = shape(R, loop, i, x, c)
    assert [r.entry for r in block_fields(condition)["stats"]] == [c]     # the iterator is read in the condition block
    target_block = only(b for b in children(condition) if assigned(b) == ["i"])
    body_block = only(children(target_block))
    assert assigned(body_block) == ["x"]
    # The body's end goes back to the condition only; the join hangs under the condition.
    assert children(body_block) == {condition}
    join = flow_fields(flow)["block"]
    assert block_fields(join)["parents"] == {condition}


def test_for_in_else_and_exits(R):
    i, c = Entry("i"), Entry("c", is_arg=True)
    els = body(assign(Entry("e")))
    loop = ForInStatNode(target=NameNode(i), iterator=iterator(read(c)), body=body(BreakStatNode()), else_clause=els)
    before, condition, flow = shape(R, loop, i, c)
    target_block = only(b for b in children(condition) if assigned(b) == ["i"])
    body_block = only(children(target_block))
    join = flow_fields(flow)["block"]
    else_block = only(b for b in children(condition) if b is not target_block)
    assert children(body_block) == {join} and children(else_block) == {join}   # break bypasses the else clause
    assert flow_fields(flow)["loops"] == []


def test_for_in_assignment_is_maybe_after_the_loop(R, reports):
    i, x, c = Entry("i"), Entry("x"), Entry("c", is_arg=True)
    loop = ForInStatNode(target=NameNode(i), iterator=iterator(read(c)), body=body(assign(x)))
    analyse(R, loop, use(x), entries=[i, x, c])
    assert "local variable 'x' might be referenced before assignment" in messages(reports)


@pytest.mark.parametrize("exit_class, to_join", [(None, False), (ContinueStatNode, False), (BreakStatNode, True)])
def test_for_in_body_end_edges(R, exit_class, to_join):
    i, c = Entry("i"), Entry("c", is_arg=True)
    stats = [assign(Entry("x"))] + ([exit_class()] if exit_class else [])
    loop = ForInStatNode(target=NameNode(i), iterator=iterator(read(c)), body=body(*stats))
    before, condition, flow = shape(R, loop, i, c)
    body_block = only(children(only(b for b in children(condition) if assigned(b) == ["i"])))
    join = flow_fields(flow)["block"]
    assert children(body_block) == ({join} if to_join else {condition})


@pytest.mark.parametrize("breaks, verdict", [(False, None), (True, "might")])
def test_for_else_runs_unless_broken(R, reports, breaks, verdict):
    i, x, c = Entry("i"), Entry("x"), Entry("c", is_arg=True)
    loop = ForInStatNode(target=NameNode(i), iterator=iterator(read(c)),
                         body=body(BreakStatNode()) if breaks else body(), else_clause=body(assign(x)))
    analyse(R, loop, use(x), entries=[i, x, c])
    assert ("might be referenced" in " ".join(messages(reports))) is (verdict == "might")


def test_loop_target_read_in_the_body_is_assigned(R, reports):
    i, c = Entry("i"), Entry("c", is_arg=True)
    analyse(R, ForInStatNode(target=NameNode(i), iterator=iterator(read(c)), body=body(use(i))), entries=[i, c])
    assert not [m for m in messages(reports) if "'i'" in m]


@pytest.mark.parametrize("with_step", [False, True])
def test_for_from(R, reports, with_step):
    i, a, b, s = Entry("i"), Entry("a", is_arg=True), Entry("b", is_arg=True), Entry("s", is_arg=True)
    bound1 = NameNode(a)
    step = NameNode(s) if with_step else None
    loop = ForFromStatNode(target=NameNode(i), bound1=bound1, bound2=NameNode(b), step=step, body=body(use(i)))
    analyse(R, loop, entries=[i, a, b, s])
    values = [folded(r.rhs) for r in i.cf_assignments]
    assert values == ([bound1, ("+", bound1, step)] if with_step else [bound1])
    assert len(s.cf_references) == (1 if with_step else 0)


def test_for_from_shape(R):
    i, a = Entry("i"), Entry("a", is_arg=True)
    loop = ForFromStatNode(target=NameNode(i), bound1=NameNode(a), bound2=ConstNode(), step=None,
                           body=body(assign(Entry("x"))))
    before, condition, flow = shape(R, loop, i, a)
    target_block = only(b for b in children(condition) if assigned(b) == ["i"])
    body_block = only(children(target_block))
    assert children(body_block) == {condition}
    assert block_fields(flow_fields(flow)["block"])["parents"] == {condition}
