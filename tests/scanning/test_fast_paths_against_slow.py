"""get_escaped_description reads _escaped_description through cached look-ups; against a model of
the method written with plain attribute reads, with seeded changes to the instance, its class and
its __class__ made between calls and from inside get_description."""

import random

import pytest

from Tarnis.Compiler import Scanning


def model(self):
    if self._escaped_description is None:
        self._escaped_description = self.get_description().replace("\\", "/")
    return self._escaped_description


def _history(seed, method):
    rng = random.Random(seed)

    class Base(Scanning.StringSourceDescriptor):
        pass

    class Other(Base):
        _escaped_description = "other's"

    class Property(Base):
        @property
        def _escaped_description(self):
            return "from a property"

        @_escaped_description.setter
        def _escaped_description(self, value):
            pass

    def change(d):
        kind = rng.randrange(7)
        if kind == 0:
            d._escaped_description = None
        elif kind == 1:
            d.__dict__.pop("_escaped_description", None)
        elif kind == 2:
            d._escaped_description = rng.choice(["own", "a\\b"])
        elif kind == 3:
            Base._escaped_description = rng.choice([None, "class value"])
        elif kind == 4:
            d.__class__ = rng.choice([Base, Other, Property])
        elif kind == 5:
            Base.get_description = lambda self: (change(self) if rng.random() < 0.5 else None, "c:\\x\\y")[1]
        else:
            d.name = rng.choice(["p\\q", "r/s"])

    out = []
    for _ in range(5):
        d = Base("m\\n.py", "code")
        for _ in range(20):
            if rng.random() < 0.6:
                change(d)
            out.append(method(d))
    return out


@pytest.mark.parametrize("seed", range(8))
def test_escaped_description_against_plain_reads(seed):
    assert _history(seed, Scanning.SourceDescriptor.get_escaped_description) == _history(seed, model)
