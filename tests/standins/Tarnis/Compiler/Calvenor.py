"""Test stand-in for the outer compiler module Calvenor: the constant-folding transform."""


class ConstantFolding:
    """Called with an expression node, gives the node to use in its place (here: the node itself)."""

    def __call__(self, node):
        return node
