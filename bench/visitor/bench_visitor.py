#!/usr/bin/env python3
"""Tree walks over the adapted ast of large standard-library modules.

A TreeVisitor with one Python handler and the identity VisitorTransform
(visit_Node = recurse_to_children) over the adapted trees, against
ast.NodeVisitor and ast.NodeTransformer on the same ast.  Prints nodes per
second and the ratios.
"""
import ast
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve()
ROOT = HERE.parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "visitor")]
import conftest  # noqa: E402,F401  (puts the outer compiler's stand-ins on the package path)
from stdlib_adapter import STDLIB, parse, to_standin  # noqa: E402
from visitor_nodes import SourceDescriptor  # noqa: E402

from Tarnis.Compiler import Visitor  # noqa: E402

MODULES = ["typing.py", "argparse.py", "inspect.py", "pydoc.py", "_pydecimal.py", "tarfile.py", "ast.py"]
ROUNDS = 5


def best(fn):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    sys.setrecursionlimit(20000)
    trees = [parse(STDLIB / name) for name in MODULES]
    trees = [t for t in trees if t is not None]
    adapted = [to_standin(t, SourceDescriptor("bench")) for t in trees]
    nodes = sum(1 for t in trees for _ in ast.walk(t))

    class Counting(Visitor.TreeVisitor):
        def visit_Node(self, node):
            self.visitchildren(node)

        def visit_Placeholder(self, node):
            pass

    class Identity(Visitor.VisitorTransform):
        visit_Node = Visitor.VisitorTransform.recurse_to_children

        def visit_Placeholder(self, node):
            return node

    class AstVisitor(ast.NodeVisitor):
        def generic_visit(self, node):
            super().generic_visit(node)

    rows = [
        ("visit", lambda: [Counting().visit(t) for t in adapted], lambda: [AstVisitor().visit(t) for t in trees]),
        ("transform", lambda: [Identity()(t) for t in adapted], lambda: [ast.NodeTransformer().visit(t) for t in trees]),
    ]
    print(f"{nodes} nodes in {len(trees)} modules, best of {ROUNDS}")
    for name, ours, peer in rows:
        t_ours, t_peer = best(ours), best(peer)
        print(f"{name:10s} Visitor {nodes / t_ours:12,.0f} nodes/s   ast {nodes / t_peer:12,.0f} nodes/s   "
              f"ratio {t_peer / t_ours:5.2f}x")


if __name__ == "__main__":
    main()
