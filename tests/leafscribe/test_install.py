"""Installing the project with pip puts leafscribe where a shell finds it:
the environment's scripts folder, not site-packages."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    env_dir = tmp_path_factory.mktemp("venv") / "env"
    # The system's pip serves the environment through its site packages.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(env_dir)],
                   check=True)
    python = env_dir / "bin" / "python"
    # Only leafscribe is built and installed: its install rule is the one
    # under test, and the other deliverables need not build for it.
    proc = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
         "-C", "build.targets=leafscribe", "-C", "install.components=leafscribe",
         "-C", f"build-dir={tmp_path_factory.mktemp('wheel-build')}", str(ROOT)],
        capture_output=True, text=True, timeout=1800,
        env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    return env_dir


def test_pip_install_puts_leafscribe_on_the_path(venv, ground_pdf):
    scripts = venv / "bin"
    assert (scripts / "leafscribe").is_file()
    assert os.access(scripts / "leafscribe", os.X_OK)
    site = subprocess.run([str(scripts / "python"), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    assert not (Path(site) / "bin" / "leafscribe").exists()
    env = {**os.environ, "PATH": f"{scripts}{os.pathsep}{os.environ.get('PATH', '')}"}
    env.pop("TARNIS_BUILD_DIR", None)
    r = subprocess.run(["leafscribe", str(ground_pdf[0]), "-"], capture_output=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert b"Ground truth words" in r.stdout
