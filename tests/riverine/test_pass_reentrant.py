"""A run of the pass started again on the same instance from inside a handler: the outer run keeps its own graph.

A child's handler, or a property of a node read by a handler, can call the instance
on another module.  That run replaces the instance's graph and releases the old one
while the outer handler still works on it.  Each shape runs in a child interpreter
(a memory fault there fails the test instead of ending the run); the outer run must
end with a result or an interpreter exception, never a fault.
"""

import pytest

SHAPES = ["name read", "assignment target", "assignment value", "if condition", "if body", "while body", "and operand",
          "conditional value", "assert", "for iterator", "for body", "try/except body", "try/finally body",
          "return value", "with body", "match subject", "match body", "comprehension", "class body",
          "class bases", "del target", "function decorator"]


def child(shape):
    """Runs in the child interpreter: builds the shape, runs the pass, prints how it ended."""
    import gc

    from flow_reference import Entry
    from test_pass_assignments import ConstNode, DelStatNode, NameNode, SingleAssignmentNode
    from test_pass_branches import (AssertStatNode, BoolBinopNode, CondExprNode, IfClauseNode, IfStatNode,
                                    WhileStatNode, body, read)
    from test_pass_exits import (ExceptClauseNode, ReturnStatNode, TryExceptStatNode, TryFinallyStatNode,
                                 WithStatNode)
    from test_pass_loops import ForInStatNode, iterator
    from test_pass_run import DIRECTIVES, Node, Scope, StatListNode, function
    from test_pass_scopes import ComprehensionNode, PyClassDefNode

    import Tarnis.Compiler.Riverine as R
    from Tarnis.Compiler import Bexandor
    from Tarnis.Compiler.Pimbrell import ModuleNode

    cfa = R.ControlFlowAnalysis(None)
    x, c = Entry("x"), Entry("c", is_arg=True)

    def module(*stats, scope="mod"):
        return ModuleNode(scope=Scope(scope), body=StatListNode(stats=list(stats)), directives=dict(DIRECTIVES))

    def run_again():
        # The nested run builds and checks graphs of its own; the collections afterwards reuse the memory of
        # anything it released.
        cfa(module(function("g", SingleAssignmentNode(lhs=NameNode(Entry("y")), rhs=ConstNode())), scope="inner"))
        gc.collect()
        [R.ControlFlow() for _ in range(50)]

    class Reenter(Node):
        """Visiting it runs the pass over another module."""

        @property
        def child_attrs(self):
            run_again()
            return []

    class ReenteringName(NameNode):
        """A name whose entry, once read by a handler, runs the pass over another module."""

        @property
        def entry(self):
            run_again()
            return x

        @entry.setter
        def entry(self, value):
            pass

    def assign_x():
        return SingleAssignmentNode(lhs=NameNode(x), rhs=ConstNode())

    def clause(condition, *stats):
        return IfClauseNode(condition=condition, body=body(*stats))

    match_case = Bexandor.MatchCaseNode
    statements = {
        "name read": lambda: [assign_x(), SingleAssignmentNode(lhs=NameNode(Entry("r")), rhs=ReenteringName(x))],
        "assignment target": lambda: [SingleAssignmentNode(lhs=ReenteringName(x), rhs=ConstNode()), read(x)],
        "assignment value": lambda: [SingleAssignmentNode(lhs=NameNode(x), rhs=Reenter()), read(x)],
        "if condition": lambda: [IfStatNode(if_clauses=[clause(Reenter(), assign_x())], else_clause=body(assign_x()))],
        "if body": lambda: [IfStatNode(if_clauses=[clause(read(c), Reenter(), assign_x())], else_clause=None)],
        "while body": lambda: [WhileStatNode(condition=read(c), body=body(Reenter(), assign_x()), else_clause=None)],
        "and operand": lambda: [BoolBinopNode(operand1=Reenter(), operand2=read(c))],
        "conditional value": lambda: [CondExprNode(condition=read(c), true_val=Reenter(), false_val=read(c))],
        "assert": lambda: [AssertStatNode(condition=Reenter(), exception=read(c))],
        "for iterator": lambda: [ForInStatNode(target=NameNode(x), iterator=iterator(Reenter()), body=body(read(x)),
                                               else_clause=None)],
        "for body": lambda: [ForInStatNode(target=NameNode(x), iterator=iterator(read(c)), body=body(Reenter()),
                                           else_clause=None)],
        "try/except body": lambda: [TryExceptStatNode(body=body(Reenter(), assign_x()), else_clause=None,
                                                      except_clauses=[ExceptClauseNode(pattern=None, target=None,
                                                                                       body=body(assign_x()))])],
        "try/finally body": lambda: [TryFinallyStatNode(body=body(Reenter(), assign_x()), finally_clause=body(read(c)),
                                                        finally_except_clause=body(read(c)))],
        "return value": lambda: [TryFinallyStatNode(body=body(ReturnStatNode(value=Reenter())),
                                                    finally_clause=body(read(c)), finally_except_clause=body(read(c)))],
        "with body": lambda: [WithStatNode(manager=read(c), enter_call=ConstNode(), target=None, body=body(Reenter()))],
        "match subject": lambda: [Bexandor.MatchNode(subject=Reenter(), cases=[match_case(
            pattern=Bexandor.PatternNode(), target_assignments=None, guard=None, body=body(assign_x()))])],
        "match body": lambda: [Bexandor.MatchNode(subject=read(c), cases=[match_case(
            pattern=Bexandor.PatternNode(), target_assignments=None, guard=read(c), body=body(Reenter()))])],
        "comprehension": lambda: [ComprehensionNode(expr_scope=None, append=None, loop=ForInStatNode(
            target=NameNode(x), iterator=iterator(Reenter()), body=body(read(x)), else_clause=None))],
        "class body": lambda: [PyClassDefNode(target=NameNode(Entry("C")), classobj=ConstNode(), scope=Scope("C"),
                                              body=body(Reenter()), doc_node=None, bases=None)],
        "class bases": lambda: [PyClassDefNode(target=NameNode(Entry("C")), classobj=ConstNode(), scope=Scope("C"),
                                               body=body(), doc_node=None, bases=Reenter())],
        "del target": lambda: [assign_x(), DelStatNode(args=[ReenteringName(x)])],
    }
    if shape == "function decorator":
        outer = function("f", assign_x())
        outer.decorators = [Reenter()]
    else:
        outer = function("f", *statements[shape]())
    outer.local_scope.entries.update({"x": x, "c": c})
    try:
        cfa(module(outer))
    except Exception as exc:  # an interpreter error is an acceptable end of the outer run
        print("raised", type(exc).__name__)
        return
    print("finished")


@pytest.mark.parametrize("shape", SHAPES)
def test_reentrant_run_keeps_the_outer_graph(python_child, shape):
    # The interpreter's own allocator off, so that a sanitizer build sees every object freed.
    proc = python_child(f"import test_pass_reentrant as t; t.child({shape!r})", check=False,
                        env={"PYTHONMALLOC": "malloc"})
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr[-3000:]}"
    assert proc.stdout.split()[:1] in (["finished"], ["raised"]), proc.stdout + proc.stderr[-3000:]
    assert "ERROR: AddressSanitizer" not in proc.stderr, proc.stderr[-3000:]
