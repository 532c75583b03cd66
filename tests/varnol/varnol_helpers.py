"""Helpers of the Varnol tests: lexicons from rule lists, scanners over strings, odd streams."""

import io

from Tarnis.Varnol import Scanners
from Tarnis.Varnol.Lexicons import Lexicon


class OneCharStream:
    """Returns one character per read, as a slow pipe would."""

    def __init__(self, text):
        self.text, self.pos = text, 0

    def read(self, n):
        c = self.text[self.pos:self.pos + 1]
        self.pos += len(c)
        return c


def make_scanner(rules, text, stream_type=io.StringIO, name="src", **kw):
    lexicon = rules if isinstance(rules, Lexicon) else Lexicon(rules)
    return Scanners.Scanner(lexicon, stream_type(text), name, **kw)


def scan_all(scanner, limit=100000):
    """(token, position) pairs up to and including the end-of-input token."""
    out = []
    for _ in range(limit):
        token = scanner.read()
        out.append((token, scanner.position()))
        if token == (None, ""):
            return out
    raise AssertionError("scanner did not reach the end of input")


class EventLexicon:
    """A machine that takes exactly one event per token, to observe the event stream."""

    def __init__(self):
        from Tarnis.Varnol import Actions, Machines

        self.machine = Machines.FastMachine()
        self.start = self.machine.new_state(None)
        took = self.machine.new_state(Actions.TEXT)
        for key in ("bol", "eol", "eof", "else", "\n"):
            self.start[key] = took

    def get_initial_state(self, name):
        return self.start


def events(text, stream_type=io.StringIO, initial_pos=None):
    """(event, cur_pos, cur_line, cur_line_start) for every event, ending with the empty string."""
    scanner = Scanners.Scanner(EventLexicon(), stream_type(text), "n", initial_pos)
    out = []
    while True:
        out.append((scanner.cur_char, scanner.cur_pos, scanner.cur_line, scanner.cur_line_start))
        if scanner.cur_char == "" or len(out) > 4 * len(text) + 10:
            return out
        scanner.read()
