"""The pools call GlobalState's own methods by name: a replacement in a subclass, on the class or on the instance
is called in their place, with the arguments the pool passes."""

import pytest

from Tarnis.Compiler import Code, Glossal as G, Quelvast

UNPATCHED = {name: getattr(Code.GlobalState, name) for name in (
    "get_string_const", "new_string_const", "new_string_const_cname", "get_py_string_const", "new_num_const",
    "new_num_const_cname", "new_const_cname", "unique_const_cname")}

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
    # The naming methods, with the arguments their callers pass: none, the prefix alone, the value by keyword.
    ("new_const_cname", lambda s: s.get_pyunicode_ptr_const(G.encoded_string("wide", None)), ()),
    ("new_const_cname", lambda s: s.get_argument_default_const("a type"), ("",)),
    ("new_const_cname", lambda s: s.get_string_const(G.encoded_string("abc", None)), ((), {"value": "abc"})),
    ("new_const_cname", lambda s: s.get_cached_unbound_method("PyDict_Type", "get"), ("umethod", "PyDict_Type_get")),
    ("unique_const_cname", lambda s: s.new_const_cname("", "a b!"), ("a_b{sep}{counter}",)),
    ("unique_const_cname", lambda s: s.get_string_const(G.encoded_string("abc", None)), ("abc{sep}{counter}",)),
    ("unique_const_cname", lambda s: s.new_num_const_cname("1" * 50, "int"),
     (Quelvast.interned_prefixes["int"] + "large{counter}_" + "1" * 18 + "_xxx_" + "1" * 18,)),
    ("unique_const_cname", lambda s: s.get_int_const("-" + "2" * 40),
     (Quelvast.interned_prefixes["int"] + "large{counter}_neg_" + "2" * 14 + "_xxx_" + "2" * 18,)),
]
IDS = [f"{call[0]}-{i}" for i, call in enumerate(CALLS)]
# Requests that make a new constant every time (the others find the first one's entry again).
UNPOOLED = {IDS[7], IDS[10], IDS[12]}


def new_state(cls=Code.GlobalState):
    return cls(Code.CCodeWriter(), None, Code.CCodeConfig())


def recorder(name, seen):
    def replacement(self, *args, **kwargs):
        seen.append((args, kwargs) if kwargs else args)
        return UNPATCHED[name](self, *args, **kwargs)
    return replacement


def in_subclass(name, seen, monkeypatch):
    return new_state(type("Mine", (Code.GlobalState,), {name: recorder(name, seen)}))


def on_the_class(name, seen, monkeypatch):
    monkeypatch.setattr(Code.GlobalState, name, recorder(name, seen))
    return new_state()


def on_the_instance(name, seen, monkeypatch):
    state = new_state()
    replacement = recorder(name, seen)
    setattr(state, name, lambda *args, **kwargs: replacement(state, *args, **kwargs))
    return state


@pytest.mark.parametrize("override", [in_subclass, on_the_class, on_the_instance])
@pytest.mark.parametrize("name, request_, expected", CALLS, ids=IDS)
def test_override_is_called(override, name, request_, expected, monkeypatch):
    seen = []
    state = override(name, seen, monkeypatch)
    first = request_(state)
    assert seen == [expected]
    if f"{name}-{CALLS.index((name, request_, expected))}" in UNPOOLED:
        assert request_(state) != first and len(seen) == 2
    else:
        assert request_(state) is first  # the entry the override made is the pool's




# Changes made after the pools have run (their verdict on the class is remembered) are honoured on the next
# request, and undoing them brings the pool's own method back.
def later_in_subclass(state, name, replacement):
    setattr(type(state), name, replacement)
    return lambda: delattr(type(state), name)


def later_on_the_base(state, name, replacement):
    setattr(Code.GlobalState, name, replacement)
    return lambda: setattr(Code.GlobalState, name, UNPATCHED[name])


def later_on_the_instance(state, name, replacement):
    setattr(state, name, lambda *args, **kwargs: replacement(state, *args, **kwargs))
    return lambda: delattr(state, name)


@pytest.mark.parametrize("change", [later_in_subclass, later_on_the_base, later_on_the_instance])
@pytest.mark.parametrize("name, request_, expected", CALLS, ids=IDS)
def test_override_made_after_use_is_called_and_undone(change, name, request_, expected):
    state = new_state(type("Mine", (Code.GlobalState,), {}))
    other = new_state(type(state))
    request_(other)  # the pools have seen the class
    seen = []
    undo = change(state, name, recorder(name, seen))
    try:
        request_(state)
        assert seen == [expected]
        del seen[:]
    finally:
        undo()
    request_(new_state(type(state)))
    assert seen == []


@pytest.mark.parametrize("change", [later_in_subclass, later_on_the_base, later_on_the_instance])
def test_override_made_during_a_request_is_called(change):
    """new_string_const is replaced by one that installs a replacement of new_string_const_cname, then runs the
    pool's own new_string_const, which calls new_string_const_cname by name: the new replacement is called."""
    state = new_state(type("Mine", (Code.GlobalState,), {}))
    state.get_string_const(G.encoded_string("first", None))
    seen, undo = [], []

    def new_string_const(self, text, byte_string):
        undo.append(change(state, "new_string_const_cname", recorder("new_string_const_cname", seen)))
        return UNPATCHED["new_string_const"](self, text, byte_string)

    undo.append(later_on_the_instance(state, "new_string_const", new_string_const))
    try:
        state.get_string_const(G.encoded_string("abc", None))
    finally:
        for step in reversed(undo):
            step()
    assert seen == [(b"abc",)]


class Recorded(Code.NumConst):
    pass


def replaced_class(monkeypatch):
    monkeypatch.setattr(Code, "NumConst", Recorded)


def replaced_init(monkeypatch):
    def __init__(self, *args):
        ORIGINAL_NUM_CONST_INIT(self, *args)
        self.recorded = True
    monkeypatch.setattr(Code.NumConst, "__init__", __init__)


def replaced_setattr(monkeypatch):
    def __setattr__(self, name, value):
        object.__setattr__(self, name, value.upper() if name == "py_type" else value)
    monkeypatch.setattr(Code.NumConst, "__setattr__", __setattr__)


ORIGINAL_NUM_CONST_INIT = Code.NumConst.__init__


@pytest.mark.parametrize("replace, check", [
    (replaced_class, lambda entry: type(entry) is Recorded),
    (replaced_init, lambda entry: entry.recorded),
    (replaced_setattr, lambda entry: entry.py_type == "INT"),
])
def test_number_entries_are_made_by_the_module_class_as_it_stands(replace, check, monkeypatch):
    replace(monkeypatch)
    entry = new_state().get_int_const("-7")
    assert check(entry)
    assert (entry.cname, entry.value, entry.value_code) == ("__ovx_int_neg_7", "-7", "-7")


def test_number_entries_of_the_module_class():
    entry = new_state().get_float_const("1.5", "")
    assert type(entry) is Code.NumConst
    assert vars(entry) == {"cname": "__ovx_float_1_5", "value": "1.5", "py_type": "float", "value_code": "1.5"}
