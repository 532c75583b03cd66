"""Text that the server sends in a form that does not convert to the client's
character set (an NVARCHAR value of odd byte length, a lone surrogate, a
character the character set lacks) is refused with an error naming the column,
never returned shortened; the rows around it still come."""

import struct

import pytest

import harrow._harrowlink as L
from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver import RowCount
from reference.tdsserver import tokens as tk
from reference.tdsserver.types import Column, TypeSpec

H = pytest.importorskip("harrow._harrow")

COLUMNS = [Column("id", TypeSpec("int"), nullable=False), Column("name", TypeSpec("nvarchar", 40))]
DAMAGED = {
    "odd length": b"a\x00b",
    "lone high surrogate": b"a\x00\x00\xd8b\x00",
    "lone low surrogate at the end": b"a\x00\x00\xdc",
}


def row(i, *texts):
    out = bytes([0xD1]) + struct.pack("<i", i)
    for raw in texts:
        out += struct.pack("<H", len(raw)) + raw
    return out


def script(tds, raw, columns=COLUMNS, extra=()):
    enc = tk.ResultEncoder(columns)
    bad = row(2, raw, *extra)
    tds.script("SELECT damaged", [enc.metadata(), row(1, "x".encode("utf-16-le"), *extra), bad,
                                  row(3, "y".encode("utf-16-le"), *extra), RowCount(3)])


def refused(column):
    return f"Column 2 \\('{column}'\\) holds text that the server sent in a form that does not convert"


@pytest.mark.parametrize("raw", DAMAGED.values(), ids=DAMAGED.keys())
def test_link_refuses_damaged_text_and_goes_on(tds, conn, raw):
    script(tds, raw)
    conn.execute_query("SELECT damaged")
    rows = conn.get_iterator(L.ROW_FORMAT_TUPLE)
    assert next(rows) == (1, "x")
    with pytest.raises(L.MSSQLDriverException, match=refused("name")):
        next(rows)
    assert list(rows) == [(3, "y")]
    assert conn.rows_affected == 3


@pytest.mark.parametrize("raw", DAMAGED.values(), ids=DAMAGED.keys())
def test_scalar_refuses_damaged_text(tds, conn, raw):
    enc = tk.ResultEncoder(COLUMNS[1:])
    tds.script("SELECT damaged", [enc.metadata(), bytes([0xD1]) + struct.pack("<H", len(raw)) + raw, RowCount(1)])
    with pytest.raises(L.MSSQLDriverException, match="Column 1 \\('name'\\) holds text"):
        conn.execute_scalar("SELECT damaged")
    assert conn.execute_scalar("SELECT 5") == 5


def test_candidates_named_when_several_text_columns(tds, conn):
    columns = COLUMNS + [Column("other", TypeSpec("nvarchar", 40))]
    script(tds, DAMAGED["odd length"], columns, extra=["ok".encode("utf-16-le")])
    conn.execute_query("SELECT damaged")
    rows = conn.get_iterator(L.ROW_FORMAT_TUPLE)
    assert next(rows) == (1, "x", "ok")
    with pytest.raises(L.MSSQLDriverException, match="One of the columns 2 \\('name'\\), 3 \\('other'\\) holds"):
        next(rows)
    assert list(rows) == [(3, "y", "ok")]


def test_unmappable_character_refused_in_a_narrow_charset(tds):
    c = L.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, charset="ISO-8859-1")
    try:
        script(tds, "a€b".encode("utf-16-le"))
        c.execute_query("SELECT damaged")
        rows = c.get_iterator(L.ROW_FORMAT_TUPLE)
        assert next(rows) == (1, "x")
        with pytest.raises(L.MSSQLDriverException, match=refused("name")):
            next(rows)
        assert list(rows) == [(3, "y")]
    finally:
        c.close()


@pytest.mark.parametrize("how", ["fetchone", "fetchall", "iteration"])
def test_dbapi_raises_interface_error(tds, how):
    script(tds, DAMAGED["lone high surrogate"])
    db = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        cur = db.cursor()
        cur.execute("SELECT damaged")
        with pytest.raises(H.InterfaceError, match=refused("name")):
            if how == "fetchone":
                assert cur.fetchone() == (1, "x")
                cur.fetchone()
            elif how == "fetchall":
                cur.fetchall()
            else:
                list(cur)
        assert cur.fetchall() == [(3, "y")]
    finally:
        db.close()
