"""Generated programs against tokenize, and random next/peek/put_back/tentative-scan scripts against a model."""

import ast

from hypothesis import assume, given, settings, strategies as st

from Tarnis.Compiler import Vostrane
from Tarnis.Compiler.Scanning import tentatively_scan

from conftest import make_scanner
from token_streams import comparable, normalise_scanner, normalise_tokenize, raw_scanner_tokens

# --- generated programs --------------------------------------------------------

names = st.sampled_from(["a", "b", "x1", "_y", "über", "value"])
numbers = st.sampled_from(["0", "1_000", "0x_1f", "3.5", ".5e-3", "2j", "0b1"])


@st.composite
def fstrings(draw, depth=0, quote="'"):
    prefix = draw(st.sampled_from(["f", "F", "rf", "t", "fR"]))
    parts = []
    for _ in range(draw(st.integers(0, 3))):
        kind = draw(st.sampled_from(["text", "braces", "field", "spec", "nested"] if depth < 1 else
                                    ["text", "braces", "field", "spec"]))
        if kind == "text":
            parts.append(draw(st.sampled_from(["ab", " ", "x y", "%d"])))
        elif kind == "braces":
            parts.append(draw(st.sampled_from(["{{", "}}", "{{}}"])))
        elif kind == "field":
            parts.append("{ %s}" % draw(expressions(depth + 1, quote)))  # "{{" would be a literal brace
        elif kind == "spec":
            parts.append("{%s:%s}" % (draw(names), draw(st.sampled_from([">10", "{w}", "x{w}y", ".{p}f", ""]))))
        else:
            inner = '"' if quote == "'" else "'"
            parts.append("{%s}" % draw(fstrings(depth + 1, inner)))
    return prefix + quote + "".join(parts) + quote


@st.composite
def expressions(draw, depth=0, quote="'"):
    choice = draw(st.integers(0, 5 if depth < 2 else 1))
    if choice == 0:
        return draw(names)
    if choice == 1:
        return draw(numbers)
    if choice == 2:
        return "%s %s %s" % (draw(expressions(depth + 1, quote)), draw(st.sampled_from(["+", "**", "<=", "!=", "//"])),
                             draw(expressions(depth + 1, quote)))
    if choice == 3:
        items = draw(st.lists(expressions(depth + 1, quote), max_size=3))
        joiner = draw(st.sampled_from([", ", ",\n    ", " ,\n"]))
        opening, closing = draw(st.sampled_from([("(", ")"), ("[", "]"), ("{", "}")]))
        return opening + joiner.join(items) + closing
    if choice == 4:
        return "%s[%s:%s]" % (draw(names), draw(expressions(depth + 1, quote)), draw(numbers))
    return draw(fstrings(depth, quote))


@st.composite
def blocks(draw, indent=0, depth=0):
    lines = []
    for _ in range(draw(st.integers(1, 3))):
        pad = " " * indent
        if depth < 3 and draw(st.booleans()):
            lines.append(pad + "if %s:  # note" % draw(expressions()))
            lines.extend(draw(blocks(indent + draw(st.sampled_from([2, 4, 8])), depth + 1)))
        else:
            lines.append(pad + "%s = %s" % (draw(names), draw(expressions())))
        if draw(st.booleans()):
            lines.append(draw(st.sampled_from(["", "   ", "# c", pad + "# c"])))
    return lines


@settings(max_examples=150, deadline=None)
@given(blocks(), st.booleans())
def test_generated_programs_match_tokenize(lines, final_newline):
    text = "\n".join(lines) + ("\n" if final_newline else "")
    try:
        ast.parse(text)
    except SyntaxError:
        assume(False)
    ours = comparable(normalise_scanner(raw_scanner_tokens(text)))
    assert ours == comparable(normalise_tokenize(text)), text


# --- stream scripts against a model ---------------------------------------------

N_TOKENS = 8


class Model:
    """The token stream as the parser sees it: the current token and those after it."""

    def __init__(self, scanner):
        self.current = (scanner.sy, scanner.systring, scanner.position())
        probe = make_scanner(SOURCE)
        self.rest = []
        while probe.sy != "EOF":
            probe.next()
            self.rest.append((probe.sy, probe.systring, probe.position()))

    def next(self):
        self.current = self.rest.pop(0) if len(self.rest) > 1 else self.rest[0]

    def peek(self):
        return self.rest[0][:2]

    def put_back(self, token):
        self.rest.insert(0, self.current)
        self.current = token

    def snapshot(self):
        return self.current, list(self.rest)

    def restore(self, snapshot):
        self.current, self.rest = snapshot[0], list(snapshot[1])


SOURCE = " ".join("t%d" % i for i in range(1, N_TOKENS + 1))

steps = st.recursive(
    st.sampled_from(["next", "peek", "put_back"]),
    lambda inner: st.tuples(st.booleans(), st.lists(inner, max_size=6)),
    max_leaves=20)


def run(scanner, model, script, state):
    for step in script:
        if step == "next":
            state["previous"] = model.current
            scanner.next()
            model.next()
        elif step == "peek":
            assert scanner.peek() == model.peek()
        elif step == "put_back":
            # The parser puts back the token that was current before its last next, that next being in the
            # innermost tentative block (a rewind undoes what the block read, not what came before it).
            if state.get("previous") is None:
                continue
            scanner.put_back(*state["previous"])
            model.put_back(state["previous"])
            state["previous"] = None
        else:
            fails, body = step
            snapshot = model.snapshot()
            state["previous"] = None
            with tentatively_scan(scanner):
                run(scanner, model, body, state)
                if fails:
                    Vostrane.error(scanner.position(), "held")
            if fails:
                model.restore(snapshot)
            state["previous"] = None
        assert (scanner.sy, scanner.systring, scanner.position()) == model.current


@settings(max_examples=300, deadline=None)
@given(st.lists(steps, max_size=8))
def test_stream_scripts_follow_the_model(script):
    scanner = make_scanner(SOURCE)
    model = Model(scanner)
    run(scanner, model, script, {})
    assert scanner.put_back_on_failure is None
    ours = [(scanner.sy, scanner.systring, scanner.position())]
    while ours[-1][0] != "EOF":
        scanner.next()
        ours.append((scanner.sy, scanner.systring, scanner.position()))
    expected = [model.current] + model.rest
    assert ours == expected[:[t[0] for t in expected].index("EOF") + 1]
