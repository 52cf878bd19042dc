#pragma once
// What the device-information tasks learn about the device, and the connected device type the
// application set: one record, owned by the SDK object and handed to every control (and through
// it to the tasks) when the control is built. Written on the receive thread and by the
// exports, read anywhere: each fact is an atomic of its own.

#include <atomic>
#include <cstdint>

struct DeviceFacts {
    std::atomic<int32_t> connectedDeviceType{-1};
    std::atomic<bool> agentChannel{false};
    std::atomic<bool> partnerExisting{false};
    std::atomic<int32_t> deviceType{-1};
    // Relay destination of every frame wrapped for the partner (the partner-existence query).
    std::atomic<uint8_t> relayDstType{0};
    std::atomic<uint8_t> relayDstId{0};
    std::atomic<int32_t> productCategory{6};
};
