#pragma once
// Helpers of the store-file tests: a scratch directory, whole-file reads and writes, and a store
// file read into the parts of a fresh device.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sim/sim_device.h"
#include "sim/sim_device_config.h"
#include "sim/sim_part.h"
#include "sim/sim_store.h"

namespace simstoretest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPartition = 0x00100000;

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() /
            ("sim-store-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) mPath = dir.string();
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
    }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

  private:
    std::string mPath;
};

// The bytes of a regular file; empty for anything else.
inline Bytes readFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// What a store file holds, read into parts of a fresh device of the model (no device made).
struct Stored {
    SimStore::Loaded loaded;
    std::string error;
    std::unique_ptr<SimPart> agent;
    std::unique_ptr<SimPart> partner;
};

inline Stored readStore(const std::string& path, SimModel model = SimModel::Headset) {
    const SimDeviceConfig c = SimDeviceConfig::defaults(model);
    Stored s;
    s.agent = std::make_unique<SimPart>(SimRole::Agent, c.agent, c.flashSize);
    std::vector<SimPart*> parts{s.agent.get()};
    if (simModelHasPartner(model)) {
        s.partner = std::make_unique<SimPart>(SimRole::Partner, c.partner, c.flashSize);
        parts.push_back(s.partner.get());
    }
    s.loaded = SimStore::load(path, model, c.flashSize, parts, s.error);
    return s;
}

inline std::vector<uint8_t> flashOf(SimPart& part, uint8_t storage, uint32_t address,
                                    uint32_t length) {
    return part.flashOf(storage).read(address, length);
}

}  // namespace simstoretest
