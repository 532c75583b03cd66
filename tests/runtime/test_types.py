"""Extension types, C method tables, overrides, exports and type imports."""

import ctypes
import gc
import os
import weakref

import pytest

import _probe_a as probe
import _probe_b as importer


def test_fields_and_checks():
    c = probe.Counter(5)
    assert c.value == 5 and c.items == []
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        c.items = ()
    assert c.items == []
    del c.items
    assert c.items is None


def test_vtable_call_from_another_module_honours_overrides():
    c = probe.Counter(1)
    assert importer.bump_through_table(c, 2) == 3

    class Doubling(probe.Counter):
        def bump(self, step):
            return super().bump(step * 2)

    d = Doubling(1)
    assert d.bump_from_c(3) == 7
    assert importer.bump_through_table(d, 1) == 9


def test_exported_variables_round_trip():
    assert importer.read_exports() == ("exported", 42)


@pytest.mark.parametrize(
    "name, signature, error, message",
    [
        ("nothing", "long", ImportError, "_probe_a does not export expected C variable nothing"),
        ("exported_long", "int", TypeError,
         "C variable _probe_a.exported_long has wrong signature (expected int, got long)"),
    ],
)
def test_import_errors(name, signature, error, message):
    with pytest.raises(error) as info:
        importer.import_missing(name, signature)
    assert str(info.value) == message


def test_type_import_size_check():
    size = probe.counter_size()
    assert probe.import_counter(size) is probe.Counter
    with pytest.raises(ValueError) as info:
        probe.import_counter(size + 8)
    assert str(info.value) == (
        f"_probe_a.Counter size changed, may indicate binary incompatibility. "
        f"Expected {size + 8} from C header, got {size} from PyObject")
    with pytest.warns(RuntimeWarning, match="size changed"):
        probe.import_counter(size - 8)


def test_gc_clears_fields_to_none():
    class Member:
        pass

    c = probe.Counter(0)
    member = Member()
    member.owner = c
    c.items.append(member)
    gone = weakref.ref(member)
    del c, member
    gc.collect()
    assert gone() is None  # the collector saw the cycle through items and broke it

    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    py_tp_clear = 51
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(probe.Counter, py_tp_clear))  # holds the GIL
    c = probe.Counter(5)
    assert clear(c) == 0
    assert c.value is None and c.items is None


def test_ordinary_classes_and_super():
    assert probe.Square.__module__ == "_probe_a"
    assert probe.Square.__qualname__ == "Square"
    assert probe.Square.__doc__ == "A square."
    assert probe.Square().describe() == "square, a shape"
    assert isinstance(probe.Square.make(), probe.Square)
    assert probe.Square.sides == 4


def test_generators():
    g = probe.countdown(3)
    assert next(g) == 3
    assert g.send(10) == 10
    assert next(g) == 9
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        probe.countdown(2).send(1)
    g = probe.countdown(1)
    assert list(g) == [1]
    g = probe.countdown(1)
    next(g)
    with pytest.raises(StopIteration) as info:
        next(g)
    assert info.value.value == "done"
    g = probe.countdown(5)
    next(g)
    with pytest.raises(KeyError):
        g.throw(KeyError("k"))
    with pytest.raises(StopIteration):
        next(g)
    g = probe.countdown(5)
    next(g)
    g.close()
    with pytest.raises(StopIteration):
        next(g)


def test_checksum_error_text():
    probe.check_checksum(0x5e7f5d7)
    import pickle

    with pytest.raises(pickle.PickleError) as info:
        probe.check_checksum(0x1234)
    assert str(info.value) == (
        "Incompatible checksums (0x1234 vs (0xc6e2daa, 0x5e7f5d7, 0x42f5ea6) = (conn, row_format))")


@pytest.mark.parametrize("limit", [
    1000,
    pytest.param(100000, marks=pytest.mark.skipif(
        bool(os.environ.get("TARNIS_SANITIZED")),
        reason="sanitizer frames outgrow the interpreter's fixed stack margin")),
])
def test_deep_recursion_through_compiled_calls_is_an_exception(python_child, limit):
    # C-level calls between compiled functions take part in the interpreter's
    # stack check, so runaway recursion raises instead of overflowing the stack.
    proc = python_child(
        "import sys, _probe_a\n"
        f"sys.setrecursionlimit({limit})\n"
        "class Deep(_probe_a.Counter):\n"
        "    def bump(self, step):\n"
        "        return self.bump_from_c(step)\n"
        "try:\n"
        "    Deep(0).bump_from_c(1)\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n")
    assert proc.stdout.strip() == "RecursionError"


# The stack a thread runs on: the main thread's, or a new thread's of this many KiB
# (small ones leave no room beyond the stack reserve a compiled call keeps).
@pytest.mark.parametrize("stack_kib", [None, 4096, 1024, pytest.param(256, marks=pytest.mark.skipif(
    bool(os.environ.get("TARNIS_SANITIZED")), reason="sanitizer frames outgrow the interpreter's fixed stack margin"))])
def test_recursion_between_compiled_calls_alone_is_an_exception(python_child, stack_kib):
    # 'x' + R() calls R.__radd__, the compiled greet, whose own '+' calls it again: the
    # recursion runs through C slots only, with no interpreter frame between the calls.
    proc = python_child(
        "import sys, threading, _probe_a\n"
        "class R:\n"
        "    __radd__ = _probe_a.greet\n"
        "def run():\n"
        "    try:\n"
        "        'x' + R()\n"
        "    except RecursionError as e:\n"
        "        print('RecursionError', 'compiled function' in str(e))\n"
        f"if {stack_kib!r} is None:\n"
        "    run()\n"
        "else:\n"
        f"    threading.stack_size({stack_kib!r} * 1024)\n"
        "    t = threading.Thread(target=run)\n"
        "    t.start()\n"
        "    t.join()\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "RecursionError True"


@pytest.fixture
def host_module():
    import sys
    import types

    host = types.ModuleType("_table_host")
    sys.modules["_table_host"] = host
    yield host
    del sys.modules["_table_host"]


def test_imported_type_needs_its_table(host_module):
    assert probe.import_with_table("_probe_a", "Counter", probe.counter_size()) is probe.Counter

    class Plain:
        pass

    host_module.T = Plain
    with pytest.raises(KeyError) as info:
        probe.import_with_table("_table_host", "T", Plain.__basicsize__)
    assert info.value.args == ("__ovx_vtable__",)
    Plain.__ovx_vtable__ = 5  # an entry that is not a capsule: the capsule's own error
    with pytest.raises(ValueError, match="^PyCapsule_GetPointer called with invalid PyCapsule object$"):
        probe.import_with_table("_table_host", "T", Plain.__basicsize__)


@pytest.mark.parametrize("cls, room", [(int, 8), (bytes, 8), (tuple, 8), (object, 0)])
def test_imported_type_size_counts_one_item(host_module, cls, room):
    # An item size of 1 to 7 counts as 8: int (basic size 24, item size 4) meets 32.
    host_module.T = cls
    size = cls.__basicsize__ + room
    with pytest.raises(KeyError):  # the size passed; no table follows
        probe.import_with_table("_table_host", "T", size)
    with pytest.raises(ValueError) as info:
        probe.import_with_table("_table_host", "T", size + 1)
    assert str(info.value) == (
        f"_table_host.T size changed, may indicate binary incompatibility. "
        f"Expected {size + 1} from C header, got {size} from PyObject")


@pytest.mark.parametrize("value, error, message", [
    (2**32, OverflowError, "value too large to convert to int"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
    ("0x5e7f5d7", TypeError, "an integer is required"),
])
def test_checksum_outside_32_bits_is_refused(value, error, message):
    with pytest.raises(error) as info:
        probe.check_checksum(value)
    assert str(info.value) == message
    probe.check_checksum(float(0x5e7f5d7))  # through its integer conversion
