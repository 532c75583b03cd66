"""Lexing, whitespace trimming, positions and expression isolation."""

import pytest
from hypothesis import given, settings, strategies as st

from Tarnis.Quillet import _quillet as q
from quillet_reference import lex_model, position, trim_model


@pytest.mark.parametrize("text, tokens", [
    ("hey", ["hey"]),
    ("hey {{you}}", ["hey ", ("you", (1, 7))]),
    ("{{a\nb}}{{c}}", [("a\nb", (1, 3)), ("c", (2, 6))]),
    ("", []),
    ("{{}}", [("", (1, 3))]),
    ("{{a}}{{b}}", [("a", (1, 3)), ("b", (1, 8))]),
    ("a\n  {{if x}}  \n  b\n  {{endif}}\nc", ["a\n", ("if x", (2, 5)), "  b\n", ("endif", (4, 5)), "c"]),
    ("{{if x}}\nabc\n  \n{{endif}}\n", [("if x", (1, 3)), "abc\n", ("endif", (4, 3)), ""]),
    ("{{if x}}\n  {{endif}}", [("if x", (1, 3)), "", ("endif", (2, 5))]),
    ("  {{if x}}\nfoo{{endif}}", ["", ("if x", (1, 5)), "foo", ("endif", (2, 6))]),
    ("foo\n{{endif}}  ", ["foo\n", ("endif", (2, 3)), ""]),
    ("{{if a}}\n{{if b}}\nx\n{{endif}}\n{{endif}}\n",
     [("if a", (1, 3)), "", ("if b", (2, 3)), "x\n", ("endif", (4, 3)), "", ("endif", (5, 3)), ""]),
    ("{{x}}\n{{y}}", [("x", (1, 3)), "\n", ("y", (2, 3))]),
])
def test_lex_with_trimming(text, tokens):
    assert q.lex(text) == tokens


@pytest.mark.parametrize("text", [
    "a\r\n{{if x}}\r\nb\r\n{{endif}}\r\nc",   # the text after each statement starts with a carriage return
    "x {{if y}}\nz", "{{if y}} x\nz",       # not alone on the line
    "a\n{{ if x}}\nb", "{{ endif }}",        # a blank inside the delimiters makes no statement
])
def test_lex_leaves_untrimmed(text):
    assert q.lex(text) == q.lex(text, trim_whitespace=False)


def test_trim_lex_changes_the_list_in_place():
    tokens = q.lex("{{if x}}\nx\n{{endif}}\ny", trim_whitespace=False)
    assert tokens == [("if x", (1, 3)), "\nx\n", ("endif", (3, 3)), "\ny"]
    assert q.trim_lex(tokens) is None
    assert tokens == [("if x", (1, 3)), "x\n", ("endif", (3, 3)), "y"]


@pytest.mark.parametrize("text, delimiters, message, pos", [
    ("hey {{", None, "No }} to finish last expression", (1, 7)),
    ("hey }}", None, "}} outside expression", (1, 7)),
    ("hey {{ {{", None, "{{ inside expression", (1, 10)),
    ("{{'}}'}}", None, "}} outside expression", (1, 9)),
    ("$$a$$", ("$$", "$$"), "$$ inside expression", (1, 6)),
    ("$$a", ("$$", "$$"), "No $$ to finish last expression", (1, 3)),
])
def test_lex_errors(text, delimiters, message, pos):
    with pytest.raises(q.TemplateError) as info:
        q.lex(text, name="t.txt", delimiters=delimiters)
    e = info.value
    assert (e.args, e.position, e.name) == ((message,), pos, "t.txt")


def test_lex_options():
    assert q.lex("l1\nl2 {{x}}", line_offset=4) == ["l1\nl2 ", ("x", (6, 6))]
    assert q.lex("<%a%>", delimiters=("<%", "%>")) == [("a", (1, 3))]
    # the default delimiters are read from Template.default_namespace at each call
    saved = dict(q.Template.default_namespace)
    try:
        q.Template.default_namespace.update(start_braces="[[", end_braces="]]")
        assert q.lex("[[x]]{{y}}") == [("x", (1, 3)), "{{y}}"]
    finally:
        q.Template.default_namespace.update(saved)


class StrSub(str):
    pass


@pytest.mark.parametrize("delimiters, error", [
    (("{{",), IndexError),
    ((b"{{", "}}"), TypeError),
    ((StrSub("{{"), "}}"), TypeError),
    (("{{", None), TypeError),
    (None.__class__, TypeError),
])
def test_lex_bad_delimiters(delimiters, error):
    with pytest.raises(error):
        q.lex("a", delimiters=delimiters)


@pytest.mark.parametrize("text", [b"a {{x}}", 5, None])
def test_lex_refuses_non_text(text):
    with pytest.raises(TypeError):
        q.lex(text)


def test_empty_start_delimiter_reports_an_error_not_a_hang():
    with pytest.raises(q.TemplateError, match="inside expression"):
        q.lex("ab", delimiters=("", "}}"))


delimiter_pairs = st.sampled_from([("{{", "}}"), ("<%", "%>"), ("$$", "$$"), ("[", "]"), ("<<<", ">"), ("ab", "ba")])
texts = st.text(alphabet=st.sampled_from(list("ab \n\r\t{}<%>$[]x")), max_size=40)


@settings(max_examples=400, deadline=None)
@given(texts, delimiter_pairs, st.integers(0, 3))
def test_lex_against_model(text, delimiters, line_offset):
    start, end = delimiters
    expected = lex_model(text, start, end, line_offset)
    try:
        got = q.lex(text, trim_whitespace=False, line_offset=line_offset, delimiters=delimiters)
    except q.TemplateError as e:
        assert expected == ("error", e.args[0], e.position)
        return
    assert got == expected
    at = 0
    for token in got:   # rejoining restores the input; each chunk position names its first character
        if isinstance(token, str):
            assert text.startswith(token, at)
            at += len(token)
        else:
            at += len(start)
            assert token[1] == position(text, at, line_offset) and text.startswith(token[0] + end, at)
            at += len(token[0]) + len(end)
    assert at == len(text)
    assert q.lex(text, line_offset=line_offset, delimiters=delimiters) == trim_model(got)


statement_texts = st.lists(st.sampled_from(["{{if x}}", "{{endif}}", "{{else}}", "{{for a in b}}", "{{x}}", "\n",
                                            "  ", "\t", "a", "\r\n", "{{py:x}}", "{{ endif }}"]), max_size=12)


@settings(max_examples=400, deadline=None)
@given(statement_texts)
def test_trimming_against_model(pieces):
    text = "".join(pieces)
    tokens = q.lex(text, trim_whitespace=False)
    assert q.lex(text) == trim_model(tokens)


@pytest.mark.parametrize("text, index, last_index, last_pos, expected", [
    ("abcdef", 0, 0, (1, 1), (1, 1)),
    ("abcdef", 5, 0, (1, 1), (1, 6)),
    ("ab\ncd", 3, 0, (1, 1), (2, 1)),
    ("a\nb\n\ncd", 6, 0, (1, 1), (4, 2)),
    ("ab\ncd", 4, 2, (1, 3), (2, 2)),   # a line feed at last_index counts
    ("ab\ncd", 2, 0, (1, 1), (1, 3)),   # one at index does not
    ("a\r\nb", 3, 0, (1, 1), (2, 1)),
    ("a\rb", 3, 0, (1, 1), (1, 4)),
    ("xyz", 2, 2, (7, 9), (7, 9)),
])
def test_find_position(text, index, last_index, last_pos, expected):
    assert q.find_position(text, index, last_index, last_pos) == expected
    assert q.find_position(string=text, index=index, last_index=last_index, last_pos=last_pos) == expected


def test_find_position_bad_bounds():
    with pytest.raises(TypeError):
        q.find_position("abc", None, 0, (1, 1))
    with pytest.raises(TypeError):
        q.find_position("abc", "1", 0, (1, 1))
    with pytest.raises(TypeError, match="'string'"):
        q.find_position(StrSub("abc"), 1, 0, (1, 1))


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="ab\n\r", max_size=30), st.data())
def test_find_position_against_count_and_rfind(text, data):
    index = data.draw(st.integers(0, len(text)))
    assert q.find_position(text, index, 0, (1, 1)) == position(text, index)
    middle = data.draw(st.integers(0, index))
    assert q.find_position(text, index, middle, position(text, middle)) == position(text, index)


@pytest.mark.parametrize("args, expected", [
    (("a=1, b=2", (1, 2), (1, 3)), "1"),
    (("a=", (1, 2), (1, 2)), ""),
    (("a=(1,\n 2), b", (1, 2), (2, 3)), "(1,\n 2)"),
    (("x=[1,\n 2,\n 3]", (1, 2), (3, 3)), "[1,\n 2,\n 3]"),
    (("a=(1,\n 2)", (1, 2), (3, 0)), "(1,\n 2)"),
    (("abc", [1, 1], iter([1, 2])), "b"),
])
def test_isolate_expression(args, expected):
    assert q.isolate_expression(*args) == expected


@pytest.mark.parametrize("args, error", [
    (("ab", (1, 0, 0), (1, 1)), ValueError),
    (("ab", (3, 0), (4, 0)), IndexError),
    (("ab", (1, 0), (2, 0)), None),
    ((StrSub("ab"), (1, 0), (1, 1)), TypeError),
])
def test_isolate_expression_errors(args, error):
    if error is None:
        assert q.isolate_expression(*args) == "ab"
    else:
        with pytest.raises(error):
            q.isolate_expression(*args)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="ab\n\r\x0b", max_size=20), st.data())
def test_isolate_expression_against_splitlines(text, data):
    lines = text.splitlines(keepends=True)
    if not lines:
        return
    srow = data.draw(st.integers(0, len(lines) - 1))
    erow = data.draw(st.integers(srow, len(lines)))
    scol = data.draw(st.integers(0, len(lines[srow])))
    ecol = data.draw(st.integers(0, len(lines[erow]) if erow < len(lines) else 0))
    if srow == erow:
        expected = lines[srow][scol:ecol]
    else:
        expected = lines[srow][scol:] + "".join(lines[srow + 1:erow]) + (lines[erow][:ecol] if erow < len(lines) else "")
    assert q.isolate_expression(text, (srow + 1, scol), (erow + 1, ecol)) == expected


def test_parse():
    assert q.parse("{{x}}") == [("expr", (1, 3), "x")]
    assert q.parse("foo") == ["foo"]
    assert q.parse("") == []
    assert q.parse("{{if x}}a{{elif y}}b{{else}}c{{endif}}") == [
        ("cond", (1, 3), ("if", (1, 3), "x", ["a"]), ("elif", (1, 12), "y", ["b"]), ("else", (1, 23), None, ["c"]))]
    assert q.parse("<%x%>", delimiters=("<%", "%>"), line_offset=2) == [("expr", (3, 3), "x")]


def test_parse_is_linear_in_the_token_count():
    # one top-level node per token: the remaining-token lists must not be copied per node
    text = "{{x}}." * 20000
    nodes = q.parse(text)
    assert len(nodes) == 40000 and nodes[-2] == ("expr", (1, 6 * 19999 + 3), "x")
