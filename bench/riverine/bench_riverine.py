#!/usr/bin/env python3
"""reaching_definitions + check_definitions on synthetic graphs of 1k to 64k blocks, against the tests' Python solver.

Four graphs:
- `nests`: loop nests side by side (two nested loops, about ten assignments and as
  many reads of five local names each), all branching from one block and joining at
  the exit;
- `fan_out`: arms of four blocks out of one block (8 192 of them at 32k blocks),
  each arm with names of its own, joining at the exit;
- `diamonds`: a chain of if/else diamonds over 60 names, both arms of each assigning
  the same name;
- `loop`: the same chain inside one loop.
In each, every read is reached by a bounded number of assignments, so the answer
grows linearly with the graph.

The peer is the tests' pure-Python solver: the same bit-set algorithm on interpreter
integers, then the walk that maps every read to the records that reach it.  Each size
and side is measured in a process of its own (bench/peak_memory.py): printed are both
times, their ratio, both peak memories above the built graph, and how our time and
memory grow per doubling of the size.
"""
import gc
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve()
TESTS = HERE.parents[2] / "tests"
sys.path.insert(0, str(TESTS / "riverine"))
sys.path.insert(0, str(HERE.parents[1]))  # bench/, for peak_memory

import peak_memory  # noqa: E402
import Tarnis.Compiler  # noqa: E402

Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))

import _riverine_probe as probe  # noqa: E402
import Tarnis.Compiler.Riverine as R  # noqa: E402
from flow_reference import Entry, NameNode, flow_fields, reaching_bits, references_by_walk  # noqa: E402

from Tarnis.Compiler import Vostrane  # noqa: E402

DIRECTIVES = dict.fromkeys(["warn.maybe_uninitialized", "warn.unused_result", "warn.unused", "warn.unused_arg"], True)
BLOCKS_PER_NEST = 7


class Builder:
    """A graph made block by block: assignments and reads go to the current block."""

    def __init__(self):
        self.flow = R.ControlFlow()
        self.fields = flow_fields(self.flow)
        self.line = 0

    def node(self):
        self.line += 1
        return NameNode(line=self.line)

    def assign(self, *names):
        for e in names:
            self.flow.mark_assignment(self.node(), self.node(), e)

    def read(self, *names):
        for e in names:
            self.flow.mark_reference(self.node(), e)

    def block(self, parent=None):
        self.current = self.flow.nextblock(parent)
        return self.current

    def to_exit(self):
        self.current.add_child(self.fields["exit_point"])

    def done(self):
        self.flow.normalize()
        return self.flow


def nests(n_blocks):
    g = Builder()
    start = g.block()
    for k in range(max(1, n_blocks // BLOCKS_PER_NEST)):
        a, b, c, d, e = (Entry(f"v{k}_{i}") for i in range(5))
        g.block(start)
        g.assign(a, b)
        outer = g.block()
        g.read(a)
        g.block()
        g.assign(c)
        g.read(b)
        inner = g.block()
        g.read(c)
        body = g.block()
        g.assign(d, e, a)
        g.read(d, e)
        body.add_child(inner)
        after_inner = g.block(inner)
        g.assign(b, c)
        after_inner.add_child(outer)
        g.block(outer)
        g.read(a, b, c)
        g.assign(e)
        g.to_exit()
    return g.done()


def fan_out(n_blocks):
    g = Builder()
    start = g.block()
    for k in range(max(1, n_blocks // 4)):
        a, b = Entry(f"a{k}"), Entry(f"b{k}")
        g.block(start)
        g.assign(a)
        g.block()
        g.read(a)
        g.assign(b)
        g.block()
        g.read(b)
        g.assign(a)
        g.block()
        g.read(a, b)
        g.to_exit()
    return g.done()


def chain_of_diamonds(g, n_blocks, names):
    """Diamonds of three blocks after the current one: both arms assign one name, one arm and the join read."""
    for k in range(max(1, n_blocks // 3)):
        head = g.current
        then = g.block(head)
        g.assign(names[k % len(names)])
        g.block(head)
        g.assign(names[k % len(names)])
        g.read(names[(k + 1) % len(names)])
        other = g.current
        other.add_child(g.block(then))
        g.read(names[(k + 2) % len(names)])


def diamonds(n_blocks, looped=False):
    g = Builder()
    names = [Entry(f"v{i}") for i in range(60)]
    g.block()
    g.assign(*names)
    head = g.block()
    chain_of_diamonds(g, n_blocks, names)
    if looped:
        g.current.add_child(head)
        g.block(head)
    g.to_exit()
    return g.done()


def loop(n_blocks):
    return diamonds(n_blocks, looped=True)


GRAPHS = {"nests": nests, "fan_out": fan_out, "diamonds": diamonds, "loop": loop}
SIZES = [1000 * 2**i for i in range(7)]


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


def agree(graph, n_blocks):
    """Both sides give every read the same reaching records on one graph."""
    flow = GRAPHS[graph](n_blocks)
    _, expected = run_peer(flow)
    run_ours(flow)
    for node, (records, unassigned) in expected.items():
        assert set(node.cf_state) == records and node.cf_maybe_null is unassigned, (graph, n_blocks, node.pos)


def measure(case):
    """One size of one graph on one side, in this process: `GRAPH:BLOCKS:ours` or `GRAPH:BLOCKS:python`."""
    graph, n, side = case.split(":")
    run = run_ours if side == "ours" else lambda flow: run_peer(flow)[0]
    run(GRAPHS[graph](200))  # what a process does once is not the size's
    best, peak_mb, peak = None, 0.0, peak_memory.Peak()
    for _ in range(3 if int(n) <= 8000 else 1):  # best of three where a run is short
        flow = GRAPHS[graph](int(n))
        gc.collect()
        peak.reset()
        spent = run(flow)
        best = spent if best is None else min(best, spent)
        peak_mb = max(peak_mb, peak.mb())
        del flow
    peak_memory.report({"s": best, "peak_mb": peak_mb})


def main():
    for graph in GRAPHS:
        agree(graph, 1000)
        agree(graph, 20000)  # past the word-parallel form
    for graph in GRAPHS:
        print(f"-- {graph}")
        print(f"{'blocks':>7} {'ours s':>9} {'ours MB':>8} {'python s':>9} {'python MB':>10} {'ratio':>7} "
              f"{'ours s x/dbl':>13} {'ours MB x/dbl':>14} {'python s x/dbl':>15}")
        previous = (None, None)
        for n in SIZES:
            ours = peak_memory.in_own_process(__file__, f"{graph}:{n}:ours")
            peer = peak_memory.in_own_process(__file__, f"{graph}:{n}:python")
            t_ours = f"{ours['s']:>9.3f}" if ours else f"{'failed':>9}"
            t_peer = f"{peer['s']:>9.3f}" if peer else f"{'failed':>9}"
            ratio = f"{peer['s'] / ours['s']:>6.1f}x" if ours and peer else f"{'-':>7}"
            print(f"{n:>7} {t_ours} {peak_memory.mb(ours):>8} {t_peer} {peak_memory.mb(peer):>10} {ratio} "
                  f"{peak_memory.growth(ours, previous[0], 's'):>13} {peak_memory.growth(ours, previous[0], 'peak_mb'):>14} "
                  f"{peak_memory.growth(peer, previous[1], 's'):>15}", flush=True)
            previous = (ours, peer)
    print(f"   (each size and side in a process of its own, under an address-space cap of {peak_memory.CAP_MB} MB; "
          "MB: peak resident size above the built graph)")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--measure":
        measure(sys.argv[2])
    else:
        main()
