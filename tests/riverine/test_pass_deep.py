"""Deep and long trees: the analysis finishes or raises RecursionError, and never overflows the C stack.

Each tree is analysed in a child interpreter, so that a stack overflow shows as a
failed child instead of ending the test run.  Flat shapes (long elif chains, long
statement lists) have no depth and must finish.
"""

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
                          directives=dict(DEFAULT_DIRECTIVES), names=self.names)


def shape(kind, n):
    t = Tree()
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
    ("and chain", 100_000, {"finished", "RecursionError"}),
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
                                  "and chain", "elif chain", "statements", "one name", "assigning elif chain", "spread"])
def test_the_shapes_are_analysed_to_the_end_at_a_small_size(R, reports, kind):
    module = shape(kind, 20)
    R.ControlFlowAnalysis(None)(module)
    assert all(n.cf_state is not None for n in module.names)  # every name was reached and recorded


@pytest.mark.parametrize("kind", ["elif chain", "statements", "one name", "assigning elif chain", "spread"])
def test_long_shapes_match_the_python_model(R, reports, kind):
    """At a size the plain-Python pass handles, both give every read the same flags and reaching assignments."""
    from reference.flow_python import PythonFlowAnalysis

    ours, model = shape(kind, 2000), shape(kind, 2000)
    R.ControlFlowAnalysis(None)(ours)
    PythonFlowAnalysis()(model)
    assert len(ours.names) == len(model.names)
    for a, b in zip(ours.names, model.names):
        if getattr(a, "is_target", False):  # the model flags reads only
            continue
        assert (a.cf_maybe_null, a.cf_is_null) == (b.cf_maybe_null, b.cf_is_null), a.pos
        assert len(a.cf_state) == len(b.cf_state), a.pos
