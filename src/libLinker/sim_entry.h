#pragma once
// The boundary between the library and the simulator library (libZorvelHidSim.so,
// ZorvelHidSim.dll): one C entry point that hands the library the simulator's HID backend.
//
// Across it go only the HID backend interface (libLinker/hid_backend.h) and this header. The
// backend and every device it opens are made and destroyed inside the simulator (the library
// releases a device through its virtual destructor and never deletes the backend). The
// simulator takes its log sink and its clock from the host table, so that its lines reach the
// application's log callback and its waits (a reboot, a delayed answer) follow the library
// clock, compressed in tests.

#include <cstdint>

#include "libLinker/hid_backend.h"

extern "C" {

// What the library lends the simulator; the table and its functions outlive every call.
struct ZorvelSimHost {
    void (*log)(const char* tag, const char* message);  // one line to the library's log sink
    int64_t (*nowMs)();                                 // the library clock, in milliseconds
};

// The simulator's entry point: keeps `host` and returns its backend, which lives until the
// process ends. Called once per process.
typedef IHidBackend* (*ZorvelSimBackendEntry)(const ZorvelSimHost* host);
}

// The entry point's exported name.
inline constexpr const char* kZorvelSimEntryName = "zorvelSimBackend";

// The simulator's shared library, by its platform-neutral name (libNAME.so / NAME.dll).
inline constexpr const char* kZorvelSimLibraryName = "ZorvelHidSim";

// For programs that link the simulator statically (the tests, the benchmark, the fuzz targets):
// the library uses this entry point for "sim:" paths instead of loading the simulator library.
// Calls `entry` at once, so that the simulator logs and keeps time through the library from the
// start.
void useLinkedSimulator(ZorvelSimBackendEntry entry);
