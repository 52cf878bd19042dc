#pragma once
// SimDevice's lock, for its two source files (sim_device.cpp, sim_device_api.cpp): what was
// logged or observed under the lock is handed on once it is released, so that neither the log
// sink nor a test's frame observer runs with the device locked.

#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "sim/sim_host.h"

// Holds the device's mutex; on release hands the log lines and observed frames collected under
// it to the log sink and the observer, so neither runs with the lock held.
class SimDevice::Guard {
  public:
    explicit Guard(const SimDevice& device) : mDevice(device), mLock(device.mMutex) {}
    ~Guard() {
        std::vector<std::string> logs;
        logs.swap(mDevice.mPendingLogs);
        std::vector<SimFrame> frames;
        frames.swap(mDevice.mPendingObserved);
        SimFrameObserver observer = frames.empty() ? nullptr : mDevice.mObserver;
        mLock.unlock();
        for (const std::string& line : logs) simLog(mDevice.mName, line);
        if (observer) {
            for (const SimFrame& f : frames) observer(f);
        }
    }

  private:
    const SimDevice& mDevice;
    std::unique_lock<std::mutex> mLock;
};
