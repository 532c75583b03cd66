"""The dispatcher's cases that match a NumPy dtype against the buffer specialisations."""

import traceback

import pytest

from Tarnis.Compiler import Kandrel as K

BRANCHES = ("if kind in u'iu':\n    pass\n{int}elif kind == u'f':\n    pass\n{float}"
            "elif kind == u'c':\n    pass\n{complex}")


def cases(node, ovx_writer, buffer_types, pythran_types):
    w = ovx_writer()
    node._buffer_check_numpy_dtype(w, buffer_types, pythran_types)
    return w.getvalue()


def case(condition, signature):
    return "    if %s:\n        return '%s'\n" % (condition, signature)


def test_no_types_give_the_three_branches(dispatch_node, ovx_writer):
    assert cases(dispatch_node([]), ovx_writer, [], []) == BRANCHES.format(int="", float="", complex="")


def test_cases_go_to_their_kind_branch_pythran_first(dispatch_node, ovx_writer):
    mv = lambda dtype, ndim=1: K.MemoryViewSliceType(dtype, [("direct", "strided")] * ndim)
    buffers = [mv(K.c_uint_type, 2), mv(K.c_double_type), mv(K.c_double_complex_type, 3), mv(K.StructType("p")),
               mv(K.py_object_specific_type), mv(K.c_double_type)]
    pythran = [K.PythranExpr(K.BufferType(K.c_double_type, 1))]
    text = cases(dispatch_node([]), ovx_writer, buffers, pythran)
    double_1d = "sizeof(double) == itemsize and (<Py_ssize_t>arg.ndim) == 1"
    assert text == BRANCHES.format(
        int=case("sizeof(unsigned int) == itemsize and (<Py_ssize_t>arg.ndim) == 2"
                 " and not (unsigned_int_is_signed ^ dtype_signed)", "unsigned int[:, :]"),
        float=(case(double_1d + " and arg_is_pythran_compatible", "pythran_ndarray<double,1>")
               + case(double_1d, "double[:]") * 2),
        complex=case("sizeof(double complex) == itemsize and (<Py_ssize_t>arg.ndim) == 3",
                     "double complex[:, :, :]"))


def test_a_type_of_several_kinds_gets_a_case_in_each(dispatch_node, ovx_writer):
    odd = K.SpecificType("odd", is_int=True, is_complex=True)
    text = cases(dispatch_node([]), ovx_writer, [K.MemoryViewSliceType(odd, [("direct", "strided")])], [])
    condition = "sizeof(odd) == itemsize and (<Py_ssize_t>arg.ndim) == 1 and not (odd_is_signed ^ dtype_signed)"
    assert text == BRANCHES.format(int=case(condition, "odd[:]"), float="", complex=case(condition, "odd[:]"))


class Failing(Exception):
    pass


def test_missing_points_and_failing_types_propagate(dispatch_node, ovx_writer, Merrow):
    class Node(Merrow.FusedCFuncDefNode):
        def _buffer_check_numpy_dtype_setup_cases(self, ovx_code):
            ovx_code.named_insertion_point("dtype_int")

    node = Node.__new__(Node)
    with pytest.raises(KeyError):
        node._buffer_check_numpy_dtype(ovx_writer(), [K.MemoryViewSliceType(K.c_double_type, [])], [])

    class BadDtype(K.SpecificType):
        @property
        def is_float(self):
            raise Failing()

    w = ovx_writer()
    good = K.MemoryViewSliceType(K.c_double_type, [("direct", "strided")])
    with pytest.raises(Failing) as info:
        dispatch_node([])._buffer_check_numpy_dtype(w, [good, K.MemoryViewSliceType(BadDtype("bad"), [])], [])
    assert "return 'double[:]'" in w.getvalue()
    trace = "".join(traceback.format_tb(info.value.__traceback__))
    assert "FusedCFuncDefNode._buffer_check_numpy_dtype" in trace
