"""Small random graphs for the property tests: blocks of random records, random extra edges."""

from flow_reference import Entry, NameNode, flow_fields
from hypothesis import strategies as st


def graph_plans(max_blocks=7):
    """Blocks as lists of (op, entry index), extra edges, and the parent of each block."""
    op = st.tuples(st.sampled_from("adr"), st.integers(0, 2))
    n = st.integers(1, max_blocks)
    return n.flatmap(lambda k: st.tuples(
        st.lists(st.lists(op, max_size=4), min_size=k, max_size=k),
        st.lists(st.tuples(st.integers(0, k - 1), st.integers(0, k)), max_size=2 * k),
        st.lists(st.integers(-1, k - 1), min_size=k, max_size=k),
        st.sets(st.integers(0, 2)),
    ))


def build(R, plan):
    ops, edges, parents, args = plan
    entries = [Entry(f"v{i}", is_arg=i in args) for i in range(3)]
    flow = R.ControlFlow()
    f = flow_fields(flow)
    blocks = []
    for i, block_ops in enumerate(ops):
        p = parents[i]
        blocks.append(flow.nextblock(blocks[p] if 0 <= p < i else None))
        for kind, e in block_ops:
            node = NameNode(line=i + 1)
            if kind == "a":
                flow.mark_assignment(node, NameNode(), entries[e])
            elif kind == "d":
                flow.mark_deletion(node, entries[e])
            else:
                flow.mark_reference(node, entries[e])
    targets = blocks + [f["exit_point"]]
    for src, dst in edges:
        blocks[src].add_child(targets[dst])
    blocks[-1].add_child(f["exit_point"])
    flow.normalize()
    return flow, entries
