"""The ctypes declarations of the library's 26 exports and the search for the library file.

Nothing here knows the protocol: it only describes the C functions of ZorvelHidCoreLib.h.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import List, Optional

#: Environment variable naming the library file to load (a full path).
LIBRARY_ENV = "ZORVEL_HIDCORE_LIBRARY"

if sys.platform == "win32":
    _FILE_NAMES = ["ZorvelHidCoreLib.dll"]
elif sys.platform == "darwin":
    _FILE_NAMES = ["libZorvelHidCoreLib.dylib", "libZorvelHidCoreLib.1.dylib"]
else:
    _FILE_NAMES = ["libZorvelHidCoreLib.so", "libZorvelHidCoreLib.so.1"]

RESULT_SIZE = 536
RESULT_TEXT_BYTES = 512
PACKAGE_INFO_BYTES = 156


class Result(ctypes.Structure):
    """The 536-byte record the API-result callback receives by value (natural alignment)."""

    _fields_ = [
        ("code", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("value1", ctypes.c_double),
        ("value2", ctypes.c_double),
        ("text", ctypes.c_char * RESULT_TEXT_BYTES),
    ]


assert ctypes.sizeof(Result) == RESULT_SIZE, "Result must be 536 bytes"
assert Result.text.offset == 24, "Result.text must start at byte 24"

# Every export and callback is __cdecl (also on 32-bit Windows): CFUNCTYPE and CDLL, never
# WINFUNCTYPE or WinDLL.
LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p)
UpdateResultCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p)
ApiResultCallback = ctypes.CFUNCTYPE(None, Result)

_u8, _u16, _i32, _u32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_int32, ctypes.c_uint32
_str = ctypes.c_char_p

# name: (restype, argtypes)
_EXPORTS = {
    "registerSetLogEnqueueCallback": (None, [LogCallback]),
    "initialize": (_i32, [_u16, _u16, _str]),
    "close_1": (None, []),
    "setTargetDevice": (None, [_u8]),
    "setConnectedDeviceType": (None, [_u8]),
    "getConnectedDeviceType": (_i32, []),
    "setDfuMode": (None, [_i32]),
    "setBatteryLevel": (None, [_i32]),
    "setDfuAgentFilepath": (None, [_str]),
    "setDfuPartnerFilepath": (None, [_str]),
    "setPingTimerFlag": (None, [_u8]),
    "registerUpdateResultCallback": (None, [UpdateResultCallback]),
    "registerUpdateApiResultCallback": (None, [ApiResultCallback]),
    "requestDFUInfo": (None, []),
    "startDataTransfer": (None, []),
    "applyNewFirmware": (None, [_i32]),
    "clearResource": (None, []),
    "programCustomPartition": (None, [_str, _u32, _u8, _u8]),
    "applyFactoryReset": (None, []),
    "getDeviceType": (None, []),
    "getTwsConnectStatus": (None, []),
    "getAgentChannel": (None, []),
    "getBatteryInfo": (None, []),
    "getSidetoneLevel": (None, []),
    "getProductCategory": (_i32, []),
    "getDfuBinPackageInfo": (_i32, [_str, ctypes.c_char_p]),
}
assert len(_EXPORTS) == 26


class LibraryNotFound(OSError):
    """The shared library could not be found or loaded."""


#: The install prefixes looked in after the package's own directory: this Python's, then those
#: `cmake --install` is given by default and in the README.
INSTALL_PREFIXES = [sys.prefix, "/usr/local", "/usr", "/opt/zorvel"]


def installed_paths() -> List[str]:
    """The library files that `cmake --install` put under one of INSTALL_PREFIXES (in
    <prefix>/lib, its multiarch and lib64 forms; <prefix>/bin on Windows). The loader does not
    find them by itself until ldconfig ran, or at all under another prefix."""
    if sys.platform == "win32":
        dirs = ["bin"]
    else:
        dirs = ["lib", "lib64"]
        multiarch = sysconfig.get_config_var("MULTIARCH")
        if multiarch:
            dirs.insert(1, f"lib/{multiarch}")
    out: List[str] = []
    for prefix in dict.fromkeys(INSTALL_PREFIXES):
        for d in dirs:
            for n in _FILE_NAMES:
                p = Path(prefix) / d / n
                if p.exists() and str(p) not in out:
                    out.append(str(p))
    return out


def candidate_paths() -> List[str]:
    """Where the library is looked for, in order: the environment variable, the package's own
    directory (a wheel built from a checkout with a build carries the build's library there),
    the install prefixes (installed_paths), then the system's library search (names only: the
    loader resolves them)."""
    out: List[str] = []
    env = os.environ.get(LIBRARY_ENV)
    if env:
        out.append(env)
    here = Path(__file__).resolve().parent
    out += [str(here / n) for n in _FILE_NAMES if (here / n).exists()]
    out += installed_paths()
    found = ctypes.util.find_library("ZorvelHidCoreLib")
    if found:
        out.append(found)
    out += _FILE_NAMES
    return out


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None
_dll_dirs: list = []


def load() -> ctypes.CDLL:
    """The loaded library with every export declared; loaded once per process."""
    global _lib, _lib_path
    with _lock:
        if _lib is not None:
            return _lib
        errors = []
        env = os.environ.get(LIBRARY_ENV)
        for path in candidate_paths():
            try:
                if sys.platform == "win32" and os.path.isabs(path):
                    # The DLL's own directory, for the libraries it loads beside it; the handle
                    # keeps the directory in the search path while it lives.
                    _dll_dirs.append(os.add_dll_directory(os.path.dirname(path)))
                lib = ctypes.CDLL(path)
            except OSError as e:
                errors.append(f"{path}: {e}")
                if env and path == env:
                    # An explicit choice that does not load is an error, not a hint to go on.
                    raise LibraryNotFound(f"{LIBRARY_ENV}={env} cannot be loaded: {e}") from e
                continue
            for name, (restype, argtypes) in _EXPORTS.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _lib, _lib_path = lib, path
            return lib
        raise LibraryNotFound(
            "ZorvelHidCoreLib not found; set "
            + LIBRARY_ENV
            + " to the library file, put it next to the zorvel package, or install it with "
            "`cmake --install` under " + ", ".join(dict.fromkeys(INSTALL_PREFIXES))
            + " or on the system's library path. Tried: " + "; ".join(errors)
        )


def loaded_path() -> Optional[str]:
    """The path or name the library was loaded from (None before the first load)."""
    return _lib_path
