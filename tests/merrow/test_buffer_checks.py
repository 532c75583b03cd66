"""The dispatcher's buffer and memory-view checks, their declarations and the dtype texts."""

import pytest

from Tarnis.Compiler import Kandrel, Vostrane, Yendrel
from reference.merrow_outer import Scope

K = Kandrel
STRIDED = [("direct", "strided")]
my_t = K.TypedefType("my_t", K.c_long_type)
point = K.StructType("point")


def memview(dtype, ndim=1):
    return K.MemoryViewSliceType(dtype, STRIDED * ndim)


@pytest.mark.parametrize("dtype, name, type_text, size", [
    (K.c_uint_type, "unsigned_int", "unsigned int", "sizeof(unsigned int)"),
    (K.c_longdouble_complex_type, "long_double_complex", "long double complex", "sizeof(long double complex)"),
    (my_t, "__ovx_fused_dtype_my__t", "__ovx_fused_dtype_my__t", "sizeof(__ovx_fused_dtype_my__t)"),
    (K.TypedefType("a b_c", K.c_int_fused_member), "__ovx_fused_dtype_a_b__c", "__ovx_fused_dtype_a_b__c",
     "sizeof(__ovx_fused_dtype_a_b__c)"),
    (K.py_object_specific_type, "object", "object", "sizeof(void *)"),
])
def test_dtype_texts(dispatch_node, dtype, name, type_text, size):
    node = dispatch_node([])
    assert (node._dtype_name(dtype), node._dtype_type(dtype), node._sizeof_dtype(dtype)) == (name, type_text, size)


@pytest.mark.parametrize("text", ["int)", "int\n", "int'", "in<t>", "", "a;b"])
def test_dtype_type_texts_that_could_escape_are_refused(dispatch_node, text):
    with pytest.raises(Vostrane.InternalError, match="dtype type text"):
        dispatch_node([])._sizeof_dtype(K.SpecificType(text, is_int=True))


def declarations(node, ovx_writer, types, pythran):
    ovx, decl = ovx_writer(), ovx_writer()
    ovx.named_insertion_point("local_variable_declarations")
    node._buffer_declarations(ovx, decl, types, pythran)
    return ovx.getvalue(), decl.getvalue()


def test_declarations_once_per_dtype(dispatch_node, ovx_writer):
    types = [memview(K.c_int_fused_member), memview(K.c_int_fused_member, 2), memview(point), memview(point, 2),
             memview(my_t), memview(my_t, 3), memview(K.c_double_type)]
    locals_text, decl_text = declarations(dispatch_node([]), ovx_writer, types, [])
    assert decl_text == (
        "\nctypedef struct __Ovx_memviewslice:\n    void *memview\n\n"
        "void __OVX_XCLEAR_MEMVIEW(__Ovx_memviewslice *, int have_gil)\n"
        "bint __ovx_memoryview_check(object)\n"
        'ctypedef struct point "struct point": pass\n'
        'ctypedef long __ovx_fused_dtype_my__t "my_t"\n')
    assert locals_text == (
        "\ncdef __Ovx_memviewslice memslice\ncdef Py_ssize_t itemsize\ncdef bint dtype_signed\n"
        "cdef Py_UCS4 kind\n\nitemsize = -1\n"
        "\ncdef memoryview arg_as_memoryview\n"
        "\ncdef bint int_is_signed\nint_is_signed = not (<int> -1 > 0)\n"
        "\ncdef bint __ovx_fused_dtype_my__t_is_signed\n"
        "__ovx_fused_dtype_my__t_is_signed = not (<__ovx_fused_dtype_my__t> -1 > 0)\n")


def test_pythran_locals_and_fresh_sets_per_call(dispatch_node, ovx_writer):
    node, types = dispatch_node([]), [memview(point)]
    first = declarations(node, ovx_writer, types, [object()])
    assert "\ncdef bint arg_is_pythran_compatible\ncdef Py_ssize_t cur_stride\ncdef Py_ssize_t i\n" in first[0]
    assert declarations(node, ovx_writer, types, [object()]) == first
    assert "pythran" not in declarations(node, ovx_writer, types, [])[0]


@pytest.mark.parametrize("dtype, what", [
    (K.StructType('p" ; x "'), "dtype name"),
    (K.StructType("point", kind="struct\nx"), "struct or union keyword"),
    (K.TypedefType("t", K.SpecificType("long)", is_int=True)), "resolved type text"),
])
def test_unsafe_declaration_values_are_refused(dispatch_node, ovx_writer, dtype, what):
    with pytest.raises(Vostrane.InternalError, match=what):
        declarations(dispatch_node([]), ovx_writer, [memview(dtype)], [])


def test_declaration_texts_are_checked_for_the_literal(dispatch_node, ovx_writer):
    class Quoted(K.StructType):
        def empty_declaration_code(self):
            return 'struct "x'

    with pytest.raises(Vostrane.InternalError, match="declaration text"):
        declarations(dispatch_node([]), ovx_writer, [memview(Quoted("x"))], [])


def format_check(converter, dtype_text, size, ndim, signature, level="    "):
    lines = [
        "# try %s" % dtype_text,
        "if (((itemsize == -1 and arg_as_memoryview.itemsize == %s)" % size,
        "        or itemsize == %s)" % size,
        "        and arg_as_memoryview.ndim == %d):" % ndim,
        "    memslice = %s(arg_as_memoryview, 0)" % converter,
        "    if memslice.memview:",
        "        __OVX_XCLEAR_MEMVIEW(&memslice, 1)",
        "        # print 'found a match for the buffer through format parsing'",
        "        return '%s'" % signature,
        "    else:",
        "        __ovx_PyErr_Clear()",
    ]
    return "\n" + "".join(level + line + "\n" for line in lines)


@pytest.mark.parametrize("specialized, axes", [
    (K.BufferType(K.c_double_type, 2), [("direct", "strided")] * 2),
    (K.MemoryViewSliceType(K.c_double_type, [("direct", "contig")]), [("direct", "contig")]),
])
def test_format_string_trial(dispatch_node, ovx_writer, specialized, axes):
    K.from_py_converters.clear()
    ovx, decl, env = ovx_writer(), ovx_writer(), Scope()
    dispatch_node([])._buffer_parse_format_string_check(ovx, decl, specialized, env)
    (converter, slice_type), = K.from_py_converters.items()
    assert (slice_type.dtype, slice_type.axes) == (K.c_double_type, axes)
    assert decl.getvalue() == "__Ovx_memviewslice %s(object, int)\n" % converter
    assert ovx.getvalue() == format_check(converter, "double", "sizeof(double)", specialized.ndim,
                                          specialized.specialization_string, level="")


def converter_of(dtype, ndim=1):
    return memview(dtype, ndim).from_py_function


DISCOVERY = """
{start}
if ndarray is not None:
    if isinstance(arg, ndarray):
        dtype = arg.dtype
{array}
    elif __ovx_memoryview_check(arg):
        arg_base = arg.base
        if isinstance(arg_base, ndarray):
            dtype = arg_base.dtype
        else:
            dtype = None
    else:
        dtype = None

    itemsize = -1
    if dtype is not None:
        itemsize = dtype.itemsize
        kind = ord(dtype.kind)
        dtype_signed = kind == u'i'
"""


def test_buffer_checks_without_pythran(dispatch_node, ovx_writer):
    node, ovx, decl = dispatch_node([]), ovx_writer(), ovx_writer()
    double_1d, int_2d = memview(K.c_double_type), memview(K.c_int_fused_member, 2)
    node._buffer_checks([double_1d, int_2d], [], ovx, decl, True, Scope())
    expected = (
        DISCOVERY.format(start="", array="")
        + "        if kind in u'iu':\n            pass\n"
        + "            if sizeof(int) == itemsize and (<Py_ssize_t>arg.ndim) == 2"
          " and not (int_is_signed ^ dtype_signed):\n"
        + "                return 'int[:, :]'\n"
        + "        elif kind == u'f':\n            pass\n"
        + "            if sizeof(double) == itemsize and (<Py_ssize_t>arg.ndim) == 1:\n"
        + "                return 'double[:]'\n"
        + "        elif kind == u'c':\n            pass\n"
        + "\nif arg is None:\n    return 'double[:]'\n"
        + "\ntry:\n    arg_as_memoryview = memoryview(arg)\nexcept (ValueError, TypeError):\n    pass\n"
        + "else:\n"
        + format_check(converter_of(K.c_double_type), "double", "sizeof(double)", 1, "double[:]")
        + format_check(converter_of(K.c_int_fused_member, 2), "int", "sizeof(int)", 2, "int[:, :]"))
    assert ovx.getvalue() == expected
    ovx.putln("level")
    assert ovx.getvalue().endswith("\nlevel\n")
    assert decl.getvalue().count("(object, int)") == 2


def mapper_source(body):
    """A mapper function around the text, as the validation stand-in reads it."""
    indented = "".join("    " + line + "\n" if line else "\n" for line in body.splitlines())
    return "cdef str map_fused_type(object arg, type ndarray):\n" + indented


@pytest.mark.parametrize("accept_none", [False, True])
def test_pythran_only_argument(dispatch_node, ovx_writer, accept_none):
    node, ovx, decl = dispatch_node([]), ovx_writer(), ovx_writer()
    pythran = [K.PythranExpr(K.BufferType(K.c_double_type, 2))]
    node._buffer_checks([], pythran, ovx, decl, accept_none, Scope())
    text = ovx.getvalue()
    assert text.startswith(DISCOVERY.format(start="arg_is_pythran_compatible = False",
                                            array="        arg_is_pythran_compatible = True"))
    assert "if arg is None" not in text
    assert text.endswith("else:\n    pass\n")
    assert (" and (<Py_ssize_t>arg.ndim) == 2 and arg_is_pythran_compatible:\n"
            "                return 'pythran_ndarray<double,2>'\n") in text
    Yendrel.to_python(mapper_source(text))  # parses once the typed forms are turned into Python
