"""The token lexicon: its identifier table, its machine written in other forms, and tokens against tokenize."""

import pytest

from Tarnis.Compiler import Jorvessa
from Tarnis.Varnol.Skellarn import CharSet, Str

from token_streams import comparable, normalise_scanner, normalise_tokenize, raw_scanner_tokens


def test_identifier_table_is_the_interpreters():
    start, cont = Jorvessa._identifier_classes()
    assert (start.ranges, cont.ranges) == tuple(map(list, Jorvessa.identifier_ranges()))


def same_machine(a, b):
    """Whether two lexicons' machines are the same up to the numbering of states: every initial state,
    every entry and every action correspond."""
    ma, mb = a.machine, b.machine
    assert sorted(ma.initial_states) == sorted(mb.initial_states)
    pairs, pending = {}, [(ma.initial_states[n], mb.initial_states[n]) for n in ma.initial_states]
    while pending:
        sa, sb = pending.pop()
        if id(sa) in pairs:
            assert pairs[id(sa)] is sb
            continue
        pairs[id(sa)] = sb
        assert sa.keys() == sb.keys()
        assert repr(sa["action"]) == repr(sb["action"])
        for key, ta in sa.items():
            tb = sb[key]
            if isinstance(ta, dict):
                assert isinstance(tb, dict), key
                pending.append((ta, tb))
            elif key not in ("number", "action"):
                assert ta is None and tb is None, key
    assert len({id(s) for s in pairs.values()}) == len(pairs)  # one to one
    return True


def chars_of(charset):
    return "".join(chr(c) for lo, hi in charset.ranges for c in range(lo, hi))


@pytest.fixture(scope="module")
def ranges_lexicon():
    return Jorvessa.make_lexicon()


@pytest.mark.parametrize("form", [
    lambda s: Str(*chars_of(s)),                                    # one alternative per character
    lambda s: CharSet([(ord(c), ord(c) + 1) for c in chars_of(s)]),  # one range per character
], ids=["alternatives", "unit-ranges"])
def test_identifier_sets_written_character_by_character_build_the_same_machine(ranges_lexicon, form):
    letter, namechar = Jorvessa._identifier_classes()
    assert same_machine(ranges_lexicon, Jorvessa.make_lexicon_with(form(letter), form(namechar)))


@pytest.mark.parametrize("source", [
    "f'{x:=10}'", "f'{x:==10}'", "f'{x!r:=^10}'", "t'{x:=10}'", "f'{(x:=10)}'", "f'{x[y:=1]}'",
    "f'{f\"{x:=3}\"}'", "f'{x:{y}=}'", "f'{x:{y:=2}}'", "(y := 5)\n", "x[a:=1]\n",
    "rb'' Rb'' bR'' BR'' br'' Br'' fR'' Rf'' tR'' rT'' u'' U''\n", "rbx fry ub tr_ rt2\n",
    "ñandú = π·2 + ℘ + x\u00b7y\n",
])
def test_tokens_match_tokenize(source):
    source = source.rstrip("\n") + "\n"
    ours = comparable(normalise_scanner(raw_scanner_tokens(source)))
    assert ours == comparable(normalise_tokenize(source))
