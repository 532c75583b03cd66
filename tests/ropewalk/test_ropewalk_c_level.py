# Ropewalk's C-level exports: the StringIO variable capsule and the 6-slot method table, called as Code calls them.
import ctypes
import io

import pytest

import Tarnis.Ropewalk as ropewalk_module
from Tarnis.Ropewalk import Ropewalk

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]

INT_SLOT = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)
OBJ_SLOT = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)
OBJ_ARG = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)
OBJ_ARG_FLAG = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)


def slots():
    capsule = Ropewalk.__dict__["__ovx_vtable__"]
    table = ctypes.cast(api.PyCapsule_GetPointer(capsule, None), ctypes.POINTER(ctypes.c_void_p))
    kinds = [INT_SLOT, OBJ_SLOT, OBJ_ARG, OBJ_ARG_FLAG, OBJ_SLOT, OBJ_SLOT]
    names = ["empty", "getvalue", "_collect_in", "copyto", "commit", "allmarkers"]
    return {name: kind(table[i]) for i, (name, kind) in enumerate(zip(names, kinds))}


def test_stringio_capsule_points_at_the_variable():
    capsule = ropewalk_module.__ovx_capi__["StringIO"]
    assert api.PyCapsule_GetName(capsule) == b"PyObject *"
    address = api.PyCapsule_GetPointer(capsule, b"PyObject *")
    value = ctypes.cast(address, ctypes.POINTER(ctypes.py_object))[0]
    assert value is io.StringIO


def test_instance_record_size():
    # object header, table pointer and four object fields
    pointer = ctypes.sizeof(ctypes.c_void_p)
    assert Ropewalk.__basicsize__ == object.__basicsize__ + 5 * pointer
    assert Ropewalk.__itemsize__ == 0


@pytest.mark.parametrize("flag", [0, 1])
def test_slots_in_order(flag):
    s = slots()
    a = Ropewalk()
    assert s["empty"](a, flag) == 1
    a.write("one\n")
    b = a.insertion_point()
    a.write("three\n")
    b.write("two\n")
    assert s["empty"](a, flag) == 0
    assert s["getvalue"](a, flag) == "one\ntwo\nthree\n"
    pieces = []
    assert s["_collect_in"](a, pieces) is None
    assert "".join(pieces) == "one\ntwo\nthree\n" and "" not in pieces
    out = io.StringIO()
    assert s["copyto"](a, out, flag) is None
    assert out.getvalue() == "one\ntwo\nthree\n"
    before = len(a.prepended_children)
    a.markers.append("m")
    assert s["commit"](a, flag) is None
    assert len(a.prepended_children) == before + 1 and a.markers == []
    assert s["allmarkers"](a, flag) == ["m"]


def test_slot_failures_set_the_error():
    s = slots()
    a = Ropewalk()
    a.insert(5)
    with pytest.raises(TypeError, match="Cannot convert int"):
        s["empty"](a, 0)
    with pytest.raises(TypeError, match="Cannot convert int"):
        s["getvalue"](a, 0)
    a = Ropewalk()
    a.insert(a)
    with pytest.raises(RecursionError):
        s["allmarkers"](a, 0)
