"""harrow._harrow: Cursor execution, fetching, error mapping and stored procedures."""

import pytest

from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver.server import Message, Result, ReturnStatus, ReturnValue

H = pytest.importorskip("harrow._harrow")
import harrow._harrowlink as link  # noqa: E402
import harrow.vordane as vordane  # noqa: E402


@pytest.fixture
def db(tds):
    c = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    yield c
    c.close()


@pytest.fixture
def cur(db):
    db._conn.execute_non_query("CREATE TABLE t (id INT, name NVARCHAR(20))")
    db._conn.execute_non_query("INSERT INTO t VALUES (1, N'a'), (2, N'b'), (3, N'c')")
    return db.cursor()


def test_new_cursor_state(cur):
    assert (cur.rowcount, cur.rownumber, cur.returnvalue, cur.description, cur.arraysize) == (0, 0, None, None, 1)


def test_execute_and_fetch_paths(cur):
    cur.execute("SELECT id, name FROM t WHERE id < %s ORDER BY id", (3,))
    assert [d[0] for d in cur.description] == ["id", "name"]
    assert cur.description[0][1] == H.NUMBER and cur.description[1][1] == H.STRING
    assert cur.fetchone() == (1, "a")
    assert cur.fetchone() == (2, "b")
    assert cur.fetchone() is None
    assert cur.rownumber == cur.rowcount == cur._source._conn.rows_affected == 2


def test_fetchmany_sizes(cur):
    cur.execute("SELECT id FROM t ORDER BY id")
    assert cur.fetchmany() == [(1,)]
    assert cur.fetchmany(0) == [] and cur.arraysize == 0
    assert cur.fetchmany(3) == [(2,), (3,)] and cur.arraysize == 3
    with pytest.raises(ValueError, match="must be >= 0"):
        cur.fetchmany(-1)
    with pytest.raises(TypeError):
        cur.fetchmany(2.5)
    assert cur.arraysize == 2
    assert cur.fetchall() == []
    cur.execute("SELECT id FROM t ORDER BY id")
    assert cur.fetchmany(2 ** 31 - 1) == [(1,), (2,), (3,)]


def test_iteration_counts_rows_and_dict_rows(db, cur):
    cur.execute("SELECT id FROM t")
    before = cur.rownumber
    assert len(list(cur)) == 3 and cur.rownumber == before + 3
    dcur = db.cursor(as_dict=True)
    dcur.execute("SELECT id, name FROM t WHERE id = 1")
    assert dcur.fetchall() == [{"id": 1, "name": "a"}]


def test_each_row_reads_the_row_format_and_row2dict_afresh(db, cur, monkeypatch):
    cur.execute("SELECT id FROM t ORDER BY id")
    assert cur.fetchone() == (1,)
    monkeypatch.setattr(link, "ROW_FORMAT_TUPLE", link.ROW_FORMAT_DICT)
    assert cur.fetchone() == {0: 2, "id": 2}
    monkeypatch.undo()
    dcur = db.cursor(as_dict=True)
    dcur.execute("SELECT id, name FROM t ORDER BY id")
    assert dcur.fetchone() == {"id": 1, "name": "a"}
    monkeypatch.setattr(H, "row2dict", lambda row: sorted(row, key=str))
    assert [row for row in dcur] == [[0, 1, "id", "name"]] * 2


def test_fetch_without_result(cur):
    cur.execute("UPDATE t SET name = N'z' WHERE id = 1")
    assert cur.description is None and cur.rowcount == 1
    with pytest.raises(vordane.OperationalError, match="Statement not executed"):
        cur.fetchone()


def test_fetch_past_the_end_continues_into_next_result(cur):
    cur.execute("SELECT 1 AS a; SELECT 2 AS b")
    assert cur.fetchone() == (1,)
    assert cur.fetchone() is None
    assert cur.fetchone() == (2,)


def test_nextset(cur):
    cur.execute("SELECT 1 AS a; SELECT 2 AS b, 3 AS c")
    assert cur.nextset() == 1 and cur.rowcount == 0
    assert [d[0] for d in cur.description] == ["b", "c"]
    assert cur.nextset() is None
    assert [d[0] for d in cur.description] == ["b", "c"]


def test_another_cursor_cancels_unread_rows(db, cur):
    cur.execute("SELECT id FROM t ORDER BY id")
    other = db.cursor()
    other.execute("SELECT 9 AS n")
    assert cur.fetchall() == [(9,)]


def test_unnamed_columns_with_dict_rows(db, tds):
    tds.script("unnamed", [Result([("a", "int"), ("", "int"), ("c", "int"), ("", "int")], [(1, 2, 3, 4)])])
    dcur = db.cursor(as_dict=True)
    with pytest.raises(vordane.ColumnsWithoutNamesError) as info:
        dcur.execute("SELECT 'unnamed'")
    assert info.value.args == ([1, 3],)


@pytest.mark.parametrize("number, cls", [(208, vordane.ProgrammingError), (2627, vordane.IntegrityError),
                                         (50000, vordane.OperationalError)])
def test_statement_errors_map_by_number(cur, tds, number, cls):
    tds.script("failing", [Message(number, "it failed", 16)])
    with pytest.raises(cls) as info:
        cur.execute("SELECT 'failing'")
    assert type(info.value) is cls
    assert info.value.args[0] == number and info.value.args[1].startswith(b"it failed")
    assert isinstance(info.value.__context__, link.MSSQLDatabaseException)


def test_closed_cursor_and_connection(db, cur):
    cur.close()
    cur.close()
    assert cur.connection is None
    with pytest.raises(vordane.InterfaceError, match="Cursor is closed."):
        cur.execute("SELECT 1")
    with pytest.raises(vordane.InterfaceError, match="Cursor is closed."):
        cur.lastrowid
    other = db.cursor()
    db.close()
    with pytest.raises(vordane.InterfaceError, match="Connection is closed."):
        other.lastrowid
    with pytest.raises(vordane.InterfaceError, match="Connection is closed."):
        other.execute("SELECT 1")
    assert other.description is None and other.rowcount == 0


def test_executemany_paths(cur, tds):
    cur.executemany("INSERT INTO t VALUES (%s, %s)", [(4, "d"), (5, "e"), (6, "f")])
    assert cur.rowcount == 3
    cur.executemany("INSERT INTO t VALUES (%s, %s)", [])
    assert cur.rowcount == 0 and cur.description is None
    cur.executemany("INSERT INTO t VALUES (%s, %s)", [(7, "g"), (8, "h")], batch_size=100)
    assert cur.rowcount == -1
    assert any(";" in b and "(7, N'g')" in b for b in tds.batches)
    with pytest.raises(TypeError):
        cur.executemany("INSERT INTO t VALUES (%s, %s)", [], 100)
    cur.execute("SELECT COUNT(*) FROM t")
    assert cur.fetchone() == (8,)


def test_batched_executemany_lets_link_errors_through(cur, tds):
    tds.script("boom", [Message(208, "nope", 16)])
    with pytest.raises(link.MSSQLDatabaseException):
        cur.executemany("SELECT 'boom', %s", [(1,), (2,)], batch_size=10)


def test_lastrowid_queries_scope_identity(cur, tds):
    cur.lastrowid
    assert "SELECT SCOPE_IDENTITY()" in tds.batches


@pytest.mark.parametrize("value, result", [("5", 5), (2.9, 2), (-1, ValueError), (2**31, OverflowError)])
def test_arraysize(cur, value, result):
    if isinstance(result, type):
        with pytest.raises(result):
            cur.arraysize = value
        assert cur.arraysize == 1
    else:
        cur.arraysize = value
        assert cur.arraysize == result


def test_description_and_procname_type_tests(cur):
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        cur.description = []
    cur.description = None
    del cur.description
    assert cur.description is None
    with pytest.raises(TypeError, match="Argument 'procname' has incorrect type"):
        cur.callproc(b"proc")
    with pytest.raises(TypeError, match="Cannot convert int to bool"):
        H.Cursor(None, 1)
    assert cur.setinputsizes([1]) is None and cur.setoutputsize(100, 2) is None


def test_callproc_output_parameters(cur, tds):
    def reply(call):
        return [ReturnValue("@out", "int", call.params[0].value + 1), ReturnStatus(7)]

    tds.procedure("addone", reply)
    result = cur.callproc("addone", (5, H.output(int)))
    assert result[:2] == (5, 6)
    assert cur.returnvalue == 7
    call = tds.rpc_calls[-1]
    assert [p.output for p in call.params] == [False, True]


def test_callproc_subclass_of_output_is_a_plain_value(cur):
    class Mine(H.output):
        pass

    with pytest.raises(link.MSSQLDriverException, match="Unable to determine database type"):
        cur.callproc("anything", (Mine(int),))
