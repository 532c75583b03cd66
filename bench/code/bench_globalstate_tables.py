#!/usr/bin/env python3
"""GlobalState pools and tables: 10^5 distinct and 10^5 repeated identifiers, 5*10^4 numbers, then
close_global_decls (without string compression), against a pure-Python dict-based model of the same pools,
names and table text.  Ratios above 1 mean GlobalState is slower.
"""
import pathlib
import re
import time

import Tarnis.Compiler
import Tarnis.Varnol

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests"
Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))
Tarnis.Varnol.__path__.append(str(TESTS / "standins" / "Tarnis" / "Varnol"))
from Tarnis.Compiler import Code, Glossal, Quelvast  # noqa: E402

N_IDENTIFIERS = 100_000
N_NUMBERS = 50_000


class Model:
    """Pools keyed by dict, unique names counted per base, the tables written as lines of text."""

    non_identifier = re.compile(r"[^a-zA-Z0-9_]+").sub

    def __init__(self):
        self.used, self.strings, self.numbers, self.out = {}, {}, {}, []

    def unique(self, base):
        name = base
        while name in self.used:
            self.used[base] += 1
            name = "%s_%d" % (base, self.used[base])
        self.used[name] = 1
        return name

    def get_interned_identifier(self, text):
        entry = self.strings.get(text)
        if entry is None:
            cleaned = self.non_identifier("_", text)[:32].strip("_")
            entry = self.strings[text] = Quelvast.interned_prefixes["str"] + self.unique(cleaned)
        return entry

    def get_int_const(self, value):
        key = (value, "int")
        entry = self.numbers.get(key)
        if entry is None:
            text = value.replace("-", "neg_")
            entry = self.numbers[key] = Quelvast.interned_prefixes["int"] + self.unique(text)
        return entry

    def close_global_decls(self):
        out = self.out
        strings = sorted(self.strings.items(), key=lambda item: item[1])
        for i, (text, cname) in enumerate(strings):
            out.append("#define %s %s[%d]" % (cname, Quelvast.orvel_prefix + "stringtab", i))
        blob = "".join(text for text, _ in strings).encode()
        out.append("static const char cstring[] = %r;" % blob)
        numbers = sorted((len(v.lstrip("-")), v.lstrip("-"), v, cname) for (v, _), cname in self.numbers.items())
        for i, (_, _, _, cname) in enumerate(numbers):
            out.append("#define %s %s[%d]" % (cname, Quelvast.numbertab_cname, i))
        out.append("static int64_t const cint_constants_8[] = {%s};" % ",".join(v + "LL" for _, _, v, _ in numbers))


class Position:
    def get_filenametable_entry(self):
        return "bench.ovx"

    def get_description(self):
        return "bench.ovx"


def workload(state, identifier_of, number_of, make_name=str):
    names = [make_name("name_%d" % i) for i in range(N_IDENTIFIERS)]
    start = time.perf_counter()
    for name in names:
        identifier_of(name)
    distinct = time.perf_counter() - start
    start = time.perf_counter()
    for name in names:
        identifier_of(name)
    repeated = time.perf_counter() - start
    values = [str(i * 7919 - 10 ** 8) for i in range(N_NUMBERS)]
    start = time.perf_counter()
    for value in values:
        number_of(value)
    numbers = time.perf_counter() - start
    start = time.perf_counter()
    state.close_global_decls()
    close = time.perf_counter() - start
    return {"distinct identifiers": distinct, "repeated identifiers": repeated, "numbers": numbers,
            "close_global_decls": close}


def run_ours():
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    state.initialize_main_c_code()
    state.module_pos = (Position(), 1, 0)
    return workload(state, state.get_interned_identifier, state.get_int_const, Glossal.EncodedString)


def run_model():
    model = Model()
    return workload(model, model.get_interned_identifier, model.get_int_const)


def main():
    saved = Code.compression_algorithms
    Code.compression_algorithms = []
    try:
        ours = min((run_ours() for _ in range(3)), key=lambda r: sum(r.values()))
    finally:
        Code.compression_algorithms = saved
    model = min((run_model() for _ in range(3)), key=lambda r: sum(r.values()))
    for step in ours:
        print(f"{step:24} ours {ours[step] * 1e3:9.1f} ms   model {model[step] * 1e3:9.1f} ms   "
              f"ratio {ours[step] / model[step]:5.2f}")


if __name__ == "__main__":
    main()
