# Versioned declaration files, hexadecimal version strings and the version report.
import os
import platform
import sys

import pytest


def make(tmp_path, *names):
    for name in names:
        (tmp_path / name).touch()
    return str(tmp_path)


@pytest.mark.parametrize("names, expected", [
    (["lib.ovd", "lib.tarnis-29.ovd", "lib.tarnis-30.ovd", "lib.tarnis-31.ovd"], "lib.tarnis-30.ovd"),
    (["lib.ovd", "lib.tarnis-31.ovd"], "lib.ovd"),
    (["lib.tarnis-31.ovd"], None),
    (["lib.ovd", "lib.tarnis-3x.ovd", "lib.tarnis-20.x.ovd"], "lib.ovd"),
    (["lib.tarnis-030.ovd", "lib.tarnis-0.ovd"], "lib.tarnis-030.ovd"),
    (["lib.ovd", "lib.tarnis-0.ovd"], "lib.tarnis-0.ovd"),
])
def test_find_versioned_file(kb, tmp_path, names, expected):
    d = make(tmp_path, *names)
    result = kb.find_versioned_file(d, "lib", ".ovd", 30)
    assert result == (os.path.join(d, expected) if expected else None)


def test_find_versioned_file_details(kb, tmp_path):
    d = make(tmp_path, "lib", "lib.tarnis-30.ovd", "[x].tarnis-20.ovd")
    assert kb.find_versioned_file(d, "lib", "", 30) == os.path.join(d, "lib.tarnis-30.ovd")
    assert kb.find_versioned_file(d, "[x]", ".ovd") == os.path.join(d, "[x].tarnis-20.ovd")  # default 33
    assert kb.find_versioned_file.uncached.__defaults__ == (33,)
    with pytest.raises(AssertionError):
        kb.find_versioned_file(d, "lib", "ovd")


@pytest.mark.parametrize("version, expected", [
    ("4.3a1", "0x040300A1"), ("1.2.3", "0x010203F0"), ("1.2rc3", "0x010200C3"), ("3.1.0b2", "0x030100B2"),
    ("3a1", "0x030000A1"), ("2", "0x020000F0"), ("3.0.dev1", "0x030000F0"), ("1.2.post1", "0x010200F0"),
    ("1.2.3.4", "0x010203F4"), ("1.2.3.4.5", "0x010203F4"), ("1.300", "0x022C00F0"), ("4.3a17", "0x040300B1"),
])
def test_build_hex_version(kb, version, expected):
    assert kb.build_hex_version(version) == expected


@pytest.mark.parametrize("version", ["", "a1", "1-2", "1..2"])
def test_build_hex_version_errors(kb, version):
    with pytest.raises(ValueError):
        kb.build_hex_version(version)


def test_build_hex_version_matches_the_interpreter(kb):
    version = platform.python_version()  # e.g. 3.14.0 or 3.14.0rc2
    assert int(kb.build_hex_version(version), 16) == sys.hexversion


PRINT_CHILD = "from Tarnis import Kitbag; Kitbag.print_version()"


def test_print_version(tmp_path, python_child):
    import subprocess
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out, err = tmp_path / "out.txt", tmp_path / "err.txt"
    with open(out, "w") as o, open(err, "w") as e:
        subprocess.run([sys.executable, "-c", PRINT_CHILD], stdout=o, stderr=e, env=env, check=True)
    assert out.read_text() == err.read_text() == "Tarnis version 3.3.1\n"
    with open(out, "w") as o:
        subprocess.run([sys.executable, "-c", PRINT_CHILD], stdout=o, stderr=o, env=env, check=True)
    assert out.read_text() == "Tarnis version 3.3.1\n"
