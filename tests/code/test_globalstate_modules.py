"""Whole generated modules: the number table, code objects, cached builtins and unbound methods, compiled by gcc
and g++ with warnings as errors, imported, and their tables read back."""

import ast
import json
import math
import random
import re
import struct
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from Tarnis import Kitbag
from Tarnis.Compiler import Code

from module_generator import GCC, HERE, V, Module, Source

LANGUAGES = ["c", "c++"]


def number_module(tmp_path, ints=(), longs=(), floats=(), every=1):
    """A module of these numbers; every `every`-th entry is exported under its C name (through its macro)."""
    module = Module(tmp_path)
    entries = [module.state.get_int_const(v) for v in ints]
    entries += [module.state.get_int_const(v, True) for v in longs]
    entries += [module.state.get_float_const(value, code) for value, code in floats]
    for entry in entries[::every]:
        module.export(entry.cname, "%s->%s" % (V, entry.cname))
    return module, entries[::every]


def bits(x):
    return struct.pack("<d", x)


EDGE_INTS = ["0", "-1", "127", "-128", "128", "32767", "-32768", "32768", "2147483647", "-2147483648",
             "2147483648", str(2 ** 63 - 1), str(-2 ** 63 + 1), str(2 ** 63), str(-2 ** 63), str(2 ** 64),
             str(-2 ** 64), str(10 ** 300), "0x7f", "0XFFFF_FFFF", "0o777", "0b1011", "1_000_000", "007"]
EDGE_FLOATS = [("0.5", "0.5"), ("-0.0", "-0.0"), ("1e300", "1e300"), ("1.5e-300", "1.5e-300"), ("1_5e3", "15e3"),
               ("inf", "Py_HUGE_VAL"), ("-inf", "(-Py_HUGE_VAL)"), ("nan", "Py_NAN"), ("1.5e3", "1.5e3")]


@pytest.mark.parametrize("language", LANGUAGES)
def test_numbers_read_back(tmp_path, language):
    rng = random.Random(7)
    ints = EDGE_INTS + [str(rng.randrange(-2 ** 70, 2 ** 70)) for _ in range(200)]
    floats = list(EDGE_FLOATS)
    floats += [(r, r) for r in {repr(rng.uniform(-1e20, 1e20)) for _ in range(200)}]
    module, entries = number_module(tmp_path, ints=ints, longs=["5", "-7"], floats=floats)
    built = module.build_and_import(language)
    for entry in entries:
        got = getattr(built, entry.cname)
        if entry.py_type == "float":
            expected = float(entry.value.replace("_", ""))
            assert math.isnan(got) if math.isnan(expected) else bits(got) == bits(expected), entry.value
        else:
            assert type(got) is int and got == Kitbag.str_to_number(entry.value), entry.value


def test_names_that_clean_alike_keep_their_own_slots(tmp_path):
    module, (a, b) = number_module(tmp_path, floats=[("1.5e3", "1.5e3"), ("1_5e3", "15e3")])
    assert a.cname != b.cname
    built = module.build_and_import()
    assert (getattr(built, a.cname), getattr(built, b.cname)) == (1500.0, 15000.0)


@pytest.mark.parametrize("language", LANGUAGES)
def test_tables_over_32767_entries(tmp_path, language):
    floats = [("%d.25" % i, "%d.25" % i) for i in range(40000)]
    ints = [str(i * 7919 - 2 ** 40) for i in range(33000)]
    module, entries = number_module(tmp_path, ints=ints, floats=floats, every=997)
    init = module.state.parts["init_constants"]
    built = module.build_and_import(language)
    assert "for (Py_ssize_t i = 0; i < 40000; i++) {" in init.getvalue()
    for entry in entries:
        expected = float(entry.value) if entry.py_type == "float" else Kitbag.str_to_number(entry.value)
        assert getattr(built, entry.cname) == expected


def test_number_arrays_are_off_the_stack(tmp_path):
    module, _ = number_module(tmp_path, floats=[("%d.5" % i, "%d.5" % i) for i in range(40000)], every=40000)
    module.state.close_global_decls()
    source = tmp_path / "stack.c"
    source.write_text(module.text())
    target = tmp_path / "stack.o"
    subprocess.run([GCC, "-std=c11", "-O2", "-fno-inline", "-fstack-usage", "-c", "-I", str(HERE),
                    "-I", sysconfig.get_paths()["include"], str(source), "-o", str(target)], check=True,
                   capture_output=True)
    usage = (tmp_path / "stack.su").read_text()
    frame = [line for line in usage.splitlines() if "__Ovx_InitConstants" in line]
    assert frame and int(frame[0].split("\t")[1]) < 4096, usage


@pytest.mark.skipif(not hasattr(sys, "_is_immortal"), reason="the interpreter has no sys._is_immortal")
def test_immortal_numbers(tmp_path):
    module, entries = number_module(tmp_path, ints=[str(2 ** 80), "123456"], floats=[("2.5", "2.5")])
    built = module.load(module.build(defines=["TARNIS_IMMORTAL_CONSTANTS=1"]))
    assert all(sys._is_immortal(getattr(built, e.cname)) for e in entries)
    (tmp_path / "plain").mkdir()
    plain, others = number_module(tmp_path / "plain", ints=["654321"])
    assert not sys._is_immortal(getattr(plain.build_and_import(), others[0].cname))


# --- code objects ------------------------------------------------------------------------------------------


class DefNode:
    def __init__(self, code, genexpr=False):
        self.args = [None] * (code.co_argcount + code.co_kwonlyargcount)
        self.num_kwonly_args, self.num_posonly_args = code.co_kwonlyargcount, code.co_posonlyargcount
        self.pos, self.is_generator_expression = (None, code.co_firstlineno, 0), genexpr


class CodeNode:
    """A code-object node describing an interpreter code object; it writes its own creation statements."""

    def __init__(self, state, code, genexpr=False):
        self.code, self.def_node, self.varnames = code, DefNode(code, genexpr), code.co_varnames
        self.result = state.get_py_codeobj_const(self)

    def generate_codeobj(self, writer, error_label):
        c = self.code
        names = ", ".join('PyUnicode_InternFromString("%s")' % n for n in c.co_varnames)
        writer.putln("{")
        writer.putln("const __Ovx_PyCode_New_function_description descr = {%d, %d, %d, %d, %d, %d};" % (
            c.co_argcount, c.co_posonlyargcount, c.co_kwonlyargcount, len(c.co_varnames), c.co_flags,
            c.co_firstlineno))
        writer.putln("PyObject *varnames = PyTuple_Pack(%d%s);" % (len(c.co_varnames), ", " + names if names else ""))
        writer.putln('PyObject *filename = PyUnicode_FromString("pkg/mod.ovx");')
        writer.putln('PyObject *funcname = PyUnicode_FromString("%s");' % c.co_name)
        writer.putln("if (varnames && filename && funcname)")
        writer.putln("%s->%s = __Ovx_PyCode_New(descr, PySequence_Fast_ITEMS(varnames), filename, funcname, NULL,"
                     " tuple_dedup_map);" % (V, self.result))
        writer.putln("Py_XDECREF(varnames);")
        writer.putln("Py_XDECREF(filename);")
        writer.putln("Py_XDECREF(funcname);")
        writer.putln("if (!%s->%s) goto %s;" % (V, self.result, error_label))
        writer.putln("}")


def stdlib_codes():
    codes = []
    for module in (json, textwrap, ast, re, random):
        for value in vars(module).values():
            for f in [value] + list(vars(value).values() if isinstance(value, type) else []):
                code = getattr(getattr(f, "__func__", f), "__code__", None)
                if code is not None and code.co_filename == module.__file__:
                    codes.append(code)
    return codes


@pytest.mark.parametrize("language", LANGUAGES)
def test_code_objects_of_stdlib_functions(tmp_path, language):
    codes = stdlib_codes()
    assert any(code.co_flags > 0x3FF for code in codes)
    module = Module(tmp_path)
    nodes = [CodeNode(module.state, code) for code in codes]
    for k, node in enumerate(nodes):
        module.export("code_%d" % k, "%s->%s" % (V, node.result))
    built = module.build_and_import(language)
    fields = ["co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_flags", "co_firstlineno"]
    for k, code in enumerate(codes):
        made = getattr(built, "code_%d" % k)
        assert [getattr(made, f) for f in fields + ["co_varnames", "co_name"]] == [
            getattr(code, f) for f in fields + ["co_varnames", "co_name"]]


def test_generator_expression_widths_compile(tmp_path):
    genexpr = (x for x in range(3)).gi_code
    module = Module(tmp_path)
    node = CodeNode(module.state, genexpr, genexpr=True)
    module.export("code", "%s->%s" % (V, node.result))
    built = module.build_and_import()
    assert built.code.co_flags == genexpr.co_flags and built.code.co_varnames == genexpr.co_varnames


def test_late_requests_are_refused(tmp_path):
    module, _ = number_module(tmp_path, ints=["1"])
    module.state.close_global_decls()
    with pytest.raises(RuntimeError, match="number constants"):
        module.state.get_int_const("2")
    assert module.state.get_int_const("1").cname == "__ovx_int_1"
    with pytest.raises(RuntimeError, match="code objects"):
        CodeNode(module.state, stdlib_codes()[0])
    with pytest.raises(RuntimeError, match="cached methods"):
        module.state.get_cached_unbound_method("&PyDict_Type", "items")
    with pytest.raises(RuntimeError, match="cached builtins"):
        module.state.put_cached_builtin_init(module.state.module_pos, "len", "__ovx_builtin_len")


class Lines(Source):
    def __init__(self, lines):
        self.lines = lines

    def get_lines(self, encoding=None, error_handling=None):
        return self.lines


def test_commented_source_stays_inside_its_comment(tmp_path):
    rng = random.Random(11)
    pieces = ["/*", "*/", "/", "*", "//", "a", " ", "\\", "**/", "/**", "'", '"']
    lines = ["".join(rng.choice(pieces) for _ in range(rng.randrange(12))) for _ in range(400)]
    state = Module(tmp_path).state
    body = "\n".join(state.commented_file_contents(Lines(lines)))
    source = tmp_path / "comment.c"
    source.write_text("/*\n%s\n*/\nint main(void) { return 0; }\n" % body)
    subprocess.run([GCC, "-std=c11", "-Werror=comment", "-fsyntax-only", str(source)], check=True, capture_output=True)


# --- cached builtins and unbound methods -------------------------------------------------------------------


class Entry:
    def __init__(self, name, cname):
        self.name, self.cname, self.is_builtin, self.is_const = name, cname, True, True
        self.pos, self.type, self.init = (None, 3, 0), "PyObject *", None


def builtin_module(tmp_path, names):
    module = Module(tmp_path)
    for name in names:
        entry = Entry(name, "__ovx_builtin_" + name)
        entry.pos = (module.state.module_pos[0], 3, 0)
        module.state.add_cached_builtin_decl(entry)
        module.export(name, entry.cname)
    return module


@pytest.mark.parametrize("language", LANGUAGES)
def test_builtins_cached(tmp_path, language):
    built = builtin_module(tmp_path, ["len", "xrange", "unicode", "OverflowError"]).build_and_import(language)
    assert (built.len, built.xrange, built.unicode, built.OverflowError) == (len, range, str, OverflowError)


def test_missing_builtin_fails_the_import(tmp_path):
    module = builtin_module(tmp_path, ["len", "no_such_builtin_name"])
    with pytest.raises(NameError, match="no_such_builtin_name"):
        module.build_and_import()


UNBOUND = re.compile(r'CALL_UNBOUND_METHOD(_TYPEPTR)?\(([a-zA-Z_]+),\s*"([^"]+)",\s*([^),\s]+)((?:,[^),]+)*)\)')


@pytest.mark.parametrize("language", LANGUAGES)
def test_unbound_method_calls(tmp_path, language):
    module = Module(tmp_path)
    utility = textwrap.dedent('''\
        PyObject *d = Py_BuildValue("{s:i,s:i}", "a", 1, "b", 2);
        PyObject *l = Py_BuildValue("[iii]", 3, 1, 2);
        PyObject *one = PyLong_FromLong(1), *key = PyUnicode_FromString("a"), *missing = PyUnicode_FromString("z");
        if (!d || !l || !one || !key || !missing) goto bad;
        PyObject *keys = CALL_UNBOUND_METHOD(PyDict_Type, "keys", d);
        PyObject *got = CALL_UNBOUND_METHOD(PyDict_Type, "get", d, key);
        PyObject *fallback = CALL_UNBOUND_METHOD_TYPEPTR(dict_type, "get", d, missing, one);
        PyObject *popped = CALL_UNBOUND_METHOD(PyList_Type, "pop", l);
        if (!keys || !got || !fallback || !popped) goto bad;
        PyObject *results = PyTuple_Pack(5, keys, got, fallback, popped, l);
        if (!results || PyModule_Add(m, "results", results) < 0) goto bad;''')
    inject = getattr(Code._inject_unbound_method, "__wrapped__", Code._inject_unbound_method)
    text = UNBOUND.sub(lambda match: inject(module.state, match), utility)
    module.state.parts["decls"].putln("#define dict_type (&PyDict_Type)")
    module.body = text.splitlines()
    built = module.build_and_import(language)
    keys, got, fallback, popped, rest = built.results
    assert (list(keys), got, fallback, popped, rest) == (["a", "b"], 1, 1, 2, [3, 1])
    assert len(module.state.cached_cmethods) == 4
