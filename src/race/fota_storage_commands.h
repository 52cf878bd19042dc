#pragma once
// Commands of a single-device update (also reused for the partner, relay-wrapped, and by the
// custom-partition programming): partition inquiry, start, erase status, erase, program,
// digests, integrity, state, commit, cancel, ping, the stop answers to a device's cancel
// request, and the MCU commit and state query.
//
// Every constructor applies the command's settings: mRaceType race::kTypeCommand, mTimeoutMs 4000,
// mChannelFlag race::kChannelFlagFota (exceptions noted per class), mCmdRecipient = the context's
// recipient mode at construction, and the default mName shown. The creating task sets mName and the
// fields, may change mChannelFlag / mCmdRecipient, and calls buildPayload() once (it fills mPayload
// and frames the packet).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "race/base_race_packet.h"
#include "race/flash_rules.h"

// Steps shared by these commands and their pair versions (race/dual_fota_commands.h).
namespace zorvel {

// The settings every update command starts from: mRaceType race::kTypeCommand, mTimeoutMs 4000,
// channel flag race::kChannelFlagFota and mCmdRecipient = the context's recipient mode, with the
// command's id, answer type and default name.
void applyFotaDefaults(BaseRacePacket& cmd, uint16_t id, uint8_t respType, const char* name);

// The common answer check of a command that reads nothing from its answer; any failure is
// recorded as failCode.
bool checkAnswerOrRecord(BaseFotaRacePacket& cmd, const std::vector<uint8_t>& packet,
                         uint32_t failCode);

// Logs a partition an inquiry reported: who + "storageType: ", who + "partitionAddress : " and
// who + "partitionLength: " (who is empty for a single device, "agent " or "partner ").
void logPartition(const BaseRacePacket& cmd, const std::string& who, uint8_t storageType,
                  uint32_t address, uint32_t length);

// An image an inquiry checks against its partition. side names it in the log lines: "right"
// for the agent's (or a single device's), "left" for the partner's; role selects the image
// (0 the agent's or a single device's, 1 the partner's).
struct ImageFit {
    const char* side;
    uint8_t role;
    uint32_t partitionLength;
    uint32_t partitionAddress = 0;
};

// Logs each image's file size as the owner reports it (race/race_context.h: a file that does not
// open counts as 0), then each size rounded up to the page size, and refuses the first image
// whose partition is unusable (checkPartitionFit): "<Side> Bin File Size is too large" and
// ResultCode::FOTA_BIN_FILE_SIZE_TOO_LARGE when only the image is too large, "<Side> partition
// unusable: " + the reason and ResultCode::WRONG_PARTITION_ADDR for a partition no image can use;
// mCmdStatus false either way. An exception on the way logs its text and records
// ResultCode::EXCEPTION. True when every image fits.
bool imagesFitPartitions(BaseRacePacket& cmd, const std::vector<ImageFit>& images);

// False, logging what + " check fail. sendAddr=" + hex of sent + ", respAddr=" + hex of
// answered, when an answer echoes another address than the one sent.
bool addressEchoed(const BaseRacePacket& cmd, const std::string& what, uint32_t sent,
                   uint32_t answered);

// Adds the count answer bytes from offset as the command's result; false (length code) when the
// answer is shorter.
bool addAnswerBytes(BaseRacePacket& cmd, size_t offset, size_t count);

// The request of both range queries: mStorageType, mRole, mAddress (LE), mQueryLength (LE).
class StorageRangeQuery : public BaseFotaRacePacket {
  public:
    void buildPayload();

    uint8_t mRole = 0;
    uint8_t mStorageType = 0;
    uint32_t mAddress = 0;
    uint32_t mQueryLength = 0;

  protected:
    // The answer's range address (index 9) must be mAddress; logs "partitionAddress: " first.
    bool answeredAddressMatches(uint32_t address) const;
    // Logs the answered range length and the pages it spans; returns that page count.
    uint32_t logRangeLength(uint32_t length) const;
};

}  // namespace zorvel

// Erase bitmap of one queried range. mBytes holds the bitmap; it is copied into the field of
// the answered role as well. mBitCount: the pages the range spans (its length / page size),
// which the task adds to the role's erased total.
class EraseStatusResult : public RaceBaseResult {
  public:
    std::vector<uint8_t> mAgentEraseBits;
    std::vector<uint8_t> mPartnerEraseBits;
    uint8_t mRole = 0;
    uint32_t mBitCount = 0;
};

// Digest of one queried range as the device computed it. mBytes stays empty.
class GetStoragePartitionSHA256Result : public RaceBaseResult {
  public:
    uint32_t mAddress = 0;
    std::array<uint8_t, 32> mDigest{};
    uint8_t mRole = 0;
};

// race::kIdFotaInquiry, answer race::kTypeResponse, channel flag 0x00, "INQUIRY_FOTA". Refuses
// an image (role 0) too large for the partition (ResultCode::FOTA_BIN_FILE_SIZE_TOO_LARGE).
// The decoded partition goes to the owner (RaceContext::onPartitionsInquired) before the image
// check, so it is kept even when the image is refused. No result.
class RaceFotaInquiry : public BaseFotaRacePacket {
  public:
    RaceFotaInquiry();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdCheckIntegrity, answer race::kTypeIndication, "CHECK_INTEGRITY". Payload 0x01,
// mRecipient, the storage type of the agent (mRecipient 0) or partner. Result: the answered
// recipient byte.
class RaceCheckIntegrity : public BaseFotaRacePacket {
  public:
    RaceCheckIntegrity();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint8_t mRecipient = 0;
};

// race::kIdCommit, answer race::kTypeResponse, "COMMIT". Any failed check records
// ResultCode::COMMIT_FAIL.
class RaceCommit : public BaseFotaRacePacket {
  public:
    RaceCommit();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdCancel, answer race::kTypeResponse, "CANCEL". Any failed check records
// ResultCode::DEVICE_CANCELLED.
class RaceCancel : public BaseFotaRacePacket {
  public:
    RaceCancel();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint8_t mRecipient = 0;
    uint32_t mReason = 0;  // only the low byte is sent
};

// race::kIdQueryState, answer race::kTypeResponse, "QUERY_FOTA_STATE". Result: the two state bytes
// (LE).
class RaceFotaQueryState : public BaseFotaRacePacket {
  public:
    RaceFotaQueryState();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdWriteState, answer race::kTypeResponse, "WRITE_STATE". Payload mState (LE).
class RaceWriteState : public BaseFotaRacePacket {
  public:
    RaceWriteState();
    void buildPayload();

    uint16_t mState = 0;
};

// race::kIdFotaStart, answer race::kTypeIndication, "START_FOTA". Payload 0x01 (0x03 when
// mRecipient is non-zero: agent and partner), then the low byte of the context's update mode.
class RaceFotaStart : public BaseFotaRacePacket {
  public:
    RaceFotaStart();
    void buildPayload();

    uint8_t mRecipient = 0;
};

// race::kIdStartTransaction, answer race::kTypeResponse, channel flag 0x00, "START_TRANSACTION". No
// payload.
class RaceStartTransaction : public BaseFotaRacePacket {
  public:
    RaceStartTransaction();
    void buildPayload();
};

// race::kIdFotaPing, answer race::kTypeIndication, "FOTA_PING". Payload 0x01, mRecipient.
class RaceFotaPing : public BaseFotaRacePacket {
  public:
    RaceFotaPing();
    void buildPayload();

    uint8_t mRecipient = 0;
};

// Answer race::kIdCancel to a device's cancel request, sent as a response (race::kTypeResponse),
// recipient LOCAL, "FOTA_STOP". Payload 0x00. Nothing comes back.
class RaceStop : public BaseFotaRacePacket {
  public:
    RaceStop();
    void buildPayload();
};

// Indication race::kIdCancel (race::kTypeIndication) following RaceStop, recipient LOCAL,
// "FOTA_STOP_IND". Payload: the three bytes that followed the id in the device's cancel request, in
// order.
class RaceStopInd : public BaseFotaRacePacket {
  public:
    RaceStopInd();
    void buildPayload();

    uint8_t mRequestByte0 = 0;
    uint8_t mRequestByte1 = 0;
    uint8_t mRequestByte2 = 0;
};

// race::kIdPartitionEraseStatus, answer race::kTypeIndication. Payload mStorageType, mRole,
// mAddress, mQueryLength. The answered range address and role must match. Adds length / pageSize to
// FotaSettings.agentErasedTotal (role 0) or partnerErasedTotal (role 1). Result: EraseStatusResult.
class RaceStorageGetPartitionErasedStatus : public zorvel::StorageRangeQuery {
  public:
    RaceStorageGetPartitionErasedStatus();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdPartitionErase, answer race::kTypeIndication, timeout 9000. Payload mStorageType,
// mEraseLength, mEraseAddr; the echoed address must equal mEraseAddr. No result.
class RaceDiffFlashPartitionEraseStorage : public BaseFotaRacePacket {
  public:
    RaceDiffFlashPartitionEraseStorage();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint32_t mEraseAddr = 0;
    uint32_t mEraseLength = 0;
    uint8_t mStorageType = 0;
};

// race::kIdPageProgram, answer race::kTypeResponse. Payload mStorageType, the chunk count, the
// chunks (261 bytes each); buildPayload sets mChunkCount to mChunks.size(). The first programmed
// address of the answer must equal mFirstChunkAddr. No result.
class RaceStoragePageProgram : public BaseFotaRacePacket {
  public:
    RaceStoragePageProgram();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint32_t mFirstChunkAddr = 0;
    uint8_t mStorageType = 0;
    uint8_t mChunkCount = 0;
    std::vector<ProgramChunk> mChunks;
};

// race::kIdPartitionSha256, answer race::kTypeIndication. Payload mStorageType, mRole, mAddress,
// mQueryLength; the answered range address must equal mAddress. Result:
// GetStoragePartitionSHA256Result.
class RaceGetStoragePartitionSHA256 : public zorvel::StorageRangeQuery {
  public:
    RaceGetStoragePartitionSHA256();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdMcuFwCommit, answer race::kTypeResponse, channel flag 0x00, "RaceMcuFwCommit". Payload:
// race::kMcuCommitConfirm twice, without which the device does not commit.
class RaceMcuFwCommit : public BaseFotaRacePacket {
  public:
    RaceMcuFwCommit();
    void buildPayload();
};

// race::kIdMcuUpdateState, answer race::kTypeResponse, channel flag 0x00, "GetMcuUpdateState".
// Payload 00 00. The MCU state sits where the status byte would be, so a non-zero state does not
// refuse the answer: any state byte is accepted (0 done, 1 busy, others failed). Result: the state
// byte.
class RaceMcuUpdateState : public BaseFotaRacePacket {
  public:
    RaceMcuUpdateState();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};
