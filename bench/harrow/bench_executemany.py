"""executemany of 10^4 parameter sets: rows per second, with ratios to _harrowlink, pyodbc and DB-Library.

Runs inside the project environment (`./dev bench executemany`).  The test server runs in its own
process with its tables in SQLite; every writer inserts the same parameter sets into a fresh table:

  1. harrow._harrow Cursor.executemany, one statement per parameter set,
  2. harrow._harrow Cursor.executemany(batch_size=100), 100 statements per batch,
  3. harrow._harrowlink execute_non_query per parameter set (what the interface adds to it is its cost),
  4. pyodbc's executemany through FreeTDS's ODBC driver (a prepared statement executed per set),
  5. the floor: dblib_floor.c sending the same INSERT statements as text, one batch each and 100 per batch.

Each line gives rows/s and the ratios of the others to it (above 1: the line is faster).
Options: --rows N (default 10000, or BENCH_ROWS), --repeat K (best of K, default 3).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_fetch import build_floor
from bench_load import PASSWORD, USER, best_loads, make_rows, py_substitute_params, start_server

from harrow import _harrow as H
from harrow import _harrowlink as L

INSERT = "INSERT INTO {} VALUES (%s, %s, %s, %s, %s)"
BATCH = 100


def harrow_dbapi(host, port, batch_size):
    def load(table, rows):
        conn = H.connect(f"{host}:{port}", USER, PASSWORD, autocommit=True)
        try:
            cur = conn.cursor()
            start = time.perf_counter()
            cur.executemany(INSERT.format(table), rows, batch_size=batch_size)
            return time.perf_counter() - start
        finally:
            conn.close()
    return load


def harrow_link(host, port):
    def load(table, rows):
        conn = L.connect(server=host, port=str(port), user=USER, password=PASSWORD, tds_version="7.4")
        try:
            command = INSERT.format(table)
            start = time.perf_counter()
            for r in rows:
                conn.execute_non_query(command, r)
            return time.perf_counter() - start
        finally:
            conn.close()
    return load


def pyodbc_loader(host, port):
    try:
        import pyodbc
    except ImportError:
        return None
    driver = next((p for p in ("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                               "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so") if os.path.exists(p)), None)
    if driver is None:
        return None

    def load(table, rows):
        conn = pyodbc.connect(f"DRIVER={{{driver}}};SERVER={host};PORT={port};UID={USER};PWD={PASSWORD};"
                              f"TDS_Version=7.4;ClientCharset=UTF-8", autocommit=True)
        try:
            cur = conn.cursor()
            start = time.perf_counter()
            cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?)", rows)
            return time.perf_counter() - start
        finally:
            conn.close()
    return load


def floor_loader(exe, host, port, per_batch):
    def load(table, rows):
        statements = [py_substitute_params(INSERT.format(table), r).decode() for r in rows]
        lines = [" ".join(statements[k:k + per_batch]) for k in range(0, len(statements), per_batch)]
        proc = subprocess.run([exe, f"{host}:{port}", USER, PASSWORD, "-"], input="\n".join(lines) + "\n",
                              capture_output=True, text=True, timeout=600, check=True)
        fields = dict(kv.split("=") for kv in proc.stdout.split())
        return float(fields["seconds"])
    return load


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=int(os.environ.get("BENCH_ROWS", 10000)))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    if shutil.which("gcc") is None:
        print("bench_executemany: gcc not found; cannot build the DB-Library floor", file=sys.stderr)
        return 1
    rows = make_rows(args.rows)
    workdir = tempfile.mkdtemp(prefix="bench-executemany-")
    server, host, port = start_server()
    try:
        exe = build_floor(workdir)
        writers = [
            ("_harrow executemany", harrow_dbapi(host, port, -1)),
            (f"_harrow batch_size={BATCH}", harrow_dbapi(host, port, BATCH)),
            ("_harrowlink per row", harrow_link(host, port)),
            ("pyodbc executemany", pyodbc_loader(host, port)),
            ("DB-Library floor, 1 per batch", floor_loader(exe, host, port, 1)),
            (f"DB-Library floor, {BATCH} per batch", floor_loader(exe, host, port, BATCH)),
        ]
        for name, load in writers:
            if load is None:
                print(f"# {name} not measured: pyodbc or FreeTDS's ODBC driver is missing")
        check = L.connect(server=host, port=str(port), user=USER, password=PASSWORD, tds_version="7.4")
        measured = [(name, lambda table, load=load: load(table, rows)) for name, load in writers if load]
        best = best_loads(check, measured, args.rows, args.repeat, "em")
        check.close()
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"# {args.rows} parameter sets of (int, bigint, decimal, bit, varchar); best of {args.repeat}")
    bases = [("_harrowlink per row", "vs link"), ("pyodbc executemany", "vs pyodbc"),
             ("DB-Library floor, 1 per batch", "vs floor")]
    print(f"{'writer':32} {'seconds':>9} {'rows/s':>10} " + " ".join(f"{label:>9}" for _, label in bases))
    for name, secs in best.items():
        ratios = " ".join(f"{best[b] / secs:9.2f}" if b in best else f"{'-':>9}" for b, _ in bases)
        print(f"{name:32} {secs:9.3f} {args.rows / secs:10.0f} {ratios}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
