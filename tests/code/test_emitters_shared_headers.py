"""Utility code inline or in a shared header: size limit, header names, races between processes, failures."""

import hashlib
import os
import pathlib
import subprocess
import sys

import pytest

from Tarnis.Compiler import Code

from recording_state import RecordingGlobalState

BIG = "/* shared */\n" + "x" * 1100 + "\n"


def make(directory):
    w = Code.CCodeWriter()
    RecordingGlobalState(w, None, Code.CCodeConfig(), common_utility_include_dir=directory)
    return w


def header_name(code, name="Util_impl"):
    return "%s_%s.h" % (name, hashlib.sha256(code.encode("utf-8")).hexdigest())


@pytest.mark.parametrize("directory, code, shared", [
    ("dir", "a" * 1024, False), ("dir", "a" * 1025, True), ("dir", "\u00e9" * 1024, False),
    (None, BIG, False), ("", BIG, False),
])
def test_inline_or_shared(tmp_path, directory, code, shared):
    w = make(str(tmp_path / directory) if directory else directory)
    if directory:
        (tmp_path / directory).mkdir()
    w.put_or_include(code, "Util_impl")
    path = tmp_path / "dir" / header_name(code)
    assert w.getvalue() == ('#include "%s"\n' % path if shared else code)
    assert path.exists() == shared
    if shared:
        assert path.read_text(encoding="utf-8") == code
        assert sorted(p.name for p in path.parent.iterdir()) == [path.name]


def test_same_code_one_header_and_equal_lines(tmp_path):
    w = make(str(tmp_path))
    w.put_or_include(BIG, "A_proto")
    w.put_or_include(BIG, "A_proto")
    w.put_or_include(BIG, "B_proto")
    lines = w.getvalue().splitlines()
    assert lines[0] == lines[1] and lines[2].endswith(header_name(BIG, "B_proto") + '"')
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([header_name(BIG, "A_proto"), header_name(BIG, "B_proto")])


def test_existing_header_is_trusted(tmp_path):
    path = tmp_path / header_name(BIG)
    path.write_text("older text")
    os.chmod(path, 0o444)
    make(str(tmp_path)).put_or_include(BIG, "Util_impl")
    assert path.read_text() == "older text"


def test_backslashes_in_the_include_line(tmp_path):
    directory = tmp_path / "win\\dir"
    directory.mkdir()
    w = make(str(directory))
    w.put_or_include(BIG, "Util_impl")
    assert (directory / header_name(BIG)).exists()
    assert w.getvalue() == '#include "%s/%s"\n' % (str(directory).replace("\\", "/"), header_name(BIG))


@pytest.mark.parametrize("name", ["/abs/name", "../up", "sub/name", "sub\\name", "a..b", ".."])
def test_names_stay_in_the_directory(tmp_path, name):
    w = make(str(tmp_path / "d"))
    (tmp_path / "d").mkdir()
    with pytest.raises(ValueError):
        w.put_or_include(BIG, name)
    assert w.getvalue() == "" and list(tmp_path.rglob("*.h")) == []


def fail_header_moves(monkeypatch, failure):
    """Makes os.replace run failure for the move of a header into place; other callers keep the real one."""
    replace = os.replace

    def patched(src, dst, **kwargs):
        if str(dst).endswith(".h") and ".h.tmp" in str(src):
            return failure(src, dst)
        return replace(src, dst, **kwargs)
    monkeypatch.setattr(os, "replace", patched)


def test_lost_race_counts_as_success(tmp_path, monkeypatch):
    def other_process_first(src, dst):
        pathlib.Path(dst).write_text(BIG)
        raise PermissionError("in use")
    fail_header_moves(monkeypatch, other_process_first)
    w = make(str(tmp_path))
    w.put_or_include(BIG, "Util_impl")
    assert [p.name for p in tmp_path.iterdir()] == [header_name(BIG)]
    assert w.getvalue() == '#include "%s"\n' % (tmp_path / header_name(BIG))


@pytest.mark.parametrize("error", [PermissionError, OSError])
def test_failed_move_removes_the_temporary(tmp_path, monkeypatch, error):
    def fail(src, dst):
        raise error("refused")
    fail_header_moves(monkeypatch, fail)
    w = make(str(tmp_path))
    with pytest.raises(error, match="refused"):
        w.put_or_include(BIG, "Util_impl")
    assert list(tmp_path.iterdir()) == [] and w.getvalue() == ""


def test_failed_removal_keeps_the_original_error(tmp_path, monkeypatch):
    def fail_move(src, dst):
        raise OSError("move failed")

    def fail_remove(path):
        raise OSError("remove failed")
    fail_header_moves(monkeypatch, fail_move)
    monkeypatch.setattr(os, "remove", fail_remove)
    with pytest.raises(OSError, match="move failed") as caught:
        make(str(tmp_path)).put_or_include(BIG, "Util_impl")
    assert str(caught.value.__context__) == "remove failed"


def test_write_failure_leaves_no_file(tmp_path, monkeypatch):
    from Tarnis import Kitbag

    class Failing:
        def __init__(self, path):
            self.file = open(path, "w")

        def write(self, text):
            self.file.write(text[:10])
            raise OSError("disk full")

        def close(self):
            self.file.close()
    monkeypatch.setattr(Kitbag, "open_new_file", Failing)
    w = make(str(tmp_path))
    with pytest.raises(OSError, match="disk full"):
        w.put_or_include(BIG, "Util_impl")
    assert list(tmp_path.iterdir()) == [] and w.getvalue() == ""


def test_code_that_cannot_be_encoded(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        make(str(tmp_path)).put_or_include("\ud800" * 1100, "Util_impl")
    assert list(tmp_path.iterdir()) == []


CHILD = """
import sys
sys.path[:0] = [sys.argv[2]]
import Tarnis.Compiler, Tarnis.Varnol
Tarnis.Compiler.__path__.append(sys.argv[2] + "/../standins/Tarnis/Compiler")
Tarnis.Varnol.__path__.append(sys.argv[2] + "/../standins/Tarnis/Varnol")
from Tarnis.Compiler import Code
from recording_state import RecordingGlobalState
w = Code.CCodeWriter()
RecordingGlobalState(w, None, Code.CCodeConfig(), common_utility_include_dir=sys.argv[1])
w.put_or_include(open(sys.argv[3]).read(), "Race_impl")
sys.stdout.write(w.getvalue())
"""


def test_eight_processes_one_header(tmp_path):
    code = "/* race */\n" + "int v%d;\n" * 400
    source = tmp_path / "code.txt"
    source.write_text(code)
    directory = tmp_path / "headers"
    directory.mkdir()
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(directory), str(pathlib.Path(__file__).parent),
                                  str(source)], stdout=subprocess.PIPE, text=True) for _ in range(8)]
    outputs = [c.communicate(timeout=120)[0] for c in children]
    assert [c.returncode for c in children] == [0] * 8
    assert len(set(outputs)) == 1
    assert [p.name for p in directory.iterdir()] == [header_name(code, "Race_impl")]
    assert (directory / header_name(code, "Race_impl")).read_text() == code
