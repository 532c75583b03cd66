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


class Lenient(dict):
    def __missing__(self, key):
        return f"<{key}>"


@pytest.mark.parametrize("text, ns, out", [
    ("{{v}}", {"v": 1}, "1"),
    ("{{ v }}|{{v\t}}", {"v": 2}, "2|2"),
    ("{{len}}", {"len": "shadowed"}, "shadowed"),
    ("{{len}}", {}, str(len)),
    ("{{looper}}", {}, str(q.looper)),
    ("{{None}}{{True}}{{__debug__}}", {"None": 1, "True": 2, "__debug__": 3}, "TrueTrue"),
    ("{{match}}{{type}}{{_}}", {"match": 1, "type": 2, "_": 3}, "123"),
    ("{{\ufb01}}", {"fi": "ligature"}, "ligature"),
    ("{{zzz}}", Lenient(), "<zzz>"),
    ("{{v}}", Lenient(v="set"), "set"),
])
def test_names_are_found_where_eval_finds_them(text, ns, out):
    assert T(text).substitute(ns) == out


def test_names_in_the_default_namespace_and_its_builtins():
    import builtins

    class OwnGlobals(T):
        default_namespace = {"start_braces": "{{", "end_braces": "}}", "g": "global", "len": "global len"}

    t = OwnGlobals("{{g}}|{{len}}|{{abs}}")
    assert t.substitute() == f"global|global len|{abs}"
    assert t.substitute(g="local") == f"local|global len|{abs}"
    # eval put the interpreter's builtins under __builtins__ in the globals, as it does for any text.
    assert OwnGlobals.default_namespace["__builtins__"] is vars(builtins)
    OwnGlobals.default_namespace["__builtins__"] = {"abs": "own abs"}
    assert OwnGlobals("{{abs}}").substitute() == "own abs"
    import types
    module = types.ModuleType("fake_builtins")
    module.abs = "module abs"
    OwnGlobals.default_namespace["__builtins__"] = module
    assert OwnGlobals("{{abs}}").substitute() == "module abs"
    with pytest.raises(NameError) as caught:
        OwnGlobals("{{g}}{{max}}").substitute()
    assert caught.value.args == ("name 'max' is not defined at line 1 column 8",)


def test_a_missing_name_raises_the_name_error_of_eval_with_its_frame():
    import traceback
    t = T("{{v}}{{undefined}}", name="t.html")
    with pytest.raises(NameError) as caught:
        t.substitute(v=1)
    assert caught.value.args == ("name 'undefined' is not defined at line 1 column 8 in file t.html",)
    assert caught.value.name == "undefined"
    assert traceback.extract_tb(caught.value.__traceback__)[-1].filename == "<string>"


def test_a_name_changed_between_renderings_or_by_an_expression():
    t = T("{{v}}{{py:v = 'b'}}{{v}}{{f()}}{{v}}")
    ns = {"v": "a"}

    def f():
        ns["v"] = "c"
        return ""

    ns["f"] = f
    assert t.substitute(ns) == "abc"
    assert t.substitute(v=1, f=lambda: "") == "1bb"


def test_evaluations_raise_one_exec_audit_event_each_and_trace_functions_see_eval():
    # Audit hooks cannot be removed: a process of its own.
    import subprocess
    import sys
    script = r"""
import sys
from Tarnis.Quillet import _quillet as q
events = []
sys.addaudithook(lambda event, args: events.append(args[0]) if event == "exec" else None)
t = q.Template("{{x}}")
before = len(events)
t._eval("x", {"x": 1}, (1, 1))
try:
    t._eval("missing", {}, (1, 1))
except NameError:
    pass
print(len(events) - before, all(type(c).__name__ == "code" for c in events[before:]))
calls = []
def tracer(frame, event, arg):
    if event == "call":
        calls.append(frame.f_code.co_filename)
    return None
sys.settrace(tracer)
t._eval("x", {"x": 1}, (1, 1))
sys.settrace(None)
print(calls.count("<string>"))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["2", "True", "1"]


def test_interpret_and_the_calls_of_template_functions_honour_overrides():
    calls = []

    class Sub(T):
        def _interpret(self, ns):
            calls.append("_interpret")
            return T._interpret(self, ns)

        def _interpret_codes(self, *args, **kw):
            calls.append((len(args), sorted(kw)))
            return T._interpret_codes(self, *args, **kw)

    text = "{{def f(a)}}<{{a}}>{{enddef}}{{f(1)}}{{py:f._parse_signature = lambda args, kw: dict(a='own')}}{{f(2)}}"
    assert Sub(text).substitute() == "<1><own>"
    # _interpret passes out and defs by keyword, a template function its body by position.
    assert calls == ["_interpret", (2, ["defs", "out"]), (4, []), (4, [])]
    assert T(text).substitute() == "<1><own>"


def test_the_template_attributes_read_per_value_follow_class_and_instance_changes():
    class Props(T):
        @property
        def default_namespace(self):
            return {"start_braces": "{{", "end_braces": "}}", "g": "from the property"}

    assert Props("{{g}}").substitute() == "from the property"
    t = T("x")
    assert t._repr("\xe9", (1, 1)) == "\xe9"
    t._unicode = False
    assert t._repr("\xe9", (1, 1)) == b"\xc3\xa9"
    t.default_encoding = "latin-1"
    assert t._repr("\xe9", (1, 1)) == b"\xe9"
    del t.default_encoding
    T.default_encoding = "utf-16-le"
    try:
        assert t._repr("\xe9", (1, 1)) == b"\xe9\x00"
    finally:
        T.default_encoding = "utf8"
    assert t._repr("\xe9", (1, 1)) == b"\xc3\xa9"
    del t._unicode
    with pytest.raises(AttributeError, match="_unicode"):
        t._repr("\xe9", (1, 1))
