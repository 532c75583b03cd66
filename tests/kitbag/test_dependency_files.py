# Dependency files: the rule format, and GNU make reading back exactly the paths given, hostile names included.
import os
import shutil
import subprocess
import time

import pytest

needs_make = pytest.mark.skipif(shutil.which("make") is None, reason="GNU make is not installed")


def test_format(kb, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "build").mkdir()
    kb.write_depfile("build/mod.c", "src/mod.ovx", ["src/mod.ovx", str(tmp_path / "src" / "other.ovd")])
    assert (tmp_path / "build/mod.c.dep").read_text() == "build/mod.c: \\\n  src/mod.ovx \\\n  src/other.ovd\n"
    kb.write_depfile(target="build/mod.c", source="x", dependencies=iter(()))
    assert (tmp_path / "build/mod.c.dep").read_text() == "build/mod.c: \\\n  \n"
    with pytest.raises(FileNotFoundError):
        kb.write_depfile("missing/mod.c", "x", [])


def test_blanks_are_escaped_in_target_and_prerequisites(kb, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    kb.write_depfile("my mod.c", "x", ["src/my file.ovd", "a$b#c"])
    assert (tmp_path / "my mod.c.dep").read_text() == "my\\ mod.c: \\\n  src/my\\ file.ovd \\\n  a$$b\\#c\n"


@pytest.mark.parametrize("name", ["a\nb", "a\rb", "a;rm -rf x"])
def test_names_make_cannot_express_are_refused(kb, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "mod.c.dep").write_text("old rule\n")
    with pytest.raises(ValueError, match="cannot be written to a make dependency file"):
        kb.write_depfile("mod.c", "x", ["fine.ovx", name])
    with pytest.raises(ValueError):
        kb.write_depfile(name, "x", ["fine.ovx"])
    assert (tmp_path / "mod.c.dep").read_text() == "old rule\n"


def test_refused_only_where_make_has_no_form(kb, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError):
        kb.write_depfile("a\tb.c", "x", [])  # a tab in the target
    with pytest.raises(ValueError):
        kb.write_depfile("t.c", "x", ["ends-with\\"])  # a backslash ending the last line
    kb.write_depfile("t.c", "x", ["ends-with\\", "last"])
    kb.write_depfile("t.c", "x", ["a\tb"])


HOSTILE = [
    "a b", "a\tb", "a  b", "a$b", "$(shell touch PWNED)", "${shell touch PWNED}", "`touch PWNED`", "a#b", "a:b",
    "a%b", "%", "a|b", "|", "a*b", "a?b", "a[x]b", "a=b", "x = y", "x~", "a\\b", "a\\ b",
    "a\\#b", "a\\*b", "a\\\\*b", "a\\\\ b", "ab\\", "a(b)", "lib(member.o)", "a,b", "a'\"b", "a&b", "a\\$b", "é ü",
    "-rf", "a]b", "a{b}", "a!b", "a^b", "a@b", "a<b>", "a\\%b", "a\\|b", "a\\=b", "a\vb", "a\fb", "sub dir/x:y#z",
]


def make_database(folder, target):
    """What GNU make reads from the included dependency file: the rule line of the target and every file."""
    (folder / "Makefile").write_text(f"include {os.path.basename(target)}.dep\n__kitbag_none:\n\t@:\n")
    env = dict(os.environ, HOME="/kitbag-home")
    proc = subprocess.run(["make", "-pn", "-C", str(folder), "__kitbag_none"], capture_output=True, text=True,
                          env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    files = {lines[i + 1] for i, line in enumerate(lines[:-1]) if line == "# Not a target:"}
    return lines, files


@needs_make
@pytest.mark.parametrize("hostile", HOSTILE)
def test_make_reads_the_exact_paths(kb, tmp_path, monkeypatch, hostile):
    monkeypatch.chdir(tmp_path)
    deps = ["before.ovx", hostile, "after.ovx"]
    for path in deps + [hostile + ".c"]:
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        (tmp_path / path).touch()
    (tmp_path / "a" "xb").touch()  # a name a wildcard would also match
    rules = [("mod.c", deps)]
    if "\t" not in hostile:  # refused in a target
        rules.append((hostile + ".c", ["src.ovx"]))
    if not hostile.endswith("\\"):  # refused at the end of the last line
        rules.append(("last.c", ["x.ovx", hostile]))
    for target, prerequisites in rules:
        kb.write_depfile(target, "src.ovx", prerequisites)
        shutil.copy(target + ".dep", "rule.dep")
        lines, files = make_database(tmp_path, "rule")
        assert target + ": " + " ".join(prerequisites) in lines
        for p in prerequisites:
            assert p + ":" in files
    assert not (tmp_path / "PWNED").exists()


@needs_make
def test_make_reads_absolute_paths_for_names_starting_with_a_tilde(kb, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "~").mkdir()
    kb.write_depfile("mod.c", "x", ["~/inc.ovd", "~", "~root"])
    shutil.copy("mod.c.dep", "rule.dep")
    lines, files = make_database(tmp_path, "rule")
    assert f"mod.c: {tmp_path}/~/inc.ovd {tmp_path}/~ {tmp_path}/~root" in lines
    kb.write_depfile("~x.c", "x", ["y"])
    shutil.copy("~x.c.dep", "rule.dep")
    lines, files = make_database(tmp_path, "rule")
    assert f"{tmp_path}/~x.c: y" in lines


def test_file_newer_than(kb, tmp_path):
    f = tmp_path / "f"
    f.touch()
    os.utime(f, (1000, 2000))
    assert kb.file_newer_than(str(f), 2000) is False
    assert kb.file_newer_than(str(f), 1999.5) is True
    with pytest.raises(FileNotFoundError):
        kb.file_newer_than(str(tmp_path / "missing"), 0)


def test_copy_file_to_dir_if_newer(kb, tmp_path):
    source = tmp_path / "src.h"
    source.write_text("one")
    os.utime(source, (1000, 2000))
    dest = tmp_path / "a" / "b"
    kb.copy_file_to_dir_if_newer(str(source), str(dest))
    copied = dest / "src.h"
    assert copied.read_text() == "one" and os.stat(copied).st_mtime == 2000
    source.write_text("two")
    os.utime(source, (1000, 2000))  # same time: no copy
    kb.copy_file_to_dir_if_newer(sourcefile=str(source), destdir=str(dest))
    assert copied.read_text() == "one"
    os.utime(source, (1000, 3000))
    kb.copy_file_to_dir_if_newer(str(source), str(dest))
    assert copied.read_text() == "two" and os.stat(copied).st_mtime == 3000
    with pytest.raises(FileNotFoundError):
        kb.copy_file_to_dir_if_newer(str(tmp_path / "missing"), str(dest))
