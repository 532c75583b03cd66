"""Repeating the node's main operations keeps no memory per call: building a node (its deep copies
on the direct path and on the library's, and a copy that fails) and writing a dispatcher with buffer
checks (and one that fails).  Each check runs in a fresh interpreter, so that what earlier tests left
in the process (the stand-ins' tables, the C heap's layout) cannot pass for growth."""

import copy

import pytest

from Tarnis.Compiler import Gimblot, Kandrel as K, Nestrova, Tulvane, Vostrane, Yendrel
from reference.merrow_outer import Entry, Scope, Signature
from test_deep_copy import Plain, Spy, source_with
from test_dispatch_overrides import Bad, Failing, views


class Uncopyable:
    __reduce_ex__ = None
    __reduce__ = None


class Arg:
    def __init__(self, name, type, accept_none=False):
        self.name, self.type, self.default, self.accept_none = name, type, None, accept_none
        self.pos = ("f.ovx", 1, 0)


def forget_records():
    """The stand-ins' records of what was made and reported, which grow by design."""
    for records in (Spy.log, Yendrel.TreeFragment.made, Gimblot.declared, Vostrane.issued, Vostrane.issued_errors,
                    Vostrane.issued_warnings, Nestrova.applied, K.validated_memslices):
        records.clear()


def graph():
    shared = [1, "two"]
    return [Plain(a=shared, b={"k": (shared, 2)}), Spy(shared), (shared,), {"d": Plain()}]


def build_node(graph):
    from Tarnis.Compiler.Merrow import FusedCFuncDefNode

    class Node(FusedCFuncDefNode):
        def make_fused_cpdef(self, orig_py_func, env, is_def):
            entry = Entry("__ovx_fused_cpdef", signature=Signature())
            return Tulvane.RecordingDefNode(orig_py_func.pos, name="__ovx_fused_cpdef", entry=entry, args=[])

    return Node(*source_with(graph))


def node_building():
    library = copy.deepcopy
    forget_records()
    build_node(graph())
    try:
        build_node([Plain(), Uncopyable()])
    except copy.Error:
        pass
    else:
        raise AssertionError("an uncopyable object was copied")
    copy.deepcopy = lambda x, memo=None: library(x, memo)  # the library's own path
    try:
        build_node(graph())
    finally:
        copy.deepcopy = library


def write_dispatcher(args):
    from Tarnis.Compiler.Merrow import FusedCFuncDefNode

    function = Tulvane.DefNode(("f.ovx", 3, 4), name="f", args=args, num_required_args=len(args),
                               num_required_kw_args=0)
    node = FusedCFuncDefNode.__new__(FusedCFuncDefNode)
    node.node, node.nodes = function, []
    node.make_fused_cpdef(None, Scope(), True)


def dispatcher_writing():
    forget_records()
    write_dispatcher([Arg("x", views), Arg("y", views, accept_none=True)])
    try:
        write_dispatcher([Arg("x", K.FusedType([K.MemoryViewSliceType(Bad("bad"), [("direct", "strided")])], "bad"))])
    except Failing:
        pass
    else:
        raise AssertionError("the bad dtype was accepted")


@pytest.mark.parametrize("operation", ["node_building", "dispatcher_writing"])
def test_repeating_keeps_nothing(python_child, operation):
    # Loaded from its own file: other folders have a test_leaks module too.
    python_child("import importlib.util\nfrom growth import assert_no_growth\n"
                 f"spec = importlib.util.spec_from_file_location('merrow_leaks', {__file__!r})\n"
                 "leaks = importlib.util.module_from_spec(spec)\nspec.loader.exec_module(leaks)\n"
                 f"assert_no_growth(leaks.{operation}, count=1500, warm=300)")
