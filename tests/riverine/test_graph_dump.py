"""GVContext and GV: the DOT file, checked by Graphviz's own parser."""

import io
import json
import re
import subprocess

import pytest
from flow_reference import Entry, NameNode, Source, flow_fields


def rendered(ctx, annotate_defs=False, name="module"):
    out = io.StringIO()
    ctx.render(out, name, annotate_defs=annotate_defs)
    return out.getvalue()


def graph(R, src, *line_groups):
    """A graph with one block per group of source lines (an empty group: a block without positions)."""
    flow = R.ControlFlow()
    blocks = []
    for lines in line_groups:
        blocks.append(flow.nextblock())
        for line in lines:
            node = NameNode()
            node.pos = (src, line, 0)
            flow.mark_position(node)
    return flow, blocks


def unescape(label):
    """A DOT label's text as Graphviz shows it (escString rules for \\\\, \\" and \\n)."""
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "\\": "\\", '"': '"'}.get(m.group(1), m.group(0)), label)


def parsed(text):
    """Graphviz's own reading of the file: subgraph names and node labels by node name."""
    proc = subprocess.run(["dot", "-Tjson"], input=text, capture_output=True, text=True, check=True)
    data = json.loads(proc.stdout)
    labels = {o["name"]: o.get("label") for o in data.get("objects", []) if "nodes" not in o and "label" in o}
    subgraphs = [o["name"] for o in data.get("objects", []) if "nodes" in o]
    subprocess.run(["dot", "-Tcanon"], input=text, capture_output=True, text=True, check=True)
    return data["name"], subgraphs, labels


def test_empty_context(R):
    ctx = R.GVContext()
    assert rendered(ctx) == 'digraph "module" {\n node [shape=box];\n}\n'
    assert (ctx.blockids, ctx.nextid, ctx.children, ctx.sources) == ({}, 0, [], {})
    assert R.GVContext.__doc__ == "Graphviz DOT renderer." and R.GV.__doc__ == "Graphviz subgraph object."


def test_labels_and_edges(R):
    src = Source("s.ovx", ["l1", "  x = 1  ", '  say("hi")', "  path = 'a\\nb\\'", "l5"])
    flow, (a, b, c) = graph(R, src, [2, 4], [3, 4], [])
    ctx = R.GVContext()
    ctx.add(R.GV("f", flow))
    text = rendered(ctx)
    assert src.reads == 1
    lines = text.splitlines()
    assert lines[:2] == ['digraph "module" {', ' node [shape=box];'] and lines[2] == ' subgraph "f" {'
    assert lines[-2:] == [" }", "}"]
    ids = ctx.blockids
    expected = {ids[a]: "x = 1\nsay(\"hi\")\npath = 'a\\nb\\'", ids[b]: "say(\"hi\")\npath = 'a\\nb\\'",
                ids[c]: "empty"}
    node_lines = [l for l in lines if "[label=" in l]
    assert f'  {ids[c]} [label="empty"];' in node_lines
    assert f'  {ids[b]} [label="say(\\"hi\\")\\npath = \'a\\\\nb\\\\\'"];' in node_lines
    exit_point = flow_fields(flow)["exit_point"]
    assert f"  {ids[a]} -> {ids[b]};" in lines and f"  {ids[b]} -> {ids[c]};" in lines
    _, subgraphs, labels = parsed(text)
    assert subgraphs == ["f"]
    assert {k: unescape(v) for k, v in labels.items() if k in expected} == expected
    assert unescape(labels[ids[exit_point]]) == "empty"


def test_annotations_and_numbering(R):
    src = Source("s.ovx", ["a", "b"])
    x = Entry("x")
    flow = R.ControlFlow()
    b = flow.nextblock()
    flow.mark_argument(NameNode(line=3), NameNode(), x)
    flow.mark_deletion(NameNode(line=4), x)
    flow.mark_reference(NameNode(line=5), x)
    b.stats.append(R.NameReference(NameNode(line=6), None))
    flow.mark_assignment(NameNode(line=7), NameNode(), x)
    outside = R.ControlBlock()
    b.add_child(outside)
    ctx = R.GVContext()
    first = R.ControlFlow()
    first.nextblock()
    first.nextblock()
    ctx.add(R.GV("first", first))
    ctx.add(R.GV("second", flow))
    text = rendered(ctx, annotate_defs=True)
    assert sorted(ctx.blockids[blk] for blk in first.blocks) == ["block0", "block1", "block2"]
    label = "\\n x [definition 3]\\n x [deletion 4]\\n x [reference 5]\\n x [definition 7]"
    assert f'  {ctx.blockids[b]} [label="{label}"];' in text.splitlines()
    assert ctx.blockids[outside] == "block5" and f"  {ctx.blockids[b]} -> block5;" in text
    plain = R.GVContext()
    plain.add(R.GV("second", flow))
    assert "definition" not in rendered(plain)
    parsed(text)


@pytest.mark.parametrize("name", ["node", "edge", "graph", "subgraph", "<lambda>", 'a"b', "back\\", "x.y z", "strict"])
def test_hostile_names_and_lines(R, name):
    lines = ["    total = x \\", '  s = "\\N \\G \\l"  ', "end \\\\", 'q = "\\""']
    src = Source("h.ovx", lines)
    flow, (blk,) = graph(R, src, [1, 2, 3, 4])
    ctx = R.GVContext()
    ctx.add(R.GV(name, flow))
    graph_name, subgraphs, labels = parsed(rendered(ctx, name=name))
    # Names are no escStrings: Graphviz keeps the escapes of a backslash, so read them back the same way.
    assert unescape(graph_name) == name and [unescape(s) for s in subgraphs] == [name]
    assert unescape(labels[ctx.blockids[blk]]) == "\n".join(l.strip() for l in lines)


def test_failures_pass_through(R):
    class Broken(Source):
        def get_lines(self, encoding=None, error_handling=None):
            raise OSError("unreadable")

    flow, _ = graph(R, Broken("b.ovx"), [1])
    ctx = R.GVContext()
    ctx.add(R.GV("f", flow))
    out = io.StringIO()
    with pytest.raises(OSError, match="unreadable"):
        ctx.render(out, "module")
    assert out.getvalue().startswith('digraph "module" {\n node [shape=box];\n subgraph "f" {\n')
