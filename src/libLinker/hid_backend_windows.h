#pragma once
// Pieces of the Windows HID backend that do not need a device, for its tests.

#include <string>

// The errno-style number the physical layer reads from IHidDevice::lastError() for a Windows
// error code: ERROR_DEVICE_NOT_CONNECTED (1167) is ENODEV, a device that is gone.
int hidErrnoFromWindowsError(unsigned long code);

// The USB interface number in a HID interface path ("…&mi_02…" gives 2), or -1 without one.
int hidInterfaceNumberFromPath(const std::string& path);
