"""MethodDispatcherTransform: handler names and arguments for builtin calls, methods and operators."""

import pytest

from Tarnis.Compiler import Krevasol, Sarkelin, Vostrane, Wendrasp
from dispatch_fixtures import (Assignment, BinopNode, Entry, FlowState, PrimaryCmpNode, Scope, UnopNode, attribute,
                               builtin_type, c_int, general_call, module, name, py_object, simple_call, value)

LEN = Entry("len", is_builtin=True)


@pytest.fixture
def dispatcher(V):
    """A transform recording every handler and fallback call; handlers are set per test on the instance."""

    class D(V.MethodDispatcherTransform):
        def __init__(self):
            super().__init__(None)
            self.calls = []

        def visit_Node(self, node):
            return self.recurse_to_children(node)

        def _handle_function(self, node, function_name, function, arg_list, kwargs):
            self.calls.append(("fallback_function", function_name, function, list(arg_list), kwargs))
            return node

        def _handle_method(self, node, type_name, attr_name, function, arg_list, is_unbound_method, kwargs):
            self.calls.append(("fallback_method", type_name, attr_name, list(arg_list), is_unbound_method))
            return node

        def handle(self, handler_name):
            def record(*args):
                self.calls.append((handler_name, *args))
                return "replaced"

            setattr(self, handler_name, record)

        def run(self, call, scope=None):
            root = module([call], scope or Scope())
            self(root)
            return root.body[0]

    return D()


class TestBuiltinFunctions:
    def test_len_simple_then_any_then_fallback(self, dispatcher):
        arg = value(py_object)
        f = name("len", LEN)
        call = simple_call(f, [arg])
        assert dispatcher.run(call) is call
        assert dispatcher.calls == [("fallback_function", "len", f, [arg], None)]
        dispatcher.handle("_handle_any_function_len")
        assert dispatcher.run(simple_call(f, [arg])) == "replaced"
        dispatcher.handle("_handle_simple_function_len")
        node = simple_call(f, [arg])
        assert dispatcher.run(node) == "replaced"
        assert dispatcher.calls[-1] == ("_handle_simple_function_len", node, f, [arg])

    def test_general_call_with_keywords_and_any_handler(self, dispatcher):
        dispatcher.handle("_handle_simple_function_len")
        dispatcher.handle("_handle_any_function_len")
        kwargs = Sarkelin.DictNode(None)
        f = name("len", LEN)
        node = general_call(f, [value(py_object)], kwargs)
        assert dispatcher.run(node) == "replaced"
        assert dispatcher.calls[-1][0] == "_handle_any_function_len" and dispatcher.calls[-1][-1] is kwargs
        dispatcher._handle_simple_function_len = None  # counts as missing
        dispatcher.run(simple_call(f, [value(py_object)]))
        assert dispatcher.calls[-1][0] == "_handle_any_function_len"

    def test_general_call_without_keywords_uses_simple_names(self, dispatcher):
        dispatcher.handle("_handle_simple_function_len")
        node = general_call(name("len", LEN), [value(py_object)], None)
        dispatcher.run(node)
        assert dispatcher.calls[-1][0] == "_handle_simple_function_len" and len(dispatcher.calls[-1]) == 4

    def test_builtin_found_through_the_builtin_scope(self, dispatcher):
        entry = Entry("abs")
        scope = Scope(builtins=[entry])
        dispatcher.handle("_handle_simple_function_abs")
        assert dispatcher.run(simple_call(name("abs", entry), [value(py_object)]), scope) == "replaced"
        other = Entry("abs")  # same name, another entry: not the builtin
        node = simple_call(name("abs", other), [value(py_object)])
        assert dispatcher.run(node, scope) is node

    def test_non_ascii_name_never_reaches_a_handler(self, dispatcher):
        entry = Entry("läng", is_builtin=True)
        dispatcher.handle("_handle_simple_function_läng")
        dispatcher.run(simple_call(name("läng", entry), []))
        assert dispatcher.calls[-1][0] == "fallback_function"

    def test_c_function_uses_args_and_general_call_is_left(self, dispatcher):
        dispatcher.handle("_handle_simple_function_len")
        f = name("len", LEN, type=c_int)
        node = simple_call(f, [value(py_object)])
        dispatcher.run(node)
        assert dispatcher.calls[-1][0] == "_handle_simple_function_len"
        g = general_call(name("len", LEN, type=c_int), [], None)
        assert dispatcher.run(g) is g and len(dispatcher.calls) == 1

    @pytest.mark.parametrize("shape", ["arg_tuple", "keyword_args"])
    def test_odd_argument_nodes_are_left(self, dispatcher, shape):
        f = name("len", LEN)
        if shape == "arg_tuple":
            node = simple_call(f, [])
            node.arg_tuple = value(py_object)
        else:
            node = general_call(f, [], value(py_object))
        assert dispatcher.run(node) is node and dispatcher.calls == []


class TestAssignedValues:
    def test_single_assignment_to_a_builtin(self, dispatcher):
        rhs = name("len", LEN)
        local = Entry("f")
        local.cf_assignments = [Assignment(rhs)]
        f = name("f", local, cf_state=FlowState([Assignment(rhs)]))
        dispatcher.handle("_handle_simple_function_len")
        node = simple_call(f, [value(py_object)])
        dispatcher.run(node)
        assert dispatcher.calls[-1][2] is rhs  # the assigned expression is the function

    def test_reassigned_value_is_left(self, dispatcher):
        entry = Entry("len", is_builtin=True)
        entry.cf_assignments = [1, 2]
        rhs = name("len", entry)
        f = name("f", Entry("f"), cf_state=FlowState([Assignment(rhs)]))
        node = simple_call(f, [])
        assert dispatcher.run(node) is node and dispatcher.calls == []

    @pytest.mark.parametrize("depth", [10, 100_000])
    def test_chains_and_cycles_end(self, dispatcher, depth):
        target = name("len", LEN)
        for i in range(depth):
            target = name(f"v{i}", Entry(f"v{i}"), cf_state=FlowState([Assignment(target)]))
        node = simple_call(target, [])
        result = None
        try:
            result = dispatcher.run(node)
        except Vostrane.CompilerCrash as crash:
            assert depth > 10 and isinstance(crash.cause, RecursionError)
        else:
            assert depth == 10 and result is node and dispatcher.calls[-1][0] == "fallback_function"
        a = name("a", Entry("a"))
        b = name("b", Entry("b"), cf_state=FlowState([Assignment(a)]))
        a.cf_state = FlowState([Assignment(b)])
        with pytest.raises(Vostrane.CompilerCrash) as info:
            dispatcher.run(simple_call(a, []))
        assert isinstance(info.value.cause, RecursionError)


class TestMethods:
    def test_method_of_builtin_object(self, dispatcher):
        lst, x = value(builtin_type("list")), value(py_object)
        f = attribute(lst, "append")
        dispatcher.handle("_handle_simple_method_list_append")
        node = simple_call(f, [x])
        dispatcher.run(node)
        assert dispatcher.calls[-1] == ("_handle_simple_method_list_append", node, f, [lst, x], False)

    def test_unbound_method_through_type_name(self, dispatcher):
        receiver = name("list", Entry("list"), type=Wendrasp.type_type)
        L, x = value(py_object), value(py_object)
        f = attribute(receiver, "append")
        dispatcher.handle("_handle_simple_method_list_append")
        node = simple_call(f, [L, x])
        dispatcher.run(node)
        assert dispatcher.calls[-1] == ("_handle_simple_method_list_append", node, f, [L, x], True)

    def test_unbound_cmethod_called_by_name(self, dispatcher):
        list_type = builtin_type("list")
        entry = Entry("append", is_cmethod=True, scope=Scope(parent_type=list_type))
        L = value(list_type)
        dispatcher.handle("_handle_simple_method_list_append")
        node = simple_call(name("append", entry), [L])
        dispatcher.run(node)
        assert dispatcher.calls[-1][3:] == ([L], True)

    @pytest.mark.parametrize(
        "type_, expected",
        [(builtin_type("str"), "unicode"), (builtin_type("ValueError", exception=True), "object"),
         (py_object, "object")],
    )
    def test_type_names(self, dispatcher, type_, expected):
        node = simple_call(attribute(value(type_), "upper"), [])
        dispatcher.run(node)
        assert dispatcher.calls[-1][:3] == ("fallback_method", expected, "upper")

    def test_fallback_gets_the_arguments_without_receiver(self, dispatcher):
        x = value(py_object)
        dispatcher.run(simple_call(attribute(value(builtin_type("list")), "append"), [x]))
        assert dispatcher.calls[-1] == ("fallback_method", "list", "append", [x], False)

    def test_c_method_call_through_self(self, dispatcher):
        obj = value(builtin_type("list"))
        variable = Entry("append", is_builtin=True)
        f = attribute(obj, "append", type=c_int, entry=Entry("append", as_variable=variable))
        x = value(py_object)
        dispatcher.handle("_handle_simple_method_list_append")
        node = simple_call(f, [obj, x], self=obj)
        dispatcher.run(node)
        assert dispatcher.calls[-1][3:] == ([obj, x], False)

    @pytest.mark.parametrize("special", ["__new__", "__class__", "__len__"])
    def test_slot_handlers(self, dispatcher, special):
        dispatcher.handle(f"_handle_simple_slot{special}")
        dispatcher.run(simple_call(attribute(value(builtin_type("list")), special), []))
        assert dispatcher.calls[-1][0] == f"_handle_simple_slot{special}"

    def test_handler_lookup_is_fresh_each_time(self, dispatcher):
        node = simple_call(attribute(value(builtin_type("list")), "pop"), [])
        dispatcher.run(node)
        type(dispatcher)._handle_simple_method_list_pop = lambda self, *a: "late"
        try:
            assert dispatcher.run(simple_call(attribute(value(builtin_type("list")), "pop"), [])) == "late"
        finally:
            del type(dispatcher)._handle_simple_method_list_pop


class TestOperators:
    def test_add_goes_to_slot_handler(self, dispatcher):
        a, b = value(builtin_type("int")), value(py_object)
        dispatcher.handle("_handle_any_slot__add__")
        node = BinopNode(None, operator="+", operand1=a, operand2=b)
        dispatcher.run(node)
        assert dispatcher.calls[-1] == ("_handle_any_slot__add__", node, None, [a, b], False)
        dispatcher.handle("_handle_simple_method_int___add__")
        dispatcher.run(BinopNode(None, operator="+", operand1=a, operand2=b))
        assert dispatcher.calls[-1][0] == "_handle_simple_method_int___add__"

    def test_in_swaps_operands(self, dispatcher):
        x, s = value(py_object), value(builtin_type("set"))
        dispatcher.run(PrimaryCmpNode(None, operator="in", operand1=x, operand2=s))
        assert dispatcher.calls[-1] == ("fallback_method", "set", "__contains__", [s, x], False)

    @pytest.mark.parametrize("future, method", [((), "__div__"), ((Krevasol.division,), "__truediv__")])
    def test_division(self, dispatcher, future, method):
        node = BinopNode(None, operator="/", operand1=value(builtin_type("str")), operand2=value(py_object))
        dispatcher.run(node, Scope(future=future))
        assert dispatcher.calls[-1][1:3] == ("str", method)  # no "unicode" renaming for operators

    def test_cascade_and_unknown_operators_are_left(self, dispatcher):
        cmp = PrimaryCmpNode(None, operator="<", operand1=value(py_object), operand2=value(py_object), cascade=True)
        assert dispatcher.run(cmp) is cmp
        for op in ("is", "not in"):
            node = BinopNode(None, operator=op, operand1=value(py_object), operand2=value(py_object))
            assert dispatcher.run(node) is node
        assert dispatcher.calls == []

    def test_unary(self, dispatcher):
        operand = value(builtin_type("int"))
        node = UnopNode(None, operator="-", operand=operand)
        dispatcher.run(node)
        assert dispatcher.calls[-1] == ("fallback_method", "int", "__neg__", [operand], False)
        assert dispatcher.run(UnopNode(None, operator="!", operand=operand)) is not None


def test_fallbacks_and_doc(V):
    d = V.MethodDispatcherTransform(None)
    assert d._handle_function(1, 2, 3, 4, 5) == 1
    assert d._handle_method(node=1, type_name=2, attr_name=3, function=4, arg_list=5, is_unbound_method=6, kwargs=7) == 1
    with pytest.raises(TypeError):
        d._handle_function(1, 2)
    assert V.MethodDispatcherTransform._handle_method.__doc__ == "Fallback handler"
    doc = V.MethodDispatcherTransform.__doc__
    assert "* builtin functions: _handle_(general|simple|any)_function_NAME" in doc
    assert "* builtin methods: _handle_(general|simple|any)_method_TYPENAME_METHODNAME" in doc


def test_not_builtin_entry_outside_a_walk_fails(V):
    d = V.MethodDispatcherTransform(None)
    node = simple_call(name("f", Entry("f")), [])
    with pytest.raises(TypeError, match="not subscriptable"):
        d.visit_SimpleCallNode(node)
