"""A server that is slow to send the rest of a result (a pause after a row, rows sent slowly), run in a
process of its own: rows already in are handed out at once, every stop returns without waiting for the
server, a fork never waits for a read, a reader thread that runs out of memory reports it on the
interpreter's thread, and reader threads last only while they read."""

import decimal
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import harrow._harrowlink as L
import harrow._harrowlink_probe as P
from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver import ReturnStatus, ReturnValue, RowCount
from reference.tdsserver import tokens as tk
from reference.tdsserver.types import Column, TypeSpec

H = pytest.importorskip("harrow._harrow")

NARROW = [Column("n", TypeSpec("int"), nullable=False)]
NROWS = 400
# Far longer than any stop may take: a bound that only a wait for the server's silence breaks.
PAUSE = 8.0
BOUND = 2.0


@pytest.fixture
def server(tds_remote):
    tds_remote.add_virtual_table("t", NARROW, NROWS, [[i] for i in range(NROWS)])
    return tds_remote


def link_conn(srv):
    return L.connect(f"{srv.host}:{srv.port}", TEST_USER, TEST_PASSWORD)


def db_conn(srv):
    return H.connect(f"{srv.host}:{srv.port}", TEST_USER, TEST_PASSWORD, autocommit=True)


class LinkFetch:
    """Rows of "SELECT * FROM t" through the link's iterator."""

    def __init__(self, srv):
        self.conn = link_conn(srv)
        self.conn.execute_query("SELECT * FROM t")
        self.rows = self.conn.get_iterator(L.ROW_FORMAT_TUPLE)

    def next(self):
        return next(self.rows)[0]

    def close(self):
        self.conn.close()


class DbapiFetch:
    """The same through the database interface's fetchone."""

    def __init__(self, srv):
        self.conn = db_conn(srv)
        self.cursor = self.conn.cursor()
        self.cursor.execute("SELECT * FROM t")

    def next(self):
        return self.cursor.fetchone()[0]

    def close(self):
        self.conn.close()


FETCHES = [LinkFetch, DbapiFetch]


@pytest.mark.parametrize("fetch", FETCHES)
# 11: inside a result's first batch, read on the caller's thread; 300: in a batch of the reader thread.
@pytest.mark.parametrize("after_row", [11, 300])
def test_rows_before_a_pause_come_at_once(server, fetch, after_row):
    server.pause_rows(match="FROM t", after_row=after_row, seconds=PAUSE)
    start = time.monotonic()
    f = fetch(server)
    try:
        assert [f.next() for _ in range(after_row)] == list(range(after_row))
        assert time.monotonic() - start < BOUND
    finally:
        f.close()


@pytest.mark.parametrize("fetch", FETCHES)
def test_rows_sent_steadily_are_not_held_back_for_a_batch(tds_remote, fetch):
    # A row a millisecond: never a pause long enough to count as the server waiting, while a batch of the
    # reader (up to thousands of rows) would take seconds to fill.
    rows = 2500
    tds_remote.add_virtual_table("t", NARROW, rows, [[i] for i in range(rows)])
    tds_remote.slow_rows(match="FROM t", interval=0.001)
    f = fetch(tds_remote)
    try:
        arrived = []
        for i in range(rows):
            assert f.next() == i
            arrived.append(time.monotonic())
        gaps = [b - a for a, b in zip(arrived, arrived[1:])]
        assert max(gaps) < 0.5, sorted(gaps)[-5:]
    finally:
        f.close()


@pytest.mark.parametrize("fetch", FETCHES)
def test_rows_sent_slowly_come_one_by_one(server, fetch):
    interval = 0.3
    server.slow_rows(match="FROM t", interval=interval)
    f = fetch(server)
    try:
        start = time.monotonic()
        arrived = []
        for i in range(6):
            assert f.next() == i
            arrived.append(time.monotonic() - start)
        # Row k leaves the server after k intervals: none waits for the ones after it.
        for k, t in enumerate(arrived):
            assert t < k * interval + 1.0, arrived
    finally:
        f.close()


def after_stop_link(c):
    if c.connected:
        assert c.execute_scalar("SELECT 3") == 3


def after_stop_dbapi(db):
    cur = db.cursor()
    cur.execute("SELECT 4")
    assert cur.fetchone() == (4,)


def link_paused(srv):
    c = link_conn(srv)
    c.execute_query("SELECT * FROM t")
    rows = c.get_iterator(L.ROW_FORMAT_TUPLE)
    assert [next(rows)[0] for _ in range(150)] == list(range(150))
    return c


def dbapi_paused(srv):
    db = db_conn(srv)
    cur = db.cursor()
    cur.execute("SELECT * FROM t")
    assert [r[0] for r in cur.fetchmany(150)] == list(range(150))
    return db


def closed_link(c):
    assert not c.connected
    with pytest.raises(L.MSSQLDriverException, match="Not connected"):
        c.execute_scalar("SELECT 1")


def closed_dbapi(db):
    with pytest.raises(H.InterfaceError):
        db.cursor().execute("SELECT 1")


def execute_dbapi(db):
    cur = db.cursor()
    cur.execute("SELECT 5")
    assert cur.fetchone() == (5,)


def new_result_link(c):
    assert list(c.get_iterator(L.ROW_FORMAT_TUPLE)) == [(6,)]


STOPS = {
    "cancel": (link_paused, lambda c: c.cancel(), after_stop_link),
    "close": (link_paused, lambda c: c.close(), closed_link),
    "execute_query": (link_paused, lambda c: c.execute_query("SELECT 6"), new_result_link),
    "execute_scalar": (link_paused, lambda c: c.execute_scalar("SELECT 7"), after_stop_link),
    "dbapi execute": (dbapi_paused, execute_dbapi, after_stop_dbapi),
    "dbapi close": (dbapi_paused, lambda db: db.close(), closed_dbapi),
    "select_db": (link_paused, lambda c: c.select_db("master"), after_stop_link),
}


@pytest.mark.parametrize("where", ["own thread", "other thread"])
@pytest.mark.parametrize("stop", list(STOPS))
def test_stop_during_a_pause_does_not_wait_for_the_server(server, stop, where):
    begin, op, check = STOPS[stop]
    server.pause_rows(match="FROM t", after_row=200, seconds=PAUSE)
    conn = begin(server)
    # The reader is now in DB-Library's wait for row 200.
    time.sleep(0.2)
    try:
        start = time.monotonic()
        if where == "own thread":
            op(conn)
        else:
            errors = []

            def run():
                try:
                    op(conn)
                except BaseException as e:  # reported after the join
                    errors.append(e)
            t = threading.Thread(target=run)
            t.start()
            t.join()
            assert errors == []
        assert time.monotonic() - start < BOUND
        check(conn)
    finally:
        conn.close()


# ---- operations during a silence -------------------------------------------------------------------

# A silence the server never ends within a test: only a stop ends the read.
NEVER = 600.0


def returns_within(op, bound):
    """op's result, or its exception raised; fails when op has not returned after bound seconds."""
    out = {}

    def run():
        try:
            out["value"] = op()
        except BaseException as e:  # raised in the caller below
            out["error"] = e
    t = threading.Thread(target=run, daemon=True)
    start = time.monotonic()
    t.start()
    t.join(bound)
    assert not t.is_alive(), f"still waiting after {bound} s"
    assert time.monotonic() - start < bound
    if "error" in out:
        raise out["error"]
    return out["value"]


def procedure_started(c):
    return c.init_procedure("later")


def procedure_bound(c):
    p = c.init_procedure("later")
    p.bind(7, L.SQLINT4, "@a")
    p.bind(0, L.SQLINT4, "@out", output=True)
    return p


def decimal_bound(c):
    p = c.init_procedure("later")
    p.bind(decimal.Decimal("-12.345"), L.SQLDECIMAL, "@d")
    return p


SEND_NOTHING = {
    "init_procedure": procedure_started,
    "init_procedure and bind": procedure_bound,
    "bind a Decimal": decimal_bound,
    "Decimal conversion": lambda c: P.convert_python_value(c, decimal.Decimal("1.5"), L.SQLDECIMAL),
    "date conversion": lambda c: P.convert_db_value(c, bytes(8), L.SQLDATETIME),
}


@pytest.mark.parametrize("op", list(SEND_NOTHING))
def test_operations_that_send_nothing_return_at_once_and_leave_the_read_going(server, op):
    server.pause_rows(match="FROM t", after_row=200, seconds=NEVER)
    c = link_paused(server)
    try:
        time.sleep(0.2)  # the reader now waits in the silence after row 200
        returns_within(lambda: SEND_NOTHING[op](c), BOUND)
        # Nothing was stopped: the rows that came before the silence are still handed out.
        assert P.read_in_flight(c)
        rows = c.get_iterator(L.ROW_FORMAT_TUPLE)
        assert [next(rows)[0] for _ in range(50)] == list(range(150, 200))
        assert server.attentions == 0
    finally:
        c.close()


def call_during_a_silence_link(c):
    p = procedure_bound(c)
    p.bind(decimal.Decimal("-12.345"), L.SQLDECIMAL, "@d")
    return p.execute(), p.parameters["@out"]


def call_during_a_silence_dbapi(db):
    cur = db.cursor()
    out = cur.callproc("later", (7, H.output(int, 0), decimal.Decimal("-12.345")))
    return cur.returnvalue, out[1]


@pytest.mark.parametrize("begin, call, check", [(link_paused, call_during_a_silence_link, after_stop_link),
                                                (dbapi_paused, call_during_a_silence_dbapi, after_stop_dbapi)],
                         ids=["link", "dbapi"])
def test_procedure_call_during_a_silence_stops_the_read_first(server, begin, call, check):
    # Prepared and sent while the reader waits in the silence: the call ends the read with the attention,
    # as a new query does, and then goes out whole.
    server.procedure("later", [ReturnStatus(3), ReturnValue("@out", "int", 42)])
    server.pause_rows(match="FROM t", after_row=200, seconds=NEVER)
    conn = begin(server)
    try:
        time.sleep(0.2)
        assert returns_within(lambda: call(conn), BOUND) == (3, 42)
        assert server.attentions >= 1
        assert [p.value for p in server.rpc_calls[-1].params] == [7, 0, decimal.Decimal("-12.345")]
        check(conn)
    finally:
        conn.close()


# ---- fork ------------------------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_os_fork_in_another_thread_during_a_pause(server):
    c, rows = link_paused_at_start(server)
    try:
        outcome = {}

        def fork():
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:  # pragma: no cover - the child's outcome is its exit status
                # The rows the reader had published come, then a clear error: the read cannot go on here.
                code, got = 1, []
                try:
                    for row in rows:
                        got.append(row[0])
                except L.MSSQLDriverException as e:
                    code = 0 if "forked" in str(e) and got == list(range(30, 30 + len(got))) else 2
                except BaseException:
                    code = 3
                if code == 0 and (c.connected or c.tds_version is not None):
                    code = 4
                # The child's own connections work.
                if code == 0:
                    other = link_conn(server)
                    code = 0 if other.execute_scalar("SELECT 9") == 9 else 5
                os._exit(code)
            outcome["seconds"] = time.monotonic() - start
            outcome["pid"] = pid
        t = threading.Thread(target=fork)
        t.start()
        t.join()
        assert outcome["seconds"] < BOUND
        assert os.waitstatus_to_exitcode(os.waitpid(outcome["pid"], 0)[1]) == 0
        # The parent goes on as if nothing had happened.
        assert [next(rows)[0] for _ in range(70)] == list(range(30, 100))
        c.cancel()
        assert c.execute_scalar("SELECT 2") == 2
    finally:
        c.close()


def link_paused_at_start(srv):
    """A link connection whose reader waits in the server's pause after row 100 (rows 0-29 handed out)."""
    srv.pause_rows(match="FROM t", after_row=100, seconds=PAUSE)
    c = link_conn(srv)
    c.execute_query("SELECT * FROM t")
    rows = c.get_iterator(L.ROW_FORMAT_TUPLE)
    assert [next(rows)[0] for _ in range(30)] == list(range(30))
    deadline = time.monotonic() + BOUND
    while not P.read_in_flight(c):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return c, rows


@pytest.mark.parametrize("how", [{"preexec_fn": lambda: None}, {"process_group": 0}])
def test_fork_with_the_lock_held_during_a_pause(server, how):
    # subprocess forks from C with the interpreter lock held: a wait there stops every thread.
    c, _rows = link_paused_at_start(server)
    gaps = []
    stop = threading.Event()

    def heartbeat():
        last = time.monotonic()
        while not stop.is_set():
            time.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now
    beat = threading.Thread(target=heartbeat)
    beat.start()
    try:
        time.sleep(0.1)
        start = time.monotonic()
        subprocess.run([sys.executable, "-c", "pass"], check=True, **how)
        assert time.monotonic() - start < BOUND
        assert P.read_in_flight(c)
    finally:
        stop.set()
        beat.join()
        c.close()
    assert max(gaps) < BOUND


# Long enough for a fork to be made while another thread waits, short enough for the parent to wait it out.
FORK_WAIT = 2.0


def waiting_for_the_reply(srv):
    srv.delay_reply(seconds=FORK_WAIT, match="FROM t")
    c = link_conn(srv)
    return c, lambda: c.execute_query("SELECT * FROM t")


def waiting_for_the_first_row(srv):
    srv.pause_rows(match="FROM t", after_row=0, seconds=FORK_WAIT)
    c = link_conn(srv)
    return c, lambda: (c.execute_query("SELECT * FROM t"), next(iter(c)))


def waiting_for_the_reader(srv):
    srv.pause_rows(match="FROM t", after_row=300, seconds=FORK_WAIT)
    c = link_conn(srv)
    c.execute_query("SELECT * FROM t")
    rows = c.get_iterator(L.ROW_FORMAT_TUPLE)
    return c, lambda: [next(rows) for _ in range(301)]


def driver_error(op):
    """The text of the MSSQLDriverException op raises ("" when it raises none)."""
    try:
        op()
    except L.MSSQLDriverException as e:
        return str(e)
    return ""


def child_of_a_fork(c, srv):
    """Exit status of the child: 0 when the connection is closed here with the clear error, and close works."""
    if "forked" not in driver_error(lambda: c.execute_scalar("SELECT 1")):
        return 1
    if c.connected:
        return 2
    c.close()
    if "Not connected" not in driver_error(lambda: c.execute_scalar("SELECT 1")):
        return 3
    # The child's own connections work.
    return 0 if link_conn(srv).execute_scalar("SELECT 9") == 9 else 4


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("waiting", [waiting_for_the_reply, waiting_for_the_first_row, waiting_for_the_reader])
def test_fork_while_another_thread_waits_inside_an_operation(server, waiting):
    c, op = waiting(server)
    errors = []

    def run():
        try:
            op()
        except BaseException as e:  # reported after the join
            errors.append(e)
    t = threading.Thread(target=run)
    t.start()
    try:
        time.sleep(0.5)  # the other thread now waits inside the operation
        assert t.is_alive()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child's outcome is its exit status
            code = 7
            try:
                code = child_of_a_fork(c, server)
            finally:
                os._exit(code)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        # The parent's thread goes on once the server speaks.
        t.join(FORK_WAIT + 2 * BOUND)
        assert not t.is_alive() and errors == []
        assert c.execute_scalar("SELECT 2") == 2
    finally:
        t.join()
        c.close()


# ---- a reader thread out of memory -------------------------------------------------------------------

def message_stream(nrows, at):
    """int rows 0..nrows-1 with an informational message before each row in `at`."""
    enc = tk.ResultEncoder(NARROW)
    out = [enc.metadata()]
    for i in range(nrows):
        if i in at:
            out.append(tk.message(50000, f"before {i}", 0, 1, "harrowtest", "", 1))
        out.append(enc.row([i]))
    return out + [RowCount(nrows)]


@pytest.fixture
def lost_calls():
    yield P.lose_deferred_calls
    P.lose_deferred_calls(0)


def test_handler_call_lost_in_the_reader_raises_memory_error_and_loses_no_row(server, lost_calls):
    # The first message comes in a batch of the reader thread; keeping it fails. A fork with the lock held
    # meanwhile does not wait for the reader; a handler that reads its own connection runs on the
    # interpreter's thread.
    server.script("SELECT messages", message_stream(NROWS, {300, 310}))
    c = link_conn(server)
    try:
        calls = []
        c.set_msghandler(lambda state, severity, srv, proc, line, text: calls.append((text, c.tds_version)))
        lost_calls(1)
        c.execute_query("SELECT messages")
        rows = c.get_iterator(L.ROW_FORMAT_TUPLE)
        seen = [next(rows)[0] for _ in range(100)]
        start = time.monotonic()
        subprocess.run([sys.executable, "-c", "pass"], check=True, preexec_fn=lambda: None)
        assert time.monotonic() - start < BOUND
        while len(seen) < 300:
            seen.append(next(rows)[0])
        with pytest.raises(MemoryError, match="could not be kept"):
            next(rows)
        seen += [r[0] for r in rows]
        assert seen == list(range(NROWS))
        assert calls == [(b"before 310", c.tds_version)]
        assert lost_calls(0) == 0
        assert c.execute_scalar("SELECT 1") == 1
    finally:
        c.close()


# ---- threads ---------------------------------------------------------------------------------------

THREADS = textwrap.dedent("""
    import json, os, sys, time
    import harrow._harrowlink as L
    server, user, password = sys.argv[1:4]

    def threads():
        return len(os.listdir("/proc/self/task"))

    base = threads()
    conns = [L.connect(server, user, password) for _ in range(300)]
    # A short result ends in its first batch: no thread.
    for c in conns[:20]:
        c.execute_query("SELECT * FROM short")
        assert len(list(c)) == 10
    short = threads() - base
    for c in conns:
        c.execute_query("SELECT * FROM t")
        n = sum(1 for _ in c)
        assert n == 3000, n
    busy = threads() - base
    time.sleep(1.0)
    print(json.dumps([short, busy, threads() - base]))
""")


@pytest.fixture(scope="module")
def roomy_server():
    """A server of its own process that takes 300 connections at once."""
    from reference.tdsserver.remote import RemoteServer
    srv = RemoteServer("--user", f"{TEST_USER}:{TEST_PASSWORD}", "--max-connections", "400")
    srv.start()
    try:
        yield srv
    finally:
        srv.stop()


def test_idle_connections_hold_no_reader_thread(roomy_server):
    roomy_server.add_virtual_table("t", NARROW, 3000, [[i] for i in range(3000)])
    roomy_server.add_virtual_table("short", NARROW, 10, [[i] for i in range(10)])
    out = subprocess.run([sys.executable, "-c", THREADS, f"{roomy_server.host}:{roomy_server.port}", TEST_USER,
                          TEST_PASSWORD], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    short, busy, idle = json.loads(out.stdout)
    assert (short, idle) == (0, 0)
    assert 1 <= busy <= 8  # the results were read one after the other: a thread or so of the pool


STACK = textwrap.dedent("""
    import json, os, sys, time
    import harrow._harrowlink as L
    server, user, password = sys.argv[1:4]
    c = L.connect(server, user, password)
    c.execute_query("SELECT * FROM t")
    rows = iter(c)
    [next(rows) for _ in range(30)]
    time.sleep(0.3)  # the reader now waits for the server
    maps = []
    with open("/proc/self/maps") as f:
        for line in f:
            lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
            maps.append((lo, hi))
    sizes = []
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == os.getpid():
            continue
        with open(f"/proc/self/task/{tid}/syscall") as f:
            sp = int(f.read().split()[-2], 16)
        sizes += [hi - lo for lo, hi in maps if lo <= sp < hi]
    c.close()
    print(json.dumps(sizes))
""")


def test_reader_stack_is_small(tds_remote):
    tds_remote.add_virtual_table("t", NARROW, NROWS, [[i] for i in range(NROWS)])
    tds_remote.pause_rows(match="FROM t", after_row=100, seconds=PAUSE)
    out = subprocess.run([sys.executable, "-c", STACK, f"{tds_remote.host}:{tds_remote.port}", TEST_USER,
                          TEST_PASSWORD], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    sizes = json.loads(out.stdout)
    # 256 KiB asked of pthread, and the page glibc adds to it (the default would be 8 MiB).
    assert len(sizes) == 1 and sizes[0] <= 256 * 1024 + 4096, sizes
