"""The test server in a process of its own, driven over a control connection.

RemoteServer.start() runs `python -m reference.tdsserver --control` in a child
process: the TDS listener and the control listener both bind port 0 on
127.0.0.1, and the child prints both ports.  The control connection is a
multiprocessing.connection with a random key, so requests and answers are
pickled Python values (Columns, Results, Messages, compiled regexes, lists of
rows).  The child stops when the control connection closes, so it never
outlives the process that started it.

The proxy answers like a TDSServer: `remote.attentions`, `remote.batches`,
`remote.pause_rows(...)`, `remote.script(...)` are forwarded as they are.
A method's own return value comes back as a copy when it pickles (else None).
Functions passed along (a `match`, `make_rows`, a procedure) must be importable
in the child, i.e. defined at module level in reference.tdsserver or the standard
library; add_virtual_table also takes the rows themselves, as a list of value lists.
"""

import functools
import os
import pickle
import secrets
import subprocess
import sys
import tempfile
import threading
import traceback
from multiprocessing.connection import Client, Listener

from .server import rows_in_chunks

KEY_VARIABLE = "TDSSERVER_CONTROL_KEY"
ACCEPT_TIMEOUT = 60.0
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class RemoteError(Exception):
    """A control request failed inside the server process (the message holds its traceback)."""


def encode_value_rows(rows, enc, nrows):
    """make_rows for rows given as values: coerce and encode the first nrows of them."""
    cols = enc.orig
    return rows_in_chunks(enc.row([c.type.coerce(v) for c, v in zip(cols, r)]) for r in rows[:nrows])


# ---------------------------------------------------------------------------
# In the server process

def serve_control(srv, announce):
    """Accept one control connection and answer it until it closes; announce(port) once listening."""
    key = bytes.fromhex(os.environ.pop(KEY_VARIABLE))
    with Listener(("127.0.0.1", 0), authkey=key) as listener:
        connected = threading.Event()
        # A starter that died before it connected leaves nobody to stop this process.
        orphan_check = threading.Timer(ACCEPT_TIMEOUT, lambda: connected.is_set() or os._exit(1))
        orphan_check.daemon = True
        orphan_check.start()
        announce(listener.address[1])
        with listener.accept() as conn:
            connected.set()
            while True:
                try:
                    request = conn.recv()
                except (EOFError, OSError):
                    return
                if request[0] == "stop":
                    conn.send(("ok", None))
                    return
                conn.send(_answer(srv, request))


def _answer(srv, request):
    try:
        op, name, *rest = request
        if name.startswith("_"):
            raise AttributeError(f"{name} is private to the server")
        if op == "get":
            value = getattr(srv, name)
            if callable(value):
                return ("method", None)
            pickle.dumps(value)  # an attribute that cannot travel is an error, not a lost connection
            return ("ok", value)
        args, kwargs = rest
        if name == "add_virtual_table" and isinstance(args[3], list):
            args = (*args[:3], functools.partial(encode_value_rows, args[3]))
        result = getattr(srv, name)(*args, **kwargs)
        if name == "reset":
            srv.virtual_tables.clear()
        try:
            pickle.dumps(result)
        except Exception:
            result = None
        return ("ok", result)
    except Exception:
        return ("error", traceback.format_exc())


# ---------------------------------------------------------------------------
# In the test process

class RemoteServer:
    """A TDSServer running in a child process; attribute reads and method calls are forwarded."""

    def __init__(self, *server_args, python=sys.executable):
        self._args = list(server_args)
        self._python = python
        self._proc = None
        self._conn = None
        self._lock = threading.Lock()
        self.host = "127.0.0.1"
        self.port = None

    def start(self, timeout=30.0):
        key = secrets.token_bytes(32)
        env = dict(os.environ, **{KEY_VARIABLE: key.hex()})
        env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_DIR, env.get("PYTHONPATH")) if p)
        # The server is not under test: a sanitizer's preloaded runtime would only slow it.
        env.pop("LD_PRELOAD", None)
        self._stderr = tempfile.TemporaryFile()
        self._proc = subprocess.Popen([self._python, "-m", "reference.tdsserver", "--control", *self._args],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr,
                                      env=env, text=True)
        line = self._readline(timeout)
        parts = line.split()
        if len(parts) != 5 or parts[:2] != ["listening", "on"] or parts[3] != "control":
            self._fail(f"unexpected first line {line!r}")
        host, port = parts[2].rsplit(":", 1)
        self.host, self.port = host, int(port)
        self._conn = Client(("127.0.0.1", int(parts[4])), authkey=key)
        return self

    def _readline(self, timeout):
        import select
        ready, _, _ = select.select([self._proc.stdout], [], [], timeout)
        if not ready:
            self._fail(f"no answer within {timeout} s")
        return self._proc.stdout.readline()

    def _fail(self, why):
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
        self._stderr.seek(0)
        err = self._stderr.read().decode(errors="replace")[-4000:]
        raise RuntimeError(f"test server process: {why} (exit status {self._proc.returncode})\n{err}")

    def _request(self, request):
        with self._lock:
            if self._conn is None:
                raise RuntimeError("the test server process is not running")
            try:
                self._conn.send(request)
                kind, value = self._conn.recv()
            except (EOFError, OSError) as exc:
                self._fail(f"control connection lost ({exc})")
        if kind == "error":
            raise RemoteError(value)
        return kind, value

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        kind, value = self._request(("get", name))
        if kind != "method":
            return value
        return lambda *args, **kwargs: self._request(("call", name, args, kwargs))[1]

    def add_virtual_table(self, name, columns, nrows, make_rows):
        """As TDSServer.add_virtual_table; make_rows may also be the rows as a list of value lists
        (nrows None: all of them)."""
        if not callable(make_rows):
            make_rows = [list(r) for r in make_rows]
            nrows = len(make_rows) if nrows is None else nrows
        self._request(("call", "add_virtual_table", (name, list(columns), nrows, make_rows), {}))

    def reset(self, data=True):
        """As TDSServer.reset, and virtual tables are dropped too."""
        self._request(("call", "reset", (), {"data": data}))

    def stop(self, timeout=10.0):
        if self._proc is None:
            return
        try:
            if self._conn is not None:
                with self._lock:
                    try:
                        self._conn.send(("stop",))
                        self._conn.recv()
                    except (EOFError, OSError):
                        pass
                    self._conn.close()
                    self._conn = None
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        finally:
            self._proc.stdout.close()
            self._stderr.close()
            self._proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
