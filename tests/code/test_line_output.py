"""Line output: the brace rule, the line sequence, several lines, blocks, fixed texts, overrides."""

import pytest

from Tarnis import Kitbag
from Tarnis.Compiler import Code

from conftest import at_level, level_of


@pytest.mark.parametrize("level, code, text, after", [
    (1, "{", "  {", 2),
    (2, "}", "  }", 1),
    (2, "} else {", "  } else {", 2),
    (1, "{ }", "  { }", 1),
    (1, "int a[] = {1, 2};", "  int a[] = {1, 2};", 1),
    (3, "}}", "  }}", 1),
    (0, "{{", "{{", 2),
    (-1, "x;", "x;", -1),
    (1, "'}'", "'}'", 0),
])
def test_brace_rule(writer, level, code, text, after):
    w = at_level(writer, level)
    w.put(code)
    assert w.getvalue() == text
    assert level_of(w) == after


def test_put_continues_the_line_without_indentation(writer):
    w = at_level(writer, 2)
    w.put("a")
    w.put("b")
    assert w.getvalue() == "    ab"


@pytest.mark.parametrize("code, safe, text, after", [
    ("", False, "\n", 1),
    ("x;", False, "  x;\n", 1),
    ("{", True, "{\n", 1),
    ("}", True, "}\n", 1),
])
def test_putln(writer, code, safe, text, after):
    w = at_level(writer, 1)
    w.putln(code, safe=safe)
    assert w.getvalue() == text and level_of(w) == after


def test_block_layout(writer):
    writer.begin_block()
    writer.putln("f();")
    writer.end_block()
    assert writer.getvalue() == "{\n    f();\n}\n"
    assert level_of(writer) == 0


@pytest.mark.parametrize("method, args, lines", [
    ("put_h_guard", ("G_H",), ["#ifndef G_H", "#define G_H"]),
    ("redef_builtin_expect", ("C",), ["#if C", "    #undef likely", "    #undef unlikely",
                                      "    #define likely(x)   __builtin_expect(!!(x), 1)",
                                      "    #define unlikely(x) __builtin_expect(!!(x), 0)", "#endif"]),
    ("undef_builtin_expect", ("C",), ["#if C", "    #undef likely", "    #undef unlikely",
                                      "    #define likely(x)   (x)", "    #define unlikely(x) (x)", "#endif"]),
    ("putln_openmp", ("#pragma omp barrier",), ["#ifdef _OPENMP", "#pragma omp barrier", "#endif /* _OPENMP */"]),
    ("put_generated_by", (), [Kitbag.GENERATED_BY_MARKER, ""]),
    ("put_h_guard", (("a",),), ["#ifndef a", "#define a"]),
    ("put_h_guard", (7,), ["#ifndef 7", "#define 7"]),
    ("redef_builtin_expect", (("C",),), ["#if C", "    #undef likely", "    #undef unlikely",
                                         "    #define likely(x)   __builtin_expect(!!(x), 1)",
                                         "    #define unlikely(x) __builtin_expect(!!(x), 0)", "#endif"]),
])
def test_fixed_texts(writer, method, args, lines):
    getattr(writer, method)(*args)
    assert writer.getvalue() == "".join(line + "\n" for line in lines)


@pytest.mark.parametrize("method", ["put_h_guard", "redef_builtin_expect", "undef_builtin_expect"])
@pytest.mark.parametrize("arg", [(1, 2), ()])
def test_fixed_texts_format_like_the_percent_operator(writer, method, arg):
    with pytest.raises(TypeError):
        getattr(writer, method)(arg)
    assert writer.getvalue() == ""


class Recording(Code.CCodeWriter):
    """Records every call that reaches an overridable entry."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def write(self, s):
        self.calls.append(("write", s))
        super().write(s)

    def _write_to_buffer(self, s):
        self.calls.append(("_write_to_buffer", s))
        super()._write_to_buffer(s)

    def put(self, code):
        self.calls.append(("put", code))
        super().put(code)


def test_overrides_see_every_piece(global_state_class):
    w = Recording()
    global_state_class(w, None, Code.CCodeConfig())
    w.begin_block()
    w.putln("x;")
    w.put_safe("y")
    assert [c for c in w.calls if c[0] == "put"] == [("put", "{"), ("put", "x;")]
    assert ("write", "y") in w.calls
    assert "".join(s for name, s in w.calls if name == "_write_to_buffer") == w.getvalue()


def test_putln_override_reached_from_blocks(global_state_class):
    seen = []

    class Lines(Code.CCodeWriter):
        def putln(self, code="", safe=False):
            seen.append(code)
            super().putln(code, safe)

    w = Lines()
    global_state_class(w, None, Code.CCodeConfig())
    w.begin_block()
    w.end_block()
    w.put_h_guard("G")
    assert seen == ["{", "}", "#ifndef G", "#define G"]


def test_instance_attribute_does_not_override_builtin_type(writer):
    writer.putln("x;")  # the built-in type has no instance dictionary: fast path
    assert writer.getvalue() == "x;\n"


class TestErrors:
    @pytest.mark.parametrize("method, arg", [("put", 5), ("putln", 5), ("write", b"x\n"), ("put_safe", None)])
    def test_non_text(self, writer, method, arg):
        with pytest.raises(TypeError):
            getattr(writer, method)(arg)
        assert writer.getvalue() == ""

    def test_markers_none(self, writer):
        writer.buffer.markers = None
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'extend'"):
            writer.putln("x")
        assert writer.getvalue() == "x"  # the line end and its record are not written

    def test_putln_too_many_arguments(self, writer):
        with pytest.raises(TypeError):
            writer.putln("a", False, 3)


def test_deep_levels_and_a_clean_exit(python_child):
    proc = python_child(
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "from recording_state import RecordingGlobalState\n"
        "from Tarnis.Compiler import Code\n"
        "w = Code.CCodeWriter()\n"
        "RecordingGlobalState(w)\n"
        "w.put('{' * 5000)\n"
        "w.putln()\n"
        "w.putln('x;')\n"
        "print(len(w.getvalue().splitlines()[-1]))\n" % str(__import__("pathlib").Path(__file__).parent))
    assert proc.stdout == "10002\n"
