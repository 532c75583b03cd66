"""Rows read ahead in batches: threads on their own connections, handlers and wait
callbacks that run in the middle of a batch, and Ctrl-C during a threaded fetch."""

import decimal
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import harrow._harrowlink as L
import harrow._harrowlink_probe as P
from conftest import TEST_PASSWORD, TEST_USER, wait_until
from reference.tdsserver import Result, RowCount
from reference.tdsserver import tokens as tk
from reference.tdsserver.server import rows_in_chunks
from reference.tdsserver.types import Column, TypeSpec

H = pytest.importorskip("harrow._harrow")

COLUMNS = [
    Column("id", TypeSpec("int"), nullable=False),
    Column("name", TypeSpec("nvarchar", 40)),
    Column("amount", TypeSpec("decimal", precision=18, scale=4)),
    Column("blob", TypeSpec("varbinary", 600)),
]


def row_values(i):
    # NULLs, empty and longer values, so that rows differ in size and form.
    name = None if i % 7 == 0 else ("" if i % 11 == 0 else f"name {i} é")
    blob = bytes([i % 256]) * (i % 5 * 150)
    return [i, name, decimal.Decimal(i) / 16, blob]


def expected_row(i):
    i, name, amount, blob = row_values(i)
    return (i, name, decimal.Decimal(amount).quantize(decimal.Decimal("0.0001")), blob)


@pytest.fixture
def table(tds):
    name = "t" + uuid.uuid4().hex
    nrows = 20_000

    def rows(enc, n):
        return rows_in_chunks(enc.row([c.type.coerce(v) for c, v in zip(enc.columns, row_values(i))])
                              for i in range(n))
    tds.add_virtual_table(name, COLUMNS, nrows, rows)
    yield name, nrows
    tds.virtual_tables.pop(name, None)


NARROW = [Column("n", TypeSpec("int"), nullable=False)]


@pytest.fixture
def narrow_table(tds):
    """One int column: batches of a single cell a row hold the most rows; many of them here."""
    name = "n" + uuid.uuid4().hex
    nrows = 120_000

    def rows(enc, n):
        return rows_in_chunks(enc.row([i * 7 - 3]) for i in range(n))
    tds.add_virtual_table(name, NARROW, nrows, rows)
    yield name, nrows
    tds.virtual_tables.pop(name, None)


def link_conn(tds):
    return L.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)


def db_conn(tds):
    return H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)


def link_rows(tds, name):
    c = link_conn(tds)
    try:
        c.execute_query(f"SELECT * FROM {name}")
        return list(c.get_iterator(L.ROW_FORMAT_TUPLE))
    finally:
        c.close()


def dbapi_rows(tds, name, how):
    db = db_conn(tds)
    try:
        cur = db.cursor()
        cur.execute(f"SELECT * FROM {name}")
        if how == "fetchall":
            return cur.fetchall()
        if how == "fetchmany":
            out = []
            while rows := cur.fetchmany(333):
                out += rows
            return out
        return list(cur)
    finally:
        db.close()


@pytest.mark.parametrize("kind", ["wide", "narrow"])
def test_threaded_fetch_returns_every_row_once(tds, request, kind):
    name, nrows = request.getfixturevalue("table" if kind == "wide" else "narrow_table")
    single = link_rows(tds, name)
    expected = expected_row if kind == "wide" else (lambda i: (i * 7 - 3,))
    assert single == [expected(i) for i in range(nrows)]
    readers = [lambda: link_rows(tds, name), lambda: dbapi_rows(tds, name, "fetchall"),
               lambda: dbapi_rows(tds, name, "fetchmany"), lambda: dbapi_rows(tds, name, "iteration")] * 2
    results = [None] * len(readers)
    errors = []
    start = threading.Barrier(len(readers))

    def work(k):
        try:
            start.wait()
            results[k] = readers[k]()
        except BaseException as exc:  # reported after the join
            errors.append(exc)
    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(readers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for rows in results:
        assert rows == single


@pytest.mark.parametrize("pause_every", [1, 997, 20_011])
def test_rows_exact_while_the_caller_lags_and_catches_up_in_turn(tds, narrow_table, pause_every):
    # Short pauses of the caller at rows spread over the batches: the reader runs ahead and stops,
    # goes on into the batch the caller has left, or is caught up with, each many times.
    name, nrows = narrow_table
    c = link_conn(tds)
    try:
        c.execute_query(f"SELECT * FROM {name}")
        rows = []
        for i, row in enumerate(c.get_iterator(L.ROW_FORMAT_TUPLE)):
            rows.append(row[0])
            if i % pause_every == 0 and (pause_every > 1 or i % 4096 < 8):
                time.sleep(0.002)
        assert rows == [i * 7 - 3 for i in range(nrows)]
    finally:
        c.close()


def scripted_stream(nrows, events):
    """A result of int rows 0..nrows-1 with raw tokens inserted before the rows given in `events`."""
    enc = tk.ResultEncoder([Column("n", TypeSpec("int"), nullable=False)])
    out = [enc.metadata()]
    for i in range(nrows):
        if i in events:
            out.append(events[i])
        out.append(enc.row([i]))
    if nrows in events:
        out.append(events[nrows])
    return out + [RowCount(nrows)]


def info(text, severity=0):
    return tk.message(50000, text, severity, 1, "harrowtest", "", 1)


def test_message_handler_mid_batch_sees_the_rows_before_it(tds, conn):
    tds.script("SELECT messages", scripted_stream(600, {300: info("middle"), 600: info("end")}))
    seen, calls = [], []

    def handler(state, severity, srv, proc, line, text):
        calls.append((text, len(seen), conn.rows_affected))
        with pytest.raises(L.MSSQLDriverException, match="in use by the call that runs this callback"):
            conn.execute_scalar("SELECT 1")
    conn.set_msghandler(handler)
    conn.execute_query("SELECT messages")
    before = conn.rows_affected
    for row in conn:
        seen.append(row[0])
    assert seen == list(range(600))
    assert calls == [(b"middle", 300, before), (b"end", 600, before)]
    assert conn.rows_affected == 600


def test_error_mid_batch_comes_after_the_rows_before_it(tds, conn):
    tds.script("SELECT failing", scripted_stream(600, {300: info("broken", severity=16)}))
    conn.execute_query("SELECT failing")
    seen = []
    with pytest.raises(L.MSSQLDatabaseException, match="broken"):
        for row in conn:
            seen.append(row[0])
    assert seen == list(range(300))
    assert conn.execute_scalar("SELECT 5") == 5


def test_callbacks_mid_batch_read_other_connections_in_step(tds, table, monkeypatch):
    # A wait callback and a message handler that each take rows from a
    # connection in the middle of its batch get exactly the next rows.
    name, nrows = table
    source = link_conn(tds)
    other = link_conn(tds)
    try:
        source.execute_query(f"SELECT * FROM {name}")
        rows = source.get_iterator(L.ROW_FORMAT_TUPLE)
        got = [next(rows) for _ in range(10)]

        def take(*args):
            got.append(next(rows))
            with pytest.raises(L.MSSQLDriverException, match="in use by the call that runs this callback"):
                other.execute_scalar("SELECT 1")
        monkeypatch.setattr(L, "wait_callback", take)
        for k in range(5):
            assert other.execute_scalar(f"SELECT {k}") == k
            got.append(next(rows))
        monkeypatch.setattr(L, "wait_callback", None)
        tds.script("SELECT messages", scripted_stream(50, {10: info("a"), 20: info("b")}))
        other.set_msghandler(lambda *args: take())
        other.execute_query("SELECT messages")
        assert [r[0] for r in other] == list(range(50))
        got += list(rows)
        assert got == [expected_row(i) for i in range(nrows)]
    finally:
        source.close()
        other.close()


def test_nextresult_and_cancel_mid_batch(tds, conn, table):
    # nextresult discards rows with the lock held, so the in-process server
    # must have sent the whole reply before: it fits in one packet.
    tds.script("SELECT two", [Result([("n", "int")], [[i] for i in range(400)]), Result([("x", "int")], [[7]])])
    conn.execute_query("SELECT two")
    rows = conn.get_iterator(L.ROW_FORMAT_TUPLE)
    assert [next(rows)[0] for _ in range(3)] == [0, 1, 2]
    assert conn.nextresult() == 1
    assert list(conn.get_iterator(L.ROW_FORMAT_TUPLE)) == [(7,)]
    assert conn.nextresult() is None
    name, nrows = table
    conn.execute_query(f"SELECT * FROM {name}")
    assert next(iter(conn))[0] == 0
    conn.cancel()
    assert conn.execute_scalar("SELECT 8") == 8


# A child started from a background job inherits SIGINT ignored (or blocked), and the interpreter then leaves it so:
# the child handles it as an interactive one does.
CTRL_C = textwrap.dedent("""
    import signal, sys, threading
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import harrow._harrowlink as L
    server, user, password, table = sys.argv[1:5]

    def fetch_forever(c):
        while True:
            c.execute_query("SELECT * FROM " + table)
            for _row in c:
                pass

    conns = [L.connect(server, user, password) for _ in range(8)]
    for c in conns[1:]:
        threading.Thread(target=fetch_forever, args=(c,), daemon=True).start()
    conns[0].execute_query("SELECT * FROM " + table)
    next(iter(conns[0]))
    try:
        print("fetching", flush=True)
        fetch_forever(conns[0])
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
""")


def test_ctrl_c_ends_a_threaded_fetch(tds, table):
    name, _nrows = table
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C, f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, name],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert proc.stdout.readline() == "fetching\n"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out) == (3, "interrupted\n"), err


@pytest.mark.parametrize("change, exc", [
    (lambda: setattr(L, "min_error_severity", 0), L.MSSQLDatabaseException),
    # A key of its own (not the interned name) for the same entry.
    (lambda: vars(L).__setitem__("".join(["min_error", "_severity"]), 0), L.MSSQLDatabaseException),
    (lambda: vars(L).update(min_error_severity=0), L.MSSQLDatabaseException),
    (lambda: delattr(L, "min_error_severity"), NameError),
])
def test_threshold_changed_mid_batch_applies_to_the_next_row(tds, table, monkeypatch, change, exc):
    monkeypatch.setattr(L, "min_error_severity", 6)  # put back afterwards
    name, _ = table
    c = link_conn(tds)
    try:
        c.execute_query(f"SELECT * FROM {name}")
        it = iter(c)
        assert [next(it)[0] for _ in range(10)] == list(range(10))
        change()
        with pytest.raises(exc):
            next(it)
    finally:
        c.close()


@pytest.mark.parametrize("change", [
    lambda mp: mp.setattr(L, "ROW_FORMAT_TUPLE", L.ROW_FORMAT_DICT),
    lambda mp: mp.setitem(vars(L), "".join(["ROW_FORMAT", "_TUPLE"]), L.ROW_FORMAT_DICT),
    # The module the interface reads the formats from, replaced by one with other values.
    lambda mp: mp.setattr(H, "_harrowlink", type(L)("stand_in")) or setattr(
        H._harrowlink, "ROW_FORMAT_TUPLE", L.ROW_FORMAT_DICT),
])
def test_row_format_changed_mid_fetch_applies_to_the_next_row(tds, table, monkeypatch, change):
    name, _ = table
    db = db_conn(tds)
    try:
        cur = db.cursor()
        cur.execute(f"SELECT * FROM {name}")
        assert [row[0] for row in cur.fetchmany(5)] == list(range(5))
        change(monkeypatch)
        row = cur.fetchone()
        assert isinstance(row, dict) and row["id"] == row[0] == 5
    finally:
        monkeypatch.undo()
        db.close()


def test_fetch_abandoned_after_its_first_row(tds, conn, table):
    # The reading ahead stops with the fetch: a new query gets its own rows,
    # and the next result of the same batch is whole.
    name, nrows = table
    for k in range(3):
        conn.execute_query(f"SELECT * FROM {name}")
        assert next(conn.get_iterator(L.ROW_FORMAT_TUPLE)) == expected_row(0)
        assert conn.execute_scalar(f"SELECT {k}") == k
    conn.execute_query(f"SELECT * FROM {name}")
    rows = conn.get_iterator(L.ROW_FORMAT_TUPLE)
    assert [next(rows) for _ in range(3)] == [expected_row(i) for i in range(3)]
    conn.execute_query(f"SELECT * FROM {name}")
    assert list(conn.get_iterator(L.ROW_FORMAT_TUPLE)) == [expected_row(i) for i in range(nrows)]
    tds.script("SELECT pair", [Result([("n", "int")], [[i] for i in range(300)]), Result([("x", "int")], [[7], [8]])])
    conn.execute_query("SELECT pair")
    for row in conn:
        break
    assert row == {0: 0, "n": 0}
    assert conn.nextresult() == 1
    assert list(conn.get_iterator(L.ROW_FORMAT_TUPLE)) == [(7,), (8,)]


def test_close_mid_batch(tds, table):
    name, _ = table
    c = link_conn(tds)
    c.execute_query(f"SELECT * FROM {name}")
    rows = iter(c)
    # Past the first batches, in the middle of one.
    assert [next(rows)[0] for _ in range(1000)] == list(range(1000))
    c.close()
    with pytest.raises(L.MSSQLDriverException, match="Not connected"):
        next(rows)
    assert not c.connected


def test_connection_cut_mid_batch(tds, table):
    name, nrows = table
    c = link_conn(tds)
    try:
        tds.close_mid_reply(match=name, after_bytes=2_000_000)
        c.execute_query(f"SELECT * FROM {name}")
        seen = []
        with pytest.raises(L.MSSQLDatabaseException):
            for row in c.get_iterator(L.ROW_FORMAT_TUPLE):
                seen.append(row)
        assert 1000 < len(seen) < nrows
        assert seen == [expected_row(i) for i in range(len(seen))]
        assert not c.connected
    finally:
        c.close()


@pytest.mark.parametrize("thresholds", [
    [6],
    # Not a small int: each row goes through the full check of the threshold.
    [6.0], [2 ** 31 - 1],
    # Changed back and forth between rows of one batch.
    [6, 6.0, 7, decimal.Decimal(8), 2 ** 70],
])
def test_rows_alike_on_every_path(tds, table, monkeypatch, thresholds):
    name, nrows = table
    c = link_conn(tds)
    try:
        c.execute_query(f"SELECT * FROM {name}")
        monkeypatch.setattr(L, "min_error_severity", thresholds[0])
        seen = []
        for row in c.get_iterator(L.ROW_FORMAT_TUPLE):
            seen.append(row)
            if len(seen) % 97 == 0:
                monkeypatch.setattr(L, "min_error_severity", thresholds[len(seen) // 97 % len(thresholds)])
        assert seen == [expected_row(i) for i in range(nrows)]
    finally:
        monkeypatch.undo()
        c.close()


ABANDON = textwrap.dedent("""
    import json, sys, threading
    import harrow._harrowlink as L
    server, user, password, table = sys.argv[1:5]

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    c = L.connect(server, user, password)

    def abandon(n):
        for _ in range(n):
            c.execute_query("SELECT * FROM " + table)
            next(iter(c))
    # The first loop lets the allocator settle (the address sanitizer's grows
    # its caches once); the second must grow nothing.
    abandon(10_000)
    before = status("VmRSS"), status("Threads"), threading.active_count()
    abandon(10_000)
    after = status("VmRSS"), status("Threads"), threading.active_count()
    print(json.dumps([before, after]))
""")


def test_abandoned_fetches_grow_no_memory_or_threads(tds):
    name = "a" + uuid.uuid4().hex
    tds.add_virtual_table(name, NARROW, 3000, lambda enc, n: rows_in_chunks(enc.row([i]) for i in range(n)))
    # Freed memory is handed back at once under the address sanitizer too.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    try:
        out = subprocess.run([sys.executable, "-c", ABANDON, f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, name],
                             capture_output=True, text=True, env=env, timeout=600)
    finally:
        tds.virtual_tables.pop(name, None)
    assert out.returncode == 0, out.stderr
    (rss0, threads0, py_threads0), (rss1, threads1, py_threads1) = json.loads(out.stdout)
    assert (threads1, py_threads1) == (threads0, py_threads0)
    assert rss1 - rss0 < 1024, (rss0, rss1)  # kB: 100 bytes a fetch would show


# The test server's own threads run in this process.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_fork_with_a_batch_read_ahead(tds, table):
    # The child goes on with the rows its parent read ahead, and reads the rest itself. (A fork while a read
    # is in flight leaves the child a connection it cannot use: test_link_slow_server.)
    name, nrows = table
    c = link_conn(tds)
    try:
        c.execute_query(f"SELECT * FROM {name}")
        rows = c.get_iterator(L.ROW_FORMAT_TUPLE)
        first = [next(rows) for _ in range(1000)]
        wait_until(lambda: not P.read_in_flight(c))
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child's outcome is its exit status
            ok = first + list(rows) == [expected_row(i) for i in range(nrows)]
            ok = ok and c.execute_scalar("SELECT 4") == 4
            os._exit(0 if ok else 1)
        for _ in range(1200):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child did not finish")
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        c.close()


SHUTDOWN = textwrap.dedent("""
    import sys, threading
    import harrow._harrowlink as L
    server, user, password, table = sys.argv[1:5]
    conns = [L.connect(server, user, password) for _ in range(3)]
    started = threading.Barrier(3)

    def fetch(c):
        c.execute_query("SELECT * FROM " + table)
        rows = iter(c)
        next(rows)
        started.wait()
        for _row in rows:
            pass
    # Two fetches still running in daemon threads, one left in the middle here.
    for c in conns[1:]:
        threading.Thread(target=fetch, args=(c,), daemon=True).start()
    conns[0].execute_query("SELECT * FROM " + table)
    rows = iter(conns[0])
    [next(rows) for _ in range(1000)]
    started.wait()
    print("exiting", flush=True)
""")


def test_interpreter_shutdown_with_fetches_in_flight(tds, table):
    name, _ = table
    out = subprocess.run([sys.executable, "-c", SHUTDOWN, f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, name],
                         capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr
