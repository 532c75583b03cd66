"""Instruction counts under callgrind, printed by the benchmarks beside their timings.

Wall times on a shared machine swing twofold; callgrind counts the instructions a
process runs, which is repeatable for the same binary and input.  A benchmark counts
one of its own cases by running itself again under callgrind with an argument that
selects the case, and subtracts a run that only sets up (see `case_counts`).
"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile


def available():
    return shutil.which("valgrind") is not None


def count(argv, valgrind_args=()):
    """Instructions that callgrind counts for one run of the command `argv` (with callgrind's
    options `valgrind_args`, e.g. a --toggle-collect that counts one function alone)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *valgrind_args, *argv],
                       check=True, capture_output=True)
        for line in out.read_text().splitlines():
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no instruction total in the callgrind output")


def case_counts(script, cases, args=(), option="--only", base="none"):
    """{case: instructions} for each case of `script` run as `script args option case`,
    less the instructions of the run with `option base` (the set-up alone)."""
    def run(case):
        return count([sys.executable, str(script), *args, option, case])
    floor = run(base)
    return {case: run(case) - floor for case in cases}


def format_counts(counts, peer=None):
    """One line: each case's count in millions, and each one's ratio against `peer`."""
    parts = []
    for case, n in counts.items():
        text = f"{case} {n / 1e6:.1f} M"
        if peer is not None and case != peer and n:
            text += f" ({counts[peer] / n:.2f}x of {peer})"
        parts.append(text)
    return "callgrind instructions: " + ", ".join(parts)


def bench_arguments(cases, add_arguments=None):
    """The arguments of a benchmark with callgrind cases: `--only CASE` runs that case alone and
    ends the process (the run that `case_counts` counts); `--no-counts` leaves the counts out.
    `cases` maps each case's name to what runs it, or is one function given the name.
    `add_arguments(parser)` adds the benchmark's own."""
    parser = argparse.ArgumentParser()
    named = isinstance(cases, dict)
    parser.add_argument("--only", choices=sorted(cases) if named else None, help=argparse.SUPPRESS)  # one callgrind run
    parser.add_argument("--no-counts", action="store_true", help="timings only")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    if args.only:
        cases[args.only]() if named else cases(args.only)
        sys.exit(0)
    return args
