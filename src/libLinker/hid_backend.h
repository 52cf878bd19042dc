#pragma once
// The few HID calls the physical layer needs, behind an interface of our own: hidapi serves real
// devices, the simulated devices serve "sim:" paths, and tests can put a scripted device here.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Not every C runtime numbers this one (the Windows backend never reports it).
#ifndef ESHUTDOWN
#define ESHUTDOWN 108
#endif

struct HidDeviceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool hasSerial = false;
    std::string serial;  // UTF-8
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    int interfaceNumber = -1;
    std::string manufacturer;  // UTF-8
    std::string product;       // UTF-8
    // The USB port the interface hangs off ("1-4.2" on Linux), which stays the same when the
    // device re-enumerates after a reboot; empty when unknown.
    std::string usbPort;
};

// What a failed transfer's error means to the physical layer.
enum class HidErrorKind {
    None,
    Gone,         // the device was unplugged: close it
    Interrupted,  // the call was interrupted: ask again at once
    WouldBlock,   // nothing to transfer right now
    Other,        // logged; the device stays open
};

// The kind of an errno value: ENODEV, ENXIO and ESHUTDOWN mean the device is gone.
inline HidErrorKind hidErrorKindOfErrno(int err) {
    if (err == 0) return HidErrorKind::None;
    if (err == ENODEV || err == ENXIO || err == ESHUTDOWN) return HidErrorKind::Gone;
    if (err == EINTR) return HidErrorKind::Interrupted;
    if (err == EAGAIN || err == EWOULDBLOCK) return HidErrorKind::WouldBlock;
    return HidErrorKind::Other;
}

// The kind's name in a capture ("gone", "interrupted", "would_block", "other"; "" for None), so
// that a capture made on one system replays on another: the error codes are the system's own.
inline const char* hidErrorKindName(HidErrorKind kind) {
    switch (kind) {
        case HidErrorKind::None:
            return "";
        case HidErrorKind::Gone:
            return "gone";
        case HidErrorKind::Interrupted:
            return "interrupted";
        case HidErrorKind::WouldBlock:
            return "would_block";
        case HidErrorKind::Other:
            return "other";
    }
    return "other";
}

// The kind named by hidErrorKindName; false for any other name.
inline bool hidErrorKindFromName(const std::string& name, HidErrorKind& kind) {
    for (HidErrorKind k : {HidErrorKind::Gone, HidErrorKind::Interrupted, HidErrorKind::WouldBlock,
                           HidErrorKind::Other}) {
        if (name == hidErrorKindName(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// One open HID interface. Transfers return a negative value on failure and leave the system's
// error code in lastError(), as the system gives it (errno on Linux and for the simulated devices,
// GetLastError() for the Windows backend), and what it means in lastErrorKind().
class IHidDevice {
  public:
    virtual ~IHidDevice() = default;
    // GET_REPORT of an input report; buf[0] holds the report id. Bytes received, or -1.
    virtual int getInputReport(uint8_t* buf, size_t length) = 0;
    // SET_REPORT / write of an output report; buf[0] is the report id. Bytes written, or -1.
    virtual int sendOutputReport(const uint8_t* buf, size_t length) = 0;
    // The serial-number string, UTF-8; false when the device has none or the read failed.
    virtual bool serialNumber(std::string& utf8) = 0;
    virtual int lastError() const = 0;
    virtual HidErrorKind lastErrorKind() const { return hidErrorKindOfErrno(lastError()); }
    // Ends a transfer that another thread is waiting in, and every later one, with a failure:
    // called on the way to closing the device, without the link mutex that the waiting transfer
    // holds. Returns once no transfer is in progress. Devices that never block ignore it.
    virtual void cancelTransfers() {}
};

class IHidBackend {
  public:
    virtual ~IHidBackend() = default;
    // Every interface with the given IDs, in the system's order (one entry per usage).
    virtual std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) = 0;
    // Opens a path for read and write; null when it cannot be opened.
    virtual std::unique_ptr<IHidDevice> open(const std::string& path) = 0;
    // The USB port of the interface at path (see HidDeviceInfo::usbPort); empty when unknown.
    virtual std::string usbPortOf(const std::string& path) { return {}; }
};

// hidapi (real devices); hid_init() runs once, before the first use.
IHidBackend& hidapiBackend();
// The system's HID backend for real devices: hidapi on Linux, SetupAPI and the HID class
// driver on Windows.
IHidBackend& systemHidBackend();

// The backend that serves a device path: an override set by tests, the simulated devices for
// "sim:" and "replay:" paths, hidapi for everything else. The "test" search uses the override or
// hidapi. The simulated devices and the replay come from the simulator library next to this
// library, loaded when the first such path is opened (libLinker/sim_entry.h); without it those
// paths open nothing. With ZORVEL_HID_RECORD set, the chosen backend comes wrapped in the
// recording (libLinker/recording_backend.h).
IHidBackend& hidBackendFor(const std::string& path);
void setHidBackendOverride(IHidBackend* backend);  // null restores the defaults

// True for paths of the simulated devices ("sim:…").
inline bool isSimPath(const std::string& path) { return path.rfind("sim:", 0) == 0; }

// True for paths that replay a recorded capture ("replay:FILE", sim/replay_backend.h).
inline bool isReplayPath(const std::string& path) { return path.rfind("replay:", 0) == 0; }
