"""SQL Server data types: parsing type names, value coercion and TDS encoding.

A column is described by a TypeSpec (the SQL Server type with its length,
precision or scale) and a nullable flag.  Values handed to the encoders are
first coerced with TypeSpec.coerce(), which accepts what SQLite stores (int,
float, str, bytes, None) as well as Python objects used by test scripts
(Decimal, datetime, date, time, UUID).
"""

import datetime as _dt
import decimal
import re
import struct
import uuid
from dataclasses import dataclass

# Fixed-length types
NULLTYPE = 0x1F
INT1 = 0x30
BIT = 0x32
INT2 = 0x34
INT4 = 0x38
DATETIM4 = 0x3A
FLT4 = 0x3B
MONEY = 0x3C
DATETIME = 0x3D
FLT8 = 0x3E
MONEY4 = 0x7A
INT8 = 0x7F
# Byte-length types
GUID = 0x24
INTN = 0x26
BITN = 0x68
DECIMALN = 0x6A
NUMERICN = 0x6C
FLTN = 0x6D
MONEYN = 0x6E
DATETIMN = 0x6F
DATEN = 0x28
TIMEN = 0x29
DATETIME2N = 0x2A
DATETIMEOFFSETN = 0x2B
# Short-length types
BIGVARBIN = 0xA5
BIGVARCHR = 0xA7
BIGBINARY = 0xAD
BIGCHAR = 0xAF
NVARCHAR = 0xE7
NCHAR = 0xEF
# Long-length types
IMAGE = 0x22
TEXT = 0x23
NTEXT = 0x63

# Latin1_General / SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, CI/AI/KI/WI flags, sort id 52.
COLLATION_CP1252 = b"\x09\x04\xd0\x00\x34"
CODEPAGE = "cp1252"

MAX = -1  # length of varchar(max) and friends

PLP_NULL = b"\xff" * 8
TEXTPTR = b"\x64" * 16
TIMESTAMP = b"\x00" * 8

_DEC_LEN = [(9, 5), (19, 9), (28, 13), (38, 17)]

MONEY_MIN = decimal.Decimal("-922337203685477.5808")
MONEY_MAX = decimal.Decimal("922337203685477.5807")
SMALLMONEY_MIN = decimal.Decimal("-214748.3648")
SMALLMONEY_MAX = decimal.Decimal("214748.3647")

INT_RANGES = {
    "tinyint": (0, 255, 1),
    "smallint": (-(1 << 15), (1 << 15) - 1, 2),
    "int": (-(1 << 31), (1 << 31) - 1, 4),
    "bigint": (-(1 << 63), (1 << 63) - 1, 8),
}

_CTX = decimal.Context(prec=100)
DAY_TICKS = 86400 * 10**7  # 100 ns units in a day
ORD_0001 = _dt.date(1, 1, 1).toordinal()
ORD_1900 = _dt.date(1900, 1, 1).toordinal()


class ConversionError(Exception):
    """A value does not convert to the column type (SQL Server error 245/8114)."""

    def __init__(self, message, number=245):
        super().__init__(message)
        self.number = number


class OverflowError_(ConversionError):
    def __init__(self, message):
        super().__init__(message, 8115)


def _decimal_len(precision):
    for p, n in _DEC_LEN:
        if precision <= p:
            return n
    raise ValueError(f"precision {precision} above 38")


def _time_len(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


@dataclass(frozen=True)
class Temporal:
    """A date/time value with 100-ns resolution.

    days: days since 0001-01-01 (None for a pure time), ticks: 100-ns units
    since midnight (None for a pure date), offset: minutes east of UTC or None.
    Date and time are local to the offset.
    """
    days: object = None
    ticks: object = None
    offset: object = None

    def text(self, scale=7):
        parts = []
        if self.days is not None:
            d = _dt.date.fromordinal(self.days + ORD_0001)
            parts.append(f"{d.year:04d}-{d.month:02d}-{d.day:02d}")
        if self.ticks is not None:
            secs, frac = divmod(self.ticks, 10**7)
            h, rem = divmod(secs, 3600)
            m, s = divmod(rem, 60)
            t = f"{h:02d}:{m:02d}:{s:02d}"
            if scale:
                t += "." + f"{frac:07d}"[:scale]
            parts.append(t)
        out = " ".join(parts)
        if self.offset is not None:
            sign = "-" if self.offset < 0 else "+"
            h, m = divmod(abs(self.offset), 60)
            out += f" {sign}{h:02d}:{m:02d}"
        return out


_TEMPORAL_RE = re.compile(
    r"""^\s*
    (?:(?P<y>\d{4})-?(?P<mo>\d{1,2})-?(?P<d>\d{1,2}))?
    (?:(?:\s+|T|(?<=^)|(?<=\s))?
       (?P<h>\d{1,2}):(?P<mi>\d{2})(?::(?P<s>\d{2})(?:[.,:](?P<f>\d{1,9}))?)?
       \s*(?P<ampm>AM|PM)?)?
    \s*(?:(?P<z>Z)|(?P<sign>[+-])(?P<oh>\d{1,2}):?(?P<om>\d{2}))?
    \s*$""", re.X | re.I)


def parse_temporal(value):
    """Parse text or a Python date/time object into a Temporal."""
    if isinstance(value, Temporal):
        return value
    if isinstance(value, _dt.datetime):
        off = None
        if value.tzinfo is not None and value.utcoffset() is not None:
            off = int(value.utcoffset().total_seconds() // 60)
        ticks = ((value.hour * 60 + value.minute) * 60 + value.second) * 10**7 + value.microsecond * 10
        return Temporal(value.toordinal() - ORD_0001, ticks, off)
    if isinstance(value, _dt.date):
        return Temporal(value.toordinal() - ORD_0001, None, None)
    if isinstance(value, _dt.time):
        ticks = ((value.hour * 60 + value.minute) * 60 + value.second) * 10**7 + value.microsecond * 10
        return Temporal(None, ticks, None)
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    if not isinstance(value, str):
        raise ConversionError(f"Conversion failed when converting date and/or time from {type(value).__name__}.", 241)
    m = _TEMPORAL_RE.match(value)
    if not m or (m.group("y") is None and m.group("h") is None):
        raise ConversionError("Conversion failed when converting date and/or time from character string.", 241)
    days = None
    if m.group("y"):
        try:
            d = _dt.date(int(m.group("y")), int(m.group("mo")), int(m.group("d")))
        except ValueError:
            raise ConversionError("Conversion failed when converting date and/or time from character string.", 241)
        days = d.toordinal() - ORD_0001
    ticks = None
    if m.group("h"):
        h = int(m.group("h"))
        ampm = (m.group("ampm") or "").upper()
        if ampm == "PM" and h < 12:
            h += 12
        elif ampm == "AM" and h == 12:
            h = 0
        mi = int(m.group("mi"))
        s = int(m.group("s") or 0)
        if h > 23 or mi > 59 or s > 59:
            raise ConversionError("Conversion failed when converting date and/or time from character string.", 241)
        f = (m.group("f") or "")
        frac = int((f + "0000000")[:7]) if f else 0
        if len(f) > 7 and int(f[7]) >= 5:
            frac += 1
        ticks = ((h * 60 + mi) * 60 + s) * 10**7 + frac
    off = None
    if m.group("z"):
        off = 0
    elif m.group("sign"):
        off = int(m.group("oh")) * 60 + int(m.group("om"))
        if m.group("sign") == "-":
            off = -off
    return Temporal(days, ticks, off)


def utf16_units(s):
    """Length of a text in UTF-16 code units, as SQL Server counts nchar/nvarchar."""
    return len(s) + sum(1 for ch in s if ord(ch) > 0xFFFF)


def utf16_prefix(s, units):
    """The longest prefix of s that fits in `units` UTF-16 code units (a pair is never split)."""
    used = 0
    for i, ch in enumerate(s):
        used += 2 if ord(ch) > 0xFFFF else 1
        if used > units:
            return s[:i]
    return s


MAX_OFFSET_MINUTES = 14 * 60
DAYS_9999 = _dt.date(9999, 12, 31).toordinal() - _dt.date(1, 1, 1).toordinal()


def check_offset_range(t):
    """A datetimeoffset must have an offset within +-14:00 and a UTC instant within years 1-9999."""
    bad = ConversionError("Conversion failed when converting date and/or time from character string.", 241)
    if abs(t.offset) > MAX_OFFSET_MINUTES:
        raise bad
    utc = t.days * DAY_TICKS + t.ticks - t.offset * 60 * 10**7
    if utc < 0 or utc >= (DAYS_9999 + 1) * DAY_TICKS:
        raise bad


def _round_div(n, d):
    """n / d rounded half up, for n >= 0."""
    return (n + d // 2) // d


def _to_decimal(value):
    if isinstance(value, decimal.Decimal):
        return value
    if isinstance(value, bool):
        return decimal.Decimal(int(value))
    if isinstance(value, int):
        return decimal.Decimal(value)
    if isinstance(value, float):
        return decimal.Decimal(repr(value))
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    if isinstance(value, str):
        try:
            return decimal.Decimal(value.strip())
        except decimal.InvalidOperation:
            pass
    raise ConversionError(f"Error converting data type {type(value).__name__} to numeric.", 8114)


# ---------------------------------------------------------------------------

_ALIASES = {
    "integer": "int", "dec": "decimal", "double": "float", "character": "char",
    "sysname": "nvarchar", "rowversion": "binary", "timestamp": "binary",
    "national": "nchar",
}

_NAME_RE = re.compile(r"^\s*([a-z_][a-z0-9_ ]*?)\s*(?:\(\s*([^)]*)\s*\))?\s*$", re.I)


@dataclass(frozen=True)
class TypeSpec:
    name: str            # canonical SQL Server type name
    length: int = 0      # chars/bytes for char and binary types, MAX for (max)
    precision: int = 0
    scale: int = 0

    # -- parsing ---------------------------------------------------------------
    @classmethod
    def parse(cls, text):
        m = _NAME_RE.match(text)
        if not m:
            raise ValueError(f"bad type {text!r}")
        name = " ".join(m.group(1).lower().split())
        args = [a.strip().lower() for a in m.group(2).split(",")] if m.group(2) else []
        name = {"double precision": "float", "char varying": "varchar",
                "character varying": "varchar", "national char": "nchar",
                "national character": "nchar", "national char varying": "nvarchar",
                "national character varying": "nvarchar", "national text": "ntext"}.get(name, name)
        if name == "sysname":
            return cls("nvarchar", 128)
        if name in ("rowversion", "timestamp"):
            return cls("binary", 8)
        name = _ALIASES.get(name, name)
        if name in INT_RANGES or name in ("bit", "money", "smallmoney", "datetime",
                                          "smalldatetime", "date", "uniqueidentifier",
                                          "text", "ntext", "image", "real"):
            return cls(name)
        if name == "float":
            if args and int(args[0]) <= 24:
                return cls("real")
            return cls("float")
        if name in ("decimal", "numeric"):
            p = int(args[0]) if args else 18
            s = int(args[1]) if len(args) > 1 else 0
            if not 1 <= p <= 38 or not 0 <= s <= p:
                raise ValueError(f"bad precision/scale in {text!r}")
            return cls(name, precision=p, scale=s)
        if name in ("time", "datetime2", "datetimeoffset"):
            s = int(args[0]) if args else 7
            if not 0 <= s <= 7:
                raise ValueError(f"bad scale in {text!r}")
            return cls(name, scale=s)
        if name in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
            if args and args[0] == "max":
                if name in ("char", "nchar", "binary"):
                    raise ValueError(f"{name}(max) is not a type")
                return cls(name, MAX)
            n = int(args[0]) if args else (1 if not args else 0)
            limit = 4000 if name.startswith("n") else 8000
            if not 1 <= n <= limit:
                raise ValueError(f"bad length in {text!r}")
            return cls(name, n)
        raise ValueError(f"unknown type {text!r}")

    def __str__(self):
        if self.name in ("decimal", "numeric"):
            return f"{self.name}({self.precision},{self.scale})"
        if self.name in ("time", "datetime2", "datetimeoffset"):
            return f"{self.name}({self.scale})"
        if self.name in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
            return f"{self.name}({'max' if self.length == MAX else self.length})"
        return self.name

    # -- classification --------------------------------------------------------
    @property
    def sqlite_affinity(self):
        n = self.name
        if n in INT_RANGES or n == "bit":
            return "INTEGER"
        if n in ("float", "real"):
            return "REAL"
        if n in ("decimal", "numeric"):
            return "NUMERIC" if self.precision <= 15 else "TEXT"
        if n == "smallmoney":
            return "NUMERIC"
        if n in ("binary", "varbinary", "image"):
            return "BLOB"
        return "TEXT"

    @property
    def is_temporal(self):
        return self.name in ("datetime", "smalldatetime", "date", "time", "datetime2", "datetimeoffset")

    @property
    def is_plp(self):
        return self.length == MAX

    # -- coercion --------------------------------------------------------------
    def coerce(self, value):
        """Convert a stored or scripted value to this type's canonical Python value."""
        if value is None:
            return None
        n = self.name
        try:
            if n in INT_RANGES:
                lo, hi, _ = INT_RANGES[n]
                if isinstance(value, (bool, int)):
                    v = int(value)
                elif isinstance(value, float):
                    v = int(value)
                elif isinstance(value, str) and not re.fullmatch(r"\s*[+-]?\d+\s*", value):
                    raise ConversionError(f"Conversion failed when converting the varchar value '{value}' "
                                          f"to data type {n}.", 245)
                else:
                    v = int(_to_decimal(value))
                if not lo <= v <= hi:
                    raise OverflowError_(f"Arithmetic overflow error converting expression to data type {n}.")
                return v
            if n == "bit":
                if isinstance(value, str):
                    s = value.strip().lower()
                    if s in ("true", "false"):
                        return s == "true"
                    return _to_decimal(s) != 0
                return bool(value)
            if n in ("float", "real"):
                if isinstance(value, (int, float)):
                    v = float(value)
                else:
                    v = float(_to_decimal(value))
                if n == "real":
                    v = struct.unpack("<f", struct.pack("<f", v))[0]
                return v
            if n in ("decimal", "numeric", "money", "smallmoney"):
                scale = self.scale if n in ("decimal", "numeric") else 4
                d = _to_decimal(value)
                if not d.is_finite():
                    raise ConversionError("Error converting data type to numeric.", 8114)
                q = d.quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP,
                               context=decimal.Context(prec=80))
                if n in ("decimal", "numeric"):
                    digits = len(q.as_tuple().digits) if q else 0
                    intdigits = max(0, digits - scale) if q else 0
                    if intdigits > self.precision - self.scale:
                        raise OverflowError_("Arithmetic overflow error converting numeric to data type numeric.")
                elif n == "money" and not MONEY_MIN <= q <= MONEY_MAX:
                    raise OverflowError_("Arithmetic overflow error converting expression to data type money.")
                elif n == "smallmoney" and not SMALLMONEY_MIN <= q <= SMALLMONEY_MAX:
                    raise OverflowError_("Arithmetic overflow error converting expression to data type smallmoney.")
                return q
            if self.is_temporal:
                t = parse_temporal(value)
                if n in ("datetime", "smalldatetime", "datetime2"):
                    t = Temporal(t.days if t.days is not None else (ORD_1900 - ORD_0001),
                                 t.ticks or 0, None)
                elif n == "date":
                    if t.days is None:
                        t = Temporal(ORD_1900 - ORD_0001)
                    t = Temporal(t.days, None, None)
                elif n == "time":
                    t = Temporal(None, t.ticks or 0, None)
                else:
                    t = Temporal(t.days if t.days is not None else (ORD_1900 - ORD_0001),
                                 t.ticks or 0, t.offset or 0)
                    check_offset_range(t)
                if n == "datetime" and t.days < ORD_1753:
                    raise ConversionError("The conversion of a varchar data type to a datetime data type resulted in an out-of-range value.", 242)
                return t
            if n == "uniqueidentifier":
                if isinstance(value, uuid.UUID):
                    return value
                if isinstance(value, (bytes, bytearray)) and len(value) == 16:
                    return uuid.UUID(bytes_le=bytes(value))
                try:
                    return uuid.UUID(str(value).strip().strip("{}"))
                except ValueError:
                    raise ConversionError("Conversion failed when converting from a character string to uniqueidentifier.", 8169)
            if n in ("char", "varchar", "text", "nchar", "nvarchar", "ntext"):
                if isinstance(value, str):
                    s = value
                elif isinstance(value, (bytes, bytearray)):
                    s = bytes(value).decode(CODEPAGE, errors="replace")
                elif isinstance(value, bool):
                    s = "1" if value else "0"
                elif isinstance(value, float):
                    s = repr(value)
                elif isinstance(value, Temporal):
                    s = value.text()
                else:
                    s = str(value)
                size = utf16_units(s) if n in ("nchar", "nvarchar", "ntext") else len(s)
                if n in ("char", "nchar") and size < self.length:
                    s += " " * (self.length - size)
                elif self.length not in (0, MAX) and size > self.length:
                    s = utf16_prefix(s, self.length) if n in ("nchar", "nvarchar") else s[:self.length]
                return s
            if n in ("binary", "varbinary", "image"):
                if isinstance(value, (bytes, bytearray, memoryview)):
                    b = bytes(value)
                elif isinstance(value, str):
                    try:
                        b = value.encode(CODEPAGE)
                    except UnicodeEncodeError:
                        b = value.encode("utf-16-le")
                elif isinstance(value, bool):
                    b = bytes([int(value)])
                elif isinstance(value, int):
                    b = value.to_bytes(8 if abs(value) >= 1 << 31 else 4, "big", signed=True)
                elif isinstance(value, uuid.UUID):
                    b = value.bytes_le
                else:
                    raise ConversionError(f"Implicit conversion from {type(value).__name__} to {n} is not allowed.", 257)
                if n == "binary" and len(b) < self.length:
                    b = b.ljust(self.length, b"\x00")
                elif self.length not in (0, MAX) and len(b) > self.length:
                    b = b[:self.length]
                return b
        except ConversionError:
            raise
        except (ValueError, TypeError, ArithmeticError) as exc:
            raise ConversionError(f"Conversion failed when converting the value to data type {n}: {exc}")
        raise ConversionError(f"unsupported type {n}")


ORD_1753 = _dt.date(1753, 1, 1).toordinal() - ORD_0001


@dataclass
class Column:
    name: str
    type: TypeSpec
    nullable: bool = True
    identity: bool = False
    table: str = ""

    @classmethod
    def of(cls, name, type_text, nullable=True, identity=False):
        spec = type_text if isinstance(type_text, TypeSpec) else TypeSpec.parse(type_text)
        return cls(name, spec, nullable, identity)

    # -- metadata -------------------------------------------------------------
    def flags(self):
        f = 0x0001 if self.nullable else 0
        if self.identity:
            f |= 0x0010
        f |= 0x0008  # updateable: unknown
        return f

    def down_level(self, ver):
        """The column as it travels to an older client (new types as text, MAX as LOBs)."""
        t = self.type
        if t.is_temporal and t.name not in ("datetime", "smalldatetime") and ver < (7, 3):
            return Column(self.name, TypeSpec("nvarchar", 40), self.nullable, self.identity, self.table), True
        if t.is_plp and ver < (7, 2):
            lob = {"varchar": "text", "nvarchar": "ntext", "varbinary": "image"}[t.name]
            return Column(self.name, TypeSpec(lob), self.nullable, self.identity, self.table), False
        return self, False

    def typeinfo(self, ver):
        t = self.type
        n = t.name
        nullable = self.nullable
        if n in INT_RANGES:
            size = INT_RANGES[n][2]
            if nullable:
                return bytes([INTN, size])
            return bytes([{1: INT1, 2: INT2, 4: INT4, 8: INT8}[size]])
        if n == "bit":
            return bytes([BITN, 1]) if nullable else bytes([BIT])
        if n in ("float", "real"):
            size = 8 if n == "float" else 4
            if nullable:
                return bytes([FLTN, size])
            return bytes([FLT8 if size == 8 else FLT4])
        if n in ("money", "smallmoney"):
            size = 8 if n == "money" else 4
            if nullable:
                return bytes([MONEYN, size])
            return bytes([MONEY if size == 8 else MONEY4])
        if n in ("datetime", "smalldatetime"):
            size = 8 if n == "datetime" else 4
            if nullable:
                return bytes([DATETIMN, size])
            return bytes([DATETIME if size == 8 else DATETIM4])
        if n in ("decimal", "numeric"):
            return bytes([DECIMALN if n == "decimal" else NUMERICN, _decimal_len(t.precision),
                          t.precision, t.scale])
        if n == "date":
            return bytes([DATEN])
        if n == "time":
            return bytes([TIMEN, t.scale])
        if n == "datetime2":
            return bytes([DATETIME2N, t.scale])
        if n == "datetimeoffset":
            return bytes([DATETIMEOFFSETN, t.scale])
        if n == "uniqueidentifier":
            return bytes([GUID, 16])
        if n in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
            code = {"char": BIGCHAR, "varchar": BIGVARCHR, "nchar": NCHAR, "nvarchar": NVARCHAR,
                    "binary": BIGBINARY, "varbinary": BIGVARBIN}[n]
            if t.length == MAX:
                size = 0xFFFF
            elif n in ("nchar", "nvarchar"):
                size = 2 * t.length
            else:
                size = t.length
            out = bytes([code]) + struct.pack("<H", size)
            if n not in ("binary", "varbinary") and ver >= (7, 1):
                out += COLLATION_CP1252
            return out
        if n in ("text", "ntext", "image"):
            code = {"text": TEXT, "ntext": NTEXT, "image": IMAGE}[n]
            out = bytes([code]) + struct.pack("<i", 0x7FFFFFFF if n != "ntext" else 0x7FFFFFFE)
            if n != "image" and ver >= (7, 1):
                out += COLLATION_CP1252
            table = (self.table or "t").encode("utf-16-le")
            if ver >= (7, 2):
                out += b"\x01" + struct.pack("<H", len(table) // 2) + table
            else:
                out += struct.pack("<H", len(table) // 2) + table
            return out
        raise ValueError(f"no TDS encoding for {n}")

    # -- values -----------------------------------------------------------------
    def encode(self, v):
        """Encode an already coerced value (None for NULL) as ROW data."""
        t = self.type
        n = t.name
        if n in INT_RANGES:
            size = INT_RANGES[n][2]
            fmt = {1: "<B", 2: "<h", 4: "<i", 8: "<q"}[size]
            if v is None:
                return b"\x00"
            data = struct.pack(fmt, v)
            return bytes([size]) + data if self.nullable else data
        if n == "bit":
            if v is None:
                return b"\x00"
            return (b"\x01" if self.nullable else b"") + (b"\x01" if v else b"\x00")
        if n in ("float", "real"):
            size = 8 if n == "float" else 4
            if v is None:
                return b"\x00"
            data = struct.pack("<d" if size == 8 else "<f", v)
            return bytes([size]) + data if self.nullable else data
        if n in ("money", "smallmoney"):
            if v is None:
                return b"\x00"
            units = int(_CTX.scaleb(v, 4))
            if n == "money":
                data = struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
            else:
                data = struct.pack("<i", units)
            return bytes([len(data)]) + data if self.nullable else data
        if n in ("datetime", "smalldatetime"):
            if v is None:
                return b"\x00"
            days = v.days + ORD_0001 - ORD_1900
            if n == "datetime":
                ticks = _round_div(v.ticks * 3, 10**5)  # 1/300 s
                if ticks >= 300 * 86400:
                    days += 1
                    ticks -= 300 * 86400
                data = struct.pack("<iI", days, ticks)
            else:
                minutes = _round_div(v.ticks, 60 * 10**7)
                if minutes >= 1440:
                    days += 1
                    minutes -= 1440
                if not 0 <= days <= 0xFFFF:
                    raise OverflowError_("The conversion resulted in an out-of-range smalldatetime value.")
                data = struct.pack("<HH", days, minutes)
            return bytes([len(data)]) + data if self.nullable else data
        if n in ("decimal", "numeric"):
            if v is None:
                return b"\x00"
            size = _decimal_len(t.precision)
            units = int(_CTX.scaleb(v, t.scale))
            sign = 0 if units < 0 else 1
            mag = abs(units).to_bytes(size - 1, "little")
            return bytes([size, sign]) + mag
        if n in ("date", "time", "datetime2", "datetimeoffset"):
            if v is None:
                return b"\x00"
            return self._encode_new_temporal(v)
        if n == "uniqueidentifier":
            if v is None:
                return b"\x00"
            return b"\x10" + v.bytes_le
        if n in ("char", "varchar", "nchar", "nvarchar", "binary", "varbinary"):
            if v is None:
                return PLP_NULL if t.length == MAX else b"\xff\xff"
            if n in ("char", "varchar"):
                data = v.encode(CODEPAGE, errors="replace")
            elif n in ("nchar", "nvarchar"):
                data = v.encode("utf-16-le")
            else:
                data = v
            if t.length == MAX:
                return encode_plp(data)
            return struct.pack("<H", len(data)) + data
        if n in ("text", "ntext", "image"):
            if v is None:
                return b"\x00"
            if n == "text":
                data = v.encode(CODEPAGE, errors="replace")
            elif n == "ntext":
                data = v.encode("utf-16-le")
            else:
                data = v
            return b"\x10" + TEXTPTR + TIMESTAMP + struct.pack("<i", len(data)) + data
        raise ValueError(f"no TDS encoding for {n}")

    def _encode_new_temporal(self, v):
        t = self.type
        n = t.name
        if n == "date":
            return b"\x03" + v.days.to_bytes(3, "little")
        scale = t.scale
        div = 10 ** (7 - scale)
        days = v.days
        ticks = v.ticks
        if n == "datetimeoffset":
            # Date and time travel in UTC, followed by the offset.
            ticks -= v.offset * 60 * 10**7
            while ticks < 0:
                ticks += DAY_TICKS
                days -= 1
            while ticks >= DAY_TICKS:
                ticks -= DAY_TICKS
                days += 1
        units = _round_div(ticks, div)
        per_day = 86400 * 10**scale
        if units >= per_day:
            if n == "time":
                units = per_day - 1
            else:
                units -= per_day
                days += 1
        tlen = _time_len(scale)
        out = units.to_bytes(tlen, "little")
        if n == "time":
            return bytes([tlen]) + out
        out += days.to_bytes(3, "little")
        if n == "datetimeoffset":
            out += struct.pack("<h", v.offset)
        return bytes([len(out)]) + out


def encode_plp(data, chunk=8000):
    out = bytearray(struct.pack("<Q", len(data)))
    for i in range(0, len(data), chunk):
        part = data[i:i + chunk]
        out += struct.pack("<I", len(part)) + part
    out += b"\x00\x00\x00\x00"
    return bytes(out)


def infer_type(values):
    """Pick a type for a column of values that carry no declared type."""
    kinds = set()
    longest = 0
    for v in values:
        if v is None:
            continue
        if isinstance(v, bool):
            kinds.add("bit")
        elif isinstance(v, int):
            kinds.add("bigint" if not -(1 << 31) <= v < (1 << 31) else "int")
        elif isinstance(v, float):
            kinds.add("float")
        elif isinstance(v, (bytes, bytearray)):
            kinds.add("bin")
            longest = max(longest, len(v))
        elif isinstance(v, decimal.Decimal):
            kinds.add("dec")
        elif isinstance(v, uuid.UUID):
            kinds.add("guid")
        elif isinstance(v, _dt.datetime):
            kinds.add("datetime2")
        elif isinstance(v, _dt.date):
            kinds.add("date")
        elif isinstance(v, _dt.time):
            kinds.add("time")
        else:
            kinds.add("str")
            longest = max(longest, len(str(v)))
    if not kinds:
        return TypeSpec("int")
    if kinds <= {"int"}:
        return TypeSpec("int")
    if kinds <= {"int", "bigint"}:
        return TypeSpec("bigint")
    if kinds <= {"int", "bigint", "float"}:
        return TypeSpec("float")
    if kinds == {"bit"}:
        return TypeSpec("bit")
    if kinds <= {"int", "bigint", "dec"}:
        return TypeSpec("decimal", precision=38, scale=10)
    if kinds == {"bin"}:
        return TypeSpec("varbinary", MAX if longest > 8000 else max(longest, 1))
    if kinds == {"guid"}:
        return TypeSpec("uniqueidentifier")
    if kinds == {"datetime2"}:
        return TypeSpec("datetime2", scale=7)
    if kinds == {"date"}:
        return TypeSpec("date")
    if kinds == {"time"}:
        return TypeSpec("time", scale=7)
    return TypeSpec("nvarchar", MAX if longest > 4000 else max(longest, 1))
