# Byte-for-byte comparison of the C++ Pressel codec with the Python model.
import os
import random
import shutil
import subprocess
from pathlib import Path

import pytest

from pressel_reference import compress, decode, unique_triplet_filler

SOURCES = Path(__file__).resolve().parents[2] / "runtime" / "pressel"


@pytest.fixture(scope="module")
def selftest(tmp_path_factory):
    """The codec self-test program: $TARNIS_PRESSEL_SELFTEST, else built here."""
    given = os.environ.get("TARNIS_PRESSEL_SELFTEST")
    if given:
        return given
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("pressel") / "codec_selftest"
    subprocess.run(
        [cxx, "-std=c++20", "-O2", "-o", str(exe),
         str(SOURCES / "codec_selftest.cpp"), str(SOURCES / "pressel_codec.cpp")],
        check=True,
    )
    return str(exe)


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
