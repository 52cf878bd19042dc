#include "device_inventory.h"

namespace zfota {

// The attached products are not enumerated on Windows yet: `list` shows the simulated tray.
bool attachedHidInterfaces(bool, std::optional<uint16_t>, std::optional<uint16_t>,
                           std::vector<AttachedDevice>&, std::string&) {
    return true;
}

const char* hidInventoryNote() {
    return "attached HID devices are not listed on Windows: only the simulated tray's devices "
           "(--sim-tray)";
}

}  // namespace zfota
