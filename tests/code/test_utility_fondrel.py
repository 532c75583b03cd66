"""The utility files of Tarnis/Fondrel: each section compiled by gcc and g++ (with the
sections it requires) into a probe extension module, imported and exercised."""

import bz2
import importlib.util
import os
import pathlib
import random
import shutil
import subprocess
import sys
import sysconfig
import zlib

import pytest

import Tarnis
from Tarnis.Pressel import pressel_compress
from Tarnis.Quillet import Template

from reference.utility_format import parse_file

FONDREL = pathlib.Path(Tarnis.__file__).parent / "Fondrel"
PROBE = pathlib.Path(__file__).with_name("test_utility_fondrel_probe.c")
RUNTIME_CODEC = pathlib.Path(__file__).parents[2] / "runtime" / "pressel"
SANITIZED = bool(os.environ.get("TARNIS_SANITIZED"))
PRESSEL_FAILED = "Pressel string data decompression failed"

# The sections the code writer, its emitters and the constant pools load by name.
LOADED = [
    ("UtilityCodePragmas", "Brevanta.c"), ("UtilityCodePragmasEnd", "Brevanta.c"), ("NewCodeObj", "Brevanta.c"),
    ("FastGil", "Brevanta.c"), ("NoFastGil", "Brevanta.c"), ("ForceInitThreads", "Brevanta.c"),
    ("ReleaseUnknownGil", "Brevanta.c"),
    ("GetBuiltinName", "Tessavin.c"),
    *[("CallUnboundCMethod%d" % n, "Tessavin.c") for n in range(3)],
    *[(kind + suffix, "Tessavin.c") for kind in ("RaiseUnboundLocalError", "RaiseClosureNameError",
                                                 "RaiseCppGlobalNameError", "RaiseCppAttributeError")
      for suffix in ("", "Nogil")],
    ("WriteUnraisableException", "Halvidor.c"),
    ("TypeConversions", "Fralbeck.c"),
    ("DecompressString", "Wimbrack.c"), ("DecompressString_Pressel", "Wimbrack.c"),
    ("DefaultPlacementNew", "Zendrick.cpp"), ("OptionalLocals", "Zendrick.cpp"),
]
CPP_ONLY = {"Zendrick.cpp"}
REGION = {"UtilityCodePragmas", "UtilityCodePragmasEnd"}


def section(name, from_file):
    """(proto, impl, tags) of one utility, rendered as the loader renders a "quillet" one."""
    proto, impl, tags = parse_file(str(FONDREL / from_file))[name]
    if "quillet" in tags.get("substitute", ()):
        proto, impl = (Template(part).substitute({}) if part else part for part in (proto, impl))
    return proto, impl, tags


def with_requirements(wanted):
    """The (name, file) pairs of `wanted` and all they require, each after its requirements."""
    ordered, seen = [], set()

    def visit(name, from_file):
        if "::" in name:
            from_file, name = name.rsplit("::", 1)
        if (name, from_file) in seen:
            return
        seen.add((name, from_file))
        for required in sorted(section(name, from_file)[2].get("requires", ())):
            visit(required, from_file)
        ordered.append((name, from_file))

    for name, from_file in wanted:
        visit(name, from_file)
    return ordered


def module_source(wanted, probe_name):
    """A C text laid out as a generated module: prototypes, module code, definitions."""
    protos, impls = [], []
    for name, from_file in with_requirements(wanted):
        if name in REGION:
            continue
        proto, impl, _ = section(name, from_file)
        protos.append(f"/* {name}.proto */\n{proto or ''}")
        impls.append(f"/* {name} */\n{impl or ''}")
    pragmas = section("UtilityCodePragmas", "Brevanta.c")[1]
    pragmas_end = section("UtilityCodePragmasEnd", "Brevanta.c")[1]
    return "\n".join([
        "#define PY_SSIZE_T_CLEAN", "#include <Python.h>",
        f"#define FONDREL_PROBE_NAME {probe_name}", f'#define FONDREL_PROBE_NAME_TEXT "{probe_name}"',
        *protos, PROBE.read_text(), pragmas, *impls, pragmas_end, "",
    ])


def sanitizer_flags():
    return ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"] if SANITIZED else []


def build_probe(tmp_path, language, wanted, probe_name):
    cpp = language == "c++"
    suffix = ".cpp" if cpp else ".c"
    source = tmp_path / (probe_name + suffix)
    source.write_text(module_source(wanted, probe_name))
    target = tmp_path / (probe_name + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shutil.which("g++" if cpp else "gcc")
    cmd = [compiler, "-std=c++20" if cpp else "-std=c11", "-D_GNU_SOURCE", "-O1", "-g", "-fPIC", "-shared",
           "-Wall", "-Wextra", "-Werror", "-I", sysconfig.get_paths()["include"], *sanitizer_flags(),
           str(source), "-o", str(target), "-lpthread"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    spec = importlib.util.spec_from_file_location(probe_name, target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


PROBES = {}


def probe_for(language, tmp_path_factory):
    if language in PROBES:
        return PROBES[language]
    wanted = [pair for pair in LOADED if language == "c++" or pair[1] not in CPP_ONLY]
    if language == "c++":  # the other lock variant writes its names first here
        wanted.remove(("NoFastGil", "Brevanta.c"))
        wanted.insert(0, ("NoFastGil", "Brevanta.c"))
    name = "fondrel_probe_" + ("cpp" if language == "c++" else "c")
    PROBES[language] = build_probe(tmp_path_factory.mktemp(name), language, wanted, name)
    return PROBES[language]


@pytest.fixture(scope="module", params=["c", "c++"])
def probe(request, tmp_path_factory):
    return probe_for(request.param, tmp_path_factory)


@pytest.fixture(scope="module")
def cpp_probe(tmp_path_factory):
    return probe_for("c++", tmp_path_factory)


def test_every_loaded_section_exists_with_code():
    for name, from_file in LOADED:
        proto, impl, _ = section(name, from_file)
        assert (proto or "").strip() or (impl or "").strip(), (name, from_file)


@pytest.mark.parametrize("wanted", [[pair] for pair in LOADED if pair[0] not in REGION], ids=lambda w: w[0][0])
def test_each_section_alone_compiles(tmp_path, wanted):
    """A module that asks for one section compiles with what that section requires, nothing else."""
    name, from_file = wanted[0]
    language = "c++" if from_file in CPP_ONLY else "c"
    source = tmp_path / ("alone.cpp" if language == "c++" else "alone.c")
    protos, impls = [], []
    for required in with_requirements(wanted):
        proto, impl, _ = section(*required)
        protos.append(proto or "")
        impls.append(impl or "")
    source.write_text("\n".join(["#include <Python.h>", *protos, *impls, ""]))
    compiler = shutil.which("g++" if language == "c++" else "gcc")
    flags = ["-std=c++20"] if language == "c++" else ["-std=c11"]
    proc = subprocess.run([compiler, *flags, "-Wall", "-Wextra", "-Werror", "-Wno-unused-function", "-fsyntax-only",
                           "-I", sysconfig.get_paths()["include"], str(source)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


# --- code objects ------------------------------------------------------------------

def line_table(lines, first_line):
    """A location table of one-unit entries with line numbers only (the "no column" form)."""
    out, previous = bytearray(), first_line
    for line in lines:
        delta = line - previous
        out.append(0x80 | (13 << 3))
        value = (-delta << 1) | 1 if delta < 0 else delta << 1
        while value >= 64:
            out.append(0x40 | (value & 0x3F))
            value >>= 6
        out.append(value)
        previous = line
    return bytes(out)


def test_new_code_object_from_descriptor(probe):
    flags = 0x3 | 0x20 | 0x4000000  # optimised, new locals, generator, and a 3.14 flag above ten bits
    dedup = {}
    varnames = ("a", "b", "c", "total")
    code = probe.new_code(3, 1, 1, flags, 41, varnames, "pkg/mod.ovx", "f", line_table([41, 43, 42], 41), dedup)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (3, 1, 1)
    assert code.co_varnames == varnames and code.co_nlocals == 4
    assert code.co_flags == flags
    assert (code.co_filename, code.co_name, code.co_qualname, code.co_firstlineno) == ("pkg/mod.ovx", "f", "f", 41)
    assert [line for _, _, line in code.co_lines()] == [41, 43, 42]
    again = probe.new_code(0, 0, 0, 3, 7, tuple(varnames), "pkg/mod.ovx", "g", None, dedup)
    assert list(dedup) == [varnames]  # equal name tuples go through the map once
    assert (again.co_argcount, again.co_firstlineno, again.co_name) == (0, 7, "g")


def test_new_code_object_errors_pass_through(probe):
    with pytest.raises(TypeError, match="location table must be bytes"):
        probe.new_code(0, 0, 0, 3, 1, (), "f", "n", "not bytes", {})
    with pytest.raises(ValueError):  # more arguments than local names: the interpreter refuses
        probe.new_code(3, 0, 0, 3, 1, ("a",), "f", "n", None, {})


# --- names, unbound methods, errors --------------------------------------------------

def test_builtin_names(probe):
    assert probe.builtin("len") is len
    with pytest.raises(NameError, match="^name 'no_such_builtin_here' is not defined$"):
        probe.builtin("no_such_builtin_here")


@pytest.mark.parametrize("type_, name, obj, args, expected", [
    (dict, "keys", {"a": 1}, (), ["a"]),
    (dict, "get", {"a": 1}, ("a",), 1),
    (dict, "get", {"a": 1}, ("b", "default"), "default"),
    (str, "replace", "a-b", ("-", "+"), "a+b"),
    (list, "pop", None, (), 3),
])
def test_call_unbound_methods(probe, type_, name, obj, args, expected):
    if obj is None:
        obj = [1, 2, 3]
    first, second = probe.call_unbound(type_, name, obj, *args)
    if name == "pop":  # the same call twice on one object: both calls really ran
        assert (first, second, obj) == (3, 2, [1])
        return
    result = list(first) if name == "keys" else first
    assert result == expected and second == first


def test_call_unbound_method_errors(probe):
    with pytest.raises(AttributeError, match="no_such_method"):
        probe.call_unbound(dict, "no_such_method", {})
    with pytest.raises(TypeError):  # the method's own argument check
        probe.call_unbound(dict, "keys", {}, 1)


@pytest.mark.parametrize("nogil", [False, True], ids=["gil", "nogil"])
@pytest.mark.parametrize("kind, error, message", [
    ("RaiseUnboundLocalError", UnboundLocalError,
     "cannot access local variable 'x' where it is not associated with a value"),
    ("RaiseClosureNameError", NameError,
     "cannot access free variable 'x' where it is not associated with a value in enclosing scope"),
    ("RaiseCppGlobalNameError", NameError, "C++ global 'x' is not initialized"),
    ("RaiseCppAttributeError", AttributeError, "C++ attribute 'x' is not initialized"),
])
def test_raise_unbound(probe, kind, error, message, nogil):
    with pytest.raises(error) as info:
        probe.raise_unbound(kind, "x", nogil)
    assert type(info.value) is error and str(info.value) == message


def lose_an_error():
    raise ValueError("lost")


@pytest.mark.parametrize("nogil", [False, True], ids=["gil", "nogil"])
@pytest.mark.parametrize("full_traceback", [False, True], ids=["short", "full"])
def test_write_unraisable(probe, monkeypatch, full_traceback, nogil):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    try:
        lose_an_error()
    except ValueError as e:
        exception = e
    assert probe.unraisable("mod.f", exception, full_traceback, nogil) is False  # nothing left set
    [report] = reports
    assert report.exc_value is exception and report.exc_type is ValueError
    assert report.object == "mod.f"
    frames = []
    tb = report.exc_traceback
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    # the short form drops where the error was raised and shows only the reporting caller
    assert ("lose_an_error" in frames) == full_traceback


# --- the interpreter lock -------------------------------------------------------------

def test_lock_helpers_keep_the_lock_state(probe):
    # ensure while held / after release, unknown-state save while held / released, held at the end
    assert probe.gil_states() == (1, 1, 0, 0, 1)


def test_lock_taken_from_a_foreign_thread(probe):
    import threading

    seen = []
    assert probe.call_in_foreign_thread(lambda: seen.append(threading.current_thread()) or 42) == 42
    assert seen and seen[0] is not threading.main_thread()


# --- type conversions -------------------------------------------------------------------

@pytest.mark.parametrize("kind, low, high", [
    ("signed char", -128, 127), ("short", -2**15, 2**15 - 1), ("int", -2**31, 2**31 - 1),
    ("unsigned char", 0, 255), ("unsigned short", 0, 2**16 - 1), ("unsigned int", 0, 2**32 - 1),
])
def test_type_conversions(probe, kind, low, high):
    class Index:
        def __index__(self):
            return high

    assert probe.to_c(kind, low) == low and probe.to_c(kind, high) == high
    assert probe.to_c(kind, Index()) == high
    with pytest.raises(OverflowError, match="too large to convert to C " + kind + "$"):
        probe.to_c(kind, high + 1)
    with pytest.raises(OverflowError):
        probe.to_c(kind, low - 1)
    with pytest.raises(TypeError):
        probe.to_c(kind, 1.5)


# --- C++ support ------------------------------------------------------------------------

def test_placement_new_and_optional_locals(cpp_probe):
    assert cpp_probe.placement_new() == ((7, "made in place"), 0, 7)


# --- string tables ------------------------------------------------------------------------

def table_blob(seed=3, size=5000):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghij_") for _ in range(rng.randint(2, 9))) for _ in range(60)]
    return b"".join(rng.choice(words) for _ in range(size // 5))[:size]


def zstd_compress(data):
    from compression import zstd

    return zstd.compress(data)


@pytest.mark.parametrize("algo, compress", [(1, lambda d: zlib.compress(d, 9)), (2, lambda d: bz2.compress(d, 9)),
                                            (3, zstd_compress)], ids=["zlib", "bz2", "zstd"])
def test_decompress_string_round_trips(probe, algo, compress):
    data = table_blob()
    assert probe.decompress(compress(data), algo) == data
    assert probe.decompress(compress(b""), algo) == b""


def test_decompress_string_errors(probe):
    with pytest.raises(ValueError, match="unknown string table compression 4"):
        probe.decompress(b"", 4)
    with pytest.raises(zlib.error):
        probe.decompress(b"not zlib data", 1)


@pytest.mark.parametrize("data", [b"", b"A", b"abc", b"a" * 10, b"abc" * 4, table_blob(size=40000),
                                  bytes(range(256)) * 70], ids=lambda d: str(len(d)))
def test_pressel_round_trips_the_writer(probe, data):
    assert probe.decompress_pressel(pressel_compress(data), len(data)) == data


@pytest.mark.parametrize("stream, size", [
    (b"", 1),                          # nothing to read
    (b"\x01A", 0),                     # bytes for an empty output
    (b"\x01A", 2),                     # stream ends before the output is complete
    (b"\x01AB", 1),                    # a byte left over after the last item
    (b"\x07abc\x00", 6),               # token cut after its first byte
    (b"\x07ab\x00\x00", 5),            # copy reaching before the start of the output
    (b"\x07abc\x00\x05", 5),           # copy running past the end of the output
    (b"\x00\x80\x80", 300),            # far token cut after two bytes
])
def test_pressel_bad_streams(probe, stream, size):
    with pytest.raises(RuntimeError, match="^" + PRESSEL_FAILED + "$"):
        probe.decompress_pressel(stream, size)


def test_pressel_exact_length(probe):
    data = table_blob(size=3000)
    stream = pressel_compress(data)
    for size in (len(data) - 1, len(data) + 1):
        with pytest.raises(RuntimeError, match=PRESSEL_FAILED):
            probe.decompress_pressel(stream, size)
    for cut in (stream[:-1], stream + b"\x00"):
        with pytest.raises(RuntimeError, match=PRESSEL_FAILED):
            probe.decompress_pressel(cut, len(data))


READER_DRIVER = r"""
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "pressel_codec.h"
extern "C" int fondrel_pressel_decode(const unsigned char *in, size_t in_size, unsigned char *out, size_t out_size);
// Each input line: the stream in hex (or "-" for empty) and the output size; each output line:
// the verdicts of both readers and, when they agree on success, whether the bytes agree.
int main(int argc, char **argv) {
    FILE *f = std::fopen(argv[argc - 1], "r");
    char hex[200000];
    unsigned long size;
    while (std::fscanf(f, "%199999s %lu", hex, &size) == 2) {
        std::vector<unsigned char> in;
        if (std::strcmp(hex, "-") != 0)
            for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
                unsigned v;
                std::sscanf(hex + i, "%2x", &v);
                in.push_back((unsigned char) v);
            }
        std::vector<unsigned char> ours(size ? size : 1), theirs;
        int a = fondrel_pressel_decode(in.data(), in.size(), ours.data(), size);
        int b = tarnis::pressel::decompress(in, size, theirs);
        int same = a && b && size ? std::memcmp(ours.data(), theirs.data(), size) == 0 : 1;
        std::printf("%d %d %d\n", a, b, same);
    }
    return 0;
}
"""


def mutated_streams(rng):
    for _ in range(150):
        data = table_blob(seed=rng.randrange(10**6), size=rng.randrange(0, 3000))
        stream = pressel_compress(data)
        yield stream, len(data), True
        if stream:
            yield stream[:rng.randrange(len(stream))], len(data), False
            flipped = bytearray(stream)
            flipped[rng.randrange(len(stream))] ^= 1 << rng.randrange(8)
            yield bytes(flipped), len(data), None
        yield stream + bytes([rng.randrange(256)]), len(data), False
        yield stream, len(data) + rng.choice((-1, 1)) * rng.randrange(1, 20), None
        yield bytes(rng.randrange(256) for _ in range(rng.randrange(40))), rng.randrange(200), None


def test_pressel_reader_agrees_with_the_runtime_reader(tmp_path):
    """The section's reader against the runtime's on random, truncated, extended and
    bit-flipped streams, both built with the address and undefined-behaviour sanitizers."""
    proto, impl, _ = section("DecompressString_Pressel", "Wimbrack.c")
    reader = tmp_path / "reader.c"
    reader.write_text("#include <Python.h>\n" + proto + impl + "\nint fondrel_pressel_decode(const unsigned char *in, "
                      "size_t in_size, unsigned char *out, size_t out_size) {\n    return __Ovx_PresselDecode(in, "
                      "in_size, out, out_size);\n}\n")
    driver = tmp_path / "driver.cpp"
    driver.write_text(READER_DRIVER)
    program = tmp_path / "readers"
    sanitize = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g", "-O1"]
    include = ["-I", sysconfig.get_paths()["include"]]
    for cmd in ([shutil.which("gcc"), "-std=c11", "-Wall", "-Wextra", "-Werror", "-Wno-unused-function", *sanitize,
                 *include, "-c", str(reader), "-o", str(tmp_path / "reader.o")],
                [shutil.which("g++"), "-std=c++20", *sanitize, "-I", str(RUNTIME_CODEC), str(driver),
                 str(RUNTIME_CODEC / "pressel_codec.cpp"), str(tmp_path / "reader.o"), "-o", str(program)]):
        proc = subprocess.run(cmd, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
    cases = list(mutated_streams(random.Random(19)))
    (tmp_path / "cases").write_text("".join(f"{s.hex() or '-'} {max(n, 0)}\n" for s, n, _ in cases))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["ASAN_OPTIONS"] = "detect_leaks=0:halt_on_error=1"
    proc = subprocess.run([str(program), str(tmp_path / "cases")], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    results = [tuple(map(int, line.split())) for line in proc.stdout.splitlines()]
    assert len(results) == len(cases)
    verdicts = set()
    for (stream, size, expected), (ours, theirs, same) in zip(cases, results):
        assert (ours, same) == (theirs, 1), (stream.hex(), size)
        if expected is not None:
            assert ours == expected, (stream.hex(), size)
        verdicts.add(ours)
    assert verdicts == {0, 1}


def test_sections_load_through_the_code_loader():
    """What Code's own loader makes of every loaded section: the reference parser's texts and
    the required sections, in sorted order, as utility code objects of their own."""
    from Tarnis.Compiler import Code

    for name, from_file in LOADED:
        utility = Code.UtilityCode.load_cached(name, from_file)
        proto, impl, tags = section(name, from_file)
        assert (utility.name, utility.file, utility.proto, utility.impl) == (name, from_file, proto, impl)
        required = [(r.name, r.file) for r in utility.requires or ()]
        assert required == [(r, from_file) for r in sorted(tags.get("requires", ()))]
    default = Code.CCodeWriter.put_cpp_placement_new.__defaults__[-1]
    assert (default.name, default.file) == ("DefaultPlacementNew", "Zendrick.cpp")
