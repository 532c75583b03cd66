"""Location tables: the known encodings, and a reader through the interpreter's own decoder."""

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


# Known tables: (positions, firstlineno, check_order, table in hex).  The C++ encoder's
# self-test program and the Tallyboard module are both checked against these.
VECTORS = [
    ([], 5, True, ""),
    ([], 1, True, ""),
    ([(5, 5, 4, 10)], 5, True, "80 46"),  # short form, code 0
    ([(5, 5, 4, 10)], 3, True, "E0 04 0A"),  # one-line form, step 2
    ([(5, 5, 4, 10)], 2, True, "F0 06 00 05 0B"),  # long form, step 3
    ([(5, 5, 79, 94)], 5, True, "C8 7F"),  # short form, code 9, width 15
    ([(5, 5, 80, 85)], 5, True, "D0 50 55"),  # column 80 is not short
    ([(5, 5, 0, 16)], 5, True, "D0 00 10"),  # width 16 is not short
    ([(5, 5, 10, 4)], 5, True, "D0 0A 04"),  # end before column is not short
    ([(5, 5, 0, 127)], 5, True, "D0 00 7F"),  # end column 127 fits the one-line form
    ([(5, 5, 0, 128)], 5, True, "F0 00 00 01 41 02"),  # end column 128 is long
    ([(100, 100, 0, 1)], 1, True, "F0 46 03 00 01 02"),  # step 99, a two-chunk varint
    # the running line is the previous entry's start line, not its end line
    ([(5, 7, 4, 2), (8, 8, 0, 3)], 5, True, "F0 00 02 05 03 F0 06 00 01 04"),
    ([(5, 7, 4, 2), (6, 6, 0, 3)], 5, True, "F0 00 02 05 03 D8 00 03"),
    # unknown columns (-1) take the long form: column + 1 = 0
    ([(5, 5, -1, -1)], 5, True, "F0 00 00 00 00"),
    ([(5, 5, 3, -1)], 5, True, "F0 00 00 04 00"),
    ([(5, 5, -1, 4)], 5, True, "F0 00 00 00 05"),
    ([(6, 6, -1, -1)], 5, True, "F0 02 00 00 00"),
    ([(6, 6, -1, 4)], 5, True, "F0 02 00 00 05"),
    # fields taken modulo 2^32 read back exactly
    ([(5, 3, 0, 1)], 5, True, "F0 00 7E 7F 7F 7F 7F 03 01 02"),
    ([(5, 5, 2147483647, 0)], 5, True, "F0 00 00 40 40 40 40 40 02 01"),
    # without the order check a step back is a signed varint (sign in bit 0)
    ([(5, 5, 0, 1), (3, 3, 0, 1)], 5, False, "80 01 F0 05 00 01 02"),
    ([(2, 2, 0, 1)], 40, False, "F0 4D 01 00 01 02"),
]

# Lists the order check refuses: (positions, firstlineno, message).  A line is checked
# against the previous entry's start line.
ORDER_ERRORS = [
    ([(3, 3, 0, 1)], 5, "3 >= 5"),
    ([(5, 5, 0, 1), (3, 3, 0, 1)], 1, "3 >= 5"),
    ([(5, 9, 0, 1), (4, 4, 0, 1)], 1, "4 >= 5"),
    ([(-3, -3, 0, 1)], -2, "-3 >= -2"),
]
