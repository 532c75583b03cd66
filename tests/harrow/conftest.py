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
`match` is None (the next request), a case-insensitive substring, a compiled
regex or a callable on the batch text; each fault fires `times` times (default 1).
"""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from reference.tdsserver import TDSServer  # noqa: E402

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


@pytest.fixture(scope="session")
def tds_server():
    srv = TDSServer(accounts={TEST_USER: TEST_PASSWORD, "sa": "Passw0rd!"}, idle_timeout=120.0)
    srv.start()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def tds(tds_server):
    """The session server, reset for this test."""
    tds_server.reset()
    yield tds_server
    tds_server.reset(data=False)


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
