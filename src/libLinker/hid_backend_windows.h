#pragma once
// Pieces of the Windows HID backend that do not need a device, for its tests.

#include <string>

#include "libLinker/hid_backend.h"

// What a Windows error code of a report transfer means to the physical layer: only
// ERROR_DEVICE_NOT_CONNECTED (1167) is a device that is gone.
HidErrorKind hidErrorKindOfWindowsError(unsigned long code);

// The USB interface number in a HID interface path ("…&mi_02…" gives 2), or -1 without one.
int hidInterfaceNumberFromPath(const std::string& path);
