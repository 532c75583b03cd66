"""RPC requests: decoding of procedure calls and their parameters (TYPE_INFO and values)."""

import datetime as _dt
import decimal
import struct
import uuid
from dataclasses import dataclass, field

from . import types as ty

WELL_KNOWN_PROCS = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
                    5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch", 8: "sp_cursoroption",
                    9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute",
                    13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare"}

STATUS_BY_REF = 0x01
STATUS_DEFAULT = 0x02


@dataclass
class Param:
    name: str
    output: bool
    type: object          # TypeSpec, or None for types this server does not decode
    type_code: int        # the TDS type byte as sent
    value: object         # Python value (None for NULL)
    max_length: int = 0   # declared length of the TYPE_INFO


@dataclass
class RpcCall:
    name: str
    options: int
    params: list = field(default_factory=list)


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("RPC request truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return bytes(out)

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def b_varchar(self):
        return self.take(2 * self.u8()).decode("utf-16-le")

    def us_varchar(self):
        return self.take(2 * self.u16()).decode("utf-16-le")

    @property
    def at_end(self):
        return self.pos >= len(self.data)


_FIXED = {ty.INT1: ("tinyint", 1), ty.BIT: ("bit", 1), ty.INT2: ("smallint", 2), ty.INT4: ("int", 4),
          ty.INT8: ("bigint", 8), ty.FLT4: ("real", 4), ty.FLT8: ("float", 8), ty.MONEY: ("money", 8),
          ty.MONEY4: ("smallmoney", 4), ty.DATETIME: ("datetime", 8), ty.DATETIM4: ("smalldatetime", 4)}
_INTN = {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"}
_SHORTLEN = {ty.BIGVARBIN: "varbinary", ty.BIGVARCHR: "varchar", ty.BIGBINARY: "binary", ty.BIGCHAR: "char",
             ty.NVARCHAR: "nvarchar", ty.NCHAR: "nchar"}


def _read_type(r, ver):
    """Read a TYPE_INFO; return (code, TypeSpec or None, max_length, extra)."""
    code = r.u8()
    if code == ty.NULLTYPE:
        return code, None, 0
    if code in _FIXED:
        name, size = _FIXED[code]
        return code, ty.TypeSpec(name), size
    if code in (ty.INTN, ty.BITN, ty.FLTN, ty.MONEYN, ty.DATETIMN, ty.GUID):
        size = r.u8()
        name = {ty.INTN: _INTN.get(size, "bigint"), ty.BITN: "bit", ty.FLTN: "float" if size == 8 else "real",
                ty.MONEYN: "money" if size == 8 else "smallmoney",
                ty.DATETIMN: "datetime" if size == 8 else "smalldatetime", ty.GUID: "uniqueidentifier"}[code]
        return code, ty.TypeSpec(name), size
    if code in (ty.DECIMALN, ty.NUMERICN, 0x37, 0x3F):
        size, prec, scale = r.u8(), r.u8(), r.u8()
        return code, ty.TypeSpec("decimal" if code in (ty.DECIMALN, 0x37) else "numeric", precision=prec,
                                 scale=scale), size
    if code == ty.DATEN:
        return code, ty.TypeSpec("date"), 3
    if code in (ty.TIMEN, ty.DATETIME2N, ty.DATETIMEOFFSETN):
        scale = r.u8()
        name = {ty.TIMEN: "time", ty.DATETIME2N: "datetime2", ty.DATETIMEOFFSETN: "datetimeoffset"}[code]
        return code, ty.TypeSpec(name, scale=scale), 0
    if code in _SHORTLEN:
        size = r.u16()
        name = _SHORTLEN[code]
        if code not in (ty.BIGVARBIN, ty.BIGBINARY) and ver >= (7, 1):
            r.take(5)  # collation
        if size == 0xFFFF:
            return code, ty.TypeSpec(name, ty.MAX), size
        length = size // 2 if name.startswith("n") else size
        return code, ty.TypeSpec(name, max(1, length)), size
    if code in (ty.TEXT, ty.NTEXT, ty.IMAGE):
        size = r.u32()
        if code != ty.IMAGE and ver >= (7, 1):
            r.take(5)
        return code, ty.TypeSpec({ty.TEXT: "text", ty.NTEXT: "ntext", ty.IMAGE: "image"}[code]), size
    raise ValueError(f"RPC parameter of TDS type {code:#04x} is not supported")


def _read_plp(r):
    total = struct.unpack("<Q", r.take(8))[0]
    if total == 0xFFFFFFFFFFFFFFFF:
        return None
    parts = []
    while True:
        n = r.u32()
        if n == 0:
            break
        parts.append(r.take(n))
    return b"".join(parts)


def _read_value(r, code, spec, size, text_pointer=False):
    """Read one value; return the raw bytes of it (None for NULL).

    Text and image values of bulk-load rows come with a text pointer, those of parameters without."""
    if code == ty.NULLTYPE:
        return None
    if code in _FIXED:
        return r.take(size)
    if code in _SHORTLEN:
        if spec.length == ty.MAX:
            return _read_plp(r)
        n = r.u16()
        return None if n == 0xFFFF else r.take(n)
    if code in (ty.TEXT, ty.NTEXT, ty.IMAGE):
        if text_pointer:
            n = r.u8()  # text pointer length; 0 is NULL
            if n == 0:
                return None
            r.take(n + 8)
            return r.take(r.u32())
        # A parameter carries no text pointer, only its length (0xFFFFFFFF is NULL).
        n = r.u32()
        return None if n == 0xFFFFFFFF else r.take(n)
    n = r.u8()
    return None if n == 0 else r.take(n)


def _convert(code, spec, raw):
    """Raw value bytes to the Python value tests compare with."""
    if raw is None or spec is None:
        return None
    n = spec.name
    if n in ty.INT_RANGES:
        return int.from_bytes(raw, "little", signed=n != "tinyint")
    if n == "bit":
        return raw[0] != 0
    if n in ("float", "real"):
        return struct.unpack("<d" if len(raw) == 8 else "<f", raw)[0]
    if n in ("money", "smallmoney"):
        if len(raw) == 8:
            hi, lo = struct.unpack("<iI", raw)
            units = (hi << 32) | lo
        else:
            units = struct.unpack("<i", raw)[0]
        return decimal.Decimal(units).scaleb(-4)
    if n in ("decimal", "numeric"):
        sign = 1 if raw[0] == 1 else -1
        units = int.from_bytes(raw[1:], "little")
        return decimal.Decimal(sign * units).scaleb(-spec.scale, decimal.Context(prec=100))
    if n in ("datetime", "smalldatetime"):
        if len(raw) == 8:
            days, ticks = struct.unpack("<iI", raw)
            return _dt.datetime(1900, 1, 1) + _dt.timedelta(days=days, microseconds=round(ticks * 10000 / 3))
        days, minutes = struct.unpack("<HH", raw)
        return _dt.datetime(1900, 1, 1) + _dt.timedelta(days=days, minutes=minutes)
    if n == "uniqueidentifier":
        return uuid.UUID(bytes_le=raw)
    if n in ("date", "time", "datetime2", "datetimeoffset"):
        return _new_temporal(n, spec.scale, raw)
    if n in ("char", "varchar", "text"):
        return raw.decode(ty.CODEPAGE, errors="replace")
    if n in ("nchar", "nvarchar", "ntext"):
        return raw.decode("utf-16-le", errors="replace")
    return raw


def _new_temporal(n, scale, raw):
    if n == "date":
        return _dt.date.fromordinal(ty.ORD_0001 + int.from_bytes(raw, "little"))
    tlen = 3 if scale <= 2 else 4 if scale <= 4 else 5
    units = int.from_bytes(raw[:tlen], "little")
    ticks = units * 10 ** (7 - scale)
    if n == "time":
        return ty.Temporal(None, ticks, None)
    days = int.from_bytes(raw[tlen:tlen + 3], "little")
    if n == "datetime2":
        return ty.Temporal(days, ticks, None)
    offset = struct.unpack("<h", raw[tlen + 3:tlen + 5])[0]
    # On the wire the date and time are UTC; the Temporal holds local time.
    ticks += offset * 60 * 10**7
    while ticks < 0:
        ticks += ty.DAY_TICKS
        days -= 1
    while ticks >= ty.DAY_TICKS:
        ticks -= ty.DAY_TICKS
        days += 1
    return ty.Temporal(days, ticks, offset)


def parse(payload, ver):
    """Decode an RPC request (after ALL_HEADERS) into a list of RpcCall."""
    r = Reader(payload)
    calls = []
    while not r.at_end:
        n = r.u16()
        if n == 0xFFFF:
            proc_id = r.u16()
            name = WELL_KNOWN_PROCS.get(proc_id, f"#proc{proc_id}")
        else:
            name = r.take(2 * n).decode("utf-16-le")
        call = RpcCall(name, r.u16())
        while not r.at_end and r.data[r.pos] not in (0x80, 0xFF, 0xFE):
            pname = r.b_varchar()
            status = r.u8()
            code, spec, size = _read_type(r, ver)
            raw = _read_value(r, code, spec, size)
            call.params.append(Param(pname, bool(status & STATUS_BY_REF), spec, code, _convert(code, spec, raw),
                                     size))
        calls.append(call)
        if not r.at_end:
            r.u8()  # batch separator
    return calls
