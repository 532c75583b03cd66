#!/usr/bin/env python3
"""The flow-analysis pass over the whole standard library, against its pure-Python model.

Every standard-library file the stdlib tests run over is converted by the tree converter
(reference.flow_tree) twice, once per side, outside the timing; then the pass and the
model (reference.flow_python: the same handlers, blocks and edges, definitions numbered,
reaching sets solved on interpreter integers by sweeping all blocks until nothing changes,
the same flags, summaries and messages, "Unused result" and "Unused argument value"
included, each reported through the errors module as the pass reports it; like the pass, it
writes each child's result back to its parent after visiting a node's children and reads the
`control_flow.dot_output` directive wherever the pass marks a position;
tests/riverine/test_pass_model_agreement.py holds the two to the same results)
each analyse their own trees with every warning on.  A group of files is converted, timed
and dropped before the next, so each side runs with only its own trees alive (the sides
take turns at going first).  The two
sides' message counts are compared per group.  Printed: per side the seconds over the
whole library, and the ratio (goal: the model 5x or more slower than ours).  Then
callgrind's instruction counts of a representative subset (SUBSET) per side
(--only ours / --only peer; the counts leave out the imports and the conversion), and how ours
divide between our modules' own code and the interpreter with the C library (the records, sets
and attributes the pass leaves, and the collector), with the ratio that would follow if our own
code ran no instruction.
"""
import gc
import pathlib
import sys
import time

import Tarnis.Compiler

import reference.flow_python as flow_python  # noqa: E402  (bench/run.py puts tests/ on the path)

Tarnis.Compiler.__path__.append(str(pathlib.Path(flow_python.__file__).parents[1] / "standins" / "Tarnis" / "Compiler"))

import Tarnis.Compiler.Riverine as R  # noqa: E402
from reference.flow_tree import Converter  # noqa: E402
from reference.stdlib_sources import STDLIB, groups, source_of  # noqa: E402

from Tarnis.Compiler import Vostrane  # noqa: E402

import instructions  # noqa: E402  (bench/ is on the path as well)
from model_messages import Reported  # noqa: E402  (beside this script)

DIRECTIVES = {"warn.unused": True, "warn.maybe_uninitialized": True, "warn.unused_result": True,
              "warn.unused_arg": True}
# The files whose instructions callgrind counts: plain code, classes, comprehensions, try/with, match.
SUBSET = ["textwrap.py", "json/decoder.py", "shlex.py", "ast.py", "symtable.py"]


def convert(paths):
    """The converted modules of the files (functions one by one where a module uses a construct without
    a handler)."""
    modules = []
    for path in paths:
        text = source_of(path)
        if text is None:
            continue
        try:
            modules.append(Converter(text, str(path)).module(DIRECTIVES))
        except NotImplementedError:
            modules += [m for _, m in Converter(text, str(path)).functions(DIRECTIVES) if not isinstance(m, Exception)]
    return modules


def run_ours(modules):
    messages = 0
    for module in modules:
        R.ControlFlowAnalysis(None)(module)
        messages += len(Vostrane.issued)
        Vostrane.issued.clear()
    return messages


def run_peer(modules):
    messages = 0
    for module in modules:
        model = flow_python.PythonFlowAnalysis()
        model.messages = Reported()
        model(module)
        messages += len(model.messages)
        Vostrane.issued.clear()
    return messages


def timed(run, paths):
    modules = convert(paths)
    gc.collect()
    begin = time.perf_counter()
    messages = run(modules)
    spent = time.perf_counter() - begin
    return spent, messages, len(modules)


def only(case):
    """One case for callgrind: ours, peer, or none (the imports and the conversion alone)."""
    modules = convert([STDLIB / name for name in SUBSET])
    if case == "ours":
        run_ours(modules)
    elif case == "peer":
        run_peer(modules)


def main(counts):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20_000))  # the model recurses along the trees
    ours_total = peer_total = 0.0
    files = modules = 0
    print(f"{'group':>5} {'files':>6} {'ours s':>8} {'model s':>8} {'ratio':>7}")
    for i, (group, paths) in enumerate(sorted(groups().items())):
        if i % 2:  # the side that runs second finds the other's garbage collected: take turns
            peer, peer_messages, _ = timed(run_peer, paths)
            ours, our_messages, n = timed(run_ours, paths)
        else:
            ours, our_messages, n = timed(run_ours, paths)
            peer, peer_messages, _ = timed(run_peer, paths)
        if our_messages != peer_messages:
            raise SystemExit(f"group {group}: {our_messages} messages from ours, {peer_messages} from the model")
        ours_total += ours
        peer_total += peer
        files += len(paths)
        modules += n
        print(f"{group:>5} {len(paths):>6} {ours:>8.3f} {peer:>8.3f} {peer / ours:>6.1f}x", flush=True)
    print(f"standard library, {files} files ({modules} modules analysed): ours {ours_total:.2f} s, "
          f"model {peer_total:.2f} s, model/ours {peer_total / ours_total:.2f}x", flush=True)
    if counts and instructions.available():
        splits = instructions.case_splits(__file__, ["peer", "ours"])
        n = instructions.totals(splits)
        print(f"   on {', '.join(SUBSET)}: " + instructions.format_counts(n, peer="peer"), flush=True)
        print(f"   {instructions.format_bound(*splits['ours'], n['peer'])}", flush=True)


if __name__ == "__main__":
    args = instructions.bench_arguments(only)
    main(counts=not args.no_counts)
