"""NodeRefCleanupMixin: result-reference and clone nodes follow recorded replacements."""

import pytest

from visitor_nodes import CloneNode, Leaf, Node, Pair, ResultRefNode, Seq, pos


@pytest.fixture
def cleanup_class(V):
    class Cleanup(V.NodeRefCleanupMixin, V.VisitorTransform):
        visit_Node = V.VisitorTransform.recurse_to_children

        def visit_Leaf(self, node):
            if getattr(node, "swap", None) is not None:
                return self.replace(node, node.swap)
            return node

    return Cleanup


def test_replacements_are_followed_one_step(cleanup_class):
    t = cleanup_class()
    a, b, c = Leaf(), Leaf(), Leaf()
    assert t.replace(a, b) is b and t.replace(b, c) is c
    ref = ResultRefNode(pos(1), expression=a)
    t.visit(ref)
    assert ref.expression is b  # chains are not followed
    t.replace(a, c)
    ref.expression = a
    t.visit(ref)
    assert ref.expression is c  # the second record wins


def test_replacement_recorded_during_the_walk(cleanup_class):
    new = Leaf()
    old = Leaf(swap=new)
    ref = ResultRefNode(pos(2), expression=old)
    clone = CloneNode(pos(3), arg=old)
    tree = Seq(pos(1), items=[old, ref, clone])
    cleanup_class()(tree)
    assert tree.items == [new, ref, clone]
    assert ref.expression is new and clone.arg is new


def test_result_ref_with_no_expression(cleanup_class):
    t = cleanup_class()
    ref = ResultRefNode(pos(1), expression=None)
    assert t.visit(ref) is ref and ref.expression is None

    class Setting(ResultRefNode):
        child_attrs = ["source"]

    target, replacement = Leaf(), Leaf()
    t.replace(target, replacement)

    class Filler(Node):
        child_attrs = []

    ref2 = Setting(pos(1), expression=None, source=Leaf())
    t.visit_Leaf = lambda node: setattr(ref2, "expression", target) or node
    t.visit(ref2)
    assert ref2.expression is replacement


def test_clone_visits_its_argument_children_until_replaced(cleanup_class):
    visits = []
    t = cleanup_class()
    t.visit_Leaf = lambda node: visits.append(node) or node
    leaf = Leaf()
    arg = Pair(pos(2), left=leaf)
    clone = CloneNode(pos(1), arg=arg)
    t.visit(clone)
    t.visit(clone)
    assert visits == [leaf, leaf] and clone.arg is arg
    t.replace(arg, "r")
    t.visit(clone)
    assert len(visits) == 2 and clone.arg == "r"


def test_clone_of_nothing_in_a_transform(cleanup_class):
    clone = CloneNode(pos(1), arg=None)
    tree = Seq(pos(1), items=[clone])
    cleanup_class()(tree)
    assert tree.items == [clone] and clone.arg is None


def test_init_paths_and_failures(V):
    class Second(V.VisitorTransform, V.NodeRefCleanupMixin):
        pass

    assert Second()._replacements == {}  # reached through TreeVisitor.__init__

    class Skipping(V.NodeRefCleanupMixin, V.VisitorTransform):
        def __init__(self):
            V.VisitorTransform.__init__(self)

    with pytest.raises(AttributeError, match="_replacements"):
        Skipping().replace(1, 2)
    with pytest.raises(TypeError):
        V.NodeRefCleanupMixin(key=1)
    with pytest.raises(TypeError, match="unhashable"):
        Second().replace([], 1)
    assert "Clean up references to nodes that were replaced." in V.NodeRefCleanupMixin.__doc__
