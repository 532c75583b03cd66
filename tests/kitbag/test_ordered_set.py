# OrderedSet: insertion order and membership, property-tested against a dict used as an ordered set.
import pytest
from hypothesis import given, settings, strategies as st

from Tarnis.Kitbag import OrderedSet


def test_class_shape():
    assert OrderedSet.__module__ == "Tarnis.Kitbag" and OrderedSet.__qualname__ == "OrderedSet"
    assert OrderedSet.__bases__ == (object,) and OrderedSet.__doc__ is None
    own = [k for k in vars(OrderedSet) if k in ("__init__", "__iter__", "update", "add", "__bool__", "__nonzero__")]
    assert own == ["__init__", "__iter__", "update", "add", "__bool__", "__nonzero__"]
    assert OrderedSet.__nonzero__ is OrderedSet.__bool__


def test_order_and_identity():
    assert list(OrderedSet([3, 1, 3, 2])) == [3, 1, 2]
    assert list(OrderedSet("abca")) == ["a", "b", "c"]
    s = OrderedSet(elements=[1])
    s.add(1.0)
    assert [type(e) for e in s] == [int]
    assert not OrderedSet() and OrderedSet([0])
    with pytest.raises(TypeError):
        len(s)
    assert 1.0 in s and 2 not in s
    s.update(x for x in (4, 5))
    seen = []
    for e in s:
        seen.append(e)
        if e == 5:
            s.add(6)
    assert seen == [1, 4, 5, 6]


def test_errors_keep_what_was_added():
    s = OrderedSet()
    with pytest.raises(TypeError):
        s.update([1, [2], 3])
    assert list(s) == [1]
    with pytest.raises(TypeError):
        OrderedSet(5)


def test_subclass_overrides_take_part():
    class Upper(OrderedSet):
        def add(self, e):
            super().add(e.upper())

    assert list(Upper(["a", "A", "b"])) == ["A", "B"]


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(st.one_of(st.integers(-5, 5), st.sampled_from(["a", "b", 1.0, True, (1, 2)])), max_size=8),
                max_size=6))
def test_model(batches):
    s = OrderedSet()
    model = {}
    for batch in batches:
        s.update(batch)
        for e in batch:
            model.setdefault(e, None)
        assert list(s) == list(model)
        assert bool(s) == bool(model)
        assert s._set == set(model)
