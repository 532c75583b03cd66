"""Trace events: one macro line each, with offsets from the scope chain and error exits where they belong."""

import pytest

from Tarnis.Compiler import Glossal

E = "__OVX_ERR(0, 5, __ovx_L1_error)"


class Scope:
    def __init__(self, source, scope_class=None):
        self.name = Glossal.EncodedString("gen")
        self.scope_class = scope_class
        self.node_positions_to_offset = {(source, 5, 0): 14}
        self.parent_scope = None


@pytest.fixture
def w(writer, source):
    writer.enter_cfunc_scope(Scope(source))
    return writer


@pytest.mark.parametrize("call, line", [
    (lambda w, p: w.put_trace_yield("__ovx_r", p), "__Ovx_TraceYield(__ovx_r, 14, %s);" % E),
    (lambda w, p: w.put_trace_resume(p), '__Ovx_TraceResumeGen("gen", __ovx_f[0], 5, 14, %s);' % E),
    (lambda w, p: w.put_trace_exception(p), "__Ovx_TraceException(14, 0, 0);"),
    (lambda w, p: w.put_trace_exception(p, 2, fresh=True), "__Ovx_TraceException(14, 1, 1);"),
    (lambda w, p: w.put_trace_exception_propagating(), "__Ovx_TraceException(__ovx_lineno, 0, 0);"),
    (lambda w, p: w.put_trace_exception_handled(p), "__Ovx_TraceExceptionHandled(14);"),
    (lambda w, p: w.put_trace_unwind(p, nogil=1), "__Ovx_TraceExceptionUnwind(14, 1);"),
    (lambda w, p: w.put_trace_stopiteration(p, "v"), "__Ovx_TraceStopIteration(v, 14, %s);" % E),
    (lambda w, p: w.put_trace_exception((p[0], 9, 0)), "__Ovx_TraceException(0, 0, 0);"),
])
def test_lines(w, source, call, line):
    call(w, (source, 5, 0))
    assert w.getvalue() == line + "\n"
    assert w.label_used("__ovx_L1_error") == ("ERR" in line)


def test_resume_takes_the_line_of_the_closure_class(writer, source):
    entry = type("Entry", (), {"pos": (source, 2, 0)})()
    writer.enter_cfunc_scope(Scope(source, entry))
    writer.put_trace_resume((source, 5, 0))
    assert writer.getvalue() == '__Ovx_TraceResumeGen("gen", __ovx_f[0], 2, 14, %s);\n' % E


class TestErrors:
    def test_unindexable_position(self, w):
        with pytest.raises(TypeError):
            w.put_trace_yield("r", 5)
        assert w.getvalue() == ""

    def test_failure_after_the_exit_keeps_its_effects(self, w, source):
        class NoOffsets(dict):
            def __contains__(self, key):
                raise LookupError("no offsets")

        w.funcstate.scope.node_positions_to_offset = NoOffsets()
        with pytest.raises(LookupError):
            w.put_trace_stopiteration((source, 5, 0), "v")
        assert w.getvalue() == "" and w.label_used("__ovx_L1_error")

    def test_no_funcstate(self, writer, source):
        with pytest.raises(AttributeError):
            writer.put_trace_resume((source, 5, 0))
