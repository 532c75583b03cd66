"""Skellarn's expressions: character sets in any writing give one machine; a BOL only where one can come."""

import pytest

from Tarnis.Varnol import Actions
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Skellarn import Alt, Any, AnyChar, CharSet, Eol, Opt, Rep, Rep1, Seq, Str

from varnol_helpers import make_scanner, scan_all


def test_char_set_ranges_are_merged():
    assert CharSet([(5, 6), (1, 3), (3, 5), (10, 10), (2, 4), (20, 30), (21, 25)]).ranges == [(1, 6), (20, 30)]


def test_alternatives_of_single_characters_become_one_set():
    alt = Alt(Str("a"), Str("cd"), Any("xb"), Seq(Str("c")), Str("y", "z"))
    sets = [re for re in alt.res if isinstance(re, CharSet)]
    assert len(alt.res) == 2 and len(sets) == 1
    assert sets[0].ranges == [(ord("a"), ord("d")), (ord("x"), ord("{"))]


def machine_shape(lexicon):
    return len(lexicon.machine.states), sorted(len(s) for s in lexicon.machine.states)


@pytest.mark.parametrize("word", [
    Any("abcxyz"), Str(*"abcxyz"), CharSet([(ord(c), ord(c) + 1) for c in "zyxcba"]), Alt(Any("abc"), Str("x", "y", "z")),
])
def test_one_set_in_any_writing_gives_one_machine(word):
    reference = Lexicon([(Rep1(CharSet([(97, 100), (120, 123)])), "W"), (Str("x="), "XEQ")])
    assert machine_shape(Lexicon([(Rep1(word), "W"), (Str("x="), "XEQ")])) == machine_shape(reference)


def test_a_bol_is_taken_only_at_a_token_start_or_after_a_line_feed():
    lexicon = Lexicon([(Str("ab"), "AB"), (Seq(Str("x\n"), Str("y")), "XY"), (Any("\n"), Actions.IGNORE),
                       (Eol, Actions.IGNORE)])
    initial = lexicon.get_initial_state("")
    assert initial["bol"] is initial
    assert initial["a"]["bol"] is None  # after "a" no line can start
    after_line_feed = initial["x"]["eol"]["\n"]
    assert after_line_feed["bol"]["y"]["action"] is not None
    assert [t for t, _ in scan_all(make_scanner(lexicon, "ab\nx\nyab"))] == [
        ("AB", "ab"), ("XY", "x\ny"), ("AB", "ab"), (None, "")]


def test_a_token_may_run_over_line_starts():
    s = make_scanner([(Rep1(AnyChar), "ALL"), (Eol, Actions.IGNORE)], "a\n\nb\n")
    assert [t for t, _ in scan_all(s)] == [("ALL", "a\n\nb\n"), (None, "")]


def test_a_repeated_set_after_the_first_part_loops_on_one_state():
    word = (Seq(Any("ab"), Rep(Any("ab0"))), "W")
    # Rep first in an optional part: looping there would let "xaa" be one token.
    optional = (Seq(Str("x"), Opt(Seq(Rep(Any("a")), Str("b")))), "X")
    lexicon = Lexicon([word, optional, (Str("a"), "A"), (Str(" "), Actions.IGNORE), (Eol, Actions.IGNORE)])
    initial = lexicon.get_initial_state("")
    assert initial["b"]["0"] is initial["b"]["a"] is initial["b"]  # ("a" alone is a token of its own)
    tokens = [t for t, _ in scan_all(make_scanner(lexicon, "ab0a xaa xaab"))]
    assert tokens == [("W", "ab0a"), ("X", "x"), ("W", "aa"), ("X", "xaab"), (None, "")]


def test_alternatives_that_go_on_alike_reach_one_state():
    lexicon = Lexicon([(Seq(Alt(Str("ab"), Str("ba"), Rep1(Str("c"))), Str("!")), "X"), (Eol, Actions.IGNORE)])
    initial = lexicon.get_initial_state("")
    assert initial["a"]["b"] is initial["b"]["a"]
    assert [t for t, _ in scan_all(make_scanner(lexicon, "ab!ba!ccc!"))] == [
        ("X", "ab!"), ("X", "ba!"), ("X", "ccc!"), (None, "")]
