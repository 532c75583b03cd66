"""Machine, Node and FastMachine: numbering, priorities, transitions, dumps, finalisers."""

import gc
import io
import subprocess
import sys

import pytest

from Tarnis.Varnol import Actions, Machines
from Tarnis.Varnol.Machines import FastMachine, Machine, Node

LOW = -2147483647


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_machine_numbering_and_initial_states():
    m = Machine()
    assert (m.states, m.initial_states, m.next_state_number) == ([], {}, 1)
    n1 = m.new_initial_state("INIT")
    assert n1.number == 1 and m.states == [n1] and m.initial_states == {"INIT": n1} and m.next_state_number == 2
    n2 = m.new_state()
    m.make_initial_state("INIT", n2)
    assert m.get_initial_state("INIT") is n2
    with pytest.raises(KeyError) as info:
        m.get_initial_state(("a", "b"))
    assert info.value.args == (("a", "b"),)
    with pytest.raises(TypeError):
        Machine(1)
    assert Machines.LOWEST_PRIORITY == LOW
    assert (Machine.__basicsize__, Node.__basicsize__, FastMachine.__basicsize__) == (48, 56, 56)


def test_node_priorities():
    a, b = Actions.Return("a"), Actions.Return("b")
    n = Node()
    assert (n.number, n.action_priority, n.get_action(), n.is_accepting()) == (0, LOW, None, False)
    n.set_action(a, LOW)
    assert not n.is_accepting()
    n.set_action(a, 5)
    n.set_action(b, 5)
    assert n.get_action() is a and n.get_action_priority() == 5
    n.set_action(b, 6)
    assert n.get_action() is b and n.action_priority == 6
    with pytest.raises(TypeError):
        n.set_action("not an action", 7)
    assert n.get_action() is b
    with pytest.raises(OverflowError):
        n.set_action(a, 2**40)
    assert n.get_action() is a and n.action_priority == 6  # the action is stored before the priority


def test_node_order_hash_and_closure_field():
    m = Machine()
    nodes = [m.new_state() for _ in range(3)]
    assert sorted(reversed(nodes)) == nodes and str(nodes[2]) == "State 3"
    assert nodes[1] > nodes[0] and 0 <= hash(nodes[0]) <= 2147483647
    twin = Node()
    assert twin != Node() and not (twin == Node())
    with pytest.raises(TypeError):
        nodes[0] <= nodes[1]
    with pytest.raises(TypeError, match="Expected set, got list"):
        twin.epsilon_closure = []
    twin.epsilon_closure = {twin}
    del twin.epsilon_closure
    assert twin.epsilon_closure is None
    nodes[0].link_to(nodes[1])
    assert nodes[0].transitions.get_epsilon() == {nodes[1]}
    with pytest.raises(TypeError):
        type("Sub", (Node,), {})


def test_lowest_priority_global_is_read_at_construction():
    saved = Machines.LOWEST_PRIORITY
    try:
        Machines.LOWEST_PRIORITY = -5
        assert Node().action_priority == -5
        del Machines.LOWEST_PRIORITY
        with pytest.raises(NameError, match="LOWEST_PRIORITY"):
            Node()
    finally:
        Machines.LOWEST_PRIORITY = saved


def test_machine_dump():
    m = Machine()
    m.new_initial_state("start")
    n2 = m.new_state()
    n2.set_action(Actions.Return("A"), 3)
    out = io.StringIO()
    m.dump(out)
    assert out.getvalue() == ("Varnol.Machine:\n   Initial states:\n      'start': 1\n   State 1:\n   State 2:\n"
                              "      Return('A') [priority 3]\n")


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_released_machine_hollows_its_nodes():
    m = Machine()
    a, b = m.new_state(), m.new_state()
    a.link_to(b)
    a.set_action(Actions.TEXT, 1)
    del m
    gc.collect()
    assert (a.transitions, a.action, a.epsilon_closure, a.number) == (None, None, None, 1)
    with pytest.raises(AttributeError):
        a.add_transition("x", b)  # a destroyed node refuses, it does not crash


def test_fast_machine_states_and_transitions():
    fm = FastMachine()
    s = fm.new_state()
    assert s == {"": None, "bol": None, "eol": None, "eof": None, "else": None, "number": 1, "action": None}
    assert list(s) == ["", "bol", "eol", "eof", "else", "number", "action"] and fm.next_number == 2
    t = fm.new_state(Actions.TEXT)
    assert t["action"] is Actions.TEXT
    fm.add_transitions(s, (97, 100), t)
    assert [k for k in s if s[k] is t] == ["a", "b", "c"]
    fm.add_transitions(s, (-2147483647, 10), t)
    fm.add_transitions(s, (120, 2147483647), t)
    fm.add_transitions(s, (5, 5), t)
    fm.add_transitions(s, "bol", t)
    assert s["else"] is t and s["bol"] is t and "x" not in s and "\x05" not in s
    with pytest.raises(TypeError, match="state"):
        fm.add_transitions([], "bol", t)
    with pytest.raises(ValueError):
        fm.add_transitions(s, (1, 2, 3), t)
    with pytest.raises(ValueError):
        fm.add_transitions(s, (0x10FFFE, 0x110001), t)
    assert chr(0x10FFFF) in s  # the lower codes were stored first
    fm.make_initial_state("", s)
    assert fm.get_initial_state("") is s
    with pytest.raises(KeyError):
        fm.get_initial_state("none")


def test_states_share_one_key_object_per_character():
    machines = [FastMachine(), FastMachine()]
    states = [fm.new_state() for fm in machines for _ in range(2)]
    for s in states:
        machines[0].add_transitions(s, (0x3040, 0x3043), s)
    keys = [[k for k in s if len(k) == 1] for s in states]
    assert keys[0] == ["\u3040", "\u3041", "\u3042"]
    assert all(a is b for other in keys[1:] for a, b in zip(keys[0], other))


def test_shared_keys_go_with_the_last_machine():
    # In a process of its own, where no other machine holds them.
    script = (
        "import sys\n"
        "from Tarnis.Varnol.Machines import FastMachine\n"
        "fm = FastMachine(); s = fm.new_state(); fm.add_transitions(s, (0x3040, 0x3041), s)\n"
        "key = next(k for k in s if k == '\\u3040'); held = sys.getrefcount(key)\n"
        "del fm, s\n"
        "print(held - sys.getrefcount(key))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["2"]  # the state's entry and the machine's shared key


def test_chars_to_ranges_and_texts():
    fm = FastMachine()
    chars = ["c", "a", "b", "x"]
    assert fm.chars_to_ranges(chars) == (("a", "c"), ("x", "x")) and chars == ["a", "b", "c", "x"]
    assert fm.chars_to_ranges([]) == ()
    assert fm.chars_to_ranges(["a", "a", "b"]) == (("a", "a"), ("a", "b"))
    with pytest.raises(TypeError):
        fm.chars_to_ranges(("a",))
    with pytest.raises(ValueError, match="got length 2"):
        fm.chars_to_ranges(["ab"])
    assert fm.range_to_string(("a", "a")) == "'a'" and fm.range_to_string(("a", "c")) == "'a'..'c'"
    assert fm.ranges_to_string((("a", "c"), ("x", "x"))) == "'a'..'c','x'"


def test_fast_machine_dump():
    fm = FastMachine()
    s1, s3, s4 = fm.new_state(), fm.new_state(), fm.new_state(Actions.TEXT)
    fm.make_initial_state("start", s1)
    for c in "abcx":
        fm.add_transitions(s1, (ord(c), ord(c) + 1), s4)
    fm.add_transitions(s1, (-2147483647, 0), s3)
    out = io.StringIO()
    fm.dump(out)
    assert out.getvalue() == ("Varnol.FastMachine:\n   Initial states:\n      'start': 1\n   State 1:\n"
                              "      'a'..'c','x' --> State 3\n      else --> State 2\n   State 2:\n   State 3:\n"
                              "      TEXT\n")


def test_released_fast_machine_clears_states():
    fm = FastMachine()
    s = fm.new_state()
    del fm
    gc.collect()
    assert s == {}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_fields_cleared_to_none_raise():
    m = Machine.__new__(Machine)
    with pytest.raises(AttributeError, match="append"):
        m.new_state()
    with pytest.raises(TypeError, match="not subscriptable"):
        m.make_initial_state("x", 1)
    fm = FastMachine.__new__(FastMachine)
    with pytest.raises(AttributeError, match="copy"):
        fm.new_state()
    with pytest.raises(AttributeError, match="items"):
        fm.dump(io.StringIO())
    with pytest.raises(AttributeError, match="items"):
        FastMachine().dump_transitions(None, io.StringIO())


class _ListPairs:
    """A state mapping whose items() are lists, each emptied by its key's __len__."""

    class Key(str):
        def __len__(self):
            self.pair.clear()
            return str.__len__(self)

    def __init__(self, *keys):
        self.keys = keys

    def items(self):
        for k in self.keys:
            key = self.Key("".join(k))
            pair = [key, {"number": 1}]
            key.pair = pair
            del key
            yield pair


def test_dump_transitions_survives_a_key_that_empties_its_pair():
    out = io.StringIO()
    FastMachine().dump_transitions(_ListPairs("a", "b", "eol", "else"), out)
    assert out.getvalue() == "      eol --> State 1\n      else --> State 1\n"


def test_finaliser_reports_to_unraisable_hook(monkeypatch):
    import sys

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, u.object)))
    m = Machine.__new__(Machine)  # states is None
    del m
    gc.collect()
    assert seen == [(TypeError, "Tarnis.Varnol.Machines.Machine.__del__")]


def test_dropping_a_long_chain_of_bare_nodes():
    head = prev = Node()
    for _ in range(300000):
        n = Node()
        prev.link_to(n)
        prev = n
    del prev, n
    del head  # deallocation must not exhaust the C stack
    gc.collect()
