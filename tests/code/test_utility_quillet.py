"""sub_quillet and QuilletUtilityCode: utility code and writer text rendered by the template engine."""

import pathlib

import pytest

import Tarnis
from Tarnis.Compiler import Code
from Tarnis.Quillet import Template, TemplateError

from reference.utility_format import parse_file

FONDREL = pathlib.Path(Tarnis.__file__).parent / "Fondrel"


def test_sub_quillet_defaults_hold_one_template_cache():
    assert Code.sub_quillet.__defaults__[:2] == (None, None)
    assert type(Code.sub_quillet.__defaults__[2]) is dict
    assert Code.sub_quillet.__kwdefaults__ is None
    assert Code.sub_quillet.__doc__ == "Run quillet on string s with given context."


@pytest.mark.parametrize("s", [None, ""])
def test_sub_quillet_of_nothing_touches_nothing(s):
    context = {}
    assert Code.sub_quillet(s, context, "F.c", "N", {}) is None
    assert context == {}


@pytest.mark.parametrize("file, name, expected", [("F.c", "N", "F.c:N"), ("F.c", None, "F.c:None"),
                                                  (None, "N", "N"), (None, None, None)])
def test_sub_quillet_names_the_template(file, name, expected):
    cache, context = {}, {"x": 3}
    assert Code.sub_quillet("{{x}}-{{__name}}" if expected else "{{x}}", context, file, name, cache) == (
        "3-" + expected if expected else "3")
    assert context.get("__name") == expected
    [template] = cache.values()
    assert template.name == expected


def test_one_template_per_text():
    cache = {}
    first, second = {}, {}
    Code.sub_quillet("{{__name}}", first, "A.c", "one", cache)
    assert Code.sub_quillet("{{__name}}", second, "B.c", "two", cache) == "B.c:two"
    assert len(cache) == 1 and cache["{{__name}}"].name == "A.c:one"  # named by the first call
    assert second["__name"] == "B.c:two" and "__template_name__" in second


def test_sub_quillet_errors():
    cache = {}
    with pytest.raises(TemplateError):
        Code.sub_quillet("{{for x in y}}", {}, None, None, cache)
    assert cache == {}  # a text whose template failed is not kept
    with pytest.raises(TypeError):  # a context without item assignment, once a name is set
        Code.sub_quillet("x", (), None, "N", cache)
    with pytest.raises(NameError):
        Code.sub_quillet("{{missing}}", {}, None, None, cache)


def test_quillet_utility_code_renders_three_parts_of_a_copy():
    context = {"n": 2}
    u = Code.QuilletUtilityCode(name="Q", proto="p{{n}}", impl="i{{n}}{{__name}}", init="n{{n}}", file="F.c",
                                context=context, cleanup="c{{n}}", requires=None)
    assert (u.proto, u.impl, u.init, u.cleanup) == ("p2", "i2F.c:Q", "n2", "c{{n}}")
    assert context == {"n": 2}  # the caller's context never changes
    assert isinstance(u, Code.UtilityCode) and type(u).__mro__[1] is Code.UtilityCode
    assert u == Code.UtilityCode("p2", "i2F.c:Q", "n2", "c{{n}}", name="other")
    empty = Code.QuilletUtilityCode(proto="", impl=None, init="{{x}}", context={"x": 1})
    assert (empty.proto, empty.impl, empty.init, empty.name, empty.file) == (None, None, "1", None, None)
    assert Code.QuilletUtilityCode(impl="{{__name}}", name="bare").impl == "bare"  # context None: an empty dict


def test_quillet_none_or_sub_renders_with_the_callers_context():
    u = Code.QuilletUtilityCode(name="Q", file="F.c")
    context = {"v": 5}
    assert u.none_or_sub("{{v}}", context) == "5"
    assert context["__name"] == "F.c:Q"
    assert u.none_or_sub(None, context) is None
    assert "Format a string in this utility code with context." in Code.QuilletUtilityCode.none_or_sub.__doc__


def test_quillet_none_or_sub_is_reached_through_the_table():
    u = Code.QuilletUtilityCode(name="S", impl="{{v}}", file="F.c", context={"v": "{{w}}!"})
    assert u.impl == "{{w}}!"
    copy = u.specialize(w=7)  # specialize substitutes through the C method table
    assert type(copy) is Code.UtilityCode and copy.impl == "7!"


def test_load_cached_keys():
    cache = {}
    load = Code.QuilletUtilityCode.load_cached
    assert Code.QuilletUtilityCode.load_cached.__func__.__defaults__[:2] == (None, None)
    a = load("TypeConversions", "Fralbeck.c", None, cache)
    assert load("TypeConversions", "Fralbeck.c", {}, cache) is a
    b = load("TypeConversions", "Fralbeck.c", {"x": 1, "y": 2}, cache)
    assert load("TypeConversions", "Fralbeck.c", {"y": 2, "x": 1}, cache) is b and b is not a
    assert set(cache) == {(Code.QuilletUtilityCode, "Fralbeck.c", "TypeConversions", None),
                          (Code.QuilletUtilityCode, "Fralbeck.c", "TypeConversions", (("x", 1), ("y", 2)))}

    class Derived(Code.QuilletUtilityCode):
        pass

    assert Derived.load_cached("TypeConversions", "Fralbeck.c", None, cache) is not a
    with pytest.raises(TypeError):
        load("TypeConversions", "Fralbeck.c", {"x": []}, cache)
    assert len(cache) == 3


def test_quillet_section_renders_as_the_template_engine_does():
    proto, impl, _ = parse_file(str(FONDREL / "Fralbeck.c"))["TypeConversions"]
    u = Code.QuilletUtilityCode.load_cached("TypeConversions", "Fralbeck.c")
    assert isinstance(u, Code.QuilletUtilityCode)
    assert u.impl == Template(impl).substitute({"__name": "Fralbeck.c:TypeConversions"})
    assert u.proto == Template(proto).substitute({"__name": "Fralbeck.c:TypeConversions"})
    assert "__Ovx_PyLong_As_unsigned_short" in u.impl and "{{" not in u.impl
    # loaded as a plain UtilityCode, the tag sends it here too
    assert type(Code.UtilityCode.load("TypeConversions", "Fralbeck.c")) is Code.QuilletUtilityCode


def test_json_context_requirement(monkeypatch):
    files = {
        "ctx_test.c": [
            "/////////////// Outer ///////////////\n",
            '//@requires: Inner{"kind": "int", "n": 3}\n',
            "outer\n",
            "/////////////// Inner ///////////////\n",
            "{{kind}} x[{{n}}]; /* {{__name}} */\n",
        ],
    }
    monkeypatch.setattr(Code, "read_utilities_hook", lambda path: files[path])
    outer = Code.UtilityCode.load("Outer", "ctx_test.c")
    [inner] = outer.requires
    assert type(inner) is Code.QuilletUtilityCode
    text = parse_file_lines("ctx_test.c", files["ctx_test.c"])["Inner"][1]
    assert inner.impl == Template(text).substitute({"kind": "int", "n": 3, "__name": "ctx_test.c:Inner"})
    assert Code.QuilletUtilityCode.load_cached("Inner", "ctx_test.c", {"n": 3, "kind": "int"}) is inner


def parse_file_lines(path, lines):
    from reference.utility_format import parse

    return parse(path, lines)
