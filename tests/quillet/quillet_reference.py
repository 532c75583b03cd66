"""Small pure-Python models of the lexer rules, used as oracles for the compiled module."""

import re

STATEMENT_RE = re.compile(r"^(?:if |elif |for |def |inherit |default |py:)")
SINGLE_STATEMENTS = ["else", "endif", "endfor", "enddef", "continue", "break"]
TRAIL_RE = re.compile(r"\n\r?[\t ]*$")
LEAD_RE = re.compile(r"^[\t ]*\n")


def position(text, index, line_offset=0):
    """(line, column) of index, counted from the start of the text."""
    line = line_offset + 1 + text.count("\n", 0, index)
    return line, index - text.rfind("\n", 0, index)


def lex_model(s, start="{{", end="}}", line_offset=0):
    """Tokens without trimming, or ("error", message, position) for the failing input."""
    tokens, in_expr, last = [], False, 0
    last_pos = (line_offset + 1, 1)
    for m in re.finditer(re.escape(start) + "|" + re.escape(end), s):
        pos = position(s, m.end(), line_offset)
        text = s[last:m.start()]
        if m.group(0) == start:
            if in_expr:
                return ("error", start + " inside expression", pos)
            if text:
                tokens.append(text)
            in_expr = True
        else:
            if not in_expr:
                return ("error", end + " outside expression", pos)
            tokens.append((text, last_pos))
            in_expr = False
        last, last_pos = m.end(), pos
    if in_expr:
        return ("error", "No " + end + " to finish last expression", last_pos)
    if s[last:]:
        tokens.append(s[last:])
    return tokens


def trim_model(tokens):
    """The whitespace trimming rules around statements that stand alone on their line."""
    tokens = list(tokens)
    last_trim = None
    for i in range(len(tokens)):
        current = tokens[i]
        if isinstance(current, str):
            continue
        if not STATEMENT_RE.search(current[0]) and current[0] not in SINGLE_STATEMENTS:
            continue
        prev = tokens[i - 1] if i else ""
        nxt = tokens[i + 1] if i + 1 < len(tokens) else ""
        if not isinstance(prev, str) or not isinstance(nxt, str):
            continue
        prev_ok = not prev or TRAIL_RE.search(prev)
        if i == 1 and not prev.strip():
            prev_ok = True
        if last_trim is not None and last_trim + 2 == i and not prev.strip():
            prev_ok = "last"
        second_to_last = i == len(tokens) - 2
        if prev_ok and (not nxt or LEAD_RE.search(nxt) or (second_to_last and not nxt.strip())):
            if prev:
                if (i == 1 and not prev.strip()) or prev_ok == "last":
                    tokens[i - 1] = ""
                else:
                    tokens[i - 1] = prev[:TRAIL_RE.search(prev).start() + 1]
            if nxt:
                last_trim = i
                if second_to_last and not nxt.strip():
                    tokens[i + 1] = ""
                else:
                    tokens[i + 1] = nxt[LEAD_RE.search(nxt).end():]
    return tokens
