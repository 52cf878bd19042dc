"""`pip install ./python` without network access into a fresh virtual environment, then an
update of the simulated headset with progress and commit from the installed package."""

import os
import shutil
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


QUERY = textwrap.dedent(
    """
    import zorvel
    with zorvel.open("sim:headset") as dev:
        print("battery", dev.battery().agent, "library", zorvel.loaded_path())
    """
)


def _venv(tmp_path, name):
    env_dir = tmp_path / name
    venv.create(env_dir, with_pip=True)
    env = dict(os.environ)
    env.pop(zorvel.LIBRARY_ENV)
    env.pop("ZORVEL_BUNDLE_LIBRARY", None)
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env_dir, env_dir / "bin" / "python", env


def _query(py, env, cwd):
    return subprocess.run([str(py), "-c", QUERY], check=True, env=env, cwd=cwd,
                          capture_output=True, text=True).stdout


def test_a_relative_bundle_path_is_the_callers_and_a_checkout_with_a_build_is_bundled(tmp_path):
    built = Path(os.environ[zorvel.LIBRARY_ENV]).resolve()
    # A checkout of the package with a build beside it, as the README's commands see one.
    checkout = tmp_path / "checkout"
    shutil.copytree(Path(__file__).parents[1], checkout / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))
    (checkout / "build").mkdir()
    for lib in built.parent.glob("lib*.so*"):
        (checkout / "build" / lib.name).symlink_to(lib)

    # The README's line, typed at the checkout's top: the path is the caller's, not python/'s.
    env_dir, py, env = _venv(tmp_path, "named")
    env["ZORVEL_BUNDLE_LIBRARY"] = "build/libZorvelHidCoreLib.so"
    env["PWD"] = str(checkout)
    subprocess.run([str(py), "-m", "pip", "install", "-q", "./python"], check=True, env=env,
                   cwd=checkout)
    del env["ZORVEL_BUNDLE_LIBRARY"]
    assert str(env_dir) in _query(py, env, tmp_path)

    # A name that is no file fails the install, saying where it looked.
    env["ZORVEL_BUNDLE_LIBRARY"] = "build/no-such-library.so"
    failed = subprocess.run([str(py), "-m", "pip", "install", "-q", "--force-reinstall",
                             "./python"], env=env, cwd=checkout, capture_output=True, text=True)
    assert failed.returncode != 0
    assert "no-such-library.so names no file" in failed.stdout + failed.stderr

    # A plain install from a checkout with a build carries the build's library.
    env_dir, py, env = _venv(tmp_path, "plain")
    subprocess.run([str(py), "-m", "pip", "install", "-q", "./python"], check=True, env=env,
                   cwd=checkout)
    assert str(env_dir) in _query(py, env, tmp_path)


def test_the_library_is_found_where_cmake_install_puts_it(tmp_path):
    built = Path(os.environ[zorvel.LIBRARY_ENV]).resolve()
    env_dir, py, env = _venv(tmp_path, "installed")
    env["ZORVEL_BUNDLE_LIBRARY"] = ""  # the package alone
    subprocess.run([str(py), "-m", "pip", "install", "-q", str(Path(__file__).parents[1])],
                   check=True, env=env, cwd=tmp_path)
    del env["ZORVEL_BUNDLE_LIBRARY"]
    subprocess.run(["cmake", "--install", str(built.parent), "--prefix", str(env_dir),
                    "--component", "library"], check=True, capture_output=True)
    subprocess.run(["cmake", "--install", str(built.parent), "--prefix", str(env_dir),
                    "--component", "simulator"], check=True, capture_output=True)
    out = _query(py, env, tmp_path)
    assert f"library {env_dir}/lib" in out, out
