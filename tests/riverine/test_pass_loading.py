"""The analysis types: their place in the module, their visitor bases, the assignment collector and pickling."""

import pickle

import pytest

UNPICKLERS = ["ControlBlock", "ExitBlock", "AssignmentList", "ControlFlow", "LoopDescr", "ExceptionDescr",
              "NameAssignment", "Uninitialized", "Unknown", "MessageCollection", "AssignmentCollector",
              "ControlFlowAnalysis"]
TYPES = ["ControlBlock", "ExitBlock", "NameAssignment", "AssignmentList", "AssignmentCollector", "LoopDescr",
         "ExceptionDescr", "ControlFlow", "Uninitialized", "Unknown", "MessageCollection", "ControlFlowAnalysis"]


class Node:
    child_attrs = []

    def __init__(self, **fields):
        vars(self).update(fields)


class StatListNode(Node):
    child_attrs = ["stats"]


class IfStatNode(Node):
    child_attrs = ["condition", "body"]


class SingleAssignmentNode(Node):
    child_attrs = ["lhs", "rhs"]


class CascadedAssignmentNode(Node):
    child_attrs = ["lhs_list", "rhs"]


def test_namespace_order(R):
    names = [n for n in vars(R) if not n.startswith("__") or n.startswith("__ovx_unpickle_")]
    assert [n for n in names if n in TYPES] == TYPES
    unpicklers = [n for n in names if n.startswith("__ovx_unpickle_")]
    assert unpicklers == [f"__ovx_unpickle_{n}" for n in UNPICKLERS]
    assert names.index(unpicklers[0]) > names.index("GV")
    assert names.index("ControlFlowAnalysis") < names.index("enum")
    for private in ("TreeVisitor", "TarnisTransform", "VisitorTransform", "NodeFinder"):
        assert not hasattr(R, private)


def test_visitor_bases(R):
    from Tarnis.Compiler import Visitor

    assert R.AssignmentCollector.__mro__[1] is Visitor.TreeVisitor
    assert R.ControlFlowAnalysis.__mro__[1] is Visitor.TarnisTransform
    for t in (R.AssignmentCollector, R.ControlFlowAnalysis):
        assert t.__module__ == "Tarnis.Compiler.Riverine"
        assert type(vars(t)["__ovx_vtable__"]).__name__ == "PyCapsule"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (R.ControlFlowAnalysis,), {})
    sub = type("Sub", (R.AssignmentCollector,), {})()
    assert isinstance(sub, Visitor.TreeVisitor)


def test_analysis_constructed_as_transform(R):
    context = object()
    cfa = R.ControlFlowAnalysis(context)
    assert cfa.context is context
    with pytest.raises(TypeError):
        R.ControlFlowAnalysis()


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
def test_collector_takes_no_arguments(R, args, kwargs):
    with pytest.raises(TypeError):
        R.AssignmentCollector(*args, **kwargs)


def test_collector_finds_assignments_in_tree_order(R):
    value, other = Node(), Node()
    a, b, c, inner_target = Node(), Node(), Node(), Node()
    inner = SingleAssignmentNode(lhs=inner_target, rhs=other)
    # The children of an assignment are not searched: the nested one inside rhs stays unseen.
    single = SingleAssignmentNode(lhs=c, rhs=StatListNode(stats=[inner]))
    tree = StatListNode(stats=[IfStatNode(condition=Node(), body=StatListNode(stats=[
        CascadedAssignmentNode(lhs_list=[a, b], rhs=value)])), single])
    collector = R.AssignmentCollector()
    collector.visitchildren(StatListNode(stats=[Node()]))
    assert state_of(collector)[1] == []
    collector.visitchildren(tree)
    pairs = state_of(collector)[1]
    assert pairs == [(a, value), (b, value), (c, single.rhs)]
    assert pairs[0][1] is pairs[1][1] is value


def state_of(obj):
    reduced = obj.__reduce_tarnis__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def test_collector_pickles(R):
    fresh = pickle.loads(pickle.dumps(R.AssignmentCollector()))
    assert type(fresh) is R.AssignmentCollector and state_of(fresh)[1] == []
    new = R.AssignmentCollector.__new__(R.AssignmentCollector)
    assert state_of(new) == (None, None, None)
    assert new.__reduce_tarnis__()[0] is R.__ovx_unpickle_AssignmentCollector
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        R.__ovx_unpickle_AssignmentCollector(R.AssignmentCollector, new.__reduce_tarnis__()[1][1], (None, (), None))
    with pytest.raises(TypeError, match="cannot pass None"):
        R.AssignmentCollector().__setstate_tarnis__(None)


def test_analysis_pickles_every_field(R):
    cfa = R.ControlFlowAnalysis("ctx")
    flow = R.ControlFlow()
    state = [[], None, "ctx", {"d": 1}, {}, "env", flow, None, True, False, "obj", {1}, [("s", None)]]
    cfa.__setstate_tarnis__(tuple(state))
    back = pickle.loads(pickle.dumps(cfa))
    got = state_of(back)
    assert type(got[6]) is R.ControlFlow
    assert got[:6] + got[7:] == tuple(state[:6] + state[7:])
    fresh = R.ControlFlowAnalysis.__new__(R.ControlFlowAnalysis)
    assert state_of(fresh) == (None,) * 8 + (False, False) + (None,) * 3
    with pytest.raises(TypeError, match="Expected .*ControlFlow, got str"):
        cfa.__setstate_tarnis__(tuple(state[:6] + ["flow"] + state[7:]))


@pytest.mark.parametrize("name", ["AssignmentCollector", "ControlFlowAnalysis"])
def test_checksums(R, name):
    unpickle = getattr(R, f"__ovx_unpickle_{name}")
    t = getattr(R, name)
    written = t.__new__(t).__reduce_tarnis__()[1][1]
    import hashlib

    with pytest.raises(Exception, match="Incompatible checksums") as info:
        unpickle(t, written ^ 1, None)
    names = str(info.value).split("(")[-1].rstrip(")")
    sums = {int(getattr(hashlib, h)(names.encode()).hexdigest()[:7], 16) for h in ("sha256", "sha1", "md5")}
    assert written in sums
    for s in sums:
        assert type(unpickle(t, s, None)) is t


def test_load_fails_on_a_smaller_tree_visitor(python_child):
    code = """
import sys, types
fake = types.ModuleType("Tarnis.Compiler.Visitor")
fake.TreeVisitor = type("TreeVisitor", (), {})
sys.modules["Tarnis.Compiler.Visitor"] = fake
try:
    import Tarnis.Compiler.Riverine
except ValueError as e:
    print(e)
"""
    out = python_child(code).stdout
    assert "Tarnis.Compiler.Visitor.TreeVisitor size changed" in out
