/*
 * Runs update steps that address agent and partner in one exchange: inquiry, start, state query
 * and write, erase, and commit. Constructors take shared settings from applyFotaDefaults(), and
 * where a request or answer holds data for both sides, the agent's comes first. Parsers that
 * dereference ByteReader results directly call respHasBytes() beforehand. The inquiry also passes
 * what it learned to the context, while the erase compares the answered addresses with those it
 * sent.
 */
#include "race/dual_fota_commands.h"

#include <string>

#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/fota_storage_commands.h"
#include "race/race_context.h"
#include "race/race_wire.h"
#include "race/result_code.h"

using zorvel::applyFotaDefaults;
using zorvel::hexAddress;

DualRaceFotaInquiry::DualRaceFotaInquiry() {
    applyFotaDefaults(*this, race::kIdDualFotaInquiry, race::kTypeIndication, "INQUIRY_FOTA");
    // Set after the shared defaults, so this value stands whatever they assign.
    mChannelFlag = 0x00;
}

void DualRaceFotaInquiry::buildPayload() {
    mPayload = {0x00};
    genRawRacePacket();
}

bool DualRaceFotaInquiry::respParser(const std::vector<uint8_t>& packet) {
    namespace at = race::inquiry;
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    // This one test covers the unconditional dereferences below; without it a short frame would
    // dereference an empty optional. Reading a further field means checking that kDualAnswerSize
    // still reaches it.
    if (!respHasBytes(at::kDualAnswerSize)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t partitionId = *in.u8(at::kPartitionId);
    const auto record = [&in](size_t from) {
        PartitionInfo p;
        p.storageType = *in.u8(from + at::kStorageType);
        p.address = *in.le32(from + at::kAddress);
        p.length = *in.le32(from + at::kLength);
        return p;
    };
    const PartitionInfo agent = record(at::kFirstPartition);
    // The partner's record follows the agent's directly, so the same field offsets apply one
    // record size further on.
    const PartitionInfo partner = record(at::kFirstPartition + at::kRecordSize);
    log("partition ID: " + std::to_string(partitionId));
    zorvel::logPartition(*this, "agent ", agent.storageType, agent.address, agent.length);
    zorvel::logPartition(*this, "partner ", partner.storageType, partner.address, partner.length);

    // Address 0 is accepted for storage type 1 only: an agent record with type 0 and address 0
    // ends in WRONG_PARTITION_ADDR.
    if (agent.storageType != 1 && agent.address == 0) {
        mErrorCode = ResultCode::WRONG_PARTITION_ADDR;
        return false;
    }
    // The context is told before the fit check, so it has the partitions even when that check
    // fails. The partner pointer refers to a local and is valid only during the call.
    context().onPartitionsInquired(agent, &partner);
    return zorvel::imagesFitPartitions(*this, {{"right", 0, agent.length, agent.address},
                                               {"left", 1, partner.length, partner.address}});
}

DualRaceStartTransaction::DualRaceStartTransaction() {
    applyFotaDefaults(*this, race::kIdDualStartTransaction, race::kTypeIndication,
                      "START_TRANSACTION");
}

void DualRaceStartTransaction::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

// Expects kTypeResponse, unlike the other commands here, which wait for an indication.
DualRaceCommit::DualRaceCommit() {
    applyFotaDefaults(*this, race::kIdDualCommit, race::kTypeResponse, "COMMIT");
}

void DualRaceCommit::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool DualRaceCommit::respParser(const std::vector<uint8_t>& packet) {
    return zorvel::checkAnswerOrRecord(*this, packet, ResultCode::COMMIT_FAIL);
}

DualRaceQueryState::DualRaceQueryState() {
    applyFotaDefaults(*this, race::kIdDualQueryState, race::kTypeIndication, "QUERY_FOTA_STATE");
}

void DualRaceQueryState::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool DualRaceQueryState::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    // Four bytes match the size of the two 16-bit states that DualRaceWriteState sends.
    return zorvel::addAnswerBytes(*this, race::kStateAnswer, 4);
}

DualRaceWriteState::DualRaceWriteState() {
    applyFotaDefaults(*this, race::kIdDualWriteState, race::kTypeIndication, "WRITE_STATE");
}

void DualRaceWriteState::buildPayload() {
    mPayload.clear();
    // One mState serves both sides: 0x0123 goes out as 23 01 23 01.
    race::putLe16(mPayload, mState);  // agent
    race::putLe16(mPayload, mState);  // partner
    genRawRacePacket();
}

DualRaceDiffFlashPartitionErase::DualRaceDiffFlashPartitionErase() {
    applyFotaDefaults(*this, race::kIdDualPartitionErase, race::kTypeIndication,
                      "PARTITION_ERASE_STORAGE_");
    mTimeoutMs = 9000;
}

void DualRaceDiffFlashPartitionErase::buildPayload() {
    // Each side takes 9 bytes, with the length ahead of the address, so the payload is 18 bytes
    // and the frame's length field reads 20.
    mPayload = {mAgentStorageType};
    race::putLe32(mPayload, mAgentEraseLength);
    race::putLe32(mPayload, mAgentEraseAddr);
    mPayload.push_back(mPartnerStorageType);
    race::putLe32(mPayload, mPartnerEraseLength);
    race::putLe32(mPayload, mPartnerEraseAddr);
    genRawRacePacket();
}

bool DualRaceDiffFlashPartitionErase::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(race::erase::kDualAnswerSize)) return false;
    const ByteReader in(mRespPacket);
    const uint32_t agentAddress = *in.le32(race::erase::kAddress);
    const uint32_t partnerAddress = *in.le32(race::erase::kPartnerAddress);
    log("agentEraseAddr: " + hexAddress(agentAddress));
    log("partnerEraseAddr: " + hexAddress(partnerAddress));
    // The agent is compared first, and a mismatch there skips the partner's comparison. The
    // requested addresses must stay unchanged until the answer arrives.
    return zorvel::addressEchoed(*this, "agent erase address", mAgentEraseAddr, agentAddress) &&
           zorvel::addressEchoed(*this, "partner erase address", mPartnerEraseAddr, partnerAddress);
}

std::shared_ptr<DualRaceQueryState> makeDualRaceQueryState() {
    return std::make_shared<DualRaceQueryState>();
}
