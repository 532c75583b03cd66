"""load_cached's remembered hits against the look-up they stand for: `cache[(name, file, cls)]`, a miss loading
and storing.  Keys that compare through interpreter code (a str subclass whose __eq__ changes its answer), any
change of the cache dict, and changes of the keyword default are made between calls and during them."""

import random

import pytest

from Tarnis.Compiler import Code

from test_utility_parser import files  # noqa: F401  (fixture)

CACHE = "_UtilityCodeBase__cache"
LIBRARY = "///// A /////\nint a;\n///// B /////\nint b;\n"


class Fickle(str):
    """A name whose equality with other texts can be switched off without any dict changing."""
    equal = True

    def __eq__(self, other):
        return Fickle.equal and str.__eq__(self, other)

    __hash__ = str.__hash__


def test_a_hit_is_returned_only_while_the_cache_holds_the_key(files):
    path = files(LIBRARY.splitlines(True))
    cache = {}
    Fickle.equal = True
    stored = Code.UtilityCode.load_cached(Fickle("B"), path, _UtilityCodeBase__cache=cache)
    assert Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache) is stored
    assert Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache) is stored
    Fickle.equal = False
    with pytest.raises(KeyError):
        cache["B", path, Code.UtilityCode]
    fresh = Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache)
    assert fresh is not stored and cache["B", path, Code.UtilityCode] is fresh
    Fickle.equal = True


def expected_hit(cache, key):
    try:
        return True, cache[key]
    except KeyError:
        return False, None


def change(rng, cache, path, func, own_default):
    choice = rng.randrange(9)
    key = (rng.choice(["A", "B"]), path, rng.choice([Code.UtilityCode, Sub]))
    if choice == 0:
        cache[key] = object()
    elif choice == 1:
        cache.pop(key, None)
    elif choice == 2:
        cache[(Fickle(key[0]),) + key[1:]] = object()
    elif choice == 3:
        Fickle.equal = not Fickle.equal
    elif choice == 4:
        cache["other"] = 1
    elif choice == 5:
        cache.clear()
    elif choice == 6:
        func.__kwdefaults__[CACHE] = rng.choice([cache, own_default])
    elif choice == 7:
        func.__kwdefaults__ = {CACHE: rng.choice([cache, own_default])}
    else:
        # pop, not del: a key compared on the way may flip Fickle's answers, so that another key
        # taken out first was the one equal to this one, and this one is no longer found
        for k in [k for k in cache if not isinstance(k, tuple) or isinstance(k[0], Fickle)]:
            cache.pop(k, None)


class Sub(Code.UtilityCode):
    pass


@pytest.mark.parametrize("seed", range(6))
def test_hits_against_the_look_up(files, seed):
    rng = random.Random(seed)
    path = files(LIBRARY.splitlines(True))
    func = Code.UtilityCodeBase.__dict__["load_cached"].__func__
    saved, saved_default = func.__kwdefaults__, func.__kwdefaults__[CACHE]
    cache = {}
    func.__kwdefaults__[CACHE] = cache
    Fickle.equal = True
    try:
        for _ in range(400):
            if rng.random() < 0.3:
                change(rng, cache, path, func, saved_default)
            name = rng.choice(["A", "B", "".join("B")])
            cls = rng.choice([Code.UtilityCode, Sub])
            by_keyword = rng.random() < 0.3
            mine = cache if by_keyword else func.__kwdefaults__[CACHE]
            key = (name, path, cls)
            during = rng.random() < 0.1
            if during:  # the comparison of the look-up itself switches the answers
                mine[(FlippingName(name),) + key[1:]] = object()  # (its own store may switch them too)
            flip_back = Fickle.equal
            hit, value = expected_hit(mine, key)
            Fickle.equal = flip_back  # the look-up starts again from the same answers
            before = set(map(id, mine.values()))
            got = (cls.load_cached(name, path, _UtilityCodeBase__cache=cache) if by_keyword
                   else cls.load_cached(name, path))
            if hit:
                assert got is value, (key, during, Fickle.equal, list(mine))
            else:
                assert id(got) not in before, (key, during, Fickle.equal, list(mine), got)
                assert isinstance(got, cls) and got.name == name
    finally:
        func.__kwdefaults__ = saved
        saved[CACHE] = saved_default
        Fickle.equal = True


class FlippingName(str):
    """Switches Fickle's answers whenever it is compared: a change made during the look-up."""

    def __eq__(self, other):
        Fickle.equal = not Fickle.equal
        return False

    __hash__ = str.__hash__
