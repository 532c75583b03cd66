# The literal builders: pieces, code points and escapes into text and bytes values; fields, tables and errors.
import gc

import pytest

from Tarnis.Compiler import Glossal as G

BUILDERS = [G.UnicodeLiteralBuilder, G.BytesLiteralBuilder, G.StrLiteralBuilder]


def test_str_builder_with_uescape():
    b = G.StrLiteralBuilder("UTF-8")
    b.append("ab")
    b.append_uescape(0xE9, "\\u00e9")
    data, text = b.getstrings()
    assert data == b"ab\\u00e9" and type(data) is G.BytesLiteral and data.encoding == "UTF-8"
    assert text == "ab\xe9" and type(text) is G.EncodedString and text.encoding is None


def test_append_charval():
    b = G.StrLiteralBuilder("UTF-8")
    b.append_charval(0xE9)
    assert b.getstrings() == (b"\xe9", "\xe9")
    u = G.UnicodeLiteralBuilder()
    u.append_charval(0x20AC)
    u.append_charval(0xD800)
    assert u.getstring() == "\u20ac\ud800"
    with pytest.raises(UnicodeEncodeError):
        G.BytesLiteralBuilder("UTF-8").append_charval(0x20AC)
    with pytest.raises(ValueError, match="chr"):
        u.append_charval(0x110000)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        u.append_charval(2 ** 40)
    with pytest.raises(TypeError):
        u.append_charval("a")


def test_bytes_builder_encodes_text_pieces():
    b = G.BytesLiteralBuilder("latin-1")
    b.append("\xe9")
    b.append(b"!")
    b.append_uescape(0x20AC, "\\u20ac")
    assert b.getstring() == b"\xe9!\\u20ac"
    assert b.getchar() == b.getstring() and type(b.getchar()) is G.BytesLiteral
    assert b.getstrings() == (b"\xe9!\\u20ac", None)
    with pytest.raises(UnicodeEncodeError):
        b.append("\u20ac")
    with pytest.raises(TypeError):
        G.BytesLiteralBuilder(None).append("x")


def test_reading_does_not_empty_and_init_restarts():
    u = G.UnicodeLiteralBuilder()
    u.append("a")
    first = u.getstring()
    u.append("b")
    assert (first, u.getstring()) == ("a", "ab")
    chars = u.chars
    assert chars == ["a", "b"] and u.chars is chars
    u.__init__()
    assert u.chars == [] and u.chars is not chars


def test_new_builders():
    assert G.UnicodeLiteralBuilder().getstrings() == (None, "")
    data, text = G.BytesLiteralBuilder(None).getstrings()
    assert data == b"" and data.encoding is None and text is None


@pytest.mark.parametrize("target", [G.EncodedString("utf8"), b"utf8", 5])
def test_target_encoding_must_be_exactly_str(target):
    with pytest.raises(TypeError, match=f"^Expected str, got {type(target).__name__}$"):
        G.BytesLiteralBuilder(target)
    with pytest.raises(TypeError, match="^Expected str, got"):
        G.StrLiteralBuilder(target_encoding=target)


def test_assertions_on_pieces():
    with pytest.raises(AssertionError, match="^Expected str, got <class 'bytes'>$"):
        G.UnicodeLiteralBuilder().append(b"x")
    with pytest.raises(AssertionError, match="^<class 'int'>$"):
        G.BytesLiteralBuilder("ascii").append(5)


def test_str_builder_failure_order():
    b = G.StrLiteralBuilder("ascii")
    with pytest.raises(UnicodeEncodeError):
        b.append("\xe9")  # refused by the bytes side before the text side sees it
    assert b.getstrings() == (b"", "")
    with pytest.raises(AssertionError):
        b.append(b"x")  # bytes side accepts, text side refuses
    assert b.getstrings() == (b"x", "")


def test_builders_before_init():
    for cls, call in [(G.UnicodeLiteralBuilder, lambda o: o.append("x")),
                      (G.UnicodeLiteralBuilder, lambda o: o.append_charval(65)),
                      (G.BytesLiteralBuilder, lambda o: o.append(b"x"))]:
        obj = cls.__new__(cls)
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
            call(obj)
    obj = G.UnicodeLiteralBuilder.__new__(G.UnicodeLiteralBuilder)
    assert obj.chars is None
    with pytest.raises(TypeError):
        obj.getstring()
    s = G.StrLiteralBuilder.__new__(G.StrLiteralBuilder)
    for call in (lambda: s.append("x"), lambda: s.append_charval(65), lambda: s.append_uescape(65, "A"),
                 s.getstrings):
        with pytest.raises(TypeError, match="Cannot convert NoneType"):
            call()


def test_argument_rules():
    u = G.UnicodeLiteralBuilder()
    with pytest.raises(TypeError):
        G.UnicodeLiteralBuilder(1)
    with pytest.raises(TypeError):
        u.append()
    with pytest.raises(TypeError):
        u.append(characters="x")
    u.append_uescape(escape_string="\\x41", char_number=0x41)
    assert u.getstring() == "A"
    assert G.StrLiteralBuilder.append_uescape.__qualname__ == "StrLiteralBuilder.append_uescape"


@pytest.mark.parametrize("cls", BUILDERS)
def test_types(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__ovx_vtable__" in vars(cls)
    assert cls.__module__ == "Tarnis.Compiler.Glossal"
    assert cls.__doc__.endswith("\n    ")


def test_chars_is_read_only_and_hidden_fields():
    b = G.BytesLiteralBuilder("ascii")
    with pytest.raises(AttributeError):
        b.chars = []
    for name in ("target_encoding",):
        assert not hasattr(b, name)
    s = G.StrLiteralBuilder("ascii")
    assert not hasattr(s, "bytes_builder") and not hasattr(s, "unicode_builder")


def test_cycles_through_chars_are_collected():
    collected = []

    class Marker:
        def __del__(self):
            collected.append(True)

    u = G.UnicodeLiteralBuilder()
    u.chars.append(u)
    u.chars.append(Marker())
    del u
    gc.collect()
    assert collected == [True]


def test_char_from_escape_sequence():
    expected = {"\\a": "\a", "\\b": "\b", "\\f": "\f", "\\n": "\n", "\\r": "\r", "\\t": "\t", "\\v": "\v"}
    for key, value in expected.items():
        assert G.char_from_escape_sequence(key) == value
    assert G.char_from_escape_sequence("\\e") is None
    assert G.char_from_escape_sequence("\\e", "dflt") == "dflt"
    assert list(G.char_from_escape_sequence.__self__) == list(expected)


def test_pieces_that_reinitialise_the_builder():
    b = G.StrLiteralBuilder("ascii")

    class Sneaky(str):
        def encode(self, encoding):
            b.__init__("latin-1")  # drops the inner builders while they are in use
            gc.collect()
            return b"s"

    b.append("a")
    b.append(Sneaky("z"))
    # the bytes piece went to the dropped builder; the text piece to the new one
    assert b.getstrings() == (b"", "z")
