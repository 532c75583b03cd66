"""The writer's overridable entries (write, _write_to_buffer, put, put_safe, putln) as C-level calls see them:
a replacement on CCodeWriter itself, on a base, on the class or on the instance, and a class assigned to the
writer, made between calls and during them, is called wherever the C code calls the entry, also on the paths
that write a whole line at once.  Each run pits writers that may take those paths against twins whose classes
override every entry with a function that only delegates (so the C code always calls through the look-up)."""

import random
import types

import pytest

from Tarnis.Compiler import Code
from reference.overtaking import colliding_class

ENTRIES = ["write", "_write_to_buffer", "put", "put_safe", "putln"]
OWN = {name: Code.CCodeWriter.__dict__[name] for name in ENTRIES}


def recorder(name, calls):
    def replaced(self, *args):
        calls.append((name, args))
        return OWN[name](self, *args)
    return replaced


@pytest.mark.parametrize("name, call", [
    ("put", lambda w, s: w.putln("x;")),
    ("put_safe", lambda w, s: w.putln("x { y", True)),
    ("write", lambda w, s: w.putln("x;")),
    ("_write_to_buffer", lambda w, s: w.putln("x;")),
    ("_write_to_buffer", lambda w, s: (w.mark_pos((s, 2, 0), False), w.putln("after the marker;"))),
    ("putln", lambda w, s: w.begin_block()),
    ("putln", lambda w, s: w.put_h_guard("GUARD_H")),
])
def test_a_replacement_on_the_class_itself_is_called_for_exact_writers(make_writer, source, monkeypatch, name, call):
    expected = make_writer(emit_linenums=False)
    call(expected, source)
    calls = []
    monkeypatch.setattr(Code.CCodeWriter, name, recorder(name, calls))
    w = make_writer(emit_linenums=False)
    call(w, source)
    assert calls and all(c[0] == name for c in calls)
    assert w.getvalue() == expected.getvalue()
    monkeypatch.undo()
    calls.clear()
    again = make_writer(emit_linenums=False)
    call(again, source)
    assert calls == [] and again.getvalue() == expected.getvalue()


def delegate(name):
    def delegating(self, *args):
        return getattr(Code.CCodeWriter, name)(self, *args)
    return delegating


DELEGATES = {name: delegate(name) for name in ENTRIES}


class Side:
    """One writer and the classes it may have; `twin` classes override every entry by delegation."""

    def __init__(self, kind, twin, make, calls):
        self.twin, self.calls = twin, calls
        top = dict(DELEGATES) if twin else {}
        if kind == "exact":
            self.places = {"base": Code.CCodeWriter}
            cls = type("TwinExact", (Code.CCodeWriter,), top) if twin else Code.CCodeWriter
            self.classes = [cls]
        else:
            mid = type("Mid", (Code.CCodeWriter,), top)
            leaf, other = type("Leaf", (mid,), {}), type("Other", (mid,), {})
            self.places = {"base": Code.CCodeWriter, "mid": mid, "leaf": leaf, "other": other}
            self.classes = [leaf, other]
        self.writer = make(self.classes[0])
        if kind != "exact":
            self.places["instance"] = self.writer

    def replacement(self, state, variant, name):
        record = recorder(name, self.calls)
        if variant[0] == "record":
            return record
        _, place, target = variant

        def toggling(w, *args):  # changes an entry during the call, then does what the recorder does
            state[place, target] = None if state[place, target] else ("record",)
            self.apply(state, place, target)
            return record(w, *args)
        return toggling

    def apply(self, state, place, name):
        variant = state[place, name]
        where = self.places[place]
        if variant is None:
            if place == "base":
                setattr(where, name, OWN[name])
            elif place == "mid" and self.twin:
                setattr(where, name, DELEGATES[name])
            elif name in vars(where):
                delattr(where, name)
            return
        f = self.replacement(state, variant, name)
        setattr(where, name, types.MethodType(f, where) if place == "instance" else f)

    def apply_all(self, state, class_index):
        for place, name in state:
            self.apply(state, place, name)
        if len(self.classes) > 1:
            self.writer.__class__ = self.classes[class_index]


def random_step(rng, places, source):
    kind = rng.random()
    if kind < 0.25:
        place, name = rng.choice(places), rng.choice(ENTRIES)
        variant = rng.choice([None, ("record",), ("toggle", rng.choice(places), rng.choice(ENTRIES))])
        return ("change", place, name, variant)
    if kind < 0.3:
        return ("class",)
    code = rng.choice(["x;", "{", "}", "} else {", "a = {b};", "raw {", "", "two\nlines;", "caf\xe9;"])
    return rng.choice([("putln", code), ("putln", code, rng.random() < 0.5), ("put", code), ("put_safe", code),
                       ("write", code), ("begin_block",), ("end_block",), ("put_h_guard", "G_H"),
                       ("mark", rng.randrange(1, 10))])


def run_step(writer, step, source):
    if step[0] == "mark":
        writer.mark_pos((source, step[1], 0), False)
    else:
        getattr(writer, step[0])(*step[1:])


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("kind", ["exact", "subclass"])
def test_writers_against_delegating_twins(global_state_class, source, kind, seed):
    rng = random.Random(seed)
    linenums = rng.random() < 0.5

    def make(cls):
        w = cls()
        global_state_class(w, None, Code.CCodeConfig(emit_linenums=linenums))
        return w

    fast_calls, twin_calls = [], []
    fast, twin = Side(kind, False, make, fast_calls), Side(kind, True, make, twin_calls)
    places = list(fast.places)
    fast_state = {(p, n): None for p in places for n in ENTRIES}
    twin_state = dict(fast_state)
    class_index = 0
    try:
        for _ in range(300):
            step = random_step(rng, places, source)
            if step[0] == "change":
                fast_state[step[1], step[2]] = twin_state[step[1], step[2]] = step[3]
                continue
            if step[0] == "class":
                class_index = (class_index + 1) % len(fast.classes)
                continue
            results = []
            for side, state in ((fast, fast_state), (twin, twin_state)):
                side.apply_all(state, class_index)
                del side.calls[:]
                try:
                    run_step(side.writer, step, source)
                    results.append(None)
                except Exception as e:  # both sides must fail alike
                    results.append((type(e), str(e)))
            assert results[0] == results[1], step
            assert fast_calls == twin_calls, step
            assert fast_state == twin_state, step
    finally:
        for place, name in fast_state:
            if place != "instance" and name in vars(fast.places[place]):
                delattr(fast.places[place], name)
        for name in ENTRIES:
            setattr(Code.CCodeWriter, name, OWN[name])
    for side in (fast, twin):
        if kind != "exact":
            side.writer.__class__ = side.classes[0]
            for name in ENTRIES:
                vars(side.writer).pop(name, None)
    assert fast.writer.getvalue() == twin.writer.getvalue()
    assert fast.writer.buffer.allmarkers() == twin.writer.buffer.allmarkers()


def test_an_entry_decision_made_again_inside_its_own_look_up(global_state_class):
    """The look-up of the entries on a writer's class meets a key (hashing like write, the first one looked up)
    whose __eq__ writes with a writer of another class that overrides putln: each class keeps its own answer, so
    that class's putln is called then and afterwards, and the first class's own body runs."""
    calls = []

    class Mine(Code.CCodeWriter):
        putln = recorder("putln", calls)

    def block(cls):
        w = cls()
        global_state_class(w, None, Code.CCodeConfig(emit_linenums=False))
        w.begin_block()
        return w.getvalue()

    inner = []
    Colliding, key = colliding_class((Code.CCodeWriter,), "write", lambda: inner.append(block(Mine)))
    key.armed = True
    assert block(Colliding) == block(Code.CCodeWriter) and key.fired
    assert inner == [block(Code.CCodeWriter)] and len(calls) == 1
    assert block(Mine) == inner[0] and len(calls) == 2
