"""Test stand-in for the outer compiler module Tulvane (imported at load)."""


class Node:
    """Base of the syntax-tree nodes: ``child_attrs`` names the attributes holding children."""

    child_attrs = []

    def __init__(self, pos=None, **kw):
        self.pos = pos
        self.__dict__.update(kw)


class StatNode(Node):
    pass


class FuncDefNode(StatNode):
    child_attrs = ["body"]
    body = None


class DefNode(FuncDefNode):
    name = None


class CFuncDefNode(FuncDefNode):
    declared_name_text = None

    def declared_name(self):
        return self.declared_name_text
