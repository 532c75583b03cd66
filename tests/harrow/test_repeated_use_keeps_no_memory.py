"""Connecting, querying, fetching and closing over and over, through the interface and the connection layer,
refused logins and failing statements included, keeps no memory per round (measured in a child process, so
that the test server's own memory does not count)."""

import pytest

from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver.server import Message

pytest.importorskip("harrow._harrow")

ROUNDS = """
import pytest
from growth import assert_no_growth
import harrow._harrow as H
import harrow._harrowlink as L
import harrow.vordane as vordane


def interface_round():
    db = H.connect(SERVER, USER, PASSWORD, autocommit=True)
    cur = db.cursor()
    cur.execute("CREATE TABLE t (id INT, name NVARCHAR(20))")
    cur.execute("INSERT INTO t VALUES (%s, %s), (%s, %s)", (1, "a", 2, "b"))
    cur.execute("SELECT id, name FROM t ORDER BY id")
    assert cur.fetchone() == (1, "a") and cur.fetchall() == [(2, "b")]
    dcur = db.cursor(as_dict=True)
    dcur.execute("SELECT id FROM t WHERE id = %(id)s", {"id": 2})
    assert list(dcur) == [{"id": 2}]
    with pytest.raises(vordane.OperationalError):
        cur.execute("SELECT 'failing'")
    cur.execute("DROP TABLE t")
    db.close()
    with pytest.raises(vordane.InterfaceError):
        cur.execute("SELECT 1")
    with pytest.raises(vordane.OperationalError):
        H.connect(SERVER, USER, "wrong password")


def link_round():
    conn = L.connect(SERVER, USER, PASSWORD)
    conn.execute_non_query("CREATE TABLE u (id INT)")
    conn.execute_non_query("INSERT INTO u VALUES (1), (2), (3)")
    conn.execute_query("SELECT id FROM u ORDER BY id")
    assert [row[0] for row in conn] == [1, 2, 3]
    assert conn.execute_scalar("SELECT COUNT(*) FROM u") == 3
    with pytest.raises(L.MSSQLDatabaseException):
        conn.execute_query("SELECT 'failing'")
    conn.execute_non_query("DROP TABLE u")
    conn.close()
    with pytest.raises(L.MSSQLDriverException):
        conn.execute_query("SELECT 1")


# A few blocks per hundred rounds come and go with the rounds (slack 80): an object kept by every round is 100.
assert_no_growth(ROUND, count=400, warm=200, slack=80)
print("ok")
"""


@pytest.mark.parametrize("round_", ["interface_round", "link_round"], ids=["_harrow", "_harrowlink"])
def test_repeated_use_keeps_no_memory(tds, python_child, round_):
    tds.script("failing", [Message(50000, "it failed", 16)])
    settings = (f"SERVER = {f'{tds.host}:{tds.port}'!r}\nUSER = {TEST_USER!r}\nPASSWORD = {TEST_PASSWORD!r}\n")
    assert python_child(settings + ROUNDS.replace("ROUND,", f"{round_},")).stdout.strip() == "ok"
