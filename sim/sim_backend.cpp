/*
 * Routes HID calls to whichever simulation owns a path: node paths go to the bus, replay paths to
 * a recorded capture, and the rest to the device registry. Listing merges the registry with the
 * bus and applies the same ID filter to both. The backend keeps no state of its own, so it can be
 * one shared object.
 */
#include "sim/sim_backend.h"

#include "sim/replay_backend.h"
#include "sim/sim_bus.h"
#include "sim/sim_host.h"
#include "sim/sim_registry.h"

namespace {

class SimHidBackend : public IHidBackend {
  public:
    // Every registered device whose IDs match; a zero, in the query or in the device's
    // configuration, matches any ID.
    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        const auto matches = [&](const HidDeviceInfo& info) {
            const bool vidOk = vendorId == 0 || info.vendorId == 0 || info.vendorId == vendorId;
            const bool pidOk = productId == 0 || info.productId == 0 || info.productId == productId;
            return vidOk && pidOk;
        };
        std::vector<HidDeviceInfo> list;
        for (const auto& device : SimRegistry::instance().devices()) {
            // Without this a plugged device would be listed twice, under its registry path and
            // under its node.
            if (SimBus::instance().holds(device.get())) continue;
            HidDeviceInfo info = device->info();
            if (matches(info)) list.push_back(std::move(info));
        }
        // Then the devices plugged into the simulated bus, under their current nodes.
        for (HidDeviceInfo& info : SimBus::instance().enumerate())
            if (matches(info)) list.push_back(std::move(info));
        return list;
    }

    std::unique_ptr<IHidDevice> open(const std::string& path) override {
        if (SimBus::isNodePath(path)) return SimBus::instance().open(path);
        if (isReplayPath(path)) return openReplay(path);
        const auto device = SimRegistry::instance().deviceFor(path);
        return device ? device->open() : nullptr;
    }

    std::string usbPortOf(const std::string& path) override {
        return SimBus::isNodePath(path) ? SimBus::instance().usbPortOf(path) : std::string();
    }
};

}  // namespace

IHidBackend& simHidBackend() {
    // Allocated once and not deleted, so the reference stays valid even while static objects are
    // destroyed at exit.
    static SimHidBackend* backend = new SimHidBackend();
    return *backend;
}

extern "C" IHidBackend* zorvelSimBackend(const ZorvelSimHost* host) {
    installSimHost(host);
    return &simHidBackend();
}
