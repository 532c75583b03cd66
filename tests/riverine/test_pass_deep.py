"""Deep and long trees: the analysis finishes or raises RecursionError, and never overflows the C stack.

Each tree is analysed in a child interpreter, so that a stack overflow shows as a
failed child instead of ending the test run.  Flat shapes (long elif chains, long
statement lists) have no depth and must finish; so must chains of and/or, which
the pass walks in a loop wherever the recursive walk would run the same handler
again.  The loop and the recursive walk are compared on trees that take both
(a node class with a metaclass of its own is always dispatched the recursive way).
"""

import sys
import traceback

import pytest
from reference.flow_scopes import FunctionScope, ModuleScope, SourceDescriptor

SOURCE = SourceDescriptor("deep.py")


class Tree:
    def __init__(self):
        from Tarnis.Compiler import Sarkelin, Tulvane

        self.S, self.T = Sarkelin, Tulvane
        self.module_scope = ModuleScope("deep")
        self.scope = FunctionScope("f", self.module_scope)
        self.variables = [self.scope.declare(f"x{i}", (SOURCE, 1, 0), is_local=True) for i in range(100)]
        self.line = 1
        self.names = []
        self.directives = {}

    def pos(self):
        self.line += 1
        return (SOURCE, self.line, 0)

    def name(self, i=0):
        entry = self.variables[i % len(self.variables)]
        node = self.S.NameNode(self.pos(), name=entry.name, entry=entry)
        self.names.append(node)
        return node

    def assign(self, i=0):
        target = self.name(i)
        target.is_target = True
        return self.T.SingleAssignmentNode(self.pos(), lhs=target, rhs=self.S.IntNode(self.pos(), value=1))

    def read(self, i=0):
        return self.T.ExprStatNode(self.pos(), expr=self.name(i))

    def stats(self, *stats):
        return self.T.StatListNode(self.pos(), stats=list(stats))

    def nest(self, depth, wrap):
        """depth levels of wrap(body) around one read, built from the inside out."""
        body = self.stats(self.read())
        for _ in range(depth):
            body = self.stats(wrap(body))
        return body

    def module(self, body):
        from Tarnis.Compiler.Pimbrell import ModuleNode
        from reference.flow_tree import DEFAULT_DIRECTIVES

        T = self.T
        function = T.DefNode(self.pos(), name="f", args=[], star_arg=None, starstar_arg=None, decorators=[],
                             local_scope=self.scope, is_generator=False, body=body,
                             child_attrs=["args", "decorators", "body"])
        return ModuleNode(self.pos(), scope=self.module_scope, body=self.stats(function),
                          directives=dict(DEFAULT_DIRECTIVES, **self.directives), names=self.names)


# Every warning the plain-Python model gives.
MODEL_DIRECTIVES = {"warn.unused": True, "warn.maybe_uninitialized": True}


def shape(kind, n, directives=None):
    t = Tree()
    t.directives = directives or {}
    S, T = t.S, t.T
    if kind == "nested if":
        body = t.nest(n, lambda b: T.IfStatNode(t.pos(), else_clause=None,
                                                 if_clauses=[T.IfClauseNode(t.pos(), condition=t.name(), body=b)]))
    elif kind == "nested while":
        body = t.nest(n, lambda b: T.WhileStatNode(t.pos(), condition=t.name(), body=b, else_clause=None))
    elif kind == "nested for":
        body = t.nest(n, lambda b: T.ForInStatNode(
            t.pos(), target=t.name(1), item=S.NextNode(t.pos()), body=b, else_clause=None,
            iterator=S.IteratorNode(t.pos(), sequence=t.name(), expr_scope=None)))
    elif kind == "nested try/finally":
        body = t.nest(n, lambda b: T.TryFinallyStatNode(t.pos(), body=b, finally_clause=t.stats(t.read()),
                                                         finally_except_clause=t.stats(t.read())))
    elif kind == "nested try/except":
        body = t.nest(n, lambda b: T.TryExceptStatNode(t.pos(), body=b, else_clause=None, except_clauses=[
            T.ExceptClauseNode(t.pos(), pattern=None, target=None, body=t.stats(t.assign()))]))
    elif kind == "elif chain":
        clauses = [T.IfClauseNode(t.pos(), condition=t.name(), body=t.stats(t.read(i))) for i in range(n)]
        body = t.stats(t.assign(), T.IfStatNode(t.pos(), if_clauses=clauses, else_clause=None), t.read())
    elif kind == "and chain":
        chain = t.name()
        for _ in range(n):
            chain = S.BoolBinopNode(t.pos(), operator="and", operand1=chain, operand2=t.name())
        body = t.stats(t.assign(), T.ExprStatNode(t.pos(), expr=chain))
    elif kind == "right or chain":  # a or (b or (c or ...)), some operands read before they are assigned
        operands = [t.name(i % 7) for i in range(n + 1)]
        chain = operands.pop()
        while operands:
            chain = S.BoolBinopNode(t.pos(), operator="or", operand1=operands.pop(), operand2=chain)
        body = t.stats(t.assign(0), t.assign(3), T.ExprStatNode(t.pos(), expr=chain))
    elif kind == "one name":
        body = t.stats(*(t.assign(0) for _ in range(n)), t.read(0))
    elif kind == "assigning elif chain":
        clauses = [T.IfClauseNode(t.pos(), condition=t.name(1 + i % 50), body=t.stats(t.assign(0))) for i in range(n)]
        body = t.stats(T.IfStatNode(t.pos(), if_clauses=clauses, else_clause=None), t.read(0))
    elif kind == "spread":
        variables = [t.scope.declare(f"s{i}", (SOURCE, 1, 0), is_local=True) for i in range(1000)]
        t.variables = variables
        body = t.stats(*(t.assign(i) if i % 5 else t.read(i + 7) for i in range(n)))
    elif kind == "statements":
        # Mostly reads of many names, as in real code: the definition checks walk, for every read, all the
        # assignments of its name over bit sets as wide as all assignments, so their number sets the time.
        body = t.stats(*(t.assign(i) if i % 100 == 0 else t.read(i) for i in range(n)))
    else:
        raise ValueError(kind)
    return t.module(body)


def child(kind, n):
    """Runs in the child interpreter: prints how the analysis ended."""
    import sys

    import Tarnis.Compiler.Riverine as R

    module = shape(kind, n)
    try:
        R.ControlFlowAnalysis(None)(module)
    except Exception as exc:  # the visitor reports a failure below it as a compiler crash around it
        cause = exc
        while cause is not None and not isinstance(cause, RecursionError):
            cause = cause.__cause__ or cause.__context__
        if cause is None:
            raise
        print("RecursionError")
        sys.exit(0)
    print("finished")


@pytest.mark.parametrize("kind, n, outcomes", [
    ("nested if", 10_000, {"finished", "RecursionError"}),
    ("nested while", 10_000, {"finished", "RecursionError"}),
    ("nested for", 10_000, {"finished", "RecursionError"}),
    ("nested try/finally", 10_000, {"finished", "RecursionError"}),
    ("nested try/except", 10_000, {"finished", "RecursionError"}),
    ("and chain", 100_000, {"finished"}),
    ("right or chain", 100_000, {"finished"}),
    ("elif chain", 100_000, {"finished"}),
    ("statements", 100_000, {"finished"}),
    ("one name", 100_000, {"finished"}),
    ("assigning elif chain", 100_000, {"finished"}),
    ("spread", 50_000, {"finished"}),
])
def test_deep_tree_finishes_or_raises_recursion_error(python_child, kind, n, outcomes):
    proc = python_child(f"import test_pass_deep as t; t.child({kind!r}, {n})", check=False)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr[-2000:]}"
    assert proc.stdout.split() and proc.stdout.split()[-1] in outcomes, proc.stdout + proc.stderr[-2000:]


@pytest.mark.parametrize("kind", ["nested if", "nested while", "nested for", "nested try/finally", "nested try/except",
                                  "and chain", "right or chain", "elif chain", "statements", "one name", "assigning elif chain", "spread"])
def test_the_shapes_are_analysed_to_the_end_at_a_small_size(R, reports, kind):
    module = shape(kind, 20)
    R.ControlFlowAnalysis(None)(module)
    assert all(n.cf_state is not None for n in module.names)  # every name was reached and recorded


@pytest.mark.parametrize("kind", ["elif chain", "statements", "one name", "assigning elif chain", "spread",
                                  "and chain", "right or chain"])
def test_long_shapes_match_the_python_model(R, reports, kind):
    """At a size the plain-Python pass handles, both give every read the same flags, reaching assignments and
    messages."""
    from reference.flow_python import PythonFlowAnalysis

    ours, model = shape(kind, 2000, MODEL_DIRECTIVES), shape(kind, 2000, MODEL_DIRECTIVES)
    R.ControlFlowAnalysis(None)(ours)
    peer = PythonFlowAnalysis()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20_000))  # the model recurses along the chains
    try:
        peer(model)
    finally:
        sys.setrecursionlimit(limit)
    assert sorted(reports) == sorted(peer.messages)
    assert len(ours.names) == len(model.names)
    for a, b in zip(ours.names, model.names):
        if getattr(a, "is_target", False):  # the model flags reads only
            continue
        assert (a.cf_maybe_null, a.cf_is_null) == (b.cf_maybe_null, b.cf_is_null), a.pos
        assert len(a.cf_state) == len(b.cf_state), a.pos


# --- the loop against the recursive walk --------------------------------------------------------------------------


class OwnMeta(type):
    """A metaclass of its own: the pass dispatches operator nodes of such a class the recursive way."""


def operator_classes(S, log, failing=False):
    """The operator class the pass walks in its loop and the one it walks recursively, both logging every attribute
    looked up on their nodes.  failing: their second operand cannot be read (a C-level getter, no frame of its own)."""
    import operator

    def __getattribute__(self, name):
        log.append((object.__getattribute__(self, "pos")[1], name))
        return object.__getattribute__(self, name)

    namespace = {"__getattribute__": __getattribute__}
    if failing:
        namespace["operand2"] = property(operator.itemgetter(0))
    return type("LoggedBoolBinopNode", (S.BoolBinopNode,), namespace), OwnMeta(
        "LoggedBoolBinopNode", (S.BoolBinopNode,), dict(namespace))


def mixed_chain(t, depth, pick):
    """A left-nested and/or chain whose second operands are names, short right-nested chains or conditional
    expressions over a chain; pick(i) gives the class of the i-th operator node."""
    S = t.S
    counter = iter(range(10**6))

    def op(kind, a, b):
        return pick(next(counter))(t.pos(), operator=kind, operand1=a, operand2=b)

    chain = t.name(1)
    for i in range(depth):
        if i % 5 == 0:
            operand2 = t.name(i % 7)
            for k in range(3):
                operand2 = op("or", t.name(k), operand2)
        elif i % 5 == 3:
            operand2 = S.CondExprNode(t.pos(), condition=t.name(2), true_val=op("and", t.name(4), t.name(5)),
                                      false_val=t.name(6))
        else:
            operand2 = t.name(i % 7)
        chain = op("and" if i % 2 else "or", chain, operand2)
    return chain


def analysed(R, t, chain):
    """Runs the pass over `x0 = 1; if x1: x3 = 1; chain; x3` and returns the function's graph (captured by a marker
    statement at the end of the body)."""
    T = t.T
    captured = []

    class GraphMarker(T.Node):
        @property
        def child_attrs(self):
            state = analysis.__reduce__()
            fields = state[2] if len(state) == 3 else state[1][2]
            captured.append(fields[6])  # the "flow" field
            return []

    branch = T.IfStatNode(t.pos(), else_clause=None,
                          if_clauses=[T.IfClauseNode(t.pos(), condition=t.name(1), body=t.stats(t.assign(3)))])
    body = t.stats(t.assign(0), branch, T.ExprStatNode(t.pos(), expr=chain), t.read(3), GraphMarker(t.pos()))
    analysis = R.ControlFlowAnalysis(None)
    analysis(t.module(body))
    return captured[-1]


def graph_signature(flow):
    """The graph's blocks and edges, each block named by its records (kind and source line) and kind."""
    def name(block):
        records = tuple((type(s).__name__, (s.lhs if hasattr(s, "lhs") else s.node).pos[1]) for s in block.stats)
        return type(block).__name__, len(block.parents) == 0, records

    blocks = list(flow.blocks)
    return sorted(map(name, blocks)), sorted((name(b), name(c)) for b in blocks for c in b.children)


def flags(t):
    return [(n.pos[1], n.cf_maybe_null, n.cf_is_null, len(n.cf_state)) for n in t.names]


@pytest.mark.parametrize("mix", ["loop only", "every third node recursive", "every other node recursive"])
def test_chain_loop_matches_the_recursive_walk(R, reports, mix):
    """Same blocks, edges, flags and messages, and every attribute look-up on the operator nodes in the same order."""
    runs = []
    for side in ("loop", "recursive"):
        t, log = Tree(), []
        looped, recursive = operator_classes(t.S, log)
        every = {"loop only": 0, "every third node recursive": 3, "every other node recursive": 2}[mix]
        if side == "loop":
            pick = (lambda i: recursive if every and i % every == 1 else looped)
        else:
            pick = (lambda i: recursive)
        flow = analysed(R, t, mixed_chain(t, 60, pick))
        runs.append((graph_signature(flow), flags(t), list(reports), log))
        reports.clear()
    (loop_graph, loop_flags, loop_reports, loop_log), (graph, flags_, messages, log) = runs
    assert loop_graph == graph
    assert loop_flags == flags_
    assert loop_reports == messages and messages  # reads before assignment are reported
    assert loop_log == log
    assert [name for _, name in log].count("operand2") == 60 + 3 * 12 + 12  # every operator node, once each


@pytest.mark.parametrize("failing_at", [0, 1, 17])  # 0: the operator the visitor called; the rest nested in it
def test_failure_in_a_nested_operator_is_reported_as_the_recursive_walk_reports_it(R, reports, failing_at):
    """The crash names the same node, carries the same cause and the same traceback entries on both walks."""
    outcomes = []
    for side in ("loop", "recursive"):
        t, log = Tree(), []
        looped, recursive = operator_classes(t.S, log)
        failing_looped, failing_recursive = operator_classes(t.S, log, failing=True)
        depth = 30
        plain, failing = (looped, failing_looped) if side == "loop" else (recursive, failing_recursive)
        chain = t.name(1)
        for i in range(depth):  # the last node made is the outermost
            cls = failing if i == depth - 1 - failing_at else plain
            chain = cls(t.pos(), operator="and", operand1=chain, operand2=t.name(2))
        with pytest.raises(Exception) as info:
            analysed(R, t, chain)
        crash = info.value
        outcomes.append((type(crash), crash.pos, str(crash), type(crash.cause), str(crash.cause),
                         [f.name for f in traceback.extract_tb(crash.__traceback__)],
                         [f.name for f in traceback.extract_tb(crash.cause.__traceback__)], log))
    assert outcomes[0] == outcomes[1]
    crash_type, pos, _, cause_type, _, names, _, _ = outcomes[0]
    assert crash_type.__name__ == "CompilerCrash" and cause_type is TypeError
    assert sum(n.endswith("visit_BoolBinopNode") for n in names) == failing_at
