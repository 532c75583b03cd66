"""Tarnis.Pressel as the interpreter sees it: pressel_compress and its module."""

import random

import pytest

from reference import pressel as ref
import Tarnis.Pressel as pressel


@pytest.mark.parametrize(
    "data, stream",
    [
        (b"", ""),
        (b"A", "0141"),
        (b"abc", "07616263"),
        (bytes(range(8)), "ff0001020304050607"),
        (bytes(range(9)), "ff00010203040506070108"),
        (b"a" * 10, "0761616100000201"),
        (b"abcabcabcabc", "0761626300000003"),
        (b"abcdabcd", "0f616263640001"),
    ],
)
def test_vectors(data, stream):
    assert pressel.pressel_compress(data).hex() == stream


def test_round_trip_through_independent_decoder():
    rng = random.Random(7)
    alphabet = [b"ab", b"abc", b"xyz!", bytes(range(256))]
    for _ in range(150):
        pool = rng.choice(alphabet)
        data = bytes(rng.choice(pool) for _ in range(rng.randrange(0, 3000)))
        if rng.random() < 0.3:
            data += ref.unique_triplet_filler(rng.randrange(100, 20000), seed=rng.randrange(99)) + data[:300]
        assert ref.decode(pressel.pressel_compress(data), len(data)) == data


@pytest.mark.parametrize("bad", [None, bytearray(b"x"), "text", memoryview(b"x")])
def test_exact_bytes_required(bad):
    with pytest.raises(TypeError) as info:
        pressel.pressel_compress(bad)
    assert str(info.value) == (
        f"Argument 'data' has incorrect type (expected bytes, got {type(bad).__name__})")


def test_interface():
    f = pressel.pressel_compress
    assert f.__annotations__ == {"data": "bytes", "return": "bytes"}
    assert f.__doc__.splitlines()[0] == "Pressel-like compressor."
    assert f.__doc__.rstrip().endswith("Compressed bytes (no header/metadata, decompressor must know output size)")
    assert "DecompressString_Pressel" in pressel.__doc__ and "Wimbrack.c" in pressel.__doc__
    assert pressel.PRINT_STATS is False
    with pytest.raises(TypeError):
        f(data=b"x")


def test_print_stats_is_read_at_each_call(monkeypatch, capsys):
    monkeypatch.setattr(pressel, "PRINT_STATS", True)
    pressel.pressel_compress(b"a" * 10)
    assert capsys.readouterr().out == "BYTES: 10 -> 8\nENCODINGS: [3, 2, 0, 0, 0]\n"


@pytest.mark.parametrize("name", ["defaultdict", "PRINT_STATS"])
def test_missing_module_attribute_is_name_error(monkeypatch, name):
    monkeypatch.delattr(pressel, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as info:
        pressel.pressel_compress(b"abc")
    assert info.traceback[-1].name == "Tarnis.Pressel.pressel_compress"
    assert pressel.pressel_compress(b"") == b""  # nothing is looked up for empty input
