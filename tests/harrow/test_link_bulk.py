"""Bulk copy through the connection's C method table (reached by the probe) and bcp_sendrow, checked against freebcp."""

import decimal
import os
import shutil
import subprocess

import pytest

import harrow._harrowlink as L
import harrow._harrowlink_probe as P
from conftest import TEST_PASSWORD, TEST_USER

D = decimal.Decimal
TABLE = "create table {} (id int identity(1,1) primary key, n int, d decimal(10,3), b bit, v varchar(10), nv nvarchar(10))"
ROWS = [(5, D("-1.25"), False, "cafe", "Ωmega"), (None, None, True, None, None), (-7, D("0.5"), True, "y", "x")]


def copy_in(conn, table, rows, column_ids=(2, 3, 4, 5, 6), unicode_ids=(6,), hints=()):
    P.bcp_init(conn, table)
    for h in hints:
        P.bcp_hint(conn, h)
    for r in rows:
        conn.bcp_sendrow(r, column_ids, unicode_ids)
    P.bcp_done(conn)


def stored(conn, table):
    conn.execute_query(f"SELECT n, d, b, v, nv FROM {table} ORDER BY id")
    return list(conn.get_iterator(L.ROW_FORMAT_TUPLE))


def test_rows_arrive_decoded_and_stored(conn, tds):
    conn.execute_non_query(TABLE.format("bt"))
    copy_in(conn, "bt", ROWS, hints=[b"TABLOCK"])
    (load,) = tds.bulk_loads
    assert load.table == "bt" and load.hints == "TABLOCK"
    # NULLs, a False bit and UTF-16LE text all arrive as sent.
    assert load.rows == [list(r) for r in ROWS]
    assert stored(conn, "bt") == ROWS


@pytest.mark.skipif(shutil.which("freebcp") is None, reason="FreeTDS freebcp not installed")
def test_same_rows_as_freebcp(conn, tds, tmp_path):
    conn.execute_non_query(TABLE.format("ours") + "; " + TABLE.format("theirs"))
    copy_in(conn, "ours", ROWS)
    data = tmp_path / "rows.txt"
    text = lambda v: "" if v is None else str(int(v) if isinstance(v, bool) else v)  # noqa: E731
    data.write_text("".join("\t".join([""] + [text(v) for v in r]) + "\n" for r in ROWS), encoding="utf-8")
    proc = subprocess.run(["freebcp", "theirs", "in", str(data), "-c", "-S", f"{tds.host}:{tds.port}",
                           "-U", TEST_USER, "-P", TEST_PASSWORD], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, TDSVER="7.4"))
    assert "3 rows copied." in proc.stdout, proc.stdout + proc.stderr
    ours, theirs = stored(conn, "ours"), stored(conn, "theirs")
    # freebcp's character mode cannot tell an empty text from NULL; everything else matches.
    assert [r[:3] + r[4:] for r in ours] == [r[:3] + r[4:] for r in theirs]


@pytest.mark.parametrize("name, sent", [("dbo.bt", "[dbo].[bt]"), ("[bt]", "[bt]"),
                                        ("bt]; DROP TABLE bt; --", "[bt]]; DROP TABLE bt; --]")])
def test_table_names_are_quoted(conn, tds, name, sent):
    conn.execute_non_query(TABLE.format("bt"))
    tds.clear_records()
    try:
        copy_in(conn, name, ROWS[:1])
    except L.MSSQLDatabaseException:
        pass
    assert any(sent in b for b in tds.batches), tds.batches
    assert conn.execute_scalar("SELECT COUNT(*) FROM bt") in (0, 1)


@pytest.mark.parametrize("bad_row, error", [
    ((1, object(), True, "a", "b"), L.MSSQLDriverException),
    ((1, D("1"), True, "a", "b", 6), ValueError),
])
def test_failed_row_finishes_the_copy(conn, tds, bad_row, error):
    conn.execute_non_query(TABLE.format("bt"))
    P.bcp_init(conn, "bt")
    conn.bcp_sendrow(ROWS[0], (2, 3, 4, 5, 6))
    with pytest.raises(error) as info:
        conn.bcp_sendrow(bad_row, (2, 3, 4, 5, 6))
    if error is ValueError:
        assert "Too few column IDs provided" in str(info.value)
        assert isinstance(info.value.__context__, IndexError)
    # The copy was ended: the row sent before is stored and the connection takes queries again.
    assert conn.execute_scalar("SELECT COUNT(*) FROM bt") == 1


def test_failed_batch_finishes_the_copy(conn, tds):
    conn.execute_non_query("CREATE TABLE strict (a INT PRIMARY KEY, b INT); INSERT INTO strict VALUES (1, 0)")
    P.bcp_init(conn, "strict")
    conn.bcp_sendrow((1, 1), None)
    with pytest.raises(L.MSSQLDatabaseException) as info:
        P.bcp_batch(conn)
    assert info.value.number == 2627
    assert conn.execute_scalar("SELECT COUNT(*) FROM strict") == 1


def test_shorter_row_sends_null_for_the_columns_it_leaves_out(conn, tds):
    conn.execute_non_query(TABLE.format("bt"))
    copy_in(conn, "bt", [ROWS[0], (9,), ()])
    assert stored(conn, "bt") == [(5, D("-1.250"), False, "cafe", "Ωmega"), (9, None, None, None, None),
                                  (None, None, None, None, None)]


def test_identity_values_are_kept_when_asked(conn, tds):
    conn.execute_non_query(TABLE.format("bt"))
    P.bcp_init(conn, "bt")
    P.bcp_keep_identity(conn)
    for row in [(40, 1, None, True, "a", "b"), (7, 2, None, False, "c", "d")]:
        conn.bcp_sendrow(row, None, (6,))
    P.bcp_done(conn)
    conn.execute_query("SELECT id, n FROM bt ORDER BY n")
    assert list(conn.get_iterator(L.ROW_FORMAT_TUPLE)) == [(40, 1), (7, 2)]
