"""Regular expressions of the Varnol lexer package.

Each expression builds its fragment of a nondeterministic machine between two
nodes, through the Machine/Node interface only.  The scanner delivers a line
break as the events EOL, "\\n", BOL and the end of the input as EOL, EOF, so a
"\\n" in a character class is matched as EOL followed by "\\n", or as "\\n"
alone when an earlier token took the EOL; Eof matches EOL then EOF, and a BOL
is optional before every character or end of line that may follow a "\\n"
(a BOL stands only right after a line break, or at the start of a token, which
build_token leaves to the lexicon).  A token that ends with "\\n" thus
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
    """Base of the expressions: build(machine, start, end) adds the fragment.

    The expressions of this module build through _build(m, start, end, after_nl), where
    after_nl says whether the event before start may be a "\\n" (so that a BOL may come
    next), and answer nullable() and ends_nl() (whether a match may be empty, may end with
    "\\n").  An expression of another module only needs build; it is then taken to allow
    every BOL."""

    def build(self, m, start, end):
        self._build(m, start, end, True)

    def _build(self, m, start, end, after_nl):
        raise NotImplementedError

    def nullable(self):
        return True

    def ends_nl(self):
        return True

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


def _part(re, m, start, end, after_nl):
    """Builds a part of an expression."""
    if type(re).build is RE.build:
        re._build(m, start, end, after_nl)
    else:
        re.build(m, start, end)


def build_token(re, m, start, end):
    """Builds re as a whole token from start, the lexicon having allowed the BOL that may open it."""
    _part(re, m, start, end, False)


def _entries(m, start, after_nl):
    """start, and when a BOL may come first, a node reached from it on that (optional) BOL."""
    if not after_nl:
        return (start,)
    after_bol = m.new_state()
    start.add_transition(BOL, after_bol)
    return start, after_bol


def _merged(ranges):
    """Half-open ranges -> sorted, disjoint, non-adjacent ranges covering the same codes."""
    out = []
    for lo, hi in sorted(r for r in ranges if r[0] < r[1]):
        if out and lo <= out[-1][1]:
            if hi > out[-1][1]:
                out[-1][1] = hi
        else:
            out.append([lo, hi])
    return [tuple(r) for r in out]


class CharSet(RE):
    """Any single character whose code lies in one of the half-open ranges.

    The ranges are merged first, so a set given one character at a time builds the
    same machine as the same set given as ranges."""

    def __init__(self, ranges, text="CharSet"):
        self.ranges = _merged(ranges)
        self.text = text

    def _build(self, m, start, end, after_nl):
        entries = _entries(m, start, after_nl)
        for lo, hi in self.ranges:
            for s in entries:
                s.add_transition((lo, hi), end)
        if self.ends_nl():
            after_eol = m.new_state()
            for s in entries:
                s.add_transition(EOL, after_eol)
            after_eol.add_transition((_NL, _NL + 1), end)

    def nullable(self):
        return False

    def ends_nl(self):
        return any(lo <= _NL < hi for lo, hi in self.ranges)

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

    def _build(self, m, start, end, after_nl):
        for s in _entries(m, start, after_nl and self.event == EOL):
            s.add_transition(self.event, end)

    def nullable(self):
        return False

    def ends_nl(self):
        return False

    def __repr__(self):
        return {BOL: "Bol", EOL: "Eol", EOF: "Eof"}.get(self.event, repr(self.event))


Bol = _Special(BOL)
Eol = _Special(EOL)


class _Eof(RE):
    def _build(self, m, start, end, after_nl):
        mid = m.new_state()
        Eol._build(m, start, mid, after_nl)
        mid.add_transition(EOF, end)

    def nullable(self):
        return False

    def ends_nl(self):
        return False

    def __repr__(self):
        return "Eof"


Eof = _Eof()


class _Empty(RE):
    def _build(self, m, start, end, after_nl):
        start.link_to(end)

    def ends_nl(self):
        return False

    def __repr__(self):
        return "Empty"


Empty = _Empty()


class Seq(RE):
    def __init__(self, *res):
        self.res = res

    def _build(self, m, start, end, after_nl):
        if not self.res:
            start.link_to(end)
            return
        s = start
        for i, re in enumerate(self.res):
            t = end if i == len(self.res) - 1 else m.new_state()
            loop = _repeated_set(re) if i > 0 else None
            if loop is not None:
                # s is this sequence's own node, left by the part before with no way out yet: the
                # repetition loops on it, so a word's first character and its later ones reach one
                # state (no node of its own for the loop, which would be one more machine state).
                loop._build(m, s, s, after_nl or loop.ends_nl())
                s.link_to(t)
            else:
                _part(re, m, s, t, after_nl)
            after_nl = re.ends_nl() or (after_nl and re.nullable())
            s = t

    def nullable(self):
        return all(re.nullable() for re in self.res)

    def ends_nl(self):
        for re in reversed(self.res):
            if re.ends_nl():
                return True
            if not re.nullable():
                return False
        return False

    def __repr__(self):
        return "Seq(%s)" % ",".join(map(repr, self.res))


def _char_class(re):
    """The CharSet that re amounts to when it matches exactly one character of a set, else None."""
    while isinstance(re, Seq) and len(re.res) == 1:
        re = re.res[0]
    if isinstance(re, CharSet):
        return re
    if isinstance(re, Alt) and len(re.res) == 1:
        return _char_class(re.res[0])
    return None


def _repeated_set(re):
    """The CharSet that re repeats when re is Rep of a set, else None."""
    if type(re) is Opt and type(re.re) is Rep1:
        return _char_class(re.re.re)
    return None


class Alt(RE):
    """Either of the expressions.  Alternatives that each match one character of a set
    become one CharSet in the place of the first of them: the same language, with one
    machine state for the whole set instead of one per alternative."""

    def __init__(self, *res):
        folded, classes, at = [], [], None
        for re in res:
            cls = _char_class(re)
            if cls is None:
                folded.append(re)
            else:
                if at is None:
                    at = len(folded)
                    folded.append(None)
                classes.append(cls)
        if len(classes) == 1:
            folded[at] = classes[0]
        elif classes:
            merged = CharSet([r for c in classes for r in c.ranges])
            merged.text = "Alt(%s)" % ",".join(map(repr, classes)) if len(classes) <= 16 else \
                "CharSet(%d ranges)" % len(merged.ranges)
            folded[at] = merged
        self.res = tuple(folded)

    def _build(self, m, start, end, after_nl):
        # The alternatives end on end itself (no parts add ways out of the node they end on), so
        # matches of two alternatives that can go on alike reach one machine state.
        for re in self.res:
            s = m.new_state()
            start.link_to(s)
            _part(re, m, s, end, after_nl)

    def nullable(self):
        return any(re.nullable() for re in self.res)

    def ends_nl(self):
        return any(re.ends_nl() for re in self.res)

    def __repr__(self):
        return "Alt(%s)" % ",".join(map(repr, self.res))


class Rep1(RE):
    def __init__(self, re):
        self.re = re

    def _build(self, m, start, end, after_nl):
        s, t = m.new_state(), m.new_state()
        start.link_to(s)
        # A later round follows the end of an earlier one.
        _part(self.re, m, s, t, after_nl or self.re.ends_nl())
        t.link_to(s)
        t.link_to(end)

    def nullable(self):
        return self.re.nullable()

    def ends_nl(self):
        return self.re.ends_nl()

    def __repr__(self):
        return "Rep1(%r)" % (self.re,)


def Rep(re):
    return Opt(Rep1(re))


class Opt(RE):
    def __init__(self, re):
        self.re = re

    def _build(self, m, start, end, after_nl):
        _part(self.re, m, start, end, after_nl)
        start.link_to(end)

    def nullable(self):
        return True

    def ends_nl(self):
        return self.re.ends_nl()

    def __repr__(self):
        return "Opt(%r)" % (self.re,)


def Str(*strs):
    """Str('abc') matches the string; Str('a', 'b') either of them."""
    if len(strs) == 1:
        return Seq(*[Char(c) for c in strs[0]])
    if all(len(s) == 1 for s in strs):
        return Any("".join(strs))  # what the alternatives amount to (see Alt)
    return Alt(*[Str(s) for s in strs])
