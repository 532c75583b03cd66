"""Callbacks that reach back into their own connection, connection lifetime, and commands DB-Library cannot carry."""

import gc
import sys
import weakref

import pytest

import harrow._harrowlink as L
from conftest import TEST_PASSWORD, TEST_USER, wait_until

IN_USE = "in use by the call that runs this callback"


def open_conn(tds):
    return L.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


@pytest.fixture
def wait_callback():
    yield L.set_wait_callback
    L.set_wait_callback(None)


@pytest.mark.parametrize("use", [
    lambda c: c.close(),
    lambda c: c.execute_scalar("SELECT 1"),
    lambda c: c.cancel(),
    lambda c: list(c),
])
def test_wait_callback_may_not_use_its_own_connection(conn, wait_callback, use):
    wait_callback(lambda fd: use(conn))
    with pytest.raises(L.MSSQLDriverException, match=IN_USE):
        conn.execute_scalar("SELECT 1")
    wait_callback(None)
    assert conn.connected and conn.execute_scalar("SELECT 2") == 2


@pytest.mark.parametrize("use", [
    lambda c: c.close(),
    lambda c: c.execute_scalar("SELECT 99"),
    lambda c: c.nextresult(),
    lambda c: c.get_header(),
])
def test_message_handler_may_not_use_its_own_connection(conn, unraisable, use):
    conn.set_msghandler(lambda *a: use(conn))
    conn.execute_query("PRINT 'x'; SELECT 1 AS a")
    assert list(conn) == [{0: 1, "a": 1}]
    assert unraisable and all(isinstance(e, L.MSSQLDriverException) and IN_USE in str(e) for e in unraisable)
    conn.set_msghandler(None)
    assert conn.connected and conn.execute_scalar("SELECT 2") == 2


def test_callbacks_may_use_other_connections(tds, conn, wait_callback):
    other = open_conn(tds)
    try:
        seen = []
        conn.set_msghandler(lambda *a: seen.append(other.execute_scalar("SELECT 7")))
        assert conn.execute_scalar("PRINT 'x'; SELECT 1") == 1 and seen == [7]
        conn.set_msghandler(None)
        waited = []

        def query_other(fd):
            # The callback is module-wide: it runs again for the other connection's own query.
            if not waited:
                waited.append(None)
                waited.append(other.execute_scalar("SELECT 8"))
        wait_callback(query_other)
        assert conn.execute_scalar("SELECT 3") == 3 and waited == [None, 8]
    finally:
        other.close()


class Referable(L.MSSQLConnection):
    """A subclass, so that weak references can watch the object."""


def open_referable(tds):
    return Referable(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)


def test_dropped_connections_are_freed_and_closed(tds):
    base = tds.active_connections
    refs = []
    for _ in range(30):
        c = open_referable(tds)
        c.execute_scalar("SELECT 1")
        refs.append(weakref.ref(c))
        del c
    # Nothing but the caller owned them: each went away when dropped, without a collection.
    assert all(r() is None for r in refs)
    wait_until(lambda: tds.active_connections == base)


def test_dropped_connection_in_a_cycle_is_closed(tds):
    base = tds.active_connections
    c = open_referable(tds)
    c.set_msghandler(lambda *a, c=c: None)  # the connection owns a handler that owns it
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None
    wait_until(lambda: tds.active_connections == base)


@pytest.mark.parametrize("call", [
    lambda c: c.execute_query("SELECT 1 AS a\x00, 2 AS b"),
    lambda c: c.execute_non_query("SELECT 1\x00; DROP TABLE t"),
    lambda c: c.execute_scalar("SELECT %s", "a\x00b"),
    lambda c: c.execute_query(b"SELECT 1\x00"),
    lambda c: c.select_db("mas\x00ter"),
])
def test_nul_in_a_command_is_refused_before_sending(conn, tds, call):
    tds.clear_records()
    with pytest.raises(ValueError, match="NUL"):
        call(conn)
    assert tds.batches == []
    assert conn.execute_scalar("SELECT 5") == 5
