"""_eval keeps each expression text's compiled code: results and errors stay those of a fresh eval."""

import pytest

from Tarnis.Quillet import _quillet as q

T = q.Template


def test_repeated_renders_see_new_values_and_namespaces():
    t = T("{{x * 2}}|{{ y }}|{{'\\t' in s}}")
    assert t.substitute(x=1, y="a", s="b") == "2|a|False"
    assert t.substitute(x="ab", y=None, s="\t") == "abab||True"
    other = T("{{x * 2}}", namespace={"x": 100})
    assert other.substitute() == "200"
    assert T("{{x * 2}}").substitute(x=4) == "8"


@pytest.mark.parametrize("expression, error, text", [
    ("1 +", SyntaxError, "invalid syntax in expression: 1 +"),
    ("a\x00b", SyntaxError, "invalid syntax in expression: a\x00b"),
    ("undefined_name", NameError, "name 'undefined_name' is not defined"),
])
def test_errors_raised_at_every_rendering(expression, error, text):
    t = T("{{x}}")
    for _ in range(3):
        with pytest.raises(error) as caught:
            t._eval(expression, {}, (1, 2))
        assert caught.value.args[0] == f"{text} at line 1 column 2"


def test_leading_blanks_are_stripped_as_eval_strips_them():
    t = T("{{x}}")
    assert t._eval(" \t 1 + 1", {}, (1, 1)) == 2
    with pytest.raises(SyntaxError):
        t._eval("\n 1", {}, (1, 1))


def test_the_compiler_flags_in_force_are_part_of_the_key():
    t = T("{{x}}")
    assert t._eval("1 != 2", {}, (1, 1)) is True
    # Under a future flag that changes the grammar the same texts compile differently.
    ns = {"t": t, "pytest": pytest}
    exec(compile("from __future__ import barry_as_FLUFL\n"
                 "result = t._eval('1 <> 2', {}, (1, 1))\n"
                 "with pytest.raises(SyntaxError):\n"
                 "    t._eval('1 != 2', {}, (1, 1))\n", "<flags>", "exec"), ns)
    assert ns["result"] is True
    with pytest.raises(SyntaxError):
        t._eval("1 <> 2", {}, (1, 1))
    assert t._eval("1 != 2", {}, (1, 1)) is True


def test_more_texts_than_the_cache_keeps():
    t = T("{{x}}")
    for i in range(10000):
        assert t._eval(f"{i} + n", {"n": 1}, (1, 1)) == i + 1
    assert t._eval("0 + n", {"n": 5}, (1, 1)) == 5


def test_str_subclass_texts_go_to_eval_as_they_are():
    class Text(str):
        pass

    t = T("{{x}}")
    assert t._eval(Text("3 * 3"), {}, (1, 1)) == 9
    assert t._eval(b"4 * 4", {}, (1, 1)) == 16


class Counting(T):
    seen = []

    def _eval(self, code, ns, pos):
        Counting.seen.append(code)
        return T._eval(self, code, ns, pos)


def test_overridden_interpreter_methods_are_called_by_name():
    Counting.seen = []
    assert Counting("{{for v in xs}}{{if v}}{{v}}{{endif}}{{endfor}}").substitute(xs=[0, 2]) == "2"
    assert Counting.seen == ["xs", "v", "v", "v"]


def test_an_override_made_during_a_rendering_is_honoured_from_then_on():
    t = T("{{for v in xs}}{{hook(v)}}{{v}};{{endfor}}")
    calls = []

    def on_instance(v):
        if v == 1:
            t._repr = lambda value, pos: f"<{value}>"
        return ""

    assert t.substitute(xs=[0, 1, 2], hook=on_instance) == "0;<><1>;<><2>;"
    del t._repr

    class Sub(T):
        pass

    s = Sub("{{for v in xs}}{{hook(v)}}{{v}};{{endfor}}")

    def on_class(v):
        if v == 1:
            Sub._repr = lambda self, value, pos: f"[{value}]"
        calls.append(v)
        return ""

    assert s.substitute(xs=[0, 1, 2], hook=on_class) == "0;[][1];[][2];"
    assert calls == [0, 1, 2]
    del Sub._repr
    assert s.substitute(xs=[5], hook=lambda v: "") == "5;"


def test_errors_of_directly_run_methods_keep_their_traceback_entries():
    import traceback
    t = T("{{for v in xs}}{{1 / v}}{{endfor}}")
    try:
        t.substitute(xs=[1, 0])
    except ZeroDivisionError as e:
        names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
    assert "Template._eval" in " ".join(names) and "Template._interpret_for" in " ".join(names)
