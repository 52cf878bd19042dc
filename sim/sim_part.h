#pragma once
// One part of a simulated product — the headset, an earbud, or the dongle — with what it reports
// and the flash it holds. Parts outlive reboots: the FOTA state and the flash survive them, the
// update session does not. Guarded by the owning SimDevice's mutex.

#include <cstdint>
#include <map>
#include <string>

#include "sim/sim_device_config.h"
#include "sim/sim_flash.h"
#include "sim/sim_frame.h"

struct SimPart {
    SimPart(SimRole r, const SimPartConfig& c, uint32_t flashBytes)
        : role(r),
          productName(c.productName),
          deviceType(c.deviceType),
          battery(c.battery),
          version(c.version),
          newVersion(c.newVersion),
          fotaState(c.fotaState),
          partition(c.partition),
          flashSize(flashBytes) {
        if (!c.initialImage.empty()) {
            flashOf(partition.storageType)
                .preload(partition.address, c.initialImage.data(), c.initialImage.size());
        }
    }

    // The flash behind one storage type; each type is its own address space.
    SimFlash& flashOf(uint8_t storageType) {
        return flash.try_emplace(storageType, flashSize).first->second;
    }

    // Forgets the update session, as a reboot does.
    void rebootSession() {
        fotaStarted = false;
        transactionStarted = false;
    }

    SimRole role;
    std::string productName;
    uint8_t deviceType;
    uint8_t battery;
    std::string version;
    std::string newVersion;
    uint16_t fotaState;
    SimPartition partition;
    uint32_t flashSize;
    std::map<uint8_t, SimFlash> flash;
    bool fotaStarted = false;
    bool transactionStarted = false;
};
