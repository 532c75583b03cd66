"""Random small regular expressions: the DFA scanner against Python's re and against an NFA simulation."""

import io
import re

from hypothesis import HealthCheck, given, settings, strategies as st

from Tarnis.Varnol import Actions, Machines, Scanners
from Tarnis.Varnol import Skellarn as K
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Vostrane import UnrecognizedInput

ALPHABET = "ab\n"


def leaf():
    chars = st.text(ALPHABET, min_size=1, max_size=2)
    return st.one_of(
        st.text(ALPHABET, min_size=1, max_size=3).map(lambda s: (K.Str(s), re.escape(s))),
        chars.map(lambda s: (K.Any(s), "[%s]" % re.escape(s))),
        chars.map(lambda s: (K.AnyBut(s), "[^%s]" % re.escape(s))),
        st.just((K.AnyChar, "(?s:.)")),
        st.just((K.Range("ab"), "[a-b]")),
    )


def combine(children):
    pair = st.tuples(children, children)
    return st.one_of(
        pair.map(lambda p: (K.Seq(p[0][0], p[1][0]), "(?:%s)(?:%s)" % (p[0][1], p[1][1]))),
        pair.map(lambda p: (K.Alt(p[0][0], p[1][0]), "(?:%s|%s)" % (p[0][1], p[1][1]))),
        children.map(lambda c: (K.Rep(c[0]), "(?:%s)*" % c[1])),
        children.map(lambda c: (K.Rep1(c[0]), "(?:%s)+" % c[1])),
        children.map(lambda c: (K.Opt(c[0]), "(?:%s)?" % c[1])),
    )


regexps = st.recursive(leaf(), combine, max_leaves=5).filter(lambda r: re.fullmatch(r[1], "") is None)


def expected_tokens(patterns, text):
    """Longest prefix any pattern fully matches; the earliest pattern wins ties."""
    out, pos = [], 0
    while pos < len(text):
        rest = text[pos:]
        for length in range(len(rest), 0, -1):
            winners = [i for i, p in enumerate(patterns) if re.fullmatch(p, rest[:length])]
            if winners:
                out.append((winners[0], rest[:length]))
                pos += length
                break
        else:
            return out, "unrecognized"
    return out, "end"


def scanned_tokens(lexicon, text):
    scanner = Scanners.Scanner(lexicon, io.StringIO(text))
    out = []
    try:
        while True:
            token = scanner.read()
            if token == (None, ""):
                return out, "end"
            out.append(token)
    except UnrecognizedInput:
        return out, "unrecognized"


def input_events(text):
    """The scanner's event stream as (event, position) pairs."""
    out = [(K.BOL, 0)]
    for i, c in enumerate(text):
        if c == "\n":
            out += [(K.EOL, i), ("\n", i), (K.BOL, i + 1)]
        else:
            out.append((c, i))
    return out + [(K.EOL, len(text)), (K.EOF, len(text))]


def nfa_tokens(nfa, text):
    """Longest match by simulating the Machine's nodes directly (closures, ranges, special events)."""

    def closure(nodes):
        seen, stack = set(), list(nodes)
        while stack:
            n = stack.pop()
            if n not in seen:
                seen.add(n)
                stack.extend(n.transitions.get_epsilon() or ())
        return seen

    def step(nodes, event):
        out = set()
        for n in nodes:
            for key, targets in n.transitions.items():
                if type(key) is tuple:
                    hit = len(event) == 1 and event not in (K.BOL, K.EOL, K.EOF) and key[0] <= ord(event) < key[1]
                else:
                    hit = key == event
                if hit:
                    out |= targets
        return closure(out)

    def best(nodes):
        accepting = [n for n in nodes if n.action_priority > Machines.LOWEST_PRIORITY]
        return max(accepting, key=lambda n: n.action_priority).action if accepting else None

    events = input_events(text)
    out, i = [], 0
    while True:
        nodes, j, match = closure([nfa.initial_states[""]]), i, None
        while True:
            action = best(nodes)
            if action is not None:
                match = (action, j)
            if j >= len(events) or not nodes:
                break
            nodes = step(nodes, events[j][0])
            j += 1
        if match is None:
            return out, "end" if events[i][0] == K.EOF else "unrecognized"
        action, j = match
        start = events[i][1]
        end = events[j][1] if j < len(events) else len(text)
        if action is not Actions.IGNORE:
            out.append((action, text[start:end]))
        if j >= len(events):
            return out, "end"
        i = j


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
@given(st.lists(regexps, min_size=1, max_size=3), st.lists(st.text(ALPHABET, max_size=12), min_size=1, max_size=4))
def test_scanner_agrees_with_re_and_the_nfa(rules, texts):
    patterns = [p for _, p in rules]
    lexicon = Lexicon([(r, i) for i, (r, _) in enumerate(rules)] + [(K.Eol, Actions.IGNORE)])
    for text in texts:
        got = scanned_tokens(lexicon, text)
        assert got == expected_tokens(patterns, text), (patterns, text)
        simulated, how = nfa_tokens(lexicon.nfa, text)
        assert ([(_value(a), t) for a, t in simulated], how) == got


def _value(action):
    """The token value a Return action gives (read through its text form, since fields are private)."""
    return eval(repr(action)[len("Return("):-1])


def test_priorities_decide_ties_both_ways():
    word, keyword = K.Rep1(K.Any("ab")), K.Str("ab")
    for rules, winner in (([keyword, word], 0), ([word, keyword], 0)):
        lexicon = Lexicon([(r, i) for i, r in enumerate(rules)] + [(K.Eol, Actions.IGNORE)])
        assert scanned_tokens(lexicon, "ab") == ([(winner, "ab")], "end")
        assert scanned_tokens(lexicon, "aba")[0][0][1] == "aba"  # longer beats higher priority
