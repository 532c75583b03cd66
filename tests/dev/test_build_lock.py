"""The build lock of ./dev: commands with nothing to build run side by side; a
command that must wait says once which command holds the lock.

Most cases run a copy of ./dev in a folder of its own, whose build folder holds a
build file of the test's making, so that the lock and the dry run are the test's
alone.  One case runs the checkout's own ./dev, inside the build root and through
tools/buildroot, beside whatever holds the real lock (under CI: the ./dev test that
runs this test).
"""
import fcntl
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]

# Each child marks that it started, then waits until the other one has: if one
# waited for the other's lock, neither would finish.  The deadline only ends a
# deadlocked run.
MEET = """
import pathlib, sys, time
folder, me, other = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
(folder / me).touch()
deadline = time.monotonic() + 120
while not (folder / other).exists():
    if time.monotonic() > deadline:
        sys.exit(me + ": the other command never started")
    time.sleep(0.05)
print(me, "met", other)
"""

# What ./dev reads of a configured build folder's cache.
CACHE = "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nTARNIS_SANITIZE:BOOL=OFF\n"

BUILD_FILE = "rule make\n  command = echo built >> $out\nbuild {out}: make {src}\n"


class Sandbox:
    """A copy of ./dev with a build folder of its own (build/release)."""

    def __init__(self, root):
        self.top = root
        shutil.copy(TOP / "dev", root / "dev")
        self.build = root / "build" / "release"
        self.build.mkdir(parents=True)
        (self.build / "CMakeCache.txt").write_text(CACHE)
        (root / "input").write_text("x")
        self.write_build_file()
        subprocess.run(["ninja", "-C", str(self.build)], check=True, capture_output=True)  # nothing left to build
        self.env = {k: v for k, v in os.environ.items() if k not in ("TARNIS_BUILD_NAME", "TARNIS_BUILD_LOCK_HELD")}
        self.env["TARNIS_IN_ENV"] = "1"  # already in the environment ./dev would enter

    def write_build_file(self):
        (self.build / "build.ninja").write_text(BUILD_FILE.format(out="output", src=self.top / "input"))

    def make_work(self):
        later = (self.build / "output").stat().st_mtime + 100
        os.utime(self.top / "input", (later, later))

    def start(self, *args):
        return subprocess.Popen([str(self.top / "dev"), *map(str, args)], cwd=self.top, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def hold(self, mode, command):
        """Takes the lock as another command would, with its holder record."""
        holders = self.build / ".build-lock.holders"
        holders.mkdir(exist_ok=True)
        lock = open(self.build / ".build-lock", "a")
        fcntl.flock(lock, fcntl.LOCK_EX if mode == "building" else fcntl.LOCK_SH)
        with open(f"/proc/{os.getpid()}/stat") as f:
            start = f.read().rsplit(") ", 1)[1].split()[19]
        (holders / str(os.getpid())).write_text(f"{start} {mode} {command}\n")
        return lock


@pytest.fixture
def sandbox(tmp_path):
    root = tmp_path / "checkout"
    root.mkdir()
    return Sandbox(root)


def finish(proc):
    out, err = proc.communicate(timeout=180)
    assert proc.returncode == 0, err
    return out, err


def wait_for_line(proc, text):
    """Reads the child's standard error until a line holding `text`; returns that line."""
    for line in proc.stderr:
        if text in line:
            return line
    pytest.fail(f"the command ended without saying {text!r}")


def test_two_runs_with_nothing_to_build_run_side_by_side(sandbox, tmp_path):
    meet = tmp_path / "meet"
    meet.mkdir()
    a = sandbox.start("run", sys.executable, "-c", MEET, meet, "a", "b")
    b = sandbox.start("run", sys.executable, "-c", MEET, meet, "b", "a")
    assert finish(a)[0] == "a met b\n"
    assert finish(b)[0] == "b met a\n"


def test_runs_beside_a_command_that_holds_the_lock_shared(sandbox):
    with sandbox.hold("using", "./dev bench harrow"):
        out, err = finish(sandbox.start("run", "echo", "ran"))
    assert out == "ran\n" and "waiting" not in err


def test_run_waits_for_a_build_and_names_it_once(sandbox):
    lock = sandbox.hold("building", "./dev build --sanitize")
    run = sandbox.start("run", "echo", "ran")
    line = wait_for_line(run, "waiting for the build lock")
    assert f"pid {os.getpid()} (building) ./dev build --sanitize" in line
    lock.close()
    out, err = finish(run)
    assert out == "ran\n" and "waiting" not in err


def test_build_with_work_waits_for_users_then_builds(sandbox):
    sandbox.make_work()
    lock = sandbox.hold("using", "./dev test -q")
    build = sandbox.start("build")
    line = wait_for_line(build, "waiting for the build lock")
    assert f"pid {os.getpid()} (using) ./dev test -q" in line
    lock.close()
    out, err = finish(build)
    assert "waiting" not in err
    assert (sandbox.build / "output").read_text() == "built\nbuilt\n"  # built again


def test_a_command_started_under_the_lock_does_not_wait_for_its_caller(sandbox):
    sandbox.make_work()
    with sandbox.hold("using", "./dev test -q"):
        sandbox.env["TARNIS_BUILD_LOCK_HELD"] = str(sandbox.build)
        out, err = finish(sandbox.start("run", "echo", "ran"))
    assert out == "ran\n"
    assert "going on with what was built" in err and "waiting" not in err


def test_holders_that_ended_are_not_named(sandbox):
    holders = sandbox.build / ".build-lock.holders"
    holders.mkdir()
    (holders / "999999999").write_text("1 building ./dev build\n")
    lock = sandbox.hold("building", "./dev build")
    run = sandbox.start("run", "true")
    line = wait_for_line(run, "waiting for the build lock")
    lock.close()
    finish(run)
    assert "999999999" not in line and f"pid {os.getpid()}" in line
    assert not (holders / "999999999").exists()


@pytest.mark.parametrize("through_root", [False, True], ids=["inside the build root", "through tools/buildroot"])
def test_checkout_runs_side_by_side(tmp_path, through_root):
    """The checkout's own ./dev, twice at once, beside the command that runs this test."""
    if not os.environ.get("TARNIS_BUILD_DIR"):
        pytest.skip("needs a build made by ./dev (run the tests through ./dev test)")
    env = dict(os.environ)
    if through_root:
        env.pop("TARNIS_IN_ENV", None)
    variant = ["--sanitize"] if os.environ.get("TARNIS_SANITIZED") else []
    children = [subprocess.Popen([str(TOP / "dev"), "run", *variant, "python3", "-c", MEET, str(tmp_path), me, other],
                                 cwd=TOP, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for me, other in (("a", "b"), ("b", "a"))]
    for child, me, other in zip(children, "ab", "ba"):
        out, _ = finish(child)
        assert out.endswith(f"{me} met {other}\n")
