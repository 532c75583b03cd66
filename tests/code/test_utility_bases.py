"""The utility-code base classes: formatting of a code part, the printable form, sharing on deep copy."""

import copy
import ctypes
import re

import pytest

from Tarnis.Compiler import Code

from conftest import table_entry


def format_slot():
    return table_entry(Code.UtilityCodeBase, 0, ctypes.py_object, ctypes.py_object, ctypes.py_object,
                       ctypes.py_object)


@pytest.mark.parametrize("text, expected", [
    (None, None),
    ("", ""),
    ("\n\n  a;\n\n\n\nb;\n\n", "a;\nb;\n\n"),
    ("a;\n \t\nb;", "a;\n \t\nb;\n\n"),          # a line of blanks is not empty
    ("a;\r\n\r\nb;", "a;\r\n\r\nb;\n\n"),        # the carriage return stands between the newlines
    ("  /* kept */\n    x;  ", "/* kept */\n    x;\n\n"),
])
def test_format_code(text, expected):
    u = Code.UtilityCode()
    assert u.format_code(text) == expected
    assert format_slot()(u, text, re.compile("\n\n+").sub) == expected


def test_format_code_through_the_table_and_overrides():
    replace = re.compile("\n\n+").sub
    slot = format_slot()
    assert slot(Code.UtilityCode(), "x;\n\n\ny;", replace) == "x;\ny;\n\n"

    calls = []

    class Mine(Code.UtilityCode):
        def format_code(self, code_string, replace_empty_lines=None):
            calls.append((code_string, replace_empty_lines))
            return "mine"

    assert slot(Mine(), "x;", replace) == "mine" and calls == [("x;", replace)]
    plain = Code.UtilityCode()
    with pytest.raises(AttributeError):
        plain.format_code(3)
    with pytest.raises(AttributeError):
        slot(plain, 3, replace)
    assert plain.format_code("a;\n\nb;", lambda sep, text: text.upper()) == "A;\n\nB;\n\n"


def test_repr_and_deepcopy():
    class Named(Code.UtilityCode):
        pass

    assert repr(Code.UtilityCode(name="Foo")) == "<UtilityCode(Foo)>"
    assert repr(Named(name=None)) == "<Named(None)>"
    with pytest.raises(AttributeError):
        repr(Code.UtilityCodeBase())
    u = Code.UtilityCode(name="Foo")
    held = [u, {"k": u}]
    copied = copy.deepcopy(held)
    assert copied is not held and copied[0] is u and copied[1]["k"] is u
    assert u.__deepcopy__({"anything": 1}) is u


def test_default_operations():
    for obj in (Code.AbstractUtilityCode(), Code.UtilityCodeBase(), Code.UtilityCode()):
        assert obj.get_tree() is None and obj.get_tree(tarnis_scope=1, anything=2) is None
        assert obj.get_shared_library_scope(x=1) is None
        with pytest.raises(TypeError):
            obj.get_tree(1)
        with pytest.raises(TypeError):
            obj.get_shared_library_scope(1)
    a = Code.AbstractUtilityCode()
    assert a.put_code(object()) is None and a.put_code(object(), used_by="f") is None
    with pytest.raises(TypeError):
        a.put_code()
    # The annotation is kept as the text written in the signature, quotes included.
    assert Code.AbstractUtilityCode.put_code.__annotations__ == {"globalstate": "'GlobalState'"}
    assert a.warn_for_subinterpreters(None) is None
    with pytest.raises(TypeError):
        a.warn_for_subinterpreters()
    assert Code.AbstractUtilityCode.requires is None
    assert Code.UtilityCodeBase.is_tarnis_utility is False
    assert "__ovx_vtable__" in Code.UtilityCodeBase.__dict__
