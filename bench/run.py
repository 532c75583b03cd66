"""Runs every benchmark script bench/*/bench_*.py (or those named on the command line)."""

import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
# The benchmarks import the reference code they share with the tests (tests/reference).
TESTS = HERE.parent / "tests"


def main(names):
    scripts = sorted(HERE.glob("*/bench_*.py"))
    if names:
        scripts = [s for s in scripts if any(n in str(s) for n in names)]
    env = dict(os.environ)
    # ... and bench/instructions.py, the shared callgrind counter.
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(TESTS), str(HERE), env.get("PYTHONPATH")) if p)
    failed = 0
    for script in scripts:
        print(f"== {script.relative_to(HERE)}", flush=True)
        rc = subprocess.call([sys.executable, str(script)], env=env)
        if rc:
            failed += 1
            print(f"   (exit status {rc})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
