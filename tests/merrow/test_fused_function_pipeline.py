"""A fused function through every phase the outer compiler drives, with the dispatcher the node writes."""

import pytest

from Tarnis.Compiler import Kandrel, Sarkelin, Tulvane, Yendrel
from reference.merrow_outer import argument, cdef_function, def_function, fused, literal, pos

floating = fused("floating", Kandrel.c_float_type, Kandrel.c_double_type)
LINE = "__Ovx_as_FusedFunctionObject(r_fused)->__signatures__ = r_signatures;"


def _run_phases(node, scope, writer):
    node.update_fused_defnode_entry(scope)
    node.attach_fused_py_funcs()
    node.resulting_fused_function = Sarkelin.RecordingExprNode(pos(5), label="fused",
                                                               arg=Sarkelin.PyCFunctionNode(pos(5)))
    node.fused_func_assignment = Tulvane.RecordingStatNode(pos(5), label="assign")
    assert node.analyse_expressions(scope) is node
    node.__signatures__.label = "signatures"
    node.generate_function_definitions(scope, writer)
    node.generate_execution_code(writer)


@pytest.mark.parametrize("cpdef", [False, True])
def test_every_phase(Merrow, scope, writer, cpdef):
    args = [argument("x", floating), argument("n", Kandrel.c_long_type, default=literal("2"))]
    if cpdef:
        source = cdef_function(scope, args, cpdef=True, entry_kw={"used": True})
        interpreter_level = lambda copy_: copy_.py_func  # noqa: E731
    else:
        source = def_function(scope, args)
        interpreter_level = lambda copy_: copy_  # noqa: E731
    node = Merrow.FusedCFuncDefNode(source, scope)
    dispatcher = node.py_func
    assert dispatcher.name == "__ovx_fused_cpdef" and node.fragment_scope is scope
    assert dispatcher.specialized_cpdefs == [interpreter_level(c) for c in node.nodes]
    assert "def __ovx_fused_cpdef(" in Yendrel.TreeFragment.made[-1].code

    _run_phases(node, scope, writer)
    assert dispatcher.name == node.orig_py_func.name
    assert scope.pyfunc_entries[-1] is dispatcher.entry and dispatcher.pymethdef_required is True
    assert [k.value for k, v in node.__signatures__.key_value_pairs] == ["float", "double"]
    assert [interpreter_level(c).fused_py_func for c in node.nodes] == [dispatcher] * 2
    assert writer.lines.count(LINE) == 1
    assert [line for line in writer.lines if line.startswith("/* definitions")] == [
        "/* definitions of assign */", *[f"/* definitions of {c.name} */" for c in node.nodes]]
