# Byte-for-byte comparison of the C++ Pressel codec with the Python model.
import random
import subprocess

import pytest

from reference.pressel import compress, decode, unique_triplet_filler
from reference.selftest import selftest_program


@pytest.fixture(scope="module")
def selftest(tmp_path_factory):
    return selftest_program(tmp_path_factory, "TARNIS_PRESSEL_SELFTEST", "pressel_codec_selftest",
                            ["tests/pressel/codec_selftest.cpp", "runtime/pressel/pressel_codec.cpp"])


def native_compress(exe, data):
    run = subprocess.run([exe, "--compress"], input=data, capture_output=True, check=True)
    return run.stdout, [int(x) for x in run.stderr.split()]


def test_selftest_program_passes(selftest):
    run = subprocess.run([selftest], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def corpus():
    rng = random.Random(20261221)
    cases = []
    for i in range(40):
        n = rng.choice([3, 17, 255, 1000, 5000])
        alphabet = [b"ab", b"abc ", b"_xyz", bytes(range(256))][i % 4]
        cases.append(bytes(rng.choice(alphabet) for _ in range(n)))
    words = [bytes(rng.choice(b"abcdefghij_") for _ in range(rng.randrange(2, 12))) for _ in range(200)]
    cases.append(b"".join(rng.choice(words) for _ in range(6000)))
    block = bytes(rng.randrange(256) for _ in range(400))
    for gap in (16250, 16400, 16511, 16520, 16700):
        cases.append(block + unique_triplet_filler(gap, gap) + block[: rng.randrange(3, 400)])
    cases.append(b"q" * 3000 + unique_triplet_filler(16400) + b"q" * 700)
    return cases


@pytest.mark.parametrize("data", corpus(), ids=lambda d: f"len{len(d)}")
def test_native_stream_equals_model(selftest, data):
    stats = []
    expected = compress(data, stats)
    got, got_stats = native_compress(selftest, data)
    assert got == expected
    assert got_stats == stats
    assert decode(got, len(data)) == data
