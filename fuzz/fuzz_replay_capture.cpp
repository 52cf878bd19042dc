// Arbitrary capture files replayed: the input is the file; the replay must refuse or serve it
// without reading past any recorded report, whatever its lines claim. Each open of the replay is
// driven by a few reads (into buffers of several sizes) and writes of recorded-looking reports.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/replay_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = "/tmp/zorvel_fuzz_replay_" + std::to_string(::getpid());
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const std::string path = "replay:" + file;
    resetReplay(path);
    static constexpr size_t kReadSizes[] = {64, 1, 3, 200};
    std::vector<uint8_t> buf(200);
    for (int open = 0; open < 3; ++open) {
        auto device = openReplay(path);
        if (!device) continue;
        std::string serial;
        device->serialNumber(serial);
        for (size_t i = 0; i < 8; ++i) {
            (void)device->getInputReport(buf.data(), kReadSizes[i % 4]);
            const size_t n = size < 62 ? size : 62;
            (void)device->sendOutputReport(data, n);
        }
    }
    resetReplay(path);
    std::remove(file.c_str());  // read at the open: no file left behind once the run ends
    return 0;
}
