"""Regular expressions of the Varnol lexer package.

Each expression builds its fragment of a nondeterministic machine between two
nodes, through the Machine/Node interface only.  The scanner delivers a line
break as the events EOL, "\\n", BOL and the end of the input as EOL, EOF, so a
"\\n" in a character class is matched as EOL followed by "\\n", or as "\\n"
alone when an earlier token took the EOL; Eof matches EOL then EOF, and a BOL
is optional before every character or end of line (it can only stand after a
line break).  A token that ends with "\\n" thus
leaves the BOL to the next token, where Bol can match it.  Character codes
outside 0..0x10FFFF only appear in complements, which send both their lowest
range and their highest range to the same node.
"""

BOL = "bol"
EOL = "eol"
EOF = "eof"

maxint = 2147483647
_NL = 10


class RE:
    """Base of the expressions: build(machine, start, end) adds the fragment."""

    def build(self, m, start, end):
        raise NotImplementedError

    def __add__(self, other):
        return Seq(self, other)

    def __or__(self, other):
        return Alt(self, other)


def _runs(codes):
    """Sorted distinct codes -> half-open ranges."""
    ranges = []
    for c in sorted(set(codes)):
        if ranges and ranges[-1][1] == c:
            ranges[-1][1] = c + 1
        else:
            ranges.append([c, c + 1])
    return [tuple(r) for r in ranges]


def _entries(m, start):
    """start, and a node reached from it on an (optional) BOL."""
    after_bol = m.new_state()
    start.add_transition(BOL, after_bol)
    return start, after_bol


class CharSet(RE):
    """Any single character whose code lies in one of the half-open ranges."""

    def __init__(self, ranges, text="CharSet"):
        self.ranges = list(ranges)
        self.text = text

    def build(self, m, start, end):
        newline = False
        entries = _entries(m, start)
        for lo, hi in self.ranges:
            newline = newline or lo <= _NL < hi
            if lo < hi:
                for s in entries:
                    s.add_transition((lo, hi), end)
        if newline:
            after_eol = m.new_state()
            for s in entries:
                s.add_transition(EOL, after_eol)
            after_eol.add_transition((_NL, _NL + 1), end)

    def __repr__(self):
        return self.text


def Char(c):
    return CharSet([(ord(c), ord(c) + 1)], "Char(%r)" % c)


def Any(s):
    return CharSet(_runs(map(ord, s)), "Any(%r)" % s)


def AnyBut(s):
    ranges, lo = [], -maxint
    for a, b in _runs(map(ord, s)):
        ranges.append((lo, a))
        lo = b
    ranges.append((lo, maxint))
    return CharSet(ranges, "AnyBut(%r)" % s)


AnyChar = AnyBut("")


def Range(s1, s2=None):
    """Range('a', 'z') or Range('azAZ'): characters between pairs, inclusive."""
    if s2 is not None:
        pairs = [(s1, s2)]
    else:
        pairs = [(s1[i], s1[i + 1]) for i in range(0, len(s1), 2)]
    return CharSet(_runs(c for a, b in pairs for c in range(ord(a), ord(b) + 1)), "Range(%r)" % (pairs,))


class _Special(RE):
    def __init__(self, event):
        self.event = event

    def build(self, m, start, end):
        for s in _entries(m, start) if self.event == EOL else (start,):
            s.add_transition(self.event, end)

    def __repr__(self):
        return {BOL: "Bol", EOL: "Eol", EOF: "Eof"}.get(self.event, repr(self.event))


Bol = _Special(BOL)
Eol = _Special(EOL)


class _Eof(RE):
    def build(self, m, start, end):
        mid = m.new_state()
        Eol.build(m, start, mid)
        mid.add_transition(EOF, end)

    def __repr__(self):
        return "Eof"


Eof = _Eof()


class _Empty(RE):
    def build(self, m, start, end):
        start.link_to(end)

    def __repr__(self):
        return "Empty"


Empty = _Empty()


class Seq(RE):
    def __init__(self, *res):
        self.res = res

    def build(self, m, start, end):
        if not self.res:
            start.link_to(end)
            return
        s = start
        for i, re in enumerate(self.res):
            t = end if i == len(self.res) - 1 else m.new_state()
            re.build(m, s, t)
            s = t

    def __repr__(self):
        return "Seq(%s)" % ",".join(map(repr, self.res))


class Alt(RE):
    def __init__(self, *res):
        self.res = res

    def build(self, m, start, end):
        for re in self.res:
            s, t = m.new_state(), m.new_state()
            start.link_to(s)
            re.build(m, s, t)
            t.link_to(end)

    def __repr__(self):
        return "Alt(%s)" % ",".join(map(repr, self.res))


class Rep1(RE):
    def __init__(self, re):
        self.re = re

    def build(self, m, start, end):
        s, t = m.new_state(), m.new_state()
        start.link_to(s)
        self.re.build(m, s, t)
        t.link_to(s)
        t.link_to(end)

    def __repr__(self):
        return "Rep1(%r)" % (self.re,)


def Rep(re):
    return Opt(Rep1(re))


class Opt(RE):
    def __init__(self, re):
        self.re = re

    def build(self, m, start, end):
        self.re.build(m, start, end)
        start.link_to(end)

    def __repr__(self):
        return "Opt(%r)" % (self.re,)


def Str(*strs):
    """Str('abc') matches the string; Str('a', 'b') either of them."""
    if len(strs) == 1:
        return Seq(*[Char(c) for c in strs[0]])
    return Alt(*[Str(s) for s in strs])
