"""Writers of TDS reply tokens."""

import struct

from .types import Temporal

COLMETADATA = 0x81
ALTMETADATA = 0x88
ORDER = 0xA9
ERROR = 0xAA
INFO = 0xAB
RETURNVALUE = 0xAC
LOGINACK = 0xAD
FEATUREEXTACK = 0xAE
ROW = 0xD1
NBCROW = 0xD2
ALTROW = 0xD3
ENVCHANGE = 0xE3
DONE = 0xFD
DONEPROC = 0xFE
DONEINPROC = 0xFF
RETURNSTATUS = 0x79

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20
DONE_SRVERROR = 0x100

ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_CHARSET = 3
ENV_PACKETSIZE = 4
ENV_COLLATION = 7
ENV_BEGIN_TRAN = 8
ENV_COMMIT_TRAN = 9
ENV_ROLLBACK_TRAN = 10

# LOGINACK version DWORDs per negotiated TDS version (sent big-endian).
LOGINACK_VERSIONS = {
    (7, 0): 0x07000000,
    (7, 1): 0x71000001,
    (7, 2): 0x72090002,
    (7, 3): 0x730B0003,
    (7, 4): 0x74000004,
}


def b_varchar(text):
    data = text.encode("utf-16-le")
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


def envchange(kind, new, old):
    """ENVCHANGE with text values (database, language, packet size) or bytes values."""
    if isinstance(new, str):
        body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    else:
        body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
    return bytes([ENVCHANGE]) + struct.pack("<H", len(body)) + body


def message(number, text, severity=0, state=1, server="", proc="", line=1, ver=(7, 4)):
    """INFO (severity <= 10) or ERROR token."""
    token = ERROR if severity > 10 else INFO
    body = (struct.pack("<iBB", number, state & 0xFF, severity & 0xFF) + us_varchar(text)
            + b_varchar(server) + b_varchar(proc)
            + (struct.pack("<i", line) if ver >= (7, 2) else struct.pack("<H", line & 0xFFFF)))
    return bytes([token]) + struct.pack("<H", len(body)) + body


def loginack(ver, progname="Microsoft SQL Server", progver=(16, 0, 0x07, 0xD0)):
    body = (b"\x01" + struct.pack(">I", LOGINACK_VERSIONS[ver]) + b_varchar(progname)
            + bytes(progver))
    return bytes([LOGINACK]) + struct.pack("<H", len(body)) + body


def done(status=DONE_FINAL, count=0, curcmd=0xC1, token=DONE, ver=(7, 4)):
    if ver >= (7, 2):
        return struct.pack("<BHHQ", token, status, curcmd, count & 0xFFFFFFFFFFFFFFFF)
    return struct.pack("<BHHI", token, status, curcmd, count & 0xFFFFFFFF)


def returnvalue(ordinal, name, column, value, ver=(7, 4), udf=False):
    """RETURNVALUE: an output parameter (column describes its type; value is coerced)."""
    out = bytearray([RETURNVALUE])
    out += struct.pack("<H", ordinal) + b_varchar(name) + bytes([0x02 if udf else 0x01])
    out += struct.pack("<IH", 0, column.flags()) if ver >= (7, 2) else struct.pack("<HH", 0, column.flags())
    out += column.typeinfo(ver)
    out += column.encode(value)
    return bytes(out)


def returnstatus(value):
    return struct.pack("<Bi", RETURNSTATUS, value)


class ResultEncoder:
    """Encodes COLMETADATA and rows for a list of Columns at one TDS version."""

    def __init__(self, columns, ver=(7, 4), nbcrow=True):
        self.ver = ver
        self.orig = list(columns)
        self.columns = []
        self.as_text = []
        for c in columns:
            wire, as_text = c.down_level(ver)
            self.columns.append(wire)
            self.as_text.append(as_text)
        self.nbcrow = nbcrow and ver >= (7, 3)
        self._encoders = [c.encode for c in self.columns]

    def metadata(self):
        out = bytearray([COLMETADATA])
        out += struct.pack("<H", len(self.columns))
        for c in self.columns:
            if self.ver >= (7, 2):
                out += struct.pack("<IH", 0, c.flags())
            else:
                out += struct.pack("<HH", 0, c.flags())
            out += c.typeinfo(self.ver)
            out += b_varchar(c.name)
        return bytes(out)

    def row(self, values):
        """Encode one row of coerced values."""
        if any(self.as_text):
            values = [v.text(o.type.scale) if t and isinstance(v, Temporal) else v
                      for v, o, t in zip(values, self.orig, self.as_text)]
        if self.nbcrow and None in values:
            n = len(values)
            bitmap = bytearray((n + 7) // 8)
            parts = [b""]
            for i, (v, enc) in enumerate(zip(values, self._encoders)):
                if v is None:
                    bitmap[i >> 3] |= 1 << (i & 7)
                else:
                    parts.append(enc(v))
            return bytes([NBCROW]) + bytes(bitmap) + b"".join(parts)
        return bytes([ROW]) + b"".join(enc(v) for v, enc in zip(values, self._encoders))


COMPUTE_OPERATORS = {"count": 0x09, "sum": 0x4D, "avg": 0x4F, "min": 0x51, "max": 0x52}


def altmetadata(compute_id, columns, operators, operands, by_columns=(), ver=(7, 4)):
    """ALTMETADATA: the description of a COMPUTE row (compute_id > 0)."""
    out = bytearray([ALTMETADATA])
    out += struct.pack("<HHB", len(columns), compute_id, len(by_columns))
    for b in by_columns:
        out += struct.pack("<H", b)
    for c, op, operand in zip(columns, operators, operands):
        out += struct.pack("<BH", COMPUTE_OPERATORS.get(op, op) if isinstance(op, str) else op, operand)
        if ver >= (7, 2):
            out += struct.pack("<IH", 0, c.flags())
        else:
            out += struct.pack("<HH", 0, c.flags())
        out += c.typeinfo(ver)
        out += b_varchar(c.name)
    return bytes(out)


def altrow(compute_id, columns, values):
    return bytes([ALTROW]) + struct.pack("<H", compute_id) + b"".join(c.encode(v) for c, v in zip(columns, values))
