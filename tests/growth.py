"""Whether repeating an operation keeps memory that grows with the count.

    from growth import assert_no_growth
    assert_no_growth(lambda: Code.CCodeWriter().putln("x;"))

The operation runs `warm` times first (caches fill, free lists reach their size), then two
rounds of `count` runs each.  After each round the cyclic collector runs and two figures are
read: the interpreter's allocated blocks (sys.getallocatedblocks) and the C heap in use
(mallinfo2's uordblks, where the C library has it).  Memory that an operation keeps for good
grows in both rounds by about the same amount; a cache that fills to a bound grows only in
the warm-up.  The check fails when the second round grows by more than `slack` blocks (and
`slack_bytes` of C heap) per hundred runs, so one-off growth in the rounds (a resized table)
passes and growth per call does not.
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


def assert_no_growth(operation, count=3000, warm=500, slack=2, slack_bytes=400):
    """Fails when `operation` keeps memory on every call (see the module's docstring)."""
    for _ in range(warm):
        operation()
    before_blocks, before_heap = _figures()
    for _ in range(count):
        operation()
    middle_blocks, middle_heap = _figures()
    for _ in range(count):
        operation()
    after_blocks, after_heap = _figures()
    allowed = slack * count / 100
    grew = after_blocks - middle_blocks
    assert grew <= allowed, (
        f"{grew} interpreter blocks kept over {count} calls "
        f"(first round: {middle_blocks - before_blocks}); allowed {allowed:.0f}")
    if after_heap is not None and middle_heap is not None:
        grew_bytes = after_heap - middle_heap
        allowed_bytes = slack_bytes * count / 100
        assert grew_bytes <= allowed_bytes, (
            f"{grew_bytes} bytes of C heap kept over {count} calls "
            f"(first round: {middle_heap - before_heap}); allowed {allowed_bytes:.0f}")
