"""Fixtures of the code writer tests: source descriptors, the global state, positions."""

import ctypes
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from Tarnis.Compiler import Code, Scanning

from recording_state import RecordingGlobalState


TP_CLEAR_OFFSET = 192  # offsetof(PyTypeObject, tp_clear) on 64-bit builds


def clear_fields(obj):
    """Runs the type's clear slot, as the collector does for a member of a dropped cycle."""
    slot = ctypes.c_void_p.from_address(id(type(obj)) + TP_CLEAR_OFFSET).value
    ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)(obj)


def table_entry(type_, index, restype, *argtypes):
    """Entry `index` of the C method table a type publishes, callable from a test (the interpreter lock kept)."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get_pointer(type_.__dict__["__ovx_vtable__"], None)
    address = ctypes.c_void_p.from_address(table + index * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


class TextSource(Scanning.SourceDescriptor):
    """A source descriptor over lines held in memory."""

    def __init__(self, description, lines=()):
        self.description = description
        self.lines = list(lines)

    def get_description(self):
        return self.description

    def get_lines(self, encoding=None, error_handling=None):
        return list(self.lines)

    def get_filenametable_entry(self):
        return self.description

    def __hash__(self):
        return hash(self.description)

    def __eq__(self, other):
        return isinstance(other, TextSource) and other.description == self.description


def at_level(writer, level):
    """A fresh insertion point of writer at the given level, at the start of a line."""
    brace = "{" if level > 0 else "}"
    setter = writer.insertion_point()
    setter.put(brace * abs(level))
    setter.putln()
    point = setter.insertion_point()
    return point


def level_of(writer):
    """The writer's indentation level, read from the indentation of a probe line."""
    probe = writer.insertion_point()
    probe.put("{" * 50)
    probe.putln()
    probe.putln("x")
    last = probe.getvalue().splitlines()[-1]
    return (len(last) - 1) // 2 - 50


@pytest.fixture
def global_state_class():
    """The global state the writers attach to: the real class, recording utility-code requests."""
    return RecordingGlobalState


@pytest.fixture
def make_writer(global_state_class):
    def make(**config):
        writer = Code.CCodeWriter()
        global_state_class(writer, None, Code.CCodeConfig(**config))
        return writer

    return make


@pytest.fixture
def writer(make_writer):
    return make_writer()


@pytest.fixture
def source():
    return TextSource("pkg/mod.ovx", ["line %d" % i for i in range(1, 11)])
