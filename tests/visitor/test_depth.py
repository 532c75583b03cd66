"""Deep trees: walks through the module's own handlers raise RecursionError, never overflow the C stack."""

import pytest

from Tarnis.Compiler import Vostrane
from visitor_nodes import Leaf, Pair, build_chain, pos

DEPTH = 100_000


@pytest.fixture(scope="module")
def chain():
    return build_chain(DEPTH)


def visitors(V):
    class Python(V.TreeVisitor):
        def visit_Node(self, node):
            return self.visitchildren(node)

    class Identity(V.VisitorTransform):
        visit_Node = V.VisitorTransform.recurse_to_children

    return {
        "python handler": lambda: Python().visit,
        "TarnisTransform": lambda: V.TarnisTransform(None),
        "identity transform": lambda: Identity(),
        "ScopeTracking": lambda: V.ScopeTrackingTransform(None),
        "NodeFinder": lambda: V.NodeFinder(Leaf()).visit,
        "replacer": lambda: V.RecursiveNodeReplacer(Leaf(), Leaf()),
    }


@pytest.mark.parametrize("kind", ["python handler", "TarnisTransform", "identity transform", "ScopeTracking",
                                  "NodeFinder", "replacer"])
def test_deep_tree_is_intercepted(V, chain, kind):
    walk = visitors(V)[kind]()
    with pytest.raises(Vostrane.CompilerCrash) as info:
        walk(chain)
    assert isinstance(info.value.cause, RecursionError)
    assert info.value.message.startswith("\nPair.left = Pair(")


def test_deep_tree_without_interception(V, chain, intercept_off):
    with pytest.raises(RecursionError):
        V.TarnisTransform(None)(chain)


def test_tree_contains_deep(V, chain):
    with pytest.raises(Vostrane.CompilerCrash):
        V.tree_contains(chain, Leaf())
    shallow = build_chain(50)
    assert not V.tree_contains(shallow, Leaf())
    assert V.tree_contains(shallow, shallow.left.left)
