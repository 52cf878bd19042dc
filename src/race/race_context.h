#pragma once
// What the commands take from the work they belong to while they are built and while their
// answers are checked. The commands never reach for settings themselves: the SDK object installs
// one source over the update settings and its relay destination (made by fota/fota_settings.cpp,
// which installs one without a relay destination until then); a command used on its own (a
// test, a fuzz target) sees the defaults below, which are the settings' initial values.

#include <cstdint>
#include <string>

class BaseRacePacket;

// One partition as an inquiry reports it.
struct PartitionInfo {
    uint8_t storageType = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

class RaceContext {
  public:
    virtual ~RaceContext() = default;

    // Recipient mode (RecipientMode) an update command starts with.
    virtual uint32_t recipientMode() const { return 0; }
    // Destination of the relay frame that wraps a command for the partner.
    virtual uint8_t relayDstType() const { return 0; }
    virtual uint8_t relayDstId() const { return 0; }
    // Flash page size of the partitions (0 is taken as 4096 by the readers).
    virtual uint32_t pageSize() const { return 4096; }
    // Update mode asked for (FotaMode: 0 adaptive) as the start command carries it.
    virtual int32_t dfuMode() const { return 1; }
    // Storage type of the agent's (role 0) or the partner's partition.
    virtual uint8_t storageType(uint8_t role) const { return 0xFF; }
    // Lowest battery level an update accepts.
    virtual uint32_t batteryThreshold() const { return 50; }
    // Size in bytes of the agent's (role 0) or the partner's image file, 0 when it cannot be
    // opened; its owner reads the file.
    virtual uint64_t imageSize(uint8_t role) const { return 0; }

    // In the adaptive mode bit 7 of an update answer's status byte is a pacing hint, not part
    // of the status: the check strips it and hands it here (busy or not) for the owner to
    // apply, logging under cmd's tag.
    virtual bool adaptivePacing() const { return false; }
    virtual void onPacingHint(const BaseRacePacket& cmd, bool busy) const {}

    // An inquiry decoded the update partition (partner null for a single device); the owner
    // keeps it for the tasks that follow. Called before the images are checked against it.
    virtual void onPartitionsInquired(const PartitionInfo& agent,
                                      const PartitionInfo* partner) const {}
};

namespace race {
// The installed source, or the defaults.
const RaceContext& context();
// Installs source (null: the defaults again); it must live as long as commands are used.
void installContext(const RaceContext* source);
}  // namespace race
