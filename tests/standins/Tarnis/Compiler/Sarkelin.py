"""Test stand-in for the outer compiler's expression nodes."""


class Node:
    cf_state = None

    def __init__(self, pos, **kw):
        self.pos = pos
        self.__dict__.update(kw)


class ExprNode(Node):
    pass
