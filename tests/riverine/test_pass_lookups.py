"""The pass's remembered directive look-up: the value found where it was found before, and afresh wherever the
directives dictionary changed since."""

from Tarnis.Compiler.Pimbrell import ModuleNode
from test_pass_run import DIRECTIVES, StatListNode, Scope, crash_from, function


def module(directives, *body):
    return ModuleNode(scope=Scope("mod"), body=StatListNode(stats=list(body)), directives=directives)


def test_directives_laid_out_differently_in_turn(R, reports, tmp_path):
    """One analysis object over modules whose directive dicts hold the dump directive at other places, with another
    value, then not at all: each run reads its own module's value."""
    dot = tmp_path / "flow.dot"
    first = dict(DIRECTIVES)
    moved = {"control_flow.dot_output": str(dot), **{k: v for k, v in DIRECTIVES.items() if k != "control_flow.dot_output"}}
    cfa = R.ControlFlowAnalysis(None)
    cfa(module(first, function("f")))
    assert not dot.exists()
    cfa(module(moved, function("f")))
    assert dot.read_text(encoding="utf-8").startswith('digraph "module" {')
    dot.unlink()
    first["control_flow.dot_output"] = str(dot)  # the same dict, its value replaced in place
    cfa(module(first, function("f")))
    assert dot.exists()
    del first["control_flow.dot_output"]
    first["control_flow.dot_output"] = ""  # removed, then added again at the end
    dot.unlink()
    cfa(module(first, function("f")))
    assert not dot.exists()
    del first["control_flow.dot_output"]
    with crash_from(KeyError, "dot_output"):
        cfa(module(first, function("f")))
