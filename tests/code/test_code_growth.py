"""Repeated writer, utility-loading and macro-chain operations, their error paths included, keep no memory
that grows with the count."""

import pytest

from growth import assert_no_growth

from Tarnis.Compiler import Code

from conftest import TextSource
from globalstate_double import GlobalStateDouble
from recording_state import RecordingGlobalState
from test_utility_parser import files  # noqa: F401  (fixture)

SOURCE = TextSource("pkg/grow.ovx", ["line %d" % i for i in range(1, 20)])


class Observed(Code.CCodeWriter):
    def put(self, code):
        return Code.CCodeWriter.put(self, code)


def writer_operations():
    for cls in (Code.CCodeWriter, Observed):
        w = cls()
        RecordingGlobalState(w, None, Code.CCodeConfig())
        w.mark_pos((SOURCE, 3, 0), False)
        w.begin_block()
        w.putln("x = {y};")
        w.putln("raw {", True)
        point = w.insertion_point()
        point.putln("late;")
        w.put_h_guard("G_H")
        w.end_block()
        w.getvalue()
        w.buffer.write = failing
        with pytest.raises(OSError):
            w.putln("lost;")
        with pytest.raises(TypeError):
            w.put(None)


def failing(s):
    raise OSError("full")


def test_writer_operations_keep_nothing():
    assert_no_growth(writer_operations, count=1500, warm=300)


def test_utility_loading_keeps_nothing(files):
    path = files(["///// A /////\n", "int a;\n", "///// B /////\n", "//@requires: A\n", "int b;\n"])
    output = GlobalStateDouble(Code.CCodeWriter())
    u = Code.UtilityCode(name="u")

    def operations():
        cache = {}
        Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache)
        Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache)
        Code.UtilityCode.load_cached("A", path)
        with pytest.raises(KeyError):
            Code.UtilityCode.load_cached("missing", path, _UtilityCodeBase__cache=cache)
        Code.process_utility_ccode(u, output, "EMPTY(tuple) CGLOBAL(x) int f(void);")
        with pytest.raises(RuntimeError):
            Code.process_utility_ccode(u, output, "CGLOBAL(x")

    assert_no_growth(operations, count=1500, warm=300)
