"""Test configuration shared by every module's tests.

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

# The reference package (tests/reference) that tests and benchmarks share.
TESTS = str(pathlib.Path(__file__).parent)
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)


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


# --- under CI, a skipped test is a failure ----------------------------------
#
# The tools the tests need are in tools/packages.txt, so under CI (env CI set)
# nothing may skip for want of one.  These reasons are the legitimate ones: the
# test cannot mean anything in this run's configuration.
CI_ALLOWED_SKIP_REASONS = (
    "sanitizer frames outgrow the interpreter's fixed stack margin",
    "the sanitizer runtime needs free descriptors of its own",
    "assertions are off under -O",
)
UNDER_CI = bool(os.environ.get("CI"))
_tests_run = 0


def _skip_reason(report):
    if hasattr(report, "wasxfail"):
        return report.wasxfail
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        reason = longrepr[2]
        return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason
    return str(longrepr)


# Under pytest-xdist the tests run in worker processes: the skip check below runs
# in the worker that made the report, and the count of tests run is kept where
# the reports are logged (the controller, or the one process of a serial run).
@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not UNDER_CI or not report.skipped:
        return
    reason = _skip_reason(report)
    if any(allowed in reason for allowed in CI_ALLOWED_SKIP_REASONS):
        return
    report.outcome = "failed"
    report.longrepr = f"skipped under CI, and the reason is not on the allow-list in tests/conftest.py: {reason}"


def pytest_runtest_logreport(report):
    global _tests_run
    if report.when == "call":
        _tests_run += 1


def pytest_sessionfinish(session, exitstatus):
    # A CI run in which no test ran proves nothing.  (A worker of a parallel run
    # may be given no test; the controller judges the whole run.)
    if hasattr(session.config, "workerinput"):
        return
    if UNDER_CI and _tests_run == 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
