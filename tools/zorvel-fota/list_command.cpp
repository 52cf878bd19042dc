// list: the attached HID interfaces (hidapi), and the simulated devices the library offers.

#include <hidapi/hidapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "command_result.h"
#include "commands.h"
#include "console.h"

namespace zfota {

namespace {
constexpr unsigned short kVendorUsagePage = 0xFF13;

std::string narrow(const wchar_t* w) {
    if (!w) return {};
    std::string out;
    for (; *w; ++w) {
        // Device strings are shown as-is in their ASCII part; anything else becomes '?'.
        out += (*w >= 0x20 && *w < 0x7F) ? static_cast<char>(*w) : '?';
    }
    return out;
}

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

const char* kSimulated[] = {"sim:headset", "sim:dongle", "sim:earbuds", "sim:dongle-earbuds"};
}  // namespace

int runList(bool all, Console& console) {
    if (hid_init() != 0)
        return finishWithFailure(console, "list",
                                 {ExitCode::Failure, "cannot start HID enumeration (hidapi)"});
    hid_device_info* devices = hid_enumerate(0, 0);
    int shown = 0;
    for (hid_device_info* d = devices; d; d = d->next) {
        if (!all && d->usage_page != kVendorUsagePage) continue;
        ++shown;
        const std::string serial = narrow(d->serial_number);
        const std::string product = narrow(d->product_string);
        const std::string maker = narrow(d->manufacturer_string);
        if (console.json()) {
            JsonWriter j;
            j.field("type", "device")
                .field("path", d->path ? d->path : "")
                .field("vid", static_cast<int>(d->vendor_id))
                .field("pid", static_cast<int>(d->product_id))
                .field("serial", serial)
                .field("product", product)
                .field("manufacturer", maker)
                .field("usage_page", static_cast<int>(d->usage_page))
                .field("usage", static_cast<int>(d->usage))
                .field("interface", d->interface_number)
                .field("simulated", false);
            console.emit(j);
        } else {
            console.line(std::string(d->path ? d->path : "?") + "  " + hex4(d->vendor_id) + ":" +
                         hex4(d->product_id) + "  serial " + (serial.empty() ? "-" : serial) +
                         "  \"" + product + "\"" + "  usage page 0x" + hex4(d->usage_page) +
                         ", interface " + std::to_string(d->interface_number));
        }
    }
    hid_free_enumeration(devices);
    hid_exit();

    if (!console.json()) {
        if (shown == 0)
            console.line(all ? "No HID interface found."
                             : "No HID interface with usage page 0xFF13 found (--all lists every "
                               "HID interface).");
        console.line("");
        console.line("Simulated devices (no hardware needed), for --device:");
        for (const char* s : kSimulated) console.line(std::string("  ") + s);
        console.line(
            "  knobs follow a '?', e.g. sim:headset?battery=80 (see the simulator's README)");
    } else {
        for (const char* s : kSimulated) {
            JsonWriter j;
            j.field("type", "device").field("path", s).field("simulated", true);
            console.emit(j);
        }
        JsonWriter r = resultObject("list", ExitCode::Ok);
        r.field("count", shown);
        console.emit(r);
    }
    return 0;
}

}  // namespace zfota
