"""PrintTree: the parse-tree dump, line ranges and node descriptions."""

import pytest

from Tarnis.Compiler import Sarkelin, Tulvane
from visitor_nodes import CloneNode, Leaf, Pair, Seq, SourceDescriptor, pos


def dump(V, capsys, tree, *args, phase="parse"):
    printer = V.PrintTree(*args)
    assert printer(tree, phase) is tree
    return capsys.readouterr().out.splitlines()


def test_whole_tree(V, capsys):
    tree = Pair(pos(1, 2), left=Leaf(pos(2, 4)), right=Seq(pos(3, 0), items=[Leaf(pos(4)), Leaf(pos(5))]))
    assert dump(V, capsys, tree) == [
        "Parse tree dump at phase 'parse'",
        "- (root): Pair(pos=(example.ovx:1:2))",
        "  - left: Leaf(pos=(example.ovx:2:4))",
        "  - right: Seq(pos=(example.ovx:3:0))",
        "    - items[0]: Leaf(pos=(example.ovx:4:0))",
        "    - items[1]: Leaf(pos=(example.ovx:5:0))",
    ]


def test_line_range_visits_the_whole_tree(V, capsys):
    tree = Pair(pos(1), left=Pair(pos(20), left=Leaf(pos(7))), right=Leaf(pos(10)))
    lines = dump(V, capsys, tree, 5, 10)
    assert lines[1:] == ["    - left: Leaf(pos=(example.ovx:7:0))", "  - right: Leaf(pos=(example.ovx:10:0))"]


@pytest.mark.parametrize(
    "args, expected", [((3,), (3, 1073741824)), ((None, 0), (0, 1073741824)), ((0, 0), (0, 1073741824)), ((), None)]
)
def test_range_defaults(V, args, expected):
    assert V.PrintTree(*args)._line_range == expected


def test_nodes_without_position(V, capsys):
    tree = Pair(None, left=Leaf(pos(6)), right=Leaf(()))
    assert dump(V, capsys, tree) == [
        "Parse tree dump at phase 'parse'", "- (root): Pair", "  - left: Leaf(pos=(example.ovx:6:0))", "  - right: Leaf"
    ]
    assert dump(V, capsys, tree, 5, 9)[1:] == ["  - left: Leaf(pos=(example.ovx:6:0))"]


def test_clone_nodes(V, capsys):
    arg = Pair(pos(2), left=Leaf(pos(3)))
    tree = Seq(pos(1), items=[CloneNode(pos(1), arg=arg), CloneNode(pos(1), arg=None)])
    assert dump(V, capsys, tree)[1:] == [
        "- (root): Seq(pos=(example.ovx:1:0))",
        "  - items[0]: CloneNode(pos=(example.ovx:1:0))",
        "    - arg: Pair(pos=(example.ovx:2:0))",
        "      - left: Leaf(pos=(example.ovx:3:0))",
        "  - items[1]: CloneNode(pos=(example.ovx:1:0))",
        "    - arg: (none)",
    ]


class FakeType:
    def __repr__(self):
        return "<int>"


@pytest.mark.parametrize(
    "node, text",
    [
        (None, "(none)"),
        (Sarkelin.NameNode(None, type=FakeType(), name="x"), 'NameNode(type=<int>, name="x")'),
        (Tulvane.DefNode(None, name="f"), 'DefNode(name="f")'),
        (Tulvane.CFuncDefNode(None, declared_name_text="g", type="int (void)"), 'CFuncDefNode(name="g", type="int (void)")'),
        (Sarkelin.AttributeNode(None, type=FakeType(), attribute="a"), 'AttributeNode(type=<int>, attribute="a")'),
        (Sarkelin.ConstNode(None, type=FakeType(), value=3), "ConstNode(type=<int>, value=3)"),
        (Sarkelin.ImagNode(None, type=FakeType(), value="2j"), "ImagNode(type=<int>, value='2j')"),
        (Sarkelin.ExprNode(None, type=FakeType()), "ExprNode(type=<int>)"),
        (Leaf((SourceDescriptor("a/b\\c.ovx"), 1, 2)), "Leaf(pos=(c.ovx:1:2))"),
        (Leaf((SourceDescriptor("a\\b/c\\d.ovx"), 1, 2)), "Leaf(pos=(d.ovx:1:2))"),
        (Leaf(False), "Leaf"),
    ],
)
def test_repr_of(V, node, text):
    assert V.PrintTree().repr_of(node) == text


def test_cfuncdef_without_type(V):
    node = Tulvane.CFuncDefNode(None, declared_name_text="g")
    assert V.PrintTree().repr_of(node) == 'CFuncDefNode(name="g", type="None")'


def test_subclass_repr_and_phase_formats(V, capsys):
    class Mine(V.PrintTree):
        def repr_of(self, node):
            return "*"

    assert dump_lines(Mine(), capsys, CloneNode(pos(1), arg=Leaf(pos(2))), None) == [
        "Parse tree dump at phase 'None'", "- (root): *", "  - arg: *"
    ]
    with pytest.raises(TypeError):
        V.PrintTree()(Leaf(pos(1)), ("a", "b"))


def dump_lines(printer, capsys, tree, phase):
    printer(tree, phase)
    return capsys.readouterr().out.splitlines()


def test_indent_state(V):
    p = V.PrintTree()
    p.unindent()
    assert p._indent == ""
    p.indent()
    p.indent()
    p.unindent()
    assert p._indent == "  "
