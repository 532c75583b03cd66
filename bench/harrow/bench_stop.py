"""Stopping a fetch while the server is silent, and rows that arrive slowly: what a caller waits.

Runs inside the project environment (`./dev bench bench_stop` or `python3 bench/harrow/bench_stop.py`).
The test server runs in a process of its own (reference.tdsserver.remote.RemoteServer), so that the
client's interpreter lock never stands between the client and the server.

1. Stops.  The server sends SENT rows of an int table, is silent for PAUSE seconds, then sends the
   rest.  The caller reads READ rows, then stops the fetch in one of these ways: the link's cancel(),
   close(), a new execute_query, execute_scalar, a procedure call (init_procedure, two binds,
   execute), select_db; harrow._harrow's cursor.execute (a new query), cursor.callproc, cursor.close
   and connection.close.  Or it makes a call that sends nothing, which must not wait and leaves the
   read going: init_procedure, and init_procedure with an int and a Decimal bound.  Each way runs
   three times, PAUSE_START seconds after the
   READ-th row (inside the silence):
     own      the thread that read the rows stops;
     other    another thread stops while the reading thread waits for it;
     reading  the reading thread goes on reading (and waits inside the silence) while another
              thread stops.
   Printed: the seconds the stop took (goal: under 0.05, whatever the server does), the seconds the
   next query on the connection took and what it gave, and for `reading` the seconds from the stop
   until the reading thread's rows ended, how they ended and how many it had read.
2. Rows in hand.  The server sends 11 rows, then is silent for FIRST_PAUSE seconds: the seconds until
   the first and the 11th row reach the caller (goal: at once, not after the silence).
3. Slow rows.  The server sends SLOW_ROWS rows, one every INTERVAL seconds: when the first, the middle
   and the last row reach the caller, beside when the server sent them.
Link iteration and harrow._harrow fetchone each.  Every case runs in a child process with a time limit,
so that a stop that hangs or crashes shows as such and the run goes on to the end.  Nothing here
asserts a time: it prints them.
"""

import argparse
import decimal
import json
import os
import subprocess
import sys
import threading
import time

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests")
if TESTS not in sys.path:  # run outside bench/run.py
    sys.path.insert(0, TESTS)

from reference.tdsserver.remote import RemoteServer  # noqa: E402

USER = "bench"
PASSWORD = "bench-pw"
ROWS = 1000
SENT = 200
READ = 150
PAUSE = 6.0
PAUSE_START = 0.3
FIRST_PAUSE = 8.0
SLOW_ROWS = 20
INTERVAL = 0.25
QUERY = "SELECT * FROM paced"
SLOW_QUERY = "SELECT * FROM slow"

WHERE = ("own", "other", "reading")
LINK_STOPS = ["cancel", "close", "execute_query", "execute_scalar", "procedure call", "select_db", "init_procedure",
              "init+bind"]
DBAPI_STOPS = ["cursor.execute", "cursor.callproc", "cursor.close", "connection.close"]
PROCEDURE = "later"
ARGS = (7, decimal.Decimal("-12.345"))


# ---------------------------------------------------------------------------
# In the child: one case against the server at --port

class Fetch:
    """A fetch of `query` through the link module or harrow._harrow, with its ways of stopping."""

    def __init__(self, api, port, query):
        if api == "link":
            from harrow import _harrowlink as L
            self.conn = L.connect(server="127.0.0.1", port=str(port), user=USER, password=PASSWORD,
                                  tds_version="7.4")
            self.conn.execute_query(query)
            self.row_format = L.ROW_FORMAT_TUPLE
            rows = self.conn.get_iterator(self.row_format)
            self.read = lambda: next(rows, None)
            self.stops = {"cancel": self.conn.cancel, "close": self.conn.close,
                          "execute_query": lambda: self.conn.execute_query("SELECT 1"),
                          "execute_scalar": lambda: self.conn.execute_scalar("SELECT 1"),
                          "procedure call": lambda: self.bound(L).execute(),
                          "select_db": lambda: self.conn.select_db("master"),
                          "init_procedure": lambda: self.conn.init_procedure(PROCEDURE),
                          "init+bind": lambda: self.bound(L)}
        else:
            from harrow import _harrow as H
            self.conn = H.connect(server="127.0.0.1", port=str(port), user=USER, password=PASSWORD,
                                  tds_version="7.4", autocommit=True)
            self.cur = self.conn.cursor()
            self.cur.execute(query)
            self.read = self.cur.fetchone
            self.stops = {"cursor.execute": lambda: self.cur.execute("SELECT 1"), "cursor.close": self.cur.close,
                          "cursor.callproc": lambda: self.conn.cursor().callproc(PROCEDURE, ARGS),
                          "connection.close": self.conn.close}
        self.api = api

    def bound(self, L):
        """A procedure call prepared with ARGS bound (an int and a Decimal)."""
        p = self.conn.init_procedure(PROCEDURE)
        p.bind(ARGS[0], L.SQLINT4, "@a")
        p.bind(ARGS[1], L.SQLDECIMAL, "@d")
        return p

    def next_query(self, stop):
        """What the connection gives after the stop: the answer of a new query, or the error."""
        if stop in ("close", "connection.close"):
            return "closed"
        try:
            if self.api == "link":
                if stop == "execute_query":
                    got = list(self.conn.get_iterator(self.row_format))
                    return f"its rows {got}" if got else "its rows: none"
                return f"select 7 -> {self.conn.execute_scalar('SELECT 7')}"
            if stop == "cursor.execute":
                return f"its row {self.cur.fetchone()}"
            cur = self.conn.cursor()
            cur.execute("SELECT 7")
            return f"select 7 -> {cur.fetchone()}"
        except Exception as exc:
            return described(exc)

    def close(self):
        try:
            self.conn.close()
        except Exception:
            pass


def timed(fn):
    """(seconds fn took, "ok" or the name of the exception it raised)."""
    t = time.perf_counter()
    try:
        fn()
        outcome = "ok"
    except Exception as exc:
        outcome = described(exc)
    return time.perf_counter() - t, outcome


def described(exc):
    text = " ".join(str(exc).split())
    return f"{type(exc).__name__}({text[:60]})"


def stop_case(api, stop, where, port):
    f = Fetch(api, port, QUERY)
    result = {}
    try:
        for _ in range(READ):
            f.read()
        if where == "own":
            time.sleep(PAUSE_START)
            result["stop_s"], result["stop"] = timed(f.stops[stop])
        elif where == "other":
            def stopper():
                time.sleep(PAUSE_START)
                result["stop_s"], result["stop"] = timed(f.stops[stop])
            helper = threading.Thread(target=stopper)
            helper.start()
            helper.join()
        else:
            stop_started = []

            def stopper():
                time.sleep(PAUSE_START)
                result["rows_at_stop"] = READ + len(read)
                stop_started.append(time.perf_counter())
                result["stop_s"], result["stop"] = timed(f.stops[stop])

            # The reading thread goes on reading until its rows end (or fail) while another thread stops.
            read = []
            helper = threading.Thread(target=stopper)
            helper.start()
            try:
                while (row := f.read()) is not None:
                    read.append(row)
                how = "end"
            except Exception as exc:
                how = described(exc)
            ended = time.perf_counter()
            helper.join()
            result["reader_s"] = ended - stop_started[0]
            result["reader"] = f"{how} after {READ + len(read)} rows ({result['rows_at_stop']} at the stop)"
        t = time.perf_counter()
        result["next"] = f.next_query(stop)
        result["next_s"] = time.perf_counter() - t
    finally:
        f.close()
    return result


def arrival_case(api, port, query, marks):
    """Seconds from the query until each row index in marks is handed out."""
    start = time.perf_counter()
    f = Fetch(api, port, query)
    times = {}
    try:
        for i in range(max(marks) + 1):
            if f.read() is None:
                break
            if i in marks:
                times[i] = time.perf_counter() - start
    finally:
        f.close()
    return {"times": {str(k): v for k, v in times.items()}}


def child(args):
    if args.case == "stop":
        out = stop_case(args.api, args.stop, args.where, args.port)
    elif args.case == "first":
        out = arrival_case(args.api, args.port, QUERY, [0, 10])
    else:
        out = arrival_case(args.api, args.port, SLOW_QUERY, [0, SLOW_ROWS // 2 - 1, SLOW_ROWS - 1])
    print(json.dumps(out), flush=True)


# ---------------------------------------------------------------------------
# In the parent

def run_child(port, *case, limit):
    cmd = [sys.executable, os.path.abspath(__file__), "--port", str(port), *case]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None, f"no end within {limit:.0f} s"
    if proc.returncode != 0:
        last = (err.strip().splitlines() or [""])[-1]
        return None, f"exit status {proc.returncode}: {last[:80]}"
    return json.loads(out.strip().splitlines()[-1]), ""


def prepare(srv):
    srv.reset()
    srv.add_virtual_table("paced", [("n", "int", False)], ROWS, [[i] for i in range(ROWS)])
    srv.add_virtual_table("slow", [("n", "int", False)], SLOW_ROWS, [[i] for i in range(SLOW_ROWS)])
    srv.procedure(PROCEDURE, [])


def parent():
    sys.stdout.reconfigure(line_buffering=True)  # each figure as soon as it is measured
    limit = 2 * max(PAUSE, FIRST_PAUSE, SLOW_ROWS * INTERVAL) + 30
    with RemoteServer("--user", f"{USER}:{PASSWORD}") as srv:
        print(f"# {ROWS} int rows; the server sends {SENT}, is silent {PAUSE:g} s, then sends the rest; the caller "
              f"reads {READ}, and stops {PAUSE_START:g} s into the silence (goal: each stop under 0.05 s)")
        print(f"{'api':16} {'stop':18} {'thread':7} {'stop s':>8} {'next s':>8} {'reader s':>9}  outcome "
              f"(next: the next query on the connection; reader s: from the stop until the reading "
              f"thread's rows ended)")
        for api, stops in (("link", LINK_STOPS), ("harrow._harrow", DBAPI_STOPS)):
            for stop in stops:
                for where in WHERE:
                    prepare(srv)
                    srv.pause_rows(match="FROM paced", after_row=SENT, seconds=PAUSE)
                    res, failure = run_child(srv.port, "--case", "stop", "--api", api, "--stop", stop,
                                             "--where", where, limit=limit)
                    if res is None:
                        print(f"{api:16} {stop:18} {where:7} {'-':>8} {'-':>8} {'-':>9}  {failure}")
                        continue
                    reader = f"{res['reader_s']:9.3f}" if "reader_s" in res else f"{'':9}"
                    how = f"stop {res['stop']}; next query: {res['next']}"
                    if "reader" in res:
                        how += f"; reader: {res['reader']}"
                    print(f"{api:16} {stop:18} {where:7} {res['stop_s']:8.3f} {res['next_s']:8.3f} {reader}  {how}")
        print(f"# the server sends 11 rows at once, then is silent {FIRST_PAUSE:g} s "
              f"(goal: rows 1 and 11 at once)")
        print(f"{'api':16} {'row 1 s':>8} {'row 11 s':>9}")
        for api in ("link", "harrow._harrow"):
            prepare(srv)
            srv.pause_rows(match="FROM paced", after_row=11, seconds=FIRST_PAUSE)
            res, failure = run_child(srv.port, "--case", "first", "--api", api, limit=limit)
            if res is None:
                print(f"{api:16} {failure}")
                continue
            t = res["times"]
            print(f"{api:16} {t.get('0', float('nan')):8.3f} {t.get('10', float('nan')):9.3f}")
        mid = SLOW_ROWS // 2 - 1
        print(f"# the server sends {SLOW_ROWS} rows, one every {INTERVAL:g} s "
              f"(sent at 0, {mid * INTERVAL:.2f} and {(SLOW_ROWS - 1) * INTERVAL:.2f} s after the first)")
        print(f"{'api':16} {'row 1 s':>8} {f'row {mid + 1} s':>9} {f'row {SLOW_ROWS} s':>9}")
        for api in ("link", "harrow._harrow"):
            prepare(srv)
            srv.slow_rows(match="FROM slow", interval=INTERVAL)
            res, failure = run_child(srv.port, "--case", "slow", "--api", api, limit=limit)
            if res is None:
                print(f"{api:16} {failure}")
                continue
            t = res["times"]
            print(f"{api:16} {t.get('0', float('nan')):8.3f} {t.get(str(mid), float('nan')):9.3f} "
                  f"{t.get(str(SLOW_ROWS - 1), float('nan')):9.3f}")
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--case", choices=("stop", "first", "slow"), help=argparse.SUPPRESS)
    ap.add_argument("--api", choices=("link", "harrow._harrow"), help=argparse.SUPPRESS)
    ap.add_argument("--stop", help=argparse.SUPPRESS)
    ap.add_argument("--where", choices=WHERE, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.case:
        child(args)
        return 0
    return parent()


if __name__ == "__main__":
    sys.exit(main())
