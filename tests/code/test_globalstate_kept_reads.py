"""The pools keep what they read of a GlobalState (its pool dictionaries, whether a by-name call finds GlobalState's
own method) and of the modules they read names from, between requests: every change made after the pools have
run, by any route, is honoured on the next request."""

import gc
import weakref

import pytest

from Tarnis.Compiler import Code, Glossal as G, Quelvast
from reference.overtaking import colliding


def new_state(cls=Code.GlobalState):
    return cls(Code.CCodeWriter(), None, Code.CCodeConfig())


def text(value):
    return G.encoded_string(value, None)


def warmed_state():
    state = new_state(type("Mine", (Code.GlobalState,), {}))
    for i in range(3):
        state.get_interned_identifier(text("warm_%d" % i))
        state.get_int_const(str(i))
    return state


def exec_store(target, value, name):
    if name == "string_const_index":
        target.string_const_index = value
    elif name == "num_const_index":
        target.num_const_index = value
    elif name == "const_cnames_used":
        target.const_cnames_used = value
    elif name == "new_string_const":
        target.new_string_const = value
    elif name == "new_num_const":
        target.new_num_const = value
    else:
        raise AssertionError(name)


def by_store(state, name, value):
    for _ in range(20):  # a plain attribute store, run often enough for the interpreter to specialise it
        exec_store(state, value, name)


def by_vars(state, name, value):
    vars(state)[name] = value


def by_update(state, name, value):
    state.__dict__.update({name: value})


def by_new_dict(state, name, value):
    kept = state.__dict__  # the old dictionary stays alive, unchanged
    state.__dict__ = dict(kept, **{name: value})
    return kept


ROUTES = [by_store, by_vars, by_update, by_new_dict]


@pytest.mark.parametrize("route", ROUTES)
def test_a_pool_dictionary_replaced_after_use_takes_the_next_entries(route):
    state = warmed_state()
    strings, numbers = {}, {}
    kept = [route(state, "string_const_index", strings), route(state, "num_const_index", numbers)]
    state.get_interned_identifier(text("after"))
    state.get_int_const("41")
    assert list(strings) == [b"after"]
    assert list(numbers) == [("41", "int")]
    assert kept  # the replaced dictionaries were alive throughout


@pytest.mark.parametrize("route", ROUTES)
def test_the_name_registry_replaced_after_use_is_the_one_names_are_reserved_in(route):
    state = warmed_state()
    used = {"after": 1}
    route(state, "const_cnames_used", used)
    entry = state.get_string_const(text("after"))
    assert entry.cname == Quelvast.const_prefix + "after_2"
    assert used == {"after": 2, "after_2": 1}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name, request_", [
    ("new_string_const", lambda s, value: s.get_interned_identifier(text("name_" + value))),
    ("new_num_const", lambda s, value: s.get_int_const(value)),
])
def test_an_instance_override_set_after_use_is_called_until_removed(route, name, request_):
    state = warmed_state()
    seen = []
    own = getattr(Code.GlobalState, name)

    def replacement(*args):
        seen.append(args)
        return own(state, *args)

    route(state, name, replacement)
    request_(state, "77")
    assert len(seen) == 1
    del state.__dict__[name]
    request_(state, "78")
    assert len(seen) == 1


def test_a_class_change_of_the_instance_is_honoured():
    state = warmed_state()
    seen = []

    class Other(Code.GlobalState):
        def new_string_const(self, text_, byte_string):
            seen.append(byte_string)
            return Code.GlobalState.new_string_const(self, text_, byte_string)

    state.__class__ = Other
    state.get_interned_identifier(text("reclassed"))
    assert seen == [b"reclassed"]


def test_a_table_marked_written_after_use_refuses_the_next_constant():
    state = warmed_state()
    state.written_tables = {"number constants"}
    with pytest.raises(RuntimeError, match="after the number constants were written"):
        state.get_int_const("99")
    state.get_interned_identifier(text("still_open"))


def test_a_pool_dictionary_behind_a_class_property_is_read_through_it():
    strings = {}

    class Viewed(Code.GlobalState):
        string_const_index = property(lambda self: strings)

    state = Viewed.__new__(Viewed)
    vars(state).update(vars(new_state()))
    state.get_interned_identifier(text("through_property"))
    assert list(strings) == [b"through_property"]


def test_module_names_patched_after_use_are_read_again(monkeypatch):
    state = warmed_state()
    monkeypatch.setattr(G, "escape_byte_string", lambda data: "escaped:" + data.decode())
    monkeypatch.setattr(Quelvast, "const_prefix", "__changed_")
    monkeypatch.setitem(Quelvast.interned_prefixes, "str", "__str_")
    monkeypatch.setitem(Quelvast.interned_prefixes, "int", "__int_")
    entry = state.get_string_const(text("patched"))
    assert (entry.cname, entry.escaped_value) == ("__changed_patched", "escaped:patched")
    assert state.get_interned_identifier(text("patched")).cname == "__str_u_patched"
    assert state.get_int_const("5").cname == "__int_5"
    monkeypatch.undo()
    entry = state.get_string_const(text("restored"))
    assert (entry.cname, entry.escaped_value) == (Quelvast.const_prefix + "restored", "restored")
    assert state.get_int_const("6").cname == Quelvast.interned_prefixes["int"] + "6"


def test_number_class_replaced_after_use_makes_the_next_entries(monkeypatch):
    state = warmed_state()

    class Recorded(Code.NumConst):
        pass

    monkeypatch.setattr(Code, "NumConst", Recorded)
    assert type(state.get_int_const("123")) is Recorded
    monkeypatch.undo()
    assert type(state.get_int_const("124")) is Code.NumConst
    init = Code.NumConst.__init__
    monkeypatch.setattr(Code.NumConst, "__init__", lambda self, *args: init(self, *args) or setattr(self, "x", 1))
    assert state.get_int_const("125").x == 1


def test_a_pool_entry_given_new_values_takes_part_in_collection():
    """Pool-made entries are tracked by the collector, so one given other values through __init__ that close a
    reference cycle is freed."""
    class Box:
        pass

    state = new_state()
    entry = state.get_interned_identifier(text("in_a_cycle"))
    assert gc.is_tracked(entry)
    box = Box()
    box.entry = entry
    entry.__init__(box, None)
    freed = weakref.ref(box)
    del state, entry, box
    gc.collect()
    assert freed() is None


def test_a_property_put_on_the_class_while_the_state_is_read_is_read_through():
    """The read of the state's attributes meets a key of its dictionary (hashing like written_tables, the last
    one read) whose __eq__ puts a property for string_const_index (read before it) on the class and makes a
    request: that request and every later one go through the property."""
    strings = {}
    state = warmed_state()
    Mine = type(state)

    def behind_a_property():
        Mine.string_const_index = property(lambda self: strings)
        state.get_interned_identifier(text("inside"))

    with colliding(vars(state), "written_tables", behind_a_property) as key:
        state.get_interned_identifier(text("outside"))
        state.get_interned_identifier(text("after"))
    assert key.fired
    assert list(strings) == [b"inside", b"outside", b"after"]
