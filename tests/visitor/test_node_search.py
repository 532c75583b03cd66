"""NodeFinder, tree_contains, RecursiveNodeReplacer, recursively_replace_node and replace_node."""

import pytest

from visitor_nodes import CloneNode, Leaf, Pair, Seq, pos


class TestTreeContains:
    def test_identity_search(self, V):
        class Eq(Leaf):
            def __eq__(self, other):
                return True

            __hash__ = object.__hash__

        inner = Leaf()
        tree = Pair(pos(1), left=Seq(pos(2), items=[Leaf(), inner]))
        assert V.tree_contains(tree, inner)
        assert V.tree_contains(tree, tree)
        assert not V.tree_contains(Pair(pos(1), left=Eq()), Eq())
        hidden = Leaf()
        tree.unlisted = hidden  # not named by child_attrs
        assert not V.tree_contains(tree, hidden)
        assert V.tree_contains(node=inner, tree=tree) is True

    def test_found_from_outside_visits_nothing(self, V):
        visited = []

        class Counting(Leaf):
            child_attrs = []

            @property
            def child_attrs(self):
                visited.append(self)
                return []

        finder = V.NodeFinder(Leaf())
        finder.found = 1
        assert finder.found is True
        finder.visit(Pair(pos(1), left=Counting()))
        assert visited == []
        with pytest.raises(NotImplementedError, match="__del__"):
            del finder.found


class TestRecursiveReplace:
    def test_replaces_in_lists_and_attributes(self, V):
        old, new = Leaf(), Leaf()
        seq = Seq(pos(1), items=[Leaf(), old, Leaf()])
        tree = Pair(pos(1), left=old, right=seq)
        V.recursively_replace_node(tree, old, new)
        assert tree.left is new and seq.items[1] is new

    def test_list_replacement_is_spliced(self, V):
        old, a, b = Leaf(), Leaf(), Leaf()
        seq = Seq(pos(1), items=[old])
        V.recursively_replace_node(seq, old, [a, b])
        assert seq.items == [a, b]

    def test_root_replacement_is_dropped_but_children_processed(self, V):
        old_child, new_child = Leaf(), Leaf()
        root = Pair(pos(1), left=old_child)
        assert V.recursively_replace_node(root, root, Leaf()) is None
        replacer = V.RecursiveNodeReplacer(root, "x")
        assert replacer(root) == "x"
        V.recursively_replace_node(root, old_child, new_child)
        assert root.left is new_child

    def test_new_node_is_not_visited(self, V):
        old = Leaf()
        new = Pair(pos(1), left=old)
        tree = Seq(pos(1), items=[old])
        V.recursively_replace_node(tree, old, new)
        assert tree.items == [new] and new.left is old

    def test_clone_nodes(self, V):
        old, new = Leaf(), Leaf()
        clone = CloneNode(pos(1), arg=old)
        clone_is_old = CloneNode(pos(2), arg=Leaf())
        tree = Seq(pos(1), items=[clone, clone_is_old])
        V.recursively_replace_node(tree, old, new)
        assert tree.items[0] is clone and clone.arg is new
        V.recursively_replace_node(tree, clone_is_old, new)
        assert tree.items[1] is new

    def test_fields(self, V):
        r = V.RecursiveNodeReplacer(1, 2)
        r.orig_node = 3
        del r.new_node
        assert (r.orig_node, r.new_node) == (3, None)


class TestReplaceNode:
    def test_entries_from_the_access_path(self, V):
        new = Leaf()
        entries = []

        class Grab(V.TreeVisitor):
            def visit_Pair(self, node):
                return self.visitchildren(node)

            def visit_Seq(self, node):
                return self.visitchildren(node)

            def visit_Leaf(self, node):
                entries.append(self.access_path[-1])

        seq = Seq(pos(2), items=[Leaf(), Leaf()])
        tree = Pair(pos(1), left=Leaf(), right=seq)
        Grab().visit(tree)
        V.replace_node(entries[2], new)
        V.replace_node(ptr=entries[0], value=new)
        assert seq.items[1] is new and tree.left is new and seq.items[0] is not new
        V.replace_node([seq, "items", 0], new)  # a list serves as well
        assert seq.items[0] is new

    @pytest.mark.parametrize(
        "ptr, error, message",
        [
            ((Pair(None), "left"), ValueError, "need more than 2 values to unpack"),
            ([Pair(None), "left", None, 1], ValueError, r"too many values to unpack \(expected 3\)"),
            (iter([Pair(None)]), ValueError, "need more than 1 value to unpack"),
            (5, TypeError, "not iterable"),
            ((Pair(None), "missing_list", 0), AttributeError, "missing_list"),
            ((Seq(None, items=[]), "items", 0), IndexError, "assignment index out of range"),
        ],
    )
    def test_bad_pointers(self, V, ptr, error, message):
        with pytest.raises(error, match=message):
            V.replace_node(ptr, Leaf())
