#!/usr/bin/env python3
"""The flow-analysis pass over generated functions of 1k to 100k statements, against a pure-Python pass.

Three shapes of 1k to 64k statements: straight-line code (assignments and reads of
50 names), deep nesting (if and while statements 16 deep, repeated) and try/finally
(protected assignments, where each assignment opens two blocks with edges to the
handler).  Four scaling shapes of 12.5k to 100k: assignments to one name
(`one_name`), an `elif` chain whose clauses each assign one name (`elif_chain`),
an `and` chain of that many operands (`and_chain`, nested as the tree nests it) and
assignments spread over 1000 names (`spread`).

The peer is reference.flow_python: the pass in plain Python doing the same work
(the same handlers, blocks and edges, every definition numbered, reaching sets
solved as bit sets on interpreter integers by sweeping all blocks until nothing
changes, the same flags and `cf_state` summaries on every name node and target,
the same entry lists and the same messages, "Unused result" and "Unused argument
value" included, each reported through the errors module as the pass reports it; it covers every node the tree converter makes of the standard
library, where tests/riverine/test_pass_model_agreement.py holds it to our
results), on a tree built the same way; `agree` checks the flags on both sides
first.  Printed per size: statements per
second on both sides, their ratio, the time ratio per doubling, and the share of
check_definitions in our run (timed again on the function's finished graph, which a
marker node at the end of the body captures) and in the peer's, and both sides' peak
memory above the built tree during the pass (ours before the second check).  Each size
and side runs in a process of its own (bench/peak_memory.py), each timed run after a collection of the garbage the runs before
it left.  The peer stops
growing once a run takes longer than BUDGET seconds; ours goes on to the last size.
Then callgrind's instruction counts of one size per shape, ours against the peer
(--only SHAPE:SIDE runs one case; the counts leave out the imports and the building of the
shape's tree, which --only SHAPE:none does alone).
"""
import gc
import sys
import time

import Tarnis.Compiler

from reference.flow_python import PythonFlowAnalysis  # noqa: E402  (bench/run.py puts tests/ on the path)
import reference.flow_python as flow_python  # noqa: E402

import pathlib  # noqa: E402

Tarnis.Compiler.__path__.append(str(pathlib.Path(flow_python.__file__).parents[1] / "standins" / "Tarnis" / "Compiler"))

import _riverine_probe as probe  # noqa: E402
import Tarnis.Compiler.Riverine as R  # noqa: E402
from reference.flow_scopes import FunctionScope, ModuleScope, SourceDescriptor  # noqa: E402
from reference.flow_tree import DEFAULT_DIRECTIVES  # noqa: E402

from Tarnis.Compiler import Sarkelin as S, Tulvane as T, Vostrane  # noqa: E402
from Tarnis.Compiler.Pimbrell import ModuleNode  # noqa: E402


import instructions  # noqa: E402  (bench/ is on the path as well)
import peak_memory  # noqa: E402
from model_messages import Reported  # noqa: E402  (beside this script)

SOURCE = SourceDescriptor("bench.py")
DIRECTIVES = dict(DEFAULT_DIRECTIVES, **{"warn.unused": True, "warn.maybe_uninitialized": True})
NAMES = 50
# A shape stops growing once a run takes longer than this (the solver sweeps all blocks until nothing changes,
# so long chains of protected blocks grow faster than linearly on both sides).
BUDGET = 30


class GraphMarker(T.Node):
    """Placed last in a function body: when the pass reaches it, it keeps the pass's current graph."""

    captured = []

    def __init__(self, pos, analysis):
        super().__init__(pos)
        self.analysis = analysis

    @property
    def child_attrs(self):
        if self.analysis is not None:
            state = self.analysis.__reduce__()
            fields = state[2] if len(state) == 3 else state[1][2]
            GraphMarker.captured.append(fields[6])  # the "flow" field
        return []


class Generator:
    def __init__(self, marker_for=None, names=NAMES):
        self.scope = FunctionScope("f", ModuleScope("bench"))
        self.entries = [self.scope.declare(f"v{i}", (SOURCE, 1, 0), is_local=True) for i in range(names)]
        self.line = 0
        self.statements = 0
        self.reads = []
        self.names = []
        self.marker_for = marker_for

    def pos(self):
        self.line += 1
        return (SOURCE, self.line, 0)

    def name(self, i):
        e = self.entries[i % len(self.entries)]
        node = S.NameNode(self.pos(), name=e.name, entry=e)
        self.names.append(node)
        return node

    def assign(self, i):
        self.statements += 1
        return T.SingleAssignmentNode(self.pos(), lhs=self.name(i), rhs=S.IntNode(self.pos(), value=i))

    def read(self, i):
        self.statements += 1
        node = self.name(i)
        self.reads.append(node)
        return T.ExprStatNode(self.pos(), expr=node)

    def stats(self, stats):
        return T.StatListNode(self.pos(), stats=stats)

    def straight(self, n):
        return [self.assign(i) if i % 3 else self.read(i + 7) for i in range(n)]

    def nested(self, n, depth=16):
        out = []
        while self.statements < n:
            body = [self.assign(self.statements), self.read(self.statements + 3)]
            for level in range(depth):
                self.statements += 1
                if level % 2:
                    inner = T.WhileStatNode(self.pos(), condition=self.name(level), body=self.stats(body),
                                            else_clause=None)
                else:
                    inner = T.IfStatNode(self.pos(), else_clause=self.stats([self.assign(level)]), if_clauses=[
                        T.IfClauseNode(self.pos(), condition=self.name(level + 1), body=self.stats(body))])
                body = [inner, self.read(level + 2), self.assign(level + 5)]
            out.extend(body)
        return out

    def try_finally(self, n):
        out = []
        while self.statements < n:
            self.statements += 2
            protected = [self.assign(self.statements + k) for k in range(6)]
            inner = T.TryFinallyStatNode(self.pos(), body=self.stats(protected),
                                         finally_clause=self.stats([self.read(self.statements)]),
                                         finally_except_clause=self.stats([self.read(self.statements)]))
            out.append(T.TryFinallyStatNode(self.pos(), body=self.stats([self.assign(1), inner, self.read(2)]),
                                            finally_clause=self.stats([self.read(3)]),
                                            finally_except_clause=self.stats([self.read(3)])))
        return out

    def one_name(self, n):
        return [self.assign(0) for _ in range(n)] + [self.read(0)]

    def elif_chain(self, n):
        clauses = []
        for i in range(n):  # the clause's assignment counts it
            clauses.append(T.IfClauseNode(self.pos(), condition=self.name(1 + i % 40),
                                          body=self.stats([self.assign(0)])))
        return [T.IfStatNode(self.pos(), if_clauses=clauses, else_clause=None), self.read(0)]

    def and_chain(self, n):
        chain = self.name(1)
        for i in range(n):
            self.statements += 1
            chain = S.BoolBinopNode(self.pos(), operator="and", operand1=chain, operand2=self.name(2 + i % 40))
        return [T.SingleAssignmentNode(self.pos(), lhs=self.name(0), rhs=chain), self.read(0)]

    def spread(self, n):
        return [self.assign(i) if i % 5 else self.read(i + 7) for i in range(n)]

    def module(self, shape, n):
        body = getattr(self, shape)(n)
        if self.marker_for is not None:
            body.append(GraphMarker(self.pos(), self.marker_for))
        function = T.DefNode(self.pos(), name="f", args=[], star_arg=None, starstar_arg=None, decorators=[],
                             local_scope=self.scope, is_generator=False, body=self.stats(body),
                             child_attrs=["args", "decorators", "body"])
        return ModuleNode(self.pos(), scope=ModuleScope("bench"), body=self.stats([function]),
                          directives=dict(DIRECTIVES))


SCALING = ("one_name", "elif_chain", "and_chain", "spread")
NAMES_OF = {"spread": 1000}


def generator(shape, marker_for=None):
    return Generator(marker_for=marker_for, names=NAMES_OF.get(shape, NAMES))


def ends_in_recursion_error(exc):
    while exc is not None and not isinstance(exc, RecursionError):
        exc = exc.__cause__ or exc.__context__
    return exc is not None


def run_ours(shape, n, recheck=True, peak=None):
    cfa = R.ControlFlowAnalysis(None)
    # The marker is there for the second check alone: without one, the tree is the peer's and no graph outlives the run.
    gen = generator(shape, marker_for=cfa if recheck else None)
    module = gen.module(shape, n)
    if peak:
        peak.reset()
    GraphMarker.captured.clear()
    Vostrane.issued.clear()
    begin = time.perf_counter()
    try:
        cfa(module)
    except Exception as exc:  # a tree too deep for the walk: the visitor reports the RecursionError as a crash
        if not ends_in_recursion_error(exc):
            raise
        gen.recursion_error = True
        return time.perf_counter() - begin, 0.0, gen
    total = time.perf_counter() - begin
    # The pass's own peak: the second check below is there for its time alone, and the peer makes none.
    gen.pass_peak_mb = peak.mb() if peak else 0.0
    if not recheck:
        return total, 0.0, gen
    graph = GraphMarker.captured[-1]
    for node in gen.names:  # the second check starts from the state the first one found
        node.cf_state = set()
    for e in gen.entries:
        e.cf_references, e.cf_assignments = [], []
    begin = time.perf_counter()
    probe.check_definitions(graph, DIRECTIVES)
    check = time.perf_counter() - begin
    Vostrane.issued.clear()
    return total, check, gen


def run_peer(shape, n, peak=None):
    gen = generator(shape)
    module = gen.module(shape, n)
    if peak:
        peak.reset()
    peer = PythonFlowAnalysis()
    peer.messages = Reported()
    spent = [0.0]
    solve = flow_python.solve_and_check

    def timed(graph, messages):
        begin = time.perf_counter()
        solve(graph, messages)
        spent[0] += time.perf_counter() - begin

    flow_python.solve_and_check = timed
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 4 * n + 1000))  # the peer recurses along nested trees
    try:
        begin = time.perf_counter()
        try:
            peer(module)
        except RecursionError:
            gen.recursion_error = True
        total = time.perf_counter() - begin
    finally:
        flow_python.solve_and_check = solve
        sys.setrecursionlimit(limit)
        Vostrane.issued.clear()
    return total, spent[0], gen


def agree(shape):
    """Both sides give every read the same flags on the same tree."""
    _, _, ours = run_ours(shape, 1000)
    _, _, theirs = run_peer(shape, 1000)
    for a, b in zip(ours.reads, theirs.reads, strict=True):
        assert (a.cf_maybe_null, a.cf_is_null) == (b.cf_maybe_null, b.cf_is_null), (shape, a.pos)


def sizes(shape):
    if shape in SCALING:
        return [12_500 * 2**i for i in range(4)]
    return [1000 * 2**i for i in range(7)]


# The size whose instructions callgrind counts, per shape (the peer's time grows fast on the scaling shapes).
COUNTED = {"straight": 4000, "nested": 4000, "try_finally": 2000, "one_name": 2000, "elif_chain": 2000,
           "and_chain": 2000, "spread": 4000}


def only(case):
    """One case for callgrind: SHAPE:ours, SHAPE:peer, or SHAPE:none (the imports and the shape's tree alone, which
    both sides build before they run)."""
    shape, side = case.split(":")
    if side == "ours":
        run_ours(shape, COUNTED[shape], recheck=False)
    elif side == "peer":
        run_peer(shape, COUNTED[shape])
    else:
        generator(shape).module(shape, COUNTED[shape])


def measure(case):
    """One size of one shape on one side, in this process (`SHAPE:STATEMENTS:ours` or `...:python`): after a run on a
    small tree (what a process does once, on either side, is not the size's), the best time of three where a run is
    short, each after a collection of the garbage the runs before it left, and the highest peak above the built tree
    during the pass (the peer makes no second check)."""
    shape, n, side = case.split(":")
    n = int(n)
    run = run_ours if side == "ours" else run_peer
    run(shape, 200)
    best, peak_mb, peak = None, 0.0, peak_memory.Peak()
    for _ in range(3 if n <= 4000 else 1):
        gc.collect()
        result = run(shape, n, peak=peak)
        peak_mb = max(peak_mb, getattr(result[2], "pass_peak_mb", peak.mb()))
        if best is None or result[0] < best[0]:
            best = result
    total, check, gen = best
    peak_memory.report({"s": total, "check_s": check, "stmts": gen.statements, "peak_mb": peak_mb,
                        "recursion_error": getattr(gen, "recursion_error", False)})


def main(shapes, counts):
    for shape in shapes:
        agree(shape)
        print(f"-- {shape}")
        print(f"{'stmts':>7} {'ours st/s':>11} {'python st/s':>12} {'ratio':>7} {'ours x/dbl':>11} "
              f"{'python x/dbl':>13} {'ours MB':>8} {'python MB':>10} {'ours MB x/dbl':>14} {'check share':>12} "
              f"{'py check share':>15}")
        previous = (None, None)
        peer_alive = True
        for n in sizes(shape):
            ours = peak_memory.in_own_process(__file__, f"{shape}:{n}:ours")
            peer = peak_memory.in_own_process(__file__, f"{shape}:{n}:python") if peer_alive else None
            if ours is None:
                print(f"{n:>7} (ours failed: over the cap of {peak_memory.CAP_MB} MB, or an error)", flush=True)
                break
            stmts = ours["stmts"]
            peer_rate = f"{stmts / peer['s']:>12.0f}" if peer else f"{'-':>12}"
            ratio = f"{peer['s'] / ours['s']:>6.1f}x" if peer else f"{'-':>7}"
            peer_share = f"{peer['check_s'] / peer['s']:>14.0%}" if peer else f"{'-':>15}"
            note = "  (RecursionError)" if ours["recursion_error"] else ""
            print(f"{stmts:>7} {stmts / ours['s']:>11.0f} {peer_rate} {ratio} "
                  f"{peak_memory.growth(ours, previous[0], 's'):>11} {peak_memory.growth(peer, previous[1], 's'):>13} "
                  f"{peak_memory.mb(ours):>8} {peak_memory.mb(peer):>10} "
                  f"{peak_memory.growth(ours, previous[0], 'peak_mb'):>14} "
                  f"{ours['check_s'] / ours['s']:>11.0%} {peer_share}{note}", flush=True)
            previous = (ours, peer)
            if peer_alive and (peer is None or peer["s"] > BUDGET):
                print(f"   (python side left out of larger sizes: one run took over {BUDGET} s or failed)", flush=True)
                peer_alive = False
            if ours["s"] > BUDGET:
                print(f"   (larger sizes left out: one run took over {BUDGET} s)", flush=True)
                break
        if counts and instructions.available():
            n = instructions.case_counts(__file__, [f"{shape}:peer", f"{shape}:ours"], base=f"{shape}:none")
            print(f"   at {COUNTED[shape]} statements, " + instructions.format_counts(n, peer=f"{shape}:peer"),
                  flush=True)
    print(f"   (each size and side in a process of its own, under an address-space cap of {peak_memory.CAP_MB} MB; "
          "MB: peak resident size above the built tree)")


if __name__ == "__main__":
    def arguments(parser):
        parser.add_argument("shapes", nargs="*")
        parser.add_argument("--measure", help="one size of one shape on one side, in this process")

    args = instructions.bench_arguments(only, arguments)
    if args.measure:
        measure(args.measure)
        sys.exit(0)
    main(args.shapes or ["straight", "nested", "try_finally", *SCALING], counts=not args.no_counts)
