# Making encoded strings and literals, building them piece by piece and escaping, errors included, keeps no memory.
import pytest
from growth import assert_no_growth

from Tarnis.Compiler import Glossal as G


def round_():
    text = G.encoded_string("caf\xe9 \u20ac", None)
    assert text.as_c_string_literal()
    G.bytes_literal(b"a\x00b", "ascii").as_c_string_literal()
    G.split_string_literal(G.escape_byte_string(("a" * 300 + "\xe9" * 100).encode("utf8")))
    G.encode_pyunicode_string("\U0001f600x")
    b = G.StrLiteralBuilder("UTF-8")
    b.append("ab")
    b.append_charval(0xE9)
    b.getstrings()
    u = G.UnicodeLiteralBuilder()
    u.append_charval(0x20AC)
    u.getstring()
    with pytest.raises(UnicodeEncodeError):
        G.BytesLiteralBuilder("UTF-8").append_charval(0x20AC)
    with pytest.raises(ValueError):
        u.append_charval(0x110000)
    with pytest.raises(UnicodeEncodeError):
        G.encoded_string("\u20ac", "latin-1").byteencode()


def test_repeated_use_keeps_no_memory():
    # Up to 300 bytes a call pass: the C heap in use may jump by an allocator arena or two (1 MiB each) in a round.
    assert_no_growth(round_, count=8000, warm=3000, slack_bytes=30000)
