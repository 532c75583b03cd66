"""harrow._harrowlink without a server: module globals, exceptions, handlers' records and helpers."""

import pickle
import sys

import pytest

import harrow._harrowlink as L


def test_version_and_constants():
    assert L.VERSION == (2, 4, 6) and L.__version__ == L.__full_version__ == "2.4.6"
    assert (L.ROW_FORMAT_TUPLE, L.ROW_FORMAT_DICT) == (1, 2)
    assert (L.STRING, L.BINARY, L.NUMBER, L.DATETIME, L.DECIMAL) == (1, 2, 3, 4, 5)
    assert L.SQLREAL == L.SQLFLT4 == 59 and L.SQLDATETIM4 == 58 and not hasattr(L, "SQLDATETIME4")
    assert (L.SQLINTN, L.SQLVARCHAR, L.SQLDATETIMEOFFSET, L.SQLUUID, L.SQLBITN) == (38, 39, 43, 36, 104)
    assert (L.login_timeout, L.min_error_severity, L.wait_callback) == (60, 6, None)
    assert L.MssqlConnection is L.MSSQLConnection
    assert L.MssqlDatabaseException is L.MSSQLDatabaseException
    assert L.MssqlDriverException is L.MSSQLDriverException
    for hidden in ("ENCRYPTION_LEVELS", "py2db_type_map", "connection_object_list", "module_last_msg"):
        assert not hasattr(L, hidden)
    assert L.NoParams is not None and L.NoParams == L.NoParams and L.NoParams != object()
    assert L.datetime2.__bases__ == (L.datetime.datetime,)


def test_exports_and_type_tables():
    assert list(L.__ovx_capi__) == ["log"]
    assert "void (char *, ...)" in repr(L.__ovx_capi__["log"])
    assert "__ovx_vtable__" in L.MSSQLConnection.__dict__
    assert "__ovx_vtable__" not in L.MSSQLRowIterator.__dict__
    assert "__ovx_vtable__" not in L.MSSQLStoredProcedure.__dict__
    assert L.MSSQLDatabaseException.__mro__[1:] == (L.MSSQLException, Exception, BaseException, object)
    error = L.MSSQLDriverException("x")
    error.note = 1  # exceptions keep the dictionary they inherit
    assert error.note == 1


def test_exec_step_again_changes_nothing():
    before = dict(vars(L))
    L.__spec__.loader.exec_module(L)
    assert sys.modules["harrow._harrowlink"] is L
    assert {k: v for k, v in vars(L).items() if before.get(k) is not v} == {}
    assert L.__spec__.loader.create_module(L.__spec__) is L


def test_new_connection_before_init():
    c = L.MSSQLConnection.__new__(L.MSSQLConnection)
    assert (c.max_query_size, c.connected, c.charset, c.rows_affected) == (133169152, False, None, 0)
    with pytest.raises(AttributeError):
        c.something = 1
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(c)
    c.close()
    c.close()
    with pytest.raises(L.MSSQLDriverException, match="Not connected to any MS SQL server"):
        c.execute_query("SELECT 1")
    with pytest.raises(L.MSSQLDriverException, match="Not connected"):
        iter(c)


def test_connection_properties_without_server():
    c = L.MSSQLConnection.__new__(L.MSSQLConnection)
    c.debug_queries = "yes"
    assert c.debug_queries is True
    c.debug_queries = 0
    assert c.debug_queries is False
    c.max_query_size = 1000
    assert c.max_query_size == 1000
    for name in ("query_timeout", "max_query_size", "debug_queries"):
        with pytest.raises(NotImplementedError, match="__del__"):
            delattr(c, name)
    for name in ("connected", "rows_affected"):
        with pytest.raises(AttributeError):
            setattr(c, name, 1)
    with pytest.raises(ValueError, match=r"The 'query_timeout' attribute must be >= 0\."):
        c.query_timeout = -1
    with pytest.raises(OverflowError):
        c.query_timeout = 2 ** 31
    assert c.query_timeout == 0
    c.query_timeout = 2.9
    assert c.query_timeout == 2
    c.query_timeout = 0
    assert c.tds_version is None and c.tds_version_tuple is None


def test_database_exception_fields_and_message():
    e = L.MSSQLDatabaseException((208, b"x"))
    assert (e.number, e.severity, e.state, e.line, e.text, e.srvname, e.procname) == (0, 0, 0, 0, b"", b"", b"")
    assert e.message == "SQL Server message 0, severity 0, state 0, line 0:\nb''"
    with pytest.raises(AttributeError):
        e.number = 5
    state = (7, 50000, b"proc", 16, b"SRV", 2, b"it's\nbad")
    e = L.__ovx_unpickle_MSSQLDatabaseException(L.MSSQLDatabaseException, 0x1fafc12, state)
    assert (e.line, e.number, e.procname, e.severity, e.srvname, e.state, e.text) == state
    assert e.message == ("SQL Server message 50000, severity 16, state 2, procedure b'proc', line 7:\n"
                         "b\"it's\\nbad\"")
    reduced = e.__reduce_tarnis__()
    assert len(reduced) == 2 and reduced[1] == (L.MSSQLDatabaseException, 263443245, state)
    e.extra = 1
    reduced = e.__reduce_tarnis__()
    assert len(reduced) == 3 and reduced[1][2] is None and len(reduced[2]) == 8
    again = pickle.loads(pickle.dumps(L.MSSQLDatabaseException((1, b"t"))))
    assert again.args == ((1, b"t"),) and again.number == 0


@pytest.mark.parametrize("checksum, ok", [(0xfb3d32d, True), (0x6ece94d, True), (0x1, False)])
def test_database_exception_checksums(checksum, ok):
    state = (0, 1, b"", 2, b"", 3, b"t")
    if ok:
        assert L.__ovx_unpickle_MSSQLDatabaseException(L.MSSQLDatabaseException, checksum, state).state == 3
    else:
        with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(0x1 vs \(0xfb3d32d, 0x1fafc12, "
                                                     r"0x6ece94d\) = \(line, number, procname, severity, srvname, "
                                                     r"state, text\)\)"):
            L.__ovx_unpickle_MSSQLDatabaseException(L.MSSQLDatabaseException, checksum, state)


def test_plain_exception_pickling():
    e = L.MSSQLDriverException("boom")
    assert e.__reduce_tarnis__() == (L.__ovx_unpickle_MSSQLDriverException, (L.MSSQLDriverException, 238750788, ()))
    assert isinstance(L.__ovx_unpickle_MSSQLException(L.MSSQLException, 0xda39a3e, None), L.MSSQLException)
    assert pickle.loads(pickle.dumps(e)).args == ("boom",)
    assert issubclass(L.MSSQLDriverException, L.MSSQLException) and issubclass(L.MSSQLException, Exception)


def test_row_iterator_pickling():
    it = L.MSSQLRowIterator(None, 2)
    again = pickle.loads(pickle.dumps(it))
    assert type(again) is L.MSSQLRowIterator and again.__reduce__()[1][2] == (None, 2)
    assert L.__ovx_unpickle_MSSQLRowIterator(L.MSSQLRowIterator, 0x42f5ea6, (None, 3)) is not None
    with pytest.raises(pickle.PickleError, match="Incompatible checksums"):
        L.__ovx_unpickle_MSSQLRowIterator(L.MSSQLRowIterator, 1, (None, 3))
    with pytest.raises(TypeError):
        L.MSSQLRowIterator(object(), 1)
    with pytest.raises(AttributeError):
        next(L.MSSQLRowIterator(None, 1))


@pytest.fixture
def module_record():
    """The module record is empty before and after the test."""
    L.test_err_handler(None, 0, 0, 0, None, None)
    yield
    L.test_err_handler(None, 0, 0, 0, None, None)


@pytest.mark.parametrize("severity, oserr, form", [
    (16, 0, "DB-Lib error message 20001, severity 16:\nx\n"),
    (16, -1, "DB-Lib error message 20001, severity 16:\nx\n"),
    (9, 111, "DB-Lib error message 20001, severity 9:\nx\nNet-Lib error during os (111)\n"),
    (10, 5, "DB-Lib error message 20001, severity 10:\nx\nOperating System error during os (5)\n"),
])
def test_err_handler_forms(module_record, severity, oserr, form):
    assert L.test_err_handler(None, severity, 20001, oserr, "x", "os") == (2, form.encode(), 20001, severity, oserr)


def test_err_handler_below_threshold_and_connection_record(module_record):
    assert L.test_err_handler(None, 5, 20001, 0, "x", None) == (2, b"", 0, 0, 0)
    c = L.MSSQLConnection.__new__(L.MSSQLConnection)
    # An unopened connection owns no handle: the error lands in the module record.
    assert L.test_err_handler(c, 16, 20002, 0, "y", None)[2:] == (0, 0, 0)
    assert L.test_err_handler(None, 0, 0, 0, None, None)[1:] == (b"DB-Lib error message 20002, severity 16:\ny\n",
                                                                20002, 16, 0)
    with pytest.raises(TypeError):
        L.test_err_handler(object(), 16, 1, 0, "y", None)


def test_err_handler_failure_never_exits(module_record, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    monkeypatch.setattr(L, "min_error_severity", "high")
    # INT_EXIT (0) would make DB-Library end the process; the handler answers INT_CANCEL.
    assert L.test_err_handler(None, 16, 20001, 0, "x", None)[0] == 2
    assert seen and isinstance(seen[0].exc_value, TypeError)


def test_min_error_severity_threshold(module_record, monkeypatch):
    monkeypatch.setattr(L, "min_error_severity", 11)
    assert L.test_err_handler(None, 10, 20001, 0, "x", None)[1:] == (b"", 0, 0, 0)
    assert L.test_err_handler(None, 11, 20001, 0, "x", None)[2:] == (20001, 11, 0)


@pytest.mark.parametrize("arg, result", [
    (b"1,234,567.89", b"1234567.89"), (b"1.234.567,89", b"1234567,89"), (b" -12.50 EUR", b"-12.50"),
    (b"12-34", b"12-34"), (b"12\x0034", b"12"), (b"abc", b""),
])
def test_remove_locale(arg, result):
    original = bytes(arg)
    assert L.remove_locale(arg) == result and arg == original


def test_remove_locale_refuses_non_bytes():
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        L.remove_locale(None)
    with pytest.raises(TypeError):
        L.remove_locale(bytearray(b"1"))


@pytest.mark.parametrize("py_type, value, code", [
    (int, 5, 38), (int, 2 ** 31, 127), (int, -2 ** 31, 38), (int, None, 127), (bool, True, 104),
    (str, "x", 39), (float, 1.0, 62), (bytes, b"", 37), (type(None), None, 39),
])
def test_py2db_type(py_type, value, code):
    assert L.py2db_type(py_type, value) == code


def test_py2db_type_refusals(monkeypatch):
    class MyInt(int):
        pass
    for t in (MyInt, list, L.datetime.time):
        with pytest.raises(L.MSSQLDriverException, match=f"Unable to determine database type from python "
                                                         f"{t.__name__} type"):
            L.py2db_type(t, None)
    monkeypatch.setattr(L, "SQLVARCHAR", 999)
    assert L.py2db_type(str, "x") == 39


def test_module_connection_functions():
    assert L.get_dbversion().startswith("freetds")
    old = L.get_max_connections()
    try:
        L.set_max_connections(old + 5)
        assert L.get_max_connections() == old + 5
        with pytest.raises(OverflowError):
            L.set_max_connections(2 ** 31)
        assert L.get_max_connections() == old + 5
    finally:
        L.set_max_connections(old)


def test_set_wait_callback_binds_attribute():
    try:
        L.set_wait_callback(print)
        assert L.wait_callback is print
    finally:
        L.set_wait_callback(None)
