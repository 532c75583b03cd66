#!/usr/bin/env python3
"""make_fused_cpdef for a fused type of 20 buffer types, against a pure-Python node doing the same work.

The peer (PythonFusedNode) is the dispatcher's methods written in plain Python, step for step as ours
run: the same OvxCodeWriter calls, the same calls of the outer compiler's objects (each specific type's
py_type_name and flags, the OrderedSet updates, the utility-code loads and registrations, the tree
fragment with its declarations and analysis) and every method reached through self by name, as ours
honours an override of it.  Its constant fragments are module constants and its others are % templates,
as a Python source would write them.  Ours also checks every value it inserts into the generated source;
the peer does not (that work counts against ours).

Both runs use stand-ins for parsing and declaring that only keep the text, so the time is the writing of
the source; the texts and the registered utility code of both are compared before timing.  Prints both
times, the ratio of the peer's time over ours (above 1: ours faster) and the callgrind counts of one call
of each, with the part both share (the writer calls and the outer compiler's stand-ins, replayed).
"""
import functools
import hashlib
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve()
TESTS = HERE.parents[2] / "tests"

import Tarnis.Compiler  # noqa: E402
import Tarnis.Varnol  # noqa: E402

Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))
Tarnis.Varnol.__path__.append(str(TESTS / "standins" / "Tarnis" / "Varnol"))

from Tarnis.Compiler import Code, Gimblot, Kandrel as K, Quelvast, Tulvane, Yendrel  # noqa: E402
import Tarnis.Compiler.Merrow as Merrow  # noqa: E402

from reference.merrow_outer import Scope  # noqa: E402
from Tarnis.Kitbag import OrderedSet  # noqa: E402
import instructions  # noqa: E402  (bench/run.py puts bench/ on the path)


class KeptRoot:
    def __init__(self):
        self.stats = [Tulvane.DefNode(None, name="__ovx_fused_cpdef")]
        self.scope = None

    def analyse_declarations(self, env):
        pass


class KeptFragment:
    last_code = None

    def __init__(self, code, level=None, pipeline=None):
        KeptFragment.last_code = code
        self.root = KeptRoot()


class KeptUtility:
    def __init__(self, impl, name=None):
        self.impl, self.name = impl, name

    @classmethod
    def load(cls, name, file):
        return cls(None, name)


Yendrel.TreeFragment = KeptFragment
Yendrel.SetPosTransform = lambda pos: (lambda tree: tree)
Gimblot.TarnisUtilityCode = KeptUtility


def kept_declarations(text, scope):
    kept_declarations.last_text = text


Gimblot.declare_declarations_in_scope = kept_declarations

NAMES = ["signed char", "short", "int", "long", "long long", "unsigned char", "unsigned short", "unsigned int",
         "unsigned long", "unsigned long long"]
BY_NAME = {str(t): t for t in K.integer_types + K.float_types + K.complex_types}
BUFFERS = [K.MemoryViewSliceType(BY_NAME[name], [("direct", "strided")] * ndim) for name in NAMES for ndim in (1, 2)]
FUSED = K.FusedType(BUFFERS, "twenty")


class Arg:
    name, default, accept_none, type = "x", None, True, FUSED


def chunk(*lines):
    """The put_chunk text of fragment lines (depth, text); depth -1 is a line with no text."""
    return "\n" + "".join("        " + "    " * d + t + "\n" if d >= 0 else "\n" for d, t in lines) + "        "


def template(*lines):
    """A fragment made once, as a literal of the source would be; its %s and %d are filled per use."""
    return chunk(*lines)


DISPATCH_HEAD = template(
    (0, "def __ovx_fused_cpdef(signatures, args, kwargs, defaults, _fused_sigindex={}):"),
    (1, "# FIXME: use a typed signature - currently fails badly because"),
    (1, "#        default arguments inherit the types we specify here!"), (-1, ""),
    (1, "if kwargs is not None and not <dict> kwargs:"), (2, "kwargs = None"), (-1, ""),
    (1, "arg_count = len(<tuple> args)"), (-1, ""), (1, "# instance check body"))
DECLARATIONS = template(
    (0, "cdef extern from *:"), (1, "type __Ovx_ImportNumPyArrayTypeIfAvailable()"), (-1, ""),
    (1, "# from Qurrendel utility code"), (1, "object __ovx_ff_match_signatures_single(dict signatures, dest_type)"),
    (1, "object __ovx_ff_match_signatures(dict signatures, tuple dest_sig, dict sigindex)"), (-1, ""),
    (1, "# always raises:"), (1, "int __Ovx_RaiseFusedFunctionArgTypeError("),
    (2, "object arg_name, Py_ssize_t arg_tuple_idx, Py_ssize_t min_positional_args, Py_ssize_t arg_count) except -1"))
MAPPER_DECLARATIONS = template((0, "cdef extern from *:"), (1, 'void __ovx_PyErr_Clear "PyErr_Clear" ()'),
                               (1, "int __Ovx_Is_Little_Endian()"))
FETCH = template((0, "# PROCESSING ARGUMENT %d"), (0, "if %d < arg_count:"), (1, "arg = (<tuple>args)[%d]"),
                 (0, "elif kwargs is not None and '%s' in <dict>kwargs:"), (1, "arg = (<dict>kwargs)['%s']"),
                 (0, "else:"))
INSTANCE_CHECK = template((0, "if isinstance(arg, %s):"), (1, "return '%s'"))
TRIAL = template(
    (0, "# try %s"), (0, "if (((itemsize == -1 and arg_as_memoryview.itemsize == %s)"), (2, "or itemsize == %s)"),
    (2, "and arg_as_memoryview.ndim == %d):"), (1, "memslice = %s(arg_as_memoryview, 0)"),
    (1, "if memslice.memview:"), (2, "__OVX_XCLEAR_MEMVIEW(&memslice, 1)"),
    (2, "# print 'found a match for the buffer through format parsing'"), (2, "return '%s'"), (1, "else:"),
    (2, "__ovx_PyErr_Clear()"))
DTYPE_DISCOVERY = template(
    (0, "%s"), (0, "if ndarray is not None:"), (1, "if isinstance(arg, ndarray):"), (2, "dtype = arg.dtype"),
    (2, "%s"), (1, "elif __ovx_memoryview_check(arg):"), (2, "arg_base = arg.base"),
    (2, "if isinstance(arg_base, ndarray):"), (3, "dtype = arg_base.dtype"), (2, "else:"), (3, "dtype = None"),
    (1, "else:"), (2, "dtype = None"), (-1, ""), (1, "itemsize = -1"), (1, "if dtype is not None:"),
    (2, "itemsize = dtype.itemsize"), (2, "kind = ord(dtype.kind)"), (2, "dtype_signed = kind == u'i'"))
PYTHRAN_CHECK = template(
    (0, "# Pythran only supports the endianness of the current compiler"), (0, "byteorder = dtype.byteorder"),
    (0, 'if byteorder == "<" and not __Ovx_Is_Little_Endian():'), (1, "arg_is_pythran_compatible = False"),
    (0, 'elif byteorder == ">" and __Ovx_Is_Little_Endian():'), (1, "arg_is_pythran_compatible = False"),
    (0, "if arg_is_pythran_compatible:"), (1, "cur_stride = itemsize"), (1, "shape = arg.shape"),
    (1, "strides = arg.strides"), (1, "for i in range(arg.ndim-1, -1, -1):"),
    (2, "if (<Py_ssize_t>strides[i]) != cur_stride:"), (3, "arg_is_pythran_compatible = False"), (3, "break"),
    (2, "cur_stride *= <Py_ssize_t> shape[i]"), (1, "else:"),
    (2, "arg_is_pythran_compatible = not (arg.flags.f_contiguous and (<Py_ssize_t>arg.ndim) > 1)"))
NONE_CHECK = template((0, "if arg is None:"), (1, "return '%s'"))
TRY_VIEW = template((0, "try:"), (1, "arg_as_memoryview = memoryview(arg)"), (0, "except (ValueError, TypeError):"),
                    (1, "pass"))
SLICE_DECLARATIONS = template((0, "ctypedef struct %s:"), (1, "void *memview"), (-1, ""),
                              (0, "void __OVX_XCLEAR_MEMVIEW(%s *, int have_gil)"),
                              (0, "bint __ovx_memoryview_check(object)"))
LOCALS = template((0, "cdef %s memslice"), (0, "cdef Py_ssize_t itemsize"), (0, "cdef bint dtype_signed"),
                  (0, "cdef Py_UCS4 kind"), (-1, ""), (0, "itemsize = -1"))
PYTHRAN_LOCALS = template((0, "cdef bint arg_is_pythran_compatible"), (0, "cdef Py_ssize_t cur_stride"),
                          (0, "cdef Py_ssize_t i"))
VIEW_LOCAL = template((0, "cdef memoryview arg_as_memoryview"))
SIGNED_FLAG = template((0, "cdef bint %s_is_signed"), (0, "%s_is_signed = not (<%s> -1 > 0)"))
NUMPY_IMPORT = template((0, "cdef type ndarray"), (0, "ndarray = __Ovx_ImportNumPyArrayTypeIfAvailable()"))
RETURN_SINGLE = template((0, "return __ovx_ff_match_signatures_single(<dict> signatures, dest_sig0)"))
RETURN_MANY = template((0, "return __ovx_ff_match_signatures(<dict> signatures, (%s), <dict> _fused_sigindex)"))
KIND_BRANCHES = (("if kind in u'iu':", "dtype_int"), ("elif kind == u'f':", "dtype_float"),
                 ("elif kind == u'c':", "dtype_complex"))


class PythonFusedNode:
    """The dispatcher methods of FusedCFuncDefNode in plain Python (see the module's docstring)."""

    def __init__(self, node, nodes):
        self.node, self.nodes = node, nodes

    def _fused_instance_checks(self, normal_types, ovx_code, env):
        for specific_type in normal_types:
            ovx_code.put_chunk(INSTANCE_CHECK % (specific_type.py_type_name(), specific_type.specialization_string))

    def _dtype_name(self, dtype):
        name = str(dtype).replace("_", "__").replace(" ", "_")
        if dtype.is_typedef:
            name = Quelvast.fused_dtype_prefix + name
        return name

    def _dtype_type(self, dtype):
        if dtype.is_typedef:
            return self._dtype_name(dtype)
        return str(dtype)

    def _sizeof_dtype(self, dtype):
        if dtype.is_pyobject:
            return "sizeof(void *)"
        return "sizeof(%s)" % self._dtype_type(dtype)

    def _buffer_check_numpy_dtype_setup_cases(self, ovx_code):
        for line, point in KIND_BRANCHES:
            with ovx_code.indenter(line):
                ovx_code.putln("pass")
                ovx_code.named_insertion_point(point)

    def _buffer_check_numpy_dtype(self, ovx_code, specialized_buffer_types, pythran_types):
        self._buffer_check_numpy_dtype_setup_cases(ovx_code)
        for final_type in pythran_types + specialized_buffer_types:
            is_pythran = final_type.is_pythran_expr
            buffer_type = final_type.org_buffer if is_pythran else final_type
            dtype = buffer_type.dtype
            size_test = self._sizeof_dtype(dtype) + " == itemsize"
            name = self._dtype_name(dtype)
            for applies, writer in ((dtype.is_int, ovx_code["dtype_int"]), (dtype.is_float, ovx_code["dtype_float"]),
                                    (dtype.is_complex, ovx_code["dtype_complex"])):
                if not applies:
                    continue
                condition = "%s and (<Py_ssize_t>arg.ndim) == %d" % (size_test, buffer_type.ndim)
                if dtype.is_int:
                    condition += " and not (%s_is_signed ^ dtype_signed)" % name
                if is_pythran:
                    condition += " and arg_is_pythran_compatible"
                with writer.indenter("if %s:" % condition):
                    writer.putln("return '%s'" % final_type.specialization_string)

    def _buffer_parse_format_string_check(self, ovx_code, decl_code, specialized_type, env):
        dtype = specialized_type.dtype
        if specialized_type.is_buffer:
            axes = [("direct", "strided")] * specialized_type.ndim
        else:
            axes = specialized_type.axes
        memslice_type = K.MemoryViewSliceType(dtype, axes)
        memslice_type.create_from_py_utility_code(env)
        from_py = memslice_type.from_py_function
        decl_code.putln("%s %s(object, int)" % (Quelvast.memviewslice_cname, from_py))
        match = specialized_type.specialization_string
        size = self._sizeof_dtype(dtype)
        ovx_code.put_chunk(TRIAL % (dtype, size, size, specialized_type.ndim, from_py, match))

    def _buffer_checks(self, buffer_types, pythran_types, ovx_code, decl_code, accept_none, env):
        if pythran_types:
            ovx_code.put_chunk(DTYPE_DISCOVERY % ("arg_is_pythran_compatible = False",
                                                  "arg_is_pythran_compatible = True"))
        else:
            ovx_code.put_chunk(DTYPE_DISCOVERY % ("", ""))
        ovx_code.indent(2)
        if pythran_types:
            ovx_code.put_chunk(PYTHRAN_CHECK)
        self._buffer_check_numpy_dtype(ovx_code, buffer_types, pythran_types)
        ovx_code.dedent(2)
        if accept_none and buffer_types:
            ovx_code.put_chunk(NONE_CHECK % buffer_types[0].specialization_string)
        ovx_code.put_chunk(TRY_VIEW)
        with ovx_code.indenter("else:"):
            for specialized_type in buffer_types:
                self._buffer_parse_format_string_check(ovx_code, decl_code, specialized_type, env)
            if not buffer_types:
                ovx_code.putln("pass")

    def _buffer_declarations(self, ovx_code, decl_code, all_buffer_types, pythran_types):
        M = Quelvast.memviewslice_cname
        decl_code.put_chunk(SLICE_DECLARATIONS % (M, M))
        ovx_code["local_variable_declarations"].put_chunk(LOCALS % M)
        if pythran_types:
            ovx_code["local_variable_declarations"].put_chunk(PYTHRAN_LOCALS)
        ovx_code["local_variable_declarations"].put_chunk(VIEW_LOCAL)
        seen_structs, seen_typedefs, seen_int_dtypes = set(), set(), set()
        for buffer_type in all_buffer_types:
            dtype = buffer_type.dtype
            dtype_name = self._dtype_name(dtype)
            if dtype.is_struct_or_union and dtype_name not in seen_structs:
                seen_structs.add(dtype_name)
                decl_code.putln('ctypedef %s %s "%s": pass' % (dtype.kind, dtype_name, dtype.empty_declaration_code()))
            elif dtype.is_typedef and dtype_name not in seen_typedefs:
                seen_typedefs.add(dtype_name)
                decl_code.putln('ctypedef %s %s "%s"' % (dtype.resolve(), dtype_name, dtype.empty_declaration_code()))
            if dtype.is_int and str(dtype) not in seen_int_dtypes:
                seen_int_dtypes.add(str(dtype))
                dtype_type = self._dtype_type(dtype)
                ovx_code["local_variable_declarations"].put_chunk(SIGNED_FLAG % (dtype_name, dtype_name, dtype_type))

    def _split_fused_types(self, arg):
        specialized_types = K.get_specialized_types(arg.type)
        specialized_types.sort()
        seen_py_type_names = set()
        normal_types, buffer_types, pythran_types = [], [], []
        has_object_fallback = False
        for specialized_type in specialized_types:
            py_type_name = specialized_type.py_type_name()
            if py_type_name:
                if py_type_name in seen_py_type_names:
                    continue
                seen_py_type_names.add(py_type_name)
                if py_type_name == "object":
                    has_object_fallback = True
                else:
                    normal_types.append(specialized_type)
            elif specialized_type.is_pythran_expr:
                pythran_types.append(specialized_type)
            elif specialized_type.is_buffer or specialized_type.is_memoryviewslice:
                buffer_types.append(specialized_type)
        return normal_types, buffer_types, pythran_types, has_object_fallback

    def _unpack_argument(self, ovx_code, arg, arg_tuple_idx, min_positional_args, default_idx, env):
        name = arg.name
        ovx_code.put_chunk(FETCH % (arg_tuple_idx, arg_tuple_idx, arg_tuple_idx, name, name))
        ovx_code.indent()
        if arg.default:
            ovx_code.putln("arg = (<tuple>defaults)[%d]" % default_idx)
        else:
            env.use_utility_code(Code.UtilityCode.load_cached("FusedFunctionArgTypeError", "Zaptrine.c"))
            ovx_code.putln('__Ovx_RaiseFusedFunctionArgTypeError("%s", %d, %d, arg_count)' % (
                name, arg_tuple_idx, min_positional_args))
        ovx_code.dedent()

    def make_fused_cpdef(self, orig_py_func, env, is_def):
        from Tarnis.Compiler import Code, Gimblot, Yendrel

        node = self.node
        if is_def:
            min_positional_args = node.num_required_args - node.num_required_kw_args
        else:
            min_positional_args = sum(1 for arg in node.args if arg.default is None)
        ovx_code, decl_code, type_mapper = Code.OvxCodeWriter(), Code.OvxCodeWriter(), Code.OvxCodeWriter()
        decl_code.put_chunk(DECLARATIONS)
        decl_code.indent()
        ovx_code.put_chunk(DISPATCH_HEAD)
        ovx_code.indent()
        ovx_code.named_insertion_point("imports")
        fused_index = default_idx = 0
        all_buffer_types, seen_fused_types = OrderedSet(), set()
        for i, arg in enumerate(node.args):
            if arg.type.is_fused:
                fused_types = arg.type.get_fused_types()
                if len(fused_types) > 1:
                    raise NotImplementedError("Determination of more than one fused base type per argument is not "
                                              "implemented.")
                fused_type = fused_types[0]
                if fused_type not in seen_fused_types:
                    seen_fused_types.add(fused_type)
                    normal_types, buffer_types, pythran_types, has_object_fallback = self._split_fused_types(arg)
                    self._unpack_argument(ovx_code, arg, i, min_positional_args, default_idx, env)
                    mapper_arg_types, mapper_arg_names = ["object", "type"], ["arg"]
                    if buffer_types or pythran_types:
                        mapper_arg_names.append("ndarray")
                    mapper_sig = ", ".join("%s %s" % pair for pair in zip(mapper_arg_types, mapper_arg_names))
                    mapper_args = ", ".join(mapper_arg_names)
                    mapper_decl_code = type_mapper.insertion_point()
                    mapper_decl_code.put_chunk(MAPPER_DECLARATIONS)
                    mapper_decl_code.indent()
                    type_mapper.putln("")
                    type_mapper.putln("@TYPE_MAPPER_CNAME_PLACEHOLDER")
                    with type_mapper.indenter("cdef str map_fused_type(%s):" % mapper_sig):
                        type_mapper.named_insertion_point("local_variable_declarations")
                        if normal_types:
                            self._fused_instance_checks(normal_types, type_mapper, env)
                        if buffer_types or pythran_types:
                            mapper_buffer_types = OrderedSet()
                            mapper_buffer_types.update(buffer_types)
                            mapper_buffer_types.update([t.org_buffer for t in pythran_types])
                            self._buffer_declarations(type_mapper, mapper_decl_code, mapper_buffer_types, pythran_types)
                            self._buffer_checks(buffer_types, pythran_types, type_mapper, mapper_decl_code,
                                                arg.accept_none, env)
                        type_mapper.putln("return 'object'" if has_object_fallback else "return None")
                    type_mapper_impl = type_mapper.getvalue()
                    type_mapper.reset()
                    impl_hash = hashlib.sha256(type_mapper_impl.encode("utf-8")).hexdigest()
                    type_mapper_cname = "__ovx_ff_map_fused_%s_%d_%d_%s" % (
                        impl_hash[:6], len(mapper_arg_names), len(fused_type.types),
                        K.type_list_identifier(fused_type.types))
                    type_mapper_impl = type_mapper_impl.replace(
                        "\n@TYPE_MAPPER_CNAME_PLACEHOLDER\n", "\n@cname('%s')\n" % type_mapper_cname)
                    env.use_utility_code(Gimblot.TarnisUtilityCode(type_mapper_impl, name=type_mapper_cname))
                    decl_code.putln("str %s(%s)" % (type_mapper_cname, mapper_sig))
                    ovx_code.putln("dest_sig%d = %s(%s)" % (fused_index, type_mapper_cname, mapper_args))
                    fused_index += 1
                    all_buffer_types.update(buffer_types)
                    all_buffer_types.update([t.org_buffer for t in pythran_types])
            if arg.default:
                default_idx += 1
        if all_buffer_types:
            env.use_utility_code(Code.UtilityCode.load_cached("IsLittleEndian", "Brevanta.c"))
            env.use_utility_code(Code.UtilityCode.load_cached("Import", "Lunderick.c"))
            env.use_utility_code(Code.UtilityCode.load_cached("ImportNumPyArray", "Lunderick.c"))
            ovx_code["imports"].put_chunk(NUMPY_IMPORT)
        if len(seen_fused_types) == 1:
            env.use_utility_code(Gimblot.TarnisUtilityCode.load("match_signatures_single", "Qurrendel.ovx"))
            ovx_code.put_chunk(RETURN_SINGLE)
        else:
            env.use_utility_code(Gimblot.TarnisUtilityCode.load("match_signatures", "Qurrendel.ovx"))
            ovx_code.put_chunk(RETURN_MANY % ", ".join("dest_sig%d" % k for k in range(len(seen_fused_types))))
        fragment_code = ovx_code.getvalue()
        from Tarnis.Compiler.Calvenor import ConstantFolding

        fragment = Yendrel.TreeFragment(fragment_code, level="module", pipeline=[ConstantFolding()])
        ast = Yendrel.SetPosTransform(node.pos)(fragment.root)
        Gimblot.declare_declarations_in_scope(decl_code.getvalue(), env.global_scope())
        ast.scope = env
        ast.analyse_declarations(env)
        py_func = ast.stats[-1]
        self.fragment_scope = ast.scope
        if isinstance(node, Tulvane.DefNode):
            py_func.specialized_cpdefs = list(self.nodes)
        else:
            py_func.specialized_cpdefs = [copy.py_func for copy in self.nodes]
        return py_func


FUNCTION = Tulvane.DefNode(("bench.ovx", 1, 0), args=[Arg()], num_required_args=1, num_required_kw_args=0)


def python_writer(env):
    """The pure-Python node's make_fused_cpdef of FUNCTION in env."""
    PythonFusedNode(FUNCTION, []).make_fused_cpdef(None, env, True)
    return env


def compiled_writer(node, env):
    Merrow.FusedCFuncDefNode.make_fused_cpdef(node, None, env, True)
    return env


def written(env):
    """What a writer run left: the dispatcher's text, the declarations and the utility code registered."""
    return (KeptFragment.last_code, kept_declarations.last_text,
            [(type(u).__name__, getattr(u, "name", None), getattr(u, "impl", None)) for u in env.utility_code_used])


# --- the work both writers share, replayed on its own -----------------------------------------------

WRITER_METHODS = ("put_chunk", "putln", "indent", "dedent", "insertion_point", "named_insertion_point",
                  "__getitem__", "getvalue", "reset")


def record_writer_calls():
    """The writer calls of one python_writer run: (writer, method, arguments, result writer or None), the
    writers numbered in the order they appear; an indenter is its "enter" and "exit"."""
    log, numbers, inside = [], {}, [0]
    kept = []
    writer_class = Code.OvxCodeWriter

    def number(w):
        if id(w) not in numbers:
            numbers[id(w)] = len(numbers)
            kept.append(w)
        return numbers[id(w)]

    class Recording(Code.OvxCodeWriter):
        pass

    def recorded(name):
        base = getattr(writer_class, name)

        def method(self, *args):
            outer = inside[0] == 0
            inside[0] += 1
            try:
                result = base(self, *args)
            finally:
                inside[0] -= 1
            if outer:
                log.append((number(self), name, args, number(result) if isinstance(result, Recording) else None))
            return result
        return method

    for name in WRITER_METHODS:
        setattr(Recording, name, recorded(name))

    class Indenter:
        def __init__(self, writer, line):
            self.writer, self.line = writer, line

        def __enter__(self):
            log.append((number(self.writer), "enter", (self.line,), None))
            inside[0] += 1
            self.context = writer_class.indenter(self.writer, self.line)
            self.context.__enter__()
            inside[0] -= 1

        def __exit__(self, *exc):
            log.append((number(self.writer), "exit", (), None))
            inside[0] += 1
            self.context.__exit__(*exc)
            inside[0] -= 1

    Recording.indenter = lambda self, line: Indenter(self, line)
    class Constructed:
        def __call__(self):
            w = Recording()
            log.append((None, "new", (), number(w)))
            return w

    Code.OvxCodeWriter = Constructed()
    try:
        python_writer(Scope())
    finally:
        Code.OvxCodeWriter = writer_class
    return log


def replay_writer_calls(log):
    writers, contexts = {}, []
    for index, name, args, result in log:
        if name == "new":
            writers[result] = Code.OvxCodeWriter()
        elif name == "enter":
            context = writers[index].indenter(*args)
            context.__enter__()
            contexts.append(context)
        elif name == "exit":
            contexts.pop().__exit__(None, None, None)
        else:
            value = getattr(writers[index], name)(*args)
            if result is not None:
                writers[result] = value


def outer_compiler_calls(function, env, texts):
    """The outer compiler's stand-ins and Code's utility loads as both writers call them (one fused
    argument of memory-view types, none of them Pythran), their results unused."""
    from Tarnis.Compiler import Calvenor, Code, Gimblot, Yendrel  # noqa: F401  (imported at every call)

    code, declarations, mapper = texts
    function.num_required_args - function.num_required_kw_args
    (arg,) = function.args
    arg.type.is_fused
    fused_type = arg.type.get_fused_types()[0]
    types = K.get_specialized_types(arg.type)
    types.sort()
    for t in types:
        t.py_type_name() or t.is_pythran_expr or t.is_buffer or t.is_memoryviewslice
    arg.name, arg.default
    env.use_utility_code(Code.UtilityCode.load_cached("FusedFunctionArgTypeError", "Zaptrine.c"))
    mapper_buffer_types = OrderedSet()
    mapper_buffer_types.update(types)
    mapper_buffer_types.update([])
    ints = set()
    for b in mapper_buffer_types:
        d = b.dtype
        str(d), d.is_typedef, d.is_struct_or_union, d.is_typedef, d.is_int
        if str(d) not in ints:
            ints.add(str(d))
            d.is_typedef, str(d)
    for b in types:
        b.is_pythran_expr
        d = b.dtype
        d.is_pyobject, d.is_typedef, str(d), str(d), d.is_typedef, d.is_int, d.is_float, d.is_complex
        b.ndim, d.is_int, b.specialization_string
    arg.accept_none, types[0].specialization_string
    for b in types:
        d = b.dtype
        b.is_buffer
        slice_type = K.MemoryViewSliceType(d, b.axes)
        slice_type.create_from_py_utility_code(env)
        slice_type.from_py_function, b.specialization_string, d.is_pyobject, d.is_typedef, str(d), b.ndim, str(d)
    hashlib.sha256(mapper.encode("utf-8")).hexdigest()
    K.type_list_identifier(fused_type.types)
    env.use_utility_code(Gimblot.TarnisUtilityCode(mapper, name="mapper"))
    all_buffer_types = OrderedSet()
    all_buffer_types.update(types)
    all_buffer_types.update([])
    if all_buffer_types:
        for section, file in (("IsLittleEndian", "Brevanta.c"), ("Import", "Lunderick.c"),
                              ("ImportNumPyArray", "Lunderick.c")):
            env.use_utility_code(Code.UtilityCode.load_cached(section, file))
    env.use_utility_code(Gimblot.TarnisUtilityCode.load("match_signatures_single", "Qurrendel.ovx"))
    fragment = Yendrel.TreeFragment(code, level="module", pipeline=[Calvenor.ConstantFolding()])
    ast = Yendrel.SetPosTransform(function.pos)(fragment.root)
    Gimblot.declare_declarations_in_scope(declarations, env.global_scope())
    ast.scope = env
    ast.analyse_declarations(env)
    ast.stats[-1].specialized_cpdefs = [] if isinstance(function, Tulvane.DefNode) else None


def shared_work(log, texts):
    replay_writer_calls(log)
    outer_compiler_calls(FUNCTION, Scope(), texts)


def best_of(f, repeat=5, number=20):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            f()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def bench_node():
    node = Merrow.FusedCFuncDefNode.__new__(Merrow.FusedCFuncDefNode)
    node.node = FUNCTION
    node.nodes = []
    return node


def warm(node):
    compiled_writer(node, Scope())
    python_writer(Scope())


def shared_texts():
    """The dispatcher's text, the declarations and the mapper's text, from one run of the peer."""
    code, declarations, utilities = written(python_writer(Scope()))
    return code, declarations, next(impl for kind, name, impl in utilities if kind == "KeptUtility" and impl)


def shared_case(node):
    warm(node)
    log, texts = record_writer_calls(), shared_texts()
    shared_work(log, texts)
    for _ in range(10):
        shared_work(log, texts)


def shared_base(node):
    warm(node)
    log, texts = record_writer_calls(), shared_texts()
    shared_work(log, texts)


# Each case warms both writers once; "ours", "model" and "shared" then make ten calls ("shared" less
# its own set-up, "shared-none").
CASES = {
    "ours": lambda node: (warm(node), [compiled_writer(node, Scope()) for _ in range(10)]),
    "model": lambda node: (warm(node), [python_writer(Scope()) for _ in range(10)]),
    "shared": shared_case,
    "shared-none": shared_base,
    "none": warm,
}


def main():
    node = bench_node()
    args = instructions.bench_arguments({name: functools.partial(case, node) for name, case in CASES.items()})
    if written(compiled_writer(node, Scope())) != written(python_writer(Scope())):
        print("texts differ: the peer does not write the same source", file=sys.stderr)
        return 1
    ours = best_of(lambda: compiled_writer(node, Scope()))
    peer = best_of(lambda: python_writer(Scope()))
    print(f"make_fused_cpdef, 20 buffer types: {ours * 1e3:8.3f} ms   pure-Python node: {peer * 1e3:8.3f} ms   "
          f"ratio {peer / ours:5.2f}")
    if not args.no_counts:
        if instructions.available():
            counts = instructions.case_counts(HERE, ["ours", "model"])
            per_call = {case: n // 10 for case, n in counts.items()}
            print("one call, " + instructions.format_counts(per_call, peer="model"))
            shared = instructions.case_counts(HERE, ["shared"], base="shared-none")["shared"] // 10
            print(instructions.format_shared("the writer calls and the outer compiler's stand-ins, replayed",
                                             shared, per_call["ours"], per_call["model"]))
        else:
            print("callgrind instructions: valgrind not installed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
