"""sub_quillet's call of a cached template's substitute: whatever the look-up of "substitute" finds
(Template's own, a subclass, a class change, an instance attribute, another class) is called, before
and during a run."""

import traceback

import pytest

from Tarnis.Compiler import Code
from Tarnis.Quillet import Template

TEXT = "int {{name}}_{{n}}(void);"


def render(cache, context, text=TEXT):
    return Code.sub_quillet(text, context, None, None, cache)


class Recording(Template):
    calls = []

    def substitute(self, *args, **kw):
        self.calls.append(args)
        return "sub:" + super().substitute(*args, **kw)


def test_own_substitute_renders_and_fills_the_mapping():
    cache = {}
    context = {"name": "f", "n": 1}
    assert render(cache, context) == "int f_1(void);"
    assert context["__template_name__"] is None
    context = {"name": "g", "n": 2}
    assert render(cache, context) == "int g_2(void);"
    assert context["__template_name__"] is None


def test_a_subclass_override_is_called():
    cache = {TEXT: Recording(TEXT)}
    Recording.calls = []
    context = {"name": "f", "n": 1}
    assert render(cache, context) == "sub:int f_1(void);"
    assert Recording.calls == [(context,)]


def test_a_subclass_without_override_renders_as_template():
    class Plain(Template):
        pass

    cache = {TEXT: Plain(TEXT)}
    assert render(cache, {"name": "f", "n": 1}) == "int f_1(void);"


def test_class_changes_between_calls_are_honoured():
    class Changing(Template):
        pass

    cache = {TEXT: Changing(TEXT)}
    assert render(cache, {"name": "f", "n": 1}) == "int f_1(void);"
    Changing.substitute = lambda self, ctx: "changed"
    assert render(cache, {"name": "f", "n": 2}) == "changed"
    del Changing.substitute
    assert render(cache, {"name": "f", "n": 3}) == "int f_3(void);"


def test_a_class_change_made_during_a_run_is_seen_by_the_next_call():
    class Changing(Template):
        pass

    def change(value):
        Changing.substitute = lambda self, ctx: "from then on"
        return value

    text = "{{change(n)}}"
    cache = {text: Changing(text)}
    assert render(cache, {"n": 7, "change": change}, text) == "7"
    assert render(cache, {"n": 8, "change": change}, text) == "from then on"


def test_an_instance_attribute_is_honoured_and_its_removal_too():
    cache = {}
    assert render(cache, {"name": "f", "n": 1}) == "int f_1(void);"
    template = cache[TEXT]
    template.substitute = lambda ctx: "instance"
    assert render(cache, {"name": "f", "n": 2}) == "instance"
    del template.substitute
    assert render(cache, {"name": "f", "n": 3}) == "int f_3(void);"


def test_any_cached_object_with_a_substitute_method():
    class Other:
        def substitute(self, ctx):
            return sorted(ctx)

    assert render({TEXT: Other()}, {"b": 1, "a": 2}) == ["a", "b"]


class Items:
    """A mapping that is no dict: sub_quillet and the render store into it and read from it by its own methods."""

    def __init__(self, **values):
        self.values = dict(values)

    def items(self):
        return self.values.items()

    def update(self, other):
        self.values.update(other)

    def __setitem__(self, key, value):
        self.values[key] = value

    def __getitem__(self, key):
        return self.values[key]

    def __contains__(self, key):
        return key in self.values


@pytest.mark.parametrize("mapping", [lambda: Items(name="f", n=1), lambda: type("D", (dict,), {})(name="f", n=1)])
def test_mappings_other_than_dict_render_as_substitute_renders_them(mapping):
    through_sub, through_method = mapping(), mapping()
    assert render({}, through_sub) == Template(TEXT).substitute(through_method) == "int f_1(void);"
    assert through_sub["__template_name__"] is None


def test_errors_match_those_of_the_method_call_with_their_traceback_entries():
    def failure(call):
        with pytest.raises(Exception) as info:
            call()
        return type(info.value), str(info.value), [f.name for f in traceback.extract_tb(info.value.__traceback__)][1:]

    template = Template("{{missing}}")
    ours = failure(lambda: render({"{{missing}}": template}, {}, "{{missing}}"))
    theirs = failure(lambda: template.substitute({}))
    assert ours[0] is theirs[0] is NameError
    assert ours[1] == theirs[1] == "name 'missing' is not defined at line 1 column 3"
    def from_substitute(names):
        return names[[n.endswith(".substitute") for n in names].index(True):]

    assert from_substitute(ours[2]) == from_substitute(theirs[2])
    assert from_substitute(ours[2])[0] == "Tarnis.Quillet._quillet.Template.substitute"

    bad = Template(TEXT)
    ours = failure(lambda: render({TEXT: bad}, 5))
    theirs = failure(lambda: bad.substitute(5))
    assert ours[:2] == theirs[:2]
    assert ours[1].endswith("you gave 5")
