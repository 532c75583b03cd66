#!/usr/bin/env python3
"""Kitbag: memo hit cost of cached_function and cached_method, and OrderedSet add/iterate.

cached_function hits are timed against functools.lru_cache(maxsize=None) and
functools.cache, cached_method hits against a plain-Python method memo with the
same rules, and OrderedSet against a dict used as an ordered set (the usual
pure-interpreter idiom).  Ratios above 1 mean Kitbag is slower.  The method memo's hits are
also counted in instructions under callgrind (set-up subtracted), since timings on a shared
machine swing.
"""
import functools
import sys
import timeit

import instructions

from Tarnis.Kitbag import OrderedSet, cached_function, cached_method


def best(stmt, number, repeat=5):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def report(name, ours, peer, peer_name):
    print(f"{name:40} {ours * 1e9:9.1f} ns   {peer_name} {peer * 1e9:9.1f} ns   ratio {ours / peer:5.2f}")


def bench_function_hits():
    def f(x):
        return x + 1

    kit = cached_function(f)
    lru = functools.lru_cache(maxsize=None)(f)
    cache = functools.cache(f)
    for g in (kit, lru, cache):
        g(7)
    n = 2_000_000
    ours = best(lambda: kit(7), n)
    report("cached_function hit", ours, best(lambda: lru(7), n), "lru_cache")
    report("cached_function hit", ours, best(lambda: cache(7), n), "cache    ")


class PyMemo:
    """The same per-instance memo written in the interpreter's language."""

    def value(self, *args):
        try:
            memo = self.__dict__["__value_cache"]
        except KeyError:
            memo = self.__dict__["__value_cache"] = {}
        if args in memo:
            return memo[args]
        memo[args] = result = args
        return result


class KitMemo:
    value = cached_method(lambda self, *args: args)


def bench_method_hits():
    ours_obj, peer_obj = KitMemo(), PyMemo()
    ours_obj.value(1)
    peer_obj.value(1)
    n = 1_000_000
    report("cached_method hit", best(lambda: ours_obj.value(1), n), best(lambda: peer_obj.value(1), n),
           "Python   ")


def dict_set_add(d, items):
    for e in items:
        if e not in d:
            d[e] = None


def ordered_set_add(s, items):
    add = s.add
    for e in items:
        add(e)


class PyOrderedSet:
    """The same class written in the interpreter's language, for context."""

    def __init__(self, elements=()):
        self._list = []
        self._set = set()
        self.update(elements)

    def update(self, elements):
        for e in elements:
            self.add(e)

    def add(self, e):
        if e not in self._set:
            self._list.append(e)
            self._set.add(e)


def bench_ordered_set():
    items = [i % 5000 for i in range(100_000)]
    ours = best(lambda: ordered_set_add(OrderedSet(), items), 5)
    peer = best(lambda: dict_set_add({}, items), 5)
    report("OrderedSet add (100k, 5k distinct)", ours / len(items), peer / len(items), "dict     ")
    peer = best(lambda: ordered_set_add(PyOrderedSet(), items), 5)
    report("OrderedSet add (100k, 5k distinct)", ours / len(items), peer / len(items), "Python   ")
    ours = best(lambda: OrderedSet(items), 5)
    peer = best(lambda: dict.fromkeys(items), 5)
    report("OrderedSet(iterable) vs dict.fromkeys", ours / len(items), peer / len(items), "dict     ")
    s = OrderedSet(range(100_000))
    d = dict.fromkeys(range(100_000))
    ours = best(lambda: sum(1 for _ in s), 10)
    peer = best(lambda: sum(1 for _ in d), 10)
    report("OrderedSet iterate (100k)", ours / 100_000, peer / 100_000, "dict     ")


def method_hits_once(which, n=100_000):
    """n memo hits through `which` (or none: the set-up alone), for the instruction counts."""
    obj = {"kitbag": KitMemo, "python": PyMemo, "none": PyMemo}[which]()
    obj.value(1)
    if which != "none":
        for _ in range(n):
            obj.value(1)


def print_instruction_counts():
    if not instructions.available():
        print("callgrind: valgrind is not installed")
        return
    counts = instructions.case_counts(__file__, ("kitbag", "python"))
    print("cached_method 100k hits, " + instructions.format_counts(counts, peer="python"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--only":
        method_hits_once(sys.argv[2])
        sys.exit(0)
    bench_function_hits()
    bench_method_hits()
    bench_ordered_set()
    print_instruction_counts()
