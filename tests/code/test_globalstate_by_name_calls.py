"""The pools call GlobalState's own methods by name: a replacement in a subclass, on the class or on the instance
is called in their place, with the arguments the pool passes."""

import pytest

from Tarnis.Compiler import Code, Glossal as G

ORIGINAL = {name: getattr(Code.GlobalState, name) for name in (
    "get_string_const", "new_string_const", "new_string_const_cname", "get_py_string_const", "new_num_const",
    "new_num_const_cname")}

# (method called by name, request that calls it, the arguments it receives after self)
CALLS = [
    ("new_string_const", lambda s: s.get_string_const(G.encoded_string("abc", None)),
     (G.encoded_string("abc", None), b"abc")),
    ("new_string_const_cname", lambda s: s.get_string_const(G.encoded_string("abc", None)), (b"abc",)),
    ("get_string_const", lambda s: s.get_py_string_const(G.encoded_string("abc", None)),
     (G.encoded_string("abc", None), False)),
    ("get_py_string_const", lambda s: s.get_interned_identifier(G.encoded_string("abc", None)),
     (G.encoded_string("abc", None), True)),
    ("new_num_const", lambda s: s.get_int_const("5"), ("5", "int", None)),
    ("new_num_const_cname", lambda s: s.get_int_const("5", True), ("5", "long")),
]


def new_state(cls=Code.GlobalState):
    return cls(Code.CCodeWriter(), None, Code.CCodeConfig())


def recorder(name, seen):
    def replacement(self, *args):
        seen.append(args)
        return ORIGINAL[name](self, *args)
    return replacement


def in_subclass(name, seen, monkeypatch):
    return new_state(type("Mine", (Code.GlobalState,), {name: recorder(name, seen)}))


def on_the_class(name, seen, monkeypatch):
    monkeypatch.setattr(Code.GlobalState, name, recorder(name, seen))
    return new_state()


def on_the_instance(name, seen, monkeypatch):
    state = new_state()
    replacement = recorder(name, seen)
    setattr(state, name, lambda *args: replacement(state, *args))
    return state


@pytest.mark.parametrize("override", [in_subclass, on_the_class, on_the_instance])
@pytest.mark.parametrize("name, request_, expected", CALLS, ids=[call[0] for call in CALLS])
def test_override_is_called(override, name, request_, expected, monkeypatch):
    seen = []
    state = override(name, seen, monkeypatch)
    first = request_(state)
    assert seen == [expected]
    assert request_(state) is first  # the entry the override made is the pool's

