"""Building line tables over and over, refused positions included, keeps no memory per call."""

import pytest
from growth import assert_no_growth

from Tarnis.Compiler.Tallyboard import build_line_table

POSITIONS = [(line, line + line % 2, line % 40, line % 40 + 7) for line in range(5, 200, 3)]


def round_():
    assert build_line_table(POSITIONS, 5)
    with pytest.raises(AssertionError):
        build_line_table([(5, 5, 0, 1), (3, 3, 0, 1)], 1)
    with pytest.raises(TypeError):
        build_line_table([("x", 1, 2, 3)], 1)


def test_repeated_use_keeps_no_memory():
    # Up to 300 bytes a call pass: the C heap in use may jump by an allocator arena or two (1 MiB each) in a round.
    assert_no_growth(round_, count=8000, warm=3000, slack_bytes=30000)
