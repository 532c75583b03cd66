"""Template functions: argument binding, namespaces, binding to objects, and the inheritance objects."""

import pytest

from Tarnis.Quillet import _quillet as q

T = q.Template


def function(sig_text, body="", ns=None, name="page", pos=(1, 3)):
    sig = q.parse_signature(sig_text, name, pos) if sig_text is not None else ((), None, None, {})
    return q.TemplateDef(T("x", name=name), "f", sig, q.parse(body), {} if ns is None else ns, pos)


@pytest.mark.parametrize("sig_text, args, kw, values", [
    ("a, b", (1,), {"b": 2}, {"a": 1, "b": 2}),
    ("a, b, c", (1, 2), {"b": 5}, {"a": 1, "b": 5, "c": 2}),
    ("a, b", (1,), {"a": 2}, {"a": 2, "b": 1}),  # given both ways: no error, the position fills b
    ("a, **kw", (), {"a": 1, "z": 2}, {"a": 1, "kw": {"z": 2}}),
    ("a, **kw", (), {"a": 1}, {"a": 1, "kw": {}}),
    ("*rest", (1, 2), {}, {"rest": (1, 2)}),
    ("*rest", (), {}, {}),
    ("a, b=a * 2", (3,), {}, {"a": 3, "b": 20}),
    ("a=missing_name", (1,), {}, {"a": 1}),
])
def test_binding(sig_text, args, kw, values):
    f = function(sig_text, ns={"a": 10})
    assert f._parse_signature(args, kw) == values
    assert f._parse_signature(args=args, kw=kw) == values


@pytest.mark.parametrize("sig_text, args, kw, message", [
    ("a, b", (), {"a": 1}, "Missing argument: b"),
    ("a, b", (1, 2), {"b": 3}, "Extra position arguments: 2"),
    ("a", (1, 2, "x"), {}, "Extra position arguments: 2, 'x'"),
    ("a", (), {"z": 2}, "Unexpected argument z"),
    (None, (1,), {}, "Extra position arguments: 1"),
    (None, (), {"k": 1}, "Unexpected argument k"),
])
def test_binding_errors(sig_text, args, kw, message):
    with pytest.raises(TypeError) as info:
        function(sig_text)(*args, **kw)
    assert info.value.args == (message,)


def test_default_failures_carry_the_def_position():
    f = function("a=nope", name="p", pos=(4, 5))
    assert f(1) == ""
    with pytest.raises(NameError, match="^name 'nope' is not defined at line 4 column 5 in file p$"):
        f()


def test_calls_render_in_a_copy_of_the_defining_namespace():
    ns = {"v": 1}
    f = function("a", "{{py:v = 99}}{{a}}{{v}}{{default d = 5}}{{d}}", ns=ns)
    ns["late"] = 2
    assert f(7) == "7995" and ns == {"v": 1, "late": 2}
    rendered = T("{{def show}}{{v}}{{enddef}}{{py:v = 2}}{{show()}}|{{show}}").substitute(v=1)
    assert rendered == "2|2"


def test_rest_unbound_sees_the_defining_namespace():
    assert function("*rest", "{{rest}}", ns={"rest": "outer"})() == "outer"
    with pytest.raises(NameError):
        function("*rest", "{{rest}}")()


def test_str_and_repr():
    f = function("a", "[{{a}}]")
    assert repr(f) == "<quillet function f((['a'], None, None, {})) at page:(1, 3)>"
    with pytest.raises(TypeError, match="Missing argument: a"):
        str(f)
    assert str(function(None, "body")) == "body"


def test_get_binds_self():
    f = function("self", "{{self}}")
    assert f.__get__(None) is f
    bound = f.__get__("obj")
    assert type(bound) is q.TemplateDef and bound("param") == "obj"

    class Holder:
        method = function(None, "{{self.tag}}")
        tag = "held"

    assert Holder().method() == "held"


def test_parse_signature_method_can_be_replaced():
    class Fixed(q.TemplateDef):
        def _parse_signature(self, args, kw):
            return {"a": "fixed"}

    f = Fixed(T("x"), "f", (["a"], None, None, {}), q.parse("{{a}}"), {}, (1, 1))
    assert f(1, 2, 3) == "fixed"


def test_template_object_and_getter():
    obj = q.TemplateObject("page")
    assert repr(obj) == "<TemplateObject page>" and obj._TemplateObject__name == "page"
    assert repr(obj.get) == "<TemplateObjectGetter around <TemplateObject page>>"
    assert obj.get._TemplateObjectGetter__template_obj is obj
    obj.title = "T"
    assert obj.get.title == "T" and obj.get.missing is q.Empty
    assert obj.get.__class__ is q.TemplateObjectGetter
    with pytest.raises(AttributeError):
        obj.missing

    class Raising:
        @property
        def broken(self):
            raise KeyError("x")

    with pytest.raises(KeyError):
        q.TemplateObjectGetter(Raising()).broken


def test_calls_follow_changes_to_the_functions_attributes():
    f = function("a", "{{a}}{{v}}", ns={"v": 1})
    assert f(0) == "01"
    f._ns = {"v": 2}
    f._body = T("<{{a}}{{v}}>")._parsed
    assert f(0) == "<02>"
    f._func_signature = (["b"], None, None, {})
    f._body = T("{{b}}")._parsed
    assert f(3) == "3"

    class Shifted(type(f)):
        _ns = property(lambda self: {"v": "from the class"}, lambda self, value: None)

    g = Shifted(f._template, "g", (["a"], None, None, {}), T("{{v}}")._parsed, {"v": 0}, (1, 1))
    assert g(0) == "from the class"
