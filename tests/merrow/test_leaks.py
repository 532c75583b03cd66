"""Repeating the node's main operations keeps no memory per call: building a node (its deep copies
on the direct path and on the library's, and a copy that fails) and writing a dispatcher with buffer
checks (and one that fails)."""

import copy

import pytest
from growth import assert_no_growth

from Tarnis.Compiler import Gimblot, Kandrel as K, Nestrova, Vostrane, Yendrel
from reference.merrow_outer import Scope
from test_deep_copy import Plain, Spy, node_copy
from test_dispatch_overrides import Bad, Failing, views


class Uncopyable:
    __reduce_ex__ = None
    __reduce__ = None


def forget_records():
    """The stand-ins' records of what was made and reported, which grow by design."""
    for records in (Spy.log, Yendrel.TreeFragment.made, Gimblot.declared, Vostrane.issued, Vostrane.issued_errors,
                    Vostrane.issued_warnings, Nestrova.applied, K.validated_memslices):
        records.clear()


def graph():
    shared = [1, "two"]
    return [Plain(a=shared, b={"k": (shared, 2)}), Spy(shared), (shared,), {"d": Plain()}]


def test_node_building_keeps_nothing(Node, monkeypatch):
    library = copy.deepcopy

    def replaced(x, memo=None):
        return library(x, memo)

    def operation():
        forget_records()
        node_copy(Node, graph())
        with pytest.raises(copy.Error):
            node_copy(Node, [Plain(), Uncopyable()])
        with monkeypatch.context() as patch:  # the library's own path
            patch.setattr(copy, "deepcopy", replaced)
            node_copy(Node, graph())

    assert_no_growth(operation, count=1500, warm=300)


def test_dispatcher_writing_keeps_nothing(dispatch_node, Arg):
    bad = K.FusedType([K.MemoryViewSliceType(Bad("bad"), [("direct", "strided")])], "bad")

    def operation():
        forget_records()
        dispatch_node([Arg("x", views), Arg("y", views, accept_none=True)]).make_fused_cpdef(None, Scope(), True)
        with pytest.raises(Failing):
            dispatch_node([Arg("x", bad)]).make_fused_cpdef(None, Scope(), True)

    assert_no_growth(operation, count=1500, warm=300)
