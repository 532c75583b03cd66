"""UtilityCode: fields and defaults, equality and hash by code parts, none_or_sub through the table,
specialisation with its cache, export blocks and the shared-function declarations."""

import ctypes

import pytest

from Tarnis.Compiler import Code

from conftest import table_entry
from globalstate_double import GlobalStateDouble


def none_or_sub_slot():
    return table_entry(Code.UtilityCode, 1, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)


def test_defaults():
    u = Code.UtilityCode()
    assert u._parts_tuple == (None,) * 8
    assert Code.UtilityCode.code_parts == ["proto", "export", "impl", "init", "cleanup", "module_state_decls",
                                           "module_state_traverse", "module_state_clear"]
    assert type(Code.UtilityCode.code_parts) is list
    with pytest.raises(AttributeError):
        u.module_state_decls = "x"
    with pytest.raises(TypeError):
        Code.UtilityCode(*range(14))


def test_equality_and_hash_by_parts():
    a = Code.UtilityCode("p", "i", name="a", file="f", requires=[1], proto_block="x", init_block="y")
    b = Code.UtilityCode("p", "i")
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert len({a, b}) == 1 and next(iter({a, b})) is a
    assert a != Code.UtilityCode("p", "j") and a != "p" and not (a == "p")
    a.proto = "changed"                      # parts were taken by the constructor
    assert a == b

    class Sub(Code.UtilityCode):
        pass

    assert Sub("p", "i") == b and b == Sub("p", "i")
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(Code.UtilityCode(proto=["unhashable"]))


def test_parts_follow_a_subclass_code_parts():
    class Two(Code.UtilityCode):
        code_parts = ["impl", "missing"]

    assert Two(impl="x")._parts_tuple == ("x", None)


def test_none_or_sub_and_overrides_through_the_table():
    slot = none_or_sub_slot()
    u = Code.UtilityCode()
    assert u.none_or_sub(None, {}) is None and slot(u, None, {}) is None
    assert u.none_or_sub("v=%(x)s", {"x": 1}) == "v=1" == slot(u, "v=%(x)s", {"x": 1})
    with pytest.raises(KeyError):
        slot(u, "%(y)s", {})

    class Upper(Code.UtilityCode):
        def none_or_sub(self, s, context):
            return None if s is None else s.upper()

    assert slot(Upper(), "abc", {}) == "ABC"
    copy = Upper(impl="abc %(x)s").specialize(x=1)
    assert copy.impl == "ABC %(X)S" and type(copy) is Code.UtilityCode


class CType:
    def empty_declaration_code(self):
        return "struct S *"

    def specialization_name(self):
        return "S"


def test_specialize():
    plain = Code.UtilityCode(impl="f(%(x)s);", name="P")
    one = plain.specialize(x=1)
    assert plain.specialize(x=1) is one and plain.specialize(x=2) is not one and one.impl == "f(1);"
    assert one.name == "P" and one.requires is None

    dep = Code.UtilityCode(impl="dep %(x)s %(type_name)s")
    u = Code.UtilityCode(proto="%(type)s f(%(x)s);", impl="/* %(type_name)s */", requires=[dep], name="N",
                         file="f.c", export="static int e(void);\n")
    typed = u.specialize(CType(), x=3, type="overwritten")
    assert typed.name == "N[S]" and typed.proto == "struct S * f(3);" and typed.impl == "/* S */"
    assert typed.file is None and typed.export is None and typed.parse_export_functions("") == []
    assert typed.requires == [dep.specialize(x=3, type="struct S *", type_name="S")]
    assert typed.requires[0].impl == "dep 3 S" and typed.requires[0] is dep.specialize(
        type_name="S", type="struct S *", x=3)
    assert Code.UtilityCode(requires=[]).specialize().requires == []
    assert Code.UtilityCode(name=None).specialize(CType()).name == "None[S]"

    class Sub(Code.UtilityCode):
        pass

    assert type(Sub(impl="x").specialize()) is Code.UtilityCode


@pytest.mark.parametrize("kwargs, error", [
    ({"x": []}, TypeError),                       # unhashable key
    ({}, KeyError),                               # missing placeholder
])
def test_specialize_failures_leave_no_entry(kwargs, error):
    u = Code.UtilityCode(impl="%(x)s")
    with pytest.raises(error):
        u.specialize(**kwargs)
    assert u.specialize(x=1).impl == "1"
    with pytest.raises(AttributeError):
        u.specialize(object())


def test_specialize_over_a_requirement_cycle_raises_recursion_error():
    a = Code.UtilityCode(impl="a", requires=[])
    b = Code.UtilityCode(impl="b", requires=[a])
    a.requires.append(b)
    with pytest.raises(RecursionError):
        a.specialize(x=1)


# --- export blocks ------------------------------------------------------------

@pytest.mark.parametrize("export, decls", [
    (" \n;\n ;\n", []),
    ("static int f(void);\n", [("f", "int", "void")]),
    ("TARNIS_UNUSED static PyObject *g(PyObject *a,   int  b);\n", [("g", "PyObject *", "PyObject *a, int b")]),
    ("static int\n  h(int x);\nstatic char *\nk(void);\n", [("h", "int", "int x"), ("k", "char *", "void")]),
])
def test_parse_export_functions(export, decls):
    u = Code.UtilityCode(export=export)
    assert [(d.name, d.ret, d.params) for d in u.parse_export_functions(export)] == decls
    assert u._parts_tuple[1] == export


@pytest.mark.parametrize("export, message", [
    ("static int f(void); // no\n", "Export block must not contain comments:\nstatic int f(void); // no\n in file F"),
    ("int f(void);\n", "Wrong format of function definition in export block \n'int f(void)'\n in F"),
    ("static int f(void (*cb)(int));\n", "Wrong format of function definition in export block \n"),
    ("static int\nf(void);\n", "'static intf(void)'"),
    ("static int f(void);", "'static int f(void);'"),
])
def test_malformed_export_blocks(export, message):
    with pytest.raises(AssertionError) as exc:
        Code.UtilityCode(export=export, file="F")
    assert message in str(exc.value)


def test_export_argument_types():
    u = Code.UtilityCode()
    for bad in (None, 3):
        with pytest.raises(TypeError, match="export_proto"):
            u.parse_export_functions(bad)

    class Text(str):
        pass

    with pytest.raises(TypeError, match="export_proto"):
        u.parse_export_functions(Text("static int f(void);\n"))

    class Returns(Code.UtilityCode):
        def parse_export_functions(self, export_proto):
            return ("not", "a list")

    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Returns(export="x")


@pytest.mark.parametrize("flags", [[], ["-O"]])
def test_malformed_export_under_both_assertion_modes(python_child, flags):
    code = (
        "from Tarnis.Compiler import Code\n"
        "for text, error in [('int f(void);\\n', None), ('static int f(void /* c */);\\n', None)]:\n"
        "    try:\n"
        "        Code.UtilityCode(export=text)\n"
        "    except (AssertionError, AttributeError) as e:\n"
        "        print(type(e).__name__)\n"
        "    else:\n"
        "        print('accepted')\n"
        "u = Code.UtilityCode(impl='NAMED_CGLOBAL(moddict_cname)', export='static int f(void);\\n', name='M')\n"
        "print('shared', len(u.parse_export_functions('static int f(void);\\n')))\n"
    )
    out = python_child(code, *flags, check=False)
    if flags:
        assert out.stdout.split("\n")[:2] == ["AttributeError", "accepted"], out.stderr
    else:
        assert out.stdout.split("\n")[:2] == ["AssertionError", "AssertionError"], out.stderr
        assert "moddict_cname should not be shared: <UtilityCode(M)>" in out.stderr


def test_shared_function_decl_record():
    a = Code.SharedFunctionDecl("f", "int", "void")
    assert (a.name, a.ret, a.params) == ("f", "int", "void") and a == Code.SharedFunctionDecl("f", "int", "void")
    assert Code.SharedFunctionDecl.__doc__ == "Contains parsed declaration of shared utility function"
    assert Code.SharedFunctionDecl.__annotations__ == {"name": "str", "ret": "str", "params": "str"}


def writer():
    w = Code.CCodeWriter()
    GlobalStateDouble(w)
    return w


def test_put_shared_function_declarations():
    w = writer()
    u = Code.UtilityCode(export="static int f(void);\nstatic PyObject *g(int a);\n", name="S*/x")
    u._put_shared_function_declarations(w)
    assert w.getvalue() == ("/* S*[inserted by tarnis to avoid comment closer]/x */\n"
                            "static int(*f)(void); /*proto*/\n"
                            "static PyObject *(*g)(int a); /*proto*/\n\n")
    empty = writer()
    Code.UtilityCode(name="E")._put_shared_function_declarations(empty)
    assert empty.getvalue() == "/* E */\n\n"
    with pytest.raises(TypeError, match="code"):
        u._put_shared_function_declarations(None)
