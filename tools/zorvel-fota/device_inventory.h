#pragma once
// The product interfaces attached to this host (hidapi), and the devices of a simulated tray,
// as `list` shows them and `update --all` / `--serial` pick them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zfota {

struct AttachedDevice {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;
    std::string product;
    std::string manufacturer;
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    int interfaceNumber = -1;
    std::string usbPort;  // "1-4.2": stays when the node changes; "tray:N" for a tray device
    bool simulated = false;
    std::string invalid;  // a tray entry that names no simulated device: why, else empty
};

// Every HID interface (all = true) or only those of the products' usage page 0xFF13, of the
// given IDs (unset: any), each path once; then the tray's devices. False, with the reason, when
// enumeration cannot start or the tray file cannot be used.
bool attachedDevices(bool all, std::optional<uint16_t> vid, std::optional<uint16_t> pid,
                     const std::string& simTray, std::vector<AttachedDevice>& out,
                     std::string& why);

// The HID interfaces alone (device_inventory_posix.cpp: hidapi; device_inventory_windows.cpp:
// SetupAPI and the HID class driver), in the same selection as attachedDevices.
bool attachedHidInterfaces(bool all, std::optional<uint16_t> vid, std::optional<uint16_t> pid,
                           std::vector<AttachedDevice>& out, std::string& why);
// What `list` must add about the HID interfaces it shows, or null.
const char* hidInventoryNote();

}  // namespace zfota
