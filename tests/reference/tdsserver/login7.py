"""LOGIN7 record decoding."""

import struct
from dataclasses import dataclass, field

# OptionFlags / TypeFlags bits that the server looks at.
TYPE_FLAG_READ_ONLY_INTENT = 0x20
OPTION_FLAGS3_EXTENSION = 0x10

FIXED = struct.Struct("<IIIIIIBBBBiI")


def decode_password(raw):
    """Undo the LOGIN7 password obfuscation (XOR 0xA5, then swap nibbles)."""
    out = bytearray(len(raw))
    for i, b in enumerate(raw):
        b ^= 0xA5
        out[i] = ((b << 4) & 0xF0) | (b >> 4)
    return out.decode("utf-16-le", errors="replace")


def encode_password(text):
    """The client-side obfuscation, for tests of the decoder."""
    out = bytearray()
    for b in text.encode("utf-16-le"):
        b = ((b << 4) & 0xF0) | (b >> 4)
        out.append(b ^ 0xA5)
    return bytes(out)


def tds_version_from_login(value):
    """Map the LOGIN7 TDSVersion DWORD onto (major, minor)."""
    top = (value >> 24) & 0xFF
    if top in (0x70, 0x71, 0x72, 0x73, 0x74):
        return (top >> 4, top & 0x0F)
    # Some old clients send the value byte-swapped (e.g. 0x00000070).
    low = value & 0xFF
    if low in (0x70, 0x71, 0x72, 0x73, 0x74):
        return (low >> 4, low & 0x0F)
    raise ValueError(f"unknown TDS version {value:#010x}")


@dataclass
class Login7:
    tds_version: tuple
    tds_version_raw: int
    packet_size: int
    client_prog_version: int
    client_pid: int
    connection_id: int
    option_flags1: int
    option_flags2: int
    type_flags: int
    option_flags3: int
    client_timezone: int
    client_lcid: int
    hostname: str = ""
    username: str = ""
    password: str = field(default="", repr=False)
    appname: str = ""
    servername: str = ""
    library: str = ""
    language: str = ""
    database: str = ""
    client_id: bytes = b""
    sspi: bytes = b""

    @property
    def read_only(self):
        return bool(self.type_flags & TYPE_FLAG_READ_ONLY_INTENT)


def parse(payload):
    if len(payload) < FIXED.size + 58:
        raise ValueError("LOGIN7 record too short")
    (length, version, packet_size, prog_ver, pid, conn_id,
     f1, f2, tf, f3, tz, lcid) = FIXED.unpack_from(payload, 0)
    if length > len(payload):
        raise ValueError("LOGIN7 length larger than the message")
    rec = Login7(tds_version_from_login(version), version, packet_size, prog_ver, pid, conn_id,
                 f1, f2, tf, f3, tz, lcid)
    pos = FIXED.size

    def text(off, n):
        if n == 0:
            return ""
        if off + 2 * n > len(payload):
            raise ValueError("LOGIN7 string outside the record")
        return payload[off:off + 2 * n].decode("utf-16-le", errors="replace")

    names = ["hostname", "username", "password", "appname", "servername",
             "extension", "library", "language", "database"]
    for name in names:
        off, n = struct.unpack_from("<HH", payload, pos)
        pos += 4
        if name == "password":
            if off + 2 * n > len(payload):
                raise ValueError("LOGIN7 password outside the record")
            rec.password = decode_password(payload[off:off + 2 * n])
        elif name == "extension":
            continue
        else:
            setattr(rec, name, text(off, n))
    rec.client_id = bytes(payload[pos:pos + 6])
    pos += 6
    off, n = struct.unpack_from("<HH", payload, pos)
    rec.sspi = bytes(payload[off:off + n])
    return rec
