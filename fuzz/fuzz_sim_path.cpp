// Arbitrary text as a simulated-device path ("sim:" is put in front when the first byte is even):
// the path parser must refuse a bad path with a reason and never throw. Paths that would make the
// parser read a system file (an image= knob naming /proc, /sys or /dev, or percent-encoded) are
// skipped: their contents are not the parser's input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_device_config.h"
#include "sim/sim_flash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) path = "sim:" + path;
    if (path.find("image") != std::string::npos &&
        (path.find('%') != std::string::npos || path.find("/proc") != std::string::npos ||
         path.find("/sys") != std::string::npos || path.find("/dev") != std::string::npos)) {
        return 0;
    }
    SimDeviceConfig config;
    std::string error;
    // An exception escaping here is a finding: libFuzzer reports it as a crash.
    const bool ok = parseSimPath(path, config, error);
    if (!ok && error.empty()) __builtin_trap();
    if (ok && (config.agent.partition.length == 0 ||
               config.agent.partition.address % kSimFlashPageSize != 0)) {
        __builtin_trap();
    }
    return 0;
}
