// Arbitrary bytes as the tool's tray file (`--sim-tray`), and as a device path whose knobs the
// tool decodes (percent-encoded values): the reader must refuse a bad file with a reason, never
// crash on one (nesting included) and never throw; every device it accepts is a sim: path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_tray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const std::string file = "/tmp/zorvel_fuzz_tray_" + std::to_string(::getpid());
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    std::vector<zfota::TrayDevice> devices;
    std::string why;
    const bool ok = zfota::readSimTray(file, devices, why);
    std::remove(file.c_str());
    if (!ok && why.empty()) std::abort();  // a refusal always says why
    for (const auto& d : devices) {
        if (d.path.rfind("sim:", 0) != 0) std::abort();
    }
    for (const char* knob : {"serial", "store", "id", ""}) (void)zfota::simKnob(text, knob);
    return 0;
}
