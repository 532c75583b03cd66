"""Scanner: the event stream, refills, positions, longest match, the token queue, states and overrides."""

import io

import pytest

from Tarnis.Varnol import Actions, Scanners
from Tarnis.Varnol.Lexicons import Lexicon, State
from Tarnis.Varnol.Skellarn import Any, AnyBut, AnyChar, CharSet, Eof, Eol, Rep, Rep1, Seq, Str
from Tarnis.Varnol.Vostrane import UnrecognizedInput
from varnol_helpers import OneCharStream, events, make_scanner, scan_all

SPACE = (Rep1(Any(" \n")), Actions.IGNORE)
END = (Eol, Actions.IGNORE)


@pytest.mark.parametrize("stream", [io.StringIO, OneCharStream])
@pytest.mark.parametrize("text, expected", [
    ("", [("bol", 0, 1, 0), ("eol", 0, 1, 0), ("eof", 0, 1, 0), ("", 0, 1, 0)]),
    ("a\nb", [("bol", 0, 1, 0), ("a", 0, 1, 0), ("eol", 1, 1, 0), ("\n", 1, 1, 0), ("bol", 2, 2, 2), ("b", 2, 2, 2),
              ("eol", 3, 2, 2), ("eof", 3, 2, 2), ("", 3, 2, 2)]),
    ("\r\n", [("bol", 0, 1, 0), ("\r", 0, 1, 0), ("eol", 1, 1, 0), ("\n", 1, 1, 0), ("bol", 2, 2, 2),
              ("eol", 2, 2, 2), ("eof", 2, 2, 2), ("", 2, 2, 2)]),
])
def test_event_stream(stream, text, expected):
    assert events(text, stream) == expected


def test_initial_position():
    lexicon = Lexicon([(Rep1(AnyBut(" \n")), "W"), SPACE, END])
    s = Scanners.Scanner(lexicon, io.StringIO("ab cd\nef"), "d", ("d", 10, 3))
    assert [p for _, p in scan_all(s)] == [("d", 10, 3), ("d", 10, 6), ("d", 11, 0), ("d", 11, 2)]


def test_long_tokens_across_refills():
    text = "x" * 5000 + " " + "y" * 9000 + "\n" + "z" * 4095
    lexicon = Lexicon([(Rep1(AnyBut(" \n")), "W"), SPACE, END])
    for stream in (io.StringIO, OneCharStream):
        s = Scanners.Scanner(lexicon, stream(text), "f")
        tokens = scan_all(s)
        assert [t for t, _ in tokens] == [("W", "x" * 5000), ("W", "y" * 9000), ("W", "z" * 4095), (None, "")]
        assert [p for _, p in tokens][:3] == [("f", 1, 0), ("f", 1, 5001), ("f", 2, 0)]


def test_buffer_after_refill_starts_at_the_token():
    text = "a" * 4999 + " " + "b" * 5000
    s = make_scanner([(Rep1(AnyBut(" ")), "W"), (Str(" "), Actions.IGNORE), END], text)
    s.read()
    assert s.read() == ("W", "b" * 5000)
    assert s.buf_start_pos == 5000 and s.buffer[0] == "b"


@pytest.mark.parametrize("rules, text, tokens", [
    ([(Str("a"), "A"), (Str("ab"), "AB")], "ab", [("AB", "ab", 0)]),
    ([(Str("a"), "A"), (Str("ab"), "AB"), (Str("c"), "C")], "ac", [("A", "a", 0), ("C", "c", 1)]),
    ([(Str("a"), "A"), (Str("abc"), "ABC"), (Str("b"), "B"), (Str("d"), "D")], "abd",
     [("A", "a", 0), ("B", "b", 1), ("D", "d", 2)]),
])
def test_longest_match_and_redelivery(rules, text, tokens):
    s = make_scanner(rules + [END], text)
    got = [(t[0], t[1], p[2]) for t, p in scan_all(s)[:-1]]
    assert got == tokens


def test_unrecognized_input():
    s = make_scanner([(Str("a"), "A"), END], "ab")
    assert s.read() == ("A", "a")
    with pytest.raises(UnrecognizedInput) as info:
        s.read()
    assert info.value.state_name == "" and info.value.scanner is s
    assert s.text == "a" and s.queue == []


def test_end_of_input_repeats_and_calls_eof():
    class Counting(Scanners.Scanner):
        eofs = 0

        def eof(self):
            self.eofs += 1

    s = Counting(Lexicon([(Str("a"), "A"), (Str("\n"), Actions.IGNORE), END]), io.StringIO("a\n"))
    assert s.read() == ("A", "a")
    assert [s.read() for _ in range(3)] == [(None, "")] * 3
    assert s.eofs == 3 and s.position() == ("", 2, 0)


def test_eof_pattern_then_a_further_read_is_unrecognized():
    s = make_scanner([(Str("a"), "A"), (Eof, "EOF")], "a")
    assert [s.read(), s.read()] == [("A", "a"), ("EOF", "")]
    with pytest.raises(UnrecognizedInput):
        s.read()


class Producer(Scanners.Scanner):
    def two_and_value(self, text):
        self.produce("P1")
        self.produce("P2", "explicit")
        return "V"

    def to_strings(self, text):
        self.begin("STR")

    def back(self, text):
        self.begin("")
        return "STRING_END"


def test_produce_queue_order_and_positions():
    lexicon = Lexicon([(Str("x"), Actions.Method("two_and_value")), SPACE, END])
    s = Producer(lexicon, io.StringIO(" x"))
    tokens = scan_all(s)
    assert [t for t, _ in tokens] == [("P1", "x"), ("P2", "explicit"), ("V", "x"), (None, "")]
    assert {p for _, p in tokens[:3]} == {("", 1, 1)}


def test_unread_and_produce_defaults():
    s = make_scanner([(Str("a"), "A"), END], "aa")
    assert s.read() == ("A", "a")
    s.produce("v")
    s.produce("w", None)
    assert s.queue == [(("v", "a"), ("src", 1, 0)), (("w", "a"), ("src", 1, 0))]
    s.queue = []
    assert s.read() == ("A", "a")
    s.produce("p1")
    s.produce("p2")
    s.queue.insert(0, (("u", "t"), ("elsewhere", 9, 9)))
    assert s.read() == ("u", "t") and s.position() == ("elsewhere", 9, 9)
    assert s.read() == ("p1", "a")


def test_begin_switches_state_for_following_tokens():
    lexicon = Lexicon([
        (Str('"'), Actions.Method("to_strings")), (Rep1(AnyBut('" \n')), "WORD"), SPACE, END,
        State("STR", [(Str('"'), Actions.Method("back")), (Rep1(AnyBut('"')), "BODY")]),
    ])
    s = Producer(lexicon, io.StringIO('ab "c d" e'))
    assert [t for t, _ in scan_all(s)] == [("WORD", "ab"), ("BODY", "c d"), ("STRING_END", '"'), ("WORD", "e"),
                                           (None, "")]
    assert s.state_name == ""
    s2 = make_scanner([(Str("a"), Actions.Begin("STR")), END, State("STR", [(Str("b"), "B"), END])], "ab")
    assert s2.read() == ("B", "b") and s2.state_name == "STR"


def test_else_versus_special_events():
    from Tarnis.Varnol import Machines

    fm = Machines.FastMachine()
    start, word = fm.new_state(), fm.new_state(Actions.TEXT)
    start["else"] = word
    start["bol"] = start
    word["else"] = word

    class Lex:
        def get_initial_state(self, name):
            return start

    s = Scanners.Scanner(Lex(), io.StringIO("xy"))
    assert s.read() == ("xy", "xy")  # stopped by EOL, which is present as None and does not fall to else
    assert s.cur_char == "eol"


def test_trace_output(capsys):
    s = make_scanner([(Str("a"), "A"), END], "a")
    s.trace = 1
    assert s.trace is True
    s.read()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("State ") and lines[0].endswith(", 1/0:'bol' -->")
    assert "blocked" in lines and any(l.startswith("Doing ") for l in lines)
    assert lines[-1].startswith("Scanner: read: Performing Return('A') ") and lines[-1].endswith(" 0:1")


def test_initial_position_and_property_rules():
    s = make_scanner([(Str("a"), "A"), END], "a")
    assert s.position() == ("", 0, 0) and s.start_line == 0 and s.get_position() == ("", 0, 0)
    for attr, value, word in (("buffer", type("S", (str,), {})("x"), "str"), ("queue", (), "list"),
                              ("last_token_position_tuple", [], "tuple"), ("text", 1, "str")):
        with pytest.raises(TypeError, match="Expected %s" % word):
            setattr(s, attr, value)
    del s.lexicon
    assert s.lexicon is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del s.cur_pos
    with pytest.raises(OverflowError, match="value too large to convert to long"):
        s.input_state = 2**31
    with pytest.raises(TypeError, match="an integer is required"):
        s.input_state = "1"
    s.cur_pos = True
    assert s.cur_pos == 1
    assert Scanners.Scanner.__basicsize__ == 184


def test_python_subclass_overrides_are_honoured():
    class Sub(Scanners.Scanner):
        def position(self):
            return ("over", 1, 2)

        def read(self):
            return ("overridden", "")

    s = Sub(Lexicon([(Str("a"), "A"), END]), io.StringIO("a"))
    assert s.get_position() == ("over", 1, 2)
    assert Scanners.Scanner.position(s) == ("", 0, 0)
    assert Scanners.Scanner.read(s) == ("A", "a")
    assert s.read() == ("overridden", "")

    class BadPosition(Scanners.Scanner):
        def position(self):
            return [1]

    with pytest.raises(TypeError, match="Expected tuple, got list"):
        BadPosition(Lexicon([END]), io.StringIO("")).get_position()


def test_a_replacement_on_the_class_is_honoured_by_its_c_level_calls(monkeypatch):
    s = Scanners.Scanner(Lexicon([(Str("a"), "A"), END]), io.StringIO("a"))
    assert s.get_position() == ("", 0, 0)
    monkeypatch.setattr(Scanners.Scanner, "position", lambda self: ("replaced", 7, 8))
    assert s.get_position() == ("replaced", 7, 8)
    monkeypatch.undo()
    assert s.get_position() == ("", 0, 0)


def test_bol_and_eof_patterns():
    from Tarnis.Varnol.Skellarn import Bol, Seq

    rules = [(Seq(Bol, Str("x")), "LX"), (Str("x"), "X"), SPACE, (Eof, "END")]
    s = make_scanner(rules, "x x\nx \n x\n")
    assert [t for t, _ in scan_all_until(s, "END")] == [("LX", "x"), ("X", "x"), ("LX", "x"), ("X", "x"),
                                                         ("END", "")]
    s = make_scanner([(Seq(Str("a"), Str("\n"), Eof), "A_AT_END"), END], "a\n")
    assert s.read() == ("A_AT_END", "a\n")


def scan_all_until(scanner, last):
    out = []
    while not out or out[-1][0][0] != last:
        out.append((scanner.read(), scanner.position()))
    return out


def test_action_that_replaces_the_queue():
    calls = []

    class Sub(Scanners.Scanner):
        def act(self, text):
            calls.append(text)
            if len(calls) > 3:
                raise RuntimeError("read kept scanning after a token was queued")
            self.queue = []
            self.produce("produced")
            return "returned"

    s = Sub(Lexicon([(Str("a"), Actions.Method("act")), (Eol, Actions.IGNORE)]), io.StringIO("aa"))
    assert [s.read(), s.read(), s.read(), s.read()] == [
        ("produced", "a"), ("returned", "a"), ("produced", "a"), ("returned", "a")]
    assert s.read() == (None, "") and calls == ["a", "a"]


@pytest.mark.parametrize("rules, tokens", [
    ([(Seq(AnyChar, Eol), "X")], [("X", "a"), ("X", "\n")]),
    ([(Seq(Str("a"), Eol), "A"), (Str("\n"), "NL")], [("A", "a"), ("NL", "\n")]),
])
def test_line_feed_after_a_token_that_took_the_end_of_line(rules, tokens):
    s = make_scanner(rules + [(Eol, Actions.IGNORE)], "a\n")
    assert [t for t, _ in scan_all(s)] == tokens + [(None, "")]


def _states_with(machine, key):
    return [s for s in machine.states if key in s]


MUTATIONS = {
    "entry blocked": lambda m: [s.__setitem__("b", None) for s in _states_with(m, "b")],
    "entry removed": lambda m: [s.__delitem__("b") for s in _states_with(m, "b")],
    "else added": lambda m: [s.__setitem__("else", m.get_initial_state("")) for s in m.states if s["action"]],
    "state cleared": lambda m: _states_with(m, "b")[0].clear(),
    "key not text": lambda m: m.get_initial_state("").__setitem__(1, None),
    "action replaced": lambda m: [s.__setitem__("action", Actions.Return("Z")) for s in m.states if s["action"]],
}


def _outcome(lexicon, text, trace, stream_type, capsys):
    s = Scanners.Scanner(lexicon, stream_type(text))
    s.trace = trace  # a traced run walks the dicts themselves
    out = []
    try:
        while (token := s.read()) != (None, "") and len(out) < 50:
            out.append((token, s.position()))
    except Exception as e:  # noqa: BLE001 - the outcome compared
        out.append(type(e).__name__)
    capsys.readouterr()
    return out


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("during_scan", [False, True])
def test_changed_state_dicts_scan_as_the_dicts_say(mutation, during_scan, capsys):
    text = "ab a\nabx b"
    results = []
    for trace in (False, True):
        lexicon = Lexicon([(Str("ab"), "AB"), (Str("a"), "A"), (Any(" \n"), Actions.IGNORE), (Eol, Actions.IGNORE)])
        first = _outcome(lexicon, text, False, io.StringIO, capsys)  # the first use compiles the machine
        assert first[:2] == [(("AB", "ab"), ("", 1, 0)), (("A", "a"), ("", 1, 3))]
        change = lambda: MUTATIONS[mutation](lexicon.machine)  # noqa: E731

        class Changing(OneCharStream):
            def read(self, n):
                if self.pos == 3:
                    change()
                return super().read(n)

        if not during_scan:
            change()
        results.append(_outcome(lexicon, text, trace, Changing if during_scan else io.StringIO, capsys))
    assert results[0] == results[1]
    assert results[0] != first or mutation == "key not text"


def test_characters_beyond_latin1_scan_as_the_dicts_say(capsys):
    # Ranges written out character by character, overlapping in part, on both sides of 256.
    word = CharSet([(0x61, 0x7B), (0x100, 0x2000), (0x3000, 0x3001)])
    rules = [(Rep1(word), "W"), (Seq(CharSet([(0x1F00, 0x2100)]), Str("!")), "V"), (AnyBut(" \n"), "O"),
             (Rep1(Any(" \n")), Actions.IGNORE), END]
    text = "a\u00ff\u0100\u1fff\u2000 \u1f00! \u20ff! x\u3000\u3001\U0001F600\n"
    expected = [("W", "a"), ("O", "\u00ff"), ("W", "\u0100\u1fff"), ("O", "\u2000"), ("V", "\u1f00!"),
                ("V", "\u20ff!"), ("W", "x\u3000"), ("O", "\u3001"), ("O", "\U0001F600"), (None, "")]
    lexicon = Lexicon(rules)
    for trace in (False, True):  # a traced run walks the dicts themselves
        s = make_scanner(lexicon, text)
        s.trace = trace
        assert [t for t, _ in scan_all(s)] == expected
    capsys.readouterr()
