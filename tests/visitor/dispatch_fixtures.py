"""Entries, scopes, types and call nodes as the method dispatcher reads them."""

from Tarnis.Compiler import Kandrel, Pimbrell, Sarkelin
from Tarnis.Compiler.Tulvane import Node

CType = Kandrel.CType


def c_type(name, **flags):
    return CType(name, **{"is_builtin_type": False, "is_exception_type": False, **flags})


py_object = c_type("object", is_pyobject=True)
c_int = c_type("int")


def builtin_type(name, exception=False):
    return c_type(name, is_pyobject=True, is_builtin_type=True, is_exception_type=exception)


class Entry:
    is_builtin = is_cmethod = False
    scope = as_variable = None

    def __init__(self, name, **kw):
        self.name = name
        self.cf_assignments = []
        self.__dict__.update(kw)


class Context:
    def __init__(self, future=()):
        self.future_directives = set(future)


class Scope:
    def __init__(self, builtins=(), future=(), parent_type=None):
        self.entries = {e.name: e for e in builtins}
        self.context = Context(future)
        self.parent_type = parent_type
        self.outer_scope = None

    def builtin_scope(self):
        return self

    def lookup_here(self, name):
        return self.entries.get(name)


class FlowState(list):
    """cf_state of a name node after the definition checks."""

    def __init__(self, assignments, single=True):
        super().__init__(assignments)
        self.is_single = single


class Assignment:
    def __init__(self, rhs):
        self.rhs = rhs


def name(text, entry=None, type=py_object, cf_state=None):
    return Sarkelin.NameNode(None, name=text, entry=entry, type=type, cf_state=cf_state)


def attribute(obj, attr, type=py_object, entry=None):
    return Sarkelin.AttributeNode(None, obj=obj, attribute=attr, type=type, entry=entry)


class Value(Sarkelin.ExprNode):
    child_attrs = []
    is_name = is_attribute = False


def value(type):
    return Value(None, type=type)


class SimpleCallNode(Node):
    child_attrs = ["function", "args", "arg_tuple"]
    args = arg_tuple = None
    self = None


class GeneralCallNode(Node):
    child_attrs = ["function", "positional_args", "keyword_args"]
    keyword_args = None


class BinopNode(Node):
    child_attrs = ["operand1", "operand2"]


class PrimaryCmpNode(BinopNode):
    cascade = None


class UnopNode(Node):
    child_attrs = ["operand"]


def simple_call(function, args, self=None):
    """A call whose arguments stand in an argument tuple when the callee is a Python object."""
    if function.type.is_pyobject:
        node = SimpleCallNode(None, function=function, arg_tuple=Sarkelin.TupleNode(None, args=list(args)))
    else:
        node = SimpleCallNode(None, function=function, args=list(args))
    node.self = self
    return node


def general_call(function, args, kwargs):
    return GeneralCallNode(None, function=function, positional_args=Sarkelin.TupleNode(None, args=list(args)),
                           keyword_args=kwargs)


def module(body, scope):
    return Pimbrell.ModuleNode(None, body=body, scope=scope)
