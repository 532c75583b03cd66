"""Expression analysis of the fused-function node: companions, shared defaults and the defaults tuple."""

import traceback

import pytest

from Tarnis.Compiler import Kandrel, Sarkelin, Tulvane
from reference.merrow_outer import argument, cdef_function, def_function, fused, pos

floating = fused("floating", Kandrel.c_float_type, Kandrel.c_double_type)


class Analysed(Sarkelin.RecordingExprNode):
    """A default value whose analysis gives a new node."""

    def analyse_expressions(self, env):
        self._record("analyse_expressions", env)
        return Sarkelin.RecordingExprNode(self.pos, label=f"analysed {self.label}", is_literal=self.is_literal)


class Logged(Sarkelin.RecordingExprNode):
    """A companion node whose analysis is logged in one list shared by all of them."""

    def analyse_expressions(self, env):
        self.log.append((self.label, env))
        return Sarkelin.RecordingExprNode(self.pos, label=f"analysed {self.label}", arg=self.arg)


class ComplexType:
    is_complex = True
    is_memoryviewslice = False
    name = "double complex"

    def __init__(self):
        self.requests = []

    def create_declaration_utility_code(self, env):
        self.requests.append(env)

    def __deepcopy__(self, memo):
        return self


def _function_args(call_label="f()"):
    return [argument("a", floating), argument("b", floating, default=Analysed(pos(2), label="1", is_literal=True)),
            argument("c", Kandrel.c_long_type, default=Analysed(pos(3), label=call_label))]


@pytest.fixture
def analysed(Node, scope):
    """A def node with a dispatcher placed among its statements, analysed."""
    node = Node(def_function(scope, _function_args()), scope)
    node.update_fused_defnode_entry(scope)
    log = []
    node.resulting_fused_function = Logged(pos(5), label="fused", arg=Sarkelin.PyCFunctionNode(pos(5), label="pyfunc"),
                                           log=log)
    node.fused_func_assignment = Logged(pos(5), label="assign", arg=None, log=log)
    node.__signatures__ = Logged(pos(5), label="signatures", arg=None, log=log)
    dispatcher_default = Sarkelin.RecordingExprNode(pos(6), label="own")
    node.py_func.args = [argument("x", floating, default=dispatcher_default)]
    node.stats.append(node.py_func)
    original_pycfuncs = list(node.specialized_pycfuncs)
    result = node.analyse_expressions(scope)
    return node, result, log, original_pycfuncs, dispatcher_default


def test_result_is_the_node_and_companions_analysed_in_order(analysed, scope):
    node, result, log, *_ = analysed
    assert result is node
    assert log == [("signatures", scope), ("fused", scope), ("assign", scope)]
    assert node.__signatures__.label == "analysed signatures"
    assert node.resulting_fused_function.label == "analysed fused"
    assert node.fused_func_assignment.label == "analysed assign"
    assert [c[0] for c in node.py_func.calls] == ["analyse_expressions", "analyse_expressions"]


def test_defaults_analysed_once_and_shared(analysed, scope):
    node, *_ = analysed
    a, b, c = node.node.args
    assert a.default is None and b.default.label == "analysed 1" and c.default.label == "analysed f()"
    first, literal, proxy = node.defaults
    assert first is None
    assert type(literal) is type(b.default) and literal is not b.default and literal.label == "analysed 1"
    assert isinstance(proxy, Sarkelin.ProxyNode) and proxy.arg.coercion == "temp" and proxy.arg.operand is c.default
    clones = []
    for copy_ in node.nodes:
        ca, cb, cc = copy_.args
        assert ca.default is None
        assert cb.default.operand is literal and cb.default.coercion == f"to {cb.type}"
        assert isinstance(cc.default.operand, Sarkelin.CloneNode) and cc.default.operand.arg is proxy
        assert cc.default.operand.calls == [("analyse_expressions", (scope,), {}),
                                            ("coerce_to", (cc.type, scope), {})]
        clones.append(cc.default.operand)
    assert clones[0] is not clones[1]
    assert [c[0] for c in node.nodes[0].calls][-1] == "analyse_expressions"


def test_dispatcher_keeps_its_own_defaults(analysed):
    node, _, _, _, dispatcher_default = analysed
    assert node.py_func.args[0].default is dispatcher_default


def test_defaults_tuple_shared_by_every_function_object(analysed, scope):
    node, _, _, original_pycfuncs, _ = analysed
    tuple_ = node.defaults_tuple
    assert isinstance(tuple_, Sarkelin.ProxyNode) and tuple_.arg.coercion == "object"
    items = tuple_.arg.operand
    assert isinstance(items, Sarkelin.TupleNode) and items.pos == node.pos
    assert [(type(i), i.arg) for i in items.args] == [(Sarkelin.CloneNode, d) for d in node.defaults[1:]]
    assert items.calls == [("analyse_types", (scope,), {"skip_children": True}),
                           ("coerce_to_pyobject", (scope,), {})]
    fused_tuple = node.resulting_fused_function.arg.defaults_tuple
    assert isinstance(fused_tuple, Sarkelin.CloneNode) and fused_tuple.arg is tuple_
    assert node.specialized_pycfuncs == original_pycfuncs
    holders = [fused_tuple] + [f.defaults_tuple for f in node.specialized_pycfuncs]
    assert all(isinstance(h, Sarkelin.CloneNode) and h.arg is tuple_ for h in holders)
    assert len({id(h) for h in holders}) == 3
    assert [[c[:2] for c in f.calls] for f in node.specialized_pycfuncs] == [[("analyse_types", (scope,))]] * 2


def test_without_dispatcher(Node, scope):
    node = Node(cdef_function(scope, _function_args()), scope)
    assert node.py_func is None
    node.analyse_expressions(scope)
    assert node.defaults_tuple is None and node.defaults[0] is None
    assert all(c.args[2].default.operand.arg is node.defaults[2] for c in node.nodes)


def test_without_any_default(Node, scope):
    node = Node(def_function(scope, [argument("a", floating), argument("b", floating)]), scope)
    node.update_fused_defnode_entry(scope)
    node.resulting_fused_function = Sarkelin.RecordingExprNode(pos(5), arg=Sarkelin.PyCFunctionNode(pos(5)))
    node.fused_func_assignment = Tulvane.RecordingStatNode(pos(5))
    node.analyse_expressions(scope)
    assert node.defaults == [None, None]
    assert all(a.default is None for c in node.nodes for a in c.args)
    assert node.defaults_tuple.arg.operand.args == []


def test_copies_matched_pairwise_to_the_shorter(Node, scope):
    node = Node(cdef_function(scope, _function_args()), scope)
    node.nodes[0].args = node.nodes[0].args[:2]
    node.nodes[1].args = node.nodes[1].args + [argument("extra", Kandrel.c_long_type)]
    node.analyse_expressions(scope)
    assert node.nodes[1].args[3].default is None and node.nodes[0].args[1].default.operand is node.defaults[1]


def test_complex_types_declared_per_occurrence(Node, scope):
    complex_ = ComplexType()
    first = fused("c1", Kandrel.c_double_type, complex_)
    second = fused("c2", complex_)
    node = Node(cdef_function(scope, [argument("x", first), argument("y", second)]), scope)
    node.analyse_expressions(scope)
    assert complex_.requests == [scope, scope]


def test_replaced_statements_stored_back(Node, scope):
    node = Node(cdef_function(scope, _function_args()), scope)
    replacement = Tulvane.RecordingStatNode(pos(8))
    node.stats[0].analysed_form = replacement
    node.analyse_expressions(scope)
    assert node.stats[0] is replacement and node.stats[1] is node.nodes[1]


def test_failure_propagates_with_defaults_so_far(Node, scope):
    class Failing(Analysed):
        def analyse_expressions(self, env):
            raise ZeroDivisionError("analysis")

    args = _function_args()
    args[2].default = Failing(pos(3))
    node = Node(cdef_function(scope, args), scope)
    with pytest.raises(ZeroDivisionError) as info:
        node.analyse_expressions(scope)
    assert len(node.defaults) == 2
    assert "Tarnis.Compiler.Merrow.FusedCFuncDefNode.analyse_expressions" in "".join(traceback.format_tb(info.tb))
