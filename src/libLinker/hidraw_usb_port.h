#pragma once
// The USB port behind a Linux hidraw node, read from sysfs: the name of the nearest USB device
// above the node's HID device ("1-4.2"). It survives the device's re-enumeration after a reboot,
// which the node number does not. Header-only so that the tool's device list shows the same.

#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <string>

namespace zorvel {

// A USB device's sysfs name: bus, '-', then the port chain ("1-4", "3-1.2.4").
inline bool isUsbDeviceName(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i == dash) continue;
        if (std::isdigit(static_cast<unsigned char>(c))) continue;
        if (c == '.' && i > dash + 1 && name[i - 1] != '.' && i + 1 < name.size()) continue;
        return false;
    }
    return true;
}

// The USB port of a hidraw node: the nearest USB device above the node's HID device in sysfs.
inline std::string usbPortOfHidraw(const std::string& path) {
    const std::string prefix = "/dev/";
    if (path.rfind(prefix + "hidraw", 0) != 0) return {};
    const std::string link = "/sys/class/hidraw/" + path.substr(prefix.size()) + "/device";
    char resolved[PATH_MAX];
    if (!realpath(link.c_str(), resolved)) return {};
    std::string dir = resolved;
    while (!dir.empty()) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) break;
        const std::string name = dir.substr(slash + 1);
        if (isUsbDeviceName(name)) return name;
        dir.resize(slash);
    }
    return {};
}

}  // namespace zorvel
