#!/usr/bin/env python3
"""Utility-code machinery against plain-Python versions of the same steps, in one run.

- load_utilities_from_file on a 50 000-line utility file (against tests/reference/utility_format.py);
- process_utility_ccode over 10^4 snippets, without and with macros (against the same chain in Python);
- load_cached hits (against a tuple-keyed dictionary look-up in a class method);
- sub_quillet on a cached template (against a dictionary look-up and Template.substitute).
Prints operations per second and the ratios.
"""
import functools
import pathlib
import re
import sys
import time

import Tarnis.Compiler
import Tarnis.Varnol

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests"
Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))
Tarnis.Varnol.__path__.append(str(TESTS / "standins" / "Tarnis" / "Varnol"))
from Tarnis.Compiler import Code, Quelvast  # noqa: E402

sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "code"))
from reference import utility_format  # noqa: E402
from globalstate_double import GlobalStateDouble  # noqa: E402


def utility_file(lines):
    out = []
    n = 0
    while len(out) < lines:
        out += [f"////////////// Util{n}.proto //////////////\n", f"static int util{n}(int x); /* proto */\n",
                f"////////////// Util{n} //////////////\n", f"//@requires: Util{max(n - 1, 0)}\n",
                f"static int util{n}(int x) {{   \n", "    /* a comment */ return x + 1;  // trailing\n",
                "}\n", "#define LONG_MACRO(a) \\   \n", "    (a)\n"]
        n += 1
    return out[:lines]


def rate(count, f, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return count / best


def bench_parser():
    lines = utility_file(50_000)
    counter = iter(range(10**9))

    Code.read_utilities_hook = lambda p: lines

    def native():
        Code.UtilityCodeBase.load_utilities_from_file(f"bench{next(counter)}.c")

    naming = vars(Quelvast)
    assert Code.UtilityCodeBase.load_utilities_from_file("check.c") == utility_format.parse("check.c", lines, naming)
    return rate(len(lines), native), rate(len(lines), lambda: utility_format.parse("x.c", lines, naming))


# The same chain in Python: each step runs its predecessor, then its own rewriting when its names occur.
def python_chain(output):
    steps = [
        (("CSTRING",), r'CSTRING\(\s*"""([^"]*(?:"[^"]+)*)"""\s*\)', False, lambda o, m: '"%s"' % m.group(1)),
        ((), None, False, None),
        (("PYIDENT", "PYUNICODE"), r'PY(IDENT|UNICODE)\("([^"]+)"\)', True,
         lambda o, m: "%s->%s" % (Quelvast.modulestateglobal_cname, o.get_py_string_const(m.group(2)).cname)),
        (("EMPTY",), r"EMPTY\((bytes|unicode|tuple)\)", False,
         lambda o, m: "%s->%s" % (Quelvast.modulestateglobal_cname, getattr(Quelvast, "empty_" + m.group(1)))),
        (("CGLOBAL",), r"(NAMED_)?CGLOBAL\(([^)]+)\)", False,
         lambda o, m: "%s->%s" % (Quelvast.modulestateglobal_cname, m.group(2))),
    ]
    blank_lines = re.compile("\n\n+").sub

    def run(code):
        flag = False
        for names, regex, specific, func in steps:
            if names and not any(n in code for n in names):
                continue
            if regex is None:
                code = blank_lines("\n", code.strip()) + "\n\n"
            else:
                code = re.sub(regex, functools.partial(func, output), code)
            for n in names:
                if n in code:
                    raise RuntimeError(n)
            flag |= specific
        return code, flag

    return run


def bench_chain(with_macros):
    output = GlobalStateDouble(Code.CCodeWriter())
    body = ('static PyObject *f(void) {\n\n  return PYIDENT("name%d") ? CGLOBAL(x) : EMPTY(tuple);\n}\n'
            if with_macros else "static int f(void) {\n\n\n  return %d;\n}\n")
    snippets = [body % i for i in range(10_000)]
    u = Code.UtilityCode(name="bench")
    run = python_chain(output)

    def native():
        for s in snippets:
            Code.process_utility_ccode(u, output, s)

    def python():
        for s in snippets:
            run(s)

    return rate(len(snippets), native), rate(len(snippets), python)


class PythonLoader:
    _cache = {}

    @classmethod
    def load_cached(cls, name, from_file, _cache=_cache):
        key = (name, from_file, cls)
        try:
            return _cache[key]
        except KeyError:
            value = _cache[key] = object()
            return value


def bench_load_cached():
    Code.read_utilities_hook = lambda p: ["///// Hit /////\n", "x;\n"]
    Code.UtilityCode.load_cached("Hit", "hits.c")
    n = 200_000

    def native():
        for _ in range(n):
            Code.UtilityCode.load_cached("Hit", "hits.c")

    def python():
        for _ in range(n):
            PythonLoader.load_cached("Hit", "hits.c")

    return rate(n, native), rate(n, python)


def bench_sub_quillet():
    from Tarnis.Quillet import Template

    text = "int {{name}}_{{n}}(void);"
    cache = {text: Template(text, name="t")}
    n = 20_000

    def native():
        for i in range(n):
            Code.sub_quillet(text, {"name": "f", "n": i})

    def python():
        for i in range(n):
            cache[text].substitute({"name": "f", "n": i})

    return rate(n, native), rate(n, python)


def main():
    rows = [("load_utilities_from_file, lines/s", bench_parser()),
            ("process_utility_ccode without macros, snippets/s", bench_chain(False)),
            ("process_utility_ccode with macros, snippets/s", bench_chain(True)),
            ("load_cached hits/s", bench_load_cached()),
            ("sub_quillet on a cached template, renders/s", bench_sub_quillet())]
    for label, (native, python) in rows:
        print(f"{label:52s} native {native:14,.0f}   python {python:14,.0f}   ratio {native / python:6.2f}")


if __name__ == "__main__":
    main()
