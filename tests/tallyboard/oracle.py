"""Reads a location table back through the interpreter's own decoder."""

import dis

_NOP = dis.opmap["NOP"]
_TEMPLATE = (lambda: None).__code__


def decode(table: bytes, firstlineno: int, n: int) -> list[tuple]:
    """The co_positions() tuples of a code object of n NOP units using `table`."""
    code = _TEMPLATE.replace(
        co_code=bytes([_NOP, 0]) * n,
        co_firstlineno=firstlineno,
        co_linetable=bytes(table),
        co_exceptiontable=b"",
    )
    return list(code.co_positions())


def expected(positions) -> list[tuple]:
    """What a correct table for `positions` decodes to: -1 columns read as None."""
    return [
        (line, end, None if col == -1 else col, None if end_col == -1 else end_col)
        for line, end, col, end_col in positions
    ]
