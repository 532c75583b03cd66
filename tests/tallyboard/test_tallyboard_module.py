"""Tarnis.Compiler.Tallyboard.build_line_table against the interpreter's own decoder."""

import random

import pytest

from reference import line_table as oracle
from reference.line_table import ORDER_ERRORS, VECTORS
from Tarnis.Compiler.Tallyboard import build_line_table


def table(positions, first):
    return build_line_table(positions, first).encode("latin-1")


@pytest.mark.parametrize("positions, first, expected", [(ps, first, want) for ps, first, check, want in VECTORS if check])
def test_vectors(positions, first, expected):
    assert table(positions, first) == bytes.fromhex(expected)


@pytest.mark.parametrize("positions, first, message", ORDER_ERRORS)
def test_order_errors(positions, first, message):
    with pytest.raises(AssertionError) as info:
        build_line_table(positions, first)
    assert str(info.value) == message


def test_random_tables_decode_to_their_positions():
    rng = random.Random(11)
    for _ in range(500):
        first = rng.randrange(1, 50)
        line = first
        positions = []
        for _ in range(rng.randrange(1, 30)):
            line += rng.choice([0, 0, 1, 2, 3, rng.randrange(200)])
            end = line + rng.choice([0, 0, 0, 1, 5])
            col = rng.randrange(-1, 200)
            end_col = -1 if col == -1 else rng.randrange(col if end == line else 0, 260)
            positions.append((line, end, col, end_col))
        got = oracle.decode(table(positions, first), first, len(positions))
        assert got == oracle.expected(positions)


def test_order_assertion(python_child):
    with pytest.raises(AssertionError, match=r"^3 >= 5$") as info:
        build_line_table([(3, 3, 0, 1)], 5)
    assert info.traceback[-1].name == "Tarnis.Compiler.Tallyboard.encode_single_position"
    out = python_child(
        "from Tarnis.Compiler.Tallyboard import build_line_table as b\n"
        "print(b([(5, 5, 0, 1), (3, 3, 0, 1)], 5).encode('latin-1').hex())\n", "-O").stdout
    assert out.strip() == "8001f005000102"


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([None], 1), TypeError, "cannot pass None into a C function argument that is declared 'not None'"),
        (([[1, 1, 0, 1]], 1), TypeError, "Expected tuple, got list"),
        (([(1, 1, 0)], 1), ValueError, "need more than 3 values to unpack"),
        (([(1, 1, 0, 1, 2)], 1), ValueError, "too many values to unpack (expected 4)"),
        (([(1, 1, 0, 2**40)], 1), OverflowError, "value too large to convert to int"),
        (([], 2**31), OverflowError, "value too large to convert to int"),
        (((), 1), TypeError, "Argument 'positions' has incorrect type (expected list, got tuple)"),
    ],
)
def test_bad_input(args, error, message):
    with pytest.raises(error) as info:
        build_line_table(*args)
    assert str(info.value) == message


def test_argument_count():
    with pytest.raises(TypeError, match=r"build_line_table\(\) missing 1 required positional argument"):
        build_line_table([])
    assert build_line_table.__annotations__ == {"positions": "list", "firstlineno": "tarnis.int"}
