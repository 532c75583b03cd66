"""putln hands a whole line to an exact io.StringIO in one write; everything observable stays as with separate writes.

Each case runs twice: on a plain writer (the one-write path) and on a writer whose
buffer node writes through an interpreter-level function, which takes the separate
writes; text, marker records, level and bol must agree, also after a failed write.
"""

import io

import pytest

from Tarnis.Compiler import Code
from conftest import TextSource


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
    # A marker goes out with the line that follows it, at any level and before any kind of line.
    [("putln", "{{"), ("mark", 4), ("putln", "}"), ("mark", 5), ("putln", "raw", True), ("mark", 6), ("putln", ""),
     ("mark", 7), ("putln", "two\nlines;"), ("mark", 8), ("putln", "} else {"), ("mark", 9), ("putln", "\u20ac;")],
    [("mark", 1), ("putln", "first;"), ("mark", 1), ("putln", "same place;"), ("mark", 10), ("putln", "}}}")],
    [("putln", "}}"), ("mark", 2), ("putln", "below zero;"), ("putln", "{" * 72), ("mark", 3), ("putln", "deep;"),
     ("putln", "}" * 8), ("mark", 4), ("putln", "less deep;")],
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


WIDE = TextSource("pkg/wide \u20ac.ovx", ["caf\xe9 = %d" % i if i % 2 else "\U0001f600 */ /* %d" % i
                                           for i in range(1, 9)])


@pytest.mark.parametrize("linenums", [False, True])
def test_marker_of_wide_source_lines(make_writer, linenums):
    joined, parts = make_writer(emit_linenums=linenums), make_writer(emit_linenums=linenums)
    separate(parts)
    for w in (joined, parts):
        drive(w, WIDE, [("putln", "{"), ("mark", 3), ("putln", "x;"), ("mark", 4), ("putln", "\u20ac;"),
                        ("mark", 8), ("putln", "}")])
    assert joined.getvalue() == parts.getvalue()
    assert "\U0001f600 *[inserted by tarnis" in joined.getvalue()
    assert joined.buffer.allmarkers() == parts.buffer.allmarkers()


class Watched(Code.CCodeConfig):
    """A configuration whose #line switch is a property: reading it shows the stream as it stands."""

    seen = None

    @property
    def emit_linenums(self):
        self.seen.append(("emit_linenums", self.writer.buffer.stream.getvalue()))
        return False

    @emit_linenums.setter
    def emit_linenums(self, value):
        pass


def watched_pair(global_state_class, hook=None):
    """A plain writer and a separate-writes one whose global state shows the stream whenever a marker's
    source lines are asked for (then runs hook(writer)), and whose #line switch shows it too."""
    class State(global_state_class):
        def commented_file_contents(self, source_desc):
            self.code_config.seen.append(("contents", self.rootwriter.buffer.stream.getvalue()))
            if hook:
                hook(self.rootwriter)
            return super().commented_file_contents(source_desc)

    pair = []
    for _ in range(2):
        config = Watched()
        config.seen = []
        w = Code.CCodeWriter()
        config.writer = w
        State(w, None, config).rootwriter = w
        pair.append(w)
    separate(pair[1])
    return pair


def test_observers_see_the_marker_pieces_in_order(global_state_class, source):
    pair = watched_pair(global_state_class)
    for w in pair:
        drive(w, source, [("putln", "{"), ("mark", 3), ("putln", "x;"), ("putln", "y;"), ("mark", 4), ("putln", "}")])
    seen = [w.globalstate.code_config.seen for w in pair]
    assert seen[0] == seen[1]
    # Asked for the source lines once the line end and indentation are out; the switch after the comment.
    assert ("contents", "{\n\n  ") in seen[0]
    assert any(kind == "emit_linenums" and text.endswith("<<<<<<<<<<<<<<\n * line 5\n * line 6\n*/\n")
               for kind, text in seen[0])
    assert pair[0].getvalue() == pair[1].getvalue()


def test_stream_closed_while_the_comment_is_made(global_state_class, source):
    pair = watched_pair(global_state_class, hook=lambda w: w.buffer.stream.close())
    results = []
    for w in pair:
        drive(w, source, [("putln", "{")])
        w.mark_pos((source, 4, 0), False)
        with pytest.raises(ValueError, match="closed file"):
            w.putln("x;")
        records = list(w.buffer.markers)
        fresh = io.StringIO()
        w.buffer.stream, w.buffer.write = fresh, fresh.write
        w.putln("probe;")
        results.append((records, fresh.getvalue()))
    assert results[0] == results[1]
    # The first line's record, the marker's opening line end's and the records of the comment whose write failed.
    assert results[0][0][:2] == [(None, 0), (source, 4)] and len(results[0][0]) == 2 + 7


def test_trace_line_follows_the_written_comment(global_state_class, source):
    class Traced(Code.CCodeWriter):
        def write_trace_line(self, pos):
            self.seen.append(self.buffer.stream.getvalue())

    pair = []
    for _ in range(2):
        w = Traced()
        w.seen = []
        global_state_class(w, None, Code.CCodeConfig(emit_linenums=False))
        pair.append(w)
    separate(pair[1])
    for w in pair:
        w.putln("{")
        w.mark_pos((source, 3, 0))
        w.putln("x;")
    assert pair[0].seen == pair[1].seen
    assert pair[0].seen[0].endswith("*/\n")
    assert pair[0].getvalue() == pair[1].getvalue()
