# The C++ location-table encoder, checked against the interpreter's decoder.
import random
import subprocess

import pytest

from reference.line_table import ORDER_ERRORS, VECTORS, decode, expected
from reference.selftest import selftest_program


@pytest.fixture(scope="module")
def encoder(tmp_path_factory):
    return selftest_program(tmp_path_factory, "TARNIS_LINE_TABLE_SELFTEST", "tallyboard_line_table_selftest",
                            ["tests/tallyboard/line_table_selftest.cpp", "src/Tarnis/Compiler/Tallyboard/line_table.cpp"])


def encode_many(exe, cases):
    """cases: (positions, firstlineno, check_order) -> list of bytes or 'ORDER ...'."""
    lines = []
    for positions, first, check in cases:
        lines.append(f"{first} {len(positions)} {int(check)}")
        lines.extend(" ".join(map(str, p)) for p in positions)
    run = subprocess.run([exe], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True)
    out = []
    for line in run.stdout.splitlines():
        out.append(line if line.startswith("ORDER ") else bytes.fromhex(line))
    assert len(out) == len(cases)
    return out


def test_vectors_match_interpreter(encoder):
    tables = encode_many(encoder, [(ps, first, check) for ps, first, check, _ in VECTORS])
    for (positions, first, _, want), table in zip(VECTORS, tables):
        assert table == bytes.fromhex(want), positions
        assert decode(table, first, len(positions)) == expected(positions)


def test_order_check_uses_start_line(encoder):
    cases = [(ps, first, True) for ps, first, _ in ORDER_ERRORS] + [([(5, 9, 0, 1), (6, 6, 0, 1)], 1, True)]
    *refused, accepted = encode_many(encoder, cases)
    assert refused == [f"ORDER {message}" for _, _, message in ORDER_ERRORS]
    assert decode(accepted, 1, 2) == [(5, 9, 0, 1), (6, 6, 0, 1)]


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
