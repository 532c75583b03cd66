"""Fixtures of the flow-type tests: the module, its test companion and the outer compiler's stand-ins."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from flow_reference import Entry, NameNode, Scope  # noqa: E402

DIRECTIVES = {
    "warn.maybe_uninitialized": True,
    "warn.unused_result": True,
    "warn.unused": True,
    "warn.unused_arg": True,
}


@pytest.fixture(scope="session")
def R():
    import Tarnis.Compiler.Riverine as module

    return module


@pytest.fixture(scope="session")
def probe():
    import _riverine_probe

    return _riverine_probe


@pytest.fixture(params=["word-parallel", "shared"])
def solver_form(request, probe):
    """The definition checks' solver in either form: word-parallel vectors (small graphs), shared persistent sets."""
    before = probe.set_dense_words(0 if request.param == "shared" else 1 << 25)
    yield request.param
    probe.set_dense_words(before)


@pytest.fixture
def reports():
    """The calls the definition checks made to the errors module, in order."""
    from Tarnis.Compiler import Vostrane

    Vostrane.issued.clear()
    yield Vostrane.issued
    Vostrane.issued.clear()


@pytest.fixture
def check(probe, reports):
    """check_definitions with every warning on unless overridden; returns the reports made."""

    def run(flow, **overrides):
        directives = dict(DIRECTIVES)
        directives.update({f"warn.{k}": v for k, v in overrides.items()})
        reports.clear()
        probe.check_definitions(flow, directives)
        return list(reports)

    return run


class Builder:
    """Builds a function's graph the way the analysis pass does, through the public methods."""

    def __init__(self, R, entries=()):
        self.R = R
        self.flow = R.ControlFlow()
        self.line = 0
        # The pass seeds the graph with the tracked entries of the local scope.
        from flow_reference import flow_fields

        flow_fields(self.flow)["entries"].update(e for e in entries if self.flow.is_tracked(e))

    def node(self):
        self.line += 1
        return NameNode(line=self.line)

    def assign(self, entry, rhs=None):
        lhs = self.node()
        self.flow.mark_assignment(lhs, rhs if rhs is not None else NameNode(line=self.line), entry)
        return lhs

    def argument(self, entry):
        lhs = self.node()
        self.flow.mark_argument(lhs, lhs, entry)
        return lhs

    def delete(self, entry):
        node = self.node()
        self.flow.mark_deletion(node, entry)
        return node

    def read(self, entry):
        node = self.node()
        self.flow.mark_reference(node, entry)
        return node

    def close(self):
        """Links the current block to the exit point and normalises."""
        from flow_reference import flow_fields

        fields = flow_fields(self.flow)
        if fields["block"] is not None:
            fields["block"].add_child(fields["exit_point"])
        self.flow.normalize()
        return self.flow


@pytest.fixture
def builder(R):
    return lambda *entries: Builder(R, entries)


@pytest.fixture
def entry():
    return Entry


@pytest.fixture
def scope():
    return Scope
