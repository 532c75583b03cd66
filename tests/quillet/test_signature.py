"""The signature parser of template defs, checked against the interpreter's own parser."""

import ast
import keyword
import tokenize

import pytest
from hypothesis import given, settings, strategies as st

from Tarnis.Quillet import _quillet as q


def sig(text):
    return q.parse_signature(text, "page", (1, 3))


@pytest.mark.parametrize("text, expected", [
    ("", ([], None, None, {})),
    ("a", (["a"], None, None, {})),
    ("a, b", (["a", "b"], None, None, {})),
    ("self, x=1, *args, **kw", (["self", "x"], "args", "kw", {"x": "1"})),
    ("a=1, b=2", (["a", "b"], None, None, {"a": "1", "b": "2"})),
    ("a=1 , b", (["a", "b"], None, None, {"a": "1 "})),
    ("x=[1, 2], y", (["x", "y"], None, None, {"x": "[1, 2]"})),
    ("a=((1), 2), b", (["a", "b"], None, None, {"a": "((1), 2)"})),
    ("a='x, )|', b", (["a", "b"], None, None, {"a": "'x, )|'"})),
    ("a=(1,\n2)", (["a"], None, None, {"a": "(1,\n2)"})),
    ("a=", (["a"], None, None, {"a": ""})),
    ("a=, b", (["a", "b"], None, None, {"a": ""})),
    ("*args", ([], "args", None, {})),
    ("a:int", (["int"], None, None, {})),
    ("**k, a", (["a"], None, "k", {})),
    ("*a, *b", ([], "b", None, {})),
    ("a, a", (["a", "a"], None, None, {})),
    ("a=1, a=2", (["a", "a"], None, None, {"a": "2"})),
    ("a=1 #c", (["a"], None, None, {"a": "1 #c"})),
    ("a=f(x, [y, {1: 2}])", (["a"], None, None, {"a": "f(x, [y, {1: 2}])"})),
])
def test_signatures(text, expected):
    assert sig(text) == expected
    assert q.parse_signature(sig_text=text, name=None, pos=None) == expected


@pytest.mark.parametrize("text", ["a=(]", "*, a", "*args=1", " a", "a,", "*, 'abc", "1"])
def test_invalid_signatures(text):
    with pytest.raises(q.TemplateError) as info:
        sig(text)
    assert (info.value.args, info.value.position, info.value.name) == (
        ("Invalid signature: (%s)" % text,), (1, 3), "page")


def test_tokenizer_errors_pass_through():
    with pytest.raises(tokenize.TokenError):
        sig("a=(1")


# --- the interpreter's parser as the oracle -------------------------------------------

NAMES = [n for n in ("a", "b", "cc", "d_1", "x", "self", "Vals", "_p", "q9") if not keyword.iskeyword(n)]
blank = st.sampled_from(["", " ", "  ", "\t"])
string_literals = st.text(alphabet=",)|( ab'\"", max_size=6).map(repr)
atoms = st.one_of(st.integers(-5, 500).map(str), st.sampled_from(NAMES), string_literals, st.just("None"))


def joined(children, opening, closing):
    """opening + items separated by commas (some followed by a line break) + closing."""
    separators = st.sampled_from([",", ", ", " , ", ",\n"])
    return st.lists(st.tuples(children, separators), min_size=1, max_size=3).map(
        lambda items: opening + "".join(i + s for i, s in items[:-1]) + items[-1][0] + closing)


expressions = st.recursive(
    atoms,
    lambda children: st.one_of(
        joined(children, "[", "]"),
        joined(children, "(", ",)"),
        joined(children, "f(", ")"),
        st.tuples(children, children).map(lambda p: "{%s: %s}" % p),
        st.tuples(children, st.sampled_from([" + ", "|", " * ", " if x else "]), children).map("".join),
    ),
    max_leaves=6,
)


@st.composite
def signatures(draw):
    names = iter(draw(st.permutations(NAMES)))
    pieces, expected_defaults, plain = [], {}, []
    n_plain = draw(st.integers(0, 3))
    n_defaulted = draw(st.integers(0, 3))
    for i in range(n_plain + n_defaulted):
        name = next(names)
        plain.append(name)
        if i < n_plain:
            pieces.append(name + draw(blank))
        else:
            expr = draw(expressions)
            trailing = draw(blank)
            pieces.append(name + draw(blank) + "=" + draw(blank) + expr + trailing)
            expected_defaults[name] = expr + trailing
    var_arg = next(names) if draw(st.booleans()) else None
    if var_arg:
        pieces.append("*" + var_arg)
    var_kw = next(names) if draw(st.booleans()) else None
    if var_kw:
        pieces.append("**" + var_kw)
    return ", ".join(pieces), plain, var_arg, var_kw, expected_defaults


@settings(max_examples=300, deadline=None)
@given(signatures())
def test_against_the_interpreters_parser(case):
    text, plain, var_arg, var_kw, expected_defaults = case
    tree = ast.parse("def f(" + text + "): pass").body[0].args
    sig_args, got_var_arg, got_var_kw, defaults = sig(text)
    assert sig_args == [a.arg for a in tree.args] == plain
    assert got_var_arg == (tree.vararg.arg if tree.vararg else None) == var_arg
    assert got_var_kw == (tree.kwarg.arg if tree.kwarg else None) == var_kw
    assert defaults == expected_defaults
    defaulted = [a.arg for a in tree.args][len(tree.args) - len(tree.defaults):]
    assert list(defaults) == defaulted
    for name, node in zip(defaulted, tree.defaults):
        assert ast.dump(ast.parse(defaults[name].strip(), mode="eval").body) == ast.dump(node)
