"""Pure-Python model of the Pressel stream: a straightforward compressor and a reader."""

import random
from collections import defaultdict

WINDOW_SIZE = 16512
MAX_MATCH = 258


class StreamError(ValueError):
    """The stream cannot be decoded to the requested size."""


def decode(stream: bytes, size: int) -> bytes:
    """Decode `stream` into exactly `size` bytes, consuming the whole stream.

    Raises StreamError for truncation, leftover bytes, or a back-reference that
    reaches before the start of the output or past `size`.
    """
    out = bytearray()
    i = 0
    if size == 0:
        if stream:
            raise StreamError("bytes left over")
        return b""
    while True:
        if i >= len(stream):
            raise StreamError("truncated before a flag byte")
        flag_byte = stream[i]
        i += 1
        for bit in range(8):
            if flag_byte & (1 << bit):
                if i >= len(stream):
                    raise StreamError("truncated literal")
                out.append(stream[i])
                i += 1
            else:
                token = stream[i:i + 2]
                if len(token) < 2:
                    raise StreamError("truncated token")
                b0, b1 = token
                if b0 < 0x80:
                    gap, length, size_of = b0, b1 + 3, 2
                elif b1 < 0x80:
                    gap = 128 + (b0 & 0x7F) + ((b1 & 0x60) << 2)
                    length, size_of = (b1 & 0x1F) + 3, 2
                else:
                    if i + 2 >= len(stream):
                        raise StreamError("truncated far token")
                    gap = 128 + (b0 & 0x7F) + ((b1 & 0x7F) << 7)
                    length, size_of = stream[i + 2] + 3, 3
                i += size_of
                start = len(out) - gap - length
                if start < 0:
                    raise StreamError("copy before the start")
                if len(out) + length > size:
                    raise StreamError("copy past the end")
                out += out[start:start + length]
            if len(out) >= size:
                if i != len(stream):
                    raise StreamError("bytes left over")
                return bytes(out)


def _longest_match(data, table, pos):
    n = len(data)
    if pos + 2 >= n:
        return 0, 0
    key = data[pos:pos + 3]
    if key not in table:
        return 0, 0
    max_len = min(MAX_MATCH, n - pos)
    window_start = max(0, pos - WINDOW_SIZE - max_len)
    best_len = best_dist = 0
    for prev in table[key]:
        if prev < window_start or prev >= pos:
            continue
        dist = pos - prev
        limit = min(max_len, dist)
        length = 3
        while length < limit and data[prev + length] == data[pos + length]:
            length += 1
        if length > best_len and dist - length < WINDOW_SIZE:
            best_len, best_dist = length, dist
    next_key = data[pos + 1:pos + 4]
    if best_len and best_len < max_len and next_key in table and pos + best_len + 1 < n:
        next_best = 0
        lower = max(0, pos - (WINDOW_SIZE - 1) - max_len)
        for prev in table[next_key]:
            if prev < lower:
                continue
            dist = pos - prev
            limit = min(n - pos - 1, max_len, dist)
            length = 3
            while length < limit and data[prev + length] == data[pos + 1 + length]:
                length += 1
            if length > next_best and dist - next_best < WINDOW_SIZE:
                next_best = length
        if next_best > best_len + 1:
            best_len = best_dist = 0
    return best_dist, best_len


def compress(data: bytes, stats: list | None = None) -> bytes:
    """Compress `data`; `stats`, when given, receives the five counters."""
    counters = [0] * 5
    if not data:
        if stats is not None:
            stats[:] = counters
        return b""
    table = defaultdict(list)
    out = bytearray(1)
    flags_pos, flags, pos = 0, 0xFF0000, 0
    while pos < len(data):
        dist, length = _longest_match(data, table, pos)
        table[data[pos:pos + 3]].append(pos)
        gap = dist - length
        literal = False
        if length < 3 or gap < 0:
            literal = True
            counters[0] += 1
        elif gap <= 127:
            out += bytes([gap, length - 3])
            counters[1] += 1
        else:
            g = gap - 128
            if length - 3 < 32 and g < 512:
                out += bytes([0x80 | (g & 0x7F), ((g & 0x180) >> 2) | (length - 3)])
                counters[2] += 1
            elif length > 3 and g < 16384:
                out += bytes([0x80 | (g & 0x7F), 0x80 | ((g >> 7) & 0x7F), length - 3])
                counters[3] += 1
            else:
                literal = True
                counters[4] += 1
        if literal:
            out.append(data[pos])
            pos += 1
        else:
            pos += length
        flags = (int(literal) << 7) | (flags >> 1)
        if flags <= 0xFFFF:
            out[flags_pos] = flags & 0xFF
            flags_pos = len(out)
            out.append(0)
            flags = 0xFF0000
    if len(out) == flags_pos + 1:
        del out[-1]
    else:
        while flags > 0xFFFF:
            flags >>= 1
        out[flags_pos] = flags & 0xFF
    if stats is not None:
        stats[:] = counters
    return bytes(out)


def unique_triplet_filler(size, seed=1):
    """Bytes >= 0x80 in which no three-byte sequence occurs twice."""
    rng = random.Random(seed)
    out = bytearray(rng.randrange(0x80, 0x100) for _ in range(2))
    seen = set()
    while len(out) < size:
        b = rng.randrange(0x80, 0x100)
        t = bytes(out[-2:]) + bytes([b])
        if t not in seen:
            seen.add(t)
            out.append(b)
    return bytes(out[:size])
