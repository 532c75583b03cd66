# Function and method caches, property-tested against a plain counting model.
import pytest
from hypothesis import given, settings, strategies as st


def test_cached_function_registers_and_clears(kb):
    calls = []

    def f(x):
        calls.append(x)
        return [x]

    cf = kb.cached_function(f)
    twice = kb.cached_function(f)
    assert cf.uncached is f and twice is not cf
    assert cf(1) is cf(1) and calls == [1]
    assert twice(1) == [1] and calls == [1, 1]
    cf.uncached(1)
    assert calls == [1, 1, 1]
    kb.clear_function_caches()
    cf(1), twice(1)
    assert calls == [1, 1, 1, 1, 1]
    with pytest.raises(TypeError):
        cf([])


@settings(max_examples=100, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(["call", "clear"]), st.integers(-3, 3)), max_size=40))
def test_cached_function_model(ops):
    from Tarnis import Kitbag as kb
    calls = []
    cf = kb.cached_function(lambda x: calls.append(x) or x * 2)
    memo = set()
    expected_calls = []
    for op, x in ops:
        if op == "clear":
            kb.clear_function_caches()
            memo.clear()
            continue
        assert cf(x) == x * 2
        if x not in memo:
            memo.add(x)
            expected_calls.append(x)
    assert calls == expected_calls


class Thing:
    def __init__(self):
        self.calls = []

    def compute(self, *args):
        self.calls.append(args)
        return object()

    def other(self):
        return "other"


def make_cached(kb):
    Thing.compute_cached = kb.cached_method(Thing.compute)
    return Thing


def test_cached_method(kb):
    cls = make_cached(kb)
    wrapper = cls.compute_cached
    assert wrapper.__qualname__ == "cached_method.<locals>.wrapper" and wrapper.__name__ == "wrapper"
    a, b = cls(), cls()
    assert a.compute_cached() is a.compute_cached() and a.calls == [()]
    assert a.compute_cached(1) is a.compute_cached(1.0) and a.calls == [(), (1,)]
    assert b.compute_cached() is not a.compute_cached()
    assert set(vars(a)["__compute_cache"]) == {(), (1,)}
    assert cls.compute_cached(self=a) is a.compute_cached()
    with pytest.raises(TypeError):
        a.compute_cached(key=1)
    with pytest.raises(TypeError):
        a.compute_cached([])


def test_cached_method_exception_is_not_stored(kb):
    class Flaky:
        n = 0

        def get(self):
            Flaky.n += 1
            if Flaky.n == 1:
                raise RuntimeError("first")
            return Flaky.n

    Flaky.get = kb.cached_method(Flaky.get)
    f = Flaky()
    with pytest.raises(RuntimeError):
        f.get()
    assert f.get() == 2 and f.get() == 2

    class Slotted:
        __slots__ = ()
        get = kb.cached_method(lambda self: 1)

    with pytest.raises(AttributeError):
        Slotted().get()


def test_same_named_methods_share_a_memo(kb):
    class Base:
        def value(self):
            return "base"

    class Derived(Base):
        def value(self):
            return "derived"

    Base.value = kb.cached_method(Base.value)
    Derived.value = kb.cached_method(Derived.value)
    d = Derived()
    assert d.value() == "derived"
    assert Base.value(d) == "derived"  # one memo attribute, "__value_cache", for both


def test_clear_method_caches(kb):
    cls = make_cached(kb)
    a = cls()
    a.compute_cached()
    a.__dict__["__compute_cached_cache"] = {(): 1}  # method compute_cached exists
    a.__dict__["__gone_cache"] = {}  # no method "gone": kept
    a.__dict__["___cache"] = 1  # method name "_" does not exist either
    a.__dict__["__cache"] = 1  # not a memo name
    pairs = list(kb._find_cache_attributes(a))
    assert ("__compute_cached_cache", "compute_cached") in pairs and ("__gone_cache", "gone") in pairs
    assert ("____cache", "_") == next(kb._find_cache_attributes(type("T", (), {"____cache": 1})))
    assert kb.clear_method_caches(a) is None
    assert "__compute_cached_cache" not in vars(a) and "__compute_cache" not in vars(a)
    assert {"__gone_cache", "___cache", "__cache"} <= set(vars(a))
    gen = kb._find_cache_attributes(a)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        gen.send(1)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 2), st.integers(-2, 2)), max_size=30))
def test_cached_method_model(calls):
    from Tarnis import Kitbag as kb

    class Counter:
        def __init__(self):
            self.count = 0

        def f(self, x):
            self.count += 1
            return (x, self.count)

    Counter.f = kb.cached_method(Counter.f)
    objects = [Counter() for _ in range(3)]
    seen = [dict() for _ in range(3)]
    for i, x in calls:
        result = objects[i].f(x)
        if x in seen[i]:
            assert result is seen[i][x]
        seen[i][x] = result
    for i in range(3):
        assert objects[i].count == len(seen[i])
        kb.clear_method_caches(objects[i])
        assert "__f_cache" not in vars(objects[i]) or not seen[i]


def test_clear_method_caches_survives_a_getattr_that_empties_the_pair(kb, monkeypatch):
    class Emptying:
        def __getattr__(self, name):
            pair.clear()
            Emptying.reuses_the_memory = "".join(["x"] * 9)  # of the name just freed, were it not held
            return lambda: None

    obj = Emptying()
    obj.__dict__["__f_cache"] = {}
    pair = ["".join(["__f", "_cache"]), "".join("f")]
    monkeypatch.setattr(kb, "_find_cache_attributes", lambda o: iter([pair]))
    kb.clear_method_caches(obj)
    assert "__f_cache" not in vars(obj) and pair == []


def test_cached_method_many_arguments_and_a_memo_of_a_dict_subclass(kb):
    class Seen(dict):
        def __init__(self):
            super().__init__()
            self.asked = []

        def __contains__(self, key):
            self.asked.append(key)
            return super().__contains__(key)

    def total(self, *args):
        return sum(args)

    class Many:
        pass

    Many.total = kb.cached_method(total)

    m = Many()
    args = tuple(range(20))
    assert m.total(*args) == 190 and m.total(*args) == 190
    assert vars(m)["__total_cache"] == {args: 190}
    m.__dict__["__total_cache"] = memo = Seen()
    assert m.total(1, 2) == 3 and m.total(1, 2) == 3
    assert memo.asked == [(1, 2), (1, 2)] and dict(memo) == {(1, 2): 3}
