#pragma once
// The parameters of one device link, shared by the SDK object that creates them and the physical
// layer that reads them (and stores the serial number read from the device after an open).

#include <cstdint>
#include <string>
#include <utility>

#include "race/race_wire.h"

namespace LinkType {
enum : uint32_t { SPP = 0, GATT = 1, UART = 2, HID = 3, UNKNOWN = 4 };
}

// The name logged for a link type; "UNKNOWN-default" for values outside the table.
inline const char* linkTypeName(uint32_t linkType) {
    switch (linkType) {
        case LinkType::SPP:
            return "SPP";
        case LinkType::GATT:
            return "GATT";
        case LinkType::UART:
            return "UART";
        case LinkType::HID:
            return "HID";
        case LinkType::UNKNOWN:
            return "UNKNOWN";
        default:
            return "UNKNOWN-default";
    }
}

struct LinkParam {
    // Shortest data size per output report accepted; smaller values are raised to it.
    static constexpr uint32_t kMinMtu = 23;
    // The device path that means: search by vendor ID, product ID (and serial when given).
    static constexpr const char* kSearchPath = "test";

    LinkParam() : LinkParam(std::string(), LinkType::HID, race::kHidMtu, 0, 0, {}, {}) {}
    LinkParam(std::string name_, uint32_t linkType_, uint32_t mtu_, uint16_t vendorId_,
              uint16_t productId_, std::string serial_, std::string devicePath_)
        : name(std::move(name_)),
          linkType(linkType_),
          mtu(mtu_ < kMinMtu ? kMinMtu : mtu_),
          vendorId(vendorId_),
          productId(productId_),
          serial(std::move(serial_)),
          devicePath(std::move(devicePath_)) {}

    std::string name;
    uint32_t linkType;
    uint32_t mtu;  // data bytes per output report (59 for HID)
    uint16_t vendorId;
    uint16_t productId;
    std::string serial;  // UTF-8; filled from the device after a successful open
    std::string devicePath;
};
