"""Each fast path of the template engine against its forced slow path.

- _eval's compiled-expression cache and plain-name look-up against the builtin eval (in a child
  process: the audit hooks it installs cannot be removed), with warnings filters, audit hooks and
  namespaces changed between and during evaluations;
- the plain-name look-up against eval (a dict subclass namespace) as a sys.monitoring tool sees it,
  with events set for all code or for the expressions' code, between and during renderings;
- the by-name calls between the interpreter methods (run directly while Template's own methods are
  found) against a subclass whose overrides only delegate, with instance, class and __class__
  changes made between and during renderings;
- the parsers' calls of each other (direct while the module global names the module's own parser)
  against module globals replaced by delegating wrappers, replaced again while parsing.
"""

import pathlib
import random
import sys
import warnings

import pytest

from Tarnis.Quillet import _quillet as q
from reference.overtaking import colliding_class

T = q.Template
HERE = pathlib.Path(__file__).parent


# --- expressions: compile warnings and the "exec" audit event ------------------------------------

@pytest.mark.parametrize("text", ["{{'\\d'}}", "{{1 is 1}}", "{{(1, 2)(3) if 0 else 5}}"])
def test_a_text_whose_compile_warned_compiles_afresh_every_time(text):
    expression = text[2:-2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        first = T(text).substitute()
        assert first == str(eval(expression))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(SyntaxError) as caught:
            T(text).substitute()
        assert caught.value.args[0].startswith(f"invalid syntax in expression: {expression} at line 1")
        with pytest.raises(SyntaxError):
            eval(expression)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        t = T(text)
        assert t.substitute() == t.substitute() == first
        ours = [(w.category, str(w.message)) for w in seen]
        del seen[:]
        eval(expression)
        eval(expression)
        assert ours == [(w.category, str(w.message)) for w in seen] and len(ours) == 2


def test_an_audit_hook_sees_the_exec_event_before_a_plain_name_is_looked_up(python_child):
    script = r"""
import sys
from Tarnis.Quillet import _quillet as q
NS = {}
sys.addaudithook(lambda event, args: NS.__setitem__("x", "hooked") if event == "exec" else None)
NS["x"] = "orig"
print(q.Template("{{x}}").substitute(NS))
NS["x"] = "orig"
print(eval("x", {}, NS))
"""
    assert python_child(script).stdout.split() == ["hooked", "hooked"]


@pytest.mark.parametrize("seed", range(3))
def test_eval_against_the_builtin_eval(seed, python_child):
    script = f"import sys; sys.path.insert(0, {str(HERE)!r}); import eval_differential; eval_differential.main({seed}, 600)"
    assert python_child(script).stdout.split() == ["600"]


# --- expressions: sys.monitoring tools -------------------------------------------------------------

class Namespace(dict):
    """Not exactly a dict: _eval hands every expression to eval."""


@pytest.fixture
def tool():
    mon = sys.monitoring
    tool = next(i for i in range(6) if mon.get_tool(i) is None)
    mon.use_tool_id(tool, "quillet test")
    yield tool
    mon.clear_tool_id(tool)
    mon.free_tool_id(tool)


def _watch(tool, event):
    """The `<string>` code objects the tool is called for, in order, under `event`."""
    seen = []
    sys.monitoring.register_callback(
        tool, event, lambda code, *rest: seen.append(code) if code.co_filename == "<string>" else None)
    return seen


def _seen_through_both(t, seen, **values):
    """(value, codes seen) of one rendering with a plain dict, and of one through eval."""
    outcomes = []
    for ns in (dict(values), Namespace(values)):
        del seen[:]
        outcomes.append((t.substitute(ns), list(seen)))
    return outcomes


@pytest.mark.parametrize("event", ["PY_START", "PY_RETURN", "LINE"])
@pytest.mark.parametrize("scope", ["all code", "the expressions' code"])
def test_a_monitoring_tool_sees_plain_names_evaluated_as_eval_runs_them(tool, event, scope):
    mon = sys.monitoring
    bit = getattr(mon.events, event)
    seen = _watch(tool, bit)
    t = T("a{{x}}b{{y}}c")
    mon.set_events(tool, bit)
    slow, codes = _seen_through_both(t, seen, x=1, y="two")[1]
    assert slow == "a1btwoc" and [c.co_names for c in codes] == [("x",), ("y",)]
    if scope != "all code":
        mon.set_events(tool, 0)
        for code in codes:
            mon.set_local_events(tool, code, bit)
    assert _seen_through_both(t, seen, x=1, y="two") == [(slow, codes)] * 2


def test_a_tool_whose_events_an_expression_sets_sees_the_next_ones(tool):
    mon = sys.monitoring
    seen = _watch(tool, mon.events.PY_START)

    def start():
        mon.set_events(tool, mon.events.PY_START)
        return ""

    t = T("{{x}}{{start()}}{{y}}")
    outcomes = []
    for ns in ({"x": 1, "y": 2, "start": start}, Namespace(x=1, y=2, start=start)):
        mon.set_events(tool, 0)
        del seen[:]
        outcomes.append((t.substitute(ns), [c.co_names for c in seen]))
    assert outcomes == [("12", [("y",)])] * 2


# --- the interpreter methods called by name ------------------------------------------------------

class Delegating(T):
    """Every method the interpreter calls by name, overridden to call Template's own."""

    def _interpret(self, ns):
        return T._interpret(self, ns)

    def _interpret_codes(self, codes, ns, out, defs):
        return T._interpret_codes(self, codes, ns, out, defs)

    def _interpret_code(self, code, ns, out, defs):
        return T._interpret_code(self, code, ns, out, defs)

    def _interpret_if(self, parts, ns, out, defs):
        return T._interpret_if(self, parts, ns, out, defs)

    def _interpret_for(self, vars, expr, content, ns, out, defs):
        return T._interpret_for(self, vars, expr, content, ns, out, defs)

    def _eval(self, code, ns, pos):
        return T._eval(self, code, ns, pos)

    def _repr(self, value, pos):
        return T._repr(self, value, pos)


def _marked_repr(self, value, pos):
    return f"#{T._repr(self, value, pos)}"


class Marked(T):
    _repr = _marked_repr


class MarkedDelegating(Delegating):
    _repr = _marked_repr


PIECES = [
    "a", " ", "{{x}}", "{{x|f}}", "{{if c}}A{{x}}{{elif d}}B{{else}}C{{endif}}",
    "{{for v in xs}}[{{v}}{{hook(v)}}]{{endfor}}", "{{default n = 0}}{{py:n = n + 1}}{{n}}",
    "{{def g(a, b=2)}}<{{a}}{{b}}{{hook(a)}}>{{enddef}}{{g(1)}}{{g(x, b=3)}}", "{{hook(0)}}",
    "{{for v in xs}}{{if v == 2}}{{continue}}{{endif}}{{v}}{{endfor}}", "{{missing}}", "{{1 +}}",
]

SAVED = {name: T.__dict__[name] for name in ("_repr", "_eval", "default_encoding")}


def _restore_class():
    for name, value in SAVED.items():
        setattr(T, name, value)


def _change(rng, t, ns, originals):
    """One seeded change to what a rendering of t reads: the instance, the class, its __class__, ns."""
    kind = rng.randrange(9)
    if kind == 0:
        t._repr = lambda value, pos: f"<{value}>"
    elif kind == 1:
        t.__dict__.pop("_repr", None)
        t.__dict__.pop("_eval", None)
    elif kind == 2:
        T._repr = lambda self, value, pos: f"[{SAVED['_repr'](self, value, pos)}]"
    elif kind == 3:
        _restore_class()
    elif kind == 4:
        t.__class__ = MarkedDelegating if isinstance(t, Delegating) else Marked
    elif kind == 5:
        t.__class__ = originals[0]
    elif kind == 6:
        t._eval = lambda code, ns, pos: "own eval" if code == "x" else type(t)._eval(t, code, ns, pos)
    elif kind == 7:
        ns["x"] = rng.choice([1, "two", None, [3]])
    else:
        T.default_encoding = rng.choice(["utf8", "latin-1"])
        t._unicode = rng.random() < 0.8


def _renderings(cls, seed):
    rng = random.Random(seed)
    texts = ["".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 6))) for _ in range(12)]
    out = []
    try:
        for text in texts:
            t = cls(text)
            originals = [type(t)]
            for _ in range(3):
                ns = {"x": 1, "c": rng.random() < 0.5, "d": True, "xs": [1, 2, 3], "f": str}
                ns["hook"] = lambda v, t=t, ns=ns: (_change(rng, t, ns, originals) if rng.random() < 0.4 else None, "")[1]
                if rng.random() < 0.5:
                    _change(rng, t, ns, originals)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        out.append(t.substitute(ns))
                    except Exception as e:  # noqa: BLE001 - the outcome compared
                        out.append((type(e).__name__, e.args))
    finally:
        _restore_class()
    return out


@pytest.mark.parametrize("seed", range(6))
def test_by_name_calls_against_delegating_overrides(seed):
    assert _renderings(T, seed) == _renderings(Delegating, seed)


def test_template_functions_through_a_delegating_class():
    text = "{{def g(a, b=2)}}{{a}}{{b}};{{enddef}}{{g(1)}}{{g(1, 3)}}{{g(b=5, a=4)}}"
    expected = T(text).substitute()

    original = q.TemplateDef

    class Def(original):
        def _parse_signature(self, args, kw):
            return original._parse_signature(self, args, kw)

    q.TemplateDef = Def
    try:
        assert T(text).substitute() == expected
        assert expected == "12;13;45;"
        Def._parse_signature = lambda self, args, kw: {"a": "class", "b": len(args)}
        assert T(text).substitute() == "class1;class2;class0;"
    finally:
        q.TemplateDef = original


# --- the parsers' calls of each other -----------------------------------------------------------

PARSERS = ["parse_expr", "parse_cond", "parse_one_cond", "parse_for", "parse_default", "parse_inherit", "parse_def"]


def _parse_outcome(text):
    try:
        return T(text)._parsed
    except Exception as e:  # noqa: BLE001 - the outcome compared
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("seed", range(4))
def test_parsers_against_delegating_module_functions(seed, monkeypatch):
    rng = random.Random(seed)
    extra = ["{{inherit 'base'}}", "{{if}}", "{{for in}}", "{{endfor}}", "{{def}}", "{{default = 1}}"]
    texts = ["".join(rng.choice(PIECES + extra) for _ in range(rng.randrange(1, 6))) for _ in range(30)]
    expected = [_parse_outcome(text) for text in texts]
    originals = {name: getattr(q, name) for name in PARSERS}
    calls = []

    def wrapper(name):
        def parse(*args, **kw):
            calls.append(name)
            if rng.random() < 0.3:  # replaced again while parsing: another parser back to the module's own
                other = rng.choice(PARSERS)
                monkeypatch.setattr(q, other, originals[other] if rng.random() < 0.5 else wrapper(other))
            return originals[name](*args, **kw)
        return parse

    for name in PARSERS:
        if rng.random() < 0.7:
            monkeypatch.setattr(q, name, wrapper(name))
    assert [_parse_outcome(text) for text in texts] == expected
    assert calls


# --- class attributes set while their own look-up runs --------------------------------------------

class ReadsThroughGetattribute(Delegating):
    """Every attribute read takes the full look-up, and every interpreter method its by-name call."""

    def __getattribute__(self, name):
        return super().__getattribute__(name)


def _override_interpret(cls):
    def _interpret(self, ns):
        text, defs, inherit = T._interpret(self, ns)
        return f"overridden {text}", defs, inherit

    cls._interpret = _interpret


@pytest.mark.parametrize("base", [T, ReadsThroughGetattribute], ids=["fast", "slow"])
@pytest.mark.parametrize("name, change, ns, want", [
    ("default_namespace", lambda cls: setattr(cls, "default_namespace", {"x": 1}), {},
     [("NameError", ("name 'x' is not defined at line 1 column 4",)), "<1>", "<1>"]),
    ("_interpret", _override_interpret, {"x": 1}, ["<1>", "overridden <1>", "overridden <1>"]),
])
def test_a_class_attribute_set_while_its_look_up_runs(base, name, change, ns, want):
    """The look-up of the name on Sub meets a key of Mid whose __eq__ sets the name on Sub: the rendering during
    which that happens goes by what the look-up found, and every later one by Sub's new attribute."""
    holder = []
    Mid, key = colliding_class((base,), name, lambda: change(holder[0]))

    class Sub(Mid):
        pass

    holder.append(Sub)
    t = Sub("<{{x}}>")
    Sub.touched = True  # the interpreter's own cache of Sub's look-ups starts afresh
    key.armed = True
    out = []
    for _ in range(3):
        try:
            out.append(t.substitute(dict(ns)))
        except NameError as e:
            out.append((type(e).__name__, e.args))
    assert key.fired and out == want
