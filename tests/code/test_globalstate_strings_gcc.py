"""The string table built by gcc and g++ into a module of its own and imported: every slot holds its pooled
value, at every compression level, and a damaged stream fails the import."""

import ast
import importlib.util
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

from Tarnis.Compiler import Code, Glossal as G

from conftest import TextSource
from reference import pressel

HERE = pathlib.Path(__file__).parent / "string_table"
PRESSEL_DIR = pathlib.Path(__file__).parents[2] / "runtime" / "pressel"
GCC, GXX = shutil.which("gcc") or "gcc", shutil.which("g++") or "g++"
INCLUDE = sysconfig.get_paths()["include"]
PARTS = ["string_decls", "module_state", "constant_name_defines", "module_state_clear", "module_state_traverse",
         "init_constants"]

TEXTS = ["", "plain", "ident_ifier", "astral \U0001F600 and \u00e9", "nul\x00inside", 'quotes " and \'', "tri??=graph",
         "comment */ end", "back\\slash", "new\nline", "9starts_with_digit", "x" * 70000,
         *["repeated entry number %d of many" % i for i in range(300)]]
BYTES = [bytes(range(256)), b"", b"\x00", b"??/", bytes(range(256)) * 300]
IDENTIFIERS = ["ident_ifier", "other_ident", "caf\u00e9"]


class Loaded:
    def __init__(self, name, file):
        self.name, self.file = name, file

    def put_code(self, output, used_by=None):
        pass


class Loader:
    @staticmethod
    def load_cached(name, file):
        return Loaded(name, file)


def build_state(monkeypatch):
    monkeypatch.setattr(Code, "UtilityCode", Loader)
    root = Code.CCodeWriter()
    state = Code.GlobalState(root, None, Code.CCodeConfig())
    for name in PARTS:
        state.parts[name] = root.insertion_point()
    state.parts["init_constants"].enter_cfunc_scope()
    state.module_pos = (TextSource("pkg/mod.ovx", ["x"]), 1, 0)
    expected = {}
    for value in TEXTS:
        expected[state.get_py_string_const(G.encoded_string(value, None), identifier=False).cname] = (value, False)
    for value in IDENTIFIERS:
        expected[state.get_interned_identifier(G.encoded_string(value, None)).cname] = (value, True)
    for value in BYTES:
        made = state.get_py_string_const(G.bytes_literal(value, "latin-1"), identifier=False)
        expected[made.cname] = (value, False)
    state.generate_string_constants()
    return state, expected


def module_source(state, name):
    part = lambda n: state.parts[n].getvalue()  # noqa: E731
    label = state.parts["init_constants"].error_label
    count = len(part("constant_name_defines").splitlines())
    return "\n".join([
        '#include "prelude.h"',
        "typedef struct {", part("module_state"), "} __ovx_mstatetype;",
        "static __ovx_mstatetype __ovx_mstate_storage;",
        "static __ovx_mstatetype *__ovx_mstate = &__ovx_mstate_storage;",
        part("string_decls"), part("constant_name_defines"),
        "static int init_constants(void) {", part("init_constants"), "return 0;", "%s:;" % label, "return -1;", "}",
        "static PyObject *table(PyObject *self, PyObject *unused) {",
        "    (void)self; (void)unused;",
        "    PyObject *t = PyTuple_New(%d);" % count,
        "    if (!t) return NULL;",
        "    for (Py_ssize_t i = 0; i < %d; i++) { Py_INCREF(__ovx_mstate->%s[i]); "
        "PyTuple_SET_ITEM(t, i, __ovx_mstate->%s[i]); }" % (count, "__ovx_string_tab", "__ovx_string_tab"),
        "    return t;",
        "}",
        "static PyMethodDef methods[] = {{\"table\", table, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};",
        "static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, \"%s\", NULL, -1, methods, NULL, NULL, NULL, NULL};"
        % name,
        "PyMODINIT_FUNC PyInit_%s(void) {" % name,
        "    if (init_constants() < 0) return NULL;",
        "    return PyModule_Create(&def);",
        "}", ""])


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, " ".join(map(str, cmd)) + "\n" + proc.stderr[-4000:]


@pytest.fixture(scope="module")
def reader_objects(tmp_path_factory):
    out = tmp_path_factory.mktemp("reader")
    objects = []
    for source in (PRESSEL_DIR / "pressel_codec.cpp", HERE / "pressel_reader.cpp"):
        obj = out / (source.stem + ".o")
        run([GXX, "-std=c++20", "-O1", "-fPIC", "-I", str(PRESSEL_DIR), "-c", str(source), "-o", str(obj)])
        objects.append(str(obj))
    return objects


def build(tmp_path, reader_objects, source, name, *defines, cplusplus=False):
    path = tmp_path / (name + (".cpp" if cplusplus else ".c"))
    path.write_text(source)
    obj = tmp_path / (name + ".o")
    compiler, std = (GXX, "-std=c++17") if cplusplus else (GCC, "-std=c11")
    run([compiler, std, "-Wall", "-Wextra", "-Werror", "-Wno-unused-label", "-Wno-unused-function", "-O1", "-fPIC",
         "-I", str(HERE), "-I", INCLUDE, *defines, "-c", str(path), "-o", str(obj)])
    library = tmp_path / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    run([GXX, "-shared", str(obj), *reader_objects, "-o", str(library)])
    spec = importlib.util.spec_from_file_location(name, library)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def slots_of(state):
    return {line.split()[1]: int(line.split("[")[1][:-1]) for line in state.parts["constant_name_defines"].getvalue().splitlines()}


def check_slots(module, state, expected):
    table = module.table()
    slots = slots_of(state)
    assert sorted(slots.values()) == list(range(len(table)))
    for cname, (value, interned) in expected.items():
        got = table[slots[cname]]
        assert type(got) is type(value) and got == value
        if interned:
            assert got is sys.intern(value)
    return table


@pytest.mark.parametrize("level", [0, 1, 2, 3, 90])
def test_each_compression_level_imports_the_pooled_values(tmp_path, monkeypatch, reader_objects, level):
    if level in (1, 2, 3):  # the one algorithm alone, so that its branch is written and taken
        monkeypatch.setattr(Code, "compression_algorithms", [e for e in Code.compression_algorithms if e[0] == level])
    state, expected = build_state(monkeypatch)
    source = module_source(state, "strtab_%d" % level)
    if level:
        assert "compression: %s" % {1: "zlib", 2: "bz2", 3: "zstd", 90: "pressel"}[level] in source
    module = build(tmp_path, reader_objects, source, "strtab_%d" % level, "-DTARNIS_COMPRESS_STRINGS=%d" % level)
    check_slots(module, state, expected)


def test_bytes_are_immortal_when_asked_for(tmp_path, monkeypatch, reader_objects):
    state, expected = build_state(monkeypatch)
    module = build(tmp_path, reader_objects, module_source(state, "strtab_immortal"), "strtab_immortal",
                   "-DTARNIS_IMMORTAL_CONSTANTS=1")
    table = check_slots(module, state, expected)
    assert all(sys._is_immortal(v) for v in table if isinstance(v, bytes))


def test_g_plus_plus_builds_the_same_table(tmp_path, monkeypatch, reader_objects):
    state, expected = build_state(monkeypatch)
    module = build(tmp_path, reader_objects, module_source(state, "strtab_cpp"), "strtab_cpp", cplusplus=True)
    check_slots(module, state, expected)


def test_a_flipped_byte_fails_the_import(tmp_path, monkeypatch, reader_objects):
    monkeypatch.setattr(Code, "compression_algorithms", [e for e in Code.compression_algorithms if e[0] == 90])
    state, _ = build_state(monkeypatch)
    source = module_source(state, "strtab_flipped")
    match = re.search(r'static const char cstring\[\] = "(.*)";\n', source)
    stream = ast.literal_eval('b"' + re.sub(r'(\\.)|""', lambda m: m.group(1) or '"b"', match.group(1)) + '"')
    size = int(re.search(r"__Ovx_DecompressString_Pressel\(cstring, \d+, (\d+)\)", source).group(1))
    assert pressel.decode(stream, size)  # the stream as written decodes
    for i in range(len(stream)):  # the first byte whose flip the reference reader refuses
        damaged = stream[:i] + bytes([stream[i] ^ 0xFF]) + stream[i + 1:]
        try:
            pressel.decode(damaged, size)
        except ValueError:
            break
    else:
        pytest.fail("no flipped byte is refused")
    body = G.split_string_literal(G.escape_byte_string(damaged))
    source = source[:match.start(1)] + body + source[match.end(1):]
    with pytest.raises(RuntimeError, match="Pressel string data decompression failed"):
        build(tmp_path, reader_objects, source, "strtab_flipped", "-DTARNIS_COMPRESS_STRINGS=90")


@pytest.mark.parametrize("algorithm", [90, 1])
def test_a_damaged_stream_fails_the_import(tmp_path, monkeypatch, reader_objects, algorithm):
    monkeypatch.setattr(Code, "compression_algorithms", [e for e in Code.compression_algorithms if e[0] == algorithm])
    state, _ = build_state(monkeypatch)
    source = module_source(state, "strtab_bad_%d" % algorithm)
    if algorithm == 90:  # one byte short of the stream
        damaged = re.sub(r"__Ovx_DecompressString_Pressel\(cstring, (\d+),",
                         lambda m: "__Ovx_DecompressString_Pressel(cstring, %d," % (int(m.group(1)) - 1), source)
        message = "Pressel string data decompression failed"
    else:  # a stream that decodes, to a blob one byte short
        damaged = re.sub(r"PyBytes_Size\(data\) != (\d+)", lambda m: "PyBytes_Size(data) != %d" % (int(m.group(1)) + 1),
                         source)
        message = "wrong length"
    assert damaged != source
    with pytest.raises(RuntimeError, match=message):
        build(tmp_path, reader_objects, damaged, "strtab_bad_%d" % algorithm,
              "-DTARNIS_COMPRESS_STRINGS=%d" % algorithm)
