#!/usr/bin/env python3
"""reaching_definitions + check_definitions on synthetic graphs of 1k to 64k blocks, against the tests' Python solver.

Each graph holds loop nests side by side (two nested loops, about ten
assignments and as many reads of five local names each), all branching from one
block and joining at the exit.  The peer is the tests' pure-Python solver: the
same bit-set algorithm on interpreter integers, then the walk that maps every
read to the records that reach it.  Prints both times, their ratio, and how the
time grows per doubling of the size.
"""
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve()
TESTS = HERE.parents[2] / "tests"
sys.path.insert(0, str(TESTS / "riverine"))

import Tarnis.Compiler  # noqa: E402

Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))

import _riverine_probe as probe  # noqa: E402
import Tarnis.Compiler.Riverine as R  # noqa: E402
from flow_reference import Entry, NameNode, flow_fields, reaching_bits, references_by_walk  # noqa: E402

from Tarnis.Compiler import Vostrane  # noqa: E402

DIRECTIVES = dict.fromkeys(["warn.maybe_uninitialized", "warn.unused_result", "warn.unused", "warn.unused_arg"], True)
BLOCKS_PER_NEST = 7


def synthetic(n_blocks):
    flow = R.ControlFlow()
    fields = flow_fields(flow)
    start = flow.nextblock()
    line = 0

    def node():
        nonlocal line
        line += 1
        return NameNode(line=line)

    def assign(*names):
        for e in names:
            flow.mark_assignment(node(), node(), e)

    def read(*names):
        for e in names:
            flow.mark_reference(node(), e)

    for k in range(max(1, n_blocks // BLOCKS_PER_NEST)):
        a, b, c, d, e = (Entry(f"v{k}_{i}") for i in range(5))
        flow.nextblock(start)
        assign(a, b)
        outer = flow.nextblock()
        read(a)
        flow.nextblock()
        assign(c)
        read(b)
        inner = flow.nextblock()
        read(c)
        body = flow.nextblock()
        assign(d, e, a)
        read(d, e)
        body.add_child(inner)
        after_inner = flow.nextblock(inner)
        assign(b, c)
        after_inner.add_child(outer)
        flow.nextblock(outer)
        read(a, b, c)
        assign(e)
        flow_fields(flow)["block"].add_child(fields["exit_point"])
    flow.normalize()
    return flow


def run_ours(flow):
    Vostrane.issued.clear()
    begin = time.perf_counter()
    probe.check_definitions(flow, DIRECTIVES)
    return time.perf_counter() - begin


def run_peer(flow):
    fields = flow_fields(flow)
    blocks = list(fields["blocks"])
    begin = time.perf_counter()
    inputs, record_bit, entry_bit = reaching_bits(blocks, fields["entries"], fields["entry_point"])
    result = references_by_walk(blocks, inputs, record_bit, entry_bit)
    return time.perf_counter() - begin, result


def agree(n_blocks):
    """Both sides give every read the same reaching records on one graph."""
    flow = synthetic(n_blocks)
    _, expected = run_peer(flow)
    run_ours(flow)
    for node, (records, unassigned) in expected.items():
        assert set(node.cf_state) == records and node.cf_maybe_null is unassigned


def main():
    agree(1000)
    print(f"{'blocks':>7} {'ours s':>9} {'python s':>9} {'ratio':>7} {'ours x/doubling':>16} {'python x/doubling':>18}")
    previous = None
    for n in (1000 * 2**i for i in range(7)):
        repeat = 3 if n <= 8000 else 1  # best of three where a run is short
        t_peer = min(run_peer(synthetic(n))[0] for _ in range(repeat))
        t_ours = min(run_ours(synthetic(n)) for _ in range(repeat))
        growth = ("", "") if previous is None else (f"{t_ours / previous[0]:.2f}", f"{t_peer / previous[1]:.2f}")
        print(f"{n:>7} {t_ours:>9.3f} {t_peer:>9.3f} {t_peer / t_ours:>6.1f}x {growth[0]:>16} {growth[1]:>18}",
              flush=True)
        previous = (t_ours, t_peer)


if __name__ == "__main__":
    main()
