// The production HID backend: a thin layer over hidapi (hidraw).

#include <hidapi/hidapi.h>

#ifdef __linux__
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <mutex>

#include "libLinker/hid_backend.h"
#include "libLinker/hidraw_node.h"
#include "libLinker/hidraw_usb_port.h"
#include "libLinker/log/log_enqueue_holder.h"

namespace {

// Takes each wchar_t as one code point and writes one to four bytes: U+00E9 becomes C3 A9, U+20AC
// becomes E2 82 AC. A null pointer gives an empty string, so optional hidapi strings can be passed
// directly.
std::string toUtf8(const wchar_t* w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) {
        // Going through the unsigned type of the same width prevents sign extension where wchar_t
        // is narrower than 32 bits.
        const auto c = static_cast<uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*w));
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// hidapi's hidraw open takes any path it can open and then trusts it to be a hidraw node; a
// regular file or another device (/dev/null) makes it crash. Only a character device that the
// kernel lists in /sys/class/hidraw is handed over: its sysfs entry names the same device number.
bool isHidrawNode(const std::string& path) {
#ifndef __linux__
    (void)path;
    // There is no sysfs to ask here, so the decision is left to hid_open_path.
    return true;
#else
    // The namespace must stay in the call: unqualified, the name would mean this function and
    // recurse without end.
    return zorvel::isHidrawNode(path);
#endif
}

// Several threads may arrive here first; one runs hid_init and the others wait until it has
// finished.
void ensureInit() {
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

// Owns the hidapi handle and closes it on destruction, so no transfer may still be running on it
// then.
class HidapiDevice : public IHidDevice {
  public:
    explicit HidapiDevice(hid_device* dev) : mDev(dev) {}
    ~HidapiDevice() override { hid_close(mDev); }

    // buf[0] must hold the wanted report ID on entry, as hidapi expects.
    int getInputReport(uint8_t* buf, size_t length) override {
        errno = 0;
        const int n = hid_get_input_report(mDev, buf, length);
        // errno was cleared before the call, so an older error cannot show up here. A failure that
        // sets no errno becomes EIO, so lastError() is nonzero after each failed transfer and 0
        // after a successful one.
        mLastError = n < 0 ? (errno ? errno : EIO) : 0;
        return n;
    }
    int sendOutputReport(const uint8_t* buf, size_t length) override {
        errno = 0;
        const int n = hid_write(mDev, buf, length);
        mLastError = n < 0 ? (errno ? errno : EIO) : 0;
        return n;
    }
    // On failure utf8 keeps its old content and lastError() is not updated.
    bool serialNumber(std::string& utf8) override {
        wchar_t buf[256] = {0};  // 510 bytes of UTF-16 on the other platform
        // Passing 255 leaves the last of the 256 zeroed elements untouched, so toUtf8 finds a
        // terminator.
        if (hid_get_serial_number_string(mDev, buf, 255) != 0) return false;
        utf8 = toUtf8(buf);
        return true;
    }
    int lastError() const override { return mLastError; }

  private:
    hid_device* mDev;
    int mLastError = 0;
};

class HidapiBackend : public IHidBackend {
  public:
    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        ensureInit();
        std::vector<HidDeviceInfo> list;
        // An ID of 0 matches any vendor or product. A null result skips the loop and yields an
        // empty list.
        hid_device_info* devs = hid_enumerate(vendorId, productId);
        for (hid_device_info* d = devs; d; d = d->next) {
            HidDeviceInfo info;
            info.path = d->path ? d->path : "";
            info.vendorId = d->vendor_id;
            info.productId = d->product_id;
            // Kept apart because a missing serial and an empty one both end up as an empty string
            // in info.serial.
            info.hasSerial = d->serial_number != nullptr;
            info.serial = toUtf8(d->serial_number);
            info.usagePage = d->usage_page;
            info.usage = d->usage;
            info.interfaceNumber = d->interface_number;
            info.manufacturer = toUtf8(d->manufacturer_string);
            info.product = toUtf8(d->product_string);
            info.usbPort = zorvel::usbPortOfHidraw(info.path);
            list.push_back(std::move(info));
        }
        // Frees the strings d pointed to; the entries in list hold their own copies.
        hid_free_enumeration(devs);
        return list;
    }
    // Null means either a refused path, which is logged, or a failed hidapi open, which is not
    // logged here. The node check must come before hid_open_path.
    std::unique_ptr<IHidDevice> open(const std::string& path) override {
        if (!isHidrawNode(path)) {
            LogEnqueueHolder::instance()->log(
                "HidController", "[UsbHidPhy] " + path + " is not a hidraw device: not opened");
            return nullptr;
        }
        ensureInit();
        hid_device* dev = hid_open_path(path.c_str());
        if (!dev) return nullptr;
        return std::make_unique<HidapiDevice>(dev);
    }
    std::string usbPortOf(const std::string& path) override {
        return zorvel::usbPortOfHidraw(path);
    }
};

}  // namespace

// Created on first use and never deleted, so the reference stays valid even while static objects
// are destroyed at exit.
IHidBackend& hidapiBackend() {
    static HidapiBackend* backend = new HidapiBackend();
    return *backend;
}
