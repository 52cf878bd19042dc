/*
 * Lists the host's HID interfaces through hidapi and copies each selected one into the caller's
 * vector. Strings are reduced to printable ASCII on the way, and the USB port is looked up from
 * the device path.
 */
#include <hidapi/hidapi.h>

#include <set>

#include "device_inventory.h"
#include "libLinker/hidraw_usb_port.h"
#include "race/race_wire.h"

namespace zfota {

namespace {
std::string narrow(const wchar_t* w) {
    // A null string from hidapi becomes an empty one.
    if (!w) return {};
    std::string out;
    for (; *w; ++w) {
        // Device strings are shown as-is in their ASCII part; anything else becomes '?'.
        out += (*w >= 0x20 && *w < 0x7F) ? static_cast<char>(*w) : '?';
    }
    return out;
}
}  // namespace

bool attachedHidInterfaces(bool all, std::optional<uint16_t> vid, std::optional<uint16_t> pid,
                           std::vector<AttachedDevice>& out, std::string& why) {
    if (hid_init() != 0) {
        why = "cannot start HID enumeration (hidapi)";
        return false;
    }
    // Zero matches any ID in hidapi, so an unset filter selects everything. A null list simply
    // skips the loop, and the function still returns true.
    hid_device_info* devices = hid_enumerate(vid.value_or(0), pid.value_or(0));
    std::set<std::string> seen;
    for (hid_device_info* d = devices; d; d = d->next) {
        if (!all && d->usage_page != race::kHidVendorUsagePage) continue;
        const std::string path = d->path ? d->path : "";
        // hidraw lists an interface once per usage; `all` keeps every usage.
        if (!all && !seen.insert(path).second) continue;
        AttachedDevice a;
        a.path = path;
        a.vendorId = d->vendor_id;
        a.productId = d->product_id;
        a.serial = narrow(d->serial_number);
        a.product = narrow(d->product_string);
        a.manufacturer = narrow(d->manufacturer_string);
        a.usagePage = d->usage_page;
        a.usage = d->usage;
        a.interfaceNumber = d->interface_number;
        a.usbPort = zorvel::usbPortOfHidraw(path);
        out.push_back(std::move(a));
    }
    // Safe to free here because every kept string was copied into its own std::string.
    hid_free_enumeration(devices);
    hid_exit();

    return true;
}

const char* hidInventoryNote() { return nullptr; }

}  // namespace zfota
