"""Loading of the module: its namespace, the types' flags and tables, and runs under -O."""

import gc

import pytest


def test_namespace(R):
    for private in ("TypedExprNode", "unspecified_rhs", "placeholder_rhs_expr", "error", "warning", "InternalError",
                    "Wendrasp", "Sarkelin", "Tulvane", "Traskell", "Kandrel", "check_definitions",
                    "reaching_definitions", "__ovx_capi__"):
        assert not hasattr(R, private)
    import enum

    assert R.enum is enum and issubclass(R.AssignmentType, enum.IntEnum)
    assert [(m.name, int(m)) for m in R.AssignmentType] == [("Other", 0), ("Parallel", 1), ("AssignmentExpression", 2)]
    assert R.NameAssignment.__init__.__defaults__ == (None, R.AssignmentType.Other)
    for name in ("ControlBlock", "ExitBlock", "NameAssignment", "AssignmentList", "LoopDescr", "ExceptionDescr",
                 "ControlFlow", "Uninitialized", "Unknown", "MessageCollection"):
        t = getattr(R, name)
        assert t.__module__ == "Tarnis.Compiler.Riverine" and t.__name__ == name
        assert callable(getattr(R, f"__ovx_unpickle_{name}"))
    for name in ("StaticAssignment", "Argument", "NameDeletion", "NameReference", "ControlFlowState", "GVContext", "GV"):
        assert getattr(R, name).__module__ == "Tarnis.Compiler.Riverine"


@pytest.mark.parametrize("name, final", [
    ("ControlFlow", True), ("LoopDescr", True), ("ExceptionDescr", True), ("AssignmentList", True),
    ("ControlBlock", False), ("ExitBlock", False), ("NameAssignment", False), ("Uninitialized", False),
    ("Unknown", False), ("MessageCollection", False),
])
def test_subclassing(R, name, final):
    base = getattr(R, name)
    if final:
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (base,), {})
    else:
        assert issubclass(type("Sub", (base,), {}), base)


def test_tables_and_docs(R):
    for name in ("ControlBlock", "ExitBlock", "ControlFlow"):
        assert type(vars(getattr(R, name))["__ovx_vtable__"]).__name__ == "PyCapsule"
    assert issubclass(R.ExitBlock, R.ControlBlock) and R.ExitBlock.__doc__ == "Non-empty exit point block."
    assert R.ControlBlock.__doc__.startswith("Control flow graph node. Sequence of assignments and name references.")
    assert R.ControlFlow.__doc__.startswith("Control-flow graph.")
    assert R.Uninitialized.__doc__ == "Definitely not initialised yet."
    assert R.Unknown.__doc__ == "Coming from outer closure, might be initialised or not."
    assert R.MessageCollection.__doc__ == "Collect error/warnings messages first then sort"
    assert issubclass(R.ControlFlowState, list)


def test_cycles_are_collected(R, builder, check, entry):
    def alive():
        gc.collect()
        return sum(1 for o in gc.get_objects() if type(o) in (R.NameAssignment, R.ControlBlock, R.ControlFlow))

    before = alive()
    x = entry("x")
    g = builder(x)
    g.flow.nextblock()
    g.assign(x)
    g.read(x)
    check(g.close())
    del g, x
    assert alive() == before


def test_runs_under_optimize(python_child):
    code = """
import sys
sys.path.insert(0, {here!r})
from flow_reference import Entry, NameNode, flow_fields
import Tarnis.Compiler.Riverine as R, _riverine_probe as probe
from Tarnis.Compiler import Vostrane
assert not __debug__
x = Entry("x")
flow = R.ControlFlow()
b = flow.nextblock()
flow.mark_reference(NameNode(), x)
b.add_child(flow_fields(flow)["exit_point"])
flow.normalize()
probe.check_definitions(flow, dict.fromkeys(["warn.maybe_uninitialized", "warn.unused_result", "warn.unused",
                                             "warn.unused_arg"], True))
print([r[2] for r in Vostrane.issued])
"""
    import pathlib

    out = python_child(code.format(here=str(pathlib.Path(__file__).parent)), "-O")
    assert out.stdout.strip() == "[\"local variable 'x' referenced before assignment\"]"
