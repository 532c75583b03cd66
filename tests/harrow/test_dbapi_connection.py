"""harrow._harrow: connect, the Connection's transaction discipline and its closing."""

import gc

import pytest

from conftest import TEST_PASSWORD, TEST_USER, wait_until
from reference.tdsserver.server import Message

H = pytest.importorskip("harrow._harrow")
import harrow._harrowlink as link  # noqa: E402
import harrow.vordane as vordane  # noqa: E402


def tran_batches(tds):
    return [b for b in tds.batches if b.endswith(" TRAN")]


def open_db(tds, **kw):
    return H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, **kw)


@pytest.fixture
def db(tds):
    c = open_db(tds)
    yield c
    c.close()


def test_connect_defaults_begin_one_transaction(tds):
    c = open_db(tds)
    try:
        assert (c.as_dict, c.autocommit_state, c.arraysize) == (False, False, 1)
        assert tran_batches(tds) == ["BEGIN TRAN"]
        assert link.login_timeout == 60
        assert isinstance(c._conn, link.MSSQLConnection)
    finally:
        c.close()


def test_connect_host_replaces_server_and_timeouts_convert(tds):
    c = H.connect("nowhere.invalid", TEST_USER, TEST_PASSWORD, timeout="15", login_timeout="abc",
                  host=f"{tds.host}:{tds.port}", autocommit=True)
    try:
        assert link.login_timeout == 0
        assert c._conn.query_timeout == 15
        assert tran_batches(tds) == []
    finally:
        c.close()


def test_connect_all_eighteen_positionally_and_nineteen_refused(tds):
    args = [f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, "", 0, 30, "UTF-8", True, "", None,
            "1433", None, False, None, True, None, False, 7]
    c = H.connect(*args)
    try:
        assert (c.as_dict, c.autocommit_state, c.arraysize) == (True, True, 7)
    finally:
        c.close()
    with pytest.raises(TypeError, match="18 positional arguments but 19"):
        H.connect(*args, 1)


def test_connect_type_error_of_timeout_after_login_timeout_stored(tds):
    with pytest.raises(TypeError):
        H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, timeout=None, login_timeout=42)
    assert link.login_timeout == 42
    assert tds.logins == []


def test_connect_negative_timeout_closes_the_opened_connection(tds):
    before = len(tds.logins)
    # Other tests' connections may still be open: the count must come back to where it was.
    open_before = tds.active_connections
    with pytest.raises(ValueError, match="must be >= 0"):
        open_db(tds, timeout=-1)
    assert len(tds.logins) == before + 1
    wait_until(lambda: tds.active_connections <= open_before)


def test_connect_login_failure_maps_to_operational_error(tds):
    with pytest.raises(vordane.OperationalError) as info:
        H.connect(f"{tds.host}:{tds.port}", TEST_USER, "wrong")
    assert len(info.value.args) == 1 and isinstance(info.value.args[0], tuple)
    assert isinstance(info.value.__context__, link.MSSQLDatabaseException)


def test_commit_and_rollback_send_exact_statements(db, tds):
    db.commit()
    db.rollback()
    assert tran_batches(tds) == ["BEGIN TRAN", "COMMIT TRAN", "BEGIN TRAN", "ROLLBACK TRAN", "BEGIN TRAN"]


def test_autocommit_transitions(db, tds):
    db.autocommit(True)
    db.autocommit(True)
    db.commit()
    db.rollback()
    db.autocommit(False)
    assert tran_batches(tds) == ["BEGIN TRAN", "ROLLBACK TRAN", "BEGIN TRAN"]
    assert db.autocommit_state is False


def test_autocommit_refuses_non_bool_before_sending(db, tds):
    with pytest.raises(TypeError, match="Cannot convert int to bool"):
        db.autocommit(1 + 1)
    assert tran_batches(tds) == ["BEGIN TRAN"]
    assert db.autocommit_state is False


def test_commit_without_open_transaction_keeps_one_open(db, tds):
    db._conn.execute_non_query("COMMIT TRAN")
    with pytest.raises(vordane.OperationalError, match=r"^Cannot commit transaction: \(3902, b"):
        db.commit()
    assert tran_batches(tds)[-2:] == ["COMMIT TRAN", "BEGIN TRAN"]
    assert db._conn.execute_scalar("SELECT @@TRANCOUNT") == 1


def test_commit_succeeding_then_begin_failing_is_a_begin_error(db, tds):
    tds.script("BEGIN TRAN", [Message(50001, "no more transactions", 16)])
    with pytest.raises(vordane.OperationalError, match="^Cannot begin transaction: "):
        db.commit()


def test_rollback_tolerates_no_transaction_and_passes_other_errors(db, tds):
    db._conn.execute_non_query("ROLLBACK TRAN")
    db.rollback()
    assert tran_batches(tds)[-2:] == ["ROLLBACK TRAN", "BEGIN TRAN"]
    tds.script("ROLLBACK TRAN", [Message(50002, "rollback refused", 16)])
    n = len(tran_batches(tds))
    with pytest.raises(link.MSSQLDatabaseException):
        db.rollback()
    assert len(tran_batches(tds)) == n + 1


def test_closed_connection(db, tds):
    db.close()
    db.close()
    with pytest.raises(vordane.InterfaceError, match="Connection is closed."):
        db._conn
    with pytest.raises(vordane.OperationalError, match="Cannot commit transaction: Connection is closed."):
        db.commit()
    with pytest.raises(vordane.InterfaceError):
        db.rollback()
    assert db.autocommit(False) is None
    assert tran_batches(tds) == ["BEGIN TRAN"]


@pytest.mark.parametrize("value, result", [("5", 5), (2.9, 2), (-1, ValueError), (2**31, OverflowError)])
def test_arraysize_assignment(db, value, result):
    db.arraysize = 3
    if isinstance(result, type):
        with pytest.raises(result):
            db.arraysize = value
        assert db.arraysize == 3
    else:
        db.arraysize = value
        assert db.arraysize == result


def test_property_type_tests_and_deletion(db):
    with pytest.raises(TypeError, match="Cannot convert int to bool"):
        db.as_dict = 1
    with pytest.raises(NotImplementedError, match="__del__"):
        del db.as_dict
    with pytest.raises(AttributeError):
        db.other = 1


def test_constructing_with_bad_as_dict_closes_the_server_connection(tds):
    raw = link.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)
    with pytest.raises(TypeError):
        H.Connection(raw, 1, False)
    assert not raw.connected
    assert tran_batches(tds) == []


def test_with_block_closes_and_propagates(tds):
    with pytest.raises(ZeroDivisionError):
        with open_db(tds) as c:
            raw = c._conn
            1 / 0
    assert not raw.connected


def test_cycle_collected_subclass_closes_its_server_connection(tds):
    class Looping(H.Connection):
        pass

    raw = link.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)
    c = Looping(raw, False, True)
    c.me = c
    del c
    gc.collect()
    assert not raw.connected


def test_close_error_in_deallocation_is_unraisable(tds, monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)

    class Failing(H.Connection):
        def close(self):
            raise RuntimeError("close failed")

    raw = link.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)
    c = Failing(raw, False, True)
    del c
    gc.collect()
    assert seen and isinstance(seen[0].exc_value, RuntimeError)
    raw.close()


def test_cursor_inherits_and_overrides(db):
    db.as_dict = True
    db.arraysize = 4
    cur = db.cursor(as_dict=False, arraysize=0)
    assert (cur.arraysize, cur.connection) == (4, db)
    cur.execute("SELECT 1 AS a")
    assert cur.fetchone() == (1,)
    dcur = db.cursor()
    dcur.execute("SELECT 1 AS a")
    assert dcur.fetchone() == {"a": 1}


def test_module_functions():
    with pytest.raises(OverflowError):
        H.set_max_connections(2**40)
    assert H.set_max_connections(30) is None
    assert H.get_max_connections() == 30
    assert H.get_freetds_version is H.get_dbversion
    lines = H.version_info().splitlines()
    assert lines[0] == "System:" and "login_timeout      : %s" % link.login_timeout in lines
    assert H.version_info().endswith("\n")
