"""TransitionMap: the range list, special events, items, text forms, dumps and malformed input."""

import io

import pytest

from Tarnis.Varnol import Transitions
from Tarnis.Varnol.Transitions import TransitionMap

MAX = 2147483647


class S:
    def __init__(self, number):
        self.number = number

    def __repr__(self):
        return "S%d" % self.number


def map_list(m):
    """The map's list, read back through items() of a map whose lowest range is non-empty."""
    return [(k, sorted(v, key=lambda s: s.number)) for k, v in m.iteritems()]


def test_new_map():
    m = TransitionMap()
    assert str(m) == "[-inf,[],inf]+{}"
    assert list(m.iteritems()) == [] and m.get_epsilon() is None and m.check() is None
    out = io.StringIO()
    m.dump(out)
    assert out.getvalue() == ""
    assert TransitionMap.items is TransitionMap.__dict__["iteritems"]


def test_add_range_splits_and_copies_sets():
    s1, s2 = S(1), S(2)
    m = TransitionMap()
    m.add((97, 100), s1)
    assert str(m) == "[-inf,[],97,[S1],100,[],inf]+{}"
    assert list(m.items()) == [((97, 100), {s1})]
    m.add((98, 99), s2)  # divides 97..100; the parts hold distinct sets
    pairs = list(m.iteritems())
    assert pairs == [((97, 98), {s1}), ((98, 99), {s1, s2}), ((99, 100), {s1})]
    assert pairs[0][1] is not pairs[2][1]
    m.add((97, 97), s2)
    assert list(m.iteritems()) == pairs


def test_lowest_range_nonempty_lists_every_range():
    s1, s2 = S(1), S(2)
    m = TransitionMap()
    m.add((-MAX, 97), s1)
    m.add((100, 110), s2)
    assert list(m.iteritems()) == [((-MAX, 97), {s1}), ((97, 100), set()), ((100, 110), {s2}), ((110, MAX), set())]


def test_special_events_and_epsilon():
    from collections import namedtuple

    Pair = namedtuple("Pair", "a b")
    s1 = S(1)
    m = TransitionMap()
    m.add("", s1)
    m.add(Pair(1, 2), s1)  # a tuple subclass is a special event, not a range
    assert str(m) == "[-inf,[],inf]+{'': '[S1]', Pair(a=1, b=2): '[S1]'}"
    assert m.get_epsilon() == {s1}
    m.add_set("eol", [S(2), S(3)])
    assert {s.number for s in dict(m.iteritems())["eol"]} == {2, 3}
    empty = set()
    m2 = TransitionMap(None, {"bol": empty, "x": None})
    m2.add("bol", s1)
    assert empty == {s1}
    m2.add("x", s1)
    assert list(m2.iteritems()) == [("bol", {s1}), ("x", {s1})]


@pytest.mark.parametrize("event, message", [
    ((1, 2, 3), "too many values to unpack \\(expected 2\\)"),
    ((1,), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
])
def test_bad_range_events(event, message):
    with pytest.raises(ValueError, match=message):
        TransitionMap().add(event, S(1))


def test_code_conversion_errors_keep_the_map_meaning():
    m = TransitionMap()
    with pytest.raises(OverflowError):
        m.add((5, 2**40), S(1))
    assert str(m) == "[-inf,[],5,[],inf]+{}"  # the boundary at code0 stays
    with pytest.raises(TypeError, match="an integer is required"):
        m.add(("a", 3), S(1))

    class Int:
        def __int__(self):
            return 7

    m.add((Int(), 9), S(1))
    assert list(m.iteritems()) == [((7, 9), {m.get_epsilon() or next(iter(dict(m.iteritems())[(7, 9)]))})]


def test_constructor_rules():
    special = {}
    m = TransitionMap([], special)
    assert str(m) == "[-inf,[],inf]+{}"
    m.add("e", S(1))
    assert special == {}  # an empty dict given is not the one kept
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        TransitionMap((1, 2))
    with pytest.raises(TypeError, match="Expected dict, got list"):
        TransitionMap(None, [1])
    with pytest.raises(TypeError, match="Expected set, got list"):
        TransitionMap(None, {"e": [1]}).add("e", S(1))
    with pytest.raises(TypeError):
        type("Sub", (TransitionMap,), {})


@pytest.mark.parametrize("bad", [[1], [5, set()], [-MAX, set(), 3, set(), 1, set(), MAX], ["a", set(), "b"],
                                 [object(), 1, object(), 2, object()]])
def test_malformed_lists_raise_instead_of_crashing(bad):
    m = TransitionMap(list(bad))
    for event in ((0, 5), (10, 20), (-MAX, MAX)):
        try:
            m.add(event, S(1))
            list(m.iteritems())
            str(m)
            m.check()
        except (TypeError, IndexError, AttributeError, AssertionError, ValueError):
            pass


def test_fields_cleared_to_none():
    m = TransitionMap.__new__(TransitionMap)
    with pytest.raises(TypeError, match="has no len"):
        m.add((1, 2), S(1))
    with pytest.raises(TypeError, match="not subscriptable"):
        m.iteritems()
    with pytest.raises(AttributeError, match="'get'"):
        m.add("e", S(1))
    with pytest.raises(AttributeError, match="'get'"):
        m.get_epsilon()
    with pytest.raises(TypeError, match="has no len"):
        str(m)
    with pytest.raises(TypeError, match="not subscriptable"):
        m.check()


def test_dump_lines():
    m = TransitionMap()
    m.add((-MAX, 97), S(2))
    m.add((97, 98), S(1))
    m.add((98, 100), S(3))
    m.add("", S(4))
    out = io.StringIO()
    m.dump(out)
    assert out.getvalue() == ("      < 'a' --> [S2]\n      'a' --> [S1]\n      'b'..'c' --> [S3]\n"
                              "      empty --> [S4]\n")
    out = io.StringIO()
    for code0, code1 in ((300, 302), (98, MAX), (-MAX, MAX)):
        m.dump_range(code0, code1, {S(1)}, out)
    assert out.getvalue() == ("      chr(300)..chr(301) --> [S1]\n      > 'a' --> [S1]\n      any --> [S1]\n")
    assert [m.dump_char(c) for c in (10, 39, 0, 256, -1)] == ["'\\n'", '"\'"', "'\\x00'", "chr(256)", "chr(-1)"]
    assert Transitions.state_set_str(set()) == "[]"
    assert Transitions.state_set_str({S(3), S(1)}) in ("[S3,S1]", "[S1,S3]")


def test_check_reports_a_broken_map(capsys):
    m = TransitionMap([-MAX, set(), MAX, set(), 5])
    with pytest.raises(AssertionError):
        m.check()
    assert capsys.readouterr().out.startswith("[-inf,[],inf,[],5]")


def test_items_iterator_is_a_snapshot_of_boundaries():
    m = TransitionMap()
    s1 = S(1)
    m.add((10, 20), s1)
    it = m.iteritems()
    m.add((12, 14), S(2))
    (key, states), = list(it)
    assert key == (10, 20) and states == {s1}
