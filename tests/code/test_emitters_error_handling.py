"""Unbound-name tests, traceback entries and unraisable reports."""

import pytest

from Tarnis.Compiler import Glossal, Kandrel

E = "__ovx_L1_error"


class Entry:
    def __init__(self, type=None, **flags):
        self.from_closure = self.is_cglobal = self.is_variable = self.is_member = False
        self.scope = type_scope(False)
        self.type = type if type is not None else Kandrel.RecordingCType()
        self.cname = "__ovx_v_x"
        self.name = Glossal.EncodedString("x")
        self.__dict__.update(flags)


def type_scope(c_class):
    return type("Scope", (), {"is_c_class_scope": c_class})()


def cpp(**flags):
    return Kandrel.RecordingCType(is_cpp_class=True, **flags)


def utilities(w):
    return [(a[0].name, a[0].file) for n, a in w.globalstate.requests if n == "use_utility_code"]


@pytest.fixture
def w(writer):
    writer.enter_cfunc_scope()
    return writer


@pytest.mark.parametrize("entry, section", [
    (Entry(from_closure=True, type=cpp(), is_cglobal=True), "RaiseClosureNameError"),
    (Entry(type=cpp(), is_cglobal=True), "RaiseCppGlobalNameError"),
    (Entry(type=cpp(), is_variable=True, scope=type_scope(True)), "RaiseCppAttributeError"),
    (Entry(type=cpp(), is_variable=True, is_member=True, scope=type_scope(True)), "RaiseUnboundLocalError"),
    (Entry(type=cpp(), is_variable=True), "RaiseUnboundLocalError"),
    (Entry(is_cglobal=True), "RaiseUnboundLocalError"),
])
@pytest.mark.parametrize("nogil, suffix", [(False, ""), (True, "Nogil")])
def test_unbound_section(w, source, entry, section, nogil, suffix):
    w.put_error_if_unbound((source, 5, 0), entry, nogil)
    name = section + suffix
    assert utilities(w) == [(name, "Tessavin.c")]
    assert w.getvalue() == ('if (unlikely(!__ovx_v_x)) { __Ovx_%s("x"); __OVX_ERR(0, 5, %s) }\n' % (name, E))
    assert w.funcstate.uses_error_indicator


@pytest.mark.parametrize("check, test", [("p != 0", "p != 0"), ("", "__ovx_v_x"), (None, "__ovx_v_x")])
def test_unbound_check_code_and_plain_goto(w, check, test):
    entry = Entry(name=Glossal.EncodedString('a"b'))
    w.put_error_if_unbound(None, entry, unbound_check_code=check)
    assert w.getvalue() == 'if (unlikely(!%s)) { __Ovx_RaiseUnboundLocalError("a\\"b"); goto %s; }\n' % (test, E)
    assert not w.funcstate.uses_error_indicator
    assert (("check_for_null_code", ("__ovx_v_x",), {}) in entry.type.calls) == (test == "__ovx_v_x")


@pytest.mark.parametrize("star, cline, text", [
    (False, True, '__Ovx_AddTraceback("m.f", __ovx_clineno, __ovx_lineno, __ovx_filename);\n'),
    (False, False, '__Ovx_AddTraceback("m.f", 0, __ovx_lineno, __ovx_filename);\n'),
    (True, True, 'if (!__ovx_skip_add_traceback) {\n'
                 '  __Ovx_AddTraceback("m.f", __ovx_clineno, __ovx_lineno, __ovx_filename);\n'
                 '}\n__ovx_skip_add_traceback = 0;\n'),
])
def test_add_traceback(w, star, cline, text):
    w.funcstate.has_except_star = star
    w.put_add_traceback(Glossal.EncodedString("m.f"), cline)
    assert w.getvalue() == text
    assert w.funcstate.uses_error_indicator
    assert utilities(w) == []


@pytest.mark.parametrize("tracebacks, nogil, digits", [(True, True, "1, 1"), (False, 0, "0, 0"), (2, False, "2, 0")])
def test_unraisable(w, tracebacks, nogil, digits):
    w.globalstate.directives["unraisable_tracebacks"] = tracebacks
    w.put_unraisable("mod.C.f", nogil)
    assert w.getvalue() == ('__Ovx_WriteUnraisable("mod.C.f", __ovx_clineno, __ovx_lineno, __ovx_filename, %s);\n'
                            % digits)
    assert utilities(w) == [("WriteUnraisableException", "Halvidor.c")]
    assert w.funcstate.uses_error_indicator


@pytest.mark.parametrize("name", ['f"); evil(); ("', "a\\b", "line\nbreak", Glossal.EncodedString('q"')])
def test_unraisable_name_is_a_c_literal(w, name):
    w.globalstate.directives["unraisable_tracebacks"] = False
    w.put_unraisable(name)
    literal = Glossal.EncodedString(str(name)).as_c_string_literal()
    line = w.getvalue()
    assert line == ("__Ovx_WriteUnraisable(%s, __ovx_clineno, __ovx_lineno, __ovx_filename, 0, 0);\n" % literal)
    assert line.count("\n") == 1


class TestErrors:
    def test_missing_directive(self, w):
        w.globalstate.directives = {}
        with pytest.raises(KeyError):
            w.put_unraisable("f")
        assert w.getvalue() == "" and utilities(w) == []

    @pytest.mark.parametrize("tracebacks, nogil", [("yes", False), (True, 1.5), (None, False)])
    def test_non_integer_flags(self, w, tracebacks, nogil):
        w.globalstate.directives["unraisable_tracebacks"] = tracebacks
        with pytest.raises(TypeError, match="an integer is required"):
            w.put_unraisable("f", nogil)
        assert w.getvalue() == "" and w.funcstate.uses_error_indicator

    def test_entry_without_attributes(self, w):
        with pytest.raises(AttributeError):
            w.put_error_if_unbound(None, object())
        assert w.getvalue() == ""

    def test_no_funcstate(self, writer):
        for call in (lambda: writer.put_add_traceback(Glossal.EncodedString("f")),
                     lambda: writer.put_unraisable("f"),
                     lambda: writer.put_error_if_unbound(None, Entry())):
            with pytest.raises(AttributeError):
                call()
        assert writer.getvalue() == ""

    def test_utility_stays_registered_when_the_exit_fails(self, w):
        with pytest.raises(TypeError):
            w.put_error_if_unbound(5, Entry())
        assert w.getvalue() == "" and utilities(w) == [("RaiseUnboundLocalError", "Tessavin.c")]


def test_exits_come_from_the_writer_by_name(global_state_class):
    from Tarnis.Compiler import Code

    class Mine(Code.CCodeWriter):
        def error_goto(self, pos, used=True):
            return "EXIT;"

        def use_fast_gil_utility_code(self):
            self.putln("/* fast gil */")

    w = Mine()
    global_state_class(w, None, Code.CCodeConfig())
    w.enter_cfunc_scope()
    w.put_error_if_unbound(None, Entry())
    w.put_release_ensured_gil()
    assert w.getvalue() == ('if (unlikely(!__ovx_v_x)) { __Ovx_RaiseUnboundLocalError("x"); EXIT; }\n'
                            "/* fast gil */\n__Ovx_PyGILState_Release(__ovx_gilstate_save);\n")
