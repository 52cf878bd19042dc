#pragma once
// Recording of the HID traffic at the backend seam, for any backend: every enumeration, open,
// close, output report written, non-empty input report read (with the empty polls before it),
// serial-number read and error, with a monotonic time stamp, as JSON Lines (format
// "zorvel-hid-capture", see docs in README.md). Switched on by the environment variable
// ZORVEL_HID_RECORD naming the file; the library reads no other environment variable.
//
// Off, nothing is wrapped and nothing costs. On, the link's threads only queue the events; a
// writer thread of the recording formats and writes them, and a close waits until everything
// before it is in the file (so a capture ends complete even when the process then exits at once).

#include <string>

#include "libLinker/hid_backend.h"

namespace zorvel::recording {

constexpr const char* kEnvVariable = "ZORVEL_HID_RECORD";
constexpr const char* kFormatName = "zorvel-hid-capture";
constexpr int kFormatVersion = 1;

// The backend to use for inner: inner itself when ZORVEL_HID_RECORD is unset or empty, else a
// recording decorator of it writing to the named file. The variable is read on each call (one
// per open or search); a new file name starts a new recording, the same name continues it.
IHidBackend& recordingBackendFor(IHidBackend& inner);

// Ends the current recording: waits until its events are written and closes the file once the
// devices it recorded are closed. For tests and tools that switch recordings in one process.
void stopRecording();

}  // namespace zorvel::recording
