"""Entries of the C method tables that have no interpreter-level method: called the way C callers call them."""

import ctypes

import pytest

from Tarnis.Compiler import Code, Kandrel

from conftest import at_level, table_entry

O = ctypes.py_object


def put_multilines(w, code):
    return table_entry(Code.CCodeWriter, 4, O, O, O)(w, code)


@pytest.mark.parametrize("level, code, text", [
    (1, "a\nb\n", "  a\n  b\n"),
    (1, "a\r\nb", "  a\r\n  b"),
    (0, "a\n  b\n", "a\n  b\n"),
    (2, "{\nx;\n}", "    {\n    x;\n    }"),
    (-1, "a\nb", "a\nb"),
])
def test_put_multilines(writer, level, code, text):
    w = at_level(writer, level)
    put_multilines(w, code)
    assert w.getvalue() == text


def test_put_multilines_reaches_an_overriding_put(global_state_class):
    seen = []

    class Sub(Code.CCodeWriter):
        def put(self, code):
            seen.append(code)

    w = Sub()
    global_state_class(w, None, Code.CCodeConfig())
    put_multilines(w, "x")
    assert seen == ["x"]


def test_put_multilines_error(writer):
    with pytest.raises(TypeError):
        put_multilines(writer, 5)


@pytest.mark.parametrize("supports, nanny, flag", [(True, 1, True), (True, 0, False), (False, 1, False)])
def test_handle_refnanny(writer, supports, nanny, flag):
    writer.enter_cfunc_scope()
    t = Kandrel.DeclaredCType("PyObject *", supports_refnanny=supports)
    table_entry(Code.CCodeWriter, 0, None, O, O, ctypes.c_int)(writer, t, nanny)
    assert writer.funcstate.needs_refnanny is flag


def test_handle_refnanny_leaves_the_error_set(writer):
    class Broken:
        @property
        def supports_refnanny(self):
            raise LookupError("no")

    writer.enter_cfunc_scope()
    entry = table_entry(Code.CCodeWriter, 0, None, O, O, ctypes.c_int)
    with pytest.raises(LookupError):  # ctypes raises the error the entry left set
        entry(writer, Broken(), 1)
    assert writer.funcstate.needs_refnanny is False
    code = Code.CCodeWriter()
    with pytest.raises(AttributeError):  # no function state: an error, not a crash
        entry(code, Kandrel.DeclaredCType("x", supports_refnanny=True), 1)


def test_funcstate_table_slots(writer):
    writer.enter_cfunc_scope()
    fs = writer.funcstate
    assert table_entry(Code.FunctionState, 0, O, O, O)(fs, "n") == "__ovx_L2_n"
    assert table_entry(Code.FunctionState, 3, O, O)(fs) == fs.get_all_labels()
    table_entry(Code.FunctionState, 5, O, O)(fs)
    assert table_entry(Code.FunctionState, 6, O, O)(fs) == set()
    assert table_entry(Code.FunctionState, 7, O, O)(fs) == []
