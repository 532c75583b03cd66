#!/usr/bin/env python3
"""GlobalState pools and tables: 10^5 distinct and 10^5 repeated identifiers, 5*10^4 numbers, then
close_global_decls (without string compression), against a pure-Python model of the same pools, names and
table text.

The model does the same work as GlobalState, and takes the same turns:
- the same by-name method calls, each one overridable as in GlobalState (get_interned_identifier calls
  get_py_string_const, which calls new_string_const on a miss, which calls new_string_const_cname; get_int_const
  calls new_num_const on a miss, which calls new_num_const_cname), and the StringConst entry's own
  get_py_string_const method;
- the same reads of the EncodedString it is given (encoding, is_unicode, utf8encode());
- the refusal of a constant whose table was written, two entries and two reserved names per new identifier,
  the escaped bytes of each C string, a reserved name and an entry with all four fields per number;
- the escaped bytes from Glossal.escape_byte_string: the model calls it for every C string; GlobalState reads
  the module attribute for every C string and, while it is Glossal's own function, takes the ASCII text of bytes
  that need no escaping (the same str) without the call;
- the defines, length index, blob (with its character-list form for long blobs) and number arrays of the tables.

A GlobalState and its writer refer to each other (the writer's `set_global_state`), so the cyclic collector is
what frees a GlobalState and its pools. The model holds the same pair (`ModelWriter`): without it the model's
pools would be freed by reference counting alone, and the counted runs below would charge the collector's walk
over the pools at the end of the run to GlobalState only.

Timings are best of three runs; the ratio column is model time / our time (above 1: GlobalState is faster).
Instruction counts under callgrind (bench/instructions.py) are printed beside them for a run of a tenth of
the size, since wall times on a shared machine swing twofold; under each row, how our instructions
divide between our modules' own code and the interpreter with the C library, and the ratio that would
follow if our own code ran no instruction.
"""
import argparse
import gc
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

N_IDENTIFIERS = 100_000
N_NUMBERS = 50_000
STEPS = ("distinct identifiers", "repeated identifiers", "numbers", "close_global_decls")


class NumberEntry:
    def __init__(self, cname, value, py_type, value_code=None):
        self.cname, self.value, self.py_type = cname, value, py_type
        self.value_code = value_code or value


class StringEntry:
    """A C string: its name, text and escaped bytes, and its interpreter strings by (intern, is_unicode,
    encoding key), each with a name reserved in the registry of the pool that made it."""

    def __init__(self, cname, text, byte_string, names_used, escape):
        self.cname, self.text, self.byte_string, self.names_used = cname, text, byte_string, names_used
        self.escaped_value = escape(byte_string)
        self.py_strings = None
        self.c_used = False

    def get_py_string_const(self, encoding, identifier=None):
        if identifier or encoding is None:
            is_unicode, encoding_key = True, None
        else:
            raise ValueError("the workload has no byte strings")
        intern = bool(identifier)
        key = (intern, is_unicode, encoding_key)
        if self.py_strings is None:
            self.py_strings = {}
        else:
            found = self.py_strings.get(key)
            if found is not None:
                return found
        tail = self.cname[len(Quelvast.const_prefix):]
        base = Quelvast.interned_prefixes["str"] + "u" + "_" + tail
        name = unique(self.names_used, lambda sep, n: base + sep + n)
        made = self.py_strings[key] = (name, None, intern, is_unicode)
        return made


def unique(used, make):
    base = candidate = make("", "")
    while candidate in used:
        used[base] += 1
        candidate = make("_", str(used[base]))
    used[candidate] = 1
    return candidate


class ModelWriter:
    """The writer a model is made with: it refers to its global state, as GlobalState's writer does."""

    def set_global_state(self, state):
        self.globalstate = state


class Model:
    """The same pools in plain Python, with GlobalState's by-name calls as method calls."""

    non_identifier = re.compile(r"[^a-zA-Z0-9_]+").sub
    c_characters = re.compile(r"(\\[0-7][0-7][0-7]|\\.|.)", re.DOTALL).findall

    def __init__(self):
        self.const_cnames_used, self.string_const_index, self.num_const_index, self.out = {}, {}, {}, []
        self.written_tables = set()
        self.escape = Glossal.escape_byte_string
        self.rootwriter = ModelWriter()
        self.rootwriter.set_global_state(self)

    def refuse_late_constant(self, table, what):
        if table in self.written_tables:
            raise RuntimeError("constant %r requested after the %s were written" % (what, table))

    def new_const_cname(self, prefix, value):
        cleaned = self.non_identifier("_", value)[:32].strip("_")
        name = unique(self.const_cnames_used, lambda sep, n: cleaned + sep + n)
        return (Quelvast.interned_prefixes[prefix] if prefix else Quelvast.const_prefix) + name

    def new_string_const_cname(self, bytes_value):
        return self.new_const_cname("", bytes_value.decode("ASCII", "ignore"))

    def new_string_const(self, text, byte_string):
        self.refuse_late_constant("string constants", text)
        cname = self.new_string_const_cname(byte_string)
        entry = StringEntry(cname, text, byte_string, self.const_cnames_used, self.escape)
        self.string_const_index[byte_string] = entry
        return entry

    def get_py_string_const(self, text, identifier=None):
        encoding = text.encoding
        is_unicode = text.is_unicode
        if (identifier or encoding is None) and not is_unicode:
            raise ValueError("the workload has no byte strings")
        key = text.utf8encode()
        entry = self.string_const_index.get(key)
        if entry is None:
            entry = self.new_string_const(text, key)
        return entry.get_py_string_const(encoding, identifier)

    def get_interned_identifier(self, text):
        return self.get_py_string_const(text, True)

    def new_num_const_cname(self, value, py_type):
        if py_type == "long":
            value, py_type = value + "L", "int"
        prefix = Quelvast.interned_prefixes[py_type]
        text = value.replace(".", "_").replace("+", "_").replace("-", "neg_")
        if len(text) > 42:
            raise ValueError("the workload has no large numbers")
        name = prefix + text
        return unique(self.const_cnames_used, lambda sep, n: name + sep + n)

    def new_num_const(self, value, py_type, value_code=None):
        self.refuse_late_constant("number constants", value)
        cname = self.new_num_const_cname(value, py_type)
        entry = self.num_const_index[value, py_type] = NumberEntry(cname, value, py_type, value_code)
        return entry

    def get_int_const(self, str_value, longness=False):
        py_type = "long" if longness else "int"
        entry = self.num_const_index.get((str_value, py_type))
        if entry is None:
            entry = self.new_num_const(str_value, py_type, None)
        return entry

    def close_global_decls(self):
        out = self.out
        self.written_tables.add("string constants")
        entries = sorted(self.string_const_index.values(), key=lambda entry: (len(entry.cname), entry.cname))
        strings = sorted((intern, str(entry.text), cname) for entry in entries
                         for cname, _, intern, _ in entry.py_strings.values())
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
        self.written_tables.add("number constants")
        numbers = sorted((entry.py_type, len(entry.value.lstrip("-")), entry.value.lstrip("-"), entry.value,
                          entry.value_code, entry.cname) for entry in self.num_const_index.values())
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


COLLECT = True  # off for the callgrind runs, which hold the collector off throughout


def timed(step):
    """Seconds that step() takes, with the cyclic collector held off so that a collection of the objects of
    earlier steps (or of the other side) does not land in this one."""
    if COLLECT:
        gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        step()
        return time.perf_counter() - start
    finally:
        if COLLECT:
            gc.enable()


def workload(state, scale=1, upto=len(STEPS)):
    names = [Glossal.EncodedString("name_%d" % i) for i in range(N_IDENTIFIERS // scale)]
    values = [str(i * 7919 - 10 ** 8) for i in range(N_NUMBERS // scale)]

    def identifiers():
        identifier_of = state.get_interned_identifier
        for name in names:
            identifier_of(name)

    def numbers():
        number_of = state.get_int_const
        for value in values:
            number_of(value)

    steps = (identifiers, identifiers, numbers, state.close_global_decls)
    return {name: timed(step) for name, step in list(zip(STEPS, steps))[:upto]}


def our_state():
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    state.initialize_main_c_code()
    state.module_pos = (Position(), 1, 0)
    return state


def without_compression(f):
    saved = Code.compression_algorithms
    Code.compression_algorithms = []
    try:
        return f()
    finally:
        Code.compression_algorithms = saved


def instruction_counts(scale):
    """{step: (ours, model)}, each side's instructions as (in our modules' own code, in the interpreter and the
    C library), each step as the difference of runs up to it and up to the one before.  The runs share one string hash seed, so that the dictionaries of every run collide alike and the
    differences are repeatable."""
    import os
    import instructions

    os.environ["PYTHONHASHSEED"] = "0"

    def cumulative(side):
        cases = [f"{side}:{k}" for k in range(1, len(STEPS) + 1)]
        splits = instructions.case_splits(__file__, cases, args=("--scale", str(scale)), base=f"{side}:0")
        upto = [(0, 0)] + [splits[case] for case in cases]
        return [(own - own0, rest - rest0) for (own0, rest0), (own, rest) in zip(upto, upto[1:])]

    ours, model = cumulative("ours"), cumulative("model")
    return {step: (o, m) for step, o, m in zip(STEPS, ours, model)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", help=argparse.SUPPRESS)  # "ours:k" or "model:k": steps 1..k, for callgrind
    parser.add_argument("--scale", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.only:
        global COLLECT
        COLLECT = False
        gc.disable()
        side, upto = args.only.split(":")
        make = our_state if side == "ours" else Model
        without_compression(lambda: workload(make(), args.scale, int(upto)))
        return

    ours = without_compression(lambda: min((workload(our_state()) for _ in range(3)), key=lambda r: sum(r.values())))
    model = min((workload(Model()) for _ in range(3)), key=lambda r: sum(r.values()))
    counts = None
    try:
        import instructions
        if instructions.available():
            counts = instruction_counts(10)
    except Exception as error:  # the timings stand without the counts
        print(f"(no instruction counts: {error})", file=sys.stderr)
    for step in STEPS:
        line = (f"{step:22} ours {ours[step] * 1e3:8.1f} ms   model {model[step] * 1e3:8.1f} ms   "
                f"ratio {model[step] / ours[step]:5.2f}")
        print(line)
        if counts:
            import instructions
            o, m = counts[step]
            print(f"{'':22} {instructions.format_counts({'ours': sum(o), 'model': sum(m)}, peer='model')} (1/10 size)")
            print(f"{'':22} {instructions.format_bound(*o, sum(m))}")


if __name__ == "__main__":
    main()
