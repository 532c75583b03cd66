"""The scanner's compiled machine table against its forced slow path, the walk over the state dicts.

A state dict holding a key that is not a str cannot be compiled, so a lexicon whose states all hold
one is scanned by walking the dicts themselves.  Seeded lexicons and texts are scanned both ways,
with the state dicts changed between reads and, from token actions, during them; lexicons are made
and dropped one after another, so that new state dicts take the addresses of freed ones.  The
override checks of read and position are pitted against delegating overrides.
"""

import gc
import io
import random

import pytest

from Tarnis.Varnol import Actions, Scanners
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Skellarn import Any, Eol, Rep1, Str
from varnol_helpers import OneCharStream

ALPHABET = "abc"


def _rules(rng, changes):
    words = {"".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 4))) for _ in range(rng.randrange(2, 6))}
    rules = [(Str(w), rng.choice([w.upper(), Actions.TEXT, Actions.Call(changes)])) for w in sorted(words)]
    rules.append((Rep1(Any(ALPHABET)), "WORD"))
    rules.append((Rep1(Any(" \n")), Actions.IGNORE))
    rules.append((Eol, Actions.IGNORE))
    return rules


def _canonical_states(machine):
    """The states reachable from the initial ones, in an order that two machines built alike share
    (their lists of states need not be in the same order): breadth first, keys in sorted order."""
    order, seen = [], set()
    queue = [machine.initial_states[name] for name in sorted(machine.initial_states)]
    while queue:
        state = queue.pop(0)
        if id(state) in seen:
            continue
        seen.add(id(state))
        order.append(state)
        queue.extend(state[key] for key in sorted(k for k in state if isinstance(k, str))
                     if key not in ("action", "number") and isinstance(state[key], dict))
    return order


def _mutate(rng, machine):
    """One seeded change to the state dicts, chosen by position so that both machines get the same."""
    states = _canonical_states(machine)
    state = states[rng.randrange(len(states))]
    kind = rng.randrange(5)
    if kind == 0:
        state[rng.choice(ALPHABET)] = None  # blocked
    elif kind == 1:
        state.pop(rng.choice(ALPHABET), None)
    elif kind == 2:
        state[rng.choice(ALPHABET)] = states[rng.randrange(len(states))]
    elif kind == 3:
        state["else"] = states[rng.randrange(len(states))] if rng.random() < 0.5 else None
    elif state["action"] is not None:
        state["action"] = Actions.Return("CHANGED")


def _scan(seed, walk_dicts):
    rng = random.Random(seed)
    holder = {}

    def changes(scanner, text):
        if rng.random() < 0.5:
            _mutate(rng, holder["machine"])
        return f"call {text}"

    lexicon = Lexicon(_rules(rng, changes))
    holder["machine"] = lexicon.machine
    if walk_dicts:
        for state in lexicon.machine.states:
            state[1] = None  # never an input event; the table cannot be compiled
    text = "".join(rng.choice(ALPHABET + " \n") for _ in range(rng.randrange(5, 60)))
    scanner = Scanners.Scanner(lexicon, rng.choice([io.StringIO, OneCharStream])(text), "s")
    out = []
    try:
        while len(out) < 200:
            token = scanner.read()
            out.append((token, scanner.position(), scanner.cur_pos, scanner.cur_char, scanner.input_state))
            if token == (None, ""):
                break
            if rng.random() < 0.2:
                _mutate(rng, lexicon.machine)
    except Exception as e:  # noqa: BLE001 - the outcome compared
        out.append((type(e).__name__, scanner.cur_pos, scanner.cur_char))
    return out


@pytest.mark.parametrize("seed", range(40))
def test_table_against_the_walk_over_the_dicts(seed):
    assert _scan(seed, walk_dicts=False) == _scan(seed, walk_dicts=True)


def test_lexicons_made_and_dropped_in_turn():
    # Each lexicon's dicts are freed before the next is made, so addresses come back in use.
    for seed in range(60):
        fast = _scan(1000 + seed, walk_dicts=False)
        gc.collect()
        assert fast == _scan(1000 + seed, walk_dicts=True)
        gc.collect()


class Delegating(Scanners.Scanner):
    def read(self):
        return Scanners.Scanner.read(self)

    def position(self):
        return Scanners.Scanner.position(self)


@pytest.mark.parametrize("seed", range(4))
def test_override_checks_against_delegating_overrides(seed):
    rng = random.Random(seed)
    lexicon = Lexicon([(Rep1(Any(ALPHABET)), "W"), (Rep1(Any(" \n")), Actions.IGNORE), (Eol, Actions.IGNORE)])
    text = " ".join("".join(rng.choice(ALPHABET) for _ in range(3)) for _ in range(20))
    scanners = [Scanners.Scanner(lexicon, io.StringIO(text)), Delegating(lexicon, io.StringIO(text))]
    original = Scanners.Scanner.position
    try:
        for _ in range(15):
            # A replacement on the class itself is honoured for exact and derived scanners alike.
            if rng.random() < 0.4:
                Scanners.Scanner.position = rng.choice([original, lambda self: ("replaced", self.cur_pos, 0)])
            results = [(s.read(), s.get_position()) for s in scanners]
            assert results[0] == results[1]
    finally:
        Scanners.Scanner.position = original
