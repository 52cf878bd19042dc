#pragma once
// A simulated USB bus, for trays of identical devices. Each device is plugged into a port (a
// name such as "1-3" that never changes) and is reached through a node path "sim:bus/<n>" that
// the bus hands out as a system hands out hidraw nodes: a device that went away (unplugged, or
// rebooting after a commit) loses its node, and a present device without one gets the lowest
// free number. So after a reboot a device may come back under another node, and a sibling may
// hold the one it had, which is what a link that reopens by path alone gets wrong.
//
// Nodes are handed out lazily, whenever the bus is looked at (enumerate, open, nodeOf), in port
// order. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libLinker/hid_backend.h"

class SimDevice;

class SimBus {
  public:
    static constexpr const char* kNodePrefix = "sim:bus/";

    static SimBus& instance();

    // Plugs a device into a port (replacing one plugged there) and returns its node path.
    std::string plug(std::shared_ptr<SimDevice> device, const std::string& port);
    // The node path of the device in port, or empty while it has none (away).
    std::string nodeOf(const std::string& port);
    // The present devices, in node order, with their node paths and ports.
    std::vector<HidDeviceInfo> enumerate();
    // A handle onto the device at a node path; null when no present device holds it.
    std::unique_ptr<IHidDevice> open(const std::string& nodePath);
    std::string usbPortOf(const std::string& nodePath);
    // Whether the device is plugged into the bus (then it is listed only under its node).
    bool holds(const SimDevice* device);
    // Unplugs everything from the bus (the devices live on while something holds them).
    void reset();

    static bool isNodePath(const std::string& path) { return path.rfind(kNodePrefix, 0) == 0; }

  private:
    struct Slot {
        std::shared_ptr<SimDevice> device;
        int node = -1;            // -1: none
        uint64_t generation = 0;  // the device's presence generation when it got the node
    };
    void settleLocked();
    Slot* slotAtLocked(const std::string& nodePath);

    std::mutex mMutex;
    std::map<std::string, Slot> mPorts;  // by port name: the order nodes are handed out in
};
