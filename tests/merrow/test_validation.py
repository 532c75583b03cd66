"""Generated dispatchers run: the typed source becomes Python (the Yendrel and Gimblot stand-ins), the extern
functions get Python versions, and the dispatcher must pick the first fitting signature for ints, floats,
complex numbers, strings, None, NumPy arrays of every numeric dtype (both orders, both byte orders, one to
three dimensions), memory views of them, and array.array or bytes with NumPy hidden."""

import array
import ctypes
import sys

import numpy
import pytest

from Tarnis.Compiler import Kandrel as K, Yendrel
from reference.merrow_outer import Scope

C_SIZES = {
    "char": ctypes.c_char, "signed char": ctypes.c_byte, "unsigned char": ctypes.c_ubyte,
    "short": ctypes.c_short, "unsigned short": ctypes.c_ushort, "int": ctypes.c_int,
    "unsigned int": ctypes.c_uint, "long": ctypes.c_long, "unsigned long": ctypes.c_ulong,
    "long long": ctypes.c_longlong, "unsigned long long": ctypes.c_ulonglong, "Py_ssize_t": ctypes.c_ssize_t,
    "float": ctypes.c_float, "double": ctypes.c_double, "long double": ctypes.c_longdouble,
}
UNSIGNED = {name for name in C_SIZES if name.startswith("unsigned")}
FORMAT_KINDS = {"b": "i", "h": "i", "i": "i", "l": "i", "q": "i", "n": "i",
                "B": "u", "H": "u", "I": "u", "L": "u", "Q": "u", "N": "u",
                "f": "f", "d": "f", "g": "f", "Zf": "c", "Zd": "c", "Zg": "c"}


STRUCT_SIZES = {"point": 16}  # the structures the tests declare: struct point { double x, y; }


def c_size(name, typedefs):
    name = typedefs.get(name, (name,))[0]
    if name in STRUCT_SIZES:
        return STRUCT_SIZES[name]
    if name.endswith(" complex"):
        return 2 * c_size(name[:-len(" complex")], typedefs)
    if name.endswith("*"):
        return ctypes.sizeof(ctypes.c_void_p)
    return ctypes.sizeof(C_SIZES[name])


class Cast:
    """<T>value: C integer types wrap as the C conversion does; other types leave the value as it is."""

    def __init__(self, name, typedefs):
        self.name = typedefs.get(name, (name,))[0]

    def __matmul__(self, value):
        if self.name in C_SIZES and isinstance(value, int) and self.name not in ("float", "double", "long double"):
            bits = 8 * ctypes.sizeof(C_SIZES[self.name])
            value %= 1 << bits
            signed = self.name not in UNSIGNED
            return value - (1 << bits) if signed and value >= 1 << (bits - 1) else value
        return value


def dtype_kind(dtype):
    if dtype.is_complex:
        return "c"
    if dtype.is_float:
        return "f"
    return "u" if str(dtype.resolve()) in UNSIGNED else "i"


class TarnisMemoryView:
    """The compiler's own memory-view object: it exports its base's buffer and keeps the base and its shape."""

    def __init__(self, base):
        self.base = base
        self.ndim, self.shape, self.strides = base.ndim, base.shape, base.strides

    def __buffer__(self, flags):
        return memoryview(self.base)


class Slice:
    def __init__(self, memview):
        self.memview = memview


def converter(slice_type, typedefs):
    """The conversion of an object to a memory-view slice: the format must give the dtype's kind and size
    in native byte order, and the layout the contiguity the axes ask for."""

    def convert(obj, flags):
        view = obj if isinstance(obj, memoryview) else memoryview(obj)
        fmt = view.format
        if fmt[:1] in "@=<>!":
            order, fmt = fmt[0], fmt[1:]
            if order in "<>!" and (order == "<") != (sys.byteorder == "little"):
                return Slice(None)
        if slice_type.dtype.is_struct_or_union:
            return Slice(None)  # the tests give no buffers of structures
        if view.ndim != slice_type.ndim or FORMAT_KINDS.get(fmt) != dtype_kind(slice_type.dtype):
            return Slice(None)
        if view.itemsize != c_size(str(slice_type.dtype), typedefs):
            return Slice(None)
        packing = [axis[1] for axis in slice_type.axes]
        if packing and packing[-1] == "contig" and not view.c_contiguous:
            return Slice(None)
        if len(packing) > 1 and packing[0] == "contig" and not view.f_contiguous:
            return Slice(None)
        return Slice(view)

    return convert


class Runtime:
    """The namespace a generated dispatcher runs in."""

    def __init__(self, env, numpy_visible=True):
        self.ns = ns = {}
        typedefs = {}
        for utility in env.utility_code_used:
            typedefs.update(getattr(getattr(utility, "declarations", None), "typedefs", {}))
        ns.update({
            "_cname": self.cname, "_cast": lambda name: Cast(name, typedefs),
            "_sizeof": lambda name: c_size(name, typedefs), "_ucs4": lambda v: chr(v) if isinstance(v, int) else v,
            "__Ovx_ImportNumPyArrayTypeIfAvailable": lambda: numpy.ndarray if numpy_visible else None,
            "__Ovx_RaiseFusedFunctionArgTypeError": raise_arg_type_error,
            "__ovx_PyErr_Clear": lambda: None, "__Ovx_Is_Little_Endian": lambda: sys.byteorder == "little",
            "__ovx_memoryview_check": lambda o: isinstance(o, TarnisMemoryView),
            "__OVX_XCLEAR_MEMVIEW": lambda s, have_gil: None,
        })
        for name, slice_type in K.from_py_converters.items():
            ns[name] = converter(slice_type, typedefs)
        for utility in env.utility_code_used:
            if type(utility).__name__ == "TarnisUtilityCode":
                exec(compile(utility.python, "<%s>" % utility.name, "exec"), ns)
        exec(compile(Yendrel.TreeFragment.made[-1].root.python, "<dispatcher>", "exec"), ns)

    def cname(self, name):
        def register(function):
            self.ns[name] = function
            return function

        return register

    def dispatch(self, signatures, args, kwargs=None, defaults=()):
        return self.ns["__ovx_fused_cpdef"](signatures, args, kwargs, defaults)


def raise_arg_type_error(arg_name, arg_tuple_idx, min_positional_args, arg_count):
    """What the FusedFunctionArgTypeError section raises."""
    if arg_tuple_idx < min_positional_args:
        raise TypeError("Expected at least %d positional argument%s, got %d"
                        % (min_positional_args, "" if min_positional_args == 1 else "s", arg_count))
    raise TypeError("Missing keyword-only argument: '%s'" % arg_name)


def dispatcher(dispatch_node, args, numpy_visible=True):
    K.from_py_converters.clear()
    env = Scope()
    dispatch_node(args).make_fused_cpdef(None, env, True)
    return Runtime(env, numpy_visible)


def keyed(*fused_types):
    """The signatures mapping of every combination: key -> key."""
    keys = [""]
    for fused in fused_types:
        keys = [k + ("|" if k else "") + str(t) for k in keys for t in fused.types]
    return {k: k for k in keys}


SCALARS = K.FusedType([K.c_double_type, K.c_long_type, K.c_int_fused_member, K.c_double_complex_type, K.str_type],
                      "scalar")
WITH_OBJECT = K.FusedType([K.c_double_type, K.py_object_specific_type], "maybe")


@pytest.mark.parametrize("value, expected", [
    (3, "int"), (True, "int"), (2.5, "double"), (1j, "double complex"), ("s", "str"), (None, None), (b"x", None),
])
def test_scalars_choose_the_first_fitting_type(dispatch_node, Arg, value, expected):
    run = dispatcher(dispatch_node, [Arg("x", SCALARS)])
    if expected is None:
        with pytest.raises(TypeError, match="No matching signature found"):
            run.dispatch(keyed(SCALARS), (value,))
    else:
        assert run.dispatch(keyed(SCALARS), (value,)) == expected


def test_object_fallback_takes_what_nothing_else_takes(dispatch_node, Arg):
    run = dispatcher(dispatch_node, [Arg("x", WITH_OBJECT)])
    assert [run.dispatch(keyed(WITH_OBJECT), (v,)) for v in (1.0, None, "s")] == ["double", "object", "object"]


def test_several_arguments_keywords_and_defaults(dispatch_node, Arg):
    args = [Arg("a", SCALARS), Arg("b", WITH_OBJECT), Arg("c", SCALARS), Arg("d", WITH_OBJECT, default=1)]
    run = dispatcher(dispatch_node, args)
    signatures = keyed(SCALARS, WITH_OBJECT)
    assert run.dispatch(signatures, (1, "x", 2.0)) == "int|object"
    assert run.dispatch(signatures, (1.5,), {"b": 2.0}) == "double|double"
    assert run.dispatch(signatures, (1, "x", 2.0), {}) == "int|object"  # an empty dict counts as no keywords
    with pytest.raises(TypeError, match="^Expected at least 3 positional arguments, got 1$"):
        run.dispatch(signatures, (1.5,), {"c": 1})
    with pytest.raises(TypeError, match="No matching signature found"):
        run.dispatch(signatures, (b"bytes", 1.0))


NUMERIC_C = ["signed char", "short", "int", "long", "long long", "unsigned char", "unsigned short",
             "unsigned int", "unsigned long", "unsigned long long", "float", "double", "float complex",
             "double complex"]
BY_NAME = {str(t): t for t in K.integer_types + K.float_types + K.complex_types}


def views(ndims, contig=False):
    out = []
    for name in NUMERIC_C:
        for ndim in ndims:
            axes = [("direct", "strided")] * ndim
            if contig:
                axes[-1] = ("direct", "contig")
            out.append(K.MemoryViewSliceType(BY_NAME[name], axes))
    return out


ARRAYS = K.FusedType(views((1, 2)), "arrays")
NUMPY_DTYPES = [numpy.dtype(c) for c in numpy.typecodes["AllInteger"] + numpy.typecodes["Float"]
                + numpy.typecodes["Complex"]]


def first_fitting(fused, dtype, ndim):
    """The model of the choice: buffer types in the sorted order, the first of the array's kind, item size,
    signedness and dimension count."""
    for t in sorted(fused.types):
        if t.ndim == ndim and dtype.kind == dtype_kind(t.dtype) and dtype.itemsize == c_size(str(t.dtype), {}):
            return str(t)
    return None


def arrays(dtype):
    for ndim in (1, 2, 3):
        shape = (2,) * (ndim - 1) + (3,)
        base = numpy.arange(numpy.prod(shape), dtype=dtype).reshape(shape)
        for order in ("C", "F"):
            for byte_order in ("=", "S"):
                a = numpy.asarray(base, order=order)
                if byte_order == "S":
                    a = a.astype(a.dtype.newbyteorder("S"))
                yield ndim, order, byte_order, a


def choose(run, fused, value):
    try:
        return run.dispatch(keyed(fused), (value,))
    except TypeError as e:
        assert "No matching signature found" in str(e)
        return None


@pytest.mark.parametrize("dtype", NUMPY_DTYPES, ids=str)
def test_numpy_arrays_choose_by_dtype_and_dimensions(dispatch_node, Arg, dtype):
    run = dispatcher(dispatch_node, [Arg("x", ARRAYS)])
    for ndim, order, byte_order, a in arrays(dtype):
        expected = first_fitting(ARRAYS, a.dtype, ndim)
        assert choose(run, ARRAYS, a) == expected, (ndim, order, byte_order)
        # a memory view of the compiler's kind finds the array's dtype through its base
        assert choose(run, ARRAYS, TarnisMemoryView(a)) == expected, (ndim, order, byte_order, "view")
        # any other buffer is converted by its format, which must be in the machine's byte order
        try:
            buffer = memoryview(a)
        except ValueError:  # NumPy exports long double only in the machine's byte order
            assert not a.dtype.isnative
            continue
        native = expected if a.dtype.isnative else None
        assert choose(run, ARRAYS, buffer) == native, (ndim, order, byte_order, "buffer")


def test_without_numpy_the_buffer_format_decides(dispatch_node, Arg):
    run = dispatcher(dispatch_node, [Arg("x", ARRAYS)], numpy_visible=False)
    assert choose(run, ARRAYS, array.array("d", [1.0, 2.0])) == "double[:]"
    assert choose(run, ARRAYS, array.array("i", [1])) == "int[:]"
    assert choose(run, ARRAYS, array.array("L", [1])) == first_fitting(ARRAYS, numpy.dtype("L"), 1)
    assert choose(run, ARRAYS, b"bytes") == "unsigned char[:]"
    assert choose(run, ARRAYS, memoryview(b"abcd").cast("B", (2, 2))) == "unsigned char[:, :]"
    assert choose(run, ARRAYS, memoryview(numpy.zeros(3, ">f8"))) is None  # foreign byte order: no conversion
    assert choose(run, ARRAYS, 1.5) is None


def test_contiguous_memory_views_need_contiguous_buffers(dispatch_node, Arg):
    contig = K.FusedType(views((2,), contig=True), "contig2d")
    run = dispatcher(dispatch_node, [Arg("x", contig)], numpy_visible=False)
    data = numpy.zeros((3, 4))
    assert choose(run, contig, memoryview(data)) == "double[:, ::1]"
    assert choose(run, contig, memoryview(numpy.asfortranarray(data))) is None


def test_none_takes_the_first_buffer_type_when_accepted(dispatch_node, Arg):
    run = dispatcher(dispatch_node, [Arg("x", ARRAYS, accept_none=True)])
    assert choose(run, ARRAYS, None) == str(sorted(ARRAYS.types)[0])
    assert choose(dispatcher(dispatch_node, [Arg("x", ARRAYS)]), ARRAYS, None) is None


PYTHRAN = K.FusedType([K.PythranExpr(K.BufferType(K.c_double_type, 2)),
                       K.MemoryViewSliceType(K.c_double_type, [("direct", "strided")] * 2),
                       K.PythranExpr(K.BufferType(K.c_double_type, 1))], "pythran")


@pytest.mark.parametrize("make, expected", [
    (lambda: numpy.zeros((3, 4)), "pythran_ndarray<double,2>"),
    (lambda: numpy.zeros(4), "pythran_ndarray<double,1>"),
    (lambda: numpy.zeros((3, 4), order="F"), "double[:, :]"),
    (lambda: numpy.zeros((3, 4))[:, ::2], "double[:, :]"),
    (lambda: numpy.zeros((3, 4), dtype=numpy.dtype("f8").newbyteorder("S")), "double[:, :]"),
    (lambda: memoryview(numpy.zeros((3, 4))), "double[:, :]"),
    (lambda: TarnisMemoryView(numpy.zeros((3, 4))), "double[:, :]"),
    (lambda: numpy.zeros(4)[::2], None),
])
def test_pythran_compatibility_follows_strides_and_byte_order(dispatch_node, Arg, make, expected):
    run = dispatcher(dispatch_node, [Arg("x", PYTHRAN)])
    assert choose(run, PYTHRAN, make()) == expected


def test_pythran_only_argument_dispatcher_runs(dispatch_node, Arg):
    only = K.FusedType([K.PythranExpr(K.BufferType(K.c_double_type, 1))], "only")
    run = dispatcher(dispatch_node, [Arg("x", only, accept_none=True)])
    assert choose(run, only, numpy.zeros(2)) == "pythran_ndarray<double,1>"
    assert choose(run, only, None) is None


def test_typedef_and_struct_dtypes(dispatch_node, Arg):
    my_t = K.TypedefType("my_t", K.c_long_type)
    fused = K.FusedType([K.MemoryViewSliceType(my_t, [("direct", "strided")]),
                         K.MemoryViewSliceType(K.StructType("point"), [("direct", "strided")])], "odd")
    run = dispatcher(dispatch_node, [Arg("x", fused)])
    assert choose(run, fused, numpy.zeros(3, dtype=numpy.dtype("l"))) == "my_t[:]"
    assert choose(run, fused, numpy.zeros(3, dtype=numpy.dtype("L"))) is None
