// list: the attached HID interfaces (hidapi), a simulated tray's devices, and the simulated
// devices the library offers.

#include <cstdio>
#include <cwchar>
#include <string>

#include "command_result.h"
#include "commands.h"
#include "console.h"
#include "device_inventory.h"
#include "race/race_wire.h"
#include "tool_platform.h"

namespace zfota {

namespace {
// Four lower-case digits with leading zeros, so 0x12 gives "0012". The mask keeps the value to
// four digits, which together with the terminator fit the buffer.
std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

const char* kSimulated[] = {"sim:headset", "sim:dongle", "sim:earbuds", "sim:dongle-earbuds"};

// One device line of `list --json`: the stable fields, null where nothing is known.
JsonWriter deviceObject(const AttachedDevice& d, bool model) {
    JsonWriter j;
    j.field("type", "device").field("path", d.path);
    if (model) {
        // A model of the simulator: the IDs, serial number and port come with the path's knobs.
        j.null("vid").null("pid").null("serial");
    } else {
        j.field("vid", static_cast<int>(d.vendorId))
            .field("pid", static_cast<int>(d.productId))
            .field("serial", d.serial);
    }
    j.field("product", d.product)
        .field("manufacturer", d.manufacturer)
        .field("usage_page", static_cast<int>(d.usagePage))
        .field("usage", static_cast<int>(d.usage))
        .field("interface", d.interfaceNumber);
    if (model)
        j.null("usb_port");
    else
        j.field("usb_port", d.usbPort);
    j.field("simulated", d.simulated);
    return j;
}
}  // namespace

int runList(bool all, const std::string& simTray, Console& console) {
    std::vector<AttachedDevice> devices;
    std::string why;
    if (!attachedDevices(all, std::nullopt, std::nullopt, simTray, devices, why))
        return finishWithFailure(console, "list",
                                 {simTray.empty() ? ExitCode::Failure : ExitCode::BadInput, why});
    if (const char* note = hidInventoryNote()) console.note(note);
    int shown = 0;
    for (const AttachedDevice& d : devices) {
        // A tray entry that names no simulated device is no device: say why it is skipped.
        if (!d.invalid.empty()) {
            if (console.json()) {
                JsonWriter j;
                j.field("path", d.path).field("usb_port", d.usbPort).field("invalid", d.invalid);
                console.emit(j);
            } else {
                console.warning("invalid tray entry " + d.usbPort + " (" + d.path +
                                "): " + d.invalid);
            }
            continue;
        }
        ++shown;
        if (console.json()) {
            // Field names are part of the tool's interface (documented in the man page).
            console.emit(deviceObject(d, false));
        } else {
            console.line(d.path + "  " + hex4(d.vendorId) + ":" + hex4(d.productId) + "  serial " +
                         (d.serial.empty() ? "-" : d.serial) + "  \"" + d.product + "\"" +
                         "  usage page 0x" + hex4(d.usagePage) + ", interface " +
                         std::to_string(d.interfaceNumber) + ", port " +
                         (d.usbPort.empty() ? "-" : d.usbPort));
        }
    }

    // The simulated models only where the library can open them: an install without the
    // simulator library would refuse every "sim:" path.
    const bool simulator = !simulatorLibraryFile().empty();
    if (!console.json()) {
        if (shown == 0)
            console.line(all ? "No HID interface found."
                             : "No HID interface with usage page 0xFF13 found (--all lists every "
                               "HID interface).");
        if (simulator) {
            console.line("");
            console.line("Simulated devices (no hardware needed), for --device:");
            for (const char* s : kSimulated) console.line(std::string("  ") + s);
            console.line(
                "  knobs follow a '?', e.g. sim:headset?battery=80 (see the simulator's README)");
        }
    } else {
        if (simulator)
            for (const char* s : kSimulated) {
                AttachedDevice d;
                d.path = s;
                d.product = std::string("simulated ") + (s + 4);
                d.manufacturer = "Simulated device";
                d.usagePage = race::kHidVendorUsagePage;
                d.usage = 1;
                d.interfaceNumber = 0;
                d.simulated = true;
                console.emit(deviceObject(d, true));
                ++shown;
            }
        JsonWriter r = resultObject("list", ExitCode::Ok);
        r.field("count", shown);
        console.emit(r);
    }
    return 0;
}

}  // namespace zfota
