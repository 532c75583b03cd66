"""harrow._harrow: Connection.bulk_copy against what the test server decodes and what freebcp loads."""

import os
import subprocess

import pytest

from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver.server import Result

H = pytest.importorskip("harrow._harrow")
import harrow.vordane as vordane  # noqa: E402

TABLE = "CREATE TABLE {} (id INT IDENTITY(1,1) PRIMARY KEY, n INT, nv NVARCHAR(10))"
META = [("column_id", "int"), ("system_type_name", "nvarchar(128)"), ("is_identity", "bit")]
COLUMNS = [(1, "int", True), (2, "int", False), (3, "nvarchar", False)]


@pytest.fixture
def db(tds):
    c = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    yield c
    c.close()


def table(db, tds, name="bt", times=None):
    db._conn.execute_non_query(TABLE.format(name))
    tds.script("sys.columns", [Result(META, COLUMNS)], times=times)


def test_rows_batches_identity_unicode_and_hints(db, tds):
    table(db, tds)
    rows = [(i + 1, i, "Ω%d" % i) for i in range(2500)]
    db.bulk_copy("bt", rows, batch_size=1000, tablock=True)
    meta = [b for b in tds.batches if "sys.columns" in b]
    assert meta == ["SELECT column_id, TYPE_NAME(system_type_id) AS system_type_name, is_identity FROM sys.columns "
                    "WHERE object_id = OBJECT_ID(N'bt')"]
    loads = tds.bulk_loads
    assert [len(load.rows) for load in loads] == [1000, 1000, 500]
    assert loads[0].hints == "TABLOCK"
    assert loads[0].rows[0] == [1, 0, "Ω0"]
    cur = db.cursor()
    cur.execute("SELECT COUNT(*), MAX(id) FROM bt")
    assert cur.fetchone() == (2500, 2500)


def test_column_ids_without_identity_and_temporary_tables(db, tds):
    table(db, tds, "#stage")
    db.bulk_copy("#stage", [(5, "x")], column_ids=[2, 3])
    assert any("tempdb.sys.columns" in b and "N'tempdb..#stage'" in b for b in tds.batches)
    (load,) = tds.bulk_loads
    assert load.table == "#stage"


def test_failing_row_ends_the_copy_and_the_connection_runs_queries(db, tds):
    table(db, tds)
    good = [(i + 1, i, "a") for i in range(3)]
    with pytest.raises(Exception) as info:
        db.bulk_copy("bt", good + [(4, object(), "b")], batch_size=2)
    assert "Unable to determine database type" in str(info.value)
    cur = db.cursor()
    cur.execute("SELECT COUNT(*) FROM bt")
    assert cur.fetchone()[0] >= 2  # the committed batch stays


def test_failing_elements_iterator_ends_the_copy(db, tds):
    table(db, tds)

    def rows():
        yield (1, 1, "a")
        raise KeyError("no more")

    with pytest.raises(KeyError, match="no more"):
        db.bulk_copy("bt", rows())
    cur = db.cursor()
    cur.execute("SELECT 1 AS ok")
    assert cur.fetchone() == (1,)


def test_closed_connection_and_bad_name(db, tds):
    with pytest.raises(AttributeError):
        db.bulk_copy(7, [])
    db.close()
    with pytest.raises(vordane.InterfaceError, match="Connection is closed."):
        db.bulk_copy("bt", [])


def test_same_table_as_freebcp(db, tds, tmp_path):
    """2500 rows with identity values and unicode text, copied in batches of 1000, equal freebcp's load."""
    rows = [(i + 1, i * 7 - 3, "Ω%d é" % i) for i in range(2500)]
    table(db, tds, "ours", times=None)
    db._conn.execute_non_query(TABLE.format("theirs"))
    db.bulk_copy("ours", rows, batch_size=1000)
    data = tmp_path / "rows.txt"
    data.write_text("".join("\t".join(map(str, r)) + "\n" for r in rows), encoding="utf-8")
    proc = subprocess.run(["freebcp", "theirs", "in", str(data), "-c", "-b", "1000", "-E",
                           "-S", f"{tds.host}:{tds.port}", "-U", TEST_USER, "-P", TEST_PASSWORD],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ, TDSVER="7.4"))
    assert "2500 rows copied." in proc.stdout, proc.stdout + proc.stderr
    cur = db.cursor()
    stored = {}
    for name in ("ours", "theirs"):
        cur.execute(f"SELECT id, n, nv FROM {name} ORDER BY id")
        stored[name] = cur.fetchall()
    assert stored["ours"] == stored["theirs"] == rows
