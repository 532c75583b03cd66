# Captured output: descriptor redirection with captured_fd (child processes, interpreter streams), and printing it.
import io
import os
import subprocess
import sys

import pytest


def test_capture_of_a_child_process(kb):
    with kb.captured_fd() as get_output:
        subprocess.run([sys.executable, "-c", "import os; os.write(2, b'from the child\\n')"], check=True)
        os.write(2, b"and us")
        assert get_output() == b"from the child\nand us"
        os.write(2, b"!")
    assert get_output() == b"from the child\nand us!"  # the temporary file is gone, the content kept
    assert get_output() == b"from the child\nand us!"


def test_capture_decodes_and_restores_on_error(kb):
    before = os.fstat(2)
    with pytest.raises(KeyError):
        with kb.captured_fd(encoding="utf-8") as get_output:
            os.write(2, "é".encode())
            raise KeyError("block")
    assert get_output() == "é"
    assert os.fstat(2).st_ino == before.st_ino
    with kb.captured_fd(2, "utf-8") as get_output:
        pass
    assert get_output() == ""
    with kb.captured_fd(stream=2, encoding="ascii") as get_output:
        os.write(2, b"\xff")
    with pytest.raises(UnicodeDecodeError):
        get_output()


def test_invalid_descriptor_fails_on_entry(kb):
    with pytest.raises(OSError):
        with kb.captured_fd(9999):
            pytest.fail("the block must not run")


STREAM_CHILD = """
import sys
from Tarnis import Kitbag
print("before", end="")                     # buffered, not yet on descriptor 1
with Kitbag.captured_fd(1) as get_output:
    print("inside", end="")                 # buffered when the block ends
sys.stderr.write(repr(get_output()))
print("|after")
"""


def test_interpreter_stream_is_flushed_around_the_capture(python_child):
    proc = python_child(STREAM_CHILD)  # stdout is a pipe: block-buffered
    assert proc.stderr == "b'inside'"
    assert proc.stdout == "before|after\n"


CLOSE_CHILD = """
import gc, os
from Tarnis import Kitbag
cm = Kitbag.captured_fd()
get_output = cm.__enter__()
os.write(2, b"captured")
del cm                      # never left: closing the generator must still restore descriptor 2
gc.collect()
os.write(2, b"restored")
print(get_output())
"""


def test_abandoned_capture_restores_the_descriptor(python_child):
    proc = python_child(CLOSE_CHILD)
    assert proc.stdout == "b'captured'\n" and proc.stderr == "restored"


@pytest.mark.parametrize("captured, expected", [
    (b"", None), (b"  \n\t\n", None), (b"  text \n", "text"), ("é".encode("utf-8"), "é"),
])
def test_prepare_captured(kb, captured, expected):
    assert kb.prepare_captured(captured) == expected


def test_prepare_captured_falls_back_to_latin_1(kb, monkeypatch):
    monkeypatch.setattr(kb, "get_encoding_candidates", lambda: ["utf-8", "ascii"])
    assert kb.prepare_captured(b"\xff\xfe") == "ÿþ"
    monkeypatch.setattr(kb, "get_encoding_candidates", lambda: ["no-such-codec"])
    with pytest.raises(LookupError):
        kb.prepare_captured(b"x")


def test_print_captured(kb):
    out = io.StringIO()
    kb.print_captured(b"  \n", out, "HEADER\n")
    assert out.getvalue() == ""
    kb.print_captured(b"warning: x\n", out, header_line="HEADER\n")
    kb.print_captured(b"more", out)
    assert out.getvalue() == "HEADER\nwarning: xmore"


class Recorder(io.TextIOWrapper):
    def __init__(self):
        super().__init__(io.BytesIO(), encoding="ascii")
        self.events = []

    def flush(self):
        self.events.append("text flush")
        super().flush()


def test_print_bytes(kb, monkeypatch):
    f = Recorder()
    kb.print_bytes(b"data", "Head: ", file=f)
    assert f.events == ["text flush"]
    assert f.buffer.getvalue() == b"Head: data\n"
    kb.print_bytes(b"more", end=b"", file=f, flush=False)
    assert f.buffer.getvalue() == b"Head: data\nmore"
    with pytest.raises(AttributeError):
        kb.print_bytes(b"x", file=io.StringIO())
    load_time_stdout = kb.print_bytes.__defaults__[2]
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    assert kb.print_bytes.__defaults__ == (None, b"\n", load_time_stdout, True)
    assert load_time_stdout is not sys.stdout
