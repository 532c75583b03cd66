"""Test stand-in for the outer compiler's match-statement nodes."""

from .Tulvane import Node, StatNode


class MatchNode(StatNode):
    child_attrs = ["subject", "cases"]
    subject = None
    cases = None


class MatchCaseBaseNode(Node):
    pass


class MatchCaseNode(MatchCaseBaseNode):
    """A case: pattern, the bindings it makes (assignment statements or None), an optional guard and the body."""

    child_attrs = ["pattern", "target_assignments", "guard", "body"]
    pattern = target_assignments = guard = body = None


class SubstitutedMatchCaseNode(MatchCaseBaseNode):
    """A case already turned into plain statements: only ``body``."""

    child_attrs = ["body"]
    body = None


class PatternNode(Node):
    """Base of the patterns; the names a pattern captures stand in ``as_targets`` (and ``target``,
    ``double_star_capture_target`` in the kinds that have them)."""

    child_attrs = ["as_targets"]
    as_targets = None


class MatchValuePatternNode(PatternNode):
    child_attrs = ["value", "as_targets"]
    value = None


class MatchAndAssignPatternNode(PatternNode):
    child_attrs = ["target", "as_targets"]
    target = None


class MatchMappingPatternNode(PatternNode):
    child_attrs = ["keys", "value_patterns", "double_star_capture_target", "as_targets"]
    keys = value_patterns = None
    double_star_capture_target = None
