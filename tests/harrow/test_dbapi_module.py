"""harrow._harrow: module globals, type objects, row2dict, output and pickled state."""

import copy
import datetime
import pickle
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import TEST_PASSWORD, TEST_USER

H = pytest.importorskip("harrow._harrow")
import harrow._harrowlink as link  # noqa: E402
import harrow.vordane as vordane  # noqa: E402


def test_globals():
    assert (H.apilevel, H.threadsafety, H.paramstyle) == ("2.0", 1, "pyformat")
    assert (H.__full_version__, H.__version__, H.VERSION) == ("2.4.6", "2.4.6", (2, 4, 6))
    assert H.NoParams is link.NoParams and H.set_wait_callback is link.set_wait_callback
    assert H.Binary is bytearray and H.Date is datetime.date and H.Timestamp is datetime.datetime
    assert H.ColumnsWithoutNamesError is vordane.ColumnsWithoutNamesError
    for hidden in ("prog_errors", "TABLOCK", "integrity_errors"):
        assert not hasattr(H, hidden)
    assert H.__doc__ == "DB-SIG compliant module for communicating with MS SQL servers"


def test_from_ticks_use_local_time_and_module_globals(monkeypatch):
    t = 1_700_000_000.75
    lt = time.localtime(t)
    assert H.DateFromTicks(t) == datetime.date(*lt[:3])
    assert H.TimeFromTicks(ticks=t) == datetime.time(*lt[3:6])
    assert H.TimestampFromTicks(t) == datetime.datetime(*lt[:6])
    monkeypatch.setattr(H, "Date", lambda *a: a)
    assert H.DateFromTicks(t) == tuple(lt[:3])


def test_type_objects():
    n = H.NUMBER
    assert n == 3 and 3 == n and n == H.DBAPIType(3) and n != 4 and H.STRING != H.BINARY
    assert not (H.STRING != 1) and H.DBAPIType(1) != "1"
    assert [n.__cmp__(x) for x in (3, 2, 4)] == [0, 1, -1]
    assert repr(H.DBAPIType(1)) == "<DBAPIType 1>"
    with pytest.raises(TypeError):
        repr(H.DBAPIType((1, 2)))
    with pytest.raises(TypeError, match="unhashable"):
        {n}
    t = H.DBAPIType(1)
    t.value = 2
    assert t == 2
    with pytest.raises(TypeError):
        n < 4


def test_row2dict():
    assert list(H.row2dict({0: 1, "id": 1, 1: "x", "name": "x"}).items()) == [("id", 1), ("name", "x")]
    assert H.row2dict({}) == {} and H.row2dict({b"k": 1}) == {b"k": 1}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        H.row2dict(None)


class NameKey(str):
    pass


def test_row2dict_with_keys_of_other_types_keeps_order():
    kept = H.row2dict({0: 1, "a": 2, 1.5: 3, NameKey("k"): 4, b"b": 5, (1,): 6, "z": 7})
    assert list(kept.items()) == [("a", 2), ("k", 4), (b"b", 5), ("z", 7)]
    assert type(next(k for k in kept if k == "k")) is NameKey


class SubOutput(H.output):
    pass


def test_output():
    o = H.output(int)
    assert (o.type, o.value) == (int, None)
    o2 = H.output(param_type=str, value="x")
    assert (o2.type, o2.value) == (str, "x")
    with pytest.raises(AttributeError):
        o.value = 5
    bare = H.output.__new__(H.output)
    assert (bare.type, bare.value) == (None, None)
    with pytest.raises(TypeError):
        H.output()


def test_output_pickle_forms():
    assert H.output(int, 5).__reduce__() == (H.__ovx_unpickle_output, (H.output, 0xeccc2f9, None), (int, 5))
    bare = H.output.__new__(H.output)
    assert bare.__reduce__() == (H.__ovx_unpickle_output, (H.output, 0xeccc2f9, (None, None)))
    for make in (pickle.loads, copy.copy):
        o = make(pickle.dumps(H.output(int, 5))) if make is pickle.loads else make(H.output(int, 5))
        assert (o.type, o.value) == (int, 5)

    s = SubOutput(int)
    s.extra = 1
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is SubOutput and back.extra == 1
    assert len(SubOutput(int).__reduce__()[2]) == 2


@pytest.mark.parametrize("checksum", [0xda1b740, 0xf433e7e])
def test_output_accepts_three_checksums(checksum):
    assert H.__ovx_unpickle_output(H.output, checksum, (int, 1)).value == 1


def test_bad_pickle_states():
    with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(0x1 vs \(0xeccc2f9, 0xda1b740, 0xf433e7e\) = \(_type, _value\)\)"):
        H.__ovx_unpickle_output(H.output, 1, None)
    with pytest.raises(TypeError, match="Argument '__ovx_state' has incorrect type"):
        H.__ovx_unpickle_output(H.output, 0xeccc2f9, [int, 1])
    with pytest.raises(TypeError, match="declared 'not None'"):
        H.output(int).__setstate__(None)
    with pytest.raises(IndexError):
        H.output(int).__setstate__((int,))
    c = H.Connection.__new__(H.Connection)
    with pytest.raises(TypeError, match="Cannot convert int to bool"):
        c.__setstate__((9, 1, None, None))
    assert c.arraysize == 9
    cur = H.Cursor.__new__(H.Cursor)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        cur.__setstate__((1, None, 0, None, None, []))
    cur.__setstate__((1, None, 0, None, None, None))
    with pytest.raises(OverflowError):
        H.__ovx_unpickle_Cursor(H.Cursor, 2**40, None)


def test_connection_and_cursor_pickle_without_server_connection():
    c = H.Connection.__new__(H.Connection)
    c.__setstate__((4, True, False, None))
    back = pickle.loads(pickle.dumps(c))
    assert (back.arraysize, back.as_dict, back.autocommit_state) == (4, True, False)
    cur = H.Cursor(back, False, 3)
    cur2 = pickle.loads(pickle.dumps(cur))
    assert cur2.arraysize == 3 and cur2.connection.arraysize == 4


def test_pickling_an_open_connection_is_refused(tds):
    c = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        with pytest.raises(TypeError):
            pickle.dumps(c)
        with pytest.raises(TypeError):
            pickle.dumps(c.cursor())
    finally:
        c.close()


def test_type_layout():
    assert H.Cursor.__iter__.__doc__.strip().startswith("Return self to make cursors compatible")
    assert "__ovx_vtable__" in H.Connection.__dict__ and "__ovx_vtable__" in H.Cursor.__dict__
    assert "__ovx_vtable__" not in H.output.__dict__
    assert not hasattr(H.output, "__reduce_tarnis__")


def run_child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


@pytest.mark.parametrize("name", ["Connection", "output", "Cursor", "bool"])
def test_vordane_exporting_a_type_name_fails_the_load(name):
    r = run_child(f"""
        import harrow.vordane as v
        setattr(v, {name!r}, object)
        import harrow._harrow
    """)
    assert r.returncode != 0 and f"Cannot overwrite C type {name}" in r.stderr


def test_vordane_prog_errors_has_no_lasting_effect():
    r = run_child("""
        import harrow.vordane as v
        v.prog_errors = ()
        import harrow._harrow as H
        assert not hasattr(H, "prog_errors")
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_reinitialisation_is_refused():
    r = run_child("""
        import ctypes, importlib, types
        import harrow._harrow as first
        assert importlib.import_module("harrow._harrow") is first
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            api.PyModule_ExecDef(types.ModuleType("_harrow"), api.PyModule_GetDef(first))
        except RuntimeError as e:
            print(e)
    """)
    assert "Module '_harrow' has already been imported. Re-initialisation is not supported." in r.stdout, r.stderr


LINK_VARIANT = """
    import ctypes, sys, warnings
    import harrow._harrowlink as L
    real = L.MSSQLConnection
    ns = {{}}
    slots = {slots}
    if slots:
        ns["__slots__"] = ["s%d" % i for i in range(slots)]
    if {vtable}:
        ns["__ovx_vtable__"] = real.__dict__["__ovx_vtable__"]
    L.MSSQLConnection = type("MSSQLConnection", (), ns)
    warnings.simplefilter("always")
    try:
        import harrow._harrow
        print("loaded")
    except Exception as e:
        print(type(e).__name__, e)
"""


@pytest.mark.parametrize("slots, vtable, expected", [
    (0, True, "ValueError harrow._harrowlink.MSSQLConnection size changed"),
    (64, False, "KeyError"),
    (64, True, "loaded"),
])
def test_link_variant_connection_type(slots, vtable, expected):
    r = run_child(LINK_VARIANT.format(slots=slots, vtable=vtable))
    assert r.stdout.startswith(expected), r.stdout + r.stderr
    if slots:
        assert "RuntimeWarning" in r.stderr and "size changed" in r.stderr
