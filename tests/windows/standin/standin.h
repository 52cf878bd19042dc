#pragma once
// The stand-in HID device for the Windows tests: hid.dll and setupapi.dll that Wine loads in
// place of its own (WINEDLLOVERRIDES="hid,setupapi=n", the DLLs beside the program). They show
// simulated devices at the Win32 API, so that the library's own Windows backend (SetupAPI
// enumeration, CreateFile, the HidD_* report calls, the error codes) runs against them.
//
// Each interface gets a path of its own, a named pipe of this process that the stand-in serves:
// CreateFile on it connects a handle that the stand-in recognises in every HidD_* call, and a
// transfer that stalls is a read pending on that handle, which CancelIoEx ends as on a driver.
//
// Devices come from the simulator: by default the stand-in's own copy, with the devices listed in
// ZORVEL_STANDIN_DEVICES; a test program hands it its own simulator instead
// (zorvelStandinUseBackend), so that it can inspect and fault the devices it shows.
//
// Device lists (ZORVEL_STANDIN_DEVICES, zorvelStandinSetDevices): entries separated by ';', each
// a simulator path, listed while the device is present; "PATH|usage=0xNNNN" adds a second
// interface of that device with another usage page (no transfers on it); "sim:bus/*" lists every
// device of the simulated bus under its current node, so that a device that comes back from a
// reboot under another node comes back under another interface path.
//
// Faults (ZORVEL_STANDIN_FAULTS, zorvelStandinSetFaults), separated by ',': "get:CODE:N" fails the
// next N input-report requests with the Windows error CODE, "set:CODE:N" the next N output
// reports, "stall:N" makes the next N input-report requests wait until cancelled (they then fail
// with ERROR_OPERATION_ABORTED). An empty list clears them. A device the simulator unplugs fails
// with ERROR_DEVICE_NOT_CONNECTED.

#include <cstddef>

class IHidBackend;

extern "C" {
typedef void (*ZorvelStandinUseBackend)(IHidBackend* backend);
typedef void (*ZorvelStandinSetText)(const char* text);
// The interface path of a listed device (first interface: index 0), UTF-8 into out (cap bytes);
// the length, or 0 when the device is not listed or not present.
typedef size_t (*ZorvelStandinPathOf)(const char* simPath, int interfaceIndex, char* out,
                                      size_t cap);
// Input-report requests waiting in a stall right now.
typedef int (*ZorvelStandinStalled)();
}
