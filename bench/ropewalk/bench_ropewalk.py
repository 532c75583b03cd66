#!/usr/bin/env python3
"""Ropewalk throughput: 10^6 short lines with an insertion point every ~100 lines, then getvalue.

The peer is the same tree written in plain Python over io.StringIO with one
list join at the end.  Prints both times and their ratio.
"""
import io
import time

from Tarnis.Ropewalk import Ropewalk

LINES = 1_000_000
EVERY = 100


class PyRopewalk:
    """The same buffer tree in plain Python."""

    def __init__(self, stream=None):
        self.prepended_children = []
        self.stream = stream if stream is not None else io.StringIO()
        self.write = self.stream.write
        self.markers = []

    def commit(self):
        if self.stream.tell():
            child = PyRopewalk(self.stream)
            self.prepended_children.append(child)
            child.markers = self.markers
            self.markers = []
            self.stream = io.StringIO()
            self.write = self.stream.write

    def insertion_point(self):
        self.commit()
        child = PyRopewalk()
        self.prepended_children.append(child)
        return child

    def _collect_in(self, target):
        for child in self.prepended_children:
            child._collect_in(target)
        value = self.stream.getvalue()
        if value:
            target.append(value)

    def getvalue(self):
        pieces = []
        self._collect_in(pieces)
        return "".join(pieces)


def run(cls):
    start = time.perf_counter()
    root = cls()
    points = []
    write = root.write
    for i in range(LINES):
        if i % EVERY == 0:
            points.append(root.insertion_point())
            write = root.write
        write("    x = y + %d;\n" % (i & 1023))
    for n, point in enumerate(points):
        point.write("/* %d */\n" % n)
    text = root.getvalue()
    return time.perf_counter() - start, text


def best_of(repeat=3):
    """Alternates the two runs so that neither gains from going first."""
    ours, peer = [], []
    for _ in range(repeat):
        t, text_ours = run(Ropewalk)
        ours.append(t)
        t, text_peer = run(PyRopewalk)
        peer.append(t)
    assert text_ours == text_peer
    return min(ours), min(peer), text_ours


def main():
    ours, peer, text_ours = best_of()
    print(f"ropewalk: {LINES} lines, insertion point every {EVERY}: {len(text_ours) / 1e6:.1f} MB of text")
    print(f"  Tarnis.Ropewalk          {ours:8.3f} s")
    print(f"  io.StringIO + list join  {peer:8.3f} s")
    print(f"  ratio (peer / ours)      {peer / ours:8.2f}x")


if __name__ == "__main__":
    main()
