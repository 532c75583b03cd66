"""The utility-code macro replacements, run as the macro chain runs them: re.sub with each pattern."""

import re
import subprocess

import pytest

from Tarnis.Compiler import Code, Glossal, Quelvast


CSTRING = re.compile(r'CSTRING\(\s*"""([^"]*(?:"[^"]+)*)"""\s*\)')
PYSTRING = re.compile(r'PY(IDENT|UNICODE)\("([^"]+)"\)')
EMPTY = re.compile(r'EMPTY\((bytes|unicode|tuple)\)')
CGLOBAL = re.compile(r'(NAMED_)?CGLOBAL\(([^)]+)\)')
UNBOUND = re.compile(r'CALL_UNBOUND_METHOD(_TYPEPTR)?\(([a-zA-Z_]+),\s*"([^"]+)",\s*([^),\s]+)((?:,[^),]+)*)\)')

STATE = Quelvast.modulestateglobal_cname + "->"


def run(pattern, function, output, text):
    function = getattr(function, "__wrapped__", function)  # the replacement itself, not the chain's processor
    return pattern.sub(lambda match: function(output, match), text)


class RecordingOutput:
    """The two pool requests the injectors make, answered with names that show the request."""

    def __init__(self):
        self.requests = []

    def get_py_string_const(self, text, identifier=None):
        self.requests.append((type(text), str(text), text.encoding, identifier))
        return type("Const", (), {"cname": ("id_" if identifier else "u_") + str(text)})()

    def cached_unbound_method_call_code(self, *args):
        self.requests.append(args)
        return "CALL%r" % (args,)


@pytest.mark.parametrize("body, expected", [
    ('a "b"\nc', '"a \\042b\\042\\n"\n"c\\n"\n'),
    ("x\n\ny\n", '"x\\n"\n"\\n"\n"y\\n"\n'),
    ("", ""),
    ("one\\", '"one"\n'),
    ("two\\\\", '"two\\\\\\n"\n'),
    ("three\\\\\\", '"three\\\\"\n'),
    ("four\\\\\\\\", '"four\\\\\\\\\\n"\n'),
    ("cr\rlf\r\nls\u2028end", '"cr\\n"\n"lf\\n"\n"ls\\n"\n"end\\n"\n'),
])
def test_cstring_lines(body, expected):
    assert run(CSTRING, Code._wrap_c_string, None, 'CSTRING(  """%s"""  )' % body) == expected


def test_cstring_backslash_runs_compile_to_the_written_text(tmp_path):
    # Each line ends in 0..5 backslashes: an odd run continues the line, an even run is escaped backslashes.
    lines = ["l%d%s" % (n, "\\" * n) for n in range(6)]
    literal = run(CSTRING, Code._wrap_c_string, None, 'CSTRING("""%s""")' % "\n".join(lines))
    source = tmp_path / "s.c"
    source.write_text('#include <stdio.h>\nint main(void) { fputs(%s, stdout); return 0; }\n' % literal)
    subprocess.run(["gcc", "-std=c11", "-Wall", "-Werror", "-o", str(tmp_path / "s"), str(source)], check=True)
    printed = subprocess.run([str(tmp_path / "s")], capture_output=True, text=True, check=True).stdout
    expected = ""
    for line in lines:
        run_length = len(line) - len(line.rstrip("\\"))
        expected += line[:-1 - run_length // 2] if run_length % 2 else line[:len(line) - run_length // 2] + "\n"
    assert printed == expected


def test_string_constants_ask_the_pool():
    output = RecordingOutput()
    text = 'PYIDENT("name") PYUNICODE("name") PYIDENT("a\\nb") PYIDENT("")'
    assert run(PYSTRING, Code._inject_string_constant, output, text) == (
        STATE + "id_name " + STATE + "u_name " + STATE + "id_a\\nb " + 'PYIDENT("")')
    assert output.requests == [(Glossal.EncodedString, "name", None, True),
                               (Glossal.EncodedString, "name", None, False),
                               (Glossal.EncodedString, "a\\nb", None, True)]


def test_empty_collections():
    text = "EMPTY(tuple) EMPTY(bytes) EMPTY(unicode) EMPTY(list)"
    assert run(EMPTY, Code._inject_empty_collection_constant, None, text) == " ".join(
        STATE + name for name in (Quelvast.empty_tuple, Quelvast.empty_bytes, Quelvast.empty_unicode)) + " EMPTY(list)"


def test_cglobal_forms():
    assert run(CGLOBAL, Code._inject_cglobal, None, "CGLOBAL(x_1) NAMED_CGLOBAL(moddict_cname)") == (
        STATE + "x_1 " + STATE + Quelvast.moddict_cname)
    with pytest.raises(AttributeError):
        run(CGLOBAL, Code._inject_cglobal, None, "NAMED_CGLOBAL(no_such_constant)")


@pytest.mark.skipif(not __debug__, reason="assertion checks are off under -O")
def test_cglobal_refuses_a_name_that_does_not_start_a_word():
    with pytest.raises(AssertionError, match=re.escape(repr(" x"))):
        run(CGLOBAL, Code._inject_cglobal, None, "CGLOBAL( x)")


@pytest.mark.parametrize("macro, expected", [
    ('CALL_UNBOUND_METHOD(PyDict_Type, "items", d)', ("&PyDict_Type", "items", [])),
    ('CALL_UNBOUND_METHOD_TYPEPTR(tp, "pop", o, a)', ("tp", "pop", ["a"])),
    ('CALL_UNBOUND_METHOD(PyList_Type, "insert",  lst, i , x)', ("&PyList_Type", "insert", ["i", "x"])),
])
def test_unbound_method_macros(macro, expected):
    output = RecordingOutput()
    result = run(UNBOUND, Code._inject_unbound_method, output, macro)
    type_cname, method, args = expected
    obj = macro.split(",")[2].strip().rstrip(")")
    assert output.requests == [(STATE, obj, type_cname, method, args)]
    assert result == "CALL%r" % (output.requests[0],)


@pytest.mark.skipif(not __debug__, reason="assertion checks are off under -O")
def test_unbound_method_with_three_arguments_is_refused():
    with pytest.raises(AssertionError, match=r"^CALL_UNBOUND_METHOD_TYPEPTR\(\) does not support 3 call arguments$"):
        run(UNBOUND, Code._inject_unbound_method, RecordingOutput(), 'CALL_UNBOUND_METHOD_TYPEPTR(t, "m", o, a, b, c)')


def test_unbound_method_through_the_global_state():
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    state.initialize_main_c_code()
    first = run(UNBOUND, Code._inject_unbound_method, state, 'CALL_UNBOUND_METHOD(PyDict_Type, "items", d)')
    again = run(UNBOUND, Code._inject_unbound_method, state, 'CALL_UNBOUND_METHOD(PyDict_Type, "items", e, x)')
    cname = state.cached_cmethods[("&PyDict_Type", "items")]
    assert first == "__Ovx_CallUnboundCMethod0(&%s%s, d)" % (STATE, cname)
    assert again == "__Ovx_CallUnboundCMethod1(&%s%s, e, x)" % (STATE, cname)
    assert len(state.cached_cmethods) == 1
