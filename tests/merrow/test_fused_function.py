"""The dispatcher takes over the function's identity, and the table of the specialisations' function objects."""

import pytest

from Tarnis.Compiler import Glossal, Kandrel, Sarkelin
from reference.merrow_outer import Signature, argument, cdef_function, def_function, fused, pos

floating = fused("floating", Kandrel.c_float_type, Kandrel.c_double_type)
COPIED = ["name", "pos", "cname", "func_cname", "pyfunc_cname", "pymethdef_cname", "doc", "doc_cname", "is_member",
          "scope"]


@pytest.fixture
def def_node(Node, scope):
    source = def_function(scope, [argument("x", floating)])
    for attribute, value in zip(COPIED[1:], [pos(7), "c_f", "fc_f", "pc_f", "md_f", "doc", "dc_f", True]):
        setattr(source.entry, attribute, value)
    return Node(source, scope)


@pytest.mark.parametrize("temporary_key", [True, False])
def test_def_dispatcher_takes_the_name(def_node, scope, temporary_key):
    node, source = def_node, def_node.node
    if temporary_key:
        scope.entries["__ovx_fused_cpdef"] = node.py_func.entry
    entry = node.py_func.entry
    own_signature = entry.signature
    node.update_fused_defnode_entry(env=scope)
    assert [getattr(entry, a) for a in COPIED] == [getattr(source.entry, a) for a in COPIED]
    assert entry.signature is own_signature and entry.used is False
    assert (node.py_func.name, node.py_func.doc) == (source.name, source.doc)
    assert "__ovx_fused_cpdef" not in scope.entries and scope.entries["f"] is entry
    assert scope.pyfunc_entries[-1] is entry and entry.fused_cfunction is node

    pairs = node.__signatures__.key_value_pairs
    assert isinstance(node.__signatures__, Sarkelin.DictNode) and node.__signatures__.pos == node.pos
    assert [(k.value, k.pos) for k, v in pairs] == [("float", pos(1)), ("double", pos(1))]
    assert all(type(k.value) is Glossal.EncodedString for k, v in pairs)
    assert [v for k, v in pairs] == node.specialized_pycfuncs
    assert [(v.def_node, v.binding, v.is_specialization) for v in node.specialized_pycfuncs] == [
        (c, True, True) for c in node.nodes]
    assert node.py_func.code_object.def_node is node.nodes[0]


def test_cpdef_dispatcher_becomes_the_c_functions_variable(Node, scope):
    source = cdef_function(scope, [argument("x", floating)], cpdef=True)
    node = Node(source, scope)
    node.update_fused_defnode_entry(scope)
    entry = node.py_func.entry
    assert scope.entries["g"] is source.entry and source.entry.as_variable is entry
    assert [c.entry.as_variable for c in node.nodes] == [entry, entry]
    assert [v.def_node for v in node.specialized_pycfuncs] == [c.py_func for c in node.nodes]
    assert scope.pyfunc_entries == [entry]


def test_cpdef_name_missing_from_scope(Node, scope):
    node = Node(cdef_function(scope, [argument("x", floating)], cpdef=True), scope)
    del scope.entries["g"]
    with pytest.raises(KeyError):
        node.update_fused_defnode_entry(scope)


def test_fast_call_off_before_any_function_object(def_node, monkeypatch):
    copies = def_node.nodes
    for c in copies:
        c.entry.signature = Signature()
    seen = []
    made = Sarkelin.PyCFunctionNode.from_defnode.__func__

    def from_defnode(cls, node, binding):
        seen.append([c.entry.signature.use_fastcall for c in copies])
        return made(cls, node, binding)

    monkeypatch.setattr(Sarkelin.PyCFunctionNode, "from_defnode", classmethod(from_defnode))
    def_node.synthesize_defnodes(copies)
    assert seen == [[Signature.FastcallUsed.NO] * 2] * 2


def test_code_object_from_the_first_given(def_node):
    def_node.synthesize_defnodes(nodes=list(reversed(def_node.nodes)))
    assert def_node.py_func.code_object.def_node is def_node.nodes[1]
    with pytest.raises(IndexError):
        def_node.synthesize_defnodes([])


def test_attach_fused_py_funcs(Node, scope, def_node):
    def_node.attach_fused_py_funcs()
    assert [c.fused_py_func for c in def_node.nodes] == [def_node.py_func] * 2
    cpdef = Node(cdef_function(scope, [argument("x", floating)], cpdef=True, name="h"), scope)
    cpdef.attach_fused_py_funcs()
    assert [c.py_func.fused_py_func for c in cpdef.nodes] == [cpdef.py_func] * 2
    assert not any("fused_py_func" in vars(c) for c in cpdef.nodes)
