"""VisitorTransform and TarnisTransform: write-back, flattening, visitchild, directives."""

import pytest

from Tarnis.Compiler import Pimbrell
from visitor_nodes import CompilerDirectivesNode, Leaf, Pair, Root, Seq, pos


class TestFlatten:
    def test_identities(self, V):
        a, b, c, x, y = (Leaf() for _ in range(5))
        same = [a, b]
        assert V._test_flatten_list(same) is same
        empty = []
        assert V._test_flatten_list(empty) is empty
        with_none = [a, b, None]
        out = V._test_flatten_list(with_none)
        assert out == [a, b] and out is not with_none
        member = [x, y]
        out = V._test_flatten_list([None, member, c])
        assert out is member and member == [x, y, c]  # the member list is taken over
        first = []
        out = V._test_flatten_list([first, a])
        assert out == [a] and out is not first
        nested = [None, [b]]
        assert V._test_flatten_list([a, nested]) == [a, None, [b]]  # one level deep
        assert V._test_flatten_list([None]) == []

    def test_list_subclass_and_tuple_stay_members(self, V):
        class L(list):
            pass

        a = Leaf()
        sub, tup = L([a]), (a,)
        assert V._test_flatten_list([sub, tup]) == [sub, tup]

    @pytest.mark.parametrize("bad", [None, (Leaf(),), "ab"])
    def test_refuses_non_lists(self, V, bad):
        with pytest.raises(TypeError, match="orig_list"):
            V._test_flatten_list(bad)

    def test_self_containing_list_ends(self, V):
        a = Leaf()
        loop = [None, a]
        loop.insert(1, loop)
        out = V._test_flatten_list(loop)
        assert out is loop and out[-1] is a


@pytest.fixture
def transform(V):
    """A transform whose leaf handler returns what the leaf's `result` says."""

    class T(V.VisitorTransform):
        visit_Node = V.VisitorTransform.recurse_to_children

        def visit_Leaf(self, node):
            return node.result(node) if callable(getattr(node, "result", None)) else node

    return T()


class TestWriteBack:
    @pytest.mark.parametrize(
        "result, expected",
        [
            (lambda n: n, "same"),
            (lambda n: None, []),
            (lambda n: [], []),
            (lambda n: [Leaf(name="r1"), Leaf(name="r2")], ["r1", "r2"]),
            (lambda n: Leaf(name="other"), ["other"]),
        ],
    )
    def test_list_member_results(self, transform, result, expected):
        keep = Leaf(name="keep")
        target = Leaf(result=result, name="t")
        old = [keep, target, Leaf(name="tail")]
        seq = Seq(pos(1), items=old)
        transform(seq)
        names = [n.name for n in seq.items]
        if expected == "same":
            assert names == ["keep", "t", "tail"]
            assert seq.items is not old  # replaced by a new, equal list
        else:
            assert names == ["keep", *expected, "tail"]
        assert [n.name for n in old] == ["keep", "t", "tail"]  # the old list object is left as it was

    def test_single_attribute_results(self, transform):
        other = Leaf()
        pair = Pair(pos(1), left=Leaf(result=lambda n: other), right=Leaf(result=lambda n: None))
        transform(pair)
        assert pair.left is other and pair.right is None

    @pytest.mark.skipif(not __debug__, reason="assertions are off under -O")
    def test_list_for_single_attribute_is_refused(self, transform, intercept_off):
        first = Leaf(result=lambda n: "replaced")
        pair = Pair(pos(1), left=first, right=Leaf(result=lambda n: []))
        with pytest.raises(AssertionError, match="Cannot insert list here: right in"):
            transform.visitchildren(pair)
        assert pair.left is first  # nothing of the failed call is written back

    def test_every_visited_attribute_is_assigned(self, transform):
        writes = []

        class Watched(Pair):
            def __setattr__(self, name, value):
                writes.append(name)
                super().__setattr__(name, value)

        node = Watched(pos(1), left=Leaf(), right=None)
        writes.clear()
        transform.visitchildren(node)
        assert writes == ["left"]

    def test_a_setter_on_the_class_sees_every_write_back(self, transform):
        """A data descriptor under a child's name takes the write-back even of the node it already holds, whether it
        was there from the start or added to the class after a first walk."""
        writes = []

        def setter(name):
            def set_it(self, value):
                writes.append((name, value))
                self.__dict__["_" + name] = value
            return set_it

        class Late(Pair):
            pass

        first, second = Leaf(), Leaf()
        node = Late(pos(1), left=first, right=second)
        transform.visitchildren(node)
        assert writes == [] and node.left is first

        Late.left = property(lambda self: self.__dict__["_left"], setter("left"))
        node.__dict__["_left"] = first
        transform.visitchildren(node)
        transform.visitchildren(node)
        assert writes == [("left", first), ("left", first)]
        assert node.right is second and node.left is first

    def test_a_child_held_by_the_class_is_written_to_the_instance(self, transform):
        shared = Leaf()

        class Defaulted(Pair):
            left = shared

        node = Defaulted(pos(1))
        transform.visitchildren(node)
        assert vars(node)["left"] is shared

    def test_children_of_instances_laid_out_differently(self, transform):
        """Nodes of one class whose attributes were set in other orders, or removed, each give their own
        children."""
        leaves = [Leaf(name=str(i)) for i in range(6)]
        a = Pair(pos(1), left=leaves[0], right=leaves[1])
        b = Pair(pos(2), right=leaves[3], left=leaves[2])
        c = Pair(pos(3), extra=1, left=leaves[4], right=leaves[5])
        del c.extra
        d = Pair(pos(4), left=leaves[0])
        d.right = leaves[1]
        del d.left
        for node in (a, b, c, d, a, b, c, d):
            transform.visitchildren(node)
        assert [(n.left.name, n.right.name) for n in (a, b, c)] == [("0", "1"), ("2", "3"), ("4", "5")]
        assert "left" not in vars(d) and d.right is leaves[1]

    def test_raw_results_are_returned(self, transform):
        r1 = Leaf()
        seq = Seq(pos(1), items=[Leaf(result=lambda n: [r1]), Leaf(result=lambda n: None)])
        assert transform.visitchildren(seq) == {"items": [[r1], None]}
        assert seq.items == [r1]

    def test_none_parent_fails_with_items(self, V):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
            V.VisitorTransform().recurse_to_children(None)


class TestVisitChild:
    def test_default_index_is_none_in_the_access_path(self, V):
        seen = []

        class T(V.VisitorTransform):
            def visit_Leaf(self, node):
                seen.append(self.access_path[-1])
                return node

        pair = Pair(pos(1), left=Leaf())
        t = T()
        assert t.visitchild(pair, "left") is pair.left
        t.visitchild(pair, "left", 3)
        assert seen == [(pair, "left", None), (pair, "left", 3)]
        assert T.visitchild.__defaults__ == (None,)

    def test_replace_node_on_a_default_entry_writes_the_attribute(self, V):
        new = Leaf()

        class T(V.VisitorTransform):
            def visit_Leaf(self, node):
                V.replace_node(self.access_path[-1], new)
                return new

        pair = Pair(pos(1), left=Leaf())
        T().visitchild(pair, "left")
        assert pair.left is new

    def test_crash_below_a_visitchild_keeps_its_report(self, V):
        from Tarnis.Compiler import Vostrane

        class T(V.VisitorTransform):
            def visit_Pair(self, node):
                return self.visitchild(node, "left")

            def visit_Leaf(self, node):
                raise ValueError("x")

        inner = Leaf(pos(2))
        with pytest.raises(Vostrane.CompilerCrash) as info:
            T().visit(Pair(pos(1), left=inner))
        assert info.value.message.split("\n")[1].startswith("Pair.left = Leaf(")

    def test_none_child_and_identity(self, V):
        calls = []

        class T(V.VisitorTransform):
            def visit_Leaf(self, node):
                calls.append(node)
                return node

        class Guard(Pair):
            def __setattr__(self, name, value):
                raise AssertionError("no write expected")

        g = object.__new__(Guard)
        object.__setattr__(g, "left", None)
        object.__setattr__(g, "right", Leaf())
        assert T().visitchild(g, "left") is None
        assert T().visitchild(g, "right") is g.right
        assert calls == [g.right]

    @pytest.mark.parametrize("attr", [1, b"left", ["left"]])
    def test_attr_must_be_text(self, V, attr):
        with pytest.raises(TypeError, match="'attr'"):
            V.VisitorTransform().visitchild(Pair(pos(1)), attr)

    def test_list_and_none_results_are_assigned_unchanged(self, V):
        class T(V.VisitorTransform):
            def visit_Leaf(self, node):
                return [node]

        pair = Pair(pos(1), left=Leaf())
        leaf = pair.left
        T().visitchild(pair, "left")
        assert pair.left == [leaf]


class TestTarnisTransform:
    def test_context_and_module_directives(self, V):
        t = V.TarnisTransform("ctx")
        assert t.context == "ctx" and t.current_directives is None
        t(Leaf())
        assert t.current_directives is None
        module = Pimbrell.ModuleNode(pos(1), directives={"a": 1}, body=Leaf())
        t(module)
        assert t.current_directives == {"a": 1}
        t(Leaf())
        assert t.current_directives == {"a": 1}  # carried over
        del t.context
        assert t.context is None

    def test_nested_directives_are_restored(self, V):
        seen = []

        class T(V.TarnisTransform):
            def visit_Leaf(self, node):
                seen.append(self.current_directives)
                return node

        inner = CompilerDirectivesNode(pos(2), directives="inner", body=[Leaf(), Leaf()])
        outer = CompilerDirectivesNode(pos(1), directives="outer", body=[Leaf(), inner, Leaf()])
        module = Pimbrell.ModuleNode(pos(1), directives="module", body=outer)
        t = T(None)
        t(module)
        assert seen == ["outer", "inner", "inner", "outer"]
        assert t.current_directives == "module"

    def test_missing_directives_changes_nothing(self, V, intercept_off):
        t = V.TarnisTransform(None)
        t.current_directives = "kept"
        node = CompilerDirectivesNode(pos(1))
        del CompilerDirectivesNode.directives
        try:
            with pytest.raises(AttributeError):
                t(node)
        finally:
            CompilerDirectivesNode.directives = None
        assert t.current_directives == "kept"

    def test_call_and_init_arguments(self, V):
        with pytest.raises(TypeError):
            V.TarnisTransform()
        t = V.TarnisTransform(context=1)
        with pytest.raises(TypeError):
            t()
        assert t(node=Leaf()) is not None

        class T(V.VisitorTransform):
            visit_Node = V.VisitorTransform.recurse_to_children

        leaf = Leaf()
        assert T()(root=leaf) is leaf


def test_failures_name_the_failing_operations(V, intercept_off):
    import traceback

    with pytest.raises(AttributeError) as info:
        V.VisitorTransform().recurse_to_children(None)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "Tarnis.Compiler.Visitor.VisitorTransform._process_children" in names

    class T(V.TarnisTransform):
        def visit_Leaf(self, node):
            raise KeyError("x")

    with pytest.raises(KeyError) as info:
        T(None)(Pair(pos(1), left=Leaf()))
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    for step in ("TarnisTransform.__call__", "TarnisTransform.visit_Node", "VisitorTransform._process_children",
                 "TreeVisitor._visitchildren", "TreeVisitor._visitchild", "TreeVisitor._visit"):
        assert f"Tarnis.Compiler.Visitor.{step}" in names, step
