#include "sim/sim_registry.h"

#include <cstdlib>

#include "sim/sim_host.h"

SimRegistry::SimRegistry() {
    // A normal exit saves what the store files of the devices do not hold yet (the changes of
    // the last flush interval). Handles closed before then have saved already.
    std::atexit([] {
        for (const auto& device : instance().devices()) device->flushStore();
    });
}

SimRegistry& SimRegistry::instance() {
    static SimRegistry* registry = new SimRegistry();  // never destroyed: handles may outlive main
    return *registry;
}

std::shared_ptr<SimDevice> SimRegistry::deviceFor(const std::string& path, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mDevices.find(path);
        if (it != mDevices.end()) return it->second;
    }
    SimDeviceConfig config;
    std::string reason;
    if (!parseSimPath(path, config, reason)) {
        simLog(mName, reason);
        if (error) *error = reason;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Two threads opening a new path at once must end with one device.
    const auto it = mDevices.find(path);
    if (it != mDevices.end()) return it->second;
    auto device = SimDevice::make(config, path, reason);
    if (!device) {
        simLog(mName, reason);
        if (error) *error = reason;
        return nullptr;
    }
    mDevices[path] = device;
    return device;
}

std::shared_ptr<SimDevice> SimRegistry::create(const SimDeviceConfig& config,
                                               const std::string& path) {
    std::string reason;
    auto device = SimDevice::make(config, path, reason);
    if (!device) {
        simLog(mName, reason);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices[path] = device;
    return device;
}

std::shared_ptr<SimDevice> SimRegistry::find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mDevices.find(path);
    return it == mDevices.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SimDevice>> SimRegistry::devices() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::shared_ptr<SimDevice>> out;
    for (const auto& entry : mDevices) out.push_back(entry.second);
    return out;
}

void SimRegistry::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices.clear();
}
