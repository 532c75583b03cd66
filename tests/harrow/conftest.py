"""Fixtures for the harrow tests: the TDS test server and a FreeTDS configuration.

`tds_server` (session) is a running tdsserver.TDSServer on 127.0.0.1 with an
ephemeral port.  `tds` (per test) is the same server after reset(): no
tables, no recorded batches, no faults or scripts.  `freetds_conf` (session)
writes a freetds.conf whose [harrowtest] entry points at the server and sets
FREETDSCONF for the whole session, so FreeTDS clients (tsql, DB-Library,
harrow._harrowlink) can use either "harrowtest" or "127.0.0.1:PORT".

Server API used by tests (see tests/reference/tdsserver/server.py):
  host, port                  where it listens (127.0.0.1, ephemeral port)
  batches                     texts of all SQL batches received, in order
  requests                    Request records (conn_id, kind, text, transaction, calls)
  logins                      LoginRecord per login (user, appname, database, tds_version,
                              read_only, packet_size, accepted, password_ok; never the password)
  rpc_calls                   decoded procedure calls (name, params with name/output/type/value)
  bulk_loads                  decoded bulk-copy messages (table, hints, columns, rows)
  attentions                  number of ATTENTION packets received
  reset(data=True)            forget records, faults, scripts, procedures; drop all tables
  delay_reply(seconds, match=None, stage="batch"|"login"|"prelogin")
  close_mid_reply(match=None, after_bytes=20)
  fatal_error(match=None, severity=20, number=21, text=None)   error, then disconnect
  garbage(match=None, data=None, framed=False, close=True, stage="batch")
  drop_connection(match=None, stage="batch")
  script(match, [Result(...), Compute/ComputeRow, Message(...), RowCount(n), ReturnStatus(n), bytes])
  procedure(name, items or callable(call) -> items)   answers RPC calls, with ReturnValue items
  add_virtual_table(name, columns, nrows, make_rows)  pre-encoded rows for "SELECT * FROM name"
  pause_rows(match=None, after_row=11, seconds=8.0)  send after_row rows (flushed), then stay silent
  slow_rows(match=None, interval=0.25)               send the rows one at a time, interval apart
`match` is None (the next request), a case-insensitive substring, a compiled
regex or a callable on the batch text; each fault fires `times` times (default 1).
Paced replies (pause_rows, slow_rows) work for SELECTs over tables, virtual tables
and scripted Results; rows are counted over the whole reply; during a wait an
ATTENTION is answered at once with DONE(ATTN).

`tds_remote_server` (session) is the same server in a process of its own
(reference.tdsserver.remote.RemoteServer), so that no lock of the client's
interpreter stands between a client's threads and the server; `tds_remote`
(per test) is it after reset(), which there drops virtual tables too.  Its
attributes and methods are those above, forwarded over a control connection;
add_virtual_table also takes the rows as a list of value lists, and functions
passed to it must be importable by the server process.
"""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from reference.tdsserver import TDSServer  # noqa: E402
from reference.tdsserver.remote import RemoteServer  # noqa: E402

TEST_USER = "harrow"
TEST_PASSWORD = "harrow-pw"


def wait_until(predicate, timeout=5.0):
    """Poll predicate until it holds; fail the test when it never does."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.01)


def write_freetds_conf(path, host, port, servername="harrowtest", tds_version="7.4", **extra):
    """Write a freetds.conf with a [global] section and one server entry; return its path."""
    lines = ["[global]", f"\ttds version = {tds_version}", "\tclient charset = UTF-8", ""]
    lines += [f"[{servername}]", f"\thost = {host}", f"\tport = {port}", f"\ttds version = {tds_version}"]
    lines += [f"\t{k.replace('_', ' ')} = {v}" for k, v in extra.items()]
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


def serving(srv):
    """Yield srv started; stop it afterwards."""
    srv.start()
    try:
        yield srv
    finally:
        srv.stop()


def reset_around(srv):
    """Yield srv reset; forget the test's records and faults afterwards."""
    srv.reset()
    yield srv
    srv.reset(data=False)


@pytest.fixture(scope="session")
def tds_server():
    yield from serving(TDSServer(accounts={TEST_USER: TEST_PASSWORD, "sa": "Passw0rd!"}, idle_timeout=120.0))


@pytest.fixture
def tds(tds_server):
    """The session server, reset for this test."""
    yield from reset_around(tds_server)


@pytest.fixture(scope="session")
def tds_remote_server():
    # Room for a few hundred idle connections at once.
    yield from serving(RemoteServer("--user", f"{TEST_USER}:{TEST_PASSWORD}", "--user", "sa:Passw0rd!",
                                    "--idle-timeout", "120", "--max-connections", "512"))


@pytest.fixture
def tds_remote(tds_remote_server):
    """The server of its own process, reset for this test (virtual tables dropped too)."""
    yield from reset_around(tds_remote_server)


@pytest.fixture
def conn(tds):
    """A harrow._harrowlink connection to the reset test server, closed after the test."""
    import harrow._harrowlink as link
    c = link.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)
    yield c
    c.close()


@pytest.fixture(scope="session")
def freetds_conf(tds_server, tmp_path_factory):
    path = write_freetds_conf(tmp_path_factory.mktemp("freetds") / "freetds.conf",
                              tds_server.host, tds_server.port)
    old = os.environ.get("FREETDSCONF")
    os.environ["FREETDSCONF"] = path
    try:
        yield path
    finally:
        if old is None:
            os.environ.pop("FREETDSCONF", None)
        else:
            os.environ["FREETDSCONF"] = old
