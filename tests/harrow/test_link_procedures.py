"""MSSQLStoredProcedure against the test server: parameters as the server decodes them, output values, status."""

import decimal
import pickle

import pytest

import harrow._harrowlink as L
from reference.tdsserver import Result, ReturnStatus, ReturnValue

D = decimal.Decimal


def sent(tds):
    """The parameters of the last call as the server decoded them: (name, output, value)."""
    return [(p.name, p.output, p.value) for p in tds.rpc_calls[-1].params]


def test_call_with_output_values_and_status(conn, tds):
    def proc(call):
        a = call.params[0].value
        return [ReturnStatus(-6), ReturnValue("@out", "int", a + 1), ReturnValue("@text", "nvarchar(20)", None)]
    tds.procedure("my_proc", proc)
    p = conn.init_procedure("my_proc")
    assert (p.name, p.connection) == (b"my_proc", conn)
    p.bind(20, L.SQLINT4, "@a")
    p.bind(5, L.SQLINT4, "@out", output=True)
    p.bind("x", L.SQLVARCHAR, "@text", output=True, max_length=20)
    assert p.execute() == -6
    assert tds.rpc_calls[-1].name == "my_proc"
    # An output parameter of a fixed type carries its input value.
    assert sent(tds) == [("@a", False, 20), ("@out", True, 5), ("@text", True, "x")]
    assert p.parameters == {"@a": 20, 0: 20, "@out": 21, 1: 21, "@text": None, 2: None}
    assert conn.execute_scalar("SELECT 3") == 3


def test_result_set_before_the_return_values_is_left_for_the_caller(conn, tds):
    tds.procedure("rows_first", lambda call: [Result([("doubled", "int")], [[2 * call.params[0].value]]),
                                              ReturnStatus(4), ReturnValue("@out", "int", 1)])
    p = conn.init_procedure("rows_first")
    p.bind(20, L.SQLINT4, "@a")
    p.bind(0, L.SQLINT4, "@out", output=True)
    p.execute()
    assert list(conn.get_iterator(L.ROW_FORMAT_TUPLE)) == [(40,)]
    assert conn.execute_scalar("SELECT 3") == 3


@pytest.mark.parametrize("dbtype", [L.SQLINTN, L.SQLBITN, L.SQLINT4, L.SQLINT8, L.SQLFLT8, L.SQLVARCHAR,
                                    L.SQLVARBINARY, L.SQLDECIMAL, L.SQLDATETIME, L.SQLUUID])
@pytest.mark.parametrize("output", [False, True])
def test_null_binds_for_every_type(conn, tds, dbtype, output):
    tds.procedure("nulls", [])
    p = conn.init_procedure("nulls")
    p.bind(None, dbtype, "@v", output=output, max_length=10)
    p.bind(7, L.SQLINT4, "@w", null=True)
    assert p.execute() == 0
    assert sent(tds) == [("@v", output, None), ("@w", False, None)]
    assert p.parameters == {"@v": None, 0: None, "@w": 7, 1: 7}


@pytest.mark.parametrize("value, dbtype, seen", [
    (True, L.SQLBITN, True), (False, L.SQLBITN, False), (-3, L.SQLINT2, -3), (2 ** 40, L.SQLINT8, 2 ** 40),
    (2.5, L.SQLFLT8, 2.5), (D("-12.345"), L.SQLDECIMAL, D("-12.345")), ("a\x00b é", L.SQLVARCHAR, "a\x00b é"),
    (b"\x00\x01", L.SQLVARBINARY, b"\x00\x01"),
])
@pytest.mark.parametrize("output", [False, True])
def test_values_reach_the_server_whole(conn, tds, value, dbtype, seen, output):
    tds.procedure("vals", [])
    p = conn.init_procedure("vals")
    p.bind(value, dbtype, "@v", output=output, max_length=20)
    p.execute()
    assert sent(tds) == [("@v", output, seen)]


def test_parameter_names_and_order(conn, tds):
    tds.procedure("names", [])
    p = conn.init_procedure("names")
    p.bind(1, L.SQLINT4, "p")
    p.bind(2, L.SQLINT4)
    p.bind(3, L.SQLINT4, "")
    with pytest.raises(L.MSSQLDriverException, match="Cannot bind named parameter after positional"):
        p.bind(4, L.SQLINT4, "q")
    assert p.parameters == {"p": 1, 0: 1, 1: 2, 2: 3}


def test_parameter_name_must_be_ascii(conn, tds):
    with pytest.raises(UnicodeEncodeError):
        conn.init_procedure("names").bind(1, L.SQLINT4, "é")


def test_more_returned_values_than_outputs(conn, tds):
    tds.procedure("many", [ReturnValue("@a", "int", 1, ordinal=0), ReturnValue("@b", "int", 2, ordinal=0)])
    p = conn.init_procedure("many")
    p.bind(0, L.SQLINT4, "@a", output=True)
    with pytest.raises(IndexError):
        p.execute()
    assert p.parameters["@a"] == 1 and p.parameters[0] == 1


def test_closed_connection_and_pickling(conn, tds):
    tds.procedure("late", [])
    p = conn.init_procedure("late")
    with pytest.raises(TypeError, match="cannot be converted to a Python object for pickling"):
        pickle.dumps(p)
    conn.close()
    for call in (lambda: p.bind(1, L.SQLINT4), p.execute, lambda: conn.init_procedure("late")):
        with pytest.raises(L.MSSQLDriverException, match="Not connected"):
            call()
    blank = L.MSSQLStoredProcedure.__new__(L.MSSQLStoredProcedure)
    with pytest.raises(L.MSSQLDriverException, match="not initialised"):
        blank.execute()
