#pragma once
// The simulated devices of the process, by device path. A device is made on the first open of
// its path (from the path's model and knobs) or registered by a test, and then lives for the
// rest of the process, so the reconnection after a commit finds the same device with the image
// it received. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device.h"

class SimRegistry {
  public:
    static SimRegistry& instance();

    // The device registered under path, made from the path when there is none yet. Null when
    // the path names an unknown model or knob or a bad value; the reason is logged (tag
    // "SimDevice") and, if error is given, put there.
    std::shared_ptr<SimDevice> deviceFor(const std::string& path, std::string* error = nullptr);
    // Makes a device from config and registers it under path, replacing one registered there.
    // Null (the reason logged) only when the config's store file cannot be used.
    std::shared_ptr<SimDevice> create(const SimDeviceConfig& config, const std::string& path);
    // The device registered under path, or null.
    std::shared_ptr<SimDevice> find(const std::string& path) const;
    // Every registered device, ordered by path.
    std::vector<std::shared_ptr<SimDevice>> devices() const;
    // Forgets every device (handles that are open keep theirs alive).
    void reset();

  private:
    SimRegistry();

    std::string mName = "SimDevice";  // log tag: refusals read as the simulator's own lines
    mutable std::mutex mMutex;
    std::map<std::string, std::shared_ptr<SimDevice>> mDevices;
};
