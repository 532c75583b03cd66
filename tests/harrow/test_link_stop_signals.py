"""A stop of a read that waits on a silent server leaves the program's signals alone: whatever the program
has done with any signal after the import (its own handler, ignored, the default action), no handler of
its runs because of a stop, the process lives on, and the stop returns at once, not at the end of
DB-Library's one-second step (in a child process, against the test server in a process of its own)."""

import json
import subprocess
import sys
import textwrap

import pytest

from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver.types import Column, TypeSpec

STOPS = textwrap.dedent("""
    import json, signal, sys, time
    import harrow._harrowlink as L
    server, user, password, disposition = sys.argv[1:5]
    ran = []
    taken = {"handler": lambda sig, frame: ran.append(sig), "ignored": signal.SIG_IGN,
             "default": signal.SIG_DFL}
    if disposition in taken:
        for sig in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):
            signal.signal(sig, taken[disposition])

    def paused():
        c = L.connect(server, user, password)
        c.execute_query("SELECT * FROM t")
        rows = iter(c)
        assert [next(rows)[0] for _ in range(150)] == list(range(150))
        time.sleep(0.2)  # the reader now waits for row 200, inside DB-Library's step of a second
        return c

    def close(c):
        c.close()
        assert not c.connected

    def cancel(c):
        c.cancel()
        assert c.execute_scalar("SELECT 3") == 3
        c.close()

    def new_query(c):
        assert c.execute_scalar("SELECT 4") == 4
        c.close()

    seconds = {}
    for name, stop in [("cancel", cancel), ("new query", new_query), ("close", close)]:
        for _ in range(3):
            c = paused()
            start = time.monotonic()
            stop(c)
            seconds.setdefault(name, []).append(time.monotonic() - start)
    print(json.dumps({"seconds": seconds, "handler runs": len(ran)}))
""")

NARROW = [Column("n", TypeSpec("int"), nullable=False)]


@pytest.mark.parametrize("disposition", ["untouched", "handler", "ignored", "default"])
def test_stops_in_a_silence_leave_the_programs_signals_alone(tds_remote, disposition):
    tds_remote.add_virtual_table("t", NARROW, 400, [[i] for i in range(400)])
    tds_remote.pause_rows(match="FROM t", after_row=200, seconds=8.0, times=9)
    out = subprocess.run([sys.executable, "-c", STOPS, f"{tds_remote.host}:{tds_remote.port}", TEST_USER,
                          TEST_PASSWORD, disposition], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, (out.returncode, out.stderr)
    got = json.loads(out.stdout)
    assert got["handler runs"] == 0, got
    # At once: a stop that waited for DB-Library's step would take about 0.8 s here.
    assert max(max(s) for s in got["seconds"].values()) < 0.4, got
