#pragma once
// Operating-system faults at the HID seam: an IHidDevice wrapper that makes chosen transfers fail
// with a system error or come back short, around any device (a scripted one, a simulated one).
// The faults come from a plan shared by every handle a FaultyHidBackend opens: queued ones first,
// in order, then random ones at the plan's rates (seeded, so a run can be repeated).
//
// All members are thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

#include "libLinker/hid_backend.h"

struct HidFault {
    enum class Kind { None, Error, Short };
    Kind kind = Kind::None;
    int err = 0;       // Error: the system error the transfer fails with
    size_t bytes = 0;  // Short: the bytes the transfer gets through (read: delivered; write: sent)

    static HidFault none() { return {}; }
    static HidFault error(int e) { return {Kind::Error, e, 0}; }
    static HidFault shortBy(size_t n) { return {Kind::Short, 0, n}; }
};

class HidFaultPlan {
  public:
    // Faults for the next transfers of one direction, in order; HidFault::none() lets one pass.
    void queueRead(HidFault fault);
    void queueWrite(HidFault fault);
    // Once the queue of a direction is empty, each of its transfers fails with a probability:
    // an error drawn from EINTR, EAGAIN, EIO, EPIPE, or a short transfer.
    void setRandom(uint32_t seed, double readRate, double writeRate);

    HidFault nextRead();
    HidFault nextWrite();
    size_t reads() const;
    size_t writes() const;
    size_t injected() const;

  private:
    HidFault next(std::deque<HidFault>& queue, double rate, size_t& count);

    mutable std::mutex mMutex;
    std::deque<HidFault> mReadFaults;
    std::deque<HidFault> mWriteFaults;
    std::mt19937 mRandom{1};
    double mReadRate = 0;
    double mWriteRate = 0;
    size_t mReads = 0;
    size_t mWrites = 0;
    size_t mInjected = 0;
};

class FaultyHidDevice : public IHidDevice {
  public:
    FaultyHidDevice(std::unique_ptr<IHidDevice> inner, std::shared_ptr<HidFaultPlan> plan)
        : mInner(std::move(inner)), mPlan(std::move(plan)) {}

    // An Error fault fails the transfer without reaching the device; a Short read takes the
    // device's report and delivers its first bytes; a Short write hands the device the first
    // bytes and reports them sent.
    int getInputReport(uint8_t* buf, size_t length) override;
    int sendOutputReport(const uint8_t* buf, size_t length) override;
    bool serialNumber(std::string& utf8) override { return mInner->serialNumber(utf8); }
    int lastError() const override { return mLastError; }

  private:
    std::unique_ptr<IHidDevice> mInner;
    std::shared_ptr<HidFaultPlan> mPlan;
    int mLastError = 0;
};

// Opens devices through another backend and wraps each in a FaultyHidDevice with one plan.
class FaultyHidBackend : public IHidBackend {
  public:
    FaultyHidBackend(IHidBackend& inner, std::shared_ptr<HidFaultPlan> plan)
        : mInner(inner), mPlan(std::move(plan)) {}
    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        return mInner.enumerate(vendorId, productId);
    }
    std::unique_ptr<IHidDevice> open(const std::string& path) override;

  private:
    IHidBackend& mInner;
    std::shared_ptr<HidFaultPlan> mPlan;
};
