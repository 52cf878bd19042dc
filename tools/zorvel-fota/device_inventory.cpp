/*
 * Builds the device list by appending host HID interfaces and then simulated tray entries to one
 * vector. A failed host enumeration ends the call before the tray is read.
 */
#include "device_inventory.h"

#include "race/race_wire.h"
#include "sim_tray.h"

namespace zfota {

bool attachedDevices(bool all, std::optional<uint16_t> vid, std::optional<uint16_t> pid,
                     const std::string& simTray, std::vector<AttachedDevice>& out,
                     std::string& why) {
    if (!attachedHidInterfaces(all, vid, pid, out, why)) return false;
    if (simTray.empty()) return true;
    std::vector<TrayDevice> tray;
    if (!readSimTray(simTray, tray, why)) return false;
    for (size_t i = 0; i < tray.size(); ++i) {
        AttachedDevice a;
        a.path = tray[i].path;
        a.serial = tray[i].serial;
        // For "sim:headset?battery=80", '?' is at 11, so 7 characters from 4 give "headset";
        // without '?', the huge count takes the rest.
        a.product = "simulated " + tray[i].path.substr(4, tray[i].path.find('?') - 4);
        a.manufacturer = "Simulated device";
        a.usagePage = race::kHidVendorUsagePage;
        a.usage = 1;
        a.interfaceNumber = 0;
        a.usbPort = "tray:" + std::to_string(i + 1);
        a.simulated = true;
        a.invalid = tray[i].invalid;
        out.push_back(std::move(a));
    }
    return true;
}

}  // namespace zfota
