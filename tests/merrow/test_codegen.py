"""Code generation of the fused-function node, read from a recording C writer."""

import pytest

from Tarnis.Compiler import Kandrel, Sarkelin, Traskell, Tulvane
from reference.merrow_outer import argument, cdef_function, def_function, fused, pos

floating = fused("floating", Kandrel.c_float_type, Kandrel.c_double_type)
LINE = "__Ovx_as_FusedFunctionObject(r_fused)->__signatures__ = r_signatures;"


def _args():
    return [argument("a", floating), argument("b", floating, default=Sarkelin.RecordingExprNode(pos(2), label="b")),
            argument("c", floating, default=Sarkelin.RecordingExprNode(pos(3), label="c"))]


@pytest.fixture
def dispatching(Node, scope):
    node = Node(def_function(scope, _args()), scope)
    node.update_fused_defnode_entry(scope)
    node.resulting_fused_function = Sarkelin.RecordingExprNode(pos(5), label="fused",
                                                               arg=Sarkelin.PyCFunctionNode(pos(5)))
    node.fused_func_assignment = Tulvane.RecordingStatNode(pos(5), label="assign")
    node.analyse_expressions(scope)
    node.__signatures__.label = "signatures"
    node.defaults_tuple.label = "tuple"
    node.defaults[1].label, node.defaults[2].label = "b", "c"
    return node


def test_execution_order_with_dispatcher(dispatching, writer):
    dispatching.generate_execution_code(writer)
    copies = [c.name for c in dispatching.nodes]
    assert writer.lines == [
        "/* evaluate b */", "/* evaluate c */", "/* evaluate tuple */",
        f"/* execution of {copies[0]} */", f"/* execution of {copies[1]} */",
        "/* evaluate signatures */", "/* evaluate fused */", LINE,
        "/* giveref signatures */", "/* post-assign signatures */", "/* free signatures */",
        "/* execution of assign */", "/* dispose fused */", "/* free fused */",
        "/* dispose tuple */", "/* free tuple */",
        "/* dispose b */", "/* free b */", "/* dispose c */", "/* free c */",
    ]
    # The shared default's value is computed once, however many copies read it.
    assert writer.lines.count("/* evaluate c */") == 1


def test_result_texts_formatted(dispatching, writer):
    dispatching.resulting_fused_function.result = lambda: 42
    dispatching.generate_execution_code(writer)
    assert "__Ovx_as_FusedFunctionObject(42)->__signatures__ = r_signatures;" in writer.lines


def test_execution_without_dispatcher(Node, scope, writer):
    node = Node(cdef_function(scope, [argument("a", floating), argument("b", floating, default=Sarkelin.RecordingExprNode(pos(2), label="b"))]), scope)
    node.analyse_expressions(scope)
    node.defaults[1].label = "b"
    node.generate_execution_code(writer)
    assert writer.lines == ["/* evaluate b */", "/* execution of g */", "/* execution of g */",
                            "/* dispose b */", "/* free b */"]


@pytest.mark.parametrize("cimport_from_ovx", [False, True])
def test_function_definitions(dispatching, scope, writer, monkeypatch, cimport_from_ovx):
    monkeypatch.setattr(Traskell, "cimport_from_ovx", cimport_from_ovx, raising=False)
    first, second = dispatching.nodes
    first.entry.used, first.pos = False, pos(11)
    second.entry.used, second.pos = False, pos(12)
    second.entry.visibility = "extern"
    other = Tulvane.RecordingStatNode(pos(13), label="other")
    used_extern = Tulvane.RecordingCFuncDefNode(pos(14), name="used", entry=first.entry.__class__(
        "used", used=True, visibility="extern"))
    dispatching.stats += [other, used_extern]
    dispatching.generate_function_definitions(scope, writer)
    assert dispatching.py_func.pymethdef_required is True
    written_first = [("mark", pos(11)), ("line", f"/* definitions of {first.name} */")] if cimport_from_ovx else []
    assert writer.events == [("line", "/* definitions of assign */"), *written_first,
                             ("mark", pos(14)), ("line", "/* definitions of used */")]


def test_function_definitions_without_dispatcher(Node, scope, writer, monkeypatch):
    monkeypatch.setattr(Traskell, "cimport_from_ovx", False, raising=False)
    node = Node(cdef_function(scope, [argument("a", floating)], entry_kw={"used": True}), scope)
    node.generate_function_definitions(scope, writer)
    assert writer.events == [("mark", pos(1)), ("line", "/* definitions of g */")] * 2


def test_annotate_every_statement(dispatching, writer):
    other = Tulvane.RecordingStatNode(pos(13))
    dispatching.stats.append(other)
    dispatching.annotate(code=writer)
    for stat in dispatching.stats:
        assert stat.calls[-1] == ("annotate", (writer,), {})


@pytest.mark.parametrize("call", [
    lambda n, w: n.generate_function_definitions(w),
    lambda n, w: n.generate_execution_code(w, w),
    lambda n, w: n.annotate(writer=w),
])
def test_wrong_arguments(dispatching, writer, call):
    with pytest.raises(TypeError):
        call(dispatching, writer)
