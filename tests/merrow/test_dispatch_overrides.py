"""The dispatcher's calls of its own methods by name honour every kind of override, made before a run or
during one, after the compiled bodies have been run directly."""

import traceback

import pytest

from Tarnis.Compiler import Kandrel as K, Yendrel
from reference.merrow_outer import Scope

views = K.FusedType([K.MemoryViewSliceType(t, [("direct", "strided")]) for t in (K.c_long_type, K.c_double_type)],
                    "views")


def dispatcher(node, Arg):
    """The dispatcher's text and the type mapper's text of one make_fused_cpdef call on node."""
    env = Scope()
    node.make_fused_cpdef(None, env, True)
    return Yendrel.TreeFragment.made[-1].code, env.utility_code_used[1].impl


def without_name(mapper):
    """A mapper's text without its @cname line (the name holds the digest of the text)."""
    return [line for line in mapper.splitlines() if not line.startswith("@cname(")]


def renamed(self, dtype):
    return "renamed_" + str(dtype).replace(" ", "_")


def node_of(dispatch_node, Arg, cls=None):
    node = dispatch_node([Arg("x", views)])
    if cls is not None:
        node.__class__ = cls
    return node


@pytest.fixture
def plain(dispatch_node, Arg):
    """The texts of an unchanged node, after a run that fills every call site's cache."""
    node = node_of(dispatch_node, Arg)
    dispatcher(node, Arg)
    return dispatcher(node, Arg)


def subclass(Merrow):
    return type("Renaming", (Merrow.FusedCFuncDefNode,), {"_dtype_name": renamed})


@pytest.mark.parametrize("change", ["subclass", "class", "instance"])
def test_an_override_made_after_direct_runs_is_honoured_and_undone(change, dispatch_node, Arg, Merrow, plain,
                                                                   monkeypatch):
    node = node_of(dispatch_node, Arg)
    if change == "subclass":
        node = node_of(dispatch_node, Arg, subclass(Merrow))
    elif change == "class":
        monkeypatch.setattr(Merrow.FusedCFuncDefNode, "_dtype_name", renamed)
    else:
        node._dtype_name = renamed.__get__(node)
    code, mapper = dispatcher(node, Arg)
    # _dtype_name is reached from _buffer_declarations and _buffer_check_numpy_dtype, both run directly
    assert "cdef bint renamed_long_is_signed" in mapper and "not (renamed_long_is_signed ^ dtype_signed)" in mapper
    assert without_name(mapper.replace("renamed_", "")) == without_name(plain[1])
    monkeypatch.undo()
    if change == "instance":
        del node._dtype_name
    if change != "subclass":
        assert dispatcher(node, Arg) == plain


def test_an_instance_attribute_set_during_a_run_is_honoured_at_once(dispatch_node, Arg, Merrow, plain):
    assert "sizeof(long)" in plain[1]
    node = node_of(dispatch_node, Arg)
    seen = []

    def sizeof(dtype):
        seen.append(str(dtype))
        return "SIZE"

    class Node(Merrow.FusedCFuncDefNode):
        def _split_fused_types(self, arg):
            self._sizeof_dtype = sizeof  # the instance's own value, set while the run goes on
            return super()._split_fused_types(arg)

    node.__class__ = Node
    code, mapper = dispatcher(node, Arg)
    assert seen == ["double", "long"] * 2  # the dtype cases, then the buffer trials
    assert "if SIZE == itemsize and (<Py_ssize_t>arg.ndim) == 1" in mapper
    assert "arg_as_memoryview.itemsize == SIZE)" in mapper and "sizeof(long)" not in mapper


def test_a_class_changed_during_a_run_is_honoured_from_then_on(dispatch_node, Arg, Merrow, monkeypatch, plain):
    assert "arg_as_memoryview.itemsize == sizeof(long))" in plain[1]
    node = node_of(dispatch_node, Arg)
    original = Merrow.FusedCFuncDefNode._buffer_check_numpy_dtype

    def check_then_rename(self, ovx_code, buffer_types, pythran_types):
        original(self, ovx_code, buffer_types, pythran_types)
        monkeypatch.setattr(Merrow.FusedCFuncDefNode, "_sizeof_dtype", lambda self, dtype: "SIZE")

    monkeypatch.setattr(Merrow.FusedCFuncDefNode, "_buffer_check_numpy_dtype", check_then_rename)
    code, mapper = dispatcher(node, Arg)
    assert "if sizeof(long) == itemsize" in mapper  # written before the change
    assert "arg_as_memoryview.itemsize == SIZE)" in mapper and "arg_as_memoryview.itemsize == sizeof" not in mapper


class Failing(Exception):
    pass


class Bad(K.SpecificType):
    @property
    def is_typedef(self):
        raise Failing()


def test_an_error_in_a_body_run_directly_names_the_method(dispatch_node, Arg):
    node = dispatch_node([Arg("x", K.FusedType([K.MemoryViewSliceType(Bad("bad"), [("direct", "strided")])], "bad"))])
    with pytest.raises(Failing) as info:
        node.make_fused_cpdef(None, Scope(), True)
    trace = "".join(traceback.format_tb(info.value.__traceback__))
    assert "FusedCFuncDefNode._dtype_name" in trace and "FusedCFuncDefNode._buffer_declarations" in trace
