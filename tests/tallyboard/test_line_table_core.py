# The C++ location-table encoder, checked against the interpreter's decoder.
import os
import random
import shutil
import subprocess
from pathlib import Path

import pytest

from oracle import decode, expected

SOURCES = Path(__file__).resolve().parents[2] / "runtime" / "tallyboard"


@pytest.fixture(scope="module")
def encoder(tmp_path_factory):
    """The encoder self-test program: $TARNIS_LINE_TABLE_SELFTEST, else built here."""
    given = os.environ.get("TARNIS_LINE_TABLE_SELFTEST")
    if given:
        return given
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("tallyboard") / "line_table_selftest"
    subprocess.run(
        [cxx, "-std=c++20", "-O2", "-o", str(exe),
         str(SOURCES / "line_table_selftest.cpp"), str(SOURCES / "line_table.cpp")],
        check=True,
    )
    return str(exe)


def encode_many(exe, cases):
    """cases: (positions, firstlineno, check_order) -> list of bytes or 'ORDER ...'."""
    lines = []
    for positions, first, check in cases:
        lines.append(f"{first} {len(positions)} {int(check)}")
        lines.extend(" ".join(map(str, p)) for p in positions)
    run = subprocess.run([exe, "--encode"], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True)
    out = []
    for line in run.stdout.splitlines():
        out.append(line if line.startswith("ORDER ") else bytes.fromhex(line))
    assert len(out) == len(cases)
    return out


def test_selftest_program_passes(encoder):
    run = subprocess.run([encoder], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


# (positions, firstlineno, table)
VECTORS = [
    ([(5, 5, 4, 10)], 5, "80 46"),
    ([(5, 5, 4, 10)], 3, "E0 04 0A"),
    ([(5, 5, 4, 10)], 2, "F0 06 00 05 0B"),
    ([(5, 5, 79, 94)], 5, "C8 7F"),
    ([(5, 5, 80, 85)], 5, "D0 50 55"),
    ([(5, 5, 0, 16)], 5, "D0 00 10"),
    ([(5, 5, 10, 4)], 5, "D0 0A 04"),
    ([(5, 5, 0, 128)], 5, "F0 00 00 01 41 02"),
    ([(100, 100, 0, 1)], 1, "F0 46 03 00 01 02"),
    # after a multi-line entry the next step counts from its start line
    ([(5, 7, 4, 2), (8, 8, 0, 3)], 5, "F0 00 02 05 03 F0 06 00 01 04"),
    ([(5, 7, 4, 2), (6, 6, 0, 3)], 5, "F0 00 02 05 03 D8 00 03"),
    # unknown columns need the long form
    ([(5, 5, -1, -1)], 5, "F0 00 00 00 00"),
    ([(5, 5, 3, -1)], 5, "F0 00 00 04 00"),
    ([(6, 6, -1, 4)], 5, "F0 02 00 00 05"),
    # fields taken modulo 2^32 read back exactly
    ([(5, 3, 0, 1)], 5, "F0 00 7E 7F 7F 7F 7F 03 01 02"),
    ([(5, 5, 2147483647, 0)], 5, "F0 00 00 40 40 40 40 40 02 01"),
]

# without the order check a step back is the signed varint (sign in bit 0)
UNCHECKED_VECTORS = [
    ([(5, 5, 0, 1), (3, 3, 0, 1)], 5, "80 01 F0 05 00 01 02"),
    ([(2, 2, 0, 1)], 40, "F0 4D 01 00 01 02"),
]


def test_vectors_match_interpreter(encoder):
    cases = [(ps, first, True) for ps, first, _ in VECTORS]
    cases += [(ps, first, False) for ps, first, _ in UNCHECKED_VECTORS]
    tables = encode_many(encoder, cases)
    for (positions, first, want), table in zip(VECTORS + UNCHECKED_VECTORS, tables):
        assert table == bytes.fromhex(want), positions
        assert decode(table, first, len(positions)) == expected(positions)


def test_order_check_uses_start_line(encoder):
    cases = [
        ([(3, 3, 0, 1)], 5, True),
        ([(5, 9, 0, 1), (4, 4, 0, 1)], 1, True),
        ([(5, 9, 0, 1), (6, 6, 0, 1)], 1, True),
    ]
    first, second, third = encode_many(encoder, cases)
    assert first == "ORDER 3 >= 5"
    assert second == "ORDER 4 >= 5"
    assert decode(third, 1, 2) == [(5, 9, 0, 1), (6, 6, 0, 1)]


def random_position(rng, line):
    end = line if rng.random() < 0.7 else line + rng.randrange(1, 6)
    return (line, end, rng.randrange(-1, 201), rng.randrange(-1, 201))


def test_random_lists_decode_exactly(encoder):
    rng = random.Random(1110)
    cases = []
    for _ in range(3000):
        first = rng.randrange(0, 1000)
        line, positions = first, []
        for _ in range(rng.randrange(0, 12)):
            line += rng.choice([0, 0, 1, 2, rng.randrange(0, 201)])
            positions.append(random_position(rng, line))
        cases.append((positions, first, True))
    for (positions, first, _), table in zip(cases, encode_many(encoder, cases)):
        assert decode(table, first, len(positions)) == expected(positions), (positions, first)


def test_steps_back_without_order_check_decode_exactly(encoder):
    rng = random.Random(1111)
    cases = []
    for _ in range(1000):
        first = rng.randrange(0, 5000)
        positions = [random_position(rng, rng.randrange(1, 5000)) for _ in range(rng.randrange(1, 8))]
        cases.append((positions, first, False))
    for (positions, first, _), table in zip(cases, encode_many(encoder, cases)):
        assert decode(table, first, len(positions)) == expected(positions), (positions, first)
