"""Test stand-in for the outer compiler's expression nodes."""


class Node:
    cf_state = None

    def __init__(self, pos, **kw):
        self.pos = pos
        self.__dict__.update(kw)


class ExprNode(Node):
    pass


class NameNode(ExprNode):
    child_attrs = []
    is_name = True
    is_attribute = False
    entry = None
    name = None
    type = None


class AttributeNode(ExprNode):
    child_attrs = ["obj"]
    is_name = False
    is_attribute = True
    entry = None
    obj = None
    attribute = None
    type = None


class ConstNode(ExprNode):
    child_attrs = []
    type = None
    value = None


class PyConstNode(ExprNode):
    child_attrs = []
    type = None
    value = None


class ImagNode(ExprNode):
    child_attrs = []
    type = None
    value = None


class TupleNode(ExprNode):
    child_attrs = ["args"]
    args = None


class DictNode(ExprNode):
    child_attrs = ["key_value_pairs"]
    key_value_pairs = None
