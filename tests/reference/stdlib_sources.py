"""The standard-library sources the flow-analysis tests and benchmarks run over.

Every `.py` file of the interpreter's standard library outside site-packages, the test
packages and caches, grouped by the first letter of its top-level name (the shards of
the tests); `source_of` gives a file's text, or None for the files kept deliberately
broken.
"""

import ast
import pathlib
import sysconfig

STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])


def stdlib_files():
    skip_parts = {"site-packages", "test", "tests", "idle_test", "__pycache__"}
    return sorted(p for p in STDLIB.rglob("*.py") if not skip_parts & set(p.relative_to(STDLIB).parts))


def groups():
    by_group = {}
    for path in stdlib_files():
        by_group.setdefault(path.relative_to(STDLIB).parts[0].removesuffix(".py")[:1], []).append(path)
    return by_group


def source_of(path):
    try:
        text = path.read_text(encoding="utf-8")
        ast.parse(text)
    except (SyntaxError, UnicodeDecodeError, ValueError):
        return None  # files kept deliberately broken (lib2to3 data and the like)
    return text
