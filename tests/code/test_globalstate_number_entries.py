"""Number entries that the pool fills itself are the objects NumConst(...) makes: the same attributes in the same
order, the same attribute dictionary behaviour afterwards, the same pickled form and size; a class changed before or
during a run is honoured."""

import copy
import gc
import pickle
import sys

import pytest

from Tarnis.Compiler import Code

EXPECTED = {"cname": "__ovx_int_neg_7", "value": "-7", "py_type": "int", "value_code": "-7"}


def new_state():
    return Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())


def pool_entry(value="-7"):
    return new_state().get_int_const(value)


def made_entry():
    return Code.NumConst(*EXPECTED.values())


def test_a_pool_entry_is_what_the_class_makes():
    for _ in range(3):  # the first entries teach the class its attribute names; the later ones are filled inline
        entry = pool_entry()
    made = made_entry()
    assert type(entry) is Code.NumConst
    assert list(vars(entry).items()) == list(vars(made).items()) == list(EXPECTED.items())
    assert sys.getsizeof(entry) == sys.getsizeof(made)
    assert gc.is_tracked(entry)
    assert entry.__dict__ is entry.__dict__
    again = pickle.loads(pickle.dumps(entry))
    assert type(again) is Code.NumConst and list(vars(again).items()) == list(EXPECTED.items())
    assert list(vars(copy.copy(entry)).items()) == list(EXPECTED.items())


def test_a_pool_entry_takes_later_changes_as_any_instance():
    entry, made = pool_entry(), made_entry()
    for obj in (entry, made):
        kept = obj.__dict__
        del obj.value
        obj.extra = 1
        obj.value = "v"
        assert obj.__dict__ is kept
        assert list(kept) == ["cname", "py_type", "value_code", "extra", "value"]
        assert (obj.value, obj.extra) == ("v", 1)
    entry.__dict__ = {"cname": "c"}
    assert vars(entry) == {"cname": "c"} and not hasattr(entry, "value")


class Recording:
    """A data descriptor: stores of its name go through it, never into the instance."""

    def __init__(self):
        self.seen = []

    def __get__(self, obj, owner=None):
        return self if obj is None else ("recorded", self.seen[-1])

    def __set__(self, obj, value):
        self.seen.append(value)


@pytest.mark.parametrize("name", ["cname", "value_code"])
def test_a_descriptor_added_to_the_class_during_a_run_takes_the_stores(name, monkeypatch):
    state = new_state()
    for i in range(3):
        state.get_int_const(str(i))
    descriptor = Recording()
    monkeypatch.setattr(Code.NumConst, name, descriptor, raising=False)
    entry = state.get_int_const("41")
    assert name not in vars(entry)
    assert descriptor.seen == [{"cname": "__ovx_int_41", "value_code": "41"}[name]]
    monkeypatch.undo()
    after = state.get_int_const("42")
    assert vars(after)[name] == {"cname": "__ovx_int_42", "value_code": "42"}[name]
    assert list(vars(after)) == list(EXPECTED)


def test_a_plain_class_attribute_leaves_the_instance_its_own_value(monkeypatch):
    state = new_state()
    state.get_int_const("1")
    monkeypatch.setattr(Code.NumConst, "value", "from the class", raising=False)
    entry = state.get_int_const("2")
    assert list(vars(entry).items()) == [("cname", "__ovx_int_2"), ("value", "2"), ("py_type", "int"),
                                         ("value_code", "2")]


def test_setattr_replaced_during_a_run_is_honoured(monkeypatch):
    state = new_state()
    state.get_int_const("1")

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value + "!" if name == "cname" else value)

    monkeypatch.setattr(Code.NumConst, "__setattr__", __setattr__, raising=False)
    assert state.get_int_const("2").cname == "__ovx_int_2!"
    monkeypatch.undo()
    assert state.get_int_const("3").cname == "__ovx_int_3"


def test_the_index_keys_are_tracked_as_the_same_tuples_made_by_interpreter_code():
    state = new_state()
    state.get_int_const("5")
    state.get_float_const("2.5", "")
    for key in state.num_const_index:
        value, py_type = key
        assert gc.is_tracked(key) == gc.is_tracked((value, py_type)) == False  # noqa: E712
