#pragma once
// A scripted stand-in for a HID device, behind the library's IHidBackend seam. Tests queue the
// input reports the device delivers, read back every output report written, and switch faults
// on (an unplug, a failing transfer). Install it for a test with ScopedHidBackendOverride.
//
// All members are thread-safe: the library's receive thread polls while the test scripts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libLinker/hid_backend.h"

class ScriptedHidDevice {
  public:
    using Clock = std::chrono::steady_clock;
    // Called for every output report written, on the writing thread, without the device's lock
    // (it may queue the answer).
    using Responder = std::function<void(ScriptedHidDevice&, const std::vector<uint8_t>& report)>;

    explicit ScriptedHidDevice(std::string serial = "SN0001", bool hasSerial = true);

    // What one input-report request delivers, byte for byte (any size, any content).
    void queueInputReport(std::vector<uint8_t> bytes);
    // A well-formed 64-byte input report: 0x07, data size, recipient, data (at most 61 bytes).
    void queueInputData(uint8_t recipient, const std::vector<uint8_t>& data);
    // A received frame (without recipient byte) cut into as many input reports as it needs.
    void queueFrame(uint8_t recipient, const std::vector<uint8_t>& frame);
    // The next input-report request fails with this system error.
    void queueReadError(int err);
    // Delivered whenever nothing is queued; by default a report with length byte 0.
    void setIdleInput(std::vector<uint8_t> bytes);
    void setResponder(Responder responder);

    // Every later transfer fails with ENODEV, as an unplugged device does.
    void unplug();
    // The next `count` output reports fail with this system error.
    void failWrites(int err, int count = 1);

    std::vector<std::vector<uint8_t>> writtenReports() const;
    std::vector<Clock::time_point> writeTimes() const;
    // Transfers in the order they reached the device: 'R' input request, 'W' output report.
    std::string transferLog() const;
    size_t inputRequests() const;
    // Length asked for by the last input request, and the byte 0 it carried.
    size_t lastRequestLength() const;
    uint8_t lastRequestReportId() const;
    int openHandles() const;

    bool waitForWrites(size_t count, std::chrono::milliseconds timeout) const;
    bool waitForInputRequests(size_t count, std::chrono::milliseconds timeout) const;

    // The IHidDevice side, used through the handles the backend hands out.
    int getInputReport(uint8_t* buf, size_t length, int& err);
    int sendOutputReport(const uint8_t* buf, size_t length, int& err);
    bool serialNumber(std::string& utf8);
    void handleOpened();
    void handleClosed();

  private:
    struct Input {
        std::vector<uint8_t> bytes;
        int err = 0;
    };

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::string mSerial;
    bool mHasSerial;
    std::deque<Input> mInputs;
    std::vector<uint8_t> mIdleInput;
    Responder mResponder;
    bool mUnplugged = false;
    int mWriteError = 0;
    int mWriteFailures = 0;
    std::vector<std::vector<uint8_t>> mWritten;
    std::vector<Clock::time_point> mWriteTimes;
    std::string mTransferLog;
    size_t mInputRequests = 0;
    size_t mLastRequestLength = 0;
    uint8_t mLastRequestReportId = 0;
    int mOpenHandles = 0;
};

class ScriptedHidBackend : public IHidBackend {
  public:
    // One enumeration entry; opening info.path opens device (null: the open fails). A path may
    // be listed several times (one entry per usage) with the same device.
    void addInterface(const HidDeviceInfo& info, std::shared_ptr<ScriptedHidDevice> device);
    // A device with one interface of the vendor usage page 0xFF13.
    std::shared_ptr<ScriptedHidDevice> addDevice(const std::string& path, uint16_t vendorId,
                                                 uint16_t productId,
                                                 const std::string& serial = "SN0001");

    // Moves every interface listed under `from` to `to` (a node renumbered after a reboot);
    // an interface listed under `to` before is dropped.
    void movePath(const std::string& from, const std::string& to);
    // Takes the interfaces of a path off the list (the device went away).
    void removePath(const std::string& path);

    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override;
    std::unique_ptr<IHidDevice> open(const std::string& path) override;
    std::string usbPortOf(const std::string& path) override;

    // Paths opened so far, in order.
    std::vector<std::string> openedPaths() const;

  private:
    mutable std::mutex mMutex;
    std::vector<HidDeviceInfo> mInterfaces;
    std::map<std::string, std::shared_ptr<ScriptedHidDevice>> mDevices;
    std::vector<std::string> mOpened;
};

// Routes every device path to the backend for the lifetime of the object.
class ScopedHidBackendOverride {
  public:
    explicit ScopedHidBackendOverride(IHidBackend& backend) { setHidBackendOverride(&backend); }
    ~ScopedHidBackendOverride() { setHidBackendOverride(nullptr); }
    ScopedHidBackendOverride(const ScopedHidBackendOverride&) = delete;
    ScopedHidBackendOverride& operator=(const ScopedHidBackendOverride&) = delete;
};
