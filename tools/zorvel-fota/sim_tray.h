#pragma once
// A simulated tray: a file that lists simulated devices as if they were plugged into one
// station, so that `list` and `update --all` can be tried and tested without hardware. It is a
// JSON object with one array of device paths:
//
//   {"devices": ["sim:headset?serial=TRAY-01&store=/tmp/tray/01.store",
//                "sim:headset?serial=TRAY-02&store=/tmp/tray/02.store&cancel_after=3"]}
//
// Each path is opened by its own worker process; give every device a store= file so that what a
// run wrote is still there for the next one, as on hardware.

#include <string>
#include <vector>

namespace zfota {

struct TrayDevice {
    std::string path;
    std::string serial;   // the serial= knob, or empty
    std::string invalid;  // why the path names no simulated device, or empty
};

// The devices of a tray file; false, with the reason, when the file cannot be read or used.
bool readSimTray(const std::string& file, std::vector<TrayDevice>& devices, std::string& why);

// Why a sim: path names no simulated device the simulator has (an unknown model, a knob that is
// not name=value), or empty. The simulator checks the knobs' values when the path is opened.
std::string simPathProblem(const std::string& path);

// The value of a knob in a simulated device path (percent-decoded), or empty.
std::string simKnob(const std::string& path, const std::string& name);

}  // namespace zfota
