#!/usr/bin/env python3
"""Calls with a failure test: Tarnis.Compiler.Code against a pure-Python version on the reference writer.

Each statement allocates an object temporary, writes a call with error_goto_if_null in one putln,
then put_gotref, put_decref_clear, and releases the temporary.  Prints statements/s, the ratio, and
the instructions callgrind counts for each side on a smaller run.

The model does the same work as ours: the calls the writer makes by name (error_goto_if, unlikely,
error_goto, lookup_filename, and use_label, which ours calls on the function state) and its
overridable entries are method calls on self, looked up on every call, as ours honours the same
overrides through its cached look-up; the file index comes from the global state's lookup_filename,
as ours; the type objects write the reference-count texts for both.  The nanny marking is no method
of the model: ours marks through a C-level table entry that nothing can override, so the model
reads the type's supports_refnanny in line, as that entry does.  Its temporaries make the reads ours
makes on each allocation and release (the declared-type flags, the debug-comment switch).  The model's global
state holds its root writer, as ours does, so that both writer trees are freed by the same collection.
The timed object type writes the tests' recording type's statements without logging each call; a
recorded run checks first that both sides call its methods with the same arguments.
Below the counts: what both sides run alike (counted alone), and how our run's instructions divide
between our modules' own code and the interpreter with the C library, with the ratio the row would reach
if our own code ran no instruction.
"""
import pathlib
import sys
import time

import Tarnis.Compiler
import Tarnis.Varnol

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests"
Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))
Tarnis.Varnol.__path__.append(str(TESTS / "standins" / "Tarnis" / "Varnol"))
from Tarnis.Compiler import Code, Kandrel, Pellorin, Traskell  # noqa: E402

sys.path.insert(0, str(TESTS / "code"))
import reference_writer as ref  # noqa: E402
from conftest import TextSource  # noqa: E402
from globalstate_double import GlobalStateDouble  # noqa: E402

try:
    import instructions
except ImportError:  # run outside bench/run.py
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    import instructions

STATEMENTS = 100_000
SOURCE = TextSource("pkg/module.ovx", ["    value_%d = call_%d(x)" % (i, i) for i in range(1, 2001)])


class ObjectType(Kandrel.RecordingCType):
    """The object type of the timed runs: the C statements of the tests' recording type, without its log of every
    call (test instrumentation that a compiler's types do not carry; both sides would pay it alike)."""

    def _answer(self, method, text, args, kwargs):
        return text


OBJECT = ObjectType()


class Temps(ref.RefTemps):
    """The reference temporaries doing the work ours does on each call: the type's flags that pick the declared
    type, the debug-comment switch and the collectors are read; a released name's pool is made only when the
    kind has none yet.  Written out in full rather than calling the reference's methods, which would add a
    call per allocation and release that ours does not make."""

    def __init__(self):
        super().__init__()
        self.collectors = []

    def allocate_temp(self, type, manage_ref, static=False, reusable=True):
        if (type.is_cv_qualified and not type.is_reference or type.is_reference and not type.is_fake_reference
                or type.is_cfunction or type.is_cpp_class and not type.is_fake_reference):
            raise NotImplementedError("the model declares plain types only")
        manage_ref = bool(manage_ref) and bool(type.needs_refcounting)
        kind = (type, manage_ref)
        pair = self.free.get(kind)
        name = None
        if reusable and pair is not None:
            names = pair[0]
            for i in range(len(names) - 1, -1, -1):
                if self.static[names[i]] == bool(static):
                    name = names.pop(i)
                    pair[1].remove(name)
                    break
        if name is None:
            self.count += 1
            name = "%s%d" % (self.prefix, self.count)
            self.allocated.append((name, type, manage_ref, bool(static)))
            self.static[name] = bool(static)
            if not reusable:
                self.zombies.add(name)
        self.kind[name] = kind
        if Pellorin.debug_temp_code_comments:
            raise NotImplementedError("the model writes no debug comments")
        if self.collectors:
            self.collectors[-1].add((name, type))
        return name

    def release_temp(self, name):
        kind = self.kind[name]
        pair = self.free.get(kind)
        if pair is None:
            pair = self.free[kind] = ([], set())
        if name in pair[1]:
            raise RuntimeError("Temp %s freed twice!" % name)
        if name not in self.zombies:
            pair[0].append(name)
        pair[1].add(name)
        if Pellorin.debug_temp_code_comments:
            raise NotImplementedError("the model writes no debug comments")


class PythonEmitters(ref.RefWriter):
    """The same emitters in plain Python, over the reference writer and temporaries."""

    def __init__(self, globalstate):
        super().__init__(globalstate)
        self.temps = Temps()
        self.error_label = "__ovx_L1_error"
        self.labels_used = set()
        self.needs_refnanny = self.declares_error_position = self.uses_error_indicator = False

    def lookup_filename(self, source_desc):
        return self.globalstate.lookup_filename(source_desc)

    def unlikely(self, cond):
        return "unlikely(%s)" % cond if Traskell.gcc_branch_hints else cond

    def use_label(self, label):
        self.labels_used.add(label)

    def error_goto(self, pos, used=True):
        self.use_label(self.error_label)
        if pos is None:
            return "goto %s;" % self.error_label
        self.declares_error_position = True
        if used:
            self.uses_error_indicator = True
        return "__OVX_ERR(%s, %s, %s)" % (self.lookup_filename(pos[0]), pos[1], self.error_label)

    def error_goto_if(self, cond, pos):
        return "if (%s) %s" % (self.unlikely(cond), self.error_goto(pos))

    def error_goto_if_null(self, cname, pos):
        return self.error_goto_if("!%s" % cname, pos)

    def put_gotref(self, cname, type):
        if type.supports_refnanny:
            self.needs_refnanny = True
        self.putln(type.get_gotref_code(cname))

    def put_decref_clear(self, cname, type, clear_before_decref=False, nanny=True, have_gil=True):
        if nanny and type.supports_refnanny:
            self.needs_refnanny = True
        self.putln(type.get_decref_clear_code(cname, clear_before_decref=clear_before_decref, nanny=nanny,
                                              have_gil=have_gil))


def drive(w, allocate, release, n, object_type=OBJECT):
    for i in range(n):
        t = allocate(object_type, True)
        w.putln("%s = call(x); %s" % (t, w.error_goto_if_null(t, (SOURCE, i % 2000 + 1, 4))))
        w.put_gotref(t, object_type)
        w.put_decref_clear(t, object_type)
        release(t)
    return w.getvalue()


def type_calls(make, n=100):
    """The object type's methods a run calls, with their arguments, as the recording type logs them."""
    recording = Kandrel.RecordingCType()
    drive(*make(), n, recording)
    return recording.calls


def native():
    w = Code.CCodeWriter()
    GlobalStateDouble(w, None, Code.CCodeConfig(emit_linenums=False))
    w.enter_cfunc_scope()
    return w, w.funcstate.allocate_temp, w.funcstate.release_temp


def python():
    gs = GlobalStateDouble(Code.CCodeWriter())
    model_gs = type("G", (), {"code_config": ref.Config(False, True),
                               "commented_file_contents": gs.commented_file_contents,
                               "lookup_filename": gs.lookup_filename})()
    w = PythonEmitters(model_gs)
    model_gs.rootwriter = w  # as our global state holds its root writer: the same cycle to collect
    return w, w.temps.allocate_temp, w.temps.release_temp


def shared(n):
    """What both sides run alike: the loop and its texts, the global state's lookup_filename and the object
    type's two statement methods, each called with the arguments the writers pass."""
    lookup_filename = GlobalStateDouble(Code.CCodeWriter()).lookup_filename
    for i in range(n):
        t = "__pyx_t_1"
        "%s = call(x); %s" % (t, lookup_filename((SOURCE, i % 2000 + 1, 4)[0]))
        OBJECT.get_gotref_code(t)
        OBJECT.get_decref_clear_code(t, clear_before_decref=False, nanny=True, have_gil=True)


def timed(make, n=STATEMENTS):
    w, allocate, release = make()
    start = time.perf_counter()
    text = drive(w, allocate, release, n)
    return n / (time.perf_counter() - start), text


CASES = {"ours": lambda: timed(native, STATEMENTS // 10), "model": lambda: timed(python, STATEMENTS // 10),
         "shared": lambda: shared(STATEMENTS // 10), "none": lambda: None}


def main():
    args = instructions.bench_arguments(CASES)
    print(f"calls with a failure test: {STATEMENTS} statements (allocate, error_goto_if_null, put_gotref, "
          f"put_decref_clear, release)")
    ours, a = timed(native)
    peer, b = timed(python)
    assert a == b, "the two writers disagree"
    assert type_calls(native) == type_calls(python), "the two writers call the object type differently"
    print(f"  Tarnis.Compiler.Code {ours:12,.0f} statements/s   pure Python {peer:12,.0f} statements/s   "
          f"ratio {ours / peer:5.2f}x")
    if not args.no_counts:
        if instructions.available():
            splits = instructions.case_splits(pathlib.Path(__file__), ("ours", "model", "shared"))
            counts = instructions.totals(splits)
            print(f"    {instructions.format_counts({c: counts[c] for c in ('ours', 'model')}, peer='model')} "
                  f"({STATEMENTS // 10} statements)")
            print("    " + instructions.format_shared("the loop, lookup_filename, the type's statement methods",
                                                      counts["shared"], counts["ours"], counts["model"]))
            print(f"    {instructions.format_bound(*splits['ours'], counts['model'])}")
        else:
            print("    callgrind instructions: valgrind not installed")


if __name__ == "__main__":
    main()
