#include "sim/sim_backend.h"

#include "sim/replay_backend.h"
#include "sim/sim_registry.h"

namespace {

class SimHidBackend : public IHidBackend {
  public:
    // Every registered device whose IDs match; a zero, in the query or in the device's
    // configuration, matches any ID.
    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<HidDeviceInfo> list;
        for (const auto& device : SimRegistry::instance().devices()) {
            const HidDeviceInfo info = device->info();
            const bool vidOk = vendorId == 0 || info.vendorId == 0 || info.vendorId == vendorId;
            const bool pidOk = productId == 0 || info.productId == 0 || info.productId == productId;
            if (vidOk && pidOk) list.push_back(info);
        }
        return list;
    }

    std::unique_ptr<IHidDevice> open(const std::string& path) override {
        if (isReplayPath(path)) return openReplay(path);
        const auto device = SimRegistry::instance().deviceFor(path);
        return device ? device->open() : nullptr;
    }
};

}  // namespace

IHidBackend& simHidBackend() {
    static SimHidBackend* backend = new SimHidBackend();
    return *backend;
}
