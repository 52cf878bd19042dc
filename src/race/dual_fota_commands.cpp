#include "race/dual_fota_commands.h"

#include <exception>
#include <fstream>
#include <string>

#include "api/fota_settings.h"
#include "fota/partition_model.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

using zorvel::hexAddress;

namespace {

void applyDualDefaults(BaseRacePacket& cmd, uint16_t id, uint8_t respType, const char* name) {
    cmd.mName = name;
    cmd.mRaceCmdId = id;
    cmd.mRaceType = race::kTypeCommand;
    cmd.mRespType = respType;
    cmd.mTimeoutMs = 4000;
    cmd.mChannelFlag = race::kChannelFlagFota;
    cmd.mCmdRecipient = static_cast<uint32_t>(fotaSettings().recipientMode.load());
}

// Length in bytes of an open image file (0 when it did not open).
uint64_t openFileSize(std::ifstream& file) {
    if (!file.is_open()) return 0;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

}  // namespace

DualRaceFotaInquiry::DualRaceFotaInquiry() {
    applyDualDefaults(*this, race::kIdDualFotaInquiry, race::kTypeIndication, "INQUIRY_FOTA");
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
    log("agent storageType: " + std::to_string(agentType));
    log("agent partitionAddress : " + hexAddress(agentAddress) + " =  " +
        std::to_string(agentAddress));
    log("agent partitionLength: " + hexAddress(agentLength) + "  = " + std::to_string(agentLength));
    log("partner storageType: " + std::to_string(partnerType));
    log("partner partitionAddress : " + hexAddress(partnerAddress) + " =  " +
        std::to_string(partnerAddress));
    log("partner partitionLength: " + hexAddress(partnerLength) + "  = " +
        std::to_string(partnerLength));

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

    try {
        std::ifstream right(fs.agentBinPath, std::ios::binary);
        std::ifstream left(fs.partnerBinPath, std::ios::binary);
        const uint64_t rightSize = openFileSize(right);
        const uint64_t leftSize = openFileSize(left);
        log("rightBinFileSize=" + std::to_string(rightSize));
        log("leftBinFileSize=" + std::to_string(leftSize));
        const uint32_t pageSize = fs.pageSize.load();
        const uint64_t rightAligned = alignToPage(rightSize, pageSize);
        const uint64_t leftAligned = alignToPage(leftSize, pageSize);
        log("4k align rightBinFileSize=" + std::to_string(rightAligned));
        log("4k align leftBinFileSize=" + std::to_string(leftAligned));
        const char* message = nullptr;
        if (!imageFitsPartition(rightAligned, agentLength))
            message = "Right Bin File Size is too large";
        else if (!imageFitsPartition(leftAligned, partnerLength))
            message = "Left Bin File Size is too large";
        if (message != nullptr) {
            log(message);
            mCmdStatus = false;
            mErrorCode = ResultCode::FOTA_BIN_FILE_SIZE_TOO_LARGE;
            return false;
        }
    } catch (const std::exception& e) {
        log(e.what());
        mErrorCode = ResultCode::EXCEPTION;
        return false;
    }
    return true;
}

DualRaceStartTransaction::DualRaceStartTransaction() {
    applyDualDefaults(*this, race::kIdDualStartTransaction, race::kTypeIndication,
                      "START_TRANSACTION");
}

void DualRaceStartTransaction::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

DualRaceCommit::DualRaceCommit() {
    applyDualDefaults(*this, race::kIdDualCommit, race::kTypeResponse, "COMMIT");
}

void DualRaceCommit::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool DualRaceCommit::respParser(const std::vector<uint8_t>& packet) {
    if (BaseFotaRacePacket::respParser(packet)) return true;
    mErrorCode = ResultCode::COMMIT_FAIL;
    return false;
}

DualRaceQueryState::DualRaceQueryState() {
    applyDualDefaults(*this, race::kIdDualQueryState, race::kTypeIndication, "QUERY_FOTA_STATE");
}

void DualRaceQueryState::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool DualRaceQueryState::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    const auto states = ByteReader(mRespPacket).bytes(7, 4);
    if (!states) return respHasBytes(11);
    addResult(std::make_shared<RaceBaseResult>(*states));
    return true;
}

DualRaceWriteState::DualRaceWriteState() {
    applyDualDefaults(*this, race::kIdDualWriteState, race::kTypeIndication, "WRITE_STATE");
}

void DualRaceWriteState::buildPayload() {
    mPayload.clear();
    race::putLe16(mPayload, mState);  // agent
    race::putLe16(mPayload, mState);  // partner
    genRawRacePacket();
}

DualRaceDiffFlashPartitionErase::DualRaceDiffFlashPartitionErase() {
    applyDualDefaults(*this, race::kIdDualPartitionErase, race::kTypeIndication,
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
    if (agentAddress != mAgentEraseAddr) {
        log("agent erase address check fail. sendAddr=" + hexAddress(mAgentEraseAddr) +
            ", respAddr=" + hexAddress(agentAddress));
        return false;
    }
    if (partnerAddress != mPartnerEraseAddr) {
        log("partner erase address check fail. sendAddr=" + hexAddress(mPartnerEraseAddr) +
            ", respAddr=" + hexAddress(partnerAddress));
        return false;
    }
    return true;
}

std::shared_ptr<DualRaceQueryState> makeDualRaceQueryState() {
    return std::make_shared<DualRaceQueryState>();
}
