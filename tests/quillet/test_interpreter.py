"""Rendering: node kinds, filters, errors with positions, value conversion and loops."""

import pytest

from Tarnis.Quillet import _quillet as q

T = q.Template


def render(text, name=None, **kw):
    return T(text, name=name).substitute(**kw)


@pytest.mark.parametrize("text, kw, out", [
    ("{{x}}", {"x": 5}, "5"),
    ("{{x}}|{{None}}", {"x": b"ab"}, "b'ab'|"),
    ("{{if x}}x{{elif y}}y{{else}}z{{endif}}", {"x": 1}, "x"),
    ("{{if x}}x{{elif y}}y{{else}}z{{endif}}", {"x": 0, "y": 1}, "y"),
    ("{{if x}}x{{elif y}}y{{else}}z{{endif}}", {"x": 0, "y": 0}, "z"),
    ("{{py:x=1}}{{x}}", {}, "1"),
    ("{{default v = d}}{{v}}", {"v": 3}, "3"),
    ("{{default v = 2 * 2}}{{v}}", {}, "4"),
    ("{{x | f}}", {"x": 2, "f": lambda v: v * 10}, "20"),
    ("{{x|f|g}}", {"x": 2, "f": lambda v: v + 1, "g": lambda v: -v}, "-3"),
    ("{{# comment}}a", {}, "a"),
    ("{{for a in []}}x{{endfor}}", {}, ""),
    ("{{for a in [[1, 2]]}}{{a}}{{endfor}}", {}, "[1, 2]"),
    ("{{for a, b in ['xy']}}{{b}}{{a}}{{endfor}}", {}, "yx"),
    ("{{for a in 'abcd'}}{{if a == 'b'}}{{continue}}{{endif}}{{if a == 'd'}}{{break}}{{endif}}{{a}}{{endfor}}",
     {}, "ac"),
    ("{{for a in 'ab'}}{{for b in 'xyz'}}{{if b == 'y'}}{{break}}{{endif}}{{a}}{{b}}{{endfor}}{{endfor}}",
     {}, "axbx"),
    ("{{for loop, v in looper('ab')}}{{loop.number}}{{v}}{{if loop.last}}.{{endif}}{{endfor}}", {}, "1a2b."),
    ("{{Empty}}{{if Empty}}no{{endif}}{{for e in Empty}}no{{endfor}}", {"Empty": q.Empty}, ""),
    ("{{start_braces}}", {}, "{{"),
])
def test_rendering(text, kw, out):
    assert render(text, **kw) == out


def test_default_never_evaluates_when_set():
    assert render("{{default v = undefined_name}}{{v}}", v=1) == "1"


def test_code_blocks_and_the_namespace():
    ns = {}
    T("{{py:\ndef twice(v):\n    return v * 2\nr = twice(4)\n}}{{r}}").substitute(ns)
    assert ns["r"] == 8 and callable(ns["twice"])
    assert "__builtins__" in T.default_namespace


def test_literal_text_is_appended_unchanged():
    class Text(str):
        pass

    t = T("x")
    out = []
    piece = Text("abc")
    t._interpret_codes([piece, ("comment", (1, 1), "#")], {}, out, {})
    assert out == [piece] and out[0] is piece

    class Out:
        def __init__(self):
            self.items = []

        def append(self, v):
            self.items.append(v)

    sink = Out()
    t._interpret_codes(iter(["a", ("expr", (1, 1), "1")]), {}, sink, {})
    assert sink.items == ["a", "1"]


@pytest.mark.parametrize("text, name, error, message", [
    ("\n    {{nope}}", "tmpl.html", NameError, "name 'nope' is not defined at line 2 column 7 in file tmpl.html"),
    ("{{nope}}", None, NameError, "name 'nope' is not defined at line 1 column 3"),
    ("{{py:raise ValueError}}", None, ValueError, "None at line 1 column 3"),
    ("{{raise_it()}}", None, ValueError, " at line 1 column 3"),
    ("{{'a|b'}}", None, SyntaxError, "invalid syntax in expression: 'a at line 1 column 3"),
    ("{{if 1 +}}{{endif}}", "t", SyntaxError, "invalid syntax in expression: 1 + at line 1 column 3 in file t"),
    ("{{for a in 5}}{{endfor}}", None, TypeError, None),
    ("{{for a, b in [1]}}{{endfor}}", None, TypeError, None),
    ("{{for a, b in ['abc']}}{{endfor}}", None, ValueError, "Need 2 items to unpack (got 3 items)"),
    ("{{x | 5}}", None, TypeError, "'int' object is not callable"),
    ("{{d['k']}}", None, KeyError, "k at line 1 column 3"),
])
def test_errors(text, name, error, message):
    def raise_it():
        raise ValueError()

    with pytest.raises(error) as info:
        T(text, name=name).substitute(raise_it=raise_it, x=1, d={})
    if message is not None:
        assert info.value.args == (message,)


def test_syntax_errors_show_the_position():
    with pytest.raises(SyntaxError) as info:
        render("{{py:1 +}}", name="t")
    assert "at line 1 column 3 in file t" in str(info.value)
    with pytest.raises(SyntaxError) as info:
        render("{{1 +}}")
    assert str(info.value) == "invalid syntax in expression: 1 + at line 1 column 3"
    assert isinstance(info.value.__context__, SyntaxError)


def test_the_error_object_and_its_traceback_are_kept():
    class Marked(Exception):
        pass

    error = Marked("boom", "second")

    def fail():
        raise error

    with pytest.raises(Marked) as info:
        render("{{fail()}}", fail=fail)
    assert info.value is error and error.args == ("boom at line 1 column 3",)
    assert any(entry.name == "fail" for entry in info.traceback)


def test_one_suffix_per_function_level():
    with pytest.raises(NameError) as info:
        render("{{def inner}}\n{{nope}}{{enddef}}{{def outer}}{{inner()}}{{enddef}}{{outer()}}", name="p")
    assert info.value.args == ("name 'nope' is not defined at line 2 column 3 in file p at line 2 column 34 in file p"
                               " at line 2 column 55 in file p",)


def test_exceptions_outside_exception_pass_untouched():
    def stop():
        raise KeyboardInterrupt("k")

    with pytest.raises(KeyboardInterrupt) as info:
        render("{{stop()}}", stop=stop)
    assert info.value.args == ("k",)


def test_nothing_rolled_back_on_error():
    ns, out = {}, []
    t = T("x")
    with pytest.raises(NameError):
        t._interpret_codes(q.parse("a{{py:v = 1}}{{nope}}"), ns, out, {})
    assert out == ["a"] and ns["v"] == 1


def test_interpret_for_directly():
    t = T("x")
    ns, out = {}, []
    body = [("expr", (1, 1), "a"), ("expr", (1, 1), "b")]
    assert t._interpret_for(("a", "b"), [(1, 2), [3, 4]], body, ns, out, {}) is None
    assert out == ["1", "2", "3", "4"] and ns == {"a": 3, "b": 4}
    with pytest.raises(ValueError, match=r"^Need 2 items to unpack \(got 1 items\)$"):
        t._interpret_for(("a", "b"), [(5, 6), (7,)], body, ns, out, {})
    assert ns == {"a": 5, "b": 6}   # the short item stored nothing
    broken = []
    t._interpret_for(("v",), "abc", ["<", ("expr", (1, 1), "v"), ("break", (1, 1))], ns, broken, {})
    assert broken == ["<", "a"] and ns["v"] == "a"


def test_interpret_code_checks_its_kind():
    t = T("x")
    with pytest.raises(AssertionError, match=r"^Unknown code: 'bogus'$"):
        t._interpret_code(("bogus", (1, 1)), {}, [], {})
    with pytest.raises(AssertionError):
        t._interpret_if(["text"], {}, [], {})


class StrRaises:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error

    def __bytes__(self):
        return b"\xffraw"


def test_repr_conversion_errors_are_annotated():
    t = T("x", name="n")
    with pytest.raises(ValueError) as info:
        t._repr(StrRaises(ValueError("bad")), (2, 4))
    assert info.value.args == ("bad at line 2 column 4 in file n",)
    with pytest.raises(ValueError) as info:       # no arguments: the error's own text, not an IndexError
        t._repr(StrRaises(ValueError()), (2, 4))
    assert info.value.args == (" at line 2 column 4 in file n",)


def test_repr_decoding():
    t = T("x")
    assert t._repr(None, (1, 1)) == "" and t._repr(5, (1, 1)) == "5"
    undecodable = StrRaises(UnicodeDecodeError("utf8", b"x", 0, 1, "r"))
    with pytest.raises(UnicodeDecodeError) as info:
        t._repr(undecodable, (1, 1))
    e = info.value
    assert e.reason == "invalid start byte in string b'\\xffraw'" and e.object == b"\xffraw"
    assert (e.encoding, e.start, e.end) == ("utf-8", 0, 1)
    t.default_encoding = None
    with pytest.raises(UnicodeDecodeError) as info:
        t._repr(undecodable, (1, 1))
    e = info.value
    assert type(e) is UnicodeDecodeError
    assert e.reason == "Cannot decode bytes value b'\\xffraw' into unicode (no default_encoding provided)"
    assert (e.object, e.start, e.end) == (b"\xffraw", 0, 4) and e.reason in str(e)


def test_repr_in_a_byte_template(monkeypatch):
    monkeypatch.setattr(q, "parse", lambda content, **kw: [])
    t = T(b"bytes")
    assert t._unicode is False
    assert t._repr(None, (1, 1)) == "" and t._repr("é", (1, 1)) == "é".encode("utf8") and t._repr(5, (1, 1)) == b"5"
    t.default_encoding = ""
    with pytest.raises(UnicodeEncodeError) as info:
        t._repr("é", (1, 1))
    e = info.value
    assert type(e) is UnicodeEncodeError and (e.object, e.start, e.end) == ("é", 0, 1)
    assert e.reason == "Cannot encode unicode value 'é' into bytes (no default_encoding provided)"


def test_deep_node_lists_raise_recursion_error():
    node = ["x"]
    for _ in range(100_000):
        node = [("cond", (1, 1), ("if", (1, 1), "1", node))]
    t = T("")
    t._parsed = node
    with pytest.raises(RecursionError):
        t.substitute()


def test_exec_runs_text_and_code_objects():
    t = T("x")
    ns = {}
    t._exec(compile("v = 1", "<code>", "exec"), ns, (1, 1))
    t._exec("w = v + 1\nif w:\n    u = w\n", ns, (1, 1))
    assert (ns["v"], ns["w"], ns["u"]) == (1, 2, 2)
    with pytest.raises(TypeError, match="at line 1 column 1$"):
        t._exec("x = 1", 5, (1, 1))
    t.default_namespace = []
    with pytest.raises(TypeError, match="^exec\\(\\) globals must be a dict, not list at line 1 column 1$"):
        t._exec("x = 1", {}, (1, 1))


def test_interpret_if_stops_at_the_first_true_branch():
    drawn = []

    def branches():
        for test in ("0", "1", "never_evaluated"):
            drawn.append(test)
            yield ("elif", (1, 1), test, [test])

    out = []
    T("x")._interpret_if(branches(), {}, out, {})
    assert out == ["1"] and drawn == ["0", "1"]
