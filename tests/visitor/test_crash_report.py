"""Compiler-crash reports: path lines, node frames, node dumps."""

import pytest

from Tarnis.Compiler import Tulvane, Vostrane
from visitor_nodes import SOURCE, Leaf, Node, Pair, Root, SourceDescriptor, pos


class Exploding(Node):
    """A node whose method fails, so its frame shows in the traceback."""

    child_attrs = []

    def explode(self):
        raise ValueError("boom")


class Bouncing(Node):
    child_attrs = []

    def bounce(self, other):
        other.explode()


@pytest.fixture
def walker(V):
    class Walker(V.TreeVisitor):
        def visit_Node(self, node):
            return self.visitchildren(node)

        def visit_Leaf(self, node):
            raise ValueError("leaf")

        def visit_Exploding(self, node):
            node.explode()

        def visit_Bouncing(self, node):
            node.bounce(node.target)

    return Walker()


def crash_of(walker, tree):
    with pytest.raises(Vostrane.CompilerCrash) as info:
        walker.visit(tree)
    return info.value


def test_failure_at_the_root_gives_the_empty_report(walker):
    leaf = Leaf(pos(4, 2))
    crash = crash_of(walker, leaf)
    assert crash.message == ""
    assert crash.pos == pos(4, 2)
    assert isinstance(crash.cause, ValueError)
    assert crash.context == type(walker).__name__


def test_root_without_pos_gives_position_none(walker):
    leaf = Leaf()
    del leaf.pos
    assert crash_of(walker, leaf).pos is None


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_path_lines_at_depths(walker, depth):
    leaf = Leaf(pos(9, 1))
    tree = leaf
    parents = []
    for level in range(depth):
        parent = Root(pos(level + 1)) if level % 2 else Pair(pos(level + 1))
        if isinstance(parent, Root):
            parent.body = [tree]
        else:
            parent.left = tree
        parents.append(parent)
        tree = parent
    crash = crash_of(walker, tree)
    lines = crash.message.split("\n")
    assert lines[0] == ""
    expected = []
    for parent in reversed(parents):
        if isinstance(parent, Root):
            child, step = parent.body[0], "Root.body[0]"
        else:
            child, step = parent.left, "Pair.left"
        expected.append(f"{step} = {walker.dump_node(child)}")
    assert lines[1:] == expected
    assert crash.pos == pos(9, 1)


def test_two_levels_head_then_body(walker):
    leaf = Leaf(pos(3))
    head = Root(pos(2), body=[leaf])
    root = Root(pos(1), head=head)
    crash = crash_of(walker, root)
    assert crash.message == "\n".join(
        ["", f"Root.head = {walker.dump_node(head)}", f"Root.body[0] = {walker.dump_node(leaf)}"]
    )


def test_node_frames_follow_the_path_lines(walker):
    exploding = Exploding(pos(7, 3))
    bouncing = Bouncing(pos(6, 1), target=exploding)
    root = Pair(pos(1), left=bouncing)
    crash = crash_of(walker, root)
    lines = crash.message.split("\n")
    assert lines[1] == f"Pair.left = {walker.dump_node(bouncing)}"
    assert lines[2].startswith("File 'test_crash_report.py', line ")
    assert lines[2].endswith(f", in bounce: {walker.dump_node(bouncing)}")
    assert ", in explode: " in lines[3]
    assert crash.pos == pos(7, 3)  # the innermost node frame
    assert crash.stacktrace.tb_frame.f_code.co_name == "explode"


def test_find_node_path(V, walker):
    assert walker._find_node_path(None) == (None, [])
    try:
        Bouncing(pos(1)).bounce(Exploding(pos(2)))
    except ValueError as e:
        tb = e.__traceback__
    found_tb, records = walker._find_node_path(tb)
    assert [(type(n).__name__, name) for n, name, _ in records] == [("Bouncing", "bounce"), ("Exploding", "explode")]
    assert records[0][2][0] == "test_crash_report.py" and isinstance(records[0][2][1], int)
    assert found_tb.tb_frame.f_code.co_name == "explode"


class TestDumpNode:
    def test_position_and_plain_attributes(self, walker):
        node = Leaf((SourceDescriptor("/a/b/file.ovx"), 3, 4), name="x")
        assert walker.dump_node(node) == "Leaf(file.ovx:3:4,\n    name = 'x')"

    @pytest.mark.parametrize(
        "value, shown",
        [(0, None), (0.0, None), (False, None), (None, None), (True, "True"), ("", "''"), (b"b", "b'b'"),
         (2j, "2j"), ([1, 2, 3], "[...]/3"), ([], "[...]/0"), (Leaf(), None), (object, None)],
    )
    def test_attribute_values(self, walker, value, shown):
        node = Leaf(None, zeta=value)
        expected = "Leaf()" if shown is None else f"Leaf(zeta = {shown})"
        assert walker.dump_node(node) == expected

    def test_ignored_names(self, walker):
        node = Pair(None, left=[1], right=None, gil_message="g", cpp_message="c", subexprs=["s"],
                    _hidden=1, trailing_=2, kept=1)
        assert walker.dump_node(node) == "Pair(kept = 1)"

    @pytest.mark.parametrize(
        "position, entry", [(None, None), ((), None), ((None, 1, 2), "None:1:2"), ((SOURCE, 5, 6), "example.ovx:5:6")]
    )
    def test_positions(self, walker, position, entry):
        node = Leaf(position)
        assert walker.dump_node(node) == (f"Leaf({entry})" if entry else "Leaf()")

    def test_unreadable_attribute_is_left_out_other_errors_fail(self, walker):
        class Prop(Node):
            @property
            def missing(self):
                raise AttributeError("no")

        assert walker.dump_node(Prop(None)) == "Prop()"

        class Bad(Node):
            @property
            def broken(self):
                raise KeyError("no")

        with pytest.raises(KeyError):
            walker.dump_node(Bad(None))


class TestReportFailures:
    def test_access_path_none_replaces_the_crash(self, V):
        class Clearing(V.TreeVisitor):
            def visit_Leaf(self, node):
                self.access_path = None
                raise ValueError("x")

        with pytest.raises(TypeError, match="not iterable"):
            Clearing().visit(Leaf())

    def test_detached_parent_attribute_replaces_the_crash(self, walker):
        parent = Pair(pos(1), left=None)

        def fail(node):
            del parent.left  # the path names an attribute that is now gone from the instance
            raise ValueError("x")

        walker.visit_Leaf = fail
        parent.left = Leaf()
        del Pair.left
        try:
            with pytest.raises(AttributeError):
                walker.visit(parent)
        finally:
            Pair.left = None

    def test_bad_find_node_path_result(self, V):
        class Odd(V.TreeVisitor):
            def visit_Leaf(self, node):
                raise ValueError("x")

            def _find_node_path(self, tb):
                return (tb,)

        with pytest.raises(ValueError, match="need more than 1 value to unpack"):
            Odd().visit(Leaf())
