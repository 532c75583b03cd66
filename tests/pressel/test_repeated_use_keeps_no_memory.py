"""Compressing over and over, refused arguments included, keeps no memory per call."""

import pytest
from growth import assert_no_growth

import Tarnis.Pressel as pressel

DATA = bytes(range(256)) * 4 + b"abcabcabc" * 50


def round_():
    assert len(pressel.pressel_compress(DATA)) < len(DATA)
    with pytest.raises(TypeError):
        pressel.pressel_compress(bytearray(DATA))


def test_repeated_use_keeps_no_memory():
    # Up to 300 bytes a call pass: the C heap in use may jump by an allocator arena or two (1 MiB each) in a round.
    assert_no_growth(round_, count=8000, warm=3000, slack_bytes=30000)
