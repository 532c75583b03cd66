"""Run the test server standalone: python3 -m reference.tdsserver --port 14330

With --control it is driven by a RemoteServer (reference.tdsserver.remote) instead:
it prints "listening on HOST:PORT control CONTROLPORT" and stops when the control
connection closes.
"""

import argparse
import logging
import signal
import threading

from .server import TDSServer


def main(argv=None):
    ap = argparse.ArgumentParser(prog="tdsserver", description="TDS 7.x test server on 127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="TCP port (0: any free port)")
    ap.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                    help="account to accept (repeatable; default sa and harrow)")
    ap.add_argument("--database", action="append", default=[], help="extra database name (repeatable)")
    ap.add_argument("--max-connections", type=int, default=64)
    ap.add_argument("--idle-timeout", type=float, default=300.0)
    ap.add_argument("--max-tds-version", default="7.4")
    ap.add_argument("--run-for", type=float, default=None, help="stop after this many seconds")
    ap.add_argument("--control", action="store_true",
                    help="serve a RemoteServer's control connection (key in $TDSSERVER_CONTROL_KEY)")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args(argv)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="%(asctime)s %(name)s %(message)s")
    accounts = None
    if args.user:
        accounts = dict(u.split(":", 1) for u in args.user)
    major, minor = (int(x) for x in args.max_tds_version.split("."))
    srv = TDSServer(port=args.port, accounts=accounts,
                    databases=("master", "tempdb", "harrow_test", *args.database),
                    max_connections=args.max_connections, idle_timeout=args.idle_timeout,
                    max_tds_version=(major, minor))
    srv.start()
    if args.control:
        from .remote import serve_control
        try:
            serve_control(srv, lambda port: print(f"listening on {srv.host}:{srv.port} control {port}", flush=True))
        finally:
            srv.stop()
        return
    print(f"listening on {srv.host}:{srv.port}", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    done.wait(args.run_for)
    srv.stop()


if __name__ == "__main__":
    main()
