"""Lines that bracket a function or an object: the reference-nanny context and construction in place."""

import pytest

from Tarnis.Compiler import Code, Glossal


@pytest.mark.parametrize("acquire, digit, utilities", [(False, 0, []), (True, 1, [("ForceInitThreads", "Brevanta.c")]),
                                                        ([], 0, [])])
def test_setup(writer, acquire, digit, utilities):
    writer.put_setup_refcount_context(Glossal.EncodedString('f"x'), acquire)
    assert writer.getvalue() == '__Ovx_RefNannySetupContext("f\\"x", %d);\n' % digit
    used = [args[0] for name, args in writer.globalstate.requests if name == "use_utility_code"]
    assert [(u.name, u.file) for u in used] == utilities
    assert all(isinstance(u, Code.UtilityCode) for u in used)


@pytest.mark.parametrize("nogil, line", [(True, "__Ovx_RefNannyFinishContextNogil()"),
                                         (0, "__Ovx_RefNannyFinishContext();")])
def test_finish_and_declare(writer, nogil, line):
    writer.put_declare_refcount_context()
    writer.put_finish_refcount_context(nogil)
    assert writer.getvalue() == "__Ovx_RefNannyDeclarations\n%s\n" % line


def test_name_without_literal(writer):
    with pytest.raises(AttributeError):
        writer.put_setup_refcount_context("plain str", True)
    assert writer.getvalue() == "" and writer.globalstate.requests == []


def test_cpp_placement_new(writer):
    writer.put_cpp_placement_new("obj->member")
    writer.put_cpp_placement_new(7, Code.UtilityCode(name="Mine"))
    assert writer.getvalue() == ("__Ovx_default_placement_construct(&(obj->member));\n"
                                 "__Ovx_default_placement_construct(&(7));\n")
    used = [args[0] for name, args in writer.globalstate.requests if name == "use_utility_code"]
    assert [(u.name, u.file) for u in used] == [("DefaultPlacementNew", "Zendrick.cpp"), ("Mine", None)]
    assert used[0] is Code.CCodeWriter.put_cpp_placement_new.__defaults__[0]
