# Source-file opening: encoding detection (with tokenize as the oracle), byte-order marks, archives.
import codecs
import io
import os
import sys
import time
import tokenize
import zipfile

import pytest
from hypothesis import given, settings, strategies as st


def detect(kb, data):
    return kb.detect_opened_file_encoding(io.BytesIO(data))


@pytest.mark.parametrize("data, expected", [
    (b"", "UTF-8"),
    (b"\n", "UTF-8"),
    (b"# coding: latin-1\nx = 1\n", "latin-1"),
    (b"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\n", "cp1252"),
    (b"x = 1  # coding: latin-1\n", "UTF-8"),
    (b"x = 1\n# coding: latin-1\n", "UTF-8"),
    (b"\n# coding: latin-1\n", "latin-1"),
    (b"#\n#\n# coding: latin-1\n", "UTF-8"),
    (b"\xef\xbb\xbf# coding: latin-1\n", "UTF-8"),
    (b"\r\n# coding: latin-1\r\n", "latin-1"),
    (b"# coding: UTF-8-sig\n", "UTF-8-sig"),
    (b"#" + b"x" * 1200 + b"\n# coding: koi8-r\n", "koi8-r"),
    (b"# coding: latin-1", "latin-1"),
])
def test_detection(kb, data, expected):
    assert detect(kb, data) == expected


def test_detection_default_and_stream_position(kb):
    f = io.BytesIO(b"x = 1\n" * 300)
    assert kb.detect_opened_file_encoding(f, default="ascii") == "ascii"
    assert f.tell() == 500  # two line ends seen in the first read
    with pytest.raises(TypeError):
        kb.detect_opened_file_encoding(io.StringIO("# coding: latin-1\n"))


def test_c_string_encoding_is_a_directive(kb, vostrane_warnings):
    message = ("c_string_encoding in the first two lines of a file is interpreted as a directive in Tarnis "
               "and a source file-encoding in Python")
    assert detect(kb, b"# c_string_encoding=ascii\n# coding: latin-1\n") == "latin-1"
    assert vostrane_warnings == [(None, message, 2)]
    vostrane_warnings.clear()
    # Only the leftmost declaration of a line counts.
    assert detect(kb, b"# c_string_encoding=ascii, coding=cp1251\n") == "UTF-8"
    assert vostrane_warnings == [(None, message, 2)]


FRAGMENTS = ["", "   ", "# a comment", "x = 1", "\tcode()", "# -*- coding: latin-1 -*-",
             "# vim: fileencoding=cp1252", "#coding=ascii", "  # coding: koi8-r", "x = 1  # coding: cp1251"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(FRAGMENTS), min_size=0, max_size=4), st.sampled_from(["\n", "\r\n"]))
def test_detection_agrees_with_tokenize(lines, line_end):
    from Tarnis import Kitbag as kb
    data = "".join(line + line_end for line in lines).encode("ascii")
    ours = kb.detect_opened_file_encoding(io.BytesIO(data))
    theirs, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    assert codecs.lookup(ours).name == codecs.lookup(theirs).name


def test_skip_bom(kb):
    for text, rest in [("\ufeffabc", "abc"), ("abc", "abc"), ("", "")]:
        f = io.StringIO(text)
        assert kb.skip_bom(f) is None
        assert f.read() == rest


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def test_open_source_file_detects_and_skips_bom(kb, tmp_path):
    latin = write(tmp_path / "latin.ovx", "# coding: latin-1\ns = 'é'\n".encode("latin-1"))
    with kb.open_source_file(latin) as f:
        assert f.encoding == "latin-1"
        assert f.read().endswith("s = 'é'\n")
    bom = write(tmp_path / "bom.ovx", b"\xef\xbb\xbf# coding: latin-1\nx\n")
    with kb.open_source_file(bom) as f:
        assert f.read() == "# coding: latin-1\nx\n"


def test_open_source_file_with_given_encoding_reads_no_declaration(kb, tmp_path):
    path = write(tmp_path / "utf8.ovx", "# coding: latin-1\ns = 'é'\n".encode("utf-8"))
    with kb.open_source_file(path, "UTF-8") as f:
        assert f.read().endswith("'é'\n")
    with kb.open_source_file(path) as f:
        assert f.read().endswith("'Ã©'\n")
    bad = write(tmp_path / "bad.ovx", b"x = '\xff'\n")
    with kb.open_source_file(bad, error_handling="replace") as f:
        assert f.read() == "x = '\ufffd'\n"
    with pytest.raises(UnicodeDecodeError):
        kb.open_source_file(bad)
    with pytest.raises(LookupError):
        kb.open_source_file(write(tmp_path / "unknown.ovx", b"# coding: no-such-codec\n"))


def test_open_source_file_failures(kb, tmp_path):
    missing = str(tmp_path / "missing.ovx")
    with pytest.raises(FileNotFoundError) as info:
        kb.open_source_file(missing)
    assert info.value.args == (missing,) and str(info.value) == missing
    with pytest.raises(IsADirectoryError):
        kb.open_source_file(str(tmp_path))
    with pytest.raises(IsADirectoryError):
        kb.open_source_file(str(tmp_path), "UTF-8")


@pytest.fixture
def zip_loader(tmp_path, monkeypatch):
    """A real archive on sys.path, imported through the interpreter's archive loader."""
    archive = tmp_path / "bundle.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("kitbag_zip_probe.py", "VALUE = 1\n")
        z.writestr("pkg/mod.ovx", "# coding: latin-1\nname = 'x'\n")
        z.writestr("pkg/__init__.ovd", "")
    monkeypatch.syspath_prepend(str(archive))
    import importlib
    probe = importlib.import_module("kitbag_zip_probe")
    monkeypatch.delitem(sys.modules, "kitbag_zip_probe")
    loader = probe.__loader__
    assert loader.archive == str(archive)
    return loader


def test_archive_fallback(kb, zip_loader, monkeypatch):
    member = os.path.join(zip_loader.archive, "pkg", "mod.ovx")
    with pytest.raises(FileNotFoundError):
        kb.open_source_file(member)  # the module's own loader has no archive
    monkeypatch.setattr(kb, "__loader__", zip_loader)
    with kb.open_source_file(member) as f:
        assert f.read() == "# coding: latin-1\nname = 'x'\n"
    with kb.open_source_from_loader(zip_loader, member, "ascii", None) as f:
        assert f.encoding == "ascii"
    with pytest.raises(OSError):
        kb.open_source_file(os.path.join(zip_loader.archive, "pkg", "none.ovx"))
    outside = os.path.join(os.path.dirname(zip_loader.archive), "elsewhere.ovx")
    with pytest.raises(FileNotFoundError):
        kb.open_source_file(outside)
    assert kb.path_exists(member) is True
    assert kb.path_exists(os.path.join(zip_loader.archive, "pkg", "none.ovx")) is False
    assert kb.path_exists(outside) is False
    assert kb.is_package_dir(os.path.join(zip_loader.archive, "pkg")) == 1


def test_decode_filename(kb):
    text = "name.ovx"
    assert kb.decode_filename(text) is text
    assert kb.decode_filename("é.ovx".encode(sys.getfilesystemencoding())) == "é.ovx"
    assert kb.decode_filename(b"\xff.ovx") == b"\xff.ovx"
    assert kb.decode_filename(None) is None


def test_encoding_candidates(kb, monkeypatch):
    class Stream:
        def __init__(self, encoding):
            self.encoding = encoding

    default = sys.getdefaultencoding()
    monkeypatch.setattr(sys, "stdout", None)
    monkeypatch.setattr(sys, "stdin", object())
    monkeypatch.setattr(sys, "__stdout__", Stream("cp1252"))
    monkeypatch.setattr(sys, "__stdin__", Stream(default))
    assert kb.get_encoding_candidates() == [default, "cp1252"]
    monkeypatch.setattr(sys, "__stdout__", Stream(default))
    assert kb.get_encoding_candidates() == [default]


def test_endless_stream_without_line_ends_can_be_interrupted():
    import signal
    import subprocess

    # The child takes Ctrl-C as an interactive interpreter does, whatever it
    # inherits: a test process (a pytest-xdist worker, say) may have SIGINT
    # ignored or blocked, and both survive exec.
    child = subprocess.Popen(
        [sys.executable, "-c", "import signal, sys; from Tarnis import Kitbag; "
         "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT}); "
         "signal.signal(signal.SIGINT, signal.default_int_handler); print('ready', flush=True); "
         "Kitbag.open_source_file('/dev/zero')"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)  # well inside the reading loop
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert "KeyboardInterrupt" in err and child.returncode != 0
