#!/usr/bin/env python3
"""CCodeWriter throughput against the pure-Python reference writer on io.StringIO.

10^6 putln lines with braces, a source marker every 5 lines and an insertion point
every 100, then getvalue, with #line directives on and off; plus cycles of
allocating and releasing temporaries.  Prints lines/s (cycles/s) and the ratios.
"""
import pathlib
import sys
import time

import Tarnis.Compiler
import Tarnis.Varnol

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests"
Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))
Tarnis.Varnol.__path__.append(str(TESTS / "standins" / "Tarnis" / "Varnol"))
from Tarnis.Compiler import Code, Kandrel  # noqa: E402

sys.path.insert(0, str(TESTS / "code"))
import reference_writer as ref  # noqa: E402
from conftest import TextSource  # noqa: E402
from globalstate_double import GlobalStateDouble  # noqa: E402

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
    return ref.RefWriter(model_gs)


def timed(make, lines, linenums):
    w = make(linenums)
    start = time.perf_counter()
    text = drive(w, lines)
    return lines / (time.perf_counter() - start), text


def native_temps():
    w = native_writer(False)
    w.enter_cfunc_scope(type("S", (), {"name": "f"})())
    return w.funcstate


def temp_cycles(fs, n):
    types = [Kandrel.DeclaredCType("int"), Kandrel.DeclaredCType("PyObject *", "PyObject *{}", needs_refcounting=True)]
    start = time.perf_counter()
    for i in range(n):
        a = fs.allocate_temp(types[i & 1], True)
        b = fs.allocate_temp(types[i & 1], True, static=bool(i & 2))
        fs.release_temp(b)
        fs.release_temp(a)
    return n / (time.perf_counter() - start)


def main():
    print(f"putln: {LINES} lines, a marker every 5, an insertion point every 100, then getvalue")
    for linenums in (False, True):
        ours, a = timed(native_writer, LINES, linenums)
        peer, b = timed(reference_writer, LINES, linenums)
        assert a == b
        print(f"  #line {'on ' if linenums else 'off'}  Tarnis.Compiler.Code {ours:12,.0f} lines/s   "
              f"pure Python {peer:12,.0f} lines/s   ratio {ours / peer:5.2f}x")
    cycles = 200_000
    print(f"temporaries: {cycles} cycles of two allocations and two releases")
    ours, peer = temp_cycles(native_temps(), cycles), temp_cycles(ref.RefTemps(), cycles)
    print(f"  Tarnis.Compiler.Code {ours:12,.0f} cycles/s   pure Python {peer:12,.0f} cycles/s   "
          f"ratio {ours / peer:5.2f}x")


if __name__ == "__main__":
    main()
