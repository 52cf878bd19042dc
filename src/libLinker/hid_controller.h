#pragma once
// The HID physical layer: finds and opens the device's vendor interface, requests one input
// report at a time and sends one output report at a time through an IHidBackend.
//
// Every transfer, and opening and closing, runs under the link mutex, so the receive thread may
// keep polling while another thread reopens the device. write() expects the caller to hold it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "libLinker/abstract_physical.h"
#include "libLinker/hid_backend.h"
#include "race/race_wire.h"

class HidController : public AbstractPhysical {
  public:
    // Usage page of the vendor interface the device search looks for.
    static constexpr uint16_t kVendorUsagePage = race::kHidVendorUsagePage;

    HidController();
    ~HidController() override;

    int open(const std::shared_ptr<LinkParam>& param) override;
    int status() override { return 0; }
    int close() override;
    bool isOpen() override { return mIsOpen.load(); }
    int read(std::vector<uint8_t>& out) override;
    int write(const std::vector<uint8_t>& report) override;
    void reopen() override;

    void cancelTransfers() override;

    // A transfer that failed as interrupted is asked again at once, and a write that would block
    // a moment later (a read that would block is an empty poll): at most kTransferAttempts times.
    static constexpr int kTransferAttempts = 3;
    // Failed transfers in a row, with no transfer succeeding in between, after which the device
    // counts as gone whatever the errors were (about a second of the receive cycle's polling).
    static constexpr int kMaxFailedTransfers = 250;

  private:
    std::unique_ptr<IHidDevice> searchDevice(IHidBackend& backend);
    // The path where the device opened last is listed now (its node may have changed after a
    // reboot), found by its serial number or, without one, by its USB port; empty when absent.
    std::string findOpenedDevice(IHidBackend& backend);
    // One input-report transfer into mInputBuffer: bytes taken (id, length, recipient, data),
    // 0 nothing, -1 no device, -2 device gone.
    int transferInputReport();
    void closeLocked();
    // Counts a failed transfer; true when the run of failures means the device is gone.
    bool failedTransfer();

    std::string mName = "HidController";
    std::unique_ptr<IHidDevice> mDevice;  // guarded by the link mutex
    // The open device for cancelTransfers(), which cannot take the link mutex: set and cleared
    // under both mutexes.
    std::mutex mCancelMutex;
    IHidDevice* mCancelTarget = nullptr;
    int mFailedTransfers = 0;  // guarded by the link mutex
    std::atomic<bool> mIsOpen{false};
    uint16_t mVendorId = 0;
    uint16_t mProductId = 0;
    std::string mSerial;
    std::string mDevicePath;
    std::string mDeviceName;  // "%04x:%04x" of the IDs
    // Who the link talks to, kept from the last successful open so that a reopen after a reboot
    // finds this device again and never a sibling of the same model at its old node.
    std::string mOpenedSerial;
    std::string mOpenedPort;
    uint8_t mInputBuffer[race::kInputReportSize] = {};
};
