"""A minimal PEP 517 backend: writes the pure-Python wheel (and an sdist) of the `zorvel`
package with the standard library only.

The wheel carries a library file next to the package, where the package looks for it first
after the environment variable (and the simulated devices' library beside it, when there is
one): ZORVEL_BUNDLE_LIBRARY=PATH names it (a relative PATH is the caller's: pip runs this
backend in the package's directory, so it is taken from the directory pip was started in, then
from the checkout's top directory); without it, the library of the checkout's build
(<checkout>/build) when there is one. ZORVEL_BUNDLE_LIBRARY= (empty) bundles nothing.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "zorvel"
VERSION = "1.0.5"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "py3-none-any"
DIST_INFO = f"{NAME}-{VERSION}.dist-info"

METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Python client of ZorvelHidCoreLib: firmware update and state queries over USB HID
Requires-Python: >=3.8
"""

WHEEL = f"""Wheel-Version: 1.0
Generator: zorvel_build
Root-Is-Purelib: true
Tag: {TAG}
"""


class BundleError(Exception):
    """ZORVEL_BUNDLE_LIBRARY names no file."""


def _bundled_library():
    """The library file to put into the wheel, or None."""
    named = os.environ.get("ZORVEL_BUNDLE_LIBRARY")
    if named is None:
        # The checkout's own build, when the package is installed from a checkout that has one.
        for name in ("libZorvelHidCoreLib.so", "ZorvelHidCoreLib.dll"):
            built = os.path.join(os.path.dirname(ROOT), "build", name)
            if os.path.exists(built):
                return built
        return None
    if not named:
        return None
    if os.path.isabs(named):
        candidates = [named]
    else:
        # The caller's directory: pip starts the backend in the package's own directory, from
        # its own (Linux tells it through /proc), and the shell's PWD names where the command
        # was typed; then the checkout's top directory.
        callers = []
        try:
            callers.append(os.readlink(f"/proc/{os.getppid()}/cwd"))
        except OSError:
            pass
        callers += [os.environ.get("PWD"), os.path.dirname(ROOT), os.getcwd()]
        candidates = list(dict.fromkeys(os.path.join(d, named) for d in callers if d))
    for c in candidates:
        if os.path.isfile(c):
            return os.path.abspath(c)
    raise BundleError("ZORVEL_BUNDLE_LIBRARY=" + named + " names no file (looked at: "
                      + ", ".join(candidates) + ")")


def _package_files():
    pkg = os.path.join(ROOT, NAME)
    for dirpath, dirnames, filenames in os.walk(pkg):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        for f in sorted(filenames):
            if f.endswith((".py", ".typed")):
                full = os.path.join(dirpath, f)
                yield full, os.path.relpath(full, ROOT).replace(os.sep, "/")
    bundle = _bundled_library()
    if bundle:
        # Under the name the package looks for, whatever the versioned name of the file.
        name = os.path.basename(bundle)
        if ".so" in name:
            name = "libZorvelHidCoreLib.so"
        yield os.path.realpath(bundle), f"{NAME}/{name}"
        # The core loads the simulated devices' library from its own directory: it goes along.
        here = os.path.dirname(os.path.abspath(bundle))
        for sim in ("libZorvelHidSim.so", "ZorvelHidSim.dll"):
            if os.path.exists(os.path.join(here, sim)):
                yield os.path.realpath(os.path.join(here, sim)), f"{NAME}/{sim}"


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, entries):
    filename = f"{NAME}-{VERSION}-{TAG}.whl"
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as zf:
        for arcname, data in entries:
            zf.writestr(arcname, data)
            records.append(_record_line(arcname, data))
        for arcname, text in ((f"{DIST_INFO}/METADATA", METADATA),
                              (f"{DIST_INFO}/WHEEL", WHEEL)):
            data = text.encode()
            zf.writestr(arcname, data)
            records.append(_record_line(arcname, data))
        records.append(f"{DIST_INFO}/RECORD,,")
        zf.writestr(f"{DIST_INFO}/RECORD", "\n".join(records) + "\n")
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    entries = []
    for full, arcname in _package_files():
        with open(full, "rb") as f:
            entries.append((arcname, f.read()))
    return _write_wheel(wheel_directory, entries)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry pointing at this checkout: the package is imported from the source tree.
    return _write_wheel(wheel_directory, [(f"__editable__.{NAME}.pth", (ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tf:
        for rel in ("pyproject.toml", "_build/zorvel_build.py"):
            tf.add(os.path.join(ROOT, rel), f"{base}/{rel}")
        for full, arcname in _package_files():
            if arcname.endswith((".py", ".typed")):
                tf.add(full, f"{base}/{arcname}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = METADATA.encode()
        info.size = len(data)
        tf.addfile(info, io.BytesIO(data))
    return filename
