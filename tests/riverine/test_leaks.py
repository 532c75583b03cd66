"""Repeated flow passes, graph building, definition checks and failures keep no memory per call."""

import pickle

from growth import assert_no_growth
from reference.flow_tree import Converter

from Tarnis.Compiler import Vostrane

SOURCE = (
    "def f(a, b):\n"
    "    x = a and b or a\n"
    "    while a:\n"
    "        try:\n"
    "            y = x\n"
    "        finally:\n"
    "            del x\n"
    "    return [v for v in (a, b) if v]\n"
)
DIRECTIVES = {"warn.unused": True, "warn.maybe_uninitialized": True, "warn.unused_result": True,
              "warn.unused_arg": True}


def forget_messages():
    """The errors module's stand-in keeps every message (and with it its position)."""
    for kept in (Vostrane.issued, Vostrane.issued_warnings, Vostrane.issued_errors):
        kept.clear()


def test_no_growth_over_passes_checks_and_failures(R, builder, entry, check):
    def operations():
        module = Converter(SOURCE, "leak.py").module(DIRECTIVES)
        R.ControlFlowAnalysis(None)(module)
        x = entry("x")
        b = builder(x)
        b.read(x)
        b.assign(x)
        b.read(x)
        b.delete(x)
        flow = b.close()
        check(flow)
        pickle.loads(pickle.dumps(flow))
        try:
            R.ControlFlow().mark_assignment()
        except TypeError:
            pass
        try:
            R.ControlFlowAnalysis(None)(Converter("def g():\n    x = 1\n", "bad.py").module(DIRECTIVES).body)
        except Exception:
            pass
        forget_messages()

    assert_no_growth(operations, count=1500, warm=200)
