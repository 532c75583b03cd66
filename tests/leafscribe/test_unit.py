"""Runs the GoogleTest cases of leafscribe's internals (console buffering,
parser, formatter, dates, escaping, layout on synthetic characters)."""
import os
import subprocess
from pathlib import Path

import pytest


def test_unit_cases():
    build = os.environ.get("TARNIS_BUILD_DIR")
    exe = Path(build) / "tests" / "leafscribe" / "leafscribe_unit" if build else None
    if not exe or not exe.exists():
        pytest.skip("leafscribe_unit is not built")
    proc = subprocess.run([str(exe), "--gtest_brief=1"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "FAILED" not in proc.stdout
