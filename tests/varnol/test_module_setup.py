"""The package's C-level interface: vtable capsules, maxint exports, and calls through Scanner's table."""

import ctypes
import io
import sys

import pytest

from Tarnis.Varnol import Actions, Detra, Machines, Scanners, Transitions
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Skellarn import Eol, Str

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]


def capsule(module, name):
    cap = module.__ovx_capi__[name]
    signature = api.PyCapsule_GetName(cap)
    return signature.decode(), api.PyCapsule_GetPointer(cap, signature)


def table(type_, slots):
    pointer = api.PyCapsule_GetPointer(type_.__dict__["__ovx_vtable__"], None)
    return (ctypes.c_void_p * slots).from_address(pointer)


def test_maxint_exports():
    sig, address = capsule(Transitions, "maxint")
    assert sig == "long" and ctypes.c_long.from_address(address).value == 2147483647
    sig, address = capsule(Machines, "maxint")
    assert sig == "int" and ctypes.c_int.from_address(address).value == 2147483647
    for module in (Transitions, Machines):
        assert not hasattr(module, "maxint") and list(module.__ovx_capi__) == ["maxint"]
    for module in (Actions, Detra, Scanners):
        assert not hasattr(module, "__ovx_capi__")


def test_vtables_are_published_and_derived_types_share_them():
    for t in (Actions.Action, Actions.Return, Actions.Call, Actions.Method, Actions.Begin, Actions.Ignore,
              Actions.Text, Transitions.TransitionMap, Machines.Machine, Machines.FastMachine, Detra.StateMap,
              Scanners.Scanner):
        assert "__ovx_vtable__" in t.__dict__, t
    assert "__ovx_vtable__" not in Machines.Node.__dict__
    perform = [table(t, 1)[0] for t in (Actions.Action, Actions.Return, Actions.Text)]
    assert len(set(perform)) == 3


READ = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)
UNREAD = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)
BEGIN = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)


class ProduceOptional(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("text", ctypes.py_object)]


PRODUCE = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.POINTER(ProduceOptional))


def scanner_slots():
    t = table(Scanners.Scanner, 8)
    return READ(t[0]), UNREAD(t[1]), BEGIN(t[6]), PRODUCE(t[7]), READ(t[4])


def test_calls_through_the_scanner_table():
    read, unread, begin, produce, position = scanner_slots()

    class Sub(Scanners.Scanner):
        def read(self):
            return ("from python", "")

        def position(self):
            return ("p", 1, 1)

    lexicon = Lexicon([(Str("a"), "A"), (Eol, Actions.IGNORE)])
    s = Sub(lexicon, io.StringIO("a"))
    assert read(s, 0) == ("from python", "")  # the override is honoured from the C side
    assert read(s, 1) == ("A", "a")  # skipping the look-up runs the table's own read
    assert position(s, 0) == ("p", 1, 1) and position(s, 1) == ("", 1, 0)
    assert produce(s, "v", None) is None
    assert produce(s, "w", ctypes.pointer(ProduceOptional(1, "given"))) is None
    assert unread(s, "u", "t", ("q", 3, 4)) is None
    assert [read(s, 1) for _ in range(3)] == [("u", "t"), ("v", "a"), ("w", "given")]
    with pytest.raises(KeyError):
        begin(s, "no such state")
    assert s.state_name == ""
    s.queue = None
    with pytest.raises(AttributeError, match="insert"):
        unread(s, 1, 2, 3)


def test_refcounts_through_the_table_do_not_leak():
    read, _, _, produce, _ = scanner_slots()
    s = Scanners.Scanner(Lexicon([(Str("a"), "A"), (Eol, Actions.IGNORE)]), io.StringIO("a" * 50))
    value = object()
    before = sys.getrefcount(value)
    for _ in range(50):
        produce(s, value, None)
        read(s, 1)
    assert sys.getrefcount(value) == before
