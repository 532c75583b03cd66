"""Loop helper for templates: ``{{for loop, item in looper(seq)}}``.

Each item comes with a ``loop`` object that knows where it stands in the
sequence: ``index`` (from 0), ``number`` (from 1), ``first``, ``last``,
``odd``, ``even``, ``length``, and the neighbouring items ``previous`` and
``next`` (None at the ends).
"""

__all__ = ["looper"]


class looper:
    """Iterates over (loop, item) pairs of a sequence."""

    def __init__(self, seq):
        self.seq = list(seq)

    def __iter__(self):
        for index, item in enumerate(self.seq):
            yield _Position(self.seq, index), item

    def __repr__(self):
        return "<%s for %r>" % (self.__class__.__name__, self.seq)


class _Position:
    def __init__(self, seq, index):
        self.seq = seq
        self.index = index

    def __repr__(self):
        return "<loop pos=%r at %r>" % (self.seq[self.index], self.index)

    @property
    def number(self):
        return self.index + 1

    @property
    def length(self):
        return len(self.seq)

    @property
    def first(self):
        return self.index == 0

    @property
    def last(self):
        return self.index == len(self.seq) - 1

    @property
    def odd(self):
        return self.index % 2 == 1

    @property
    def even(self):
        return self.index % 2 == 0

    @property
    def previous(self):
        return self.seq[self.index - 1] if self.index > 0 else None

    @property
    def next(self):
        return self.seq[self.index + 1] if self.index + 1 < len(self.seq) else None
