"""Source descriptors: file types, ordering, equality and hashing, line caches, descriptions, copies."""

import copy
import os
import pathlib

import pytest

from Tarnis.Compiler import Scanning
from Tarnis.Compiler.Scanning import (FileSourceDescriptor, SharedUtilitySourceDescriptor, SourceDescriptor,
                                      StringSourceDescriptor)


@pytest.mark.parametrize("name", ["a/b.py", "x.tar.py", "x.ovd", "x.ovi", "x.PY", "x", "dir/.py", ".hidden.ovx",
                                  "a.b/c", "x.ovx"])
def test_file_type_follows_the_extension_split(name):
    ext = os.path.splitext(name)[1]
    expected = ext[1:] if ext in (".ovx", ".ovd", ".py") else "ovx"
    d = SourceDescriptor()
    d.set_file_type_from_name(name)
    assert d._file_type == expected
    assert d.is_python_file() is (expected == "py")
    assert d.is_tarnis_file() is (expected in ("ovx", "ovd"))


def test_class_defaults():
    d = SourceDescriptor()
    assert (d.filename, d.in_utility_code, d._file_type, d._escaped_description, d._cmp_name) == (
        None, False, "ovx", None, "")
    assert d.is_tarnis_file() is True
    assert copy.copy(d) is d and copy.deepcopy(d) is d
    assert Scanning.SourceDescriptor.__qualname__ == "SourceDescriptor"
    assert SourceDescriptor.__module__ == "Tarnis.Compiler.Scanning"


def test_str_is_refused():
    with pytest.raises(AssertionError):
        str(StringSourceDescriptor("n", ""))


def test_str_under_optimisation_returns_none_which_str_refuses(python_child):
    out = python_child(
        "from Tarnis.Compiler.Scanning import StringSourceDescriptor as S\n"
        "try:\n    str(S('n', ''))\nexcept TypeError as e:\n    print('TypeError', e)\n", "-O")
    assert "TypeError __str__ returned non-string (type NoneType)" in out.stdout


@pytest.mark.parametrize("code", [
    "a\r\nb  \n\n",
    "x = 1  \t\r\n",
    "one\x0btwo\x0cthree\x1cfour\x1d\x1e\x85five\u2028six\u2029",
    "",
    "no end",
    "\n\n",
])
def test_string_lines_are_splitlines_stripped(code):
    d = StringSourceDescriptor("name", code)
    assert d.codelines == [line.rstrip() for line in code.splitlines()]
    assert d.get_lines() is d.codelines
    assert d.get_lines(encoding="") is d.codelines


def test_string_lines_with_an_encoding():
    d = StringSourceDescriptor("n", "caf\u00e9 x\nok")
    assert d.get_lines(encoding="ASCII", error_handling="ignore") == ["caf x", "ok"]
    assert d.get_lines("ASCII", "ignore") is not d.codelines
    with pytest.raises(UnicodeEncodeError):
        d.get_lines("ASCII", "strict")


def test_string_descriptor_interface():
    d = StringSourceDescriptor("<name\\x>", "code")
    assert d.filename is None
    assert d.get_description() == "<name\\x>"
    assert StringSourceDescriptor.get_error_description is StringSourceDescriptor.get_description
    assert d.get_filenametable_entry() == "<stringsource>"
    assert d.get_relative_path() == pathlib.Path("<name\\x>")
    assert d.get_escaped_description() == "<name/x>"
    assert repr(d) == "<StringSourceDescriptor:<name\\x>>"


def test_equal_string_descriptors_hash_alike():
    a, b = StringSourceDescriptor("same", "x"), StringSourceDescriptor("same", "y")
    assert a == b and hash(a) == hash(b)
    assert len({a, b}) == 1
    assert a != StringSourceDescriptor("other", "x")


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_file_descriptor_names(in_tmp):
    (in_tmp / "sub").mkdir()
    inside = str(in_tmp / "sub" / "m.py")
    d = FileSourceDescriptor(inside)
    assert d.filename == inside and d.path_description == inside
    assert d._short_path_description == os.path.relpath(inside) == os.path.join("sub", "m.py")
    assert d.file_path == d.get_filenametable_entry() == os.path.join("sub", "m.py")
    assert d.get_error_description() == os.path.join("sub", "m.py")
    assert d.get_relative_path() == pathlib.Path("sub/m.py")
    assert d._file_type == "py" and d._cmp_name == inside and d._lines == {}
    assert repr(d) == "<FileSourceDescriptor:%s>" % inside

    outside = "/elsewhere/x.ovd"
    e = FileSourceDescriptor(outside, "described")
    assert e.file_path == outside and e.path_description == "described"
    assert e.get_description() == "described"
    assert e.get_relative_path() == pathlib.Path("described")
    assert e.get_error_description() == outside
    relative = FileSourceDescriptor("rel/y.ovx", "")
    assert relative.path_description == "rel/y.ovx" and relative.file_path == "rel/y.ovx"


def test_file_descriptor_decodes_byte_names(in_tmp):
    d = FileSourceDescriptor(os.fsencode(str(in_tmp / "b.py")))
    assert d.filename == str(in_tmp / "b.py")


def test_escaped_description_is_fixed_at_first_call(in_tmp):
    d = FileSourceDescriptor("x.py", "dir\\sub\\x.py")
    assert d.get_escaped_description() == "dir/sub/x.py"
    d._short_path_description = "changed"
    assert d.get_escaped_description() == "dir/sub/x.py"


def test_lines_are_kept_from_the_second_read(in_tmp, monkeypatch):
    path = in_tmp / "lines.py"
    path.write_bytes(b"x = 1  \t\r\n\xc3\xa9\n  \n")
    d = FileSourceDescriptor(str(path))
    opened = []
    real = Scanning.Kitbag.open_source_file
    monkeypatch.setattr(Scanning.Kitbag, "open_source_file", lambda *a: opened.append(a) or real(*a))
    first = d.get_lines()
    assert first == ["x = 1", "\u00e9", ""]
    assert d._lines == {(None, None): None}
    second = d.get_lines()
    assert second == first and second is not first
    assert d._lines[(None, None)] is second
    assert d.get_lines() is second
    assert opened == [(str(path), None, None)] * 2
    ascii_lines = d.get_lines(encoding="ASCII", error_handling="ignore")
    assert ascii_lines == ["x = 1", "", ""]
    assert opened[-1] == (str(path), "ASCII", "ignore")
    assert d._lines[("ASCII", "ignore")] is None


def test_missing_file_leaves_the_cache_alone(in_tmp):
    d = FileSourceDescriptor(str(in_tmp / "absent.py"))
    with pytest.raises(FileNotFoundError):
        d.get_lines()
    assert d._lines == {}


def test_shared_utility_code_reads_no_file(in_tmp):
    d = SharedUtilitySourceDescriptor(str(in_tmp / "absent.c"))
    assert d.get_lines() == []
    assert d.get_lines() == [] and d._lines == {(None, None): []}
    assert d == FileSourceDescriptor(str(in_tmp / "absent.c"))


def test_equality_hashing_and_ordering_mix(in_tmp):
    f1, f2 = FileSourceDescriptor("/a/m.py"), FileSourceDescriptor("/a/m.py")
    assert f1 == f2 and hash(f1) == hash(f2) == hash("/a/m.py")
    s = StringSourceDescriptor("/a/m.py", "")
    assert f1 != s and s != f1
    mixed = [StringSourceDescriptor("c", ""), FileSourceDescriptor("/b"), StringSourceDescriptor("/a", ""),
             SourceDescriptor()]
    assert [d._cmp_name for d in sorted(mixed)] == ["", "/a", "/b", "c"]
    assert not (f1 < 3) and not (f1 <= 3) and not (f1 > 3)
    assert f1 <= f2 and f1 >= f2 and not (f1 < f2)
    odd = StringSourceDescriptor(b"bytes", "")
    with pytest.raises(TypeError):
        odd < s
