"""Pure-Python reference of the C escaping rules, written from the rules alone."""
import re

SPECIALS = ("\\", "??", '"', "'") + tuple(chr(i) for i in range(32))


def _escape_of(special):
    if special in "\n\r\t":
        return repr(special)[1:-1]
    if special == '"':
        return '\\"'
    if special == "\\":
        return "\\\\"
    return "".join("\\%03o" % ord(c) for c in special)


_REPLACEMENTS = {s.encode("ascii"): _escape_of(s).encode("ascii") for s in SPECIALS}
_PATTERN = re.compile(
    ("(%s)" % "|".join("".join("[%s]" % ("\\\\" if c == "\\" else c) for c in s) for s in SPECIALS)).encode("ascii"))


def escape_byte_string(data):
    s = _PATTERN.sub(lambda m: _REPLACEMENTS[m.group(1)], data)
    try:
        return s.decode("ASCII")
    except UnicodeDecodeError:
        pass
    out = bytearray()
    for b in s:
        if b <= 0x7E:
            out.append(b)
        else:
            out.extend(b"\\%03o" % b)
    return out.decode("ASCII")


def split_string_literal(s, limit=2000):
    if len(s) < limit:
        return s
    chunks = []
    start = 0
    while start < len(s):
        end = start + limit
        if len(s) > end - 4 and "\\" in s[end - 4:end]:
            end -= 4 - s[end - 4:end].find("\\")
            while s[end - 1] == "\\":
                end -= 1
                if end == start:
                    end = start + limit - (limit % 2) - 4
                    break
        chunks.append(s[start:end])
        start = end
    return '""'.join(chunks)
