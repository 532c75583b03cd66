"""Node classes under the names the visitors dispatch on, and a source descriptor, for the visitor tests."""

from Tarnis.Compiler import Tulvane
from Tarnis.Compiler.Tulvane import Node


class SourceDescriptor:
    """A source held in a string, named like a path."""

    def __init__(self, name):
        self.name = name

    def get_description(self):
        return self.name

    def __repr__(self):
        return f"<source {self.name}>"


SOURCE = SourceDescriptor("pkg/dir/example.ovx")


def pos(line, col=0):
    return (SOURCE, line, col)


class Root(Node):
    child_attrs = ["head", "body"]
    head = None
    body = None


class Leaf(Node):
    pass


class Pair(Node):
    child_attrs = ["left", "right"]
    left = right = None


class Seq(Node):
    child_attrs = ["items"]
    items = None


class CompilerDirectivesMixin:
    pass


class CompilerDirectivesNode(CompilerDirectivesMixin, Node):
    child_attrs = ["body"]
    body = None
    directives = None


class FuncDefNode(Tulvane.FuncDefNode):
    child_attrs = ["decorators", "args", "body"]
    outer_attrs = ["decorators"]
    decorators = args = body = None
    local_scope = None


class GeneratorBodyDefNode(FuncDefNode):
    child_attrs = ["body"]
    outer_attrs = []


class ClassDefNode(Node):
    child_attrs = ["body"]
    body = None
    scope = None


class PyClassDefNode(ClassDefNode):
    pass


class CClassDefNode(ClassDefNode):
    pass


class CStructOrUnionDefNode(Node):
    child_attrs = ["attributes"]
    attributes = None
    scope = None


class ScopedExprNode(Node):
    child_attrs = ["body"]
    body = None
    expr_scope = None


class CArgDeclNode(Node):
    child_attrs = ["base_type", "declarator", "default", "annotation"]
    base_type = declarator = default = annotation = None


class CloneNode(Node):
    child_attrs = []
    arg = None


class ResultRefNode(Node):
    child_attrs = ["expression"]
    expression = None


def build_chain(depth, cls=Pair):
    """A tree of `depth` nested nodes, each the left child of the one above."""
    root = node = cls(pos(1))
    for i in range(depth):
        child = cls(pos(i + 2))
        node.left = child
        node = child
    return root
