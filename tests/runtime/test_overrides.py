"""Overridable C-level methods: every kind of change to a class, a base or an instance is honoured,
before a run of C-level calls and while it goes on (the look-up caches its decision per type)."""

import pytest

import _probe_a as probe
from reference.overtaking import colliding_class


def run_cached(counter, steps):
    return counter.bump_each_cached(steps)


def run_uncached(counter, steps):
    return [counter.bump_from_c(step) for step in steps]


RUNS = pytest.mark.parametrize("run", [run_cached, run_uncached], ids=["own cache", "shared cache"])


@RUNS
def test_plain_class_and_subclasses(run):
    assert run(probe.Counter(0), [1, 2]) == [1, 3]

    class Plain(probe.Counter):
        pass

    class Overriding(probe.Counter):
        def bump(self, step):
            return ("sub", step)

    class Slotted(probe.Counter):
        __slots__ = ()

        def bump(self, step):
            return ("slots", step)

    class Intercepting(probe.Counter):
        def __getattribute__(self, name):
            if name == "bump":
                return lambda step: ("getattribute", step)
            return super().__getattribute__(name)

    assert run(Plain(0), [1, 2]) == [1, 3]
    assert run(Overriding(0), [1]) == [("sub", 1)]
    assert run(Slotted(0), [2]) == [("slots", 2)]
    assert run(Intercepting(0), [3]) == [("getattribute", 3)]
    # The same call site alternating between types keeps each one's answer.
    for _ in range(3):
        assert run(Plain(0), [5]) == [5] and run(Overriding(0), [5]) == [("sub", 5)]


def counter_classes():
    """A leaf class under a middle one, both plain Counters, and another Counter that overrides bump."""
    class Mid(probe.Counter):
        pass

    class Leaf(Mid):
        pass

    class Other(probe.Counter):
        def bump(self, step):
            return ("other", step)

    return Mid, Leaf, Other


@RUNS
def test_changes_between_runs(run):
    Mid, Leaf, Other = counter_classes()
    leaf = Leaf(0)
    assert run(leaf, [1]) == [1]
    Leaf.bump = lambda self, step: ("class", step)
    assert run(leaf, [1]) == [("class", 1)]
    del Leaf.bump
    assert run(leaf, [1]) == [2]
    Mid.bump = lambda self, step: ("base", step)
    assert run(leaf, [1]) == [("base", 1)]
    del Mid.bump
    assert run(leaf, [1]) == [3]
    Leaf.__bases__ = (Other,)
    assert run(leaf, [1]) == [("other", 1)]
    Leaf.__bases__ = (Mid,)
    assert run(leaf, [1]) == [4]
    leaf.bump = lambda step: ("instance", step)
    assert run(leaf, [1]) == [("instance", 1)]
    del leaf.bump
    assert run(leaf, [1]) == [5]


@RUNS
def test_changes_during_a_run(run):
    Mid, Leaf, Other = counter_classes()
    leaf = Leaf(0)

    def steps():
        yield 1
        leaf.bump = lambda step: ("instance", step)
        yield 2
        del leaf.bump
        yield 3
        Leaf.bump = lambda self, step: ("class", step)
        yield 4
        del Leaf.bump
        Mid.bump = lambda self, step: ("base", step)
        yield 5
        del Mid.bump
        yield 6
        leaf.__class__ = Other
        yield 7
        leaf.__class__ = Leaf
        yield 8

    assert run(leaf, steps()) == [1, ("instance", 2), 4, ("class", 4), ("base", 5), 10, ("other", 7), 18]


@RUNS
def test_override_that_changes_its_own_class(run):
    class Once(probe.Counter):
        def bump(self, step):
            del Once.bump
            return ("once", step)

    assert run(Once(0), [1, 2, 3]) == [("once", 1), 2, 5]


def test_cached_attribute_reads_follow_every_change():
    class Base:
        flag = False

    class Leaf(Base):
        pass

    class Other:
        flag = "other"

    class Described(Base):
        @property
        def flag(self):
            return "property"

    class Fallback:
        def __getattr__(self, name):
            return "fallback"

    leaf = Leaf()
    seen = [probe.read_flag_cached(leaf)]
    Base.flag = True
    seen.append(probe.read_flag_cached(leaf))
    Leaf.flag = 3
    seen.append(probe.read_flag_cached(leaf))
    leaf.flag = "instance"
    seen.append(probe.read_flag_cached(leaf))
    del leaf.flag
    seen.append(probe.read_flag_cached(leaf))
    del Leaf.flag
    Leaf.__bases__ = (Other,)
    seen.append(probe.read_flag_cached(leaf))
    seen += [probe.read_flag_cached(Described()), probe.read_flag_cached(Fallback()), probe.read_flag_cached(leaf)]
    assert seen == [False, True, 3, "instance", 3, "other", "property", "fallback", "other"]
    del Other.flag
    with pytest.raises(AttributeError):
        probe.read_flag_cached(leaf)


@RUNS
def test_a_decision_made_again_inside_its_own_look_up(run):
    """The look-up of bump on a leaf meets a key of its base whose __eq__ makes the same call on a class that
    overrides bump: each class keeps its own answer, then and afterwards."""
    class Other(probe.Counter):
        def bump(self, step):
            return ("other", step)

    other, inner = Other(0), []
    Mid, key = colliding_class((probe.Counter,), "bump", lambda: inner.append(run(other, [1])))

    class Leaf(Mid):
        pass

    key.armed = True
    assert run(Leaf(0), [1]) == [1]
    assert inner == [[("other", 1)]]
    assert run(other, [2, 3]) == [("other", 2), ("other", 3)]
    assert run(Leaf(10), [1, 2]) == [11, 13]
