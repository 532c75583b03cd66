"""putln hands a whole line to an exact io.StringIO in one write; everything observable stays as with separate writes.

Each case runs twice: on a plain writer (the one-write path) and on a writer whose
buffer node writes through an interpreter-level function, which takes the separate
writes; text, marker records, level and bol must agree, also after a failed write.
"""

import io

import pytest

from Tarnis.Compiler import Code


def separate(writer):
    """Routes the writer's buffer through a function, so that every piece reaches the stream on its own."""
    stream = writer.buffer.stream
    pieces = []

    def write(s):
        pieces.append(s)
        return stream.write(s)

    writer.buffer.write = write
    return pieces


def drive(writer, source, steps):
    for step in steps:
        if step[0] == "mark":
            writer.mark_pos((source, step[1], 0), False)
        else:
            writer.putln(*step[1:])


STEPS = [
    [("putln", "x;")],
    [("putln", "{"), ("putln", "a;"), ("putln", "}"), ("putln", "after;")],
    [("putln", "{"), ("putln", "{"), ("putln", "} else {"), ("putln", "b;"), ("putln", "}}"), ("putln", "c;")],
    [("putln", "{{{"), ("putln", "} x {"), ("putln", "}}}}"), ("putln", "left;")],
    [("putln", "{"), ("putln", "raw { text", True), ("putln", "in;"), ("putln", "}", False)],
    [("putln", "{"), ("putln", "caf\xe9;"), ("putln", "\u20ac = 1;"), ("putln", "\U0001f600;"), ("putln", "}")],
    [("mark", 2), ("putln", "{"), ("putln", "s;"), ("mark", 3), ("putln", "t;"), ("putln", "}"), ("putln", "")],
    [("putln", "{"), ("putln", "cr\r"), ("putln", "mid\rdle;"), ("putln", "two\nlines;"), ("putln", "}")],
    [("putln", "{"), ("putln", "a;", 1), ("putln", "b;", None), ("putln", "c;", "")],
]


@pytest.mark.parametrize("linenums", [False, True])
@pytest.mark.parametrize("steps", STEPS)
def test_one_write_equals_separate_writes(make_writer, source, steps, linenums):
    joined, parts = make_writer(emit_linenums=linenums), make_writer(emit_linenums=linenums)
    pieces = separate(parts)
    for w in (joined, parts):
        drive(w, source, steps + [("putln", "probe;")])
    assert joined.getvalue() == parts.getvalue()
    assert joined.buffer.allmarkers() == parts.buffer.allmarkers()
    assert len(pieces) > len(steps)  # the separate path really wrote piece by piece


def test_pieces_stay_separate_for_observers(global_state_class):
    seen = []

    class Observed(Code.CCodeWriter):
        pass

    w = Observed()
    global_state_class(w, None, Code.CCodeConfig(emit_linenums=False))
    w.putln("{")
    w.putln("plain;")  # nothing overrides yet: one write
    Observed._write_to_buffer = lambda self, s: (seen.append(s), Code.CCodeWriter._write_to_buffer(self, s))
    w.putln("seen;")
    del Observed._write_to_buffer
    w.putln("gone;")
    w.__dict__["write"] = lambda s: (seen.append(("write", s)), Code.CCodeWriter.write(w, s))
    w.putln("mine;")
    assert seen == ["  ", "seen;", "\n", ("write", "mine;")]
    assert w.getvalue() == "{\n  plain;\n  seen;\n  gone;\n  mine;\n"


def test_stringio_subclass_and_other_streams_get_every_piece(writer):
    class Stream(io.StringIO):
        def __init__(self):
            super().__init__()
            self.pieces = []

        def write(self, s):
            self.pieces.append(s)
            return super().write(s)

    stream = Stream()
    writer.buffer.stream, writer.buffer.write = stream, stream.write
    writer.putln("{")
    writer.putln("x;")
    assert stream.pieces == ["", "{", "\n", "  ", "x;", "\n"]


def test_universal_newline_stream_sees_cr_and_lf_apart(writer):
    stream = io.StringIO(newline=None)
    writer.buffer.stream, writer.buffer.write = stream, stream.write
    writer.putln("a\r")  # a "\r" then "\n" written apart are two line ends
    expected = io.StringIO(newline=None)
    for piece in ("", "a\r", "\n"):
        expected.write(piece)
    assert stream.getvalue() == expected.getvalue() == "a\n\n"


@pytest.mark.parametrize("linenums", [False, True])
@pytest.mark.parametrize("line", ["{", "}", "x;", "} else {"])
def test_failed_write_leaves_the_same_state(make_writer, source, linenums, line):
    joined, parts = make_writer(emit_linenums=linenums), make_writer(emit_linenums=linenums)
    separate(parts)
    results = []
    for w in (joined, parts):
        drive(w, source, [("putln", "{"), ("mark", 4), ("putln", "m;")])
        w.buffer.stream.close()
        with pytest.raises(ValueError, match="closed file"):
            w.putln(line)
        records = list(w.buffer.markers)
        fresh = io.StringIO()
        w.buffer.stream, w.buffer.write = fresh, fresh.write
        w.putln("probe;")  # shows the level and whether the line had begun
        results.append((records, fresh.getvalue()))
    assert results[0] == results[1]
