#include "libLinker/hid_controller.h"

#include <algorithm>
#include <iterator>

#include "libLinker/common/timing.h"
#include "libLinker/log/log_format.h"

HidController::HidController() = default;

HidController::~HidController() {
    std::lock_guard<std::mutex> lock(mLinkMutex);
    mDevice.reset();
    mIsOpen = false;
}

bool HidController::failedTransfer() { return ++mFailedTransfers >= kMaxFailedTransfers; }

std::unique_ptr<IHidDevice> HidController::searchDevice(IHidBackend& backend) {
    const std::vector<HidDeviceInfo> devs = backend.enumerate(mVendorId, mProductId);
    const HidDeviceInfo* match = nullptr;
    // One path may be listed once per usage: the first entry of the vendor usage page wins.
    for (const HidDeviceInfo& d : devs) {
        mLogHolder->log(mName, "devs exist\n");
        if (d.vendorId != mVendorId || d.productId != mProductId) continue;
        if (d.usagePage != kVendorUsagePage) continue;
        if (!mSerial.empty() && (!d.hasSerial || d.serial != mSerial)) continue;
        match = &d;
        break;
    }
    mLogHolder->log(mName, "devs not exist\n");
    if (!match) return nullptr;
    std::unique_ptr<IHidDevice> dev = backend.open(match->path);
    if (dev) mOpenedPort = match->usbPort;
    mLogHolder->log(mName, "devs path exist\n");
    return dev;
}

int HidController::open(const std::shared_ptr<LinkParam>& param) {
    mLogHolder->log(mName, "open(LinkParam *param)");
    std::lock_guard<std::mutex> lock(mLinkMutex);
    if (mDevice) return 0;
    if (!param) return -1;
    mVendorId = param->vendorId;
    mProductId = param->productId;
    mSerial = param->serial;
    mDevicePath = param->devicePath;
    mLogHolder->logf(mName, "[UsbHidPhy] open [%04X:%04X] serial[%s] device_path[%s]", mVendorId,
                     mProductId, mSerial.c_str(), mDevicePath.c_str());

    IHidBackend& backend = hidBackendFor(mDevicePath);
    std::unique_ptr<IHidDevice> dev;
    if (mDevicePath == LinkParam::kSearchPath) {
        dev = searchDevice(backend);
    } else {
        mLogHolder->logf(mName, "open device_path : %s\n", mDevicePath.c_str());
        dev = backend.open(mDevicePath);
        if (dev) mOpenedPort = backend.usbPortOf(mDevicePath);
    }
    if (!dev) {
        mLogHolder->log(mName, "unable to open device\n");
        return -1;
    }

    // A failed serial read leaves the serial as it was; the device stays open.
    std::string serial;
    if (dev->serialNumber(serial)) {
        mSerial = serial;
        param->serial = serial;
    }
    mOpenedSerial = mSerial;
    mLogHolder->logf(mName, "[UsbHidPhy] get [%04X:%04X] serial[%s]", mVendorId, mProductId,
                     mSerial.c_str());
    mDeviceName = formatPrintf("%04x:%04x", mVendorId, mProductId);
    mLogHolder->logf(mName, "[UsbHidPhy] open: %s", mDeviceName.c_str());
    mDevice = std::move(dev);
    {
        std::lock_guard<std::mutex> cancel(mCancelMutex);
        mCancelTarget = mDevice.get();
    }
    mFailedTransfers = 0;
    mIsOpen = true;
    return 0;
}

void HidController::closeLocked() {
    if (!mDevice) return;
    {
        std::lock_guard<std::mutex> cancel(mCancelMutex);
        mCancelTarget = nullptr;
    }
    mDevice.reset();
    mIsOpen = false;
    mLogHolder->log(mName, "[UsbHidPhy] Close Success.");
}

void HidController::cancelTransfers() {
    std::lock_guard<std::mutex> cancel(mCancelMutex);
    if (mCancelTarget) mCancelTarget->cancelTransfers();
}

int HidController::close() {
    std::lock_guard<std::mutex> lock(mLinkMutex);
    closeLocked();
    return 0;
}

int HidController::transferInputReport() {
    std::lock_guard<std::mutex> lock(mLinkMutex);
    if (!mDevice) return -1;  // closed since the caller looked
    std::fill(std::begin(mInputBuffer), std::end(mInputBuffer), 0);
    mInputBuffer[0] = race::kInputReportId;
    // An interrupted request is asked again; a device that would block has nothing yet: an
    // empty poll. Any other failure is an empty poll too, until the run of failures is too long.
    int got = -1;
    int err = 0;
    HidErrorKind kind = HidErrorKind::None;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        got = mDevice->getInputReport(mInputBuffer, sizeof mInputBuffer);
        if (got >= 0) break;
        err = mDevice->lastError();
        kind = mDevice->lastErrorKind();
        if (kind != HidErrorKind::Interrupted) break;
    }
    if (got < 0) {
        if (kind != HidErrorKind::WouldBlock) {
            mLogHolder->logf(mName, "[UsbHidPhy] Unable to read, err %d.", err);
        }
        const bool gone = kind == HidErrorKind::Gone;
        if (gone || failedTransfer()) {
            if (!gone) mLogHolder->log(mName, "[UsbHidPhy] device keeps failing");
            closeLocked();
            return -2;
        }
        return 0;
    }
    mFailedTransfers = 0;
    // Only the bytes the device actually delivered count, and never more than one report.
    const size_t received = std::min(static_cast<size_t>(got), sizeof mInputBuffer);
    if (received < 3) return 0;  // not even id, length and recipient
    const size_t n = mInputBuffer[1];
    if (n == 0) return 0;
    if (n > 0x40) {
        mLogHolder->logf(mName, "[UsbHidPhy] drop invalid hid data: %d", static_cast<int>(n));
        return 0;
    }
    // A data report carries at most 61 bytes; the factory-reset answer (length byte 0x40) is
    // taken whole.
    const size_t taken = std::min(n + 3, received);
    mLogHolder->logf(mName, "[%s] Read(%d) : %s", mDeviceName.c_str(), static_cast<int>(n),
                     zorvel::hexPlain(mInputBuffer, taken).c_str());
    return static_cast<int>(taken);
}

int HidController::read(std::vector<uint8_t>& out) {
    if (!mIsOpen) {
        mLogHolder->log(mName, "[UsbHidPhy] no device to read");
        return -1;
    }
    const int taken = transferInputReport();
    if (taken == -1) {
        mLogHolder->log(mName, "[UsbHidPhy] no device to read");
        return -1;
    }
    if (taken <= 0) return taken;
    out.insert(out.end(), mInputBuffer, mInputBuffer + taken);
    return static_cast<int>(out.size());
}

int HidController::write(const std::vector<uint8_t>& report) {
    if (!mDevice) {
        mLogHolder->log(mName, "[UsbHidPhy] no object");
        return -1;
    }
    mLogHolder->logf(mName, "[%s] Write(%d) : %s", mDeviceName.c_str(),
                     static_cast<int>(report.size()), zorvel::hexPlain(report).c_str());
    std::vector<uint8_t> padded = report;
    if (padded.size() < race::kOutputReportSize) padded.resize(race::kOutputReportSize, 0);
    // An interrupted or would-block write is tried again; a report not written whole (short
    // write, or an error) fails its frame (-1): the caller sends none of the frame's rest.
    int sent = -1;
    int err = 0;
    HidErrorKind kind = HidErrorKind::None;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        sent = mDevice->sendOutputReport(padded.data(), padded.size());
        if (sent >= 0) break;
        err = mDevice->lastError();
        kind = mDevice->lastErrorKind();
        if (kind != HidErrorKind::Interrupted && kind != HidErrorKind::WouldBlock) break;
        if (kind == HidErrorKind::WouldBlock) zorvel::timing::sleepMs(1);
    }
    // A system may count bytes of its own padding (a report longer than ours): more is whole.
    if (sent >= static_cast<int>(padded.size())) {
        mFailedTransfers = 0;
        return 0;
    }
    if (sent >= 0) {
        mLogHolder->logf(mName, "[%s] Short write, %d of %d bytes.", mDeviceName.c_str(), sent,
                         static_cast<int>(padded.size()));
    } else {
        mLogHolder->logf(mName, "[%s] Unable to write, err %d.", mDeviceName.c_str(), err);
    }
    if ((sent < 0 && kind == HidErrorKind::Gone) || failedTransfer()) {
        closeLocked();
        return -2;
    }
    return -1;
}

std::string HidController::findOpenedDevice(IHidBackend& backend) {
    const std::vector<HidDeviceInfo> devs = backend.enumerate(mVendorId, mProductId);
    std::string found;
    for (const HidDeviceInfo& d : devs) {
        if (d.usagePage != kVendorUsagePage) continue;
        const bool same = !mOpenedSerial.empty() ? d.hasSerial && d.serial == mOpenedSerial
                                                 : !mOpenedPort.empty() && d.usbPort == mOpenedPort;
        if (!same) continue;
        if (d.path == mDevicePath) return d.path;  // still where it was
        if (found.empty()) found = d.path;
    }
    return found;
}

void HidController::reopen() {
    close();
    const std::string expectedSerial = mOpenedSerial;
    const std::string expectedPort = mOpenedPort;
    std::string path = mDevicePath;
    std::string serial;
    bool checkAfterOpen = false;
    if (!expectedSerial.empty() || !expectedPort.empty()) {
        // After a reboot the system may hand the device a new node, and a sibling of the same
        // model may get the old one: look for this device by its identity, not by its node.
        IHidBackend& backend = hidBackendFor(mDevicePath);
        const std::string found = findOpenedDevice(backend);
        if (mDevicePath == LinkParam::kSearchPath && !expectedSerial.empty()) {
            serial = expectedSerial;  // the search filters by it
        } else if (!found.empty()) {
            if (found != mDevicePath)
                mLogHolder->logf(mName, "[UsbHidPhy] reopen: serial[%s] port[%s] now at %s",
                                 expectedSerial.c_str(), expectedPort.c_str(), found.c_str());
            path = found;
        } else if (mDevicePath == LinkParam::kSearchPath) {
            mLogHolder->logf(mName, "[UsbHidPhy] reopen: no device at port[%s]",
                             expectedPort.c_str());
            return;
        } else {
            // Not listed (IDs that do not match the device, or not back yet): the old node is
            // accepted only if it still holds this device.
            checkAfterOpen = true;
        }
    }
    auto param = std::make_shared<LinkParam>(std::string(), LinkType::HID, race::kHidMtu, mVendorId,
                                             mProductId, serial, path);
    if (open(param) != 0 || !checkAfterOpen) return;
    const bool same =
        !expectedSerial.empty() ? mOpenedSerial == expectedSerial : mOpenedPort == expectedPort;
    if (same) return;
    mLogHolder->logf(mName, "[UsbHidPhy] reopen: %s now holds another device (serial[%s] port[%s])",
                     path.c_str(), mOpenedSerial.c_str(), mOpenedPort.c_str());
    close();
    mOpenedSerial = expectedSerial;
    mOpenedPort = expectedPort;
    mSerial = expectedSerial;
}
