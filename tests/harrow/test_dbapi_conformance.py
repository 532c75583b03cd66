"""The standard database interface (level 2.0), requirement by requirement, against the test server.

Each row names one requirement; where this module decides otherwise the row says how.
"""

import pytest

from conftest import TEST_PASSWORD, TEST_USER

H = pytest.importorskip("harrow._harrow")
import harrow.vordane as vordane  # noqa: E402

EXCEPTIONS = ["Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
              "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"]


@pytest.fixture
def db(tds):
    c = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)
    yield c
    c.close()


def check_globals(db):
    assert (H.apilevel, H.threadsafety, H.paramstyle) == ("2.0", 1, "pyformat")


def check_exceptions(db):
    for name in EXCEPTIONS:
        assert getattr(H, name) is getattr(vordane, name)
    assert issubclass(H.InterfaceError, H.Error) and issubclass(H.ProgrammingError, H.DatabaseError)


def check_connection_members(db):
    for name in ("close", "commit", "rollback", "cursor"):
        assert callable(getattr(db, name))


def check_cursor_members(db):
    cur = db.cursor()
    for name in ("callproc", "close", "execute", "executemany", "fetchone", "fetchmany", "fetchall", "nextset",
                 "setinputsizes", "setoutputsize"):
        assert callable(getattr(cur, name))
    assert (cur.description, cur.rowcount, cur.arraysize) == (None, 0, 1)


def check_execute_fetch(db):
    cur = db.cursor()
    cur.execute("SELECT %s AS a, %s AS b", (1, "x"))
    assert cur.description[0][:2] == ("a", H.NUMBER) and len(cur.description[0]) == 7
    assert cur.fetchall() == [(1, "x")]


def check_fetch_past_end_continues(db):
    # Cursors share the connection's result stream: past the end comes the next result set.
    cur = db.cursor()
    cur.execute("SELECT 1 AS a; SELECT 2 AS b")
    assert cur.fetchall() == [(1,)] and cur.fetchone() == (2,)


def check_type_objects(db):
    for name, code in [("STRING", 1), ("BINARY", 2), ("NUMBER", 3), ("DATETIME", 4), ("DECIMAL", 5)]:
        assert getattr(H, name) == code
    assert not hasattr(H, "ROWID")  # no row-id type


def check_constructors(db):
    import datetime
    assert H.Date(2024, 1, 2) == datetime.date(2024, 1, 2)
    assert H.Time(1, 2, 3) == datetime.time(1, 2, 3)
    assert H.Timestamp(2024, 1, 2, 3, 4, 5) == datetime.datetime(2024, 1, 2, 3, 4, 5)
    assert isinstance(H.Binary(b"ab"), bytearray)  # Binary is bytearray
    assert isinstance(H.TimestampFromTicks(0), datetime.datetime)


def check_transactions(db):
    cur = db.cursor()
    cur.execute("CREATE TABLE c (n INT)")
    db.commit()
    cur.execute("INSERT INTO c VALUES (1)")
    db.rollback()
    cur.execute("SELECT COUNT(*) FROM c")
    assert cur.fetchone() == (0,)


def check_error_messages_are_bytes(db):
    with pytest.raises(H.ProgrammingError) as info:
        db.cursor().execute("SELECT * FROM missing_table")
    assert info.value.args[0] == 208 and isinstance(info.value.args[1], bytes)


def check_batched_executemany_raises_link_errors(db):
    import harrow._harrowlink as link
    with pytest.raises(link.MSSQLDatabaseException):
        db.cursor().executemany("SELECT * FROM missing_%s", [(1,), (2,)], batch_size=2)


ROWS = [check_globals, check_exceptions, check_connection_members, check_cursor_members, check_execute_fetch,
        check_fetch_past_end_continues, check_type_objects, check_constructors, check_transactions,
        check_error_messages_are_bytes, check_batched_executemany_raises_link_errors]


@pytest.mark.parametrize("requirement", ROWS, ids=[f.__name__[6:] for f in ROWS])
def test_requirement(db, requirement):
    requirement(db)
