"""The analysis against execution: random small functions, run for every decision sequence up to a bound.

Each function takes its decisions (if tests, while tests, whether a for loop gets
one more item, raises) from an input sequence.  The analysed copy is the plain source; the executed copy wraps every
read and every `del` in `try`/`except UnboundLocalError` and records which of them
were reached and which raised.  Without try statements `cf_maybe_null` is exactly
"raised in some run" and `cf_is_null` implies "raised in every run that got there";
with them, every read that raised is still `cf_maybe_null`.

The exact comparison leaves out `else` clauses of while loops (for loops keep
theirs): the end of a while body also leads straight past the `else` clause, so
what the clause assigns counts as possibly skipped although a loop without `break`
always runs it.
"""

import itertools
import random

import pytest
from reference.flow_tree import convert, nodes

NAMES = ("a", "b", "c")
BOUND = 11


class Boom(Exception):
    pass


class RandomFunction:
    """An abstract function body: statements as tuples, rendered plain or instrumented."""

    def __init__(self, seed, with_try, loop_else=True):
        self.rng = random.Random(seed)
        self.with_try = with_try
        self.loop_else = loop_else
        self.reads = 0
        self.body = self.block(depth=0, in_loop=False, in_finally=False, size=self.rng.randint(3, 7))
        # Assigned last, so every name is a local of the function (a read never raises NameError).
        self.body += [("assign", name) for name in NAMES]

    def block(self, depth, in_loop, in_finally, size):
        return [self.statement(depth, in_loop, in_finally) for _ in range(size)]

    def statement(self, depth, in_loop, in_finally):
        rng = self.rng
        kinds = ["assign"] * 4 + ["read"] * 4 + ["del"] * 2
        if depth < 2:
            kinds += ["if"] * 3 + ["while"] * 2 + ["for"] * 2 + (["try"] * 2 if self.with_try else [])
        if not in_finally:
            kinds += ["return"] + (["break", "continue"] if in_loop else [])
        if self.with_try:
            kinds += ["raise"]
        kind = rng.choice(kinds)
        if kind in ("assign", "read", "del"):
            if kind != "assign":
                self.reads += 1
                return (kind, rng.choice(NAMES), self.reads)
            return (kind, rng.choice(NAMES))
        if kind in ("return", "break", "continue", "raise"):
            # Guarded by a decision, so the code after it stays reachable in some runs.
            return ("if", [[(kind,)]], None) if rng.random() < 0.7 else (kind,)

        def sub(loop=in_loop, final=in_finally):
            return self.block(depth + 1, loop, final, rng.randint(1, 3))

        if kind == "if":
            clauses = [sub() for _ in range(rng.randint(1, 3))]
            return ("if", clauses, sub() if rng.random() < 0.5 else None)
        if kind == "while":
            return ("while", sub(loop=True), sub() if self.loop_else and rng.random() < 0.3 else None)
        if kind == "for":
            return ("for", sub(loop=True), sub() if rng.random() < 0.3 else None)
        handler = sub() if rng.random() < 0.7 else None
        orelse = sub() if handler and rng.random() < 0.3 else None
        final = sub(final=True) if handler is None or rng.random() < 0.5 else None
        return ("try", sub(), handler, orelse, final)

    def render(self, instrumented):
        lines = ["def f():"]
        self.read_lines = {}

        def emit(stmts, indent):
            pad = "    " * indent
            for s in stmts:
                kind = s[0]
                if kind == "assign":
                    lines.append(f"{pad}{s[1]} = 1")
                elif kind in ("read", "del"):
                    text = f"use({s[1]})" if kind == "read" else f"del {s[1]}"
                    if instrumented:
                        lines.extend([f"{pad}reach({s[2]})", f"{pad}try:", f"{pad}    {text}",
                                      f"{pad}except UnboundLocalError:", f"{pad}    boom({s[2]})"])
                    else:
                        self.read_lines[s[2]] = len(lines) + 1
                        lines.append(pad + text)
                elif kind in ("return", "break", "continue"):
                    lines.append(pad + kind)
                elif kind == "raise":
                    lines.append(f"{pad}raise Boom")
                elif kind == "if":
                    for i, clause in enumerate(s[1]):
                        lines.append(f"{pad}{'if' if i == 0 else 'elif'} nxt():")
                        emit(clause, indent + 1)
                    if s[2] is not None:
                        lines.append(f"{pad}else:")
                        emit(s[2], indent + 1)
                elif kind in ("while", "for"):
                    lines.append(f"{pad}while nxt():" if kind == "while" else f"{pad}for _ in steps():")
                    emit(s[1], indent + 1)
                    if s[2] is not None:
                        lines.append(f"{pad}else:")
                        emit(s[2], indent + 1)
                else:
                    _, body, handler, orelse, final = s
                    lines.append(f"{pad}try:")
                    emit(body, indent + 1)
                    if handler is not None:
                        lines.append(f"{pad}except Boom:")
                        emit(handler, indent + 1)
                    if orelse is not None:
                        lines.append(f"{pad}else:")
                        emit(orelse, indent + 1)
                    if final is not None:
                        lines.append(f"{pad}finally:")
                        emit(final, indent + 1)

        emit(self.body, 1)
        return "\n".join(lines) + "\n"


def executions(source, reads):
    """Per read: the number of runs that reached it and the number in which it raised."""
    state = {}
    namespace = {
        "nxt": lambda: next(state["decisions"], False),
        "steps": lambda: iter(namespace["nxt"], False),  # one more item while the next decision is true
        "use": lambda value: None,
        "reach": lambda i: state["reached"].add(i),
        "boom": lambda i: state["raised"].add(i),
        "Boom": Boom,
    }
    exec(compile(source, "<oracle>", "exec"), namespace)
    reached = dict.fromkeys(range(1, reads + 1), 0)
    raised = dict(reached)
    for decisions in itertools.product((False, True), repeat=BOUND):
        state.update(decisions=iter(decisions), reached=set(), raised=set())
        try:
            namespace["f"]()
        except Boom:
            pass
        for i in state["reached"]:
            reached[i] += 1
        for i in state["raised"]:
            raised[i] += 1
    return reached, raised


def analysed_reads(R, fn):
    """Per read: the name nodes the analysis made of it (a finally clause gives one per path)."""
    from Tarnis.Compiler.Sarkelin import NameNode

    source = fn.render(instrumented=False)
    module = convert(source, "oracle.py")
    R.ControlFlowAnalysis(None)(module)
    by_line = {}
    for node in nodes(module):
        if isinstance(node, NameNode) and node.name in NAMES:
            by_line.setdefault(node.pos[1], []).append(node)
    return {i: by_line.get(line, []) for i, line in fn.read_lines.items()}, source


@pytest.mark.parametrize("seed", range(150))
def test_maybe_null_is_exactly_raised_in_some_run(R, reports, seed):
    fn = RandomFunction(seed, with_try=False, loop_else=False)
    nodes, source = analysed_reads(R, fn)
    reached, raised = executions(fn.render(instrumented=True), fn.reads)
    for i, (node,) in nodes.items():
        where = f"read {i} at line {node.pos[1]} of\n{source}"
        assert node.cf_maybe_null == (raised[i] > 0), where
        if node.cf_is_null:
            assert raised[i] == reached[i] > 0, where


def test_assignment_in_while_else_counts_as_maybe_skipped(R, reports):
    fn = RandomFunction(0, with_try=False)
    fn.body = [("while", [("assign", "b")], [("assign", "a")]), ("read", "a", 1), ("assign", "a")]
    fn.reads = 1
    (node,), = analysed_reads(R, fn)[0].values()
    _, raised = executions(fn.render(instrumented=True), fn.reads)
    assert node.cf_maybe_null and not node.cf_is_null and raised[1] == 0


@pytest.mark.parametrize("seed", range(150))
def test_a_read_that_raised_is_maybe_null_with_try_statements(R, reports, seed):
    fn = RandomFunction(seed, with_try=True)
    nodes, source = analysed_reads(R, fn)
    _, raised = executions(fn.render(instrumented=True), fn.reads)
    for i, copies in nodes.items():
        if raised[i]:
            assert copies and any(n.cf_maybe_null for n in copies), f"read {i} of\n{source}"
