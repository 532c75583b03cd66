# Package directories, package roots, module-name checks and suffix replacement.
import os
import sys

import pytest


@pytest.fixture
def tree(tmp_path):
    """/src/pkg/sub/mod.ovx with marker files in pkg and sub, none in src."""
    sub = tmp_path / "src" / "pkg" / "sub"
    sub.mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "__init__.py").touch()
    (sub / "__init__.ovd").touch()
    (sub / "mod.ovx").touch()
    (tmp_path / "src" / "plain").mkdir()
    return tmp_path


def test_package_markers(kb, tree):
    sub = str(tree / "src" / "pkg" / "sub")
    assert kb.is_package_dir(sub) == 1 and kb.contains_init(sub) == 1
    assert kb.is_package_dir(str(tree / "src")) is None
    assert kb.contains_init(str(tree / "src")) is None
    assert kb.path_exists(str(tree / "nothing")) is False


def test_find_root_package_dir(kb, tree, monkeypatch):
    src = str(tree / "src")
    assert kb.find_root_package_dir(os.path.join(src, "pkg", "sub", "mod.ovx")) == src
    assert kb.find_root_package_dir(os.path.join(src, "plain", "x.ovx")) == os.path.join(src, "plain")
    monkeypatch.chdir(tree / "src" / "pkg")
    assert kb.find_root_package_dir("mod.ovx") == ""
    assert kb.find_root_package_dir("/") == "/"


def test_memoised_answers_until_cleared(kb, tree):
    plain = str(tree / "src" / "plain")
    assert kb.is_package_dir(plain) is None
    (tree / "src" / "plain" / "__init__.ovx").touch()
    assert kb.is_package_dir(plain) is None  # still the memoised answer
    assert kb.contains_init.uncached(plain) is None  # it asks the memoised path_exists
    assert kb.path_exists.uncached(os.path.join(plain, "__init__.ovx")) is True
    kb.clear_function_caches()
    assert kb.is_package_dir(plain) == 1
    with pytest.raises(TypeError):
        kb.check_package_dir(plain, ["a"])


def test_functions_meet_each_other_through_the_module(kb, tree, monkeypatch):
    monkeypatch.setattr(kb, "PACKAGE_FILES", ("marker",))
    (tree / "src" / "plain" / "marker").touch()
    assert kb.is_package_dir(str(tree / "src" / "plain")) == 1
    assert kb.is_package_dir(str(tree / "src" / "pkg")) is None


def test_check_package_dir(kb, tree):
    src = str(tree / "src")
    assert kb.check_package_dir(src, ("plain",)) == (os.path.join(src, "plain"), True)
    assert kb.check_package_dir(src, ("pkg", "sub")) == (os.path.join(src, "pkg", "sub"), False)
    assert kb.check_package_dir(dir_path=src, package_names=()) == (src, True)


@pytest.mark.parametrize("depth", [20_000, 400_000])
def test_deep_paths_end_in_recursion_error(kb, monkeypatch, depth):
    monkeypatch.setattr(kb, "is_package_dir", lambda d: 1)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10 ** 6)
    try:
        with pytest.raises(RecursionError):
            kb.find_root_package_dir("a/" * depth + "f.ovx")
    finally:
        sys.setrecursionlimit(old)
    assert kb.find_root_package_dir("a/" * 900 + "f.ovx") == ""  # deep, but within the bound


@pytest.mark.parametrize("path, suffix, expected", [
    ("dir.d/file", ".c", "dir.d/file.c"),
    ("a/mod.tar.gz", ".c", "a/mod.tar.c"),
    ("a/.hidden", ".c", "a/.hidden.c"),
    ("mod.ovx", "", "mod"),
])
def test_replace_suffix(kb, path, suffix, expected):
    assert kb.replace_suffix(path, suffix) == expected
    with pytest.raises(TypeError):
        kb.replace_suffix(b"x.ovx", ".c")


@pytest.mark.parametrize("name, forbidden", [
    ("tarnis", True), ("tarnis.foo", True), ("Tarnis", False), ("tarnisx", False),
    ("tarnis_util", False), ("mypkg.tarnis", False),
])
def test_forbidden_module_names(kb, name, forbidden):
    if forbidden:
        with pytest.raises(ValueError, match="^tarnis is a special module, cannot be used as a module name$"):
            kb.raise_error_if_module_name_forbidden(name)
    else:
        assert kb.raise_error_if_module_name_forbidden(name) is None
