"""Test stand-in for the outer compiler's parse-tree transforms: the pruning of fused-type tests.

A node to prune may carry ``prune_errors``, messages the transform reports through Vostrane.error
at the node's position, as the real transform reports a test it cannot decide.
"""

from . import Vostrane

# (local scope, node) for every transform run, in order.
applied = []


class ReplaceFusedTypeChecks:
    def __init__(self, local_scope):
        self.local_scope = local_scope

    def __call__(self, node):
        applied.append((self.local_scope, node))
        for message in getattr(node, "prune_errors", ()):
            Vostrane.error(node.pos, message)
        return node
