"""Template construction, substitution, inheritance and loading from files."""

import os
import warnings

import pytest

from Tarnis.Quillet import _quillet as q

T = q.Template


def test_construction_sets_attributes():
    ns = {"a": 1}
    t = T("{{x}}", name="n", namespace=ns)
    assert (t.content, t.name, t.namespace, t.get_template, t._unicode) == ("{{x}}", "n", ns, None, True)
    assert t.namespace is ns and t._parsed == [("expr", (1, 3), "x")]
    assert t.delimiters == ("{{", "}}") and t.delimeters is t.delimiters
    assert "default_namespace" not in vars(t) and "default_inherit" not in vars(t)
    assert T("x", default_inherit="base").default_inherit == "base"
    assert T("x").namespace == {} and T("x", line_offset=3, name=None)._parsed == ["x"]
    assert T("{{y}}", line_offset=3)._parsed == [("expr", (4, 3), "y")]


def test_own_delimiters_get_a_namespace_copy():
    pair = ["[[", "]]"]
    t = T("[[x]]{{y}}", delimiters=pair)
    assert t.delimiters is pair and t.delimeters is pair
    assert t.default_namespace["start_braces"] == "[[" and t.default_namespace["end_braces"] == "]]"
    assert T.default_namespace["start_braces"] == "{{"
    assert t.substitute(x=1) == "1{{y}}"
    with pytest.raises(IndexError):
        T("x", delimiters=["[["])


def test_misspelt_delimiters_keyword_warns():
    with pytest.warns(DeprecationWarning, match="'delimeters' kwarg is being deprecated") as record:
        t = T("<%x%>", delimeters=("<%", "%>"))
    assert len(record) == 1 and t.delimiters == ("<%", "%>")
    with pytest.warns(DeprecationWarning):
        t = T("[[x]]", delimiters=("[[", "]]"), delimeters=("<%", "%>"))
    assert t.delimiters == ("[[", "]]")


def make_here(**kw):
    return T("x", stacklevel=1, **kw)


def make_from_caller():
    return T("x", stacklevel=2)


def test_stacklevel_names_the_caller():
    line = make_here.__code__.co_firstlineno + 1
    assert make_here().name == "%s:%d" % (__file__, line)
    assert make_here(name="given").name == "given"
    here = make_from_caller()
    assert here.name.startswith(__file__ + ":") and here.name != make_here().name
    assert T("x", stacklevel=10_000).name is None


@pytest.mark.parametrize("globals_, expected", [
    ({"__file__": "/p/mod.pyc", "__name__": "m"}, "/p/mod.py:1"),
    ({"__file__": "/p/mod.pyo"}, "/p/mod.py:1"),
    ({"__name__": "m"}, "m:1"),
    ({}, "<string>:1"),
])
def test_stacklevel_reads_the_frame_globals(globals_, expected):
    globals_ = dict(globals_, T=T)
    exec(compile("t = T('x', stacklevel=1)", "<test>", "exec"), globals_)
    assert globals_["t"].name == expected


def test_substitute_arguments():
    t = T("{{x}}")
    assert t.substitute(x=5) == "5"
    ns = {"x": 5}
    assert t.substitute(ns) == "5" and ns == {"x": 5, "__template_name__": None}
    with pytest.raises(TypeError, match=r"^You can only give positional \*or\* keyword arguments$"):
        t.substitute({}, x=1)
    with pytest.raises(TypeError, match="^You can only give one positional argument$"):
        t.substitute({}, {})
    with pytest.raises(TypeError) as info:
        t.substitute(5)
    assert str(info.value) == ("If you pass in a single argument, you must pass in a dictionary-like object "
                               "(with a .items() method); you gave 5")


def test_namespace_wins_and_substitution_writes_into_the_mapping():
    t = T("{{x}}{{py:y = 2}}{{for i in [7]}}{{endfor}}", name="t", namespace={"x": 1})
    ns = {"x": 2}
    assert t.substitute(ns) == "1"
    assert ns["x"] == 1 and ns["y"] == 2 and ns["i"] == 7 and ns["__template_name__"] == "t"
    assert T("{{__template_name__}}", name="n", namespace={"__template_name__": "m"}).substitute() == "m"


def test_each_substitution_renders_anew_from_one_parse(monkeypatch):
    calls = []
    real_parse = q.parse
    monkeypatch.setattr(q, "parse", lambda *a, **k: calls.append(1) or real_parse(*a, **k))
    t = T("{{py:n = n + 1}}{{n}}")
    assert [t.substitute(n=i) for i in range(3)] == ["1", "2", "3"] and calls == [1]


def test_py_global_writes_into_the_shared_default_namespace():
    try:
        T("{{py:\nglobal shared_counter\nshared_counter = 41\n}}").substitute()
        assert T.default_namespace["shared_counter"] == 41
        assert T("{{shared_counter + 1}}").substitute() == "42"
    finally:
        T.default_namespace.pop("shared_counter", None)


def test_repr():
    t = T("x", name="t")
    assert repr(t) == "<Template %x name='t'>" % id(t)

    class Sub(T):
        pass

    s = Sub("x")
    assert repr(s) == "<Sub %x name=None>" % id(s)


def test_inheritance():
    parent = T("<{{self.body}}|{{self.title()}}|{{self.get.missing}}|{{self.get.title()}}>", name="parent")
    seen = []

    def loader(designation, child):
        seen.append((designation, child))
        return parent

    child = T("{{inherit 'base'}}{{def title}}T{{enddef}}body", name="child", get_template=loader)
    ns = {}
    assert child.substitute(ns) == "<body|T||T>"
    assert seen == [("base", child)] and "self" not in ns


def test_inheritance_chain_and_default_inherit():
    top = T("[{{self.body}}]")
    middle = T("{{inherit 'top'}}({{self.body}})", get_template=lambda d, c: top)
    bottom = T("{{inherit 'middle'}}x", get_template=lambda d, c: middle)
    assert bottom.substitute() == "[(x)]"
    plain = T("y", default_inherit="top", get_template=lambda d, c: top)
    assert plain.substitute() == "[y]"
    later = T("{{inherit 'a'}}{{inherit 'b'}}z", get_template=lambda d, c: T(d + "{{self.body}}"))
    assert later.substitute() == "bz"


def test_inheritance_without_loader():
    with pytest.raises(q.TemplateError) as info:
        T("{{inherit 'x'}}", name="c").substitute()
    assert (str(info.value), info.value.position) == (
        "You cannot use inheritance without passing in get_template in c", None)


def test_child_functions_named_get_or_body():
    parent = T("{{self.get}}|{{self.body}}")
    child = T("{{inherit 'p'}}{{def get}}G{{enddef}}{{def body}}B{{enddef}}text", get_template=lambda d, c: parent)
    assert child.substitute() == "G|text"


def test_from_filename(tmp_path):
    path = tmp_path / "page.txt"
    path.write_bytes("é {{x}}".encode("utf8"))
    t = T.from_filename(str(path), encoding="utf8", namespace={"x": 1})
    assert (t.content, t.name, t.substitute()) == ("é {{x}}", str(path), "é 1")
    assert t.get_template is q.get_file_template
    with pytest.raises(TypeError):  # without an encoding the bytes go to the lexer, which takes only text
        T.from_filename(str(path))
    with pytest.raises(UnicodeDecodeError):
        T.from_filename(str(path), encoding="ascii")
    with pytest.raises(FileNotFoundError):
        T.from_filename(str(tmp_path / "missing"))

    class Sub(T):
        pass

    assert type(Sub.from_filename(str(path), "", "utf8")) is Sub


def test_from_filename_keeps_bytes_without_an_encoding(tmp_path, monkeypatch):
    path = tmp_path / "page.txt"
    path.write_bytes(b"abc")
    monkeypatch.setattr(q, "parse", lambda content, **kw: [])
    t = T.from_filename(str(path))
    assert t.content == b"abc" and t._unicode is False


def test_file_inheritance_reads_the_parent_as_text(tmp_path):
    (tmp_path / "base.html").write_bytes("<b>{{self.body}}</b> ü".encode("utf8"))
    (tmp_path / "page.html").write_bytes("{{inherit 'base.html'}}é".encode("utf8"))
    page = T.from_filename(str(tmp_path / "page.html"), encoding="utf8")
    assert page.substitute() == "<b>é</b> ü"


def test_get_file_template_paths(tmp_path, monkeypatch):
    (tmp_path / "base.html").write_text("B")
    loaded = q.get_file_template("base.html", T("x", name=str(tmp_path / "page.html"), namespace={"v": 1}))
    assert loaded.name == os.path.join(str(tmp_path), "base.html") and loaded.namespace == {"v": 1}
    monkeypatch.chdir(tmp_path)
    assert q.get_file_template("base.html", T("x", name="page.html")).name == "base.html"
    with pytest.raises(TypeError):
        q.get_file_template("base.html", T("x"))


def test_subclass_steps_and_rebound_globals_are_used(monkeypatch):
    class Loud(T):
        def _repr(self, value, pos):
            return str(value).upper()

        def _add_line_info(self, msg, pos):
            return "%s @%s" % (msg, pos)

    assert Loud("{{x}}-{{for a in 'ab'}}{{a}}{{endfor}}").substitute(x="hi") == "HI-AB"
    with pytest.raises(NameError, match=r"@\(1, 3\)$"):
        Loud("{{nope}}").substitute()

    class MyDef(q.TemplateDef):
        def __call__(self, *args, **kw):
            return "called"

    monkeypatch.setattr(q, "TemplateDef", MyDef)
    assert T("{{def f}}x{{enddef}}{{f()}}").substitute() == "called"
    monkeypatch.setattr(q, "coerce_text", lambda v: "coerced")
    with pytest.raises(ValueError, match="^coerced at line 1 column 3$"):
        T("{{int('')  if False else bad()}}").substitute(bad=lambda: (_ for _ in ()).throw(ValueError()))


def test_deleted_instance_fields_raise():
    t = T("{{x}}")
    del t._parsed
    with pytest.raises(AttributeError):
        t.substitute(x=1)
    t = T("{{x}}")
    del t.namespace
    with pytest.raises(AttributeError):
        t.substitute(x=1)


def test_warns_nothing_by_default():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        T("{{x}}", delimiters=("{{", "}}")).substitute(x=1)
