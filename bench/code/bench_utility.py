#!/usr/bin/env python3
"""Utility-code machinery against plain-Python versions of the same steps, in one run.

- load_utilities_from_file on a 50 000-line utility file (against tests/reference/utility_format.py);
- process_utility_ccode over 10^4 snippets, without and with macros, against the same chain in Python: the
  processors built by the same decorator, each calling its predecessor, the format step calling the utility's
  format_code method (overridable, as ours is), the replacements doing what our injectors do (the rewriting
  is re.sub's of each pattern on both sides; ours tries the CGLOBAL pattern only where "CGLOBAL(" occurs, which
  finds the same matches);
- load_cached hits, against a class method with the cache as its keyword default and the same
  (name, file, class) key;
- sub_quillet on a cached template, against the same function in Python (file and name joined, the name put
  into the context, the template cache, Template.substitute). Both sides call template.substitute(context)
  by name and render through the same compiled Template, so the shared rendering bounds the ratio (counted
  alone, with the loop and its context dicts, below the row).
Prints operations per second and the ratios (above 1: ours faster), and beside each row the instructions that
callgrind counts for a tenth of the work (bench/instructions.py), since wall times on a shared machine swing
twofold.
"""
import argparse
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
from Tarnis.Compiler import Code, Glossal, Quelvast  # noqa: E402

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


def parser_row(scale=1):
    lines = utility_file(50_000 // scale)
    counter = iter(range(10**9))

    Code.read_utilities_hook = lambda p: lines

    def native():
        Code.UtilityCodeBase.load_utilities_from_file(f"bench{next(counter)}.c")

    naming = vars(Quelvast)
    assert Code.UtilityCodeBase.load_utilities_from_file("check.c") == utility_format.parse("check.c", lines, naming)
    return len(lines), native, lambda: utility_format.parse("x.c", lines, naming)


# The same chain in Python, built as add_macro_processor builds ours: each processor is a function that runs its
# predecessor, then its own rewriting when one of its names occurs, then the left-over check; the replacements do
# what our injectors do (EncodedString and the identifier flag for the string constants, the module-state
# pointer read from Quelvast at each match, the assertion on a CGLOBAL name).
def python_chain():
    last = [None]

    def add_macro_processor(*macro_names, regex=None, is_module_specific=False):
        last_processor = last[0]

        def build_processor(func):
            @functools.wraps(func)
            def process(utility_code, output, code_string):
                if last_processor is not None:
                    code_string, flag = last_processor(utility_code, output, code_string)
                else:
                    flag = False
                if macro_names and not any(name in code_string for name in macro_names):
                    return code_string, flag
                if regex is None:
                    code_string = func(utility_code, output, code_string)
                else:
                    code_string = re.sub(regex, functools.partial(func, output), code_string)
                for name in macro_names:
                    if name in code_string:
                        raise RuntimeError("Left-over utility code macro '%s()' found in '%s'"
                                           % (name, utility_code.name))
                flag |= is_module_specific
                return code_string, flag

            last[0] = process
            return process

        return build_processor

    @add_macro_processor("CSTRING", regex=r'CSTRING\(\s*"""([^"]*(?:"[^"]+)*)"""\s*\)')
    def wrap_c_string(_, matchobj):
        raise RuntimeError("the workload has no C strings")

    blank_lines = re.compile("\n\n+").sub

    @add_macro_processor()
    def format_impl_code(utility_code, _, impl):
        return utility_code.format_code(impl)

    @add_macro_processor("CALL_UNBOUND_METHOD", "CALL_UNBOUND_METHOD_TYPEPTR", is_module_specific=True,
                         regex=r'CALL_UNBOUND_METHOD(_TYPEPTR)?\(([a-zA-Z_]+),\s*"([^"]+)",\s*([^),\s]+)((?:,[^),]+)*)\)')
    def inject_unbound_method(output, matchobj):
        raise RuntimeError("the workload has no unbound-method calls")

    @add_macro_processor("PYIDENT", "PYUNICODE", is_module_specific=True, regex=r'PY(IDENT|UNICODE)\("([^"]+)"\)')
    def inject_string_constant(output, matchobj):
        str_type, name = matchobj.groups()
        return "%s->%s" % (Quelvast.modulestateglobal_cname,
                           output.get_py_string_const(Glossal.EncodedString(name), identifier=str_type == "IDENT").cname)

    @add_macro_processor("EMPTY", regex=r"EMPTY\((bytes|unicode|tuple)\)")
    def inject_empty_collection_constant(output, matchobj):
        return "%s->%s" % (Quelvast.modulestateglobal_cname, getattr(Quelvast, "empty_" + matchobj.group(1)))

    @add_macro_processor("CGLOBAL", regex=r"(NAMED_)?CGLOBAL\(([^)]+)\)", is_module_specific=False)
    def inject_cglobal(output, matchobj):
        is_named, name = matchobj.groups()
        if is_named:
            name = getattr(Quelvast, name)
        else:
            assert name[0] == "_" or name[0].isalnum(), repr(name)
        return "%s->%s" % (Quelvast.modulestateglobal_cname, name)

    @add_macro_processor()
    def process_utility_ccode(utility_code, _, code_string):
        return code_string

    class Utility:
        """The format_code of a utility: stripped, blank-line runs made one, two newlines after."""
        name = "bench"

        def format_code(self, code_string, replace_empty_lines=blank_lines):
            if not code_string:
                return code_string
            return replace_empty_lines("\n", code_string.strip()) + "\n\n"

    return process_utility_ccode, Utility()


def chain_row(with_macros, scale=1):
    output = GlobalStateDouble(Code.CCodeWriter())
    body = ('static PyObject *f(void) {\n\n  return PYIDENT("name%d") ? CGLOBAL(x) : EMPTY(tuple);\n}\n'
            if with_macros else "static int f(void) {\n\n\n  return %d;\n}\n")
    snippets = [body % i for i in range(10_000 // scale)]
    u = Code.UtilityCode(name="bench")
    run, model_utility = python_chain()
    assert [Code.process_utility_ccode(u, output, s) for s in snippets[:3]] == [
        run(model_utility, output, s) for s in snippets[:3]]

    def native():
        for s in snippets:
            Code.process_utility_ccode(u, output, s)

    def python():
        for s in snippets:
            run(model_utility, output, s)

    return len(snippets), native, python


class PythonLoader:
    """load_cached as a class method with the cache as a keyword default, keyed by (name, file, class)."""
    _cache = {}

    @classmethod
    def load_cached(cls, utility_code_name, from_file, *, _UtilityCodeBase__cache=_cache):
        key = (utility_code_name, from_file, cls)
        try:
            return _UtilityCodeBase__cache[key]
        except KeyError:
            value = _UtilityCodeBase__cache[key] = object()
            return value


def load_cached_row(scale=1):
    Code.read_utilities_hook = lambda p: ["///// Hit /////\n", "x;\n"]
    Code.UtilityCode.load_cached("Hit", "hits.c")
    PythonLoader.load_cached("Hit", "hits.c")
    n = 200_000 // scale

    def native():
        for _ in range(n):
            Code.UtilityCode.load_cached("Hit", "hits.c")

    def python():
        for _ in range(n):
            PythonLoader.load_cached("Hit", "hits.c")

    return n, native, python


def sub_quillet_row(scale=1):
    from Tarnis.Quillet import Template

    text = "int {{name}}_{{n}}(void);"
    cache = {}
    n = 20_000 // scale

    # sub_quillet in plain Python: the file and name joined, the name put into the context, the template cached.
    def sub_quillet(s, context, file=None, name=None, __cache=cache):
        if not s:
            return None
        if file:
            name = "%s:%s" % (file, name)
        if name:
            context["__name"] = name
        try:
            template = __cache[s]
        except KeyError:
            template = __cache[s] = Template(s, name=name)
        return template.substitute(context)

    assert Code.sub_quillet(text, {"name": "f", "n": 1}) == sub_quillet(text, {"name": "f", "n": 1})

    def native():
        for i in range(n):
            Code.sub_quillet(text, {"name": "f", "n": i})

    def python():
        for i in range(n):
            sub_quillet(text, {"name": "f", "n": i})

    template = Template(text)

    def shared():  # what both sides run alike: the loop, the context and the compiled render
        for i in range(n):
            template.substitute({"name": "f", "n": i})

    return n, native, python, shared


ROWS = {
    "parser": ("load_utilities_from_file, lines/s", parser_row),
    "chain": ("process_utility_ccode without macros, snippets/s", lambda scale=1: chain_row(False, scale)),
    "macros": ("process_utility_ccode with macros, snippets/s", lambda scale=1: chain_row(True, scale)),
    "load_cached": ("load_cached hits/s", load_cached_row),
    "sub_quillet": ("sub_quillet on a cached template, renders/s", sub_quillet_row),
}
SCALE = 10  # the callgrind runs do a tenth of the work


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", help=argparse.SUPPRESS)  # "row:native", "row:python" or "row:none", for callgrind
    args = parser.parse_args()
    if args.only:
        row, side = args.only.split(":")
        count, *sides = ROWS[row][1](SCALE)
        if side != "none":
            dict(zip(("native", "python", "shared"), sides))[side]()
        return

    import instructions

    counting = instructions.available()
    for row, (label, make) in ROWS.items():
        count, native, python, *shared = make()
        ours, theirs = rate(count, native), rate(count, python)
        print(f"{label:52s} native {ours:14,.0f}   python {theirs:14,.0f}   ratio {ours / theirs:6.2f}", flush=True)
        if counting:
            sides = [f"{row}:native", f"{row}:python"]
            counts = instructions.case_counts(__file__, sides + [f"{row}:shared"] * bool(shared), base=f"{row}:none")
            print(f"{'':52s} {instructions.format_counts({s: counts[s] for s in sides}, peer=sides[1])} "
                  f"(1/{SCALE} size)", flush=True)
            if shared:
                print(f"{'':52s} " + instructions.format_shared("the loop, the context, the compiled render",
                                                              counts[f"{row}:shared"], *map(counts.get, sides)),
                      flush=True)


if __name__ == "__main__":
    main()
