/*
 * Plays a HID device from a script: each handle forwards its transfers to a shared device object,
 * which answers reads from a queue and records the writes it accepts. The backend maps paths to
 * those objects, so the test and all handles opened on one path see the same queue, counters and
 * logs. Only the last error belongs to the single handle. Device and backend each guard their
 * state with their own mutex, and reads and accepted writes wake the waiting tests.
 */
#include "scripted_hid_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "race/race_wire.h"

namespace {

// Three bytes (report id, data size, recipient) come before the data, so a 64-byte report carries
// at most 61.
constexpr size_t kMaxInputData = race::kInputReportSize - 3;

// Shares ownership of the device, so a device taken off the backend lives on while a handle is
// open. The count goes up in the constructor and down in the destructor, which keeps openHandles()
// equal to the number of live handles.
class ScriptedHandle : public IHidDevice {
  public:
    explicit ScriptedHandle(std::shared_ptr<ScriptedHidDevice> device)
        : mDevice(std::move(device)) {
        mDevice->handleOpened();
    }
    ~ScriptedHandle() override { mDevice->handleClosed(); }
    int getInputReport(uint8_t* buf, size_t length) override {
        return mDevice->getInputReport(buf, length, mLastError);
    }
    int sendOutputReport(const uint8_t* buf, size_t length) override {
        return mDevice->sendOutputReport(buf, length, mLastError);
    }
    bool serialNumber(std::string& utf8) override { return mDevice->serialNumber(utf8); }
    int lastError() const override { return mLastError; }

  private:
    std::shared_ptr<ScriptedHidDevice> mDevice;
    int mLastError = 0;
};

}  // namespace

ScriptedHidDevice::ScriptedHidDevice(std::string serial, bool hasSerial)
    : mSerial(std::move(serial)), mHasSerial(hasSerial) {
    // A full-sized report with length byte 0: a reader that polls an empty queue gets a successful
    // transfer without data, not an error.
    mIdleInput.assign(race::kInputReportSize, 0);
    mIdleInput[0] = race::kInputReportId;
}

void ScriptedHidDevice::queueInputReport(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInputs.push_back({std::move(bytes), 0});
}

void ScriptedHidDevice::queueInputData(uint8_t recipient, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> report(race::kInputReportSize, 0);
    // Data past kMaxInputData is left out here; queueFrame cuts longer input before it calls this.
    // Unused bytes of the report stay 0.
    const size_t n = std::min(data.size(), kMaxInputData);
    report[0] = race::kInputReportId;
    report[1] = static_cast<uint8_t>(n);
    report[2] = recipient;
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), report.begin() + 3);
    // No lock is held here because queueInputReport takes mMutex itself, and std::mutex cannot be
    // locked twice by one thread.
    queueInputReport(std::move(report));
}

// A frame of 130 bytes becomes three reports with 61, 61 and 8 data bytes, each with its own size
// and recipient byte. An empty frame queues nothing. The lock is taken per report, so input queued
// by another thread can land between the pieces.
void ScriptedHidDevice::queueFrame(uint8_t recipient, const std::vector<uint8_t>& frame) {
    for (size_t at = 0; at < frame.size(); at += kMaxInputData) {
        const size_t n = std::min(kMaxInputData, frame.size() - at);
        queueInputData(recipient,
                       std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                            frame.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
}

void ScriptedHidDevice::queueReadError(int err) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Errors wait in the same queue as data: reports queued earlier are delivered first, and the
    // failure uses up one request. An err of 0 would be delivered as an empty report.
    mInputs.push_back({{}, err});
}

void ScriptedHidDevice::setIdleInput(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mIdleInput = std::move(bytes);
}

void ScriptedHidDevice::setResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResponder = std::move(responder);
}

void ScriptedHidDevice::unplug() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Nothing in this class clears the flag again. Input still queued stays in the queue but is no
    // longer delivered.
    mUnplugged = true;
}

void ScriptedHidDevice::failWrites(int err, int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Replaces a failure count that is still running instead of adding to it; a count of 0 ends
    // the failures.
    mWriteError = err;
    mWriteFailures = count;
}

std::vector<std::vector<uint8_t>> ScriptedHidDevice::writtenReports() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWritten;
}

std::vector<ScriptedHidDevice::Clock::time_point> ScriptedHidDevice::writeTimes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWriteTimes;
}

std::string ScriptedHidDevice::transferLog() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTransferLog;
}

size_t ScriptedHidDevice::inputRequests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mInputRequests;
}

size_t ScriptedHidDevice::lastRequestLength() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastRequestLength;
}

uint8_t ScriptedHidDevice::lastRequestReportId() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastRequestReportId;
}

int ScriptedHidDevice::openHandles() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenHandles;
}

bool ScriptedHidDevice::waitForWrites(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // The count is a total since construction, and the condition is tested before the first wait,
    // so earlier writes count too. Failed writes do not, as they are not recorded. The result is
    // false when the timeout passes first.
    return mChanged.wait_for(lock, timeout, [&] { return mWritten.size() >= count; });
}

bool ScriptedHidDevice::waitForInputRequests(size_t count,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // Failed requests count as well, because the counter goes up before the fault checks in
    // getInputReport.
    return mChanged.wait_for(lock, timeout, [&] { return mInputRequests >= count; });
}

int ScriptedHidDevice::getInputReport(uint8_t* buf, size_t length, int& err) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mInputRequests;
    mLastRequestLength = length;
    // Has to be read before the memcpy below overwrites byte 0 with the answer. With a length of 0
    // the buffer is not touched.
    mLastRequestReportId = length > 0 ? buf[0] : 0;
    mTransferLog.push_back('R');
    mChanged.notify_all();
    if (mUnplugged) {
        err = ENODEV;
        return -1;
    }
    // The idle report is copied, so it can be delivered any number of times; a queued entry is
    // moved out and serves one request.
    Input input{mIdleInput, 0};
    if (!mInputs.empty()) {
        input = std::move(mInputs.front());
        mInputs.pop_front();
    }
    if (input.err != 0) {
        err = input.err;
        return -1;
    }
    // Bytes that do not fit are lost, since the entry has already left the queue: a 64-byte report
    // read with length 10 returns 10. A report shorter than the buffer leaves the rest of buf
    // unchanged.
    const size_t n = std::min(length, input.bytes.size());
    if (n > 0) std::memcpy(buf, input.bytes.data(), n);
    err = 0;
    return static_cast<int>(n);
}

int ScriptedHidDevice::sendOutputReport(const uint8_t* buf, size_t length, int& err) {
    Responder responder;
    std::vector<uint8_t> report(buf, buf + length);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Logged before the fault checks, so the log can hold more 'W' entries than
        // writtenReports() has reports.
        mTransferLog.push_back('W');
        // Tested first, so writes to an unplugged device do not use up the failures set by
        // failWrites.
        if (mUnplugged) {
            err = ENODEV;
            return -1;
        }
        if (mWriteFailures > 0) {
            --mWriteFailures;
            err = mWriteError;
            return -1;
        }
        mWritten.push_back(report);
        mWriteTimes.push_back(Clock::now());
        // Copied so that it can run after the lock is released. A responder that queues its answer
        // locks mMutex again and would deadlock inside this block.
        responder = mResponder;
        // A test woken here may go on before the responder has queued its answer.
        mChanged.notify_all();
    }
    if (responder) responder(*this, report);
    err = 0;
    return static_cast<int>(length);
}

bool ScriptedHidDevice::serialNumber(std::string& utf8) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Without a serial number the caller's string is left unchanged.
    if (!mHasSerial) return false;
    utf8 = mSerial;
    return true;
}

void ScriptedHidDevice::handleOpened() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mOpenHandles;
}

void ScriptedHidDevice::handleClosed() {
    std::lock_guard<std::mutex> lock(mMutex);
    --mOpenHandles;
}

void ScriptedHidBackend::addInterface(const HidDeviceInfo& info,
                                      std::shared_ptr<ScriptedHidDevice> device) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInterfaces.push_back(info);
    // With a null device the interface is still listed, and a device mapped to the path earlier
    // stays. A non-null one replaces it for later opens.
    if (device) mDevices[info.path] = std::move(device);
}

std::shared_ptr<ScriptedHidDevice> ScriptedHidBackend::addDevice(const std::string& path,
                                                                 uint16_t vendorId,
                                                                 uint16_t productId,
                                                                 const std::string& serial) {
    // An empty serial means the device has none, both in the enumeration entry and when asked
    // through a handle.
    auto device = std::make_shared<ScriptedHidDevice>(serial, !serial.empty());
    HidDeviceInfo info;
    info.path = path;
    info.vendorId = vendorId;
    info.productId = productId;
    info.hasSerial = !serial.empty();
    info.serial = serial;
    info.usagePage = 0xFF13;
    info.usage = 0x0001;
    info.interfaceNumber = 0;
    addInterface(info, device);
    return device;
}

void ScriptedHidBackend::movePath(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The old entries of `to` must go before the renaming, or the moved ones would be removed with
    // them. The two paths must differ for the same reason.
    mInterfaces.erase(std::remove_if(mInterfaces.begin(), mInterfaces.end(),
                                     [&](const HidDeviceInfo& i) { return i.path == to; }),
                      mInterfaces.end());
    for (HidDeviceInfo& info : mInterfaces)
        if (info.path == from) info.path = to;
    mDevices.erase(to);
    const auto it = mDevices.find(from);
    if (it != mDevices.end()) {
        mDevices[to] = it->second;
        mDevices.erase(from);
    }
}

void ScriptedHidBackend::removePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInterfaces.erase(std::remove_if(mInterfaces.begin(), mInterfaces.end(),
                                     [&](const HidDeviceInfo& i) { return i.path == path; }),
                      mInterfaces.end());
    // Handles opened earlier keep their device, and their transfers go on as before unless
    // unplug() is called on it.
    mDevices.erase(path);
}

std::string ScriptedHidBackend::usbPortOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const HidDeviceInfo& info : mInterfaces)
        if (info.path == path) return info.usbPort;
    return {};
}

std::vector<HidDeviceInfo> ScriptedHidBackend::enumerate(uint16_t vendorId, uint16_t productId) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<HidDeviceInfo> list;
    for (const HidDeviceInfo& info : mInterfaces) {
        // An id of 0 matches any value, separately for vendor and product.
        if ((vendorId == 0 || info.vendorId == vendorId) &&
            (productId == 0 || info.productId == productId)) {
            list.push_back(info);
        }
    }
    return list;
}

std::unique_ptr<IHidDevice> ScriptedHidBackend::open(const std::string& path) {
    std::shared_ptr<ScriptedHidDevice> device;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mDevices.find(path);
        if (it == mDevices.end()) return nullptr;
        // Recorded only after the lookup succeeded, so failed opens do not show up in
        // openedPaths().
        mOpened.push_back(path);
        device = it->second;
    }
    // Built after the backend's lock is released, as the handle's constructor locks the device's
    // own mutex.
    return std::make_unique<ScriptedHandle>(std::move(device));
}

std::vector<std::string> ScriptedHidBackend::openedPaths() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpened;
}
