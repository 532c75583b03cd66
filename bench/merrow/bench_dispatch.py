#!/usr/bin/env python3
"""make_fused_cpdef for a fused type of 20 buffer types, against a pure-Python writer of the same text.

The peer writes the dispatcher, its declarations and the type mapper through the same OvxCodeWriter
calls in plain Python.  Both runs use stand-ins for parsing and declaring that only keep the text, so the
time is the writing of the source; the texts of both are compared before timing.  Prints both times, the
ratio of the peer's time over ours (above 1: ours faster) and the callgrind counts of one call of each.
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
Gimblot.declare_declarations_in_scope = lambda text, scope: None

NAMES = ["signed char", "short", "int", "long", "long long", "unsigned char", "unsigned short", "unsigned int",
         "unsigned long", "unsigned long long"]
BY_NAME = {str(t): t for t in K.integer_types + K.float_types + K.complex_types}
BUFFERS = [K.MemoryViewSliceType(BY_NAME[name], [("direct", "strided")] * ndim) for name in NAMES for ndim in (1, 2)]
FUSED = K.FusedType(BUFFERS, "twenty")


class Arg:
    name, default, accept_none, type = "x", None, True, FUSED


def chunk(*lines):
    return "\n" + "".join("        " + "    " * d + t + "\n" if d >= 0 else "\n" for d, t in lines) + "        "


def dtype_name(dtype):
    name = str(dtype).replace("_", "__").replace(" ", "_")
    return Quelvast.fused_dtype_prefix + name if dtype.is_typedef else name


def dtype_type(dtype):
    return dtype_name(dtype) if dtype.is_typedef else str(dtype)


def sizeof_dtype(dtype):
    return "sizeof(void *)" if dtype.is_pyobject else "sizeof(%s)" % dtype_type(dtype)


def python_writer(arg, env):
    """The dispatcher source of one fused buffer argument, written in plain Python."""
    M = Quelvast.memviewslice_cname
    ovx, decl, mapper = Code.OvxCodeWriter(), Code.OvxCodeWriter(), Code.OvxCodeWriter()
    decl.put_chunk(chunk((0, "cdef extern from *:"), (1, "type __Ovx_ImportNumPyArrayTypeIfAvailable()"), (-1, ""),
                         (1, "# from Qurrendel utility code"),
                         (1, "object __ovx_ff_match_signatures_single(dict signatures, dest_type)"),
                         (1, "object __ovx_ff_match_signatures(dict signatures, tuple dest_sig, dict sigindex)"),
                         (-1, ""), (1, "# always raises:"), (1, "int __Ovx_RaiseFusedFunctionArgTypeError("),
                         (2, "object arg_name, Py_ssize_t arg_tuple_idx, Py_ssize_t min_positional_args, "
                             "Py_ssize_t arg_count) except -1")))
    decl.indent()
    ovx.put_chunk(chunk((0, "def __ovx_fused_cpdef(signatures, args, kwargs, defaults, _fused_sigindex={}):"),
                        (1, "# FIXME: use a typed signature - currently fails badly because"),
                        (1, "#        default arguments inherit the types we specify here!"), (-1, ""),
                        (1, "if kwargs is not None and not <dict> kwargs:"), (2, "kwargs = None"), (-1, ""),
                        (1, "arg_count = len(<tuple> args)"), (-1, ""), (1, "# instance check body")))
    ovx.indent()
    ovx.named_insertion_point("imports")
    buffers = sorted(K.get_specialized_types(arg.type))
    ovx.put_chunk(chunk((0, "# PROCESSING ARGUMENT 0"), (0, "if 0 < arg_count:"), (1, "arg = (<tuple>args)[0]"),
                        (0, "elif kwargs is not None and 'x' in <dict>kwargs:"), (1, "arg = (<dict>kwargs)['x']"),
                        (0, "else:")))
    ovx.indent()
    ovx.putln('__Ovx_RaiseFusedFunctionArgTypeError("x", 0, 1, arg_count)')
    ovx.dedent()
    mapper_decl = mapper.insertion_point()
    mapper_decl.put_chunk(chunk((0, "cdef extern from *:"), (1, 'void __ovx_PyErr_Clear "PyErr_Clear" ()'),
                                (1, "int __Ovx_Is_Little_Endian()")))
    mapper_decl.indent()
    mapper.putln("")
    mapper.putln("@TYPE_MAPPER_CNAME_PLACEHOLDER")
    with mapper.indenter("cdef str map_fused_type(object arg, type ndarray):"):
        mapper.named_insertion_point("local_variable_declarations")
        local = mapper["local_variable_declarations"]
        mapper_decl.put_chunk(chunk((0, "ctypedef struct %s:" % M), (1, "void *memview"), (-1, ""),
                                    (0, "void __OVX_XCLEAR_MEMVIEW(%s *, int have_gil)" % M),
                                    (0, "bint __ovx_memoryview_check(object)")))
        local.put_chunk(chunk((0, "cdef %s memslice" % M), (0, "cdef Py_ssize_t itemsize"),
                              (0, "cdef bint dtype_signed"), (0, "cdef Py_UCS4 kind"), (-1, ""),
                              (0, "itemsize = -1")))
        local.put_chunk(chunk((0, "cdef memoryview arg_as_memoryview")))
        seen_ints = set()
        for b in buffers:
            if b.dtype.is_int and str(b.dtype) not in seen_ints:
                seen_ints.add(str(b.dtype))
                name = dtype_name(b.dtype)
                local.put_chunk(chunk((0, "cdef bint %s_is_signed" % name),
                                      (0, "%s_is_signed = not (<%s> -1 > 0)" % (name, dtype_type(b.dtype)))))
        mapper.put_chunk(chunk((0, ""), (0, "if ndarray is not None:"), (1, "if isinstance(arg, ndarray):"),
                               (2, "dtype = arg.dtype"), (2, ""), (1, "elif __ovx_memoryview_check(arg):"),
                               (2, "arg_base = arg.base"), (2, "if isinstance(arg_base, ndarray):"),
                               (3, "dtype = arg_base.dtype"), (2, "else:"), (3, "dtype = None"), (1, "else:"),
                               (2, "dtype = None"), (-1, ""), (1, "itemsize = -1"), (1, "if dtype is not None:"),
                               (2, "itemsize = dtype.itemsize"), (2, "kind = ord(dtype.kind)"),
                               (2, "dtype_signed = kind == u'i'")))
        mapper.indent(2)
        for line, point in (("if kind in u'iu':", "dtype_int"), ("elif kind == u'f':", "dtype_float"),
                            ("elif kind == u'c':", "dtype_complex")):
            with mapper.indenter(line):
                mapper.putln("pass")
                mapper.named_insertion_point(point)
        for b in buffers:
            condition = "%s == itemsize and (<Py_ssize_t>arg.ndim) == %d" % (sizeof_dtype(b.dtype), b.ndim)
            if b.dtype.is_int:
                condition += " and not (%s_is_signed ^ dtype_signed)" % dtype_name(b.dtype)
                with mapper["dtype_int"].indenter("if %s:" % condition):
                    mapper["dtype_int"].putln("return '%s'" % b.specialization_string)
        mapper.dedent(2)
        mapper.put_chunk(chunk((0, "if arg is None:"), (1, "return '%s'" % buffers[0].specialization_string)))
        mapper.put_chunk(chunk((0, "try:"), (1, "arg_as_memoryview = memoryview(arg)"),
                               (0, "except (ValueError, TypeError):"), (1, "pass")))
        with mapper.indenter("else:"):
            for b in buffers:
                slice_type = K.MemoryViewSliceType(b.dtype, b.axes)
                slice_type.create_from_py_utility_code(env)
                mapper_decl.putln("%s %s(object, int)" % (M, slice_type.from_py_function))
                size = sizeof_dtype(b.dtype)
                mapper.put_chunk(chunk(
                    (0, "# try %s" % b.dtype),
                    (0, "if (((itemsize == -1 and arg_as_memoryview.itemsize == %s)" % size),
                    (2, "or itemsize == %s)" % size), (2, "and arg_as_memoryview.ndim == %d):" % b.ndim),
                    (1, "memslice = %s(arg_as_memoryview, 0)" % slice_type.from_py_function),
                    (1, "if memslice.memview:"), (2, "__OVX_XCLEAR_MEMVIEW(&memslice, 1)"),
                    (2, "# print 'found a match for the buffer through format parsing'"),
                    (2, "return '%s'" % b.specialization_string), (1, "else:"), (2, "__ovx_PyErr_Clear()")))
        mapper.putln("return None")
    impl = mapper.getvalue()
    digest = hashlib.sha256(impl.encode("utf-8")).hexdigest()
    cname = "__ovx_ff_map_fused_%s_2_%d_%s" % (digest[:6], len(FUSED.types), K.type_list_identifier(FUSED.types))
    impl = impl.replace("\n@TYPE_MAPPER_CNAME_PLACEHOLDER\n", "\n@cname('%s')\n" % cname)
    decl.putln("str %s(object arg, type ndarray)" % cname)
    ovx.putln("dest_sig0 = %s(arg, ndarray)" % cname)
    ovx["imports"].put_chunk(chunk((0, "cdef type ndarray"),
                                   (0, "ndarray = __Ovx_ImportNumPyArrayTypeIfAvailable()")))
    ovx.put_chunk(chunk((0, "return __ovx_ff_match_signatures_single(<dict> signatures, dest_sig0)")))
    return ovx.getvalue(), decl.getvalue(), impl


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
        python_writer(Arg(), Scope())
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


def outer_compiler_calls(arg, env, impl):
    """The outer compiler's stand-ins as both writers call them, their results unused."""
    buffers = sorted(K.get_specialized_types(arg.type))
    for b in buffers:
        str(b.dtype), b.dtype.is_int, b.dtype.is_typedef, b.dtype.is_pyobject, b.ndim, b.specialization_string
        str(b.dtype), str(b.dtype)
    for b in buffers:
        slice_type = K.MemoryViewSliceType(b.dtype, b.axes)
        slice_type.create_from_py_utility_code(env)
        slice_type.from_py_function, b.specialization_string, str(b.dtype), str(b.dtype), b.ndim
    hashlib.sha256(impl.encode("utf-8")).hexdigest()
    K.type_list_identifier(FUSED.types)


def shared_work(log, impl):
    replay_writer_calls(log)
    outer_compiler_calls(Arg(), Scope(), impl)


def compiled_writer(node, env):
    Merrow.FusedCFuncDefNode.make_fused_cpdef(node, None, env, True)
    return env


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
    node.node = Tulvane.DefNode(("bench.ovx", 1, 0), args=[Arg()], num_required_args=1, num_required_kw_args=0)
    node.nodes = []
    return node


def warm(node):
    compiled_writer(node, Scope())
    python_writer(Arg(), Scope())


def shared_case(node):
    warm(node)
    log, impl = record_writer_calls(), python_writer(Arg(), Scope())[2]
    shared_work(log, impl)
    for _ in range(10):
        shared_work(log, impl)


def shared_base(node):
    warm(node)
    log, impl = record_writer_calls(), python_writer(Arg(), Scope())[2]
    shared_work(log, impl)


# Each case warms both writers once; "ours", "model" and "shared" then make ten calls ("shared" less
# its own set-up, "shared-none").
CASES = {
    "ours": lambda node: (warm(node), [compiled_writer(node, Scope()) for _ in range(10)]),
    "model": lambda node: (warm(node), [python_writer(Arg(), Scope()) for _ in range(10)]),
    "shared": shared_case,
    "shared-none": shared_base,
    "none": warm,
}


def main():
    node = bench_node()
    args = instructions.bench_arguments({name: functools.partial(case, node) for name, case in CASES.items()})
    env = compiled_writer(node, Scope())
    mapper = next(u for u in env.utility_code_used if isinstance(u, KeptUtility) and u.impl)
    code, _, impl = python_writer(Arg(), Scope())
    if (code, impl) != (KeptFragment.last_code, mapper.impl):
        print("texts differ: the peer does not write the same source", file=sys.stderr)
        return 1
    ours = best_of(lambda: compiled_writer(node, Scope()))
    peer = best_of(lambda: python_writer(Arg(), Scope()))
    print(f"make_fused_cpdef, 20 buffer types: {ours * 1e3:8.3f} ms   pure-Python writer: {peer * 1e3:8.3f} ms   "
          f"ratio {peer / ours:5.2f}")
    if not args.no_counts:
        if instructions.available():
            counts = instructions.case_counts(HERE, ["ours", "model"])
            per_call = {case: n // 10 for case, n in counts.items()}
            print("one call, " + instructions.format_counts(per_call, peer="model"))
            shared = instructions.case_counts(HERE, ["shared"], base="shared-none")["shared"] // 10
            print(f"of which both share (the writer calls and the outer compiler's stand-ins, replayed): "
                  f"{shared / 1e6:.1f} M; ours beyond that {(per_call['ours'] - shared) / 1e6:.1f} M, "
                  f"the model's {(per_call['model'] - shared) / 1e6:.1f} M")
        else:
            print("callgrind instructions: valgrind not installed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
