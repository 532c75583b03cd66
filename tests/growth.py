"""Whether repeating an operation keeps memory that grows with the count.

    from growth import assert_no_growth
    assert_no_growth(lambda: Code.CCodeWriter().putln("x;"))

The operation runs `warm` times first (caches fill, free lists reach their size), then two
rounds of `count` runs each.  After each round the cyclic collector runs and two figures are
read: the interpreter's allocated blocks (sys.getallocatedblocks) and the C heap in use
(mallinfo2's uordblks, where the C library has it).  Memory that an operation keeps for good
grows in both rounds by about the same amount; a cache that fills to a bound grows only in
the warm-up.  The check fails when both rounds grow by more than `slack` blocks (or by more than
`slack_bytes` of C heap per hundred runs, and at least `floor_bytes`), so one-off growth in a
round (a resized table, a new allocator arena) passes and growth per call does not.
"""

import ctypes
import ctypes.util
import gc
import sys

_libc = None
try:
    _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")

    class _Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    _libc.mallinfo2.restype = _Mallinfo2
except (OSError, AttributeError):
    _libc = None


def c_heap_in_use():
    """Bytes of the C heap in use, or None where the C library cannot tell."""
    if _libc is None:
        return None
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def _figures():
    gc.collect()
    gc.collect()
    return sys.getallocatedblocks(), c_heap_in_use()


def assert_no_growth(operation, count=3000, warm=500, slack=5, slack_bytes=400, floor_bytes=64 * 1024):
    """Fails when `operation` keeps memory on every call (see the module's docstring)."""
    for _ in range(warm):
        operation()
    figures = [_figures()]
    for _ in range(2):
        for _ in range(count):
            operation()
        figures.append(_figures())
    # Kept memory grows in both rounds; a one-off jump (a table resized, an allocator arena) in one.
    blocks = [b - a for (a, _), (b, _) in zip(figures, figures[1:])]
    allowed = slack * count / 100
    assert min(blocks) <= allowed, (
        f"interpreter blocks kept over each round of {count} calls: {blocks}; allowed {allowed:.0f}")
    if all(heap is not None for _, heap in figures):
        grew = [b - a for (_, a), (_, b) in zip(figures, figures[1:])]
        allowed_bytes = max(slack_bytes * count / 100, floor_bytes)
        assert min(grew) <= allowed_bytes, (
            f"bytes of C heap kept over each round of {count} calls: {grew}; allowed {allowed_bytes:.0f}")
