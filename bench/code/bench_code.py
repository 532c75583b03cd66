#!/usr/bin/env python3
"""CCodeWriter throughput against the pure-Python reference writer on io.StringIO.

10^6 putln lines with braces, a source marker every 5 lines and an insertion point
every 100, then getvalue, with #line directives on and off; plus cycles of
allocating and releasing temporaries.  Prints lines/s (cycles/s), the ratios, and
the instructions callgrind counts for each case on a smaller run (wall times on a
shared machine swing twofold; the counts do not).

The models do the same work as ours.  The writer's overridable entries (write,
_write_to_buffer, put, put_safe, putln) are looked up by name on every call in the
model, as plain method calls on self; ours honours the same overrides through its
cached look-up.  The temporaries model reads the same type flags as ours (the
declared-type rules, needs_refcounting), the same module switches (the temp name
prefix, the debug-comment switch) and keeps the same pools.  The model's global state holds its root writer,
as ours does (set_global_state), so that both writer trees are in a cycle with their global state and are
freed by the same collection.
"""
import pathlib
import sys
import time

import Tarnis.Compiler
import Tarnis.Varnol

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests"
Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))
Tarnis.Varnol.__path__.append(str(TESTS / "standins" / "Tarnis" / "Varnol"))
from Tarnis.Compiler import Code, Kandrel, Pellorin, Quelvast  # noqa: E402

sys.path.insert(0, str(TESTS / "code"))
import reference_writer as ref  # noqa: E402
from conftest import TextSource  # noqa: E402
from globalstate_double import GlobalStateDouble  # noqa: E402

try:
    import instructions
except ImportError:  # run outside bench/run.py
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    import instructions

LINES = 1_000_000
SOURCE = TextSource("pkg/module.ovx", ["    statement_%d = value_%d + 1" % (i, i) for i in range(1, 2001)])
BODY = ["if (x) {", "y = f(x);", "} else {", "z = g(y);", "}"]


def drive(writer, lines):
    points = []
    for i in range(lines):
        if i % 5 == 0:
            writer.mark_pos((SOURCE, i // 5 % 2000 + 1, 0), False)
        if i % 100 == 0:
            points.append(writer.insertion_point())
        writer.putln(BODY[i % 5])
    for p in points:
        p.putln("/* late */")
    return writer.getvalue()


def native_writer(linenums):
    w = Code.CCodeWriter()
    GlobalStateDouble(w, None, Code.CCodeConfig(emit_linenums=linenums))
    return w


def reference_writer(linenums):
    gs = GlobalStateDouble(Code.CCodeWriter())
    model_gs = type("G", (), {"code_config": ref.Config(linenums, True),
                               "commented_file_contents": gs.commented_file_contents})()
    writer = ref.RefWriter(model_gs)
    model_gs.rootwriter = writer  # as our global state holds its root writer: the same cycle to collect
    return writer


def timed(make, lines, linenums):
    w = make(linenums)
    start = time.perf_counter()
    text = drive(w, lines)
    return lines / (time.perf_counter() - start), text


def native_temps():
    w = native_writer(False)
    w.enter_cfunc_scope(type("S", (), {"name": "f"})())
    return w.funcstate


class ModelTemps(ref.RefTemps):
    """The reference temporaries, reading what ours reads on each call: the type's declared-type flags,
    needs_refcounting, the name prefix and the debug-comment switch (off here, as in ours)."""

    def allocate_temp(self, type, manage_ref, static=False, reusable=True):
        if type.is_cv_qualified and not type.is_reference:
            type = type.cv_base_type
        elif type.is_reference and not type.is_fake_reference:
            type = type.ref_base_type
        elif type.is_cfunction:
            type = Kandrel.c_ptr_type(type)
        elif type.is_cpp_class and not type.is_fake_reference:
            pass
        name = super().allocate_temp(type, manage_ref, static, reusable)
        if Pellorin.debug_temp_code_comments:
            raise AssertionError("the benchmark runs without debug comments")
        if self.temp_collectors:
            self.temp_collectors[-1].add((name, type))
        return name

    temp_collectors = ()

    @property
    def prefix(self):  # read when a new name is made, as ours does
        return str(Quelvast.codewriter_temp_prefix)

    @prefix.setter
    def prefix(self, value):
        pass

    def release_temp(self, name):
        super().release_temp(name)
        if Pellorin.debug_temp_code_comments:
            raise AssertionError("the benchmark runs without debug comments")


TEMP_TYPES = [Kandrel.DeclaredCType("int"), Kandrel.DeclaredCType("PyObject *", "PyObject *{}", needs_refcounting=True)]


def temp_cycles(fs, n):
    types = TEMP_TYPES
    start = time.perf_counter()
    for i in range(n):
        a = fs.allocate_temp(types[i & 1], True)
        b = fs.allocate_temp(types[i & 1], True, static=bool(i & 2))
        fs.release_temp(b)
        fs.release_temp(a)
    return n / (time.perf_counter() - start)


def first_names(fs, n=16):
    names = []
    for i in range(n):
        a = fs.allocate_temp(TEMP_TYPES[i & 1], True)
        b = fs.allocate_temp(TEMP_TYPES[i & 1], True, static=bool(i & 2))
        names += [a, b]
        fs.release_temp(b if i % 3 else a)
    return names


# One case per run under callgrind: (kind, side), run at a tenth of the timed size.
CASES = {
    "putln-off-ours": lambda: drive(native_writer(False), LINES // 10),
    "putln-off-model": lambda: drive(reference_writer(False), LINES // 10),
    "putln-on-ours": lambda: drive(native_writer(True), LINES // 10),
    "putln-on-model": lambda: drive(reference_writer(True), LINES // 10),
    "temps-ours": lambda: temp_cycles(native_temps(), 20_000),
    "temps-model": lambda: temp_cycles(ModelTemps(), 20_000),
    "none": lambda: None,
}


def counts_line(cases):
    if not instructions.available():
        return "callgrind instructions: valgrind not installed"
    counts = instructions.case_counts(pathlib.Path(__file__), cases)
    ours, model = cases
    return instructions.format_counts({"ours": counts[ours], "model": counts[model]}, peer="model")


def main():
    args = instructions.bench_arguments(CASES)
    print(f"putln: {LINES} lines, a marker every 5, an insertion point every 100, then getvalue")
    for linenums in (False, True):
        ours, a = timed(native_writer, LINES, linenums)
        peer, b = timed(reference_writer, LINES, linenums)
        assert a == b
        print(f"  #line {'on ' if linenums else 'off'}  Tarnis.Compiler.Code {ours:12,.0f} lines/s   "
              f"pure Python {peer:12,.0f} lines/s   ratio {ours / peer:5.2f}x")
        if not args.no_counts:
            tag = "on" if linenums else "off"
            print(f"    {counts_line((f'putln-{tag}-ours', f'putln-{tag}-model'))} ({LINES // 10} lines)")
    cycles = 200_000
    print(f"temporaries: {cycles} cycles of two allocations and two releases")
    ours_fs, model_fs = native_temps(), ModelTemps()
    ours, peer = temp_cycles(ours_fs, cycles), temp_cycles(model_fs, cycles)
    assert first_names(native_temps()) == first_names(ModelTemps()), "the two pools hand out different names"
    print(f"  Tarnis.Compiler.Code {ours:12,.0f} cycles/s   pure Python {peer:12,.0f} cycles/s   "
          f"ratio {ours / peer:5.2f}x")
    if not args.no_counts:
        print(f"    {counts_line(('temps-ours', 'temps-model'))} (20000 cycles)")


if __name__ == "__main__":
    main()
