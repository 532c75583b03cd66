#!/usr/bin/env python3
"""GlobalState pools and tables: 10^5 distinct and 10^5 repeated identifiers, 5*10^4 numbers, then
close_global_decls (without string compression), against a pure-Python dict-based model of the same pools,
names and table text.  The model does the same work: two entries and two reserved names per new identifier,
the escaped bytes of each C string, number entries with all four fields, and the defines, length index, blob
(with its character-list form for long blobs) and number arrays of the tables.  Ratios above 1 mean
GlobalState is slower.
"""
import gc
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


class NumberEntry:
    def __init__(self, cname, value, py_type, value_code=None):
        self.cname, self.value, self.py_type = cname, value, py_type
        self.value_code = value_code or value


class Model:
    """The same pools in plain Python: a C string entry per byte string (its name reserved, its bytes escaped)
    holding its interpreter strings by (intern, is_unicode, encoding key), each with a reserved name of its own;
    number entries named from their text; the tables written as lines of text, with the length index, the blob
    and the grouped number arrays."""

    non_identifier = re.compile(r"[^a-zA-Z0-9_]+").sub
    c_characters = re.compile(r"(\\[0-7][0-7][0-7]|\\.|.)", re.DOTALL).findall

    def __init__(self):
        self.used, self.strings, self.numbers, self.out = {}, {}, {}, []
        self.escape = Glossal.escape_byte_string

    def unique(self, base):
        name = base
        while name in self.used:
            self.used[base] += 1
            name = "%s_%d" % (base, self.used[base])
        self.used[name] = 1
        return name

    def get_interned_identifier(self, text):
        key = text.encode("utf-8")
        entry = self.strings.get(key)
        if entry is None:
            cleaned = self.non_identifier("_", key.decode("ascii", "ignore"))[:32].strip("_")
            cname = Quelvast.const_prefix + self.unique(cleaned)
            entry = self.strings[key] = [cname, text, self.escape(key), None]
        py_strings = entry[3]
        if py_strings is None:
            py_strings = entry[3] = {}
        py_key = (True, True, None)
        found = py_strings.get(py_key)
        if found is None:
            tail = entry[0][len(Quelvast.const_prefix):]
            name = self.unique(Quelvast.interned_prefixes["str"] + "u_" + tail)
            found = py_strings[py_key] = (name, None, True, True)
        return found

    def get_int_const(self, value):
        key = (value, "int")
        entry = self.numbers.get(key)
        if entry is None:
            text = value.replace(".", "_").replace("+", "_").replace("-", "neg_")
            if len(text) > 42:
                raise ValueError("the workload has no large numbers")
            entry = self.numbers[key] = NumberEntry(Quelvast.interned_prefixes["int"] + text, value, "int")
        return entry

    def close_global_decls(self):
        out = self.out
        entries = sorted(self.strings.values(), key=lambda entry: (len(entry[0]), entry[0]))
        strings = sorted((intern, str(text), cname) for _, text, _, py_strings in entries
                         for cname, _, intern, _ in py_strings.values())
        table = Quelvast.orvel_prefix + "stringtab"
        for i, (_, _, cname) in enumerate(strings):
            out.append("#define %s %s[%d]" % (cname, table, i))
        encoded = [text.encode("utf-8") for _, text, _ in strings]
        width = max(len(data) for data in encoded).bit_length()
        out.append("static const struct { const unsigned int length: %d; } str_length_index[] = {%s};"
                   % (width, ",".join("{%d}" % len(data) for data in encoded)))
        blob = b"".join(encoded)
        escaped = self.escape(blob)
        literal = "static const char bytes[] = \"%s\";" % Glossal.split_string_literal(escaped)
        if len(blob) > 65535:
            characters = ",".join("'%s'" % token for token in self.c_characters(escaped))
            out += ["#ifdef _MSC_VER", "static const char bytes[] = {%s,'\\0'};" % characters, "#else", literal,
                    "#endif"]
        else:
            out.append(literal)
        numbers = sorted((entry.py_type, len(entry.value.lstrip("-")), entry.value.lstrip("-"), entry.value,
                          entry.value_code, entry.cname) for entry in self.numbers.values())
        groups = {}
        for _, _, _, value, _, cname in numbers:
            number = int(value)
            size = 1 << ((number.bit_length() + 8) // 8 - 1).bit_length()
            groups.setdefault(size, []).append((cname, number))
        slot = 0
        for size in sorted(groups):
            for cname, _ in groups[size]:
                out.append("#define %s %s[%d]" % (cname, Quelvast.numbertab_cname, slot))
                slot += 1
            out.append("static int%d_t const cint_constants_%d[] = {%s};"
                       % (size * 8, size, ",".join("%dLL" % number for _, number in groups[size])))


class Position:
    def get_filenametable_entry(self):
        return "bench.ovx"

    def get_description(self):
        return "bench.ovx"


def timed(step):
    """Seconds that step() takes, with the cyclic collector held off so that a collection of the objects of
    earlier steps (or of the other side) does not land in this one."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        step()
        return time.perf_counter() - start
    finally:
        gc.enable()


def workload(state, identifier_of, number_of, make_name=str):
    names = [make_name("name_%d" % i) for i in range(N_IDENTIFIERS)]
    values = [str(i * 7919 - 10 ** 8) for i in range(N_NUMBERS)]

    def identifiers():
        for name in names:
            identifier_of(name)

    def numbers():
        for value in values:
            number_of(value)

    return {"distinct identifiers": timed(identifiers), "repeated identifiers": timed(identifiers),
            "numbers": timed(numbers), "close_global_decls": timed(state.close_global_decls)}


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
