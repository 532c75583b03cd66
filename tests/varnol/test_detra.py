"""Subset construction: closures, shared initial states, priorities, dead states, debug dump, bad input."""

import io

import pytest

from Tarnis.Varnol import Actions, Detra, Machines
from Tarnis.Varnol.Machines import FastMachine, Machine

MAX = 2147483647


def test_single_state_machine():
    m = Machine()
    m.new_initial_state("")
    fm = Detra.nfa_to_detra(m)
    assert fm.get_initial_state("")["action"] is None
    m = Machine()
    m.new_initial_state("").set_action(Actions.TEXT, 0)
    fm = Detra.nfa_to_detra(m)  # kept: a released FastMachine empties its states
    assert fm.get_initial_state("")["action"] is Actions.TEXT


def test_shared_initial_states_and_epsilon_cycles():
    m = Machine()
    a, b = m.new_initial_state("A"), m.new_initial_state("B")
    a.link_to(b)
    b.link_to(a)
    c = m.new_state()
    b.add_transition((97, 98), c)
    c.set_action(Actions.TEXT, 1)
    fm = Detra.nfa_to_detra(m)
    assert fm.get_initial_state("A") is fm.get_initial_state("B")
    assert a.epsilon_closure == {a, b} == b.epsilon_closure
    assert fm.get_initial_state("A")["a"]["action"] is Actions.TEXT
    again = Detra.nfa_to_detra(m)  # reuses the cached closures
    assert again.get_initial_state("A")["a"]["action"] is Actions.TEXT and len(again.states) == len(fm.states)


def test_priority_rule():
    m = Machine()
    start = m.new_initial_state("")
    hi, lo, lowest = m.new_state(), m.new_state(), m.new_state()
    for n in (hi, lo, lowest):
        start.add_transition((97, 98), n)
    hi.set_action(Actions.Return("hi"), 5)
    lo.set_action(Actions.Return("lo"), 4)
    lowest.set_action(Actions.Return("never"), -MAX)
    fm = Detra.nfa_to_detra(m)
    assert repr(fm.get_initial_state("")["a"]["action"]) == "Return('hi')"
    sm = Detra.StateMap(FastMachine())
    with pytest.raises(KeyError):
        sm.new_to_old({})


def test_gap_ranges_give_a_dead_state_and_else():
    m = Machine()
    s = m.new_initial_state("")
    t = m.new_state()
    t.set_action(Actions.TEXT, 1)
    s.add_transition((-MAX, 97), t)  # a complement of 'a'..'b'
    s.add_transition((99, MAX), t)
    fm = Detra.nfa_to_detra(m)
    init = fm.get_initial_state("")
    assert init["else"]["action"] is Actions.TEXT
    dead = init["a"]  # the gap 'a'..'b' leads to a state that accepts nothing and goes nowhere
    assert init["b"] is dead and dead["action"] is None and dead["else"] is None and "c" not in init
    out = io.StringIO()
    fm2 = Detra.nfa_to_detra(m, out)
    assert out.getvalue().startswith("\n===== State Mapping =====\n   State 1 <-- [S")
    assert out.getvalue().count("\n") == 2 + len(fm2.states)
    quiet = io.StringIO()
    Detra.nfa_to_detra(m, 0)
    assert quiet.getvalue() == ""


def test_epsilon_only_targets_and_empty_sets_are_not_transitions():
    m = Machine()
    s = m.new_initial_state("")
    e = m.new_state()
    s.link_to(e)
    s.transitions.add_set("eol", [])  # an empty target set
    fm = Detra.nfa_to_detra(m)
    assert len(fm.states) == 1 and fm.states[0]["eol"] is None


def test_deep_epsilon_chain_does_not_recurse():
    m = Machine()
    prev = first = m.new_initial_state("")
    for _ in range(200000):
        n = m.new_state()
        prev.link_to(n)
        prev = n
    prev.set_action(Actions.TEXT, 1)
    fm = Detra.nfa_to_detra(m)
    assert fm.get_initial_state("")["action"] is Actions.TEXT
    assert len(first.epsilon_closure) == 200001


class FakeMachine:
    def __init__(self, initial):
        self.initial_states = initial


@pytest.mark.parametrize("initial, error, message", [
    ({"": None}, TypeError, "None"),
    ({"": 5}, TypeError, "Cannot convert int to Tarnis.Varnol.Machines.Node"),
    (None, AttributeError, "items"),
])
def test_bad_machines(initial, error, message):
    with pytest.raises(error, match=message):
        Detra.nfa_to_detra(FakeMachine(initial))


def test_bad_epsilon_targets_and_destroyed_nodes():
    m = Machine()
    s = m.new_initial_state("")
    s.transitions.add("", None)
    with pytest.raises(TypeError, match="None"):
        Detra.nfa_to_detra(m)
    m = Machine()
    s = m.new_initial_state("")
    t = m.new_state()
    s.add_transition((97, 98), t)
    t.destroy()
    with pytest.raises(AttributeError):
        Detra.nfa_to_detra(m)
    with pytest.raises(TypeError, match="Cannot convert"):
        Detra.StateMap(Machine())
    with pytest.raises(AttributeError):
        Detra.StateMap(None).dump(io.StringIO())
