"""PRELOGIN request parsing and reply building."""

import struct

VERSION = 0x00
ENCRYPTION = 0x01
INSTOPT = 0x02
THREADID = 0x03
MARS = 0x04
TRACEID = 0x05
FEDAUTHREQUIRED = 0x06
TERMINATOR = 0xFF

ENCRYPT_OFF = 0x00
ENCRYPT_ON = 0x01
ENCRYPT_NOT_SUP = 0x02
ENCRYPT_REQ = 0x03


def parse(payload):
    """Return {option: bytes} of a PRELOGIN payload."""
    opts = {}
    pos = 0
    n = len(payload)
    while pos < n:
        token = payload[pos]
        if token == TERMINATOR:
            break
        if pos + 5 > n:
            raise ValueError("truncated PRELOGIN option list")
        off, length = struct.unpack_from(">HH", payload, pos + 1)
        if off + length > n:
            raise ValueError("PRELOGIN option outside the payload")
        opts[token] = bytes(payload[off:off + length])
        pos += 5
    return opts


def build(version=(16, 0, 0, 0), encryption=ENCRYPT_NOT_SUP, mars=0):
    """Build the PRELOGIN reply payload."""
    major, minor, build_hi, build_lo = version
    items = [
        (VERSION, struct.pack(">BBHH", major, minor, (build_hi << 8) | build_lo, 0)[:6]),
        (ENCRYPTION, bytes([encryption])),
        (INSTOPT, b"\x00"),
        (THREADID, b""),
        (MARS, bytes([mars])),
    ]
    head_len = 5 * len(items) + 1
    head = bytearray()
    body = bytearray()
    for token, data in items:
        head += struct.pack(">BHH", token, head_len + len(body), len(data))
        body += data
    head.append(TERMINATOR)
    return bytes(head + body)
