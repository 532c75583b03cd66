"""MessageCollection: collecting, sorting, duplicates, level 2, and positions that do not compare."""

import pytest
from flow_reference import Source

A, B = Source("a.ovx"), Source("b.ovx")


def test_empty_and_order(R, reports):
    mc = R.MessageCollection()
    mc.report()
    assert reports == []
    mc.error((A, 3, 1), "late error")
    mc.warning(pos=(A, 3, 1), message="same place")
    mc.warning((A, 3, 1), "same place")
    mc.warning((A, 3, 1), "another")
    mc.warning((A, 2, 9), "earlier line")
    mc.error((A, 2, 1), "smaller column")
    mc.warning((B, 1, 0), "other source")
    mc.report()
    assert reports == [
        ("error", (A, 2, 1), "smaller column"),
        ("warning", (A, 2, 9), "earlier line", 2),
        ("warning", (A, 3, 1), "another", 2),
        ("warning", (A, 3, 1), "same place", 2),
        ("error", (A, 3, 1), "late error"),
        ("warning", (B, 1, 0), "other source", 2),
    ]
    mc.report()
    assert len(reports) == 12
    mc.__init__()
    reports.clear()
    mc.report()
    assert reports == []


def test_positions_that_do_not_compare_lose_nothing(R, reports):
    mc = R.MessageCollection()
    mc.warning(None, "Unused entry 'synthetic'")
    mc.warning(None, "Unused entry 'another'")
    mc.error((A, 5, 0), "an error")
    mc.warning((A, 1, 0), "a warning")
    mc.report()
    assert reports == [
        ("warning", (A, 1, 0), "a warning", 2),
        ("error", (A, 5, 0), "an error"),
        ("warning", None, "Unused entry 'another'", 2),
        ("warning", None, "Unused entry 'synthetic'", 2),
    ]


def test_errors(R, reports):
    mc = R.MessageCollection()
    with pytest.raises(TypeError):
        R.MessageCollection(1)
    with pytest.raises(TypeError):
        mc.error([1], "unhashable position")
    with pytest.raises(TypeError):
        mc.warning((A, 1, 0))
    raw = R.MessageCollection.__new__(R.MessageCollection)
    with pytest.raises(AttributeError, match="add"):
        raw.error((A, 1, 0), "x")
    with pytest.raises(TypeError, match="not iterable"):
        raw.report()
    bad = R.MessageCollection()
    bad.__setstate__(({(A, 1)},))
    with pytest.raises(ValueError, match="need more than 2 values to unpack"):
        bad.report()
    assert reports == []


def test_reporting_failure_stops(R, monkeypatch):
    from Tarnis.Compiler import Vostrane

    mc = R.MessageCollection()
    mc.error((A, 1, 0), "first")
    mc.error((A, 2, 0), "second")
    Vostrane.issued.clear()

    class Stop(Exception):
        pass

    seen = []

    def failing_append(item):
        seen.append(item)
        if len(seen) == 1:
            raise Stop

    monkeypatch.setattr(Vostrane, "issued_errors", type("L", (), {"append": staticmethod(failing_append)})())
    with pytest.raises(Stop):
        mc.report()
    assert seen == [((A, 1, 0), "first")]
    Vostrane.issued.clear()


def test_subclass(R, reports):
    class Collected(R.MessageCollection):
        pass

    mc = Collected()
    mc.warning((A, 1, 0), "w")
    mc.report()
    assert reports == [("warning", (A, 1, 0), "w", 2)]
