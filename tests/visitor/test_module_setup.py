"""Module set-up: the C method tables, type sizes, operator tables, classes and loading."""

import ctypes
import inspect
import subprocess
import sys

import pytest

SLOTS = {
    "TreeVisitor": 7, "VisitorTransform": 9, "TarnisTransform": 9, "ScopeTrackingTransform": 10,
    "EnvTransform": 9, "MethodDispatcherTransform": 14, "RecursiveNodeReplacer": 9, "NodeFinder": 7,
}
P = ctypes.sizeof(ctypes.c_void_p)
SIZES = {
    "TreeVisitor": 16 + 3 * P, "VisitorTransform": 16 + 3 * P, "TarnisTransform": 16 + 5 * P,
    "ScopeTrackingTransform": 16 + 7 * P, "EnvTransform": 16 + 6 * P, "MethodDispatcherTransform": 16 + 6 * P,
    "RecursiveNodeReplacer": 16 + 5 * P, "NodeFinder": 16 + 5 * P,
}


def table(V, name):
    capsule = vars(getattr(V, name))["__ovx_vtable__"]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return (ctypes.c_void_p * SLOTS[name]).from_address(get(capsule, None))[:]


def test_tables_copy_their_bases(V):
    t = {name: table(V, name) for name in SLOTS}
    assert all(all(slot) for slot in t.values())
    assert t["VisitorTransform"][:5] == t["TreeVisitor"][:5]
    assert t["VisitorTransform"][6] == t["TreeVisitor"][6]
    assert t["VisitorTransform"][5] != t["TreeVisitor"][5]
    for name in ("TarnisTransform", "EnvTransform", "RecursiveNodeReplacer"):
        assert t[name] == t["VisitorTransform"]
    assert t["ScopeTrackingTransform"][:9] == t["TarnisTransform"]
    assert t["MethodDispatcherTransform"][:9] == t["EnvTransform"]
    assert t["NodeFinder"] == t["TreeVisitor"]


def test_types_sizes_and_order(V):
    for name, size in SIZES.items():
        cls = getattr(V, name)
        assert cls.__basicsize__ == size, name
        assert cls.__module__ == "Tarnis.Compiler.Visitor" and cls.__qualname__ == name
    bases = {name: getattr(V, name).__bases__[0].__name__ for name in SLOTS}
    assert bases == {
        "TreeVisitor": "object", "VisitorTransform": "TreeVisitor", "TarnisTransform": "VisitorTransform",
        "ScopeTrackingTransform": "TarnisTransform", "EnvTransform": "TarnisTransform",
        "MethodDispatcherTransform": "EnvTransform", "RecursiveNodeReplacer": "VisitorTransform",
        "NodeFinder": "TreeVisitor",
    }


def test_operator_tables(V):
    binary = V.find_special_method_for_binary_operator
    assert (binary("/"), binary("in"), binary("and"), binary("x", "dflt")) == ("__div__", "__contains__", None, "dflt")
    unary = V.find_special_method_for_unary_operator
    assert (unary("not"), unary("~"), unary("!")) == ("__not__", "__inv__", None)


def test_classes_and_privates(V):
    assert inspect.getmro(V.PrintTree) == (V.PrintTree, V.TreeVisitor, object)
    assert inspect.getmro(V.NodeRefCleanupMixin) == (V.NodeRefCleanupMixin, object)
    assert V.PrintTree.__module__ == "Tarnis.Compiler.Visitor"
    assert not hasattr(V, "dump_value_types")
    assert V.TreeVisitor.dump_node.__qualname__ == "TreeVisitor.dump_node"
    assert V.replace_node.__doc__.startswith("Replaces a node. ptr is of the form used on the access path stack")
    assert V._test_flatten_list.__annotations__ == {"orig_list": "list", "return": "list"}


def test_fast_call_construction_behaves_as_a_call(V):
    class Sub(V.TarnisTransform):
        def __init__(self, context, extra=None):
            super().__init__(context)
            self.extra = extra

    s = Sub("c", extra=5)
    assert (s.context, s.extra, s.access_path, s.current_directives) == ("c", 5, [], None)
    with pytest.raises(TypeError):
        V.NodeFinder()
    assert V.RecursiveNodeReplacer(new_node=2, orig_node=1).orig_node == 1


def test_missing_outer_module_fails_the_import(python_child):
    code = (
        "import sys\n"
        "sys.modules['Tarnis.Compiler.Krevasol'] = None\n"
        "try:\n"
        "    import Tarnis.Compiler.Visitor\n"
        "except ImportError as e:\n"
        "    import traceback\n"
        "    names = [f.name for f in traceback.extract_tb(e.__traceback__)]\n"
        "    print('init Tarnis.Compiler.Visitor' in names)\n"
    )
    assert python_child(code).stdout.strip() == "True"


def test_assertion_switch_is_read_at_load(python_child):
    code = (
        "import sys; sys.path.insert(0, 'tests/visitor')\n"
        "from Tarnis.Compiler import Visitor as V\n"
        "from visitor_nodes import Pair, Leaf\n"
        "class T(V.VisitorTransform):\n"
        "    def visit_Leaf(self, node): return [node, node]\n"
        "p = Pair(None, left=Leaf())\n"
        "T().visitchildren(p)\n"
        "print(type(p.left).__name__, len(p.left))\n"
    )
    assert python_child(code, "-O").stdout.strip() == "list 2"


class TestCallsThroughTheTable:
    """Calls as a module deriving from these types makes them, by slot position."""

    def slot(self, V, type_name, index, *argtypes):
        address = table(V, type_name)[index]
        return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, *argtypes)(address)

    def test_visit_scope_refuses_non_text(self, V):
        t = V.ScopeTrackingTransform(None)
        visit_scope = self.slot(V, "ScopeTrackingTransform", 9, ctypes.py_object, ctypes.py_object)
        with pytest.raises(TypeError, match=r"^Expected str, got int$"):
            visit_scope(t, object(), 5)
        assert (t.scope_type, t.scope_node) == ("module", None)

    def test_visitchild_without_optional_record_records_none(self, V):
        from visitor_nodes import Leaf, Pair

        seen = []

        class T(V.VisitorTransform):
            def visit_Leaf(self, node):
                seen.append(self.access_path[-1])
                return node

        visitchild = self.slot(V, "VisitorTransform", 8, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                               ctypes.c_void_p)
        pair = Pair(None, left=Leaf())
        assert visitchild(T(), pair, "left", 1, None) is pair.left
        assert seen == [(pair, "left", None)]

    def test_visitchildren_with_flag_clear_finds_the_override(self, V):
        from visitor_nodes import Leaf

        class Own(V.VisitorTransform):
            def visitchildren(self, parent, attrs=None, exclude=None):
                return ("override", parent, attrs, exclude)

        visitchildren = self.slot(V, "VisitorTransform", 5, ctypes.py_object, ctypes.c_int, ctypes.c_void_p)
        leaf = Leaf()
        assert visitchildren(Own(), leaf, 0, None) == ("override", leaf, None, None)
        assert visitchildren(Own(), leaf, 1, None) == {}

    def test_visit_with_flag_clear_finds_the_override(self, V):
        class Own(V.TreeVisitor):
            def visit(self, obj):
                return ("override", obj)

            def visit_int(self, obj):
                return "handler"

        visit = self.slot(V, "TreeVisitor", 0, ctypes.py_object, ctypes.c_int)
        assert visit(Own(), 3, 0) == ("override", 3)
        assert visit(Own(), 3, 1) == "handler"


def test_module_imported_while_loading_sees_the_types_only(python_child, tmp_path):
    (tmp_path / "Hobrinet.py").write_text(
        "from Tarnis.Compiler import Visitor as V\n"
        "seen = sorted(k for k in vars(V) if not k.startswith('__'))\n"
        "special_method_names = set()\n"
    )
    code = (
        "import Tarnis.Compiler\n"
        f"Tarnis.Compiler.__path__.insert(0, {str(tmp_path)!r})\n"
        "from Tarnis.Compiler import Visitor, Hobrinet\n"
        "print(' '.join(Hobrinet.seen))\n"
    )
    seen = python_child(code).stdout.split()
    assert set(SLOTS) <= set(seen) and {"sys", "inspect"} <= set(seen)
    assert not {"PrintTree", "Tulvane", "NodeRefCleanupMixin", "tree_contains"} & set(seen)


def test_no_c_level_export_table(V):
    """The walk the flow analysis uses is handed over in tarnis_runtime, not published on the module."""
    import tarnis_runtime

    assert not hasattr(V, "__ovx_capi__")
    shared = [getattr(tarnis_runtime, n) for n in vars(tarnis_runtime) if "visit_children_dropping" in n]
    assert len(shared) == 1 and "PyObject *" in repr(shared[0])
