"""Bursts of many readers at once, each closed at its end, leave the process's memory where it was: the
rows' storage goes back to the system, not into the allocator's arenas of the threads that used it
(measured in a child process, against the test server in a process of its own)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver.types import Column, TypeSpec

BURSTS = textwrap.dedent("""
    import json, os, sys, threading
    import harrow._harrowlink as L
    server, user, password, table, rounds = sys.argv[1:6]
    page = os.sysconf("SC_PAGE_SIZE")

    def rss_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page / 2**20

    def reader(counts):
        c = L.connect(server, user, password)
        c.execute_query("SELECT * FROM " + table)
        counts.append(sum(1 for _ in c))
        c.close()

    # A program that has used a large buffer: glibc then serves blocks up to its size from the arenas
    # (its mmap threshold follows the largest block freed).
    buffer = bytearray(8 * 2**20)
    del buffer
    seen = [rss_mb()]
    for _ in range(int(rounds)):
        counts = []
        threads = [threading.Thread(target=reader, args=(counts,)) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert counts == [ROWS] * 200, counts
        seen.append(rss_mb())
    print(json.dumps(seen))
""")

COLUMNS = {
    "narrow": [Column("n", TypeSpec("int"), nullable=False)],
    "wide": [Column("id", TypeSpec("int"), nullable=False), Column("name", TypeSpec("nvarchar", 50)),
             Column("amount", TypeSpec("decimal", precision=18, scale=4)), Column("f", TypeSpec("float"))],
}
ROWS = 30_000


def row(kind, i):
    return [i] if kind == "narrow" else [i, f"name {i}", i, i / 2]


@pytest.mark.parametrize("kind", list(COLUMNS))
def test_bursts_of_readers_leave_memory_where_it_was(tds_remote, kind):
    tds_remote.add_virtual_table("t", COLUMNS[kind], ROWS, [row(kind, i) for i in range(ROWS)])
    code = BURSTS.replace("ROWS", str(ROWS))
    # Under the address sanitizer its allocator stands for malloc: what is freed goes back at once there too.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
               ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0")
    out = subprocess.run([sys.executable, "-c", code, f"{tds_remote.host}:{tds_remote.port}", TEST_USER,
                          TEST_PASSWORD, "t", "4"], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr
    start, first, *later = json.loads(out.stdout)
    # Nothing is alive after a burst. What stays is the interpreter's and the threads' own (some tens of
    # MB); the batches that 200 readers held at once (hundreds of MB) are not kept, and no burst adds to
    # what the first left.
    assert first - start < 120, (start, first, later)
    assert max(later) - first < 50, (start, first, later)
