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


def callgrind_lines(argv, valgrind_args=()):
    """The lines of callgrind's output for one run of the command `argv` (with callgrind's options
    `valgrind_args`, e.g. a --toggle-collect that counts one function alone)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *valgrind_args, *argv],
                       check=True, capture_output=True)
        return out.read_text().splitlines()


def count(argv, valgrind_args=()):
    """Instructions that callgrind counts for one run of the command `argv` (options as callgrind_lines)."""
    for line in callgrind_lines(argv, valgrind_args):
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError("no instruction total in the callgrind output")


# Where the extension modules and programs this tree builds are loaded from.
BUILD = pathlib.Path(__file__).resolve().parents[1] / "build"


def per_object(argv, valgrind_args=()):
    """{object file: instructions} for one run of `argv` (callgrind's options as callgrind_lines):
    callgrind's self cost of every function, summed by the object file its code lies in (code
    inlined from a header counts where it was inlined).  The values add up to the run's total."""
    names, costs, current, skip = {}, {}, "?", False
    for line in callgrind_lines(argv, valgrind_args):
        if line.startswith(("ob=", "cob=")):  # the two share one table of compressed names
            ref, _, name = line.partition("=")[2].partition(" ")
            if name:
                names[ref] = name
            if line.startswith("ob="):
                current = names.get(ref, ref)
        elif line.startswith("calls="):
            skip = True  # the next cost line is the call's inclusive cost, counted in the callee
        elif line[:1].isdigit() or line[:1] in "+-*":
            if skip:
                skip = False
                continue
            fields = line.split()
            if len(fields) > 1:
                costs[current] = costs.get(current, 0) + int(fields[1])
    return costs


def own_and_rest(costs):
    """(instructions in the code this tree builds, instructions in the interpreter and the libraries)."""
    own = sum(n for name, n in costs.items() if name.startswith(str(BUILD)))
    return own, sum(costs.values()) - own


def case_splits(script, cases, args=(), option="--only", base="none"):
    """{case: (own, rest)} as own_and_rest divides each case of `script` run as `script args option case`,
    less the run with `option base`; own + rest is the case's count as case_counts gives it."""
    def run(case):
        return own_and_rest(per_object([sys.executable, str(script), *args, option, case]))
    own0, rest0 = run(base)
    return {case: (own - own0, rest - rest0) for case in cases for own, rest in [run(case)]}


def totals(splits):
    """{case: instructions} of case_splits' result."""
    return {case: own + rest for case, (own, rest) in splits.items()}


def format_bound(own, rest, peer):
    """One line: how a case's instructions divide between our code and the interpreter's, and the
    ratio against `peer` that the case would reach if our own code ran no instruction at all."""
    return (f"of ours, {own / 1e6:.1f} M in our modules' own code, {rest / 1e6:.1f} M in the interpreter "
            f"and the C library: even with our code at no cost, {peer / rest:.2f}x of the model")


def format_shared(what, shared, ours, peer):
    """One line: the instructions both sides share (`what` they are), what each side runs beyond them, and
    the ratio against `peer` that ours would reach if the rest of ours cost nothing."""
    return (f"of which both share {shared / 1e6:.1f} M ({what}); ours beyond that {(ours - shared) / 1e6:.1f} M, "
            f"the model's {(peer - shared) / 1e6:.1f} M: even with the rest of ours at no cost, {peer / shared:.2f}x")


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
