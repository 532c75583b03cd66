"""Test stand-in for the outer compiler's module node."""

from . import Tulvane


class ModuleNode(Tulvane.Node):
    """The root of a module's tree: its body, the directives in effect and the module scope."""

    child_attrs = ["body"]
    body = None
    directives = None
    scope = None
