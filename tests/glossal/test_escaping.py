# C escaping and splitting: escape_byte_string, escape_char, split_string_literal, code-unit arrays, surrogates.
import pytest
from hypothesis import given, settings, strategies as st

from reference import glossal as ref
from Tarnis.Compiler import Glossal as G


@pytest.mark.parametrize("data, expected", [
    (b"it's", "it\\047s"),
    (b"a??=b", "a\\077\\077=b"),
    (b"???", "\\077\\077?"),
    (b"????", "\\077\\077\\077\\077"),
    (b'a"b', 'a\\"b'),
    (b"\\", "\\\\"),
    (b"\t\n\r", "\\t\\n\\r"),
    (b"\x001", "\\0001"),
    (b"\x08\x0b\x0c\x1b\x1f", "\\010\\013\\014\\033\\037"),
    (b"\x7f", "\x7f"),
    (b"\x7f\x80", "\\177\\200"),
    (b"\xff\x00", "\\377\\000"),
    (b"?", "?"),
    (b"", ""),
])
def test_escape_byte_string_cases(data, expected):
    assert G.escape_byte_string(data) == expected
    assert G.escape_byte_string(G.bytes_literal(data, "utf8")) == expected


@given(st.binary(max_size=300) | st.lists(st.sampled_from([b"?", b"??", b"=", b"\\", b"\x7f", b"\x80", b"'", b'"', b"\0", b"7"]),
                                          max_size=60).map(b"".join))
@settings(max_examples=400, deadline=None)
def test_escape_byte_string_matches_reference(data):
    assert G.escape_byte_string(data) == ref.escape_byte_string(data)


# Texts made of bytes that need no escaping come out as they are; one special byte anywhere sends the whole
# text through the escaping rules.
@given(st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7e), max_size=80),
       st.sampled_from(["", "?", "??", "'", '"', "\\", "\x7f", "\x1f", "\xe9", "\u20ac", "??/", "\n"]),
       st.integers(min_value=0, max_value=80))
@settings(max_examples=400, deadline=None)
def test_escape_byte_string_plain_texts_and_one_special(text, special, at):
    data = (text[:at] + special + text[at:]).encode("utf-8")
    result = G.escape_byte_string(data)
    assert result == ref.escape_byte_string(data)
    assert type(result) is str and result.isascii()


@pytest.mark.parametrize("data, expected", [
    (b"name_0", "name_0"),
    (b"with space, (parens) & {braces}", "with space, (parens) & {braces}"),
    (b"a?b", "a?b"),
    (b"ends?", "ends?"),
    (b"caf\xc3\xa9", "caf\\303\\251"),
    (b"~\x7f", "~\x7f"),
])
def test_escape_byte_string_names(data, expected):
    assert G.escape_byte_string(data) == expected == ref.escape_byte_string(data)


@pytest.mark.parametrize("data", [bytearray(b"a\"\x80?"), memoryview(b"x??y\xff")])
def test_escape_byte_string_other_buffers(data):
    assert G.escape_byte_string(data) == ref.escape_byte_string(bytes(data))


@pytest.mark.parametrize("arg, error, message", [
    ("text", TypeError, "cannot use a bytes pattern on a string-like object"),
    (None, TypeError, "expected string or bytes-like object"),
])
def test_escape_byte_string_errors(arg, error, message):
    with pytest.raises(error, match=message):
        G.escape_byte_string(arg)


@pytest.mark.parametrize("code, expected", [
    (0, "\\x00"), (7, "\\x07"), (11, "\\x0B"), (31, "\\x1F"), (127, "\\x7F"), (255, "\\xFF"), (128, "\\x80"),
    (9, "\\t"), (10, "\\n"), (13, "\\r"), (92, "\\\\"), (39, "\\'"), (34, '"'), (63, "?"), (65, "A"), (32, " "),
])
def test_escape_char(code, expected):
    assert G.escape_char(bytes([code])) == expected


@pytest.mark.parametrize("arg, error, message", [
    (b"ab", ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    (b"", ValueError, "got length 0"),
    (5, AttributeError, "decode"),
])
def test_escape_char_errors(arg, error, message):
    with pytest.raises(error, match=message):
        G.escape_char(arg)


def test_escape_char_integer_results():
    class Decodes:
        def __init__(self, value):
            self.value = value

        def decode(self, encoding):
            return self.value

    assert G.escape_char(Decodes(65)) == "A"
    with pytest.raises(OverflowError, match="cannot convert negative value to Py_UCS4"):
        G.escape_char(Decodes(-1))
    with pytest.raises(OverflowError, match="value too large to convert to Py_UCS4"):
        G.escape_char(Decodes(0x110000))


def pieces(s, *limit):
    return [len(p) for p in G.split_string_literal(s, *limit).split('""')]


def test_split_short_returns_same_object():
    s = "a" * 1999
    assert G.split_string_literal(s) is s
    assert G.split_string_literal("a" * 2000) == "a" * 2000


@pytest.mark.parametrize("text, expected", [
    ("a" * 1999 + "\\", [1999, 1]),
    ("a" * 1998 + "\\077" + "b" * 10, [1998, 14]),
    ("\\" * 4001, [1996, 1996, 9]),
    ("a" * 10 + "\\" * 3000, [10, 1996, 1004]),
    ("a" * 5000, [2000, 2000, 1000]),
])
def test_split_default_limit(text, expected):
    assert pieces(text) == expected
    assert G.split_string_literal(text) == ref.split_string_literal(text)


@given(st.text(alphabet="ab\\07é", max_size=120), st.integers(min_value=6, max_value=40))
@settings(max_examples=500, deadline=None)
def test_split_matches_reference(text, limit):
    got = G.split_string_literal(text, limit)
    assert got == ref.split_string_literal(text, limit)


@pytest.mark.parametrize("limit", [-5, 0, 1, 2, 3, 4, 5])
def test_split_small_limits_raise_instead_of_looping(limit):
    with pytest.raises(ValueError, match="too small to make progress"):
        G.split_string_literal("ab\\\\\\\\cd\\\\" * 4, limit)


def test_split_small_limit_that_can_progress():
    assert G.split_string_literal("abcdefg", 3) == 'abc""def""g'
    assert G.split_string_literal("", 0) == ""


@pytest.mark.parametrize("args, error, message", [
    ((G.EncodedString("x"),), TypeError, "Argument 's' has incorrect type"),
    ((None,), TypeError, "Argument 's' has incorrect type"),
    ((b"x",), TypeError, "Argument 's' has incorrect type"),
    (("x", 2.5), TypeError, "integer"),
    (("x", 2 ** 40), OverflowError, "value too large to convert to int"),
    (("x", 1, 2), TypeError, "positional argument"),
])
def test_split_argument_errors(args, error, message):
    with pytest.raises(error, match=message):
        G.split_string_literal(*args)


def test_split_keywords_defaults_annotations():
    assert G.split_string_literal(s="a" * 4, limit=2) == 'aa""aa'
    assert G.split_string_literal.__defaults__ == (2000,)
    assert G.split_string_literal.__annotations__ == {"s": "str", "limit": "tarnis.int"}


@pytest.mark.parametrize("text, expected", [
    ("A\U0001F600", ("65,55357,56832,0", "65,128512,0")),
    ("abc", (None, "97,98,99,0")),
    ("", (None, "0")),
    ("ab\U00010000", ("97,98,55296,56320,0", "97,98,65536,0")),
    ("\ud800x", (None, "55296,120,0")),
    (G.EncodedString("é"), (None, "233,0")),
])
def test_encode_pyunicode_string(text, expected):
    assert G.encode_pyunicode_string(text) == expected


def test_encode_pyunicode_string_errors():
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        G.encode_pyunicode_string(None)
    with pytest.raises(TypeError):
        G.encode_pyunicode_string(b"abc")


@pytest.mark.parametrize("value, expected", [
    ("", False), ("abc", False), ("é€", False), ("\U0001F600", False),
    ("a\ud800", True), ("\ud83d\ude00", True), ("\udfff", True),
    (["a", "\udc00"], True), (iter(["x"]), False), (G.EncodedString("\ud800"), True),
])
def test_string_contains_lone_surrogates(value, expected):
    assert G.string_contains_lone_surrogates(value) is expected


def test_string_contains_lone_surrogates_errors():
    with pytest.raises(TypeError):
        G.string_contains_lone_surrogates(b"ab")


def test_string_contains_lone_surrogates_reads_ord_at_call(python_child):
    # builtins.ord is swapped in a child: the test runner itself needs the real one
    proc = python_child(
        "import builtins\n"
        "from Tarnis.Compiler import Glossal as G\n"
        "real = builtins.ord\n"
        "builtins.ord = lambda c: 0xD800\n"
        "print(G.string_contains_lone_surrogates('abc'))\n"
        "del builtins.ord\n"
        "try:\n"
        "    G.string_contains_lone_surrogates('abc')\n"
        "except NameError as e:\n"
        "    print(e)\n"
        "builtins.ord = real\n"
        "print(G.string_contains_lone_surrogates('abc'))\n")
    assert proc.stdout.splitlines() == ["True", "name 'ord' is not defined", "False"]


def test_documentation_texts():
    assert G.escape_byte_string.__doc__.startswith("Escape a byte string so that it can be written into C code.\n    ")
    assert G.encode_pyunicode_string.__doc__ == "Create Py_UNICODE[] representation of a given unicode string.\n    "
    assert G.string_contains_lone_surrogates.__doc__.startswith("\n    Check if the unicode string")
    assert G.escape_char.__doc__ is None and G.split_string_literal.__doc__ is None
