# EncodedString and BytesLiteral: rendering as C literals, encodings, assertions and the factory functions.
import copy

import pytest

from Tarnis.Compiler import Glossal as G

MODULE = "Tarnis.Compiler.Glossal"


@pytest.mark.parametrize("text, encoding, literal", [
    ("abc", None, '"abc"'),
    ("\xe9", None, '"\\303\\251"'),
    ("\xe9", "latin-1", '"\\351"'),
    ("a\"b\\c\n??=", None, '"a\\"b\\\\c\\n\\077\\077="'),
    ("\u20ac", "cp1252", '"\\200"'),
])
def test_encoded_string_as_c_string_literal(text, encoding, literal):
    assert G.encoded_string(text, encoding).as_c_string_literal() == literal


def test_long_values_render_as_adjacent_literals():
    value = G.encoded_string("a" * 2500 + "\xe9" * 1000, None)
    literal = value.as_c_string_literal()
    assert literal.startswith('"') and literal.endswith('"')
    inner = literal[1:-1]
    assert inner == G.split_string_literal(G.escape_byte_string(("a" * 2500 + "\xe9" * 1000).encode("utf8")))
    assert all(len(p) <= 2000 for p in inner.split('""')) and inner.count('""') >= 2


def test_encoded_string_encodings_and_properties():
    text = G.encoded_string("abc", None)
    assert type(text) is G.EncodedString and text == "abc"
    assert text.is_unicode is True and "encoding" not in vars(text)
    assert text.utf8encode() == b"abc"
    u8 = text.as_utf8_string()
    assert type(u8) is G.BytesLiteral and u8 == b"abc" and u8.encoding == "utf8"
    coded = G.encoded_string("\xe9", "latin-1")
    assert coded.is_unicode is False and coded.encoding == "latin-1"
    assert coded.byteencode() == b"\xe9"
    from_bytes = G.encoded_string(b"ab", None)
    assert from_bytes == "b'ab'"


@pytest.mark.parametrize("call, message", [
    (lambda: G.encoded_string("x", "latin-1").as_utf8_string(), ("latin-1",)),
    (lambda: G.encoded_string("x", ("a", "b")).utf8encode(), (("a", "b"),)),
    (lambda: G.encoded_string("x", None).byteencode(), ()),
    (lambda: G.bytes_literal(b"ab", None).utf8encode(), ("this is not a unicode string: b'ab'",)),
    (lambda: G.encoded_string(5, None), ()),
    (lambda: G.bytes_literal("x", None), ()),
])
def test_assertions(call, message):
    with pytest.raises(AssertionError) as info:
        call()
    assert info.value.args == message


def test_codec_errors():
    with pytest.raises(LookupError):
        G.encoded_string("x", "no-such-codec").byteencode()
    with pytest.raises(UnicodeEncodeError):
        G.encoded_string("\ud800", None).as_c_string_literal()
    with pytest.raises(UnicodeEncodeError) as info:
        G.encoded_string("\u20ac", "latin-1").as_c_string_literal()
    names = []
    tb = info.value.__traceback__
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert f"{MODULE}.EncodedString.as_c_string_literal" in names
    assert f"{MODULE}.EncodedString.byteencode" in names


def test_bytes_literal():
    value = G.bytes_literal(b"a\xe9", None)
    assert type(value) is G.BytesLiteral and value.encoding is None and "encoding" in vars(value)
    assert str(value) == "a\xe9"
    assert "%s!" % value == "a\xe9!"
    plain = value.byteencode()
    assert type(plain) is bytes and plain == b"a\xe9"
    assert value.is_unicode is False
    assert value.as_c_string_literal() == '"a\\351"'
    assert G.bytes_literal(b"x" * 2001, "ascii").as_c_string_literal() == '"' + "x" * 2000 + '""x"'


def test_encoded_string_or_bytes_literal():
    b = G.encoded_string_or_bytes_literal(G.bytes_literal(b"x", "ascii"), "utf8")
    assert type(b) is G.BytesLiteral and b.encoding == "utf8"
    s = G.encoded_string_or_bytes_literal("x", "utf8")
    assert type(s) is G.EncodedString and s.encoding == "utf8"


def test_deep_copy_shares_values():
    values = [G.encoded_string("x", "utf8"), G.encoded_string("y", None), G.bytes_literal(b"z", "ascii")]
    for v in values:
        assert copy.deepcopy(v) is v
    tree = {"v": values}
    assert all(a is b for a, b in zip(copy.deepcopy(tree)["v"], values))
    with pytest.raises(TypeError):
        values[0].__deepcopy__()


def test_classes_are_ordinary_and_overridable():
    assert G.EncodedString.__bases__ == (str,) and G.BytesLiteral.__bases__ == (bytes,)
    assert G.EncodedString.__module__ == MODULE and G.EncodedString.__qualname__ == "EncodedString"
    assert G.EncodedString.__doc__ is None and G.BytesLiteral.__doc__ is None
    own = [k for k in vars(G.EncodedString) if not k.startswith("__") or k == "__deepcopy__"]
    assert own == ["encoding", "__deepcopy__", "byteencode", "utf8encode", "is_unicode", "as_utf8_string",
                   "as_c_string_literal"]
    own = [k for k in vars(G.BytesLiteral) if not k.startswith("__") or k in ("__deepcopy__", "__str__")]
    assert own == ["encoding", "__deepcopy__", "byteencode", "utf8encode", "__str__", "is_unicode",
                   "as_c_string_literal"]
    assert isinstance(vars(G.EncodedString)["is_unicode"], property)
    assert G.BytesLiteral.__str__.__doc__ == (
        "Fake-decode the byte string to unicode to support %\n        formatting of unicode strings.\n        ")
    assert G.EncodedString.as_c_string_literal.__qualname__ == "EncodedString.as_c_string_literal"

    class Loud(G.EncodedString):
        def as_utf8_string(self):
            return G.bytes_literal(b"LOUD", "utf8")

    assert Loud("quiet").as_c_string_literal() == '"LOUD"'


def test_module_functions_are_looked_up_by_name(monkeypatch):
    class Mine(str):
        pass

    monkeypatch.setattr(G, "EncodedString", Mine)
    assert type(G.encoded_string("x", None)) is Mine
    assert type(G.UnicodeLiteralBuilder().getstring()) is Mine
    monkeypatch.setattr(G, "escape_byte_string", lambda b: "replaced")
    assert G.bytes_literal(b"x", None).as_c_string_literal() == '"replaced"'
