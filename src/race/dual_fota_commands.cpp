#include "race/dual_fota_commands.h"

#include <string>

#include "api/fota_settings.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

using zorvel::applyFotaDefaults;
using zorvel::hexAddress;

DualRaceFotaInquiry::DualRaceFotaInquiry() {
    applyFotaDefaults(*this, race::kIdDualFotaInquiry, race::kTypeIndication, "INQUIRY_FOTA");
    mChannelFlag = 0x00;
}

void DualRaceFotaInquiry::buildPayload() {
    mPayload = {0x00};
    genRawRacePacket();
}

bool DualRaceFotaInquiry::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(26)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t partitionId = *in.u8(7);
    const uint8_t agentType = *in.u8(8);
    const uint32_t agentAddress = *in.le32(9);
    const uint32_t agentLength = *in.le32(13);
    const uint8_t partnerType = *in.u8(17);
    const uint32_t partnerAddress = *in.le32(18);
    const uint32_t partnerLength = *in.le32(22);
    log("partition ID: " + std::to_string(partitionId));
    zorvel::logPartition(*this, "agent ", agentType, agentAddress, agentLength);
    zorvel::logPartition(*this, "partner ", partnerType, partnerAddress, partnerLength);

    if (agentType != 1 && agentAddress == 0) {
        mErrorCode = ResultCode::WRONG_PARTITION_ADDR;
        return false;
    }

    FotaSettings& fs = fotaSettings();
    fs.agentPartitionAddress.store(agentAddress);
    fs.agentPartitionLength.store(agentLength);
    fs.agentStorageType.store(agentType);
    fs.partnerStorageType.store(partnerType);
    fs.partnerPartitionAddress.store(partnerAddress);
    fs.partnerPartitionLength.store(partnerLength);

    return zorvel::imagesFitPartitions(
        *this, {{"right", fs.agentBinPath, agentLength, agentAddress},
                {"left", fs.partnerBinPath, partnerLength, partnerAddress}});
}

DualRaceStartTransaction::DualRaceStartTransaction() {
    applyFotaDefaults(*this, race::kIdDualStartTransaction, race::kTypeIndication,
                      "START_TRANSACTION");
}

void DualRaceStartTransaction::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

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
    return zorvel::addAnswerBytes(*this, 7, 4);
}

DualRaceWriteState::DualRaceWriteState() {
    applyFotaDefaults(*this, race::kIdDualWriteState, race::kTypeIndication, "WRITE_STATE");
}

void DualRaceWriteState::buildPayload() {
    mPayload.clear();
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
    if (!respHasBytes(25)) return false;
    const ByteReader in(mRespPacket);
    const uint32_t agentAddress = *in.le32(12);
    const uint32_t partnerAddress = *in.le32(21);
    log("agentEraseAddr: " + hexAddress(agentAddress));
    log("partnerEraseAddr: " + hexAddress(partnerAddress));
    return zorvel::addressEchoed(*this, "agent erase address", mAgentEraseAddr, agentAddress) &&
           zorvel::addressEchoed(*this, "partner erase address", mPartnerEraseAddr, partnerAddress);
}

std::shared_ptr<DualRaceQueryState> makeDualRaceQueryState() {
    return std::make_shared<DualRaceQueryState>();
}
