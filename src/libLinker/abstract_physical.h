#pragma once
// Base of the physical layers: moves single reports to and from the device. Results: 0 ok,
// -1 no device, -2 device gone (the layer has closed itself).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libLinker/link_param.h"
#include "libLinker/log/log_enqueue_holder.h"

class AbstractPhysical {
  public:
    AbstractPhysical() : mLogHolder(LogEnqueueHolder::instance()) {}
    virtual ~AbstractPhysical() = default;
    AbstractPhysical(const AbstractPhysical&) = delete;
    AbstractPhysical& operator=(const AbstractPhysical&) = delete;

    // 0 opened (or already open), -1 failed.
    virtual int open(const std::shared_ptr<LinkParam>& param) = 0;
    // Not used by the link; 0 for the HID layer.
    virtual int status() = 0;
    virtual int close() = 0;
    virtual bool isOpen() = 0;
    // Appends one input report to out: the new size of out, 0 nothing read, -1, -2.
    virtual int read(std::vector<uint8_t>& out) = 0;
    // Sends one output report; the caller holds linkMutex(). 0, -1 or -2.
    virtual int write(const std::vector<uint8_t>& report) = 0;
    virtual void reopen() = 0;
    // Ends a transfer in progress (one the device stalls in too) and fails every later one until
    // the device is closed, so that closing the link does not wait for the device. Called without
    // the link mutex, on the way to close().
    virtual void cancelTransfers() {}

    // Serialises every transfer on the device; held by the host around the reports of a frame.
    std::mutex& linkMutex() { return mLinkMutex; }

  protected:
    std::mutex mLinkMutex;
    std::string mPhysicalName;
    LogEnqueueHolder* mLogHolder;
};
