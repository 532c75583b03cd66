"""Loading rows and quoting parameters: rows per second and calls per second, with ratios.

Runs inside the project environment (`./dev bench load`).  The test server runs
in its own process (so it shares no interpreter lock with the client) and
keeps its tables in SQLite; every loader below writes the same rows into a
fresh copy of the same table:

  1. freebcp (FreeTDS) in character mode from a tab-separated file,
  2. harrow's bulk copy: bcp_init, bcp_sendrow per row, bcp_done,
  3. executemany's road: one parameterised INSERT per row (execute_non_query),
     as harrow's database-interface module does it for each row.

and prints rows/s with each loader's ratio to freebcp.  Then quote_data and
substitute_params are timed against the pure-Python version below on the same
values, calls/s with the ratio compiled / Python.

Options: --rows N (default 20000, or BENCH_ROWS), --repeat K (best of K, default 3).
"""

import argparse
import datetime
import decimal
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import timeit

from harrow import _harrowlink as L

USER = "bench"
PASSWORD = "bench-pw"
TABLE = "create table {} (n int, big bigint, d decimal(10,3), b bit, v varchar(40))"


def make_rows(n):
    return [(i, i * 1000003, decimal.Decimal(i % 10000) / 8, i % 2 == 0, f"name {i}") for i in range(n)]


def start_server():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-m", "reference.tdsserver", "--user", f"{USER}:{PASSWORD}",
                             "--idle-timeout", "600"], stdout=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    m = re.search(r"listening on ([\d.]+):(\d+)", line)
    if not m:
        proc.kill()
        raise SystemExit(f"bench_load: the server did not start: {line!r}")
    return proc, m.group(1), int(m.group(2))


def connect(host, port):
    return L.connect(server=host, port=str(port), user=USER, password=PASSWORD, tds_version="7.4")


def load_freebcp(host, port, table, rows, workdir):
    data = os.path.join(workdir, "rows.txt")
    with open(data, "w", encoding="utf-8") as f:
        for r in rows:
            f.write("\t".join(str(int(v) if isinstance(v, bool) else v) for v in r) + "\n")
    start = time.perf_counter()
    proc = subprocess.run(["freebcp", table, "in", data, "-c", "-S", f"{host}:{port}", "-U", USER, "-P", PASSWORD],
                          capture_output=True, text=True, env=dict(os.environ, TDSVER="7.4"))
    elapsed = time.perf_counter() - start
    if f"{len(rows)} rows copied." not in proc.stdout:
        raise SystemExit(f"freebcp failed: {proc.stdout}{proc.stderr}")
    return elapsed


def load_bulk(conn, table, rows, probe):
    start = time.perf_counter()
    probe.bcp_init(conn, table)
    for r in rows:
        conn.bcp_sendrow(r, None)
    probe.bcp_done(conn)
    return time.perf_counter() - start


def load_inserts(conn, table, rows):
    command = f"INSERT INTO {table} VALUES (%s, %s, %s, %s, %s)"
    start = time.perf_counter()
    for r in rows:
        conn.execute_non_query(command, r)
    return time.perf_counter() - start


# ---------------------------------------------------------------------------
# The pure-Python version of the quoting, for the types timed here

def py_quote(value, charset="utf-8"):
    if value is None:
        return b"NULL"
    if isinstance(value, bool):
        return b"1" if value else b"0"
    if isinstance(value, (int, float)):
        return repr(value).encode()
    if isinstance(value, decimal.Decimal):
        return format(value, "f").encode()
    if isinstance(value, str):
        return b"N'" + value.replace("'", "''").encode(charset) + b"'"
    if isinstance(value, datetime.datetime):
        return b"'" + value.isoformat(sep=" ", timespec="milliseconds").encode() + b"'"
    raise ValueError(f"cannot quote {type(value).__name__}")


def py_quote_data(params, charset="utf-8"):
    if isinstance(params, dict):
        return {k: py_quote(v, charset) for k, v in params.items()}
    return tuple(py_quote(v, charset) for v in params)


_PLACEHOLDER = re.compile(rb"%(?:\((\w+)\))?[sd]")


def py_substitute_params(command, params, charset="utf-8"):
    text = command.encode(charset)
    quoted = py_quote_data(params, charset)
    values = iter(quoted) if not isinstance(quoted, dict) else None
    return _PLACEHOLDER.sub(lambda m: quoted[m.group(1).decode()] if values is None else next(values), text)


def bench_quoting(repeat):
    params = (12345, "O'Brien", decimal.Decimal("12.500"), None, 2.5, datetime.datetime(2024, 5, 6, 7, 8, 9))
    named = dict(zip("abcdef", params))
    command = "SELECT * FROM t WHERE a = %s AND b = %s AND c = %s AND d = %s AND e = %s AND f = %s"
    named_command = "UPDATE t SET a = %(a)s, b = %(b)s, c = %(c)s, d = %(d)s, e = %(e)s WHERE f = %(f)s"
    cases = [
        ("quote_data, tuple", lambda: L.quote_data(params), lambda: py_quote_data(params)),
        ("quote_data, dict", lambda: L.quote_data(named), lambda: py_quote_data(named)),
        ("substitute_params, %s", lambda: L.substitute_params(command, params),
         lambda: py_substitute_params(command, params)),
        ("substitute_params, %(name)s", lambda: L.substitute_params(named_command, named),
         lambda: py_substitute_params(named_command, named)),
    ]
    print(f"{'operation':30} {'compiled calls/s':>17} {'Python calls/s':>15} {'ratio':>7}")
    for name, ours, theirs in cases:
        number = 20000
        t_ours = min(timeit.repeat(ours, number=number, repeat=repeat)) / number
        t_theirs = min(timeit.repeat(theirs, number=number, repeat=repeat)) / number
        print(f"{name:30} {1 / t_ours:17.0f} {1 / t_theirs:15.0f} {t_theirs / t_ours:7.2f}")


def best_loads(conn, loaders, nrows, repeat, prefix):
    """{name: best seconds} of each loader(table) filling a fresh table with nrows rows, checked by count."""
    best = {}
    for k, (name, load) in enumerate(loaders):
        for r in range(repeat):
            table = f"{prefix}_{k}_{r}"
            conn.execute_non_query(TABLE.format(table))
            secs = load(table)
            stored = conn.execute_scalar(f"SELECT COUNT(*) FROM {table}")
            if stored != nrows:
                raise SystemExit(f"{name} stored {stored} rows of {nrows}")
            conn.execute_non_query(f"DROP TABLE {table}")
            best[name] = min(secs, best.get(name, secs))
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=int(os.environ.get("BENCH_ROWS", 20000)))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    if shutil.which("freebcp") is None:
        print("bench_load: freebcp (freetds-bin) not found", file=sys.stderr)
        return 1
    from harrow import _harrowlink_probe as probe

    rows = make_rows(args.rows)
    workdir = tempfile.mkdtemp(prefix="bench-load-")
    server, host, port = start_server()
    try:
        conn = connect(host, port)
        loaders = [
            ("freebcp -c", lambda t: load_freebcp(host, port, t, rows, workdir)),
            ("harrow bulk copy", lambda t: load_bulk(conn, t, rows, probe)),
            ("harrow INSERT per row", lambda t: load_inserts(conn, t, rows)),
        ]
        print(f"# {args.rows} rows of (int, bigint, decimal, bit, varchar); server on {host}:{port}; "
              f"best of {args.repeat}")
        print(f"{'loader':24} {'seconds':>9} {'rows/s':>10} {'vs freebcp':>11}")
        base = None
        for name, best in best_loads(conn, loaders, args.rows, args.repeat, "load").items():
            base = base or best
            print(f"{name:24} {best:9.3f} {args.rows / best:10.0f} {base / best:11.2f}")
        conn.close()
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    bench_quoting(args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
