"""Trace set-up of a traced function: the tracing test and the framing lines."""

import pytest

from Tarnis.Compiler import Glossal, Kandrel

E = "__OVX_ERR(0, 12, __ovx_L1_error)"


class Scope:
    def __init__(self, source):
        self.node_positions_to_offset = {(source, 12, 0): 4}
        self.parent_scope = None


@pytest.fixture
def w(writer, source):
    writer.enter_cfunc_scope(Scope(source))
    return writer


@pytest.mark.parametrize("directives, result", [
    ({"profile": 2, "linetrace": True}, 2), ({"profile": 0, "linetrace": True}, True), ({"profile": 2}, 2),
    ({"profile": None, "linetrace": 0}, 0),
])
def test_is_tracing(writer, directives, result):
    writer.globalstate.directives = directives
    assert writer.is_tracing() == result


@pytest.mark.parametrize("call, line", [
    (lambda w, p: w.put_trace_declarations(), "__Ovx_TraceDeclarationsFunc"),
    (lambda w, p: w.put_trace_declarations(True), "__Ovx_TraceDeclarationsGen"),
    (lambda w, p: w.put_trace_frame_init("__ovx_codeobj"), "__Ovx_TraceFrameInit(__ovx_codeobj)"),
    (lambda w, p: w.put_trace_start(Glossal.EncodedString("f"), p),
     '__Ovx_TraceStartFunc("f", __ovx_f[0], 12, 4, 0, 0, %s);' % E),
    (lambda w, p: w.put_trace_start(Glossal.EncodedString("g"), p, 3, True, True),
     '__Ovx_TraceStartGen("g", __ovx_f[0], 12, 4, 3, __ovx_skip_dispatch, %s);' % E),
    (lambda w, p: w.put_trace_exit(), "__Ovx_PyMonitoring_ExitScope(0);"),
    (lambda w, p: w.put_trace_exit(nogil="yes"), "__Ovx_PyMonitoring_ExitScope(1);"),
    (lambda w, p: w.put_trace_return("r", p), "__Ovx_TraceReturnValue(r, 4, 0, %s);" % E),
    (lambda w, p: w.put_trace_return("r", p, Kandrel.DeclaredCType("void", is_void=True), True),
     "__Ovx_TraceReturnValue(Py_None, 4, 1, %s);" % E),
    (lambda w, p: w.put_trace_return("r", p, Kandrel.DeclaredCType("long", to_py_function="PyLong_FromLong")),
     "__Ovx_TraceReturnCValue(r, PyLong_FromLong, 4, 0, %s);" % E),
    (lambda w, p: w.put_trace_return("r", p, Kandrel.DeclaredCType("struct S")),
     "__Ovx_TraceReturnValue(Py_None, 4, 0, %s);" % E),
])
def test_lines(w, source, call, line):
    call(w, (source, 12, 0))
    assert w.getvalue() == line + "\n"


def test_return_of_an_object(w, source):
    class Obj(Kandrel.DeclaredCType):
        def as_pyobject(self, cname):
            return "((PyObject *)%s)" % cname

    w.put_trace_return("r", (source, 12, 0), Obj("T", is_pyobject=True))
    assert w.getvalue() == "__Ovx_TraceReturnValue(((PyObject *)r), 4, 0, %s);\n" % E


def test_frame_init_without_code_object(w):
    w.put_trace_frame_init()
    assert w.getvalue() == ""


class TestErrors:
    def test_nogil_none(self, w, source):
        with pytest.raises(TypeError):
            w.put_trace_start(Glossal.EncodedString("f"), (source, 12, 0), None)
        assert w.getvalue() == ""

    def test_missing_directive(self, writer):
        writer.globalstate.directives = {"linetrace": True}
        with pytest.raises(KeyError):
            writer.is_tracing()

    def test_name_without_literal(self, w, source):
        with pytest.raises(AttributeError):
            w.put_trace_start("f", (source, 12, 0))
