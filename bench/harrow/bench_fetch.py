"""Fetch throughput against the TDS test server: rows per second for a large result.

Runs inside the project environment (`./dev bench` or `python3 bench/harrow/bench_fetch.py`).
It starts the test server on 127.0.0.1 with two generated tables,

  narrow: n INT NOT NULL
  wide:   id INT, big BIGINT, name NVARCHAR(50), amount DECIMAL(18,4), at DATETIME2(7), f FLOAT, bin VARBINARY(16)

(10^6 rows each by default, pre-encoded in memory so the server costs little),
then measures
  1. the server's own ceiling: a raw Python TDS reader that only counts bytes,
  2. the floor: dblib_floor.c, a plain C DB-Library loop reading every column,
  3. every registered client (register_client / CLIENTS): a callable
     fetch_all(host, port, table) that logs in as USER/PASSWORD, fetches all
     rows of "SELECT * FROM <table>" and returns the number of rows it read.
     harrow._harrowlink (tuple and dict rows, each also kept in a list as a
     whole), harrow._harrow's fetch paths and pyodbc with FreeTDS's ODBC
     driver are registered when they can be imported.
and prints rows/s with the ratios of each client to the floor, to harrow._harrowlink's
rows of the same kind (what the database interface costs: fetchall against the link's rows
kept in a list, since holding a million rows at once costs the same to both, the other
paths against its rows one by one) and to pyodbc (above 1: faster).  The last rows per
table run harrow's tuple fetch on 1, 2, 4 and 8 threads at once (THREAD_COUNTS) and pyodbc on THREADS,
each thread with its own connection, after the server's ceiling with THREADS connections at once: their
throughput as a ratio to one thread and to half as many threads, and the context switches the workers
made per 1000 rows (voluntary+involuntary; pyodbc's threaded row is run once: it takes minutes).

Beside the timings, each table gets the instructions that callgrind counts in the client
process alone (bench/instructions.py) for CG_ROWS rows of the same table: the C floor, harrow's
tuple rows and the database interface's tuple readers, and pyodbc; each client's count is
its run on that table less its run on an empty one (log-in and set-up).  For harrow's tuple
rows the count is also split into the part read without the interpreter lock (read_ahead in
row_batch.cpp) and the rest, which holds the lock and bounds what threads can gain; the rest is
split again into the client's own code and the interpreter's (by object file).

Options: --rows N (default 1000000, or the BENCH_ROWS environment variable),
--tables narrow,wide, --repeat K (best of K runs, default 3).
"""

import argparse
import datetime
import decimal
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

try:
    import instructions
except ImportError:  # run outside bench/run.py
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import instructions

HERE = os.path.dirname(os.path.abspath(__file__))

from reference.tdsserver import TDSServer
from reference.tdsserver import login7, packets, prelogin
from reference.tdsserver.server import rows_in_chunks
from reference.tdsserver.types import Column, TypeSpec

USER = "bench"
PASSWORD = "bench-pw"

NARROW_COLUMNS = [Column("n", TypeSpec("int"), nullable=False)]
WIDE_COLUMNS = [
    Column("id", TypeSpec("int"), nullable=False),
    Column("big", TypeSpec("bigint")),
    Column("name", TypeSpec("nvarchar", 50)),
    Column("amount", TypeSpec("decimal", precision=18, scale=4)),
    Column("at", TypeSpec("datetime2", scale=7)),
    Column("f", TypeSpec("float")),
    Column("bin", TypeSpec("varbinary", 16)),
]
THREADS = 8
THREAD_COUNTS = (1, 2, 4, 8)  # harrow's threaded rows
THREAD_ROUNDS = 5  # at least: their rates swing with where the scheduler puts each thread
CG_ROWS = 20_000  # rows of the tables counted under callgrind
CG_CLIENTS = ("harrow tuple rows", "harrow tuple rows kept", "harrow._harrow tuple fetchall",
              "harrow._harrow tuple fetchmany", "harrow._harrow tuple iteration")
PYODBC = "pyodbc (tdsodbc)"
POOL = 1000  # distinct encodings of the costly wide columns, used in turn


def narrow_rows(enc, n):
    pack = struct.Struct("<Bi").pack
    return rows_in_chunks(pack(0xD1, i) for i in range(n))


def wide_rows(enc, n):
    cols = enc.columns
    base = datetime.datetime(2024, 1, 1)
    middle = []
    tail = []
    for k in range(POOL):
        name = cols[2].encode(cols[2].type.coerce(f"customer name {k:04d}"))
        amount = cols[3].encode(cols[3].type.coerce(decimal.Decimal(k * 7919) / 100 + decimal.Decimal("0.1234")))
        at = cols[4].encode(cols[4].type.coerce(base + datetime.timedelta(seconds=k * 61, microseconds=k)))
        middle.append(name + amount + at)
        tail.append(cols[6].encode(cols[6].type.coerce(k.to_bytes(16, "little"))))
    head = struct.Struct("<BiBq").pack
    flt = struct.Struct("<Bd").pack
    return rows_in_chunks(head(0xD1, i, 8, i * 1000003) + middle[i % POOL] + flt(8, i * 0.5) + tail[i % POOL]
                          for i in range(n))


# ---------------------------------------------------------------------------
# Raw reader: the ceiling of the server itself

def _send(sock, ptype, payload, packet_size=4096):
    room = packet_size - packets.HEADER_SIZE
    chunks = [payload[i:i + room] for i in range(0, len(payload), room)] or [b""]
    for k, c in enumerate(chunks):
        status = packets.STATUS_EOM if k == len(chunks) - 1 else 0
        sock.sendall(packets.pack_header(ptype, status, len(c) + packets.HEADER_SIZE, 0, k + 1) + c)


def _login_payload(user, password):
    fields = [("harrow-bench", False), (user, False), (password, True), ("bench_fetch", False),
              ("127.0.0.1", False), ("", False), ("raw", False), ("", False), ("", False)]
    fixed_len = 94
    data = bytearray()
    offsets = []
    for text, secret in fields:
        raw = login7.encode_password(text) if secret else text.encode("utf-16-le")
        offsets.append((fixed_len + len(data), len(text)))
        data += raw
    body = bytearray()
    for off, n in offsets:
        body += struct.pack("<HH", off, n)
    body += b"\x00" * 6 + struct.pack("<HH", fixed_len + len(data), 0)
    head = struct.pack("<IIIIIIBBBBiI", 0, 0x74000004, 4096, 0, os.getpid(), 0, 0xE0, 0x03, 0, 0, 0, 0x409)
    rec = bytearray(head + body)
    rec += b"\x00" * (fixed_len - len(rec))
    rec += data
    struct.pack_into("<I", rec, 0, len(rec))
    return bytes(rec)


def _read_reply(sock):
    """Read packets until end of message; return the number of payload bytes."""
    pending = bytearray()
    total = 0
    while True:
        data = sock.recv(1 << 20)
        if not data:
            raise ConnectionError("server closed the connection")
        pending += data
        pos = 0
        n = len(pending)
        while n - pos >= packets.HEADER_SIZE:
            length = (pending[pos + 2] << 8) | pending[pos + 3]
            if n - pos < length:
                break
            total += length - packets.HEADER_SIZE
            if pending[pos + 1] & packets.STATUS_EOM:
                return total
            pos += length
        del pending[:pos]


def raw_fetch(host, port, query):
    with socket.create_connection((host, port), timeout=60) as sock:
        _send(sock, packets.PRELOGIN, prelogin.build(encryption=prelogin.ENCRYPT_NOT_SUP))
        _read_reply(sock)
        _send(sock, packets.LOGIN7, _login_payload(USER, PASSWORD))
        _read_reply(sock)
        text = query.encode("utf-16-le")
        headers = struct.pack("<IIHQI", 22, 18, 2, 0, 1)
        start = time.perf_counter()
        _send(sock, packets.SQL_BATCH, headers + text)
        nbytes = _read_reply(sock)
        return time.perf_counter() - start, nbytes


# ---------------------------------------------------------------------------
# The DB-Library floor

def build_floor(workdir):
    exe = os.path.join(workdir, "dblib_floor")
    subprocess.run(["gcc", "-O2", "-DMSDBLIB", "-o", exe, os.path.join(HERE, "dblib_floor.c"), "-lsybdb"],
                   check=True, timeout=120)
    return exe


def floor_fetch(exe, host, port, table):
    proc = subprocess.run([exe, f"{host}:{port}", USER, PASSWORD, f"SELECT * FROM {table}"],
                          capture_output=True, text=True, timeout=300, check=True)
    fields = dict(kv.split("=") for kv in proc.stdout.split())
    return float(fields["seconds"]), int(fields["rows"])


# ---------------------------------------------------------------------------
# Client hook

CLIENTS = []


def register_client(name, fetch_all):
    """Add a client to measure: fetch_all(host, port, table) -> number of rows read."""
    CLIENTS.append((name, fetch_all))


def _register_harrow():
    try:
        from harrow import _harrowlink
    except ImportError as exc:
        print(f"# harrow._harrowlink not measured: {exc}")
        return
    if not hasattr(_harrowlink, "connect"):
        print("# harrow._harrowlink not measured: no connect()")
        return

    def fetcher(row_format, kept):
        def fetch_all(host, port, table):
            conn = _harrowlink.connect(server=host, port=str(port), user=USER, password=PASSWORD,
                                       tds_version="7.4")
            try:
                conn.execute_query(f"SELECT * FROM {table}")
                if kept:
                    return len(list(conn.get_iterator(row_format)))
                n = 0
                for _row in conn.get_iterator(row_format):
                    n += 1
                return n
            finally:
                conn.close()
        return fetch_all

    for kind, row_format in (("tuple", _harrowlink.ROW_FORMAT_TUPLE), ("dict", _harrowlink.ROW_FORMAT_DICT)):
        register_client(f"harrow {kind} rows", fetcher(row_format, False))
        register_client(f"harrow {kind} rows kept", fetcher(row_format, True))


def _register_harrow_dbapi():
    try:
        from harrow import _harrow
    except ImportError as exc:
        print(f"# harrow._harrow not measured: {exc}")
        return

    def fetcher(as_dict, how):
        def fetch_all(host, port, table):
            conn = _harrow.connect(server=host, port=str(port), user=USER, password=PASSWORD,
                                   tds_version="7.4", autocommit=True, as_dict=as_dict)
            try:
                cur = conn.cursor()
                cur.execute(f"SELECT * FROM {table}")
                if how == "fetchall":
                    return len(cur.fetchall())
                if how == "fetchmany":
                    n = 0
                    while rows := cur.fetchmany(1000):
                        n += len(rows)
                    return n
                n = 0
                for _row in cur:  # the same loop as harrow's own rows
                    n += 1
                return n
            finally:
                conn.close()
        return fetch_all

    for as_dict, kind in ((False, "tuple"), (True, "dict")):
        for how in ("fetchall", "fetchmany", "iteration"):
            register_client(f"harrow._harrow {kind} {how}", fetcher(as_dict, how))


def _register_pyodbc():
    try:
        import pyodbc  # noqa: F401
    except ImportError:
        print("# pyodbc not measured: not installed (Debian python3-pyodbc, tdsodbc)")
        return
    driver = next((p for p in ("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                               "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so") if os.path.exists(p)), None)
    if driver is None:
        print("# pyodbc not measured: FreeTDS ODBC driver (tdsodbc) not found")
        return

    def pyodbc_fetch(host, port, table):
        import pyodbc
        conn = pyodbc.connect(f"DRIVER={{{driver}}};SERVER={host};PORT={port};UID={USER};PWD={PASSWORD};"
                              f"TDS_Version=7.4;ClientCharset=UTF-8", autocommit=True)
        try:
            cur = conn.cursor()
            cur.execute(f"SELECT * FROM {table}")
            n = 0
            while True:
                rows = cur.fetchmany(10000)
                if not rows:
                    return n
                n += len(rows)
        finally:
            conn.close()

    register_client(PYODBC, pyodbc_fetch)


def threaded(fetch_all, threads, switches=None):
    """fetch_all run on `threads` threads at once; returns the total number of rows read.  With a
    list `switches`, each run appends the context switches its workers made (voluntary, involuntary)."""
    def run_all(host, port, table):
        counts = [0] * threads
        made = [(0, 0)] * threads
        errors = []

        def work(k):
            try:
                before = resource.getrusage(resource.RUSAGE_THREAD)
                counts[k] = fetch_all(host, port, table)
                after = resource.getrusage(resource.RUSAGE_THREAD)
                made[k] = (after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw)
            except Exception as exc:  # reported after the join
                errors.append(exc)
        workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        if errors:
            raise errors[0]
        if switches is not None:
            switches.append(tuple(map(sum, zip(*made))))
        return sum(counts)
    return run_all


def link_peer(name):
    """The link module's row of the same kind that a database interface row is compared with: its rows
    kept in a list for fetchall, which keeps every row too, and its rows one by one for the others."""
    kind = "dict" if " dict" in name else "tuple"
    return f"harrow {kind} rows kept" if name.endswith(" fetchall") else f"harrow {kind} rows"


def best_of(repeat, fn):
    best = None
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    return best, result


def serve(rows, tables):
    """Run the server with the generated tables until stdin closes (child process)."""
    with TDSServer(accounts={USER: PASSWORD}, idle_timeout=600) as srv:
        t0 = time.perf_counter()
        if "narrow" in tables:
            srv.add_virtual_table("narrow", NARROW_COLUMNS, rows, narrow_rows)
        if "wide" in tables:
            srv.add_virtual_table("wide", WIDE_COLUMNS, rows, wide_rows)
        # Small copies for the callgrind counts, and an empty table for their set-up runs.
        srv.add_virtual_table("empty_cg", NARROW_COLUMNS, 0, narrow_rows)
        for t in tables:
            srv.add_virtual_table(f"{t}_cg", NARROW_COLUMNS if t == "narrow" else WIDE_COLUMNS, CG_ROWS,
                                  narrow_rows if t == "narrow" else wide_rows)
        for t in list(srv.virtual_tables):  # encode once, outside the measurements
            srv.virtual_tables[t].stream((7, 4), srv.nbcrow)
        print(f"{srv.port} {time.perf_counter() - t0:.2f}", flush=True)
        sys.stdin.read()


def callgrind_counts(floor_exe, host, port, table):
    """{reader: instructions for CG_ROWS rows of table}, and harrow's tuple rows split into
    (without the lock, with it)."""
    def client(name, t, valgrind_args=()):
        return instructions.count([sys.executable, os.path.abspath(__file__), "--only", name, "--table", t,
                                   "--port", str(port)], valgrind_args)

    def floor(t):
        return instructions.count([floor_exe, f"{host}:{port}", USER, PASSWORD, f"SELECT * FROM {t}"])

    def by_object(name, t, valgrind_args=()):
        return instructions.own_and_rest(instructions.per_object(
            [sys.executable, os.path.abspath(__file__), "--only", name, "--table", t, "--port", str(port)],
            valgrind_args))

    counts = {"C floor": floor(f"{table}_cg") - floor("empty_cg")}
    names = [n for n in CG_CLIENTS + (PYODBC,) if n in dict(CLIENTS)]
    split = None
    for name in names:
        if name != "harrow tuple rows":
            counts[name] = client(name, f"{table}_cg") - client(name, "empty_cg")
            continue
        # Split by object file, and the part read without the lock (read_ahead) apart.
        full, empty = by_object(name, f"{table}_cg"), by_object(name, "empty_cg")
        free = by_object(name, f"{table}_cg", ["--toggle-collect=*read_ahead*"])
        counts[name] = sum(full) - sum(empty)
        own_held = full[0] - empty[0] - free[0]
        rest_held = full[1] - empty[1] - free[1]
        split = (sum(free), own_held, rest_held)
    return counts, split


def print_counts(table, counts, split):
    print(f"{table:8} {instructions.format_counts({k: v for k, v in counts.items()}, peer='C floor')} "
          f"({CG_ROWS} rows)")
    if split:
        free, own, rest = split
        held = own + rest
        print(f"{table:8} harrow tuple rows per row: {free / CG_ROWS:.0f} instructions without the interpreter "
              f"lock, {held / CG_ROWS:.0f} with it ({own / CG_ROWS:.0f} in the client's own code, "
              f"{rest / CG_ROWS:.0f} in the interpreter and libraries; with the read overlapped, one thread goes at the "
              f"slower half's pace and threads at the locked half's: they gain at most {max(free, held) / held:.2f}x)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=int(os.environ.get("BENCH_ROWS", 1_000_000)))
    ap.add_argument("--tables", default="narrow,wide")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    # One client's fetch of one table, for a callgrind run: --only NAME --table T --port P.
    ap.add_argument("--only", help=argparse.SUPPRESS)
    ap.add_argument("--table", help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.only:
        _register_harrow()
        _register_harrow_dbapi()
        _register_pyodbc()
        dict(CLIENTS)[args.only]("127.0.0.1", args.port, args.table)
        return 0
    tables = [t for t in args.tables.split(",") if t]
    if args.serve:
        serve(args.rows, tables)
        return 0
    if shutil.which("gcc") is None:
        print("bench_fetch: gcc not found; cannot build the DB-Library floor", file=sys.stderr)
        return 1
    _register_harrow()
    _register_harrow_dbapi()
    _register_pyodbc()
    workdir = tempfile.mkdtemp(prefix="bench-fetch-")
    # The server runs in its own process so that it does not share an
    # interpreter lock with the clients measured here.
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", "--rows", str(args.rows),
                               "--tables", ",".join(tables)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        floor_exe = build_floor(workdir)
        line = server.stdout.readline().split()
        if not line:
            raise SystemExit("bench_fetch: the server did not start")
        host, port = "127.0.0.1", int(line[0])
        print(f"# {args.rows} rows per table, generated in {line[1]} s; server on {host}:{port}; "
              f"best of {args.repeat}")
        print(f"{'table':8} {'reader':28} {'seconds':>9} {'rows/s':>12} {'MB/s':>8} {'vs floor':>9} "
              f"{'vs link':>8} {'vs pyodbc':>9}")
        for table in tables:
            secs, nbytes = min((raw_fetch(host, port, f"SELECT * FROM {table}") for _ in range(args.repeat)),
                               key=lambda r: r[0])
            print(f"{table:8} {'server ceiling (raw reader)':28} {secs:9.3f} {args.rows / secs:12.0f} "
                  f"{nbytes / secs / 1e6:8.1f} {'':>9}")
            floor_secs, floor_rows = min((floor_fetch(floor_exe, host, port, table) for _ in range(args.repeat)),
                                         key=lambda r: r[0])
            if floor_rows != args.rows:
                raise SystemExit(f"floor read {floor_rows} rows of {table}, expected {args.rows}")
            print(f"{table:8} {'C DB-Library floor':28} {floor_secs:9.3f} {args.rows / floor_secs:12.0f} "
                  f"{nbytes / floor_secs / 1e6:8.1f} {1.0:9.2f}")
            single = {}
            for name, fetch_all in CLIENTS:
                secs, rows = best_of(args.repeat, lambda: fetch_all(host, port, table))
                if rows != args.rows:
                    raise SystemExit(f"{name} read {rows} rows of {table}, expected {args.rows}")
                single[name] = secs
            for name, secs in single.items():
                # The database interface against the link module it stands on (same row kind), and both
                # against pyodbc.
                link = single.get(link_peer(name))
                odbc = single.get(PYODBC)
                print(f"{table:8} {name:28} {secs:9.3f} {args.rows / secs:12.0f} "
                      f"{nbytes / secs / 1e6:8.1f} {floor_secs / secs:9.2f} "
                      f"{link / secs if link else float('nan'):8.2f} {odbc / secs if odbc else float('nan'):9.2f}")
            # The server's ceiling with THREADS connections at once: the threaded rows
            # below measure the client only while they stay under it.
            raw_all = threaded(lambda h, p, t: raw_fetch(h, p, f"SELECT * FROM {t}")[1], THREADS)
            secs, total = best_of(args.repeat, lambda: raw_all(host, port, table))
            print(f"{table:8} {f'server ceiling, {THREADS} conns':28} {secs:9.3f} {THREADS * args.rows / secs:12.0f} "
                  f"{total / secs / 1e6:8.1f}")
            for name in ("harrow tuple rows", PYODBC):
                if name not in single:
                    continue
                # pyodbc's threads run at a small fraction of its one-thread rate (minutes a run at 10^6 rows):
                # one run of it on THREADS threads is enough to show that.  harrow's rows go up by doubling, each
                # against the rate on half as many threads, with the context switches per 1000 rows; the runs
                # take turns (every thread count once a round, best of the rounds), so that a change in the
                # machine's load between them falls on every count alike.
                repeat = 1 if name == PYODBC else max(args.repeat, THREAD_ROUNDS)
                counts = (THREADS,) if name == PYODBC else THREAD_COUNTS
                best = {}
                switches = {n: [] for n in counts}
                for _ in range(repeat):
                    for nthreads in counts:
                        fetch_all = threaded(dict(CLIENTS)[name], nthreads, switches[nthreads])
                        secs, rows = best_of(1, lambda: fetch_all(host, port, table))
                        if rows != nthreads * args.rows:
                            raise SystemExit(f"{nthreads} threads read {rows} rows of {table}, "
                                             f"expected {nthreads * args.rows}")
                        best[nthreads] = min(secs, best.get(nthreads, secs))
                rates = {n: n * args.rows / secs for n, secs in best.items()}
                one = rates.get(1, args.rows / single[name])
                for nthreads in counts:
                    secs, rows = best[nthreads], nthreads * args.rows
                    half = rates.get(nthreads // 2)
                    voluntary = min(v for v, _ in switches[nthreads]) * 1000 / rows
                    involuntary = min(i for _, i in switches[nthreads]) * 1000 / rows
                    print(f"{table:8} {f'{name}, {nthreads} threads':28} {secs:9.3f} {rows / secs:12.0f} "
                          f"{nthreads * nbytes / secs / 1e6:8.1f} {floor_secs * nthreads / secs:9.2f}  "
                          f"({rows / secs / one:.2f} x one thread"
                          + (f", {rows / secs / half:.2f} x {nthreads // 2}" if half and nthreads > 1 else "")
                          + f"; {voluntary:.2f}+{involuntary:.2f} context switches per 1000 rows"
                          f"; load {os.getloadavg()[0]:.1f}; best of {repeat})")
            if instructions.available():
                print_counts(table, *callgrind_counts(floor_exe, host, port, table))
            else:
                print(f"{table:8} callgrind instructions: valgrind not installed")
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
