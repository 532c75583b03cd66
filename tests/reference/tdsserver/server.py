"""The TDS 7.x test server: listener, per-connection threads, faults, scripts."""

import logging
import os
import re
import shutil
import socket
import sqlite3
import struct
import tempfile
import threading
import time
from dataclasses import dataclass, field

from . import bulk as bulkmod
from . import login7 as l7
from . import packets as pk
from . import prelogin as pl
from . import prepared
from . import rpc as rpcmod
from . import tokens as tk
from .pacing import RowPacer
from .sql import FatalError, Session, SqlError, map_sqlite_error
from .types import Column, ConversionError

log = logging.getLogger("tdsserver")

DEFAULT_ACCOUNTS = {"sa": "Passw0rd!", "harrow": "harrow-pw"}
SYSTEM_DATABASES = ("master", "tempdb", "model", "msdb")

LOGIN_FAILED = 18456


# ---------------------------------------------------------------------------
# Storage

class Storage:
    """One SQLite file per database, in a private temporary directory."""

    def __init__(self, databases, directory=None):
        self._own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="tdsserver-")
        self.lock = threading.Lock()
        self.dbs = {}
        self.initial = list(databases)
        self.generation = 0
        for name in databases:
            self.create(name)

    def _path(self, name):
        safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name.lower())
        self.generation += 1
        return os.path.join(self.dir, f"{safe}-{self.generation}.sqlite3")

    def _init_file(self, path):
        conn = sqlite3.connect(path, isolation_level=None)
        try:
            conn.execute("PRAGMA journal_mode=WAL")
            conn.execute("CREATE TABLE IF NOT EXISTS __tds_types "
                         "(tbl TEXT, ord INTEGER, col TEXT, type TEXT, nullable INTEGER, ident INTEGER)")
        finally:
            conn.close()

    def create(self, name):
        key = name.lower()
        with self.lock:
            if key in self.dbs:
                return False
            path = self._path(name)
            self._init_file(path)
            self.dbs[key] = (name, path)
            return True

    def drop(self, name):
        with self.lock:
            return self.dbs.pop(name.lower(), None) is not None

    def get(self, name):
        entry = self.dbs.get(name.lower())
        return None if entry is None else entry[0]

    def connect(self, key):
        _name, path = self.dbs[key]
        conn = sqlite3.connect(path, isolation_level=None, timeout=5.0, check_same_thread=False)
        conn.execute("PRAGMA synchronous=OFF")
        return conn

    def reset(self):
        """Drop every table of every database; forget databases created later."""
        with self.lock:
            for key in list(self.dbs):
                if key not in (n.lower() for n in self.initial):
                    del self.dbs[key]
            entries = list(self.dbs.items())
        for key, (name, path) in entries:
            try:
                self._clear_file(path)
            except sqlite3.OperationalError as exc:
                # A client still holds a lock (an open transaction): start this
                # database afresh in a new file; that client keeps the old one.
                log.warning("reset of database %s: %s; using a new file", name, exc)
                with self.lock:
                    new = self._path(name)
                    self._init_file(new)
                    self.dbs[key] = (name, new)

    def _clear_file(self, path):
        conn = sqlite3.connect(path, isolation_level=None, timeout=0.5)
        try:
            conn.execute("BEGIN IMMEDIATE")
            objects = conn.execute(
                "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') "
                "AND name NOT LIKE 'sqlite_%' AND name <> '__tds_types'").fetchall()
            for kind, n in objects:
                conn.execute(f'DROP {kind.upper()} IF EXISTS "{n}"')
            conn.execute("DELETE FROM __tds_types")
            if conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'").fetchone():
                conn.execute("DELETE FROM sqlite_sequence")
            conn.execute("COMMIT")
        finally:
            conn.close()

    def close(self):
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Scripted replies and virtual tables

@dataclass
class Result:
    """A result set of a scripted reply: columns as (name, type text[, nullable])."""
    columns: list
    rows: list = field(default_factory=list)
    count: object = None  # row count in DONE; defaults to len(rows)
    computes: list = field(default_factory=list)  # Compute descriptions (ALTMETADATA)

    def column_objects(self):
        cols = []
        for c in self.columns:
            if isinstance(c, Column):
                cols.append(c)
            else:
                name, type_text, *rest = c
                cols.append(Column.of(name, type_text, rest[0] if rest else True))
        return cols


@dataclass
class Compute:
    """COMPUTE rows attached to a Result: columns as (operator, operand, name, type text).

    operator is count, sum, avg, min or max; operand the 1-based column of the
    result it summarises.  Rows of the compute appear among the Result's rows
    as ComputeRow(id, values).
    """
    id: int
    columns: list
    by: tuple = ()

    def column_objects(self):
        return [Column.of(name, type_text) for _op, _operand, name, type_text in self.columns]


@dataclass
class ComputeRow:
    id: int
    values: list


@dataclass
class Message:
    """A server message: INFO when severity <= 10, ERROR above."""
    number: int
    text: str
    severity: int = 0
    state: int = 1
    line: int = 1
    proc: str = ""


@dataclass
class RowCount:
    """The end of a statement: a DONE (or DONEINPROC/DONEPROC) token with a row count.

    count None sends no count; status adds DONE status bits (e.g. DONE_ERROR).
    """
    count: object
    token: str = "done"  # done, doneinproc or doneproc
    status: int = 0


@dataclass
class ReturnStatus:
    """A RETURNSTATUS token (the return value of a procedure)."""
    value: int


@dataclass
class ReturnValue:
    """An output parameter of a procedure call (RETURNVALUE token)."""
    name: str
    type: str
    value: object
    ordinal: object = None  # position among the call's parameters; found by name when None


@dataclass
class Script:
    match: object
    items: list
    times: object = None  # None: unlimited
    used: int = 0


@dataclass
class Fault:
    kind: str           # delay, close, fatal, garbage, drop
    stage: str = "batch"  # prelogin, login, batch
    match: object = None
    times: object = 1
    params: dict = field(default_factory=dict)
    used: int = 0


def _matches(match, text):
    if match is None:
        return True
    if callable(match):
        return bool(match(text))
    if isinstance(match, re.Pattern):
        return match.search(text) is not None
    return match.lower() in text.lower()


def rows_in_chunks(encoded_rows, chunk_size=65536):
    """Group an iterable of encoded rows into chunks of about chunk_size bytes."""
    chunks = []
    cur = []
    size = 0
    for r in encoded_rows:
        cur.append(r)
        size += len(r)
        if size >= chunk_size:
            chunks.append(b"".join(cur))
            cur = []
            size = 0
    if cur:
        chunks.append(b"".join(cur))
    return chunks


class VirtualTable:
    """A read-only table whose rows are generated and pre-encoded once.

    Only 'SELECT * FROM name' reaches it; the encoded token stream is cached
    per TDS version, so the server's own cost is close to a memory copy.
    """

    def __init__(self, name, columns, nrows, make_rows):
        self.name = name
        self.columns = [c if isinstance(c, Column) else Column.of(*c) for c in columns]
        self.nrows = nrows
        self.make_rows = make_rows
        self._cache = {}
        self._lock = threading.Lock()

    def wire_columns(self, ver):
        """The columns as a client of TDS version ver is sent them."""
        return [c.down_level(ver)[0] for c in self.columns]

    def stream(self, ver, nbcrow):
        """The encoded COLMETADATA and rows as chunks of about 64 KiB ending on row boundaries."""
        key = (ver, nbcrow)
        with self._lock:
            chunks = self._cache.get(key)
            if chunks is None:
                enc = tk.ResultEncoder(self.columns, ver, nbcrow)
                chunks = [enc.metadata()] + list(self.make_rows(enc, self.nrows))
                self._cache[key] = chunks
            return chunks


# ---------------------------------------------------------------------------
# Records

@dataclass
class LoginRecord:
    conn_id: int
    user: str
    appname: str
    hostname: str
    database: str
    library: str
    language: str
    tds_version: str
    packet_size: int
    read_only: bool
    accepted: bool
    password_ok: bool


@dataclass
class BulkLoad:
    """The rows of one bulk-load message, as decoded."""
    conn_id: int
    table: str
    hints: str
    columns: list   # (name, type text) as the client described them
    rows: list


@dataclass
class Request:
    conn_id: int
    kind: str
    text: str
    at: float
    transaction: object = None  # descriptor sent in ALL_HEADERS (TDS 7.2+)
    calls: list = field(default_factory=list)  # decoded RpcCall objects of an RPC request


# ---------------------------------------------------------------------------

class CutConnection(Exception):
    """Fault injection: the socket must be closed right now."""


class ClientHandler:
    CutConnection = CutConnection

    def __init__(self, server, sock, addr, conn_id, spid):
        self.server = server
        self.sock = sock
        self.addr = addr
        self.conn_id = conn_id
        self.spid = spid
        self.ver = (7, 4)
        self.packet_size = 4096
        self.session = None
        self.thread = None

    # -- helpers --------------------------------------------------------------
    def out(self):
        o = pk.OutputStream(self, self.sock, self.packet_size, self.spid)
        o.ver = self.ver
        o.nbcrow = self.server.nbcrow
        return o

    def send_message(self, data, out=None):
        out = out or self.out()
        out.write(data)
        out.finish()

    def close(self, abortive=False):
        try:
            if abortive:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.sock.close()
        except OSError:
            pass

    def _fault(self, stage, text=""):
        return self.server._take_fault(stage, text)

    def _apply_pre_fault(self, fault, out):
        """Apply a fault before the reply; raises CutConnection when the connection must end."""
        p = fault.params
        if fault.kind == "delay":
            out.wait(p.get("seconds", 5.0))
            return True
        if fault.kind == "drop":
            raise CutConnection()
        if fault.kind == "garbage":
            data = p.get("data") or bytes(range(0x80, 0x100)) * 4
            if p.get("framed", False):
                data = pk.pack_header(pk.TABULAR_RESULT, pk.STATUS_EOM, len(data) + 8, self.spid) + data
            try:
                self.sock.sendall(data)
            except OSError:
                pass
            if p.get("close", True):
                time.sleep(0.05)
                raise CutConnection()
            return True
        if fault.kind == "pace":
            out.pacer = RowPacer(**p)
            return True
        if fault.kind == "close":
            out.cut_after = p.get("after_bytes", 20)
            return True
        if fault.kind == "fatal":
            raise FatalError(p.get("number", 21), p.get("text", "A severe error occurred on the current command. "
                                                              "The results, if any, should be discarded."),
                             p.get("severity", 20), p.get("state", 1))
        return True

    # -- main loop ------------------------------------------------------------------
    def run(self):
        srv = self.server
        # The whole login has one deadline: a client trickling bytes cannot hold a slot.
        expiry = threading.Timer(srv.login_timeout, self._login_expired)
        expiry.daemon = True
        try:
            self.sock.settimeout(srv.login_timeout)
            expiry.start()
            try:
                if not self.handshake():
                    return
            finally:
                expiry.cancel()
            self.sock.settimeout(srv.idle_timeout)
            while not srv.stopping.is_set():
                try:
                    ptype, status, payload = pk.read_message(self.sock, pk.MAX_PACKET_SIZE, srv.max_message_size)
                except socket.timeout:
                    log.info("conn %d: idle timeout", self.conn_id)
                    return
                if ptype == pk.SQL_BATCH:
                    self.handle_batch(payload)
                elif ptype == pk.ATTENTION:
                    srv._record_attention()
                    self.send_message(tk.done(tk.DONE_ATTN, 0, ver=self.ver))
                elif ptype == pk.RPC:
                    self.handle_rpc(payload)
                elif ptype == pk.BULK_LOAD:
                    self.handle_bulk(payload)
                elif ptype == pk.TRANSACTION_MANAGER:
                    self.reply_unsupported("Transaction manager requests are not supported.", tk.DONE)
                else:
                    log.warning("conn %d: unexpected packet type %#x", self.conn_id, ptype)
                    return
        except (pk.ClientGone, CutConnection):
            pass
        except pk.ProtocolError as exc:
            log.warning("conn %d: protocol error: %s", self.conn_id, exc)
        except socket.timeout:
            pass
        except Exception:  # a bug in the server must not hang the client
            log.exception("conn %d: internal error", self.conn_id)
        finally:
            if self.session is not None:
                self.session.close()
            self.close()
            srv._forget(self)

    def _login_expired(self):
        log.info("conn %d: login took longer than %s s", self.conn_id, self.server.login_timeout)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def reply_unsupported(self, text, token):
        data = (tk.message(2812, text, 16, 1, self.server.name, "", 1, ver=self.ver)
                + tk.done(tk.DONE_ERROR, 0, token=token, ver=self.ver))
        self.send_message(data)

    # -- login -----------------------------------------------------------------------
    def handshake(self):
        srv = self.server
        ptype, _status, payload = pk.read_message(self.sock, pk.MAX_PACKET_SIZE, 1 << 16)
        out = self.out()
        if ptype == pk.PRELOGIN:
            fault = self._fault("prelogin")
            if fault is not None:
                self._apply_pre_fault(fault, out)
            try:
                pl.parse(payload)
            except ValueError as exc:
                log.warning("conn %d: bad PRELOGIN: %s", self.conn_id, exc)
                return False
            self.send_message(pl.build(encryption=pl.ENCRYPT_NOT_SUP), out)
            ptype, _status, payload = pk.read_message(self.sock, pk.MAX_PACKET_SIZE, 1 << 16)
        if ptype != pk.LOGIN7:
            log.warning("conn %d: expected LOGIN7, got packet type %#x", self.conn_id, ptype)
            return False
        try:
            rec = l7.parse(payload)
        except ValueError as exc:
            log.warning("conn %d: bad LOGIN7: %s", self.conn_id, exc)
            return False
        self.ver = min(rec.tds_version, srv.max_tds_version)
        if self.ver < (7, 1):
            self.ver = (7, 0) if rec.tds_version == (7, 0) else (7, 1)
        size = rec.packet_size or 4096
        self.packet_size = max(pk.MIN_PACKET_SIZE, min(size, srv.max_packet_size))
        out = self.out()
        fault = self._fault("login")
        if fault is not None:
            self._apply_pre_fault(fault, out)
        expected = srv.accounts.get(rec.username)
        password_ok = expected is not None and expected == rec.password
        database = rec.database or srv.default_database
        db = srv.storage.get(database)
        accepted = password_ok and db is not None
        srv._record_login(LoginRecord(self.conn_id, rec.username, rec.appname, rec.hostname, rec.database,
                                      rec.library, rec.language, f"{rec.tds_version[0]}.{rec.tds_version[1]}",
                                      rec.packet_size, rec.read_only, accepted, password_ok))
        log.info("conn %d: login user=%r app=%r db=%r tds=%s -> %s", self.conn_id, rec.username, rec.appname,
                 rec.database, rec.tds_version, "accepted" if accepted else "rejected")
        if not accepted:
            data = b""
            if password_ok and db is None:
                data += tk.message(4060, f'Cannot open database "{database}" requested by the login. '
                                         f'The login failed.', 11, 1, srv.name, "", 1, ver=self.ver)
            data += tk.message(LOGIN_FAILED, f"Login failed for user '{rec.username}'.", 14, 1, srv.name, "", 1,
                               ver=self.ver)
            data += tk.done(tk.DONE_ERROR, 0, ver=self.ver)
            self.send_message(data, out)
            return False
        self.session = Session(srv, self.spid, rec.username, db)
        data = bytearray()
        data += tk.envchange(tk.ENV_DATABASE, db, "master")
        data += tk.message(5701, f"Changed database context to '{db}'.", 0, 2, srv.name, "", 1, ver=self.ver)
        if self.ver >= (7, 1):
            data += tk.envchange(tk.ENV_COLLATION, b"\x09\x04\xd0\x00\x34", b"")
        data += tk.envchange(tk.ENV_LANGUAGE, "us_english", "")
        data += tk.message(5703, "Changed language setting to us_english.", 0, 1, srv.name, "", 1, ver=self.ver)
        data += tk.loginack(self.ver)
        data += tk.envchange(tk.ENV_PACKETSIZE, str(self.packet_size), str(size))
        data += tk.done(0, 0, ver=self.ver)
        self.send_message(bytes(data), out)
        return True

    # -- batches -----------------------------------------------------------------------
    def handle_batch(self, payload):
        srv = self.server
        body, transaction = self._strip_headers(payload)
        text = bytes(body).decode("utf-16-le", errors="replace")
        srv._record(self.conn_id, "batch", text, transaction)
        out = self.out()
        try:
            fault = self._fault("batch", text)
            if fault is not None:
                self._apply_pre_fault(fault, out)
            script = srv._take_script(text)
            if script is not None:
                self.play_script(script, out)
            else:
                self.session.run_batch(text, out)
            out.finish()
        except pk.AttentionReceived:
            srv._record_attention()
            # The queued bytes end the token in flight; the acknowledgement follows.
            out.check_attention = False
            out.write(tk.done(tk.DONE_ATTN, 0, ver=self.ver))
            out.finish()
        except FatalError as e:
            out.write(tk.message(e.number, e.message, e.severity, e.state, srv.name, "", 1, ver=self.ver))
            out.write(tk.done(tk.DONE_ERROR | tk.DONE_SRVERROR, 0, ver=self.ver))
            out.finish()
            raise CutConnection()

    def _strip_headers(self, payload):
        transaction = None
        if self.ver >= (7, 2) and len(payload) >= 4:
            total = struct.unpack_from("<I", payload, 0)[0]
            if 4 <= total <= len(payload):
                transaction = _transaction_descriptor(payload[4:total])
                payload = payload[total:]
        return payload, transaction

    def handle_bulk(self, payload):
        srv = self.server
        sess = self.session
        out = self.out()
        try:
            premature = SqlError(4804, "While reading current row from host, a premature end-of-message was "
                                       "encountered--an incoming data stream was interrupted when the server "
                                       "expected to see more data.", 16, 1)
            if sess.bulk_target is None:
                raise premature
            try:
                columns, rows = bulkmod.parse(payload, self.ver)
            except ValueError as exc:
                log.info("conn %d: bulk load data refused: %s", self.conn_id, exc)
                sess.bulk_target = None
                raise premature
            srv._record_bulk(BulkLoad(self.conn_id, sess.bulk_target[0], sess.bulk_target[1],
                                      [(c.name, str(c.type)) for c in columns], rows))
            try:
                sess.bulk_insert(columns, rows)
            except sqlite3.Error as exc:
                err = map_sqlite_error(exc)
                raise SqlError(err.number, err.message, err.severity, err.state)
            except ConversionError as exc:
                raise SqlError(exc.number, str(exc), 16, 1)
            out.write(tk.done(tk.DONE_COUNT, len(rows), ver=self.ver))
        except SqlError as e:
            out.write(tk.message(e.number, e.message, e.severity, e.state, srv.name, "", 1, ver=self.ver))
            out.write(tk.done(tk.DONE_ERROR, 0, ver=self.ver))
        out.finish()

    def handle_rpc(self, payload):
        srv = self.server
        body, transaction = self._strip_headers(payload)
        out = self.out()
        try:
            calls = rpcmod.parse(body, self.ver)
        except ValueError as exc:
            srv._record(self.conn_id, "rpc", "", transaction)
            self.send_message(tk.message(8009, f"The incoming RPC request is incorrect: {exc}", 16, 1, srv.name,
                                         "", 1, ver=self.ver) + tk.done(tk.DONE_ERROR, 0, token=tk.DONEPROC,
                                                                        ver=self.ver))
            return
        srv._record(self.conn_id, "rpc", ";".join(c.name for c in calls), transaction, calls)
        sess = self.session
        sess._out = out
        sess._pending = None
        try:
            for k, call in enumerate(calls):
                proc = srv._find_procedure(call.name)
                if proc is not None:
                    items = proc(call) if callable(proc) else proc
                    status = self.play_items(items, rpc_call=call)
                else:
                    status = prepared.run(self, call)  # the server's own procedures
                    if status is None:
                        sess._emit(tk.message(2812, f"Could not find stored procedure '{call.name}'.", 16, 62,
                                              srv.name, "", 1, ver=self.ver))
                        status = tk.DONE_ERROR
                sess._flush_pending()
                more = tk.DONE_MORE if k + 1 < len(calls) else 0
                out.write(tk.done(status | more, 0, token=tk.DONEPROC, ver=self.ver))
            out.finish()
        except pk.AttentionReceived:
            srv._record_attention()
            out.check_attention = False
            out.write(tk.done(tk.DONE_ATTN, 0, ver=self.ver))
            out.finish()

    def play_result(self, item, token=tk.DONE):
        _play_result(self, item, token)

    def play_script(self, script, out):
        items = script.items
        if callable(items):
            items = items(self.session)
        sess = self.session
        sess._out = out
        sess._pending = None
        self.play_items(items)
        sess._end_batch()

    def play_items(self, items, rpc_call=None):
        """Send scripted items; inside a procedure call, also its status and output values."""
        sess = self.session
        in_proc = rpc_call is not None
        status = 0
        returned = False
        values = []
        for item in items:
            if isinstance(item, Result):
                self.play_result(item, tk.DONEINPROC if in_proc else tk.DONE)
            elif isinstance(item, Message):
                sess._emit(tk.message(item.number, item.text, item.severity, item.state, srv_name(self),
                                      item.proc, item.line, ver=self.ver))
                if item.severity > 10:
                    sess._pending = (tk.DONE_ERROR, 0, tk.DONEINPROC if in_proc else tk.DONE)
                    status = tk.DONE_ERROR
            elif isinstance(item, RowCount):
                token = {"done": tk.DONE, "doneinproc": tk.DONEINPROC, "doneproc": tk.DONEPROC}[item.token]
                status = (tk.DONE_COUNT if item.count is not None else 0) | item.status
                sess._done(status, item.count or 0, token)
            elif isinstance(item, ReturnStatus):
                sess._emit(tk.returnstatus(item.value))
                returned = True
            elif isinstance(item, ReturnValue):
                values.append(item)
            elif isinstance(item, (bytes, bytearray)):
                sess._emit(bytes(item))
            else:
                raise TypeError(f"unknown script item {item!r}")
        if in_proc:
            if not returned:
                sess._emit(tk.returnstatus(0))
            names = [p.name.lower() for p in rpc_call.params]
            for v in values:
                ordinal = v.ordinal
                if ordinal is None:
                    ordinal = names.index(v.name.lower()) if v.name.lower() in names else 0
                col = Column.of(v.name, v.type)
                sess._emit(tk.returnvalue(ordinal, v.name, col, col.type.coerce(v.value), ver=self.ver))
        return status


def _play_result(handler, item, token=tk.DONE):
    sess = handler.session
    ver = handler.ver
    cols = item.column_objects()
    enc = tk.ResultEncoder(cols, ver, handler.server.nbcrow)
    data = bytearray(enc.metadata())
    computes = {}
    for comp in item.computes:
        ccols = comp.column_objects()
        computes[comp.id] = ccols
        data += tk.altmetadata(comp.id, ccols, [c[0] for c in comp.columns], [c[1] for c in comp.columns],
                               comp.by, ver=ver)
    sess._emit(bytes(data))
    encoded = []
    for r in item.rows:
        if isinstance(r, ComputeRow):
            ccols = computes[r.id]
            encoded.append(tk.altrow(r.id, ccols, [c.type.coerce(v) for c, v in zip(ccols, r.values)]))
        else:
            encoded.append(enc.row([c.type.coerce(v) for c, v in zip(cols, r)]))
    nrows = sum(not isinstance(r, ComputeRow) for r in item.rows)
    sess._out.write_rows(encoded)
    sess.rowcount = nrows
    sess._done(tk.DONE_COUNT, nrows if item.count is None else item.count, token)


def _transaction_descriptor(headers):
    """The transaction descriptor of the ALL_HEADERS transaction header (type 2), if any."""
    pos = 0
    while pos + 6 <= len(headers):
        length, htype = struct.unpack_from("<IH", headers, pos)
        if length < 6:
            break
        if htype == 2 and length >= 14:
            return struct.unpack_from("<Q", headers, pos + 6)[0]
        pos += length
    return None


def srv_name(handler):
    return handler.server.name


# ---------------------------------------------------------------------------

class TDSServer:
    """A TDS 7.0-7.4 server on 127.0.0.1 backed by SQLite.

    Use as a context manager or call start()/stop(); `port` is the bound port.
    Tests inspect `batches`, `requests`, `logins`, `rpc_calls`, `bulk_loads`
    and `attentions`; add faults with delay_reply(), close_mid_reply(),
    fatal_error(), garbage() and drop_connection(); canned replies with
    script() and procedure(); and clear everything with reset().

    Bounds: max_connections (more are closed at once), max_packet_size,
    max_message_size of a request, login_timeout for the handshake and
    idle_timeout between requests; WAITFOR DELAY is capped at two minutes.
    """

    def __init__(self, port=0, accounts=None, databases=("master", "tempdb", "harrow_test"),
                 default_database="master", name="HARROWTEST", max_connections=64,
                 max_packet_size=32767, max_message_size=64 << 20, idle_timeout=300.0, login_timeout=30.0,
                 max_tds_version=(7, 4), nbcrow=True):
        self.host = "127.0.0.1"
        self.requested_port = port
        self.port = None
        self.accounts = dict(DEFAULT_ACCOUNTS if accounts is None else accounts)
        self.default_database = default_database
        self.name = name
        self.max_connections = max_connections
        self.max_packet_size = max_packet_size
        self.max_message_size = max_message_size
        self.idle_timeout = idle_timeout
        self.login_timeout = login_timeout
        self.max_tds_version = tuple(max_tds_version)
        self.nbcrow = nbcrow
        self.storage = Storage(databases)
        self.stopping = threading.Event()
        self._tran_counter = 0
        self._lock = threading.Lock()
        self._handlers = set()
        self._next_conn = 0
        self._listener = None
        self._thread = None
        self._requests = []
        self._logins = []
        self._bulk_loads = []
        self._attentions = 0
        self._faults = []
        self._scripts = []
        self._procedures = {}
        self.virtual_tables = {}
        self.connections_total = 0
        self.connections_refused = 0

    # -- lifecycle --------------------------------------------------------------------
    def start(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.requested_port))
        sock.listen(16)
        sock.settimeout(0.2)
        self._listener = sock
        self.port = sock.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, name=f"tdsserver:{self.port}", daemon=True)
        self._thread.start()
        log.info("listening on %s:%d", self.host, self.port)
        return self

    def stop(self, timeout=5.0):
        self.stopping.set()
        if self._thread is not None:
            self._thread.join(timeout)
        with self._lock:
            handlers = list(self._handlers)
        for h in handlers:
            h.close()
        for h in handlers:
            if h.thread is not None:
                h.thread.join(timeout)
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        self.storage.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                sock, addr = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                if len(self._handlers) >= self.max_connections:
                    self.connections_refused += 1
                    sock.close()
                    continue
                self._next_conn += 1
                conn_id = self._next_conn
                self.connections_total += 1
                h = ClientHandler(self, sock, addr, conn_id, 50 + conn_id)
                self._handlers.add(h)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            h.thread = threading.Thread(target=h.run, name=f"tdsserver-conn-{conn_id}", daemon=True)
            h.thread.start()

    def _forget(self, handler):
        with self._lock:
            self._handlers.discard(handler)

    @property
    def active_connections(self):
        with self._lock:
            return len(self._handlers)

    def next_transaction_id(self):
        with self._lock:
            self._tran_counter += 1
            return self._tran_counter

    # -- records ------------------------------------------------------------------------
    def _record(self, conn_id, kind, text, transaction=None, calls=()):
        with self._lock:
            self._requests.append(Request(conn_id, kind, text, time.time(), transaction, list(calls)))

    def _record_bulk(self, load):
        with self._lock:
            self._bulk_loads.append(load)

    @property
    def bulk_loads(self):
        """Every bulk-load message received (BulkLoad with table, hints, columns, rows)."""
        with self._lock:
            return list(self._bulk_loads)

    def _record_login(self, rec):
        with self._lock:
            self._logins.append(rec)

    def _record_attention(self):
        with self._lock:
            self._attentions += 1

    @property
    def batches(self):
        """Texts of every SQL batch received, in order."""
        with self._lock:
            return [r.text for r in self._requests if r.kind == "batch"]

    @property
    def rpc_calls(self):
        """Every decoded procedure call received (RpcCall with name and params), in order."""
        with self._lock:
            return [c for r in self._requests if r.kind == "rpc" for c in r.calls]

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def logins(self):
        with self._lock:
            return list(self._logins)

    @property
    def attentions(self):
        with self._lock:
            return self._attentions

    def clear_records(self):
        with self._lock:
            self._requests.clear()
            self._logins.clear()
            self._bulk_loads.clear()
            self._attentions = 0

    def reset(self, data=True):
        """Forget records, faults and scripts; drop all tables when data is true."""
        with self._lock:
            self._faults.clear()
            self._scripts.clear()
            self._procedures.clear()
        self.clear_records()
        if data:
            self.storage.reset()

    # -- scripts and faults -----------------------------------------------------------------
    def script(self, match, items, times=None):
        """Answer batches matching `match` with `items` (Result, Message, RowCount, bytes)."""
        s = Script(match, items, times)
        with self._lock:
            self._scripts.append(s)
        return s

    def _take_script(self, text):
        with self._lock:
            for s in self._scripts:
                if (s.times is None or s.used < s.times) and _matches(s.match, text):
                    s.used += 1
                    return s
        return None

    def procedure(self, name, reply):
        """Answer RPC calls of procedure `name` with `reply`.

        reply is a list of items (Result, Message, RowCount, ReturnStatus,
        ReturnValue) or a callable taking the decoded RpcCall and returning one.
        Without ReturnStatus the call returns status 0.
        """
        with self._lock:
            self._procedures[name.lower()] = reply

    def _find_procedure(self, name):
        key = name.lower()
        for prefix in ("dbo.", "[dbo]."):
            if key.startswith(prefix):
                key = key[len(prefix):]
        with self._lock:
            return self._procedures.get(key.strip("[]"))

    def add_fault(self, kind, match=None, stage="batch", times=1, **params):
        f = Fault(kind, stage, match, times, params)
        with self._lock:
            self._faults.append(f)
        return f

    def delay_reply(self, seconds, match=None, stage="batch", times=1):
        """Wait `seconds` before answering (the client's timeout should fire first)."""
        return self.add_fault("delay", match, stage, times, seconds=seconds)

    def pause_rows(self, match=None, after_row=11, seconds=8.0, times=1):
        """Send `after_row` rows of the reply, flushed, then stay silent `seconds` before the rest.

        During the silence an ATTENTION is answered at once with DONE(ATTN) and a
        client that goes away is noticed.
        """
        if after_row < 0 or seconds < 0:
            raise ValueError("pause_rows needs after_row >= 0 and seconds >= 0")
        return self.add_fault("pace", match, "batch", times, after_row=after_row, seconds=seconds)

    def slow_rows(self, match=None, interval=0.25, times=1):
        """Send each row of the reply in a packet of its own, `interval` seconds after the one before."""
        if not interval > 0:
            raise ValueError("slow_rows needs an interval > 0")
        return self.add_fault("pace", match, "batch", times, interval=interval)

    def close_mid_reply(self, match=None, after_bytes=20, times=1):
        """Send the first `after_bytes` bytes of the reply, then close the socket."""
        return self.add_fault("close", match, "batch", times, after_bytes=after_bytes)

    def fatal_error(self, match=None, severity=20, number=21, text=None, times=1):
        """Answer with an error of severity >= 20, then close the connection."""
        params = {"severity": severity, "number": number}
        if text is not None:
            params["text"] = text
        return self.add_fault("fatal", match, "batch", times, **params)

    def garbage(self, match=None, data=None, framed=False, close=True, stage="batch", times=1):
        """Send bytes that are not a valid reply (optionally inside a packet header)."""
        return self.add_fault("garbage", match, stage, times, data=data, framed=framed, close=close)

    def drop_connection(self, match=None, stage="batch", times=1):
        """Close the socket without any reply."""
        return self.add_fault("drop", match, stage, times)

    def _take_fault(self, stage, text):
        with self._lock:
            for f in self._faults:
                if f.stage == stage and (f.times is None or f.used < f.times) and _matches(f.match, text):
                    f.used += 1
                    return f
        return None

    # -- virtual tables -------------------------------------------------------------------------
    def add_virtual_table(self, name, columns, nrows, make_rows):
        """Register a generated table answered for 'SELECT * FROM name'.

        make_rows(encoder, nrows) returns the encoded ROW tokens as an iterable of
        bytes chunks, each ending on a row boundary (see rows_in_chunks()).
        """
        vt = VirtualTable(name, columns, nrows, make_rows)
        self.virtual_tables[name.lower()] = vt
        return vt

    def virtual_table_for(self, st):
        if not self.virtual_tables or len(st) != 4:
            return None
        if st[1].is_op("*") and st[2].is_kw("FROM") and st[3].kind in ("ident", "qident"):
            return self.virtual_tables.get(st[3].value.lower())
        return None
