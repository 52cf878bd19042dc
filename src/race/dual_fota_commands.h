#pragma once
// Pair versions of the update commands: sent to the agent (never relay-wrapped), which acts on
// itself and its partner and answers for both.
//
// Every constructor applies the command's settings (id, types, timeout, channel flag, default
// mName) and the recipient mode of race/race_context.h. The creating task sets mName, the
// fields, possibly mChannelFlag, and calls buildPayload() once.

#include <cstdint>
#include <memory>
#include <vector>

#include "race/base_race_packet.h"

// race::kIdDualFotaInquiry, answer race::kTypeIndication, channel flag 0x00, "INQUIRY_FOTA".
// Payload 0x00. Refuses an agent ("right") or partner ("left") image too large for its
// partition (ResultCode::FOTA_BIN_FILE_SIZE_TOO_LARGE) and an agent partition at address 0
// outside storage type 1 (ResultCode::WRONG_PARTITION_ADDR); both decoded partitions go to the
// owner (RaceContext::onPartitionsInquired) after that check and before the image check. No
// result.
class DualRaceFotaInquiry : public BaseFotaRacePacket {
  public:
    DualRaceFotaInquiry();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdDualStartTransaction, answer race::kTypeIndication, "START_TRANSACTION". No payload.
class DualRaceStartTransaction : public BaseFotaRacePacket {
  public:
    DualRaceStartTransaction();
    void buildPayload();
};

// race::kIdDualCommit, answer race::kTypeResponse, "COMMIT". Any failed check records
// ResultCode::COMMIT_FAIL.
class DualRaceCommit : public BaseFotaRacePacket {
  public:
    DualRaceCommit();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdDualQueryState, answer race::kTypeIndication, "QUERY_FOTA_STATE", channel flag
// race::kChannelFlagFota by default (the information tasks set 0x00). Result: four bytes, agent
// state (LE) then partner state (LE).
class DualRaceQueryState : public BaseFotaRacePacket {
  public:
    DualRaceQueryState();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdDualWriteState, answer race::kTypeIndication, "WRITE_STATE". Payload mState twice
// (agent, then partner).
class DualRaceWriteState : public BaseFotaRacePacket {
  public:
    DualRaceWriteState();
    void buildPayload();

    uint16_t mState = 0;
};

// race::kIdDualPartitionErase, answer race::kTypeIndication, timeout 9000. Two erase records
// (storage type, length, address), agent first; both echoed addresses must equal the ones sent. No
// result. The task names it "PARTITION_ERASE_STORAGE_" + hex agent address + "_" + hex partner
// address.
class DualRaceDiffFlashPartitionErase : public BaseFotaRacePacket {
  public:
    DualRaceDiffFlashPartitionErase();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint8_t mAgentStorageType = 1;
    uint32_t mAgentEraseAddr = 0;
    uint32_t mAgentEraseLength = 0;
    uint8_t mPartnerStorageType = 1;
    uint32_t mPartnerEraseAddr = 0;
    uint32_t mPartnerEraseLength = 0;
};

// The one construction step of DualRaceQueryState (id, types, timeout); creators add name,
// channel flag and recipient, then call buildPayload().
std::shared_ptr<DualRaceQueryState> makeDualRaceQueryState();
