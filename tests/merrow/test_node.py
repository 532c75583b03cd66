"""The module set-up and the fused-function node itself: class, constructor, base types, argument types, scopes."""

import copy
import hashlib
import inspect

import pytest

from Tarnis.Compiler import Glossal, Kandrel, Nestrova, Quelvast, Sarkelin, Tulvane, Vostrane
from Tarnis.Kitbag import OrderedSet
from reference.merrow_outer import argument, cdef_function, def_function, fused, pos

METHODS = [
    "__init__", "copy_def", "copy_cdef", "_get_fused_base_types", "_specialize_function_args",
    "create_new_local_scope", "specialize_copied_def", "replace_fused_typechecks", "_fused_instance_checks",
    "_dtype_name", "_dtype_type", "_sizeof_dtype", "_buffer_check_numpy_dtype_setup_cases",
    "_buffer_check_numpy_dtype", "_buffer_parse_format_string_check", "_buffer_checks", "_buffer_declarations",
    "_split_fused_types", "_unpack_argument", "make_fused_cpdef", "attach_fused_py_funcs",
    "update_fused_defnode_entry", "analyse_expressions", "synthesize_defnodes", "generate_function_definitions",
    "generate_execution_code", "annotate",
]
NONE_ATTRIBUTES = ["__signatures__", "resulting_fused_function", "fused_func_assignment", "py_func",
                   "defaults_tuple", "decorators"]

floating = fused("floating", Kandrel.c_float_type, Kandrel.c_double_type)
integral = fused("integral", Kandrel.c_int_fused_member, Kandrel.c_long_type, Kandrel.c_longlong_type)


def test_module_globals_in_binding_order(Merrow):
    expected = {
        "copy": copy, "hashlib": hashlib, "Sarkelin": Sarkelin, "Kandrel": Kandrel, "Nestrova": Nestrova,
        "Glossal": Glossal, "Vostrane": Vostrane, "Quelvast": Quelvast, "CloneNode": Sarkelin.CloneNode,
        "CodeObjectNode": Sarkelin.CodeObjectNode, "ProxyNode": Sarkelin.ProxyNode, "TupleNode": Sarkelin.TupleNode,
        "FuncDefNode": Tulvane.FuncDefNode, "StatListNode": Tulvane.StatListNode, "DefNode": Tulvane.DefNode,
        "OrderedSet": OrderedSet, "error": Vostrane.error, "CannotSpecialize": Vostrane.CannotSpecialize,
        "FusedCFuncDefNode": Merrow.FusedCFuncDefNode,
    }
    bound = [name for name in vars(Merrow) if name in expected]
    assert bound == list(expected)
    for name, value in expected.items():
        assert getattr(Merrow, name) is value, name
    assert not hasattr(Merrow, "Tulvane")


def test_class_shape(Merrow):
    cls = Merrow.FusedCFuncDefNode
    assert cls.__bases__ == (Tulvane.StatListNode,)
    assert type(cls) is type(Tulvane.StatListNode)
    assert (cls.__module__, cls.__qualname__) == ("Tarnis.Compiler.Merrow", "FusedCFuncDefNode")
    for field in ("node", "nodes", "py_func", "__signatures__", "specialized_pycfuncs", "fused_compound_types"):
        assert field in cls.__doc__
    own = [name for name in vars(cls) if not name.startswith("__") or name in NONE_ATTRIBUTES + METHODS]
    assert own == NONE_ATTRIBUTES + ["child_attrs"] + METHODS
    for name in NONE_ATTRIBUTES:
        assert vars(cls)[name] is None


def test_methods_take_plain_parameters(Merrow):
    for name in METHODS:
        parameters = inspect.signature(vars(Merrow.FusedCFuncDefNode)[name]).parameters.values()
        assert [p.kind for p in parameters] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(parameters), name
        assert all(p.default is inspect.Parameter.empty for p in parameters), name
        assert next(iter(parameters)).name == "self"


def test_child_attrs_fixed_at_import(Merrow, python_child):
    cls = Merrow.FusedCFuncDefNode
    assert cls.child_attrs == Tulvane.StatListNode.child_attrs + [
        "__signatures__", "resulting_fused_function", "fused_func_assignment"]
    assert cls.child_attrs is not Tulvane.StatListNode.child_attrs
    assert Tulvane.StatListNode.child_attrs == ["stats"]
    python_child(
        "from Tarnis.Compiler import Tulvane\n"
        "from Tarnis.Compiler.Merrow import FusedCFuncDefNode as F\n"
        "Tulvane.StatListNode.child_attrs.append('later')\n"
        "assert F.child_attrs[-3:] == ['__signatures__', 'resulting_fused_function', 'fused_func_assignment']\n"
        "assert 'later' not in F.child_attrs\n")


def test_unset_fields_read_none_from_the_class(Merrow):
    node = Merrow.FusedCFuncDefNode.__new__(Merrow.FusedCFuncDefNode)
    assert [getattr(node, name) for name in NONE_ATTRIBUTES] == [None] * 6


LATER_MODULES = ["Yendrel", "Gimblot", "Calvenor", "Traskell", "Code"]


def test_import_needs_no_module_the_methods_import_later(python_child):
    blocked = "".join(f"sys.modules['Tarnis.Compiler.{name}'] = None\n" for name in LATER_MODULES)
    python_child(
        "import sys\n" + blocked +
        "import Tarnis.Compiler.Merrow as M\n"
        "class N(M.FusedCFuncDefNode):\n"
        "    def __init__(self): self.py_func = None; self.stats = []\n"
        "try:\n"
        "    N().generate_function_definitions(None, None)\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('Traskell was not imported at the call')\n")


@pytest.mark.parametrize("missing", ["Nestrova", "Quelvast", "Kitbag"])
def test_failing_import_fails_the_module(python_child, missing):
    package = "Tarnis" if missing == "Kitbag" else "Tarnis.Compiler"
    proc = python_child(
        "import sys, traceback\n"
        f"sys.modules['{package}.{missing}'] = None\n"
        "try:\n"
        "    import Tarnis.Compiler.Merrow\n"
        "except ImportError:\n"
        "    traceback.print_exc()\n"
        "else:\n"
        "    raise SystemExit('imported')\n")
    assert "init Tarnis.Compiler.Merrow" in proc.stderr


@pytest.mark.parametrize("builtin", ["super", "sum", "enumerate", "zip"])
def test_missing_builtin_fails_the_import(python_child, builtin):
    python_child(
        "import builtins\n"
        f"del builtins.{builtin}\n"
        "try:\n"
        "    import Tarnis.Compiler.Merrow\n"
        "except NameError as e:\n"
        f"    assert str(e) == \"name '{builtin}' is not defined\", e\n"
        "else:\n"
        "    raise SystemExit('imported')\n")


# --- the constructor and its three helpers ---


def test_def_function_goes_to_copy_def_and_stats_copy_nodes(Node, scope):
    source = def_function(scope, [argument("x", floating)])
    node = Node(source, scope)
    assert node.pos == source.pos and node.node is source
    assert node.cpdef_calls[0][2] is True
    assert node.stats == node.nodes and node.stats is not node.nodes and len(node.nodes) == 2
    node.stats.append("other")
    assert len(node.nodes) == 2
    assert source.entry.fused_cfunction is node


def test_choice_of_copying_is_by_class(Node, scope):
    class OwnDefNode(Tulvane.RecordingDefNode):
        pass

    assert Node(def_function(scope, [argument("x", floating)], name="d"), scope).cpdef_calls[0][2] is True
    subclassed = OwnDefNode(pos(1), name="e", entry=def_function(scope, [], name="e").entry,
                            args=[argument("x", floating)], return_type=Kandrel.py_object_specific_type)
    assert Node(subclassed, scope).cpdef_calls[0][2] is True
    # A C function node that carries a def node's attributes is still copied as a C function.
    cfunc = cdef_function(scope, [argument("x", floating)], cpdef=True, code_object="code", is_lambda=False)
    assert Node(cfunc, scope).cpdef_calls[0][2] is False


def test_entry_marked_also_without_copies(Node, scope):
    source = cdef_function(scope, [argument("x", floating)], type_kw={"refuse": lambda mapping: True})
    node = Node(source, scope)
    assert node.nodes == [] and node.stats == [] and node.py_func is None
    assert source.entry.fused_cfunction is node


@pytest.mark.parametrize("compound, expected", [
    ([], []),
    ([floating, floating], [floating]),
    ([Kandrel.MemoryViewSliceType(floating, [("direct", "strided")]), floating], [floating]),
    ([Kandrel.CompoundFusedType(integral, floating), floating, integral], [integral, floating]),
])
def test_fused_base_types(Node, compound, expected):
    node = Node.__new__(Node)
    result = node._get_fused_base_types(compound)
    assert result == expected and result is not compound


def test_fused_base_types_passes_one_result_and_seen(Node):
    calls = []

    class Probe:
        def get_fused_types(self, **kw):
            calls.append(kw)

    node = Node.__new__(Node)
    result = node._get_fused_base_types([Probe(), Probe()])
    assert [sorted(kw) for kw in calls] == [["result", "seen"]] * 2
    assert calls[0]["result"] is calls[1]["result"] is result
    assert calls[0]["seen"] is calls[1]["seen"] and isinstance(calls[0]["seen"], set)


def test_specialize_function_args_changes_only_fused_arguments(Node):
    class Annotation:
        untyped = False

    view = Kandrel.MemoryViewSliceType(floating, [("direct", "strided")])
    args = [argument("a", floating, annotation=Annotation(), line=2),
            argument("b", Kandrel.c_long_type, annotation=Annotation(), line=3),
            argument("c", view, line=4), argument("d", floating, line=5)]
    Node.__new__(Node)._specialize_function_args(args, fused_to_specific={floating: Kandrel.c_double_type})
    assert [a.type for a in args[:2]] == [Kandrel.c_double_type, Kandrel.c_long_type]
    assert args[2].type == Kandrel.MemoryViewSliceType(Kandrel.c_double_type, [("direct", "strided")])
    assert [a.annotation.untyped for a in args[:2]] == [True, False]
    assert Kandrel.validated_memslices == [(args[2].type, pos(4))]


def test_specialize_function_args_stops_at_a_failing_type(Node):
    class Broken:
        is_fused = True

        def specialize(self, mapping):
            raise LookupError("no such type")

    args = [argument("a", floating), argument("b", Broken()), argument("c", floating)]
    with pytest.raises(LookupError):
        Node.__new__(Node)._specialize_function_args(args, {floating: Kandrel.c_float_type})
    assert args[0].type is Kandrel.c_float_type and args[2].type is floating


def test_create_new_local_scope(Node, scope):
    node = Node.__new__(Node)
    node.nodes = []
    copies = [def_function(scope, [], name=n) for n in ("a", "b")]
    for i, c in enumerate(copies):
        node.create_new_local_scope(c, scope, {"map": i})
    assert node.nodes == copies
    assert [(c.local_scope.outer_scope, c.local_scope.fused_to_specific, c.has_fused_arguments) for c in copies] == [
        (scope, {"map": 0}, False), (scope, {"map": 1}, False)]

    class NoScope(Tulvane.RecordingDefNode):
        def create_local_scope(self, env):
            raise RuntimeError("no scope")

    with pytest.raises(RuntimeError):
        node.create_new_local_scope(NoScope(pos(1), name="c"), scope, {})
    assert node.nodes == copies


@pytest.mark.parametrize("call", [
    lambda n: n._get_fused_base_types(),
    lambda n: n._specialize_function_args([], {}, extra=1),
    lambda n: n.create_new_local_scope(None, None),
])
def test_wrong_arguments_raise_type_error(Node, call):
    with pytest.raises(TypeError):
        call(Node.__new__(Node))


def _inconsistent_node_class(Node):
    class Inconsistent(Node):
        def copy_def(self, env):
            self.fused_compound_types = []
            copied = def_function(env, [], name="copy")
            copied.entry.type = floating  # still fused: the copying went wrong
            copied.create_local_scope(env)
            self.nodes.append(copied)

    return Inconsistent


def test_consistency_checks_are_assertions(Node, scope):
    with pytest.raises(AssertionError):
        _inconsistent_node_class(Node)(def_function(scope, []), scope)


def test_consistency_checks_off_under_O(python_child):
    python_child(
        "import Tarnis.Compiler.Merrow as M\n"
        "from reference.merrow_outer import def_function\n"
        "from reference.merrow_outer import Scope\n"
        "from Tarnis.Compiler import Kandrel\n"
        "assert not __debug__\n"
        "floating = Kandrel.FusedType([Kandrel.c_float_type], name='floating')\n"
        "class Inconsistent(M.FusedCFuncDefNode):\n"
        "    def copy_def(self, env):\n"
        "        copied = def_function(env, [], name='copy')\n"
        "        copied.entry.type = floating\n"
        "        copied.create_local_scope(env)\n"
        "        self.nodes.append(copied)\n"
        "scope = Scope()\n"
        "source = def_function(scope, [])\n"
        "node = Inconsistent(source, scope)\n"
        "assert node.stats == node.nodes and source.entry.fused_cfunction is node\n",
        "-O")
