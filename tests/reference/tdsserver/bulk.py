"""Bulk load (packet type 0x07): the COLMETADATA and ROW tokens a bulk-copy client sends."""

import datetime as _dt
import decimal
import uuid
from dataclasses import dataclass

from . import types as ty
from .rpc import Reader, _convert, _read_type, _read_value


@dataclass
class BulkColumn:
    name: str
    type: object   # TypeSpec
    code: int
    size: int
    flags: int


def parse(payload, ver):
    """Decode a bulk-load message; return (columns, rows) with Python values."""
    r = Reader(payload)
    if r.at_end or r.data[0] in (0xFD, 0xFE, 0xFF):
        return [], []  # a client that found nothing to send still ends the load
    if r.u8() != 0x81:
        raise ValueError("bulk load data does not start with COLMETADATA")
    count = r.u16()
    cols = []
    for _ in range(count):
        r.take(4 if ver >= (7, 2) else 2)  # user type
        flags = r.u16()
        code, spec, size = _read_type(r, ver)
        if code in (ty.TEXT, ty.NTEXT, ty.IMAGE):
            r.us_varchar()  # table name; FreeTDS sends it in the TDS 7.1 form at every version
        cols.append(BulkColumn(r.b_varchar(), spec, code, size, flags))
    rows = []
    while not r.at_end:
        token = r.u8()
        if token == 0xD1:
            rows.append([_convert(c.code, c.type, _read_value(r, c.code, c.type, c.size, text_pointer=True)) for c in cols])
        elif token == 0xD2:
            bitmap = r.take((len(cols) + 7) // 8)
            row = []
            for i, c in enumerate(cols):
                if bitmap[i >> 3] & (1 << (i & 7)):
                    row.append(None)
                else:
                    row.append(_convert(c.code, c.type, _read_value(r, c.code, c.type, c.size, text_pointer=True)))
            rows.append(row)
        elif token in (0xFD, 0xFE, 0xFF):
            r.take(12 if ver >= (7, 2) else 8)
        else:
            raise ValueError(f"unexpected token {token:#04x} in bulk load data")
    return cols, rows


def to_storage(value):
    """A decoded value as the SQLite tables of the server keep it."""
    if isinstance(value, decimal.Decimal):
        return str(value)
    if isinstance(value, ty.Temporal):
        return value.text(7)
    if isinstance(value, _dt.datetime):
        return value.isoformat(sep=" ")
    if isinstance(value, (_dt.date, _dt.time)):
        return value.isoformat()
    if isinstance(value, uuid.UUID):
        return str(value).upper()
    if isinstance(value, bool):
        return int(value)
    return value

