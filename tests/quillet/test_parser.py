"""The statement, block and def parsers: node forms, errors with positions, assertion paths."""

import pytest

from Tarnis.Quillet import _quillet as q


def one(text):
    nodes = q.parse(text)
    assert len(nodes) == 1
    return nodes[0]


@pytest.mark.parametrize("text, node", [
    ("{{py:x=1}}", ("py", (1, 3), "x=1")),
    ("{{py:\n  a = 1\nb = 2}}", ("py", (1, 3), "  a = 1\nb = 2\n")),
    ("{{py:\r\n\r\nx\r\ny\rz}}", ("py", (1, 3), "x\nyz\n")),
    ("{{py:}}", ("py", (1, 3), "")),
    ("{{ py: x }}", ("py", (1, 3), "x")),
    ("{{ x }}", ("expr", (1, 3), " x ")),
    ("{{ # note }}", ("comment", (1, 3), " # note ")),
    ("{{}}", ("expr", (1, 3), "")),
    ("{{def}}", ("expr", (1, 3), "def")),
    ("{{default}}", ("expr", (1, 3), "default")),
    ("{{inherit}}", ("expr", (1, 3), "inherit")),
    ("{{else:}}", ("expr", (1, 3), "else:")),
    ("{{default x = 1}}", ("default", (1, 3), "x", "1")),
    ("{{default x == 1}}", ("default", (1, 3), "x", "= 1")),
    ("{{default X_1 = 2}}", ("default", (1, 3), "X_1", "2")),
    ("{{default _x=}}", ("default", (1, 3), "_x", "")),
    ("{{inherit  base_template }}", ("inherit", (1, 3), "base_template ")),
    ("{{if x}}test{{endif}}", ("cond", (1, 3), ("if", (1, 3), "x", ["test"]))),
    ("{{if x:}}{{endif}}", ("cond", (1, 3), ("if", (1, 3), "x", []))),
    ("{{if x }}{{elif y:}}{{endif}}", ("cond", (1, 3), ("if", (1, 3), "x ", []), ("elif", (1, 12), "y", []))),
    ("{{if x}}a{{else:}}b{{endif}}", ("cond", (1, 3), ("if", (1, 3), "x", ["a", ("expr", (1, 12), "else:"), "b"]))),
    ("{{if a}}1{{else}}2{{elif b}}3{{else}}4{{endif}}",
     ("cond", (1, 3), ("if", (1, 3), "a", ["1"]), ("else", (1, 12), None, ["2"]), ("elif", (1, 21), "b", ["3"]),
      ("else", (1, 32), None, ["4"]))),
    ("{{for x, y in z:}}{{continue}}{{endfor}}", ("for", (1, 3), ("x", "y"), "z", [("continue", (1, 21))])),
    ("{{for x, in y}}{{endfor}}", ("for", (1, 3), ("x",), "y", [])),
    ("{{for , in y}}{{endfor}}", ("for", (1, 3), (), "y", [])),
    ("{{for a , , b in c}}{{endfor}}", ("for", (1, 3), ("a", "b"), "c", [])),
    ("{{for x in a if x in b}}{{endfor}}", ("for", (1, 3), ("x",), "a if x in b", [])),
    ("{{for index in items}}{{endfor}}", ("for", (1, 3), ("index",), "items", [])),
    ("{{for a in b}}{{if a}}{{ continue }}{{endif}}{{endfor}}",
     ("for", (1, 3), ("a",), "b", [("cond", (1, 17), ("if", (1, 17), "a", [("continue", (1, 25))]))])),
    ("{{for a in b}}{{def f}}{{break}}{{enddef}}{{endfor}}",
     ("for", (1, 3), ("a",), "b", [("def", (1, 17), "f", ((), None, None, {}), [("break", (1, 26))])])),
    ("{{def hello}}x{{enddef}}", ("def", (1, 3), "hello", ((), None, None, {}), ["x"])),
    ("{{def hello:}}{{enddef}}", ("def", (1, 3), "hello", ((), None, None, {}), [])),
    ("{{def f()}}{{enddef}}", ("def", (1, 3), "f", ([], None, None, {}), [])),
    ("{{def f (a)}}{{enddef}}", ("def", (1, 3), "f ", (["a"], None, None, {}), [])),
    ("{{def f }}{{enddef}}", ("def", (1, 3), "f ", ((), None, None, {}), [])),
    ("{{def (a)}}{{enddef}}", ("def", (1, 3), "", (["a"], None, None, {}), [])),
    ("{{def f:x}}{{enddef}}", ("def", (1, 3), "f:x", ((), None, None, {}), [])),
    ("{{def f}}{{def g}}{{enddef}}{{enddef}}",
     ("def", (1, 3), "f", ((), None, None, {}), [("def", (1, 12), "g", ((), None, None, {}), [])])),
])
def test_nodes(text, node):
    assert one(text) == node


def test_series_example_and_text_nodes_are_kept():
    assert q.parse("series->{{for x in y}}x={{x}}{{endfor}}") == [
        "series->", ("for", (1, 11), ("x",), "y", ["x=", ("expr", (1, 27), "x")])]
    tokens = ["endif", ("x", (1, 3))]
    node, rest = q.parse_expr(tokens, None)
    assert node is tokens[0] and rest == [("x", (1, 3))] and tokens == ["endif", ("x", (1, 3))]


@pytest.mark.parametrize("text, message, pos", [
    ("{{py:x=1\ny=2}}", "Multi-line py blocks must start with a newline", (1, 3)),
    ("{{continue}}", "continue outside of for loop", (1, 3)),
    ("{{break}}", "continue outside of for loop", (1, 3)),
    ("{{else}}", "else outside of an if block", (1, 3)),
    ("{{elif x}}", "elif outside of an if block", (1, 3)),
    ("{{if}}{{endif}}", "if with no expression", (1, 3)),
    ("{{for}}", "for with no expression", (1, 3)),
    ("{{if x}}{{for x in y}}{{endif}}{{endfor}}", "Unexpected endif", (1, 25)),
    ("{{if x}}a{{ endif }}", "Unexpected endif", (1, 12)),
    ("{{if x}}a{{ else }}b{{endif}}", "else outside of an if block", (1, 12)),
    ("{{def f}}{{ enddef }}", "Unexpected enddef", (1, 12)),
    ("{{default x}}", "Expression must be {{default var=value}}; no = found in 'x'", (1, 3)),
    ("{{default x, y = 1, 2}}", "{{default x, y = ...}} is not supported", (1, 3)),
    ("{{default 1x = 2}}", "Not a valid variable name for {{default}}: '1x'", (1, 3)),
    ("{{default a-b = 2}}", "Not a valid variable name for {{default}}: 'a-b'", (1, 3)),
    ("{{if x}}foo", "No {{endif}}", (1, 3)),
    ("{{if x}}a{{else}}b", "No {{endif}}", (1, 12)),
    ("{{for x in y}}a", "No {{endfor}}", (1, 3)),
    ("{{for x y}}{{endfor}}", "Bad for (no \"in\") in 'x y'", (1, 3)),
    ("{{for x in}}{{endfor}}", "Bad for (no \"in\") in 'x in'", (1, 3)),
    ("{{for (a, b) in c}}{{endfor}}", "You cannot have () in the variable section of a for loop ('(a, b)')", (1, 3)),
    ("{{def f(a) :}}{{enddef}}", "Function definition doesn't end with ): f(a) ", (1, 3)),
    ("x\n{{def f}}body", "Missing {{enddef}}", (2, 3)),
    ("<%def f%>body", "Missing {{enddef}}", (1, 3)),
    ("{{def f(*a=1)}}{{enddef}}", "Invalid signature: (*a=1)", (1, 3)),
    ("{{def f(a, g(b))}}{{enddef}}", "Invalid signature: (a, g(b))", (1, 3)),  # split at the first "(" only
])
def test_errors(text, message, pos):
    delimiters = ("<%", "%>") if text.startswith("<%") else None
    with pytest.raises(q.TemplateError) as info:
        q.parse(text, name="page", delimiters=delimiters)
    assert (info.value.args, info.value.position, info.value.name) == ((message,), pos, "page")


@pytest.mark.parametrize("text, message", [
    ("{{ if x }}{{endif}}", "Unexpected token ' if x ' at (1, 3)"),
    ("{{ for x in y }}{{endfor}}", " for x in y "),
    ("{{ default x = 1 }}", None),
    ("{{ inherit base }}", None),
    ("{{ def f}}{{enddef}}", None),
])
def test_assertions(text, message):
    with pytest.raises(AssertionError) as info:
        q.parse(text)
    assert info.value.args == ((message,) if message else ())


def test_parsers_leave_the_token_list_alone_and_return_new_lists():
    tokens = q.lex("{{if x}}a{{endif}}b")
    copy = list(tokens)
    node, rest = q.parse_cond(tokens, None, ())
    assert tokens == copy and rest == ["b"] and rest is not tokens
    node, rest = q.parse_one_cond(tokens, None, ("if",))
    assert node == ("if", (1, 3), "x", ["a"]) and rest == tokens[2:]
    assert q.parse_expr(tokens, None)[1] == ["b"]


def test_tokens_that_are_not_pairs():
    with pytest.raises(ValueError):
        q.parse_expr([("x", (1, 3), "extra")], None)
    with pytest.raises(TypeError):
        q.parse_expr([5], None)
    with pytest.raises(IndexError):
        q.parse_expr([], None)
    assert q.parse_expr([["x", (1, 3)]], None) == (("expr", (1, 3), "x"), [])


def test_parsers_reach_each_other_through_the_module(monkeypatch):
    seen = []
    original = q.parse_expr

    def recording(tokens, name, context=()):
        seen.append(context)
        return original(tokens, name, context)

    monkeypatch.setattr(q, "parse_expr", recording)
    assert q.parse("a{{for x in y}}{{if x}}b{{endif}}{{endfor}}") == [
        "a", ("for", (1, 4), ("x",), "y", [("cond", (1, 18), ("if", (1, 18), "x", ["b"]))])]
    assert seen == [(), (), ("for",), ("for", "if")]


def test_a_rebound_block_parser_is_used(monkeypatch):
    monkeypatch.setattr(q, "parse_for", lambda tokens, name, context: (("loop", tokens[0][1]), tokens[1:]))
    assert q.parse("{{for a in b}}x") == [("loop", (1, 3)), "x"]


def test_deep_nesting_raises_recursion_error():
    depth = 100_000
    text = "{{if x}}" * depth + "{{endif}}" * depth
    with pytest.raises(RecursionError):
        q.parse(text)


def test_assertions_off_under_dash_O(python_child):
    code = r"""
from Tarnis.Quillet import _quillet as q
assert not __debug__
print(q.parse('{{ def f}}{{enddef}}'))
print(q.parse('{{ default x = 1 }}{{ inherit base }}'))
print(q.parse('{{ for x in y}}{{endfor}}'))
for text in ('{{ if x }}a', '{{ if x }}a{{endif}}'):
    try:
        q.parse(text)
    except Exception as e:
        print(type(e).__name__, e)
t = q.Template('x')
out = []
t._interpret_code(('bogus', (1, 1)), {}, out, {})
t._interpret_if([ 'text' ], {}, out, {}) if False else None
print(out)
"""
    out = python_child(code, "-O").stdout.splitlines()
    assert out == [
        "[('def', (1, 3), 'f', ((), None, None, {}), [])]",
        "[('default', (1, 3), 'x', '1'), ('inherit', (1, 22), 'base ')]",
        "[('for', (1, 3), ('r x',), 'y', [])]",  # cut as if the keyword stood first
        "TemplateError No {{endif}} at line 1 column 3",
        "UnboundLocalError cannot access local variable 'part' where it is not associated with a value",
        "[]",
    ]
