"""What a rendering reads of its template (attributes, by-name methods) and how it joins and converts
its pieces: every change of the instance, its dictionary or its class is seen at the next read."""

import gc

import pytest

from Tarnis.Quillet import _quillet as q

T = q.Template


def test_instance_dictionary_changes_are_seen_by_name():
    t = T("{{v}}")
    assert t.substitute(v=1) == "1"
    vars(t)["_repr"] = lambda value, pos: f"<{value}>"
    assert t.substitute(v=1) == "<1>"
    object.__delattr__(t, "_repr")
    assert t.substitute(v=1) == "1"
    object.__setattr__(t, "_eval", lambda code, ns, pos: "own eval")
    assert t.substitute(v=1) == "own eval"
    # A new dictionary for the instance: what it holds (and lacks) is what counts.
    state = dict(vars(t))
    del state["_eval"]
    t.__dict__ = state
    assert t.substitute(v=2) == "2"
    t.__dict__ = dict(state, _interpret=lambda ns: ("from _interpret", {}, None))
    assert t.substitute(v=2) == "from _interpret"


def test_plain_attributes_follow_the_instance_and_the_class():
    class Sub(T):
        pass

    t = Sub("{{v}}|{{__template_name__}}", name="first")
    assert t.substitute(v=1) == "1|first"
    t.name = "second"
    t.namespace = {"v": "from the namespace"}
    assert t.substitute(v=1) == "from the namespace|second"
    del t.namespace
    Sub.namespace = {"v": "from the class"}
    assert t.substitute(v=1) == "from the class|second"
    t._parsed = ["parsed ", ("expr", (1, 1), "v")]
    assert t.substitute(v=3) == "parsed from the class"
    Sub.default_encoding = None
    t._unicode = False
    with pytest.raises(UnicodeEncodeError, match="no default_encoding provided"):
        t.substitute()
    del t._unicode
    with pytest.raises(AttributeError, match="_unicode"):
        t.substitute()


class Flag:
    """A class value that becomes a descriptor once its class gains __get__."""


def test_descriptors_and_getattr_hooks_in_the_class():
    flag = Flag()

    class Sub(T):
        default_inherit = flag

        @property
        def _parsed(self):
            return ["from a property"]

        @_parsed.setter
        def _parsed(self, value):
            pass

    t = Sub("ignored")
    # A Flag as default_inherit would be a parent template: keep it false while it is a plain value.
    Flag.__bool__ = lambda self: False
    try:
        assert t.substitute() == "from a property"
        Flag.__get__ = lambda self, obj, cls=None: None
        Flag.__bool__ = lambda self: True
        assert t.substitute() == "from a property"
    finally:
        del Flag.__get__, Flag.__bool__

    class Hooked(T):
        def __getattr__(self, name):
            return {"v": "from __getattr__"} if name == "namespace" else super().__getattribute__(name)

    h = Hooked("{{v}}")
    assert h.substitute(v=1) == "1"
    del h.namespace
    assert h.substitute(v=1) == "from __getattr__"


@pytest.mark.parametrize("value, out", [
    (0, "0"), (-7, "-7"), (2**63 - 1, str(2**63 - 1)), (-2**63, str(-2**63)), (2**64, str(2**64)),
    (-10**30, str(-10**30)), (True, "True"), (False, "False"), (1.5, "1.5"),
])
def test_numbers_render_as_str_gives_them(value, out):
    assert T("{{v}}").substitute(v=value) == out


def test_int_subclasses_keep_their_own_str():
    class Hex(int):
        def __str__(self):
            return hex(self)

    assert T("{{v}}").substitute(v=Hex(255)) == "0xff"


class Upper(str):
    pass


@pytest.mark.parametrize("pieces, out", [
    ([], ""),
    (["a"], "a"),
    (["a", "\xe9", "b"], "a\xe9b"),
    (["\u20ac", "x", "\U0001f600", "\xe9"], "\u20acx\U0001f600\xe9"),
    (["", "", "z"], "z"),
    ([Upper("up"), "per"], "upper"),
])
def test_pieces_join_into_one_exact_str(pieces, out):
    class Given(T):
        def _interpret_codes(self, codes, ns, out, defs):
            out.extend(pieces)

    result = Given("").substitute()
    assert result == out and type(result) is str


def test_a_single_piece_is_the_result_itself_and_non_str_pieces_fail_as_join_does():
    piece = "only " * 3

    class Given(T):
        def _interpret_codes(self, codes, ns, out, defs):
            out.extend(self.pieces)

    t = Given("")
    t.pieces = [piece]
    assert t.substitute() is piece
    t.pieces = ["a", b"b"]
    with pytest.raises(TypeError) as caught:
        t.substitute()
    with pytest.raises(TypeError) as expected:
        "".join(["a", b"b"])
    assert str(caught.value) == str(expected.value)


def test_a_mapping_that_is_no_exact_dict_is_updated_through_its_own_method():
    calls = []

    class Recording(dict):
        def update(self, other):
            calls.append(dict(other))
            super().update(other)

    t = T("{{v}}", namespace={"v": "template"})
    assert t.substitute(Recording(v="argument")) == "template"
    assert calls == [{"v": "template"}]
    with pytest.raises(TypeError, match="you gave 3"):
        t.substitute(3)


def test_changes_made_while_rendering_are_seen_at_the_next_read():
    t = T("{{v}}{{hook()}}{{v}}{{hook()}}{{v}}", name="t")
    parsed = t._parsed
    steps = iter([
        lambda: vars(t).update(_repr=lambda value, pos: f"[{value}]"),
        lambda: vars(t).clear() or vars(t).update(_parsed=parsed, _unicode=True, name="t"),
    ])
    state = dict(vars(t))
    assert t.substitute(v=1, hook=lambda: next(steps)()) == "1[None][1]1"
    t.__dict__ = state
    assert t.substitute(v=2, hook=lambda: "") == "222"


def test_templates_made_and_dropped_one_after_another():
    # A dictionary read before may be gone and its memory reused by the next template's.
    for i in range(200):
        t = T("{{__template_name__}}|{{v}}", name=f"t{i}", namespace={"v": i} if i % 2 else None)
        assert t.substitute(v="arg") == f"t{i}|{i if i % 2 else 'arg'}"
        del t


def test_two_instances_sharing_one_dictionary():
    a, b = T("{{v}}", name="a"), T("{{w}}", name="b")
    b.__dict__ = a.__dict__
    assert a.substitute(v=1) == b.substitute(v=1) == "1"
    b.name = "changed through b"
    assert a.substitute(v="{{v}}") == "{{v}}" and a.name == "changed through b"


def test_many_filter_texts_each_keep_their_own_pieces():
    texts = [f"v + {i} | str | len" for i in range(600)]
    t = T("".join("{{%s}}," % text for text in texts))
    expected = ",".join(str(len(str(5 + i))) for i in range(600)) + ","
    assert t.substitute(v=5) == expected
    assert t.substitute(v=5) == expected


def test_the_methods_run_for_an_instance_without_a_dictionary():
    class Slotted:
        __slots__ = ()
        default_namespace = {"g": "global"}
        _unicode = True
        name = None
        _interpret_code, _eval, _repr = T._interpret_code, T._eval, T._repr

    out = []
    for _ in range(2):
        T._interpret_codes(Slotted(), ["<", ("expr", (1, 1), "v"), ("expr", (1, 2), "g")], {"v": 1}, out, {})
    assert out == ["<", "1", "global"] * 2


def test_rendering_keeps_the_instance_without_a_dictionary():
    # With its values inline, the collector sees them one by one; a made dictionary shows instead.
    def has_dictionary(t):
        return any(isinstance(r, dict) and "_parsed" in r for r in gc.get_referents(t))

    class Sub(T):
        pass

    for t in (T("{{v}}|{{__template_name__}}", name="t"), Sub("{{if v}}{{v|repr}}{{endif}}")):
        assert not has_dictionary(t)
        assert t.substitute(v=1) and t.substitute(v=2)
        assert not has_dictionary(t)
        vars(t)
        assert has_dictionary(t)


FREE_DICT_WATCHERS = """
import ctypes
callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes, add_watcher.restype = [callback_type], ctypes.c_int
kept = callback_type(lambda *args: 0)

def free_watchers():
    taken = []
    try:
        while True:
            taken.append(add_watcher(kept))
    except RuntimeError:
        pass
    for w in taken:
        ctypes.pythonapi.PyDict_ClearWatcher(w)
    return len(taken)

before = free_watchers()
from Tarnis.Quillet import Template
assert Template("{{v}}", name="t").substitute(v=1) == "1"
print(before, free_watchers())
"""


def test_rendering_takes_no_dict_watcher(python_child):
    before, after = python_child(FREE_DICT_WATCHERS).stdout.split()
    assert int(before) > 0 and after == before
