"""ScopeTrackingTransform and EnvTransform: the enclosing definition and the environment stack."""

import pytest

from Tarnis.Compiler import Pimbrell
from visitor_nodes import (CArgDeclNode, CClassDefNode, ClassDefNode, CStructOrUnionDefNode, FuncDefNode,
                           GeneratorBodyDefNode, Leaf, ScopedExprNode, pos)


class Scope:
    def __init__(self, name, outer=None):
        self.name, self.outer_scope = name, outer

    def global_scope(self):
        return self if self.outer_scope is None else self.outer_scope.global_scope()

    def __repr__(self):
        return self.name


class Probe(Leaf):
    """A leaf whose visit records the walk state under its tag."""


def test_scope_tracking_nesting(V):
    seen = {}

    class T(V.ScopeTrackingTransform):
        def visit_Probe(self, node):
            seen[node.tag] = (self.scope_type, self.scope_node)
            return node

    func = FuncDefNode(pos(3), body=[Probe(tag="in_func")])
    cls = CClassDefNode(pos(2), body=[Probe(tag="in_class_before"), func, Probe(tag="in_class_after")])
    module = Pimbrell.ModuleNode(pos(1), body=[Probe(tag="in_module"), cls])
    t = T(None)
    assert (t.scope_type, t.scope_node) == ("module", None)
    t(module)
    assert seen == {
        "in_module": ("module", module),
        "in_class_before": ("cclass", cls),
        "in_func": ("function", func),
        "in_class_after": ("cclass", cls),
    }
    assert (t.scope_type, t.scope_node) == ("module", None)


def test_scope_type_field_checks(V):
    t = V.ScopeTrackingTransform(context=None)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        t.scope_type = 1
    del t.scope_type
    assert t.scope_type is None
    assert V.ScopeTrackingTransform.__doc__ is None


def test_exception_leaves_the_inner_definition(V, intercept_off):
    class T(V.ScopeTrackingTransform):
        def visit_Probe(self, node):
            raise ValueError("x")

    func = FuncDefNode(pos(2), body=[Probe()])
    t = T(None)
    with pytest.raises(ValueError):
        t(Pimbrell.ModuleNode(pos(1), body=[func]))
    assert (t.scope_type, t.scope_node) == ("function", func)


@pytest.fixture
def env_walk(V):
    """Walks a tree with an EnvTransform that records (current_env, current_scope_node) at each Probe."""

    def walk(root, cls=V.EnvTransform):
        seen = {}

        class T(cls):
            def visit_Probe(self, node):
                seen[node.tag] = (self.current_env(), self.current_scope_node(), len(self.env_stack))
                return node

        t = T(None)
        t(root)
        return t, seen

    return walk


def test_function_scope_and_outer_attrs(env_walk):
    module_scope = Scope("module")
    local = Scope("local", module_scope)
    func = FuncDefNode(pos(2), decorators=[Probe(tag="decorator")], args=[Probe(tag="arg")],
                       body=[Probe(tag="body")], local_scope=local)
    module = Pimbrell.ModuleNode(pos(1), body=[func], scope=module_scope)
    t, seen = env_walk(module)
    assert seen == {
        "decorator": (module_scope, module, 1),
        "arg": (local, func, 2),
        "body": (local, func, 2),
    }
    assert t.env_stack == [(module, module_scope)]
    assert t.global_scope() is module_scope


def test_classes_generators_and_scoped_expressions(env_walk):
    module_scope, class_scope, expr_scope = Scope("m"), Scope("c"), Scope("e")
    local = Scope("f", module_scope)
    gen = GeneratorBodyDefNode(pos(4), body=[Probe(tag="generator")])
    func = FuncDefNode(pos(3), body=[gen], local_scope=local)
    scoped = ScopedExprNode(pos(5), body=[Probe(tag="scoped")], expr_scope=expr_scope)
    unscoped = ScopedExprNode(pos(6), body=[Probe(tag="unscoped")], expr_scope=None)
    struct = CStructOrUnionDefNode(pos(7), attributes=[Probe(tag="struct")], scope=Scope("s"))
    cls = ClassDefNode(pos(2), body=[func, scoped, unscoped, struct], scope=class_scope)
    module = Pimbrell.ModuleNode(pos(1), body=[cls], scope=module_scope)
    _, seen = env_walk(module)
    assert seen["generator"][:2] == (local, func)
    assert seen["scoped"][:2] == (expr_scope, scoped)
    assert seen["unscoped"][:2] == (class_scope, cls)
    assert seen["struct"][0].name == "s"


def test_arg_default_in_enclosing_scope(env_walk):
    module_scope = Scope("m")
    local = Scope("f", module_scope)
    with_default = CArgDeclNode(pos(3), base_type=Probe(tag="base"), default=Probe(tag="default"))
    without = CArgDeclNode(pos(4), base_type=Probe(tag="base2"))
    func = FuncDefNode(pos(2), args=[with_default, without], body=[], local_scope=local)
    module = Pimbrell.ModuleNode(pos(1), body=[func], scope=module_scope)
    _, seen = env_walk(module)
    assert seen["base"] == (local, func, 2)
    assert seen["default"] == (module_scope, with_default, 3)
    assert seen["base2"] == (local, func, 2)


class TestStackOperations:
    def test_before_any_call(self, V):
        t = V.EnvTransform(None)
        assert t.env_stack is None
        with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
            t.current_env()
        with pytest.raises(AttributeError, match="has no attribute 'append'"):
            t.enter_scope(1, 2)
        with pytest.raises(AttributeError, match="has no attribute 'pop'"):
            t.exit_scope()

    def test_empty_stack_and_field_checks(self, V):
        t = V.EnvTransform(None)
        t.env_stack = []
        for op in (t.exit_scope, t.current_env, t.current_scope_node):
            with pytest.raises(IndexError):
                op()
        t.enter_scope(node="n", scope="s")
        assert (t.current_env(), t.current_scope_node()) == ("s", "n")
        with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
            t.env_stack = ()

    def test_overridden_stack_methods_are_used(self, V):
        calls = []

        class T(V.EnvTransform):
            def enter_scope(self, node, scope):
                calls.append(("enter", scope))
                super().enter_scope(node, scope)

            def exit_scope(self):
                calls.append(("exit",))
                super().exit_scope()

            def visit_Leaf(self, node):
                return node

        scope = Scope("s")
        T(None)(Pimbrell.ModuleNode(pos(1), body=[ClassDefNode(pos(2), body=[Leaf()], scope=scope)], scope="m"))
        assert calls == [("enter", "m"), ("enter", scope), ("exit",)]
