"""Enumeration of attached HID interfaces through hidapi (optional: without it only the
simulated devices are listed). The library itself has no enumeration export."""

from __future__ import annotations

import ctypes
import ctypes.util
import sys
from typing import List, Optional, Tuple

VENDOR_USAGE_PAGE = 0xFF13


class _HidDeviceInfo(ctypes.Structure):
    pass


# Only the fields up to `next` are read: they are the same in every hidapi release.
_HidDeviceInfo._fields_ = [
    ("path", ctypes.c_char_p),
    ("vendor_id", ctypes.c_ushort),
    ("product_id", ctypes.c_ushort),
    ("serial_number", ctypes.c_wchar_p),
    ("release_number", ctypes.c_ushort),
    ("manufacturer_string", ctypes.c_wchar_p),
    ("product_string", ctypes.c_wchar_p),
    ("usage_page", ctypes.c_ushort),
    ("usage", ctypes.c_ushort),
    ("interface_number", ctypes.c_int),
    ("next", ctypes.POINTER(_HidDeviceInfo)),
]


def _load_hidapi() -> Optional[ctypes.CDLL]:
    if sys.platform == "win32":
        names = ["hidapi.dll"]
    elif sys.platform == "darwin":
        names = ["libhidapi.dylib", "libhidapi.0.dylib"]
    else:
        names = ["libhidapi-hidraw.so.0", "libhidapi-hidraw.so", "libhidapi-libusb.so.0"]
    found = ctypes.util.find_library("hidapi-hidraw") or ctypes.util.find_library("hidapi")
    if found:
        names.insert(0, found)
    for name in names:
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            continue
        lib.hid_init.restype = ctypes.c_int
        lib.hid_enumerate.restype = ctypes.POINTER(_HidDeviceInfo)
        lib.hid_enumerate.argtypes = [ctypes.c_ushort, ctypes.c_ushort]
        lib.hid_free_enumeration.argtypes = [ctypes.POINTER(_HidDeviceInfo)]
        lib.hid_free_enumeration.restype = None
        return lib
    return None


def enumerate_hid(all_interfaces: bool) -> Tuple[bool, List[dict]]:
    """(hidapi available, the interfaces found, each as a dict)."""
    lib = _load_hidapi()
    if lib is None or lib.hid_init() != 0:
        return False, []
    out = []
    head = lib.hid_enumerate(0, 0)
    try:
        node = head
        while node:
            d = node.contents
            if all_interfaces or d.usage_page == VENDOR_USAGE_PAGE:
                out.append(
                    dict(
                        path=(d.path or b"").decode("utf-8", "replace"),
                        vendor_id=d.vendor_id,
                        product_id=d.product_id,
                        serial=d.serial_number or "",
                        manufacturer=d.manufacturer_string or "",
                        product=d.product_string or "",
                        usage_page=d.usage_page,
                        interface=d.interface_number,
                    )
                )
            node = d.next
    finally:
        if head:
            lib.hid_free_enumeration(head)
    return True, out
