"""Substituted parameters read back as T-SQL reads them: by the test server's literal tokenizer, and by the server."""

import decimal
import uuid

import pytest

import harrow._harrowlink as L
from reference.tdsserver.sql import tokenize

D = decimal.Decimal

VALUES = [0, -5, 2 ** 63, -(2 ** 70), 1.5, -0.1, 1e300, -2.5e-300, D("-1.23E+5"), D("1E-40"), D("-0.000"), True,
          "it's", "", "é ü", "€ 日本", "a\\\nb", "c\\\r\nd", "\\", "\\\\\n", "' OR 1=1 --", "x\\", "%s",
          b"a'b", b"x\\\ny", b"", b"\xff\x00", bytearray(b"\x01\x02"), uuid.UUID(int=5)]


def read_back(toks):
    """The value of one literal token (with its sign) as T-SQL reads it."""
    sign = 1
    if toks[0].kind == "op" and toks[0].text == "-":
        sign, toks = -1, toks[1:]
    (tok,) = toks
    if tok.kind in ("str", "nstr"):
        return tok.value
    if tok.kind == "hex":
        return bytes(tok.value)
    assert tok.kind == "num", tok
    return sign * D(tok.text)


def expected(value):
    if isinstance(value, bool):
        return D(int(value))
    if isinstance(value, (int, float, D)):
        return D(repr(value)) if isinstance(value, float) else D(value)
    if isinstance(value, bytes):
        return value if (b"\x00" in value or not value.isascii()) else value.decode("ascii")
    if isinstance(value, bytearray):
        return bytes(value)
    if isinstance(value, uuid.UUID):
        return str(value)
    return value


@pytest.mark.parametrize("charset", ["utf-8", "cp1252", "latin-1"])
@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_every_literal_reads_back_as_its_value(charset, value):
    try:
        command = L.substitute_params("SELECT %s", (value,), False, charset)
    except UnicodeEncodeError:
        assert charset != "utf-8"
        return
    toks = tokenize(command.decode(charset))
    assert toks[0].text == "SELECT"
    assert read_back(toks[1:]) == expected(value)


def test_server_applies_line_continuation(conn):
    # What a plain literal loses: the backslash and the line break after it.
    assert conn.execute_scalar("SELECT N'a\\\nb', 1") == "ab"


@pytest.mark.parametrize("value", ["a\\\nb", "c\\\r\nd", "\\\\\n", "x\\"])
def test_text_with_backslash_line_breaks_arrives_whole(conn, value):
    assert conn.execute_scalar("SELECT %s", (value,)) == value
    assert conn.execute_scalar("SELECT %s", (value.encode(),)) == value


def test_negative_parameter_after_minus_changes_one_row(conn):
    conn.execute_non_query("CREATE TABLE acct (id INT, bal INT)")
    conn.execute_non_query("INSERT INTO acct VALUES (1, 10), (2, 20)")
    conn.execute_non_query("UPDATE acct SET bal = bal-%s WHERE id = %s", (-5, 1))
    conn.execute_query("SELECT id, bal FROM acct ORDER BY id")
    assert list(conn.get_iterator(L.ROW_FORMAT_TUPLE)) == [(1, 15), (2, 20)]
