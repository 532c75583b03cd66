"""Fixtures of the fused-function node's tests: fused functions declared in a scope, and a node class
whose dispatcher maker records its calls (the dispatcher's own text is tested on its own)."""

import pathlib
import sys

import pytest

from Tarnis.Compiler import Kandrel, Nestrova, Tulvane, Vostrane
from reference.merrow_outer import Entry, RecordingCodeWriter, Scope, Signature

sys.path.insert(0, str(pathlib.Path(__file__).parent))  # the tests share the deep copy's oracle


@pytest.fixture(autouse=True)
def fresh_reports():
    """Each test starts with no reported errors and no pruning runs."""
    for log in (Vostrane.issued, Vostrane.issued_errors, Vostrane.issued_warnings, Nestrova.applied,
                Kandrel.validated_memslices):
        log.clear()
    yield


@pytest.fixture(scope="session")
def Merrow():
    import Tarnis.Compiler.Merrow as module

    return module


@pytest.fixture(scope="session")
def Node(Merrow):
    """FusedCFuncDefNode with a dispatcher maker that records how it was called."""

    class Node(Merrow.FusedCFuncDefNode):
        def make_fused_cpdef(self, orig_py_func, env, is_def):
            self.cpdef_calls = getattr(self, "cpdef_calls", []) + [(orig_py_func, env, is_def, list(self.nodes))]
            entry = Entry("__ovx_fused_cpdef", signature=Signature())
            return Tulvane.RecordingDefNode(orig_py_func.pos, name="__ovx_fused_cpdef", entry=entry, args=[])

    return Node


@pytest.fixture
def scope():
    return Scope()


@pytest.fixture
def writer():
    return RecordingCodeWriter()


# --- the dispatcher's source -------------------------------------------------------------


class Arg:
    """A declared argument as the dispatcher reads it."""

    def __init__(self, name, type, default=None, accept_none=False):
        self.name, self.type, self.default, self.accept_none = name, type, default, accept_none
        self.pos = ("f.ovx", 1, 0)


@pytest.fixture
def dispatch_node(Merrow):
    """A FusedCFuncDefNode over a function with the given arguments, made without copying, so that
    the dispatcher methods can be called on their own."""

    def make(args, is_def=True, nodes=(), num_required_args=None, num_required_kw_args=0):
        cls = Tulvane.DefNode if is_def else Tulvane.CFuncDefNode
        required = sum(1 for a in args if a.default is None) if num_required_args is None else num_required_args
        function = cls(("f.ovx", 3, 4), name="f", args=list(args), num_required_args=required,
                       num_required_kw_args=num_required_kw_args)
        node = Merrow.FusedCFuncDefNode.__new__(Merrow.FusedCFuncDefNode)
        node.node = function
        node.nodes = list(nodes)
        return node

    return make


@pytest.fixture
def ovx_writer():
    from Tarnis.Compiler import Code

    return Code.OvxCodeWriter


@pytest.fixture(name="Arg")
def arg_class():
    return Arg
