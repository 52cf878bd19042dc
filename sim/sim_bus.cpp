/*
 * Maps port names to devices and gives each present device a small node number. The calls that
 * deal in nodes take the lock, run settleLocked() to bring the numbers into line with the devices'
 * presence, and only then look up a slot. The bus is not told when a device leaves or returns; it
 * finds out at the next look.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <set>

#include "sim/sim_device.h"

SimBus& SimBus::instance() {
    static SimBus* bus = new SimBus();
    return *bus;
}

// The caller holds mMutex. Stale nodes are all dropped before any is handed out. Say ports "1-1"
// and "1-2" hold nodes 0 and 1 and both reboot: if only "1-2" is back at the next look, it gets 0,
// and "1-1" gets 1 when it returns.
void SimBus::settleLocked() {
    std::set<int> taken;
    for (auto& [port, slot] : mPorts) {
        const bool present = slot.device->present();
        // The generation catches a device that left and came back between two looks, which
        // present() alone would miss.
        if (slot.node >= 0 && (!present || slot.device->presenceGeneration() != slot.generation))
            slot.node = -1;  // it went away since it got its node
        if (slot.node >= 0) taken.insert(slot.node);
    }
    for (auto& [port, slot] : mPorts) {
        if (slot.node >= 0 || !slot.device->present()) continue;
        int node = 0;
        while (taken.count(node)) ++node;
        slot.node = node;
        slot.generation = slot.device->presenceGeneration();
        taken.insert(node);
    }
}

SimBus::Slot* SimBus::slotAtLocked(const std::string& nodePath) {
    if (!isNodePath(nodePath)) return nullptr;
    const std::string number = nodePath.substr(std::char_traits<char>::length(kNodePrefix));
    // Six digits keep std::stoi within int, and the digit test rejects signs and trailing text
    // such as "1a".
    if (number.empty() || number.size() > 6 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
    const int node = std::stoi(number);
    for (auto& [port, slot] : mPorts)
        if (slot.node == node) return &slot;
    return nullptr;
}

std::string SimBus::plug(std::shared_ptr<SimDevice> device, const std::string& port) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPorts[port] = Slot{std::move(device), -1, 0};
    settleLocked();
    const Slot& slot = mPorts[port];
    return slot.node >= 0 ? kNodePrefix + std::to_string(slot.node) : std::string();
}

std::string SimBus::nodeOf(const std::string& port) {
    std::lock_guard<std::mutex> lock(mMutex);
    settleLocked();
    const auto it = mPorts.find(port);
    if (it == mPorts.end() || it->second.node < 0) return {};
    return kNodePrefix + std::to_string(it->second.node);
}

std::vector<HidDeviceInfo> SimBus::enumerate() {
    std::lock_guard<std::mutex> lock(mMutex);
    settleLocked();
    std::vector<std::pair<int, HidDeviceInfo>> listed;
    for (auto& [port, slot] : mPorts) {
        if (slot.node < 0) continue;
        HidDeviceInfo info = slot.device->info();
        info.path = kNodePrefix + std::to_string(slot.node);
        info.usbPort = port;
        listed.emplace_back(slot.node, std::move(info));
    }
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HidDeviceInfo> list;
    list.reserve(listed.size());
    for (auto& entry : listed) list.push_back(std::move(entry.second));
    return list;
}

std::unique_ptr<IHidDevice> SimBus::open(const std::string& nodePath) {
    std::shared_ptr<SimDevice> device;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        settleLocked();
        if (Slot* slot = slotAtLocked(nodePath)) device = slot->device;
    }
    // Opened outside the bus lock; the shared_ptr keeps the device alive if it is unplugged
    // meanwhile.
    return device ? device->open() : nullptr;
}

std::string SimBus::usbPortOf(const std::string& nodePath) {
    std::lock_guard<std::mutex> lock(mMutex);
    settleLocked();
    // A null result equals no slot's address, so an unknown node falls through to the empty
    // string.
    const Slot* wanted = slotAtLocked(nodePath);
    for (const auto& [port, slot] : mPorts)
        if (&slot == wanted) return port;
    return {};
}

bool SimBus::holds(const SimDevice* device) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [port, slot] : mPorts)
        if (slot.device.get() == device) return true;
    return false;
}

void SimBus::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPorts.clear();
}
