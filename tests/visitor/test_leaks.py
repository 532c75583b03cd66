"""Repeated walks, transforms, searches and failures keep no memory per call."""

from growth import assert_no_growth
from visitor_nodes import FuncDefNode, Leaf, Pair, Seq, pos

from Tarnis.Compiler import Pimbrell, Vostrane


def tree():
    func = FuncDefNode(pos(2), decorators=[Leaf(pos(3))], args=[], body=Seq(pos(4), items=[Leaf(pos(5)), Leaf(pos(9))]))
    return Pimbrell.ModuleNode(pos(1), body=[Pair(pos(6), left=Leaf(pos(7)), right=func)], directives={}, scope=None)


def test_no_growth_over_walks_and_failures(V):
    class Walk(V.TreeVisitor):
        def visit_Node(self, node):
            self.visitchildren(node)

    class Splice(V.EnvTransform):
        def visit_Leaf(self, node):
            if self.access_path[-1][2] is None:
                return node
            return [node, None] if node.pos[1] % 2 else None

    class Failing(V.TreeVisitor):
        def visit_Node(self, node):
            raise ValueError("no")

    def operations():
        Splice(None)(tree())
        t = tree()
        Walk().visit(t)
        leaf = t.body[0].left
        assert V.tree_contains(t, leaf)
        V.recursively_replace_node(t, leaf, Leaf(pos(8)))
        try:
            Failing().visit(t)
        except Vostrane.CompilerCrash:
            pass
        try:
            Walk().visit(t, "extra")
        except TypeError:
            pass

    assert_no_growth(operations, count=2000, warm=300)
