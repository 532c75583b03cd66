"""The self-test program of a C++ core: the one the build made, else one compiled here."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]


def selftest_program(tmp_path_factory, env_var, name, sources):
    """The program named by $env_var (./dev sets it), else `sources` (paths from the
    top of the checkout) compiled with g++, each source's folder on the include path."""
    given = os.environ.get(env_var)
    if given:
        return given
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    paths = [TOP / s for s in sources]
    includes = [f"-I{d}" for d in dict.fromkeys(str(p.parent) for p in paths)]
    exe = tmp_path_factory.mktemp(name) / name
    subprocess.run([cxx, "-std=c++20", "-O2", *includes, "-o", str(exe), *map(str, paths)], check=True)
    return str(exe)
