#!/usr/bin/env python3
"""Building a fused-function node for 2 to 64 permutations, against the floor of as many copy.deepcopy calls.

The source is a def function of one fused argument (as many specific types as permutations) and a body of
a few hundred statement nodes.  The node's own work per permutation is one deep copy of that function plus
the specialisation steps; the model is the library's copy.deepcopy of the same function, as many times,
without the steps.  The node's copy gives what copy.deepcopy gives (tests/merrow/test_deep_copy.py) and
honours a replaced copy.deepcopy.  The dispatcher is left out (a node class whose dispatcher maker returns
at once): its text generation is measured on its own.  The ratio is the model's time over the node's (above
1: the node is faster); callgrind counts of one build of 16 permutations follow.
"""
import copy
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve()
TESTS = HERE.parents[2] / "tests"
sys.path.insert(0, str(TESTS))

import Tarnis.Compiler  # noqa: E402

Tarnis.Compiler.__path__.append(str(TESTS / "standins" / "Tarnis" / "Compiler"))

from Tarnis.Compiler import Kandrel, Tulvane  # noqa: E402
from Tarnis.Compiler.Merrow import FusedCFuncDefNode  # noqa: E402
from reference.merrow_outer import Scope, argument, def_function, pos  # noqa: E402
import instructions  # noqa: E402  (bench/run.py puts bench/ on the path)

BODY_STATEMENTS = 300
REPEATS = 5


class Node(FusedCFuncDefNode):
    def make_fused_cpdef(self, orig_py_func, env, is_def):
        return None


def source_function(permutations):
    specific = [Kandrel.SpecificType(f"t{i}", "int", is_int=True, rank=i) for i in range(permutations)]
    fused = Kandrel.FusedType(specific, name="many")
    scope = Scope()
    body = Tulvane.StatListNode(pos(2), stats=[Tulvane.RecordingStatNode(pos(3 + i), label=f"s{i}")
                                               for i in range(BODY_STATEMENTS)])
    source = def_function(scope, [argument("x", fused), argument("n", Kandrel.c_long_type)], body=body)
    return source, scope


def best_of(permutations, run):
    """The best time of run(source, scope) over fresh sources (made outside the timing)."""
    times = []
    for _ in range(REPEATS):
        source, scope = source_function(permutations)
        start = time.perf_counter()
        run(source, scope)
        times.append(time.perf_counter() - start)
    return min(times)


def floor(permutations):
    def run(source, scope):
        for _ in range(permutations):
            copy.deepcopy(source)
    return run


COUNTED = 16
CASES = {
    "node": lambda: Node(*source_function(COUNTED)),
    "deepcopy": lambda: floor(COUNTED)(*source_function(COUNTED)),
    "none": lambda: source_function(COUNTED),
}


def main():
    args = instructions.bench_arguments(CASES)
    print(f"{'permutations':>12} {'node (ms)':>10} {'deepcopy (ms)':>14} {'ratio':>6}")
    for permutations in (2, 4, 8, 16, 32, 64):
        node_time, copy_time = best_of(permutations, Node), best_of(permutations, floor(permutations))
        print(f"{permutations:>12} {node_time * 1e3:>10.2f} {copy_time * 1e3:>14.2f} {copy_time / node_time:>6.2f}")
    if args.no_counts:
        return

    if not instructions.available():
        print("callgrind instructions: valgrind not installed")
        return
    counts = instructions.case_counts(HERE, ["node", "deepcopy"])
    print(f"{COUNTED} permutations, " + instructions.format_counts(counts, peer="deepcopy"))


if __name__ == "__main__":
    main()
