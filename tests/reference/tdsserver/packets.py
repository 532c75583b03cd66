"""TDS packet framing: the 8-byte header, message reassembly and packetised output."""

import select
import socket
import struct
import time

from . import pacing

# Packet types
SQL_BATCH = 0x01
PRE_TDS7_LOGIN = 0x02
RPC = 0x03
TABULAR_RESULT = 0x04
ATTENTION = 0x06
BULK_LOAD = 0x07
TRANSACTION_MANAGER = 0x0E
LOGIN7 = 0x10
SSPI = 0x11
PRELOGIN = 0x12

# Status bits
STATUS_EOM = 0x01
STATUS_IGNORE = 0x02
STATUS_RESET_CONNECTION = 0x08
STATUS_RESET_CONNECTION_SKIP_TRAN = 0x10

HEADER = struct.Struct(">BBHHBB")
HEADER_SIZE = HEADER.size

MIN_PACKET_SIZE = 512
MAX_PACKET_SIZE = 32767


class ProtocolError(Exception):
    """The peer sent something that is not valid TDS framing."""


class ClientGone(Exception):
    """The peer closed the connection (or it broke)."""


class AttentionReceived(Exception):
    """The client sent an ATTENTION packet while a reply was in progress."""


def pack_header(ptype, status, length, spid=0, packet_id=1, window=0):
    return HEADER.pack(ptype, status, length, spid & 0xFFFF, packet_id & 0xFF, window)


def _recv_exact(sock, n):
    parts = []
    while n:
        try:
            chunk = sock.recv(n)
        except (ConnectionError, OSError) as exc:
            if isinstance(exc, socket.timeout):
                raise
            raise ClientGone(str(exc)) from exc
        if not chunk:
            raise ClientGone("connection closed by peer")
        parts.append(chunk)
        n -= len(chunk)
    return b"".join(parts)


def read_packet(sock, max_packet_size=MAX_PACKET_SIZE):
    """Read one packet; return (type, status, payload)."""
    head = _recv_exact(sock, HEADER_SIZE)
    ptype, status, length, _spid, _pid, _win = HEADER.unpack(head)
    if length < HEADER_SIZE or length > max_packet_size:
        raise ProtocolError(f"bad packet length {length}")
    payload = _recv_exact(sock, length - HEADER_SIZE) if length > HEADER_SIZE else b""
    return ptype, status, payload


def read_message(sock, max_packet_size=MAX_PACKET_SIZE, max_message_size=64 << 20):
    """Read packets until end-of-message; return (type, status of first packet, payload)."""
    ptype, status, payload = read_packet(sock, max_packet_size)
    first_status = status
    if status & STATUS_EOM:
        return ptype, first_status, payload
    parts = [payload]
    total = len(payload)
    while not status & STATUS_EOM:
        t, status, payload = read_packet(sock, max_packet_size)
        if t == ATTENTION:
            # An attention in the middle of a request aborts the request.
            return ATTENTION, status, b""
        if t != ptype:
            raise ProtocolError(f"packet type changed from {ptype:#x} to {t:#x} inside a message")
        total += len(payload)
        if total > max_message_size:
            raise ProtocolError(f"message larger than {max_message_size} bytes")
        parts.append(payload)
    return ptype, first_status, b"".join(parts)


class OutputStream:
    """Collects token bytes of one reply message and sends them as packets.

    Between packets it polls the socket for an ATTENTION packet from the client,
    raising AttentionReceived when one arrives (the caller then answers with a
    DONE carrying the ATTN bit as the end of the message).
    """

    def __init__(self, conn, sock, packet_size, spid):
        self.conn = conn
        self.sock = sock
        self.packet_size = packet_size
        self.spid = spid
        self.buf = bytearray()
        self.packet_id = 1
        self.bytes_sent = 0
        # Fault injection: close the socket once this many bytes went out.
        self.cut_after = None
        self.check_attention = True
        # Fault injection: a pacing.RowPacer that waits between rows.
        self.pacer = None

    # -- sending -------------------------------------------------------------
    def _send_raw(self, data):
        if self.cut_after is not None:
            room = self.cut_after - self.bytes_sent
            if len(data) >= room:
                if room > 0:
                    self._sendall(data[:room])
                    self.bytes_sent += room
                raise self.conn.CutConnection()
        self._sendall(data)
        self.bytes_sent += len(data)

    def _sendall(self, data):
        try:
            self.sock.sendall(data)
        except socket.timeout as exc:
            raise ClientGone("send timed out") from exc
        except OSError as exc:
            raise ClientGone(str(exc)) from exc

    def _packet(self, payload, final):
        hdr = pack_header(TABULAR_RESULT, STATUS_EOM if final else 0,
                          len(payload) + HEADER_SIZE, self.spid, self.packet_id)
        self.packet_id = (self.packet_id + 1) & 0xFF
        return hdr + payload

    def write(self, data):
        """Queue token bytes and send every full packet.

        Callers pass whole tokens, so self.buf always ends on a token boundary;
        when an attention interrupts, what is still queued completes the
        current token and the DONE(ATTN) can follow it.
        """
        self.buf += data
        room = self.packet_size - HEADER_SIZE
        while len(self.buf) > room:
            # Up to 32 packets per system call; keep at least one byte back so
            # that the final packet of the message is never empty.
            count = min(32, (len(self.buf) - 1) // room)
            self._send_packets(count, room)
            del self.buf[:count * room]
            self.poll()

    def _send_packets(self, count, room):
        full = pack_header(TABULAR_RESULT, 0, self.packet_size, self.spid, 0)
        if self.cut_after is not None:
            out = bytearray()
            for k in range(count):
                out += full[:6] + bytes([(self.packet_id + k) & 0xFF]) + full[7:]
                out += self.buf[k * room:(k + 1) * room]
            self.packet_id = (self.packet_id + count) & 0xFF
            self._send_raw(bytes(out))
            return
        with memoryview(self.buf) as mv:
            parts = []
            for k in range(count):
                parts.append(full[:6] + bytes([(self.packet_id + k) & 0xFF]) + full[7:])
                parts.append(mv[k * room:(k + 1) * room])
            self.packet_id = (self.packet_id + count) & 0xFF
            total = count * self.packet_size
            try:
                sent = self.sock.sendmsg(parts)
                if sent < total:
                    rest = b"".join(parts)[sent:]
                    self.sock.sendall(rest)
            except socket.timeout as exc:
                raise ClientGone("send timed out") from exc
            except OSError as exc:
                raise ClientGone(str(exc)) from exc
            finally:
                for p in parts:
                    if isinstance(p, memoryview):
                        p.release()
                parts.clear()
            self.bytes_sent += total

    def write_bulk(self, chunks):
        """Send a large pre-encoded token stream given as chunks that end on token boundaries."""
        for chunk in chunks:
            self.write(chunk)

    def write_rows(self, rows):
        """Queue the encoded rows of one result (an iterable of bytes, one row token each)."""
        if self.pacer is not None:
            self.pacer.start(self)
            for r in rows:
                self.write(r)
                self.pacer.rows_written(1, self)
            return
        buf = bytearray()
        for r in rows:
            buf += r
            if len(buf) >= 65536:
                self.write(buf)
                buf.clear()
        if buf:
            self.write(buf)

    def write_row_chunks(self, chunks, columns):
        """Queue the rows of one result given as chunks that end on row boundaries (columns as sent)."""
        if self.pacer is None:
            self.write_bulk(chunks)
            return
        self.pacer.start(self)
        pacing.write_row_chunks(self, self.pacer, chunks, columns)

    def flush(self):
        """Send everything queued now, as a packet that does not end the message."""
        if self.buf:
            data = bytes(self.buf)
            self.buf.clear()
            self._send_raw(self._packet(data, False))

    def finish(self):
        """Send what is left as the final packet of the message."""
        data = bytes(self.buf)
        self.buf.clear()
        self._send_raw(self._packet(data, True))
        self.packet_id = 1

    # -- attention -----------------------------------------------------------
    def poll(self, timeout=0.0):
        """Check for incoming data; raise AttentionReceived or ClientGone."""
        if not self.check_attention:
            return
        if self.conn.server.stopping.is_set():
            raise ClientGone("server stopping")
        try:
            r, _, _ = select.select([self.sock], [], [], timeout)
        except (OSError, ValueError) as exc:
            raise ClientGone(str(exc)) from exc
        if not r:
            return
        try:
            head = self.sock.recv(HEADER_SIZE, socket.MSG_PEEK)
        except OSError as exc:
            raise ClientGone(str(exc)) from exc
        if not head:
            raise ClientGone("connection closed by peer")
        if head[0] == ATTENTION:
            ptype, _status, _payload = read_packet(self.sock)
            raise AttentionReceived()
        # Anything else is a new request sent before our reply ended: leave it
        # for the request loop.
        return True

    def wait(self, seconds):
        """Sleep for a while, watching for attention, disconnect and shutdown."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if not self.check_attention or self.poll(min(left, 0.05)):
                time.sleep(min(left, 0.05))
            if self.conn.server.stopping.is_set():
                raise ClientGone("server stopping")
