#!/usr/bin/env python3
"""escape_byte_string + split_string_literal throughput (MB/s) against a pure-Python re.sub version.

Prints both rates and their ratio over a mix of plain text, C-ish source with
quotes and backslashes, and random bytes.
"""
import random
import re
import time

from Tarnis.Compiler.Glossal import escape_byte_string, split_string_literal

SPECIALS = ("\\", "??", '"', "'") + tuple(chr(i) for i in range(32))


def _escape_of(special):
    if special in "\n\r\t":
        return repr(special)[1:-1]
    if special == '"':
        return '\\"'
    if special == "\\":
        return "\\\\"
    return "".join("\\%03o" % ord(c) for c in special)


_REPLACEMENTS = {s.encode("ascii"): _escape_of(s).encode("ascii") for s in SPECIALS}
_SUB = re.compile(("(%s)" % "|".join("".join("[%s]" % ("\\\\" if c == "\\" else c) for c in s)
                                     for s in SPECIALS)).encode("ascii")).sub


def py_escape_byte_string(data):
    s = _SUB(lambda m: _REPLACEMENTS[m.group(1)], data)
    try:
        return s.decode("ASCII")
    except UnicodeDecodeError:
        pass
    out = bytearray()
    for b in s:
        if b <= 0x7E:
            out.append(b)
        else:
            out.extend(b"\\%03o" % b)
    return out.decode("ASCII")


def py_split_string_literal(s, limit=2000):
    if len(s) < limit:
        return s
    chunks = []
    start = 0
    while start < len(s):
        end = start + limit
        if len(s) > end - 4 and "\\" in s[end - 4:end]:
            end -= 4 - s[end - 4:end].find("\\")
            while s[end - 1] == "\\":
                end -= 1
                if end == start:
                    end = start + limit - (limit % 2) - 4
                    break
        chunks.append(s[start:end])
        start = end
    return '""'.join(chunks)


def inputs():
    rng = random.Random(7)
    words = [b"static", b"int", b"x", b"=", b"\"str\"", b"'c'", b"\\n", b"??", b"\t", b"{", b"}", b"\n", b"name"]
    source = b" ".join(rng.choice(words) for _ in range(200_000))
    plain = b"The quick brown fox jumps over the lazy dog. " * 20_000
    binary = bytes(rng.randrange(256) for _ in range(300_000))
    short = [bytes(rng.choice(b"abc\\\"?\n") for _ in range(rng.randrange(1, 60))) for _ in range(20_000)]
    return [source, plain, binary] + short


def measure(escape, split, data, repeat=3):
    size = sum(len(d) for d in data)
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = [split(escape(d)) for d in data]
        best = min(best, time.perf_counter() - start)
    return size / best / 1e6, result


def main():
    data = inputs()
    ours, r1 = measure(escape_byte_string, split_string_literal, data)
    peer, r2 = measure(py_escape_byte_string, py_split_string_literal, data)
    assert r1 == r2
    print(f"escape_byte_string + split_string_literal over {sum(map(len, data)) / 1e6:.1f} MB")
    print(f"  Tarnis.Compiler.Glossal  {ours:8.1f} MB/s")
    print(f"  pure Python re.sub       {peer:8.1f} MB/s")
    print(f"  ratio (ours / peer)      {ours / peer:8.2f}x")


if __name__ == "__main__":
    main()
