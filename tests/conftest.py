"""Test configuration shared by every subsystem's tests.

Our own small versions of the outer compiler's modules (Quelvast, Traskell,
Vostrane, ...) live in tests/standins and are put on the package paths here,
so that the compiled modules find them by their dotted names.
"""

import os
import pathlib
import subprocess
import sys

import pytest

STANDINS = pathlib.Path(__file__).parent / "standins"


def _extend_package_paths():
    import Tarnis.Compiler
    import Tarnis.Varnol

    for package, folder in ((Tarnis.Compiler, "Tarnis/Compiler"), (Tarnis.Varnol, "Tarnis/Varnol")):
        path = str(STANDINS / folder)
        if path not in package.__path__:
            package.__path__.append(path)


_extend_package_paths()


def run_python(code, *args, check=True, env=None):
    """Runs code in a fresh interpreter of the test environment (same paths)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        full_env.update(env)
    prelude = (
        "import Tarnis.Compiler, Tarnis.Varnol\n"
        f"Tarnis.Compiler.__path__.append({str(STANDINS / 'Tarnis/Compiler')!r})\n"
        f"Tarnis.Varnol.__path__.append({str(STANDINS / 'Tarnis/Varnol')!r})\n"
    )
    proc = subprocess.run([sys.executable, *args, "-c", prelude + code], capture_output=True, text=True, env=full_env,
                          timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python_child():
    return run_python
