"""The source writers: OrvelCodeWriter into a file, OvxCodeWriter with templates and chunks."""

import ast
import textwrap

import pytest

from Tarnis import Ropewalk
from Tarnis.Compiler import Code


class TestOrvel:
    def test_lines_and_levels(self, tmp_path):
        path = tmp_path / "out.txt"
        path.write_text("old content")
        w = Code.OrvelCodeWriter(str(path))
        assert path.read_text() == ""
        w.indent()
        w.indent()
        w.putln("T")
        w.dedent()
        w.putln(42)
        for _ in range(3):
            w.dedent()
        w.putln("neg")
        assert w.level == -2
        del w
        assert path.read_text() == "  T\n 42\nneg\n"

    def test_errors(self, tmp_path):
        with pytest.raises(OSError):
            Code.OrvelCodeWriter(str(tmp_path))
        with pytest.raises(TypeError):
            Code.OrvelCodeWriter()
        w = Code.OrvelCodeWriter(str(tmp_path / "f"))
        with pytest.raises(AttributeError):
            w.level = 3


@pytest.fixture
def fake_quillet(monkeypatch):
    calls = []

    def sub(s, context, file=None, name=None):
        calls.append((s, context))
        return s.format(**context) if s else None

    monkeypatch.setattr(Code, "sub_quillet", sub)
    return calls


class TestOvx:
    def test_lines(self, fake_quillet):
        w = Code.OvxCodeWriter(indent_level=2)
        w.putln("T")
        w.putln("")
        assert w.getvalue() == "        T\n\n"

    def test_context_rules(self, fake_quillet):
        w = Code.OvxCodeWriter(context={"x": "own"})
        w.putln("{x}")
        w.putln("{x}", {"x": "call"})
        w.context = None
        w.putln("{x}")
        assert w.getvalue() == "own\ncall\n{x}\n"

    def test_indent_dedent_indenter(self, fake_quillet):
        w = Code.OvxCodeWriter()
        assert w.indent(3) is True
        w.dedent(levels=3)
        with w.indenter("def f():"):
            w.putln("return 1")
        w.putln("f()")
        assert w.getvalue() == "def f():\n    return 1\nf()\n"
        ast.parse(w.getvalue())
        with pytest.raises(KeyError):
            with w.indenter("if x:"):
                raise KeyError
        w.putln("y")
        assert w.getvalue().endswith("if x:\n    y\n")

    def test_insertion_points(self, fake_quillet):
        w = Code.OvxCodeWriter(context={"a": 1}, encoding="latin-1")
        w.indent(2)
        p = w.insertion_point()
        w.named_insertion_point("late")
        w.putln("end")
        p.putln("mid")
        w["late"].putln("later")
        assert w.getvalue() == "        mid\n        later\n        end\n"
        assert p.context is w.context and type(p) is Code.OvxCodeWriter
        p.indent()
        p.reset()
        p.putln("again")
        assert p.getvalue() == "        again\n"
        with pytest.raises(KeyError) as info:
            w[("t",)]
        assert info.value.args == (("t",),)
        with pytest.raises(KeyError):
            w[3]

    def test_reset_and_empty(self, fake_quillet):
        w = Code.OvxCodeWriter(indent_level=1)
        assert w.empty() and w.getvalue() == ""
        w.indent()
        w.putln("x")
        assert not w.empty()
        w.reset()
        w.putln("y")
        assert w.getvalue() == "    y\n"

    def test_buffer_attribute(self):
        w = Code.OvxCodeWriter([])
        assert isinstance(w.buffer, Ropewalk.Ropewalk)
        with pytest.raises(TypeError, match="Cannot convert int to Tarnis.Ropewalk.Ropewalk"):
            w.buffer = 5
        with pytest.raises(TypeError, match="Cannot convert"):
            Code.OvxCodeWriter("buffer")
        del w.buffer
        assert w.buffer is None
        with pytest.raises(AttributeError):
            w.putln("x")

    def test_put_chunk(self, fake_quillet):
        w = Code.OvxCodeWriter(indent_level=1, context={"n": "x"})
        w.put_chunk("""
                def {n}():
                    pass

            """)
        assert w.getvalue() == "\n    def x():\n        pass\n\n"

    @pytest.mark.parametrize("value, text", [(None, "cannot pass None"), (5, "Expected str, got int")])
    def test_put_chunk_needs_text(self, monkeypatch, value, text):
        monkeypatch.setattr(Code, "sub_quillet", lambda s, c: value)
        w = Code.OvxCodeWriter(context={})
        with pytest.raises(TypeError, match=text):
            w.put_chunk("x")

    @pytest.mark.parametrize("levels", ["1", 2 ** 70])
    def test_bad_levels(self, levels):
        w = Code.OvxCodeWriter()
        with pytest.raises((TypeError, OverflowError)):
            w.indent(levels)
        with pytest.raises((TypeError, OverflowError)):
            Code.OvxCodeWriter(indent_level=levels)


@pytest.mark.parametrize("chunk, n, text", [
    ("", 4, ""),
    ("   ", 4, "\n"),
    ("\n   ", 0, "\n"),
    ("\n        a\n\n          b\n    ", 4, "\n    a\n\n      b\n"),
    ("x", 0, "x"),
    ("x", 2, "  x"),
    ("  a\n   \n  b", 0, "a\n\nb"),
    ("  a\n  \r\n", 0, "a\n\r\n"),
    ("a\n", -4, "a\n"),
    ("    a\n", -1, "a\n"),
])
def test_indent_chunk(chunk, n, text):
    assert Code._indent_chunk(chunk, n) == text


def test_indent_chunk_like_dedent():
    chunk = "\n    if a:\n        b()\n    c()\n"
    assert Code._indent_chunk(chunk, 0) == textwrap.dedent(chunk)


class TestIndentChunkErrors:
    def test_tab_refused(self):
        with pytest.raises(AssertionError):
            Code._indent_chunk("\ta", 0)

    def test_tab_refused_under_optimisation(self, python_child):
        proc = python_child(
            "from Tarnis.Compiler import Code\n"
            "try:\n    Code._indent_chunk('\\tx', 0)\nexcept AssertionError: print('refused')\n", "-O")
        assert proc.stdout == "refused\n"

    @pytest.mark.parametrize("args, error", [((None, 0), TypeError), (("a", 2 ** 31), OverflowError),
                                             (("a", "1"), TypeError)])
    def test_bad_arguments(self, args, error):
        with pytest.raises(error):
            Code._indent_chunk(*args)
