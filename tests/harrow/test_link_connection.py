"""MSSQLConnection against the TDS test server: opening, queries, results, messages, faults and threads."""

import gc
import sys
import threading
import time
import weakref

import pytest

import harrow._harrowlink as L
from conftest import TEST_PASSWORD, TEST_USER, wait_until
from reference.tdsserver import Message, Result

DEFAULT_SET = ("SET ARITHABORT ON;SET CONCAT_NULL_YIELDS_NULL ON;SET ANSI_NULLS ON;SET ANSI_NULL_DFLT_ON ON;"
               "SET ANSI_PADDING ON;SET ANSI_WARNINGS ON;SET ANSI_NULL_DFLT_ON ON;SET CURSOR_CLOSE_ON_COMMIT ON;"
               "SET QUOTED_IDENTIFIER ON;SET TEXTSIZE 2147483647;")


def open_conn(tds, **kw):
    kw.setdefault("user", TEST_USER)
    kw.setdefault("password", TEST_PASSWORD)
    return L.connect(f"{tds.host}:{tds.port}", **kw)


@pytest.fixture
def conn(tds):
    c = open_conn(tds)
    tds.clear_records()
    yield c
    c.close()


@pytest.fixture
def module_record():
    """Reads and clears the module-level last message."""
    def read():
        return L.test_err_handler(None, 0, 0, 0, None, None)[1:]
    read()
    yield read
    read()


# ---------------------------------------------------------------------------
# Opening

def test_login_record_and_set_batch(tds):
    c = open_conn(tds, database="harrow_test", read_only=True, tds_version="7.3")
    try:
        login = tds.logins[-1]
        assert (login.user, login.appname, login.database, login.read_only, login.password_ok) == (
            TEST_USER, "harrow=2.4.6", "harrow_test", True, True)
        assert login.tds_version.startswith("7.3")
        assert tds.batches[0] == DEFAULT_SET
        assert tds.batches[1].lower() == "use [harrow_test]" or "harrow_test" in tds.batches[1]
        assert c.connected and c.cur_db_name() == "harrow_test" and c.tds_version_tuple == (7, 3)
        assert c.charset == "UTF-8"
    finally:
        c.close()


@pytest.mark.parametrize("props, sent", [
    (["SET A ON;", "SET B ON;"], "SET A ON; SET B ON;"), ("SET NOCOUNT ON", "SET NOCOUNT ON"), ([], None), ("", None),
])
def test_connection_properties(tds, props, sent):
    c = open_conn(tds, conn_properties=props, appname="myapp")
    try:
        assert tds.logins[-1].appname == "myapp"
        assert tds.batches == ([sent] if sent else [])
    finally:
        c.close()


@pytest.mark.parametrize("server, port", [("{host}", "{port}"), ("{host}:{port}", "1"), ("(local)", "{port}")])
def test_server_text_forms(tds, server, port):
    c = L.connect(server.format(host=tds.host, port=tds.port), TEST_USER, TEST_PASSWORD,
                  port=port.format(port=tds.port))
    assert c.connected
    c.close()


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"server": "a\\b\\c"}, ValueError, "too many values to unpack"),
    ({"tds_version": "7.5"}, L.MSSQLException, "unrecognized tds version: 7.5"),
    ({"tds_version": ""}, L.MSSQLException, "unrecognized tds version: $"),
    ({"encryption": "REQUIRE"}, ValueError, r"'encryption' option should be one of \('default', 'off', 'request', "
                                            r"'require'\) or None\."),
    ({"use_datetime2": 1}, TypeError, None),
])
def test_bad_arguments(tds, kwargs, exc, message):
    kwargs.setdefault("server", f"{tds.host}:{tds.port}")
    with pytest.raises(exc, match=message):
        L.MSSQLConnection(**kwargs, user=TEST_USER, password=TEST_PASSWORD)
    assert tds.logins == []


def test_rejected_login_hides_the_password(tds):
    with pytest.raises(L.MSSQLDatabaseException) as info:
        open_conn(tds, password="wrong-secret-pw")
    e = info.value
    assert (e.number, e.severity) == (18456, 14)
    assert b"wrong-secret-pw" not in e.text and "wrong-secret-pw" not in str(e)
    assert tds.logins[-1].accepted is False


class Tracked(L.MSSQLConnection):
    last = None

    def select_db(self, dbname):
        Tracked.last = weakref.ref(self)
        raise RuntimeError("select_db failed")


def test_failed_constructor_closes_and_unlists(tds):
    # Other tests' connections may still be open: the count must come back to where it was.
    open_before = tds.active_connections
    with pytest.raises(RuntimeError, match="select_db failed"):
        Tracked(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, database="harrow_test")
    gc.collect()
    # Nothing keeps the half-made object (the connection list held it before), and its socket is closed.
    assert Tracked.last() is None
    wait_until(lambda: tds.active_connections <= open_before)


def test_failed_open_reports_only_its_own_diagnostics(tds, module_record):
    c = open_conn(tds)
    tds.close_mid_reply(match="SELECT 2", after_bytes=5)
    with pytest.raises(L.MSSQLDatabaseException):
        c.execute_query("SELECT 2")
    assert not c.connected
    c.close()
    # A connection marked dead leaves later diagnostics in the module record ...
    assert module_record()[1] == 20047
    tds.close_mid_reply(match="SELECT 3", after_bytes=5)
    c = open_conn(tds)
    with pytest.raises(L.MSSQLDatabaseException):
        c.execute_query("SELECT 3")
    c.close()
    # ... and such a stale entry must not be reported for a later, unrelated failed open.
    with pytest.raises(L.MSSQLDatabaseException) as info:
        L.connect("127.0.0.1", "u", "p", port="1")
    assert info.value.number == 20009 and b"20047" not in info.value.text


# ---------------------------------------------------------------------------
# Queries and results

def test_query_rows_formats_and_counts(conn):
    conn.execute_non_query("CREATE TABLE t (a INT, b NVARCHAR(10))")
    conn.execute_non_query("INSERT INTO t VALUES (%s, %s), (%s, %s)", (1, "x", 2, "it's"))
    assert conn.rows_affected == 2
    conn.execute_query("SELECT a, b, a AS a FROM t ORDER BY a")
    assert conn.get_header() == (("a", L.NUMBER) + (None,) * 5, ("b", L.STRING) + (None,) * 5,
                                 ("a", L.NUMBER) + (None,) * 5)
    rows = list(conn.get_iterator(L.ROW_FORMAT_TUPLE))
    assert rows == [(1, "x", 1), (2, "it's", 2)] and conn.rows_affected == 2
    assert conn.execute_row("SELECT a, b FROM t WHERE a = %(a)s", {"a": 2}) == {0: 2, "a": 2, 1: "it's", "b": "it's"}
    assert conn.execute_row("SELECT a FROM t WHERE a = 99") is None
    assert conn.execute_scalar("SELECT a FROM t WHERE a = 99") is None
    assert conn.execute_scalar("SELECT 1, 2") == 1
    conn.execute_query("SELECT 1 AS x, 2")
    assert list(conn) == [{0: 1, "x": 1, 1: 2}]
    assert list(conn.get_iterator(3)) == []


def test_multiple_results_and_nextresult(conn):
    conn.execute_query("SET NOCOUNT ON; SELECT 1 AS a; SELECT 2 AS b; SELECT 3 AS c")
    assert conn.get_header()[0][0] == "a"
    assert conn.nextresult() == 1
    assert list(conn) == [{0: 2, "b": 2}]
    assert list(conn) == [{0: 3, "c": 3}]
    assert list(conn) == []
    conn.execute_query("SELECT 1; SELECT 2")
    assert conn.nextresult() == 1 and conn.nextresult() is None


def test_statement_without_columns(conn):
    conn.execute_non_query("CREATE TABLE u (a INT)")
    conn.execute_query("INSERT INTO u VALUES (1)")
    assert conn.get_header() is None and list(conn) == [] and conn.rows_affected == 1
    conn.execute_non_query("INSERT INTO u VALUES (2); INSERT INTO u VALUES (3), (4); SELECT 1")
    assert conn.rows_affected == 1 and conn.execute_scalar("SELECT COUNT(*) FROM u") == 4


def test_identity_and_subclass_dispatch(tds, conn):
    conn.execute_non_query("CREATE TABLE i (id INT IDENTITY(1,1), v INT)")
    assert conn.identity is None
    conn.execute_non_query("INSERT INTO i (v) VALUES (5)")
    assert conn.identity == 1

    class Sub(L.MSSQLConnection):
        def execute_scalar(self, query_string, params=L.NoParams):
            return ("override", query_string)
    s = Sub(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)
    try:
        assert s.identity == ("override", "SELECT SCOPE_IDENTITY()")
    finally:
        s.close()


def test_params_and_debug_echo(conn, tds, capsys):
    conn.debug_queries = True
    conn.execute_query("SELECT '100%'")
    conn.execute_query("SELECT %s", None)
    err = capsys.readouterr().err
    assert err == "#SELECT '100%'#\n#b'SELECT NULL'#\n"
    assert tds.batches[-2:] == ["SELECT '100%'", "SELECT NULL"]


@pytest.mark.parametrize("count, batch_size, batches", [(5, 2, [2, 2, 1]), (5, 1, [1] * 5), (3, 0, [1, 1, 1]),
                                                         (0, 2, [])])
def test_executemany_batches(conn, tds, count, batch_size, batches):
    conn.execute_non_query("CREATE TABLE m (a INT)")
    tds.clear_records()
    conn.executemany("INSERT INTO m VALUES (%s)", [(i,) for i in range(count)], batch_size)
    assert [b.count("INSERT") for b in tds.batches] == batches
    if count:
        assert tds.batches[0].startswith("INSERT INTO m VALUES (0)")
        assert ";" not in tds.batches[-1][-1:]


def test_executemany_respects_max_query_size(conn, tds):
    conn.execute_non_query("CREATE TABLE m (a INT)")
    one = len(b"INSERT INTO m VALUES (1)") + 1
    conn.max_query_size = 2 * one
    tds.clear_records()
    conn.executemany("INSERT INTO m VALUES (%s)", [(1,), (2,), (3,)], 10)
    assert [b.count("INSERT") for b in tds.batches] == [1, 1, 1]


# ---------------------------------------------------------------------------
# Messages and errors

def test_server_error_fields_and_record_clearing(conn, tds):
    tds.script("EXEC boom", [Message(50000, "it's bad", severity=16, state=3, line=7, proc="p_boom")])
    with pytest.raises(L.MSSQLDatabaseException) as info:
        conn.execute_query("EXEC boom")
    e = info.value
    assert (e.number, e.severity, e.state, e.line, e.procname) == (50000, 16, 3, 7, b"p_boom")
    assert e.text.startswith(b"it's bad") and e.args == ((50000, e.text),)
    assert ", procedure b'p_boom', line 7:" in e.message
    assert conn.execute_scalar("SELECT 1") == 1


def test_msghandler_and_threshold(conn, tds, monkeypatch):
    seen = []
    conn.set_msghandler(lambda *a: seen.append(a))
    tds.script("EXEC info", [Message(5701, "context changed", severity=0), Result([("a", "int")], [[1]])])
    assert conn.execute_scalar("EXEC info") == 1
    assert seen and seen[0][0] == 1 and seen[0][1] == 0 and seen[0][5] == b"context changed"
    tds.script("EXEC warn", [Message(50001, "severity ten", severity=10), Result([("a", "int")], [[2]])])
    with pytest.raises(L.MSSQLDatabaseException) as info:
        conn.execute_scalar("EXEC warn")
    assert (info.value.number, info.value.severity) == (50001, 10)
    monkeypatch.setattr(L, "min_error_severity", 11)
    assert conn.execute_scalar("EXEC warn") == 2
    conn.set_msghandler(None)
    seen.clear()
    conn.execute_scalar("EXEC info")
    assert seen == []


def test_failing_msghandler_keeps_message_out(conn, tds, monkeypatch):
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: hooked.append(u))

    def handler(*a):
        raise KeyError("in handler")
    conn.set_msghandler(handler)
    # Severity 10 would raise at the default threshold; the failed handler keeps it out of the record.
    tds.script("EXEC err", [Message(50000, "info text", severity=10), Result([("a", "int")], [[1]])])
    assert conn.execute_scalar("EXEC err") == 1
    assert hooked and isinstance(hooked[0].exc_value, KeyError)


def test_wait_callback(conn, monkeypatch):
    calls = []
    monkeypatch.setattr(L, "wait_callback", lambda fd: calls.append(fd))
    conn.execute_query("SELECT 1")
    assert len(calls) == 1 and isinstance(calls[0], int) and calls[0] >= 0
    L.set_wait_callback("not callable")
    try:
        with pytest.raises(TypeError):
            conn.execute_query("SELECT 2")
    finally:
        L.set_wait_callback(None)
    assert conn.execute_scalar("SELECT 3") == 3


def test_cancel_close_and_context_manager(tds):
    c = open_conn(tds)
    c.execute_query("SELECT 1; SELECT 2")
    c.cancel()
    c.cancel()
    assert c.execute_scalar("SELECT 3") == 3
    with pytest.raises(ZeroDivisionError):
        with c as same:
            assert same is c
            1 / 0
    assert not c.connected
    c.close()
    with pytest.raises(L.MSSQLDriverException, match="Not connected"):
        c.cancel()


def test_query_timeout(conn, tds):
    conn.query_timeout = 1
    try:
        tds.delay_reply(3, match="SELECT 42")
        with pytest.raises(L.MSSQLDatabaseException) as info:
            conn.execute_query("SELECT 42")
        assert b"timed out" in info.value.text
    finally:
        conn.query_timeout = 0


def test_dead_connection_is_marked_disconnected(conn, tds):
    tds.close_mid_reply(match="SELECT 7", after_bytes=5)
    with pytest.raises(L.MSSQLDatabaseException, match="EOF"):
        conn.execute_query("SELECT 7")
    assert not conn.connected
    conn.close()
    conn.close()


def test_execute_scalar_reports_a_failed_row_read(conn, tds):
    # The header arrives whole; the connection drops inside the first row.
    tds.script("SELECT wide", [Result([("a", "varchar(8000)")], [["x" * 8000]])])
    tds.close_mid_reply(match="SELECT wide", after_bytes=4096 + 512)
    with pytest.raises(L.MSSQLDatabaseException):
        conn.execute_scalar("SELECT wide")


def test_two_threads_on_one_connection(conn, tds):
    errors = []

    def slow():
        try:
            conn.execute_query("WAITFOR DELAY '00:00:02'; SELECT 1")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
    t = threading.Thread(target=slow)
    t.start()
    # The first thread is inside its call once the server has its batch.
    wait_until(lambda: any("WAITFOR" in b for b in tds.batches))
    with pytest.raises(L.MSSQLDriverException, match="in use by another thread"):
        conn.execute_scalar("SELECT 2")
    t.join()
    assert errors == []
    assert conn.execute_scalar("SELECT 3") == 3


def test_separate_connections_run_in_parallel(tds):
    conns = [open_conn(tds) for _ in range(3)]
    try:
        start = time.time()
        threads = [threading.Thread(target=c.execute_query, args=("WAITFOR DELAY '00:00:01'; SELECT 1",))
                   for c in conns]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The interpreter lock is released while each waits, so the three waits overlap.
        assert time.time() - start < 2.5
        assert [list(c) for c in conns] == [[{0: 1}]] * 3
    finally:
        for c in conns:
            c.close()


def test_concurrent_failed_logins_get_their_own_messages(tds):
    results = {}

    def attempt(user):
        try:
            L.connect(f"{tds.host}:{tds.port}", user, "wrong")
        except L.MSSQLDatabaseException as exc:
            results[user] = exc
    threads = [threading.Thread(target=attempt, args=(f"user{i}",)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [f"user{i}" for i in range(6)]
    for user, exc in results.items():
        assert exc.number == 18456
        assert f"Login failed for user '{user}'".encode() in exc.text
        assert exc.text.count(b"Login failed") == 1


def test_failing_error_handler_does_not_end_the_process():
    # DB-Library ends the process when an error handler answers INT_EXIT (0) for an error
    # without a connection handle (a failed open has none); a handler that fails itself
    # must answer INT_CANCEL.
    import os
    import subprocess
    code = ("import harrow._harrowlink as L, sys\n"
            "sys.unraisablehook = lambda u: print('handler failed')\n"
            "L.min_error_severity = 'not a number'\n"
            "try:\n    L.connect('127.0.0.1', 'u', 'p', port='1')\n"
            "except Exception as e:\n    print('raised', type(e).__name__)\n"
            "print('alive')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "handler failed" in lines and lines[-2:] == ["raised TypeError", "alive"], lines


def test_closed_connection_never_hands_a_null_handle(tds):
    c = open_conn(tds)
    c.execute_query("SELECT 1 AS a; SELECT 2 AS b")
    c.close()
    assert c.cur_db_name() is None and c.tds_version is None
    for call in (lambda: c.select_db("master"), c.nextresult, lambda: c.get_iterator(1)):
        with pytest.raises(L.MSSQLDriverException, match="Not connected"):
            call()
