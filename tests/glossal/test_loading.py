# Glossal at load: binding order, private names, and the assertion flag taken from __debug__ (checked in children).
from Tarnis.Compiler import Glossal as G

ORDER = ["UnicodeLiteralBuilder", "BytesLiteralBuilder", "StrLiteralBuilder", "re", "EncodedString",
         "string_contains_lone_surrogates", "BytesLiteral", "bytes_literal", "encoded_string",
         "encoded_string_or_bytes_literal", "char_from_escape_sequence", "escape_char", "escape_byte_string",
         "split_string_literal", "encode_pyunicode_string"]


def test_attributes_in_binding_order():
    public = [k for k in vars(G) if not k.startswith("__")]
    assert public == ORDER
    assert not hasattr(G, "__ovx_capi__")
    for private in ("_specials_replacer", "_build_specials_replacer", "_to_escape_sequence"):
        assert not hasattr(G, private)
    import re
    assert G.re is re
    assert G.escape_char.__module__ == "Tarnis.Compiler.Glossal"


OPTIMISED_CHILD = """
from Tarnis.Compiler import Glossal as G
print(G.bytes_literal(b"x", None).utf8encode())
u = G.UnicodeLiteralBuilder(); u.append(b"raw"); print(u.chars)
b = G.BytesLiteralBuilder("ascii"); b.append(5); print(b.chars)
print(type(G.encoded_string(5, None)).__name__)
try:
    G.encoded_string("x", None).byteencode()
except TypeError as e:
    print("TypeError")
print(G.encoded_string("x", "latin-1").utf8encode())
"""


def test_assertions_off_in_optimised_mode(python_child):
    proc = python_child(OPTIMISED_CHILD, "-O")
    assert proc.stdout.splitlines() == ["None", "[b'raw']", "[5]", "EncodedString", "TypeError", "b'x'"]


def test_assertions_on_by_default(python_child):
    proc = python_child("from Tarnis.Compiler import Glossal as G\n"
                        "try:\n    G.bytes_literal(b'x', None).utf8encode()\n"
                        "except AssertionError as e:\n    print('AssertionError', e)\n")
    assert proc.stdout.strip() == "AssertionError this is not a unicode string: b'x'"
