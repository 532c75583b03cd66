# Checks of the Python Pressel model against hand-derived streams and round trips.
import random

import pytest

from reference.pressel import StreamError, compress, decode, unique_triplet_filler


DISTINCT = bytes(range(0x30, 0x39))

VECTORS = [
    (b"", b"", [0, 0, 0, 0, 0]),
    (b"A", bytes.fromhex("01 41"), [1, 0, 0, 0, 0]),
    (b"abc", bytes.fromhex("07 61 62 63"), [3, 0, 0, 0, 0]),
    (DISTINCT[:8], b"\xff" + DISTINCT[:8], [8, 0, 0, 0, 0]),
    (DISTINCT, b"\xff" + DISTINCT[:8] + b"\x01" + DISTINCT[8:], [9, 0, 0, 0, 0]),
    (b"a" * 10, bytes.fromhex("07 61 61 61 00 00 02 01"), [3, 2, 0, 0, 0]),
    (b"abc" * 4, bytes.fromhex("07 61 62 63 00 00 00 03"), [3, 2, 0, 0, 0]),
    (b"abcdabcd", bytes.fromhex("0F 61 62 63 64 00 01"), [4, 1, 0, 0, 0]),
    # pos+1 starts a run four bytes longer: 'a' goes out as a literal first.
    (b"abcQbcdefghZabcdefgh", b"\xffabcQbcde\x1ffghZa\x02\x04", [13, 1, 0, 0, 0]),
    # pos+1 starts a run only one byte longer: the current run is kept.
    (b"abcQbcdeRZabcdefgh", b"\xffabcQbcde\xfbRZ\x07\x00defgh", [15, 1, 0, 0, 0]),
]


@pytest.mark.parametrize("data,stream,stats", VECTORS)
def test_exact_streams(data, stream, stats):
    got_stats = []
    assert compress(data, got_stats) == stream
    assert got_stats == stats
    assert decode(stream, len(data)) == data


# (run, gap, expected tail of the stream, counter index that counts the run)
GAP_CASES = [
    (b"xyz", 127, bytes([127, 0]), 1),                 # near, largest gap
    (b"xyz", 128, bytes([0x80, 0x00]), 2),             # medium, smallest gap
    (b"xyz", 639, bytes([0xFF, 0x60]), 2),             # medium, largest gap
    (b"xyz", 640, b"xyz", 4),                          # length 3 cannot go far: literal
    (b"wxyz", 640, bytes([0x80, 0x84, 0x01]), 3),      # far
    (b"wxyz", 16511, bytes([0xFF, 0xFF, 0x01]), 3),    # far, largest gap
    (b"wxyz", 16512, b"wxyz", 0),                      # outside the window
]


@pytest.mark.parametrize("run,gap,tail,counter", GAP_CASES)
def test_token_form_by_gap(run, gap, tail, counter):
    data = run + unique_triplet_filler(gap) + run
    stats = []
    stream = compress(data, stats)
    assert stream.endswith(tail)
    assert stats[counter] >= 1
    if counter == 0:
        assert sum(stats[1:]) == 0
    assert decode(stream, len(data)) == data


def test_oldest_equal_run_wins_over_cheaper_nearer_one():
    filler = unique_triplet_filler(205)
    data = b"abcd" + filler[:200] + b"abcd" + filler[200:] + b"abcd"
    stats = []
    stream = compress(data, stats)
    # gap to the first copy is 209: medium token (0x80 | 81, length 4); the
    # second copy would have fitted a near token with gap 5.  The second copy
    # itself is a medium token (gap 200), so no near token appears at all.
    assert stream.endswith(bytes([0xD1, 0x01]))
    assert stats[1:] == [0, 2, 0, 0]


def random_inputs():
    rng = random.Random(1109)
    cases = []
    for _ in range(60):
        n = rng.choice([1, 2, 3, 7, 8, 9, 50, 300, 2000])
        alphabet = rng.choice([b"a", b"ab", b"abcd", bytes(range(256))])
        cases.append(bytes(rng.choice(alphabet) for _ in range(n)))
    # long runs and far repeats
    block = bytes(rng.randrange(256) for _ in range(700))
    cases.append(b"z" * 5000)
    cases.append(block + unique_triplet_filler(15000) + block)
    cases.append(block + unique_triplet_filler(16600) + block)
    cases.append((b"identifier_" * 300) + block + (b"_x" * 400))
    return cases


@pytest.mark.parametrize("data", random_inputs(), ids=lambda d: f"len{len(d)}")
def test_round_trip_consumes_whole_stream(data):
    assert decode(compress(data), len(data)) == data


@pytest.mark.parametrize(
    "stream,size",
    [
        (b"\x01", 1),                      # literal missing
        (b"\x01A", 2),                     # stream ends before the output is full
        (b"\x01AB", 1),                    # byte left over
        (b"\x00", 0),                      # non-empty stream for an empty output
        (b"\x02A\x00", 5),                 # token truncated after one byte
        (b"\x02A\x80\x80", 5),             # far token without its length byte
        (b"\x02A\x00\x00", 4),             # copies from before the start
        (b"\x07abc\x00\x00", 5),           # copies past the requested size
        (b"\x07abc\x05\x00", 6),           # gap beyond the output written so far
    ],
)
def test_reader_rejects_bad_streams(stream, size):
    with pytest.raises(StreamError):
        decode(stream, size)


def test_reader_accepts_exact_boundaries():
    assert decode(b"", 0) == b""
    assert decode(b"\x07abc\x00\x00", 6) == b"abcabc"
