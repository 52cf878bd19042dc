"""`pip install ./python` without network access into a fresh virtual environment, then an
update of the simulated headset with progress and commit from the installed package."""

import os
import subprocess
import textwrap
import venv
from pathlib import Path

import pytest

import zorvel
from conftest import make_image

SCRIPT = textwrap.dedent(
    """
    import sys, zorvel
    assert zorvel.__file__.startswith(sys.prefix), zorvel.__file__
    seen = []
    with zorvel.open("sim:headset") as dev:
        result = dev.update(sys.argv[1], progress=seen.append)
    assert result.committed and seen[-1].percent == 100, (result, seen[-1:])
    print("updated to", result.version_after, "library", zorvel.loaded_path())
    """
)


def test_pip_installs_offline_and_the_installed_package_updates_a_headset(tmp_path):
    env_dir = tmp_path / "venv"
    try:
        venv.create(env_dir, with_pip=True)
    except Exception as e:  # noqa: BLE001 - ensurepip missing is a setup problem, said below
        pytest.fail(f"python3 -m venv with pip does not work here (python3-venv): {e}")
    py = env_dir / "bin" / "python"
    env = dict(os.environ)
    lib = env.pop(zorvel.LIBRARY_ENV)
    # The wheel carries the build's library next to the package, where the package finds it.
    env["ZORVEL_BUNDLE_LIBRARY"] = lib
    env["PIP_NO_INDEX"] = "1"  # nothing may come from a package index
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    subprocess.run([str(py), "-m", "pip", "install", "-q", str(Path(__file__).parents[1])],
                   check=True, env=env, cwd=tmp_path)
    del env["ZORVEL_BUNDLE_LIBRARY"]
    fw = make_image(tmp_path / "fw.bin", 32 * 1024)
    out = subprocess.run([str(py), "-c", SCRIPT, str(fw)], check=True, env=env, cwd=tmp_path,
                         capture_output=True, text=True).stdout
    assert "updated to 1.0.1" in out
    assert str(env_dir) in out  # loaded from next to the installed package
