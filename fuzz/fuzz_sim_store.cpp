// The store-file decoder of the simulated devices behind its checksums: the target reseals the
// input (every checksum set to match), so every byte reaches the decoder. First byte: bit 0 the
// model (headset, earbud pair), bit 1 the input edits a valid store of that model (pairs of a
// 16-bit offset and an XOR byte) instead of being the store itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "race/race_wire.h"
#include "sim/sim_part.h"
#include "sim/sim_store.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Device {
    SimDeviceConfig config;
    std::vector<std::unique_ptr<SimPart>> parts;

    explicit Device(SimModel model) : config(SimDeviceConfig::defaults(model)) {
        config.flashSize = 0x00400000;
        parts.push_back(std::make_unique<SimPart>(SimRole::Agent, config.agent, config.flashSize));
        if (simModelHasPartner(model)) {
            parts.push_back(
                std::make_unique<SimPart>(SimRole::Partner, config.partner, config.flashSize));
        }
    }
    std::vector<SimPart*> mutableParts() {
        std::vector<SimPart*> out;
        for (auto& p : parts) out.push_back(p.get());
        return out;
    }
    std::vector<const SimPart*> constParts() const {
        std::vector<const SimPart*> out;
        for (const auto& p : parts) out.push_back(p.get());
        return out;
    }
};

// A valid store: two programmed pages per part.
Bytes validBody(SimModel model) {
    Device d(model);
    std::array<uint8_t, 64> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    for (auto& p : d.parts) {
        p->flashOf(p->partition.storageType).program(p->partition.address, bytes.data(), 64);
        p->flashOf(p->partition.storageType)
            .program(p->partition.address + 0x3000, bytes.data(), 64);
        p->fotaState = race::kStateProgramming;
    }
    return SimStore::encode(model, d.config.flashSize, d.constParts());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const SimModel model = (data[0] & 1) ? SimModel::Earbuds : SimModel::Headset;
    Bytes bytes;
    if (data[0] & 2) {
        static const Bytes bodies[2] = {validBody(SimModel::Headset), validBody(SimModel::Earbuds)};
        bytes = bodies[data[0] & 1];
        for (size_t i = 1; i + 3 <= size; i += 3) {
            const size_t at = race::le16(data + i);
            if (at < bytes.size()) bytes[at] ^= data[i + 2];
        }
    } else {
        bytes.assign(data + 1, data + size);
    }
    SimStore::reseal(bytes);

    Device device(model);
    std::string error;
    const bool ok =
        SimStore::decode(bytes, model, device.config.flashSize, device.mutableParts(), error);
    if (!ok && error.empty()) __builtin_trap();
    if (ok) {
        // What was restored is saved as a store that restores the same state.
        const Bytes once = SimStore::encode(model, device.config.flashSize, device.constParts());
        Device copy(model);
        if (!SimStore::decode(once, model, copy.config.flashSize, copy.mutableParts(), error)) {
            __builtin_trap();
        }
        if (SimStore::encode(model, copy.config.flashSize, copy.constParts()) != once) {
            __builtin_trap();
        }
    }
    return 0;
}
