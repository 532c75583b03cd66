"""Property tests against Python models: temporaries, labels, writer programs, chunk re-indenting."""

import re

import pytest
from hypothesis import given, settings, strategies as st

from Tarnis.Compiler import Code, Kandrel

import reference_writer as ref
from conftest import TextSource
from recording_state import RecordingGlobalState

TYPES = [Kandrel.DeclaredCType("int"), Kandrel.DeclaredCType("long"),
         Kandrel.DeclaredCType("PyObject *", "PyObject *{}", is_pyobject=True, needs_refcounting=True)]
SOURCES = [TextSource("a.ovx", ["a%d */ /*" % i for i in range(1, 8)]), TextSource("b\\c.ovx", ["b1", "b2"])]

temp_ops = st.lists(st.one_of(
    st.tuples(st.just("alloc"), st.integers(0, 2), st.booleans(), st.booleans(), st.booleans()),
    st.tuples(st.just("release"), st.integers(0, 50)),
), max_size=60)


@settings(max_examples=150, deadline=None)
@given(temp_ops)
def test_temporaries_against_model(ops):
    w = Code.CCodeWriter()
    RecordingGlobalState(w)
    w.enter_cfunc_scope(type("S", (), {"name": "f"})())
    fs, model = w.funcstate, ref.RefTemps()
    for op in ops:
        if op[0] == "alloc":
            _, t, manage_ref, static, reusable = op
            name = fs.allocate_temp(TYPES[t], manage_ref, static=static, reusable=reusable)
            assert name == model.allocate_temp(TYPES[t], manage_ref, static, reusable)
        elif model.in_use():
            name = model.in_use()[op[1] % len(model.in_use())]
            fs.release_temp(name)
            model.release_temp(name)
        in_use = [n for n, _, _ in fs.temps_in_use()]
        assert in_use == model.in_use() and len(set(in_use)) == len(in_use)
    w.put_temp_declarations(fs)
    declared = w.getvalue().splitlines()
    assert len(declared) == model.count
    for line in declared:
        name = re.search(r"__ovx_t_\d+", line).group()
        assert line.startswith("static ") == (model.static[name] and not model.kind[name][0].is_pyobject)
    if model.in_use():
        with pytest.raises(RuntimeError, match="TEMPGUARD"):
            fs.validate_exit()
    else:
        fs.validate_exit()


label_ops = st.lists(st.sampled_from(["new", "named", "loop", "all", "yield", "error"]), max_size=30)


@settings(max_examples=100, deadline=None)
@given(label_ops)
def test_labels_against_model(ops):
    w = Code.CCodeWriter()
    RecordingGlobalState(w)
    w.enter_cfunc_scope()
    fs = w.funcstate
    n, labels, yields = 2, [None, None, "__ovx_L0", "__ovx_L1_error"], 0
    made = set(labels[2:])
    for op in ops:
        if op == "new":
            assert fs.new_label() == "__ovx_L%d" % n
            made.add("__ovx_L%d" % n)
            n += 1
        elif op == "named":
            assert fs.new_label("x") == "__ovx_L%d_x" % n
            n += 1
        elif op == "loop":
            assert fs.new_loop_labels() == tuple(labels[:2])
            labels[:2] = ["__ovx_L%d_continue" % n, "__ovx_L%d_break" % (n + 1)]
            n += 2
        elif op == "all":
            assert fs.all_new_labels() == tuple(labels)
            for i, kind in enumerate(["continue", "break", "return", "error"]):
                if labels[i]:
                    labels[i] = "__ovx_L%d_%s" % (n, kind)
                    n += 1
        elif op == "yield":
            yields += 1
            assert fs.new_yield_label() == (yields, "__ovx_L%d_resume_from_yield" % n)
            n += 1
        else:
            assert fs.new_error_label() == labels[3]
            labels[3] = "__ovx_L%d_error" % n
            n += 1
        assert fs.get_all_labels() == tuple(labels) and w.label_counter == n


# Short texts, and lines long enough for the writer's block-wise scan of braces and line breaks.
text = st.one_of(st.text(alphabet="{}x; \n", max_size=8), st.text(alphabet="{}x; \n\r", min_size=15, max_size=70))
writer_ops = st.lists(st.one_of(
    st.tuples(st.just("put"), text),
    st.tuples(st.just("putln"), text, st.booleans()),
    st.tuples(st.just("put_safe"), text),
    st.tuples(st.just("mark"), st.integers(0, 1), st.integers(1, 8), st.booleans()),
    st.tuples(st.just("point")),
    st.tuples(st.just("splice")),
    st.tuples(st.just("block"), st.booleans()),
    st.tuples(st.just("switch"), st.integers(0, 20)),
), max_size=50)


@settings(max_examples=200, deadline=None)
@given(writer_ops, st.booleans(), st.booleans())
def test_writer_against_reference(ops, linenums, comments):
    real = Code.CCodeWriter()
    gs = RecordingGlobalState(real, None, Code.CCodeConfig(linenums, comments))
    model_gs = type("G", (), {"code_config": ref.Config(linenums, comments),
                               "commented_file_contents": gs.commented_file_contents})()
    model = ref.RefWriter(model_gs)
    pairs = [(real, model)]
    current = 0
    for op in ops:
        r, m = pairs[current]
        kind, args = op[0], op[1:]
        if kind == "mark":
            src, line, trace = args
            line = min(line, len(SOURCES[src].lines) + 1)
            r.mark_pos((SOURCES[src], line, 0), trace)
            m.mark_pos((SOURCES[src], line, 0), trace)
        elif kind == "point":
            pairs.append((r.insertion_point(), m.insertion_point()))
        elif kind == "splice":
            nr, nm = r.new_writer(), m.new_writer()
            nr.putln("new;")
            nm.putln("new;")
            r.insert(nr)
            m.insert(nm)
            pairs.append((nr, nm))
        elif kind == "block":
            for w in (r, m):
                w.begin_block() if args[0] else w.end_block()
        elif kind == "switch":
            current = args[0] % len(pairs)
        elif kind == "putln":
            r.putln(args[0], args[1])
            m.putln(args[0], args[1])
        else:
            getattr(r, kind)(*args)
            getattr(m, kind)(*args)
    assert real.getvalue() == model.getvalue()
    assert real.buffer.allmarkers() == model.buffer.allmarkers()


def indent_chunk_model(chunk, n):
    n = max(n, 0)
    lines = chunk.splitlines(True)
    if not lines:
        return chunk
    last = lines[-1].rstrip(" ")
    if last:
        lines[-1] = last
    else:
        del lines[-1]
        if not lines:
            return "\n"
    minimum = len(chunk) + 1
    for i, line in enumerate(lines):
        blanks = len(line) - len(line.lstrip(" "))
        if blanks == len(line) - 1 and line[-1:].splitlines() == [""]:
            lines[i] = "\n"
        elif blanks < minimum:
            minimum = blanks
    if minimum > len(chunk):
        minimum = 0
    if minimum < n:
        lines = [line if line == "\n" else " " * (n - minimum) + line for line in lines]
    elif minimum > n:
        lines = [line if line == "\n" else line[minimum - n:] for line in lines]
    return "".join(lines)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=" \n\r\x0b\x85\u2028ab", max_size=30), st.integers(-3, 12))
def test_indent_chunk_against_model(chunk, n):
    assert Code._indent_chunk(chunk, n) == indent_chunk_model(chunk, n)
