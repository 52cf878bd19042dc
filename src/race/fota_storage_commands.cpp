#include "race/fota_storage_commands.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <string>

#include "api/fota_settings.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

using zorvel::hexAddress;
using zorvel::hexPrefixed;

namespace {

// Settings every update command shares unless its class says otherwise.
void applyFotaDefaults(BaseRacePacket& cmd, uint16_t id, uint8_t respType, const char* name) {
    cmd.mName = name;
    cmd.mRaceCmdId = id;
    cmd.mRaceType = race::kTypeCommand;
    cmd.mRespType = respType;
    cmd.mTimeoutMs = 4000;
    cmd.mChannelFlag = race::kChannelFlagFota;
    cmd.mCmdRecipient = static_cast<uint32_t>(fotaSettings().recipientMode.load());
}

uint32_t pageSizeSetting() {
    const uint32_t size = fotaSettings().pageSize.load();
    return size == 0 ? kFlashPageSize : size;
}

// Storage type, role, range address and range length: the request of both range queries.
std::vector<uint8_t> rangeQueryPayload(uint8_t storageType, uint8_t role, uint32_t address,
                                       uint32_t length) {
    std::vector<uint8_t> payload{storageType, role};
    race::putLe32(payload, address);
    race::putLe32(payload, length);
    return payload;
}

}  // namespace

RaceFotaInquiry::RaceFotaInquiry() {
    applyFotaDefaults(*this, race::kIdFotaInquiry, race::kTypeResponse, "INQUIRY_FOTA");
    mChannelFlag = 0x00;
}

void RaceFotaInquiry::buildPayload() {
    mPayload = {0x00};
    genRawRacePacket();
}

bool RaceFotaInquiry::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(17)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t partitionId = *in.u8(7);
    const uint8_t storageType = *in.u8(8);
    const uint32_t address = *in.le32(9);
    const uint32_t length = *in.le32(13);
    log("partition ID: " + std::to_string(partitionId));
    log("storageType: " + std::to_string(storageType));
    log("partitionAddress : " + hexAddress(address) + " =  " + std::to_string(address));
    log("partitionLength: " + hexAddress(length) + "  = " + std::to_string(length));

    FotaSettings& fs = fotaSettings();
    fs.agentPartitionAddress.store(address);
    fs.agentPartitionLength.store(length);
    fs.agentStorageType.store(storageType);

    try {
        std::ifstream file(fs.agentBinPath, std::ios::binary);
        uint64_t size = 0;
        if (file.is_open()) {
            file.seekg(0, std::ios::end);
            const std::streamoff end = file.tellg();
            size = end > 0 ? static_cast<uint64_t>(end) : 0;
            file.seekg(0, std::ios::beg);
        }
        log("rightBinFileSize=" + std::to_string(size));
        const uint64_t aligned = alignToPage(size, pageSizeSetting());
        log("4k align rightBinFileSize=" + std::to_string(aligned));
        if (!imageFitsPartition(aligned, length)) {
            log("Right Bin File Size is too large");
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

RaceCheckIntegrity::RaceCheckIntegrity() {
    applyFotaDefaults(*this, race::kIdCheckIntegrity, race::kTypeIndication, "CHECK_INTEGRITY");
}

void RaceCheckIntegrity::buildPayload() {
    const FotaSettings& fs = fotaSettings();
    mPayload = {0x01, mRecipient,
                mRecipient != 0 ? fs.partnerStorageType.load() : fs.agentStorageType.load()};
    genRawRacePacket();
}

bool RaceCheckIntegrity::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(10)) return false;
    log("recipientCount=" + std::to_string(mRespPacket[7]));
    log("recipient=" + std::to_string(mRespPacket[8]));
    log("storageType=" + std::to_string(mRespPacket[9]));
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{mRespPacket[8]}));
    return true;
}

RaceCommit::RaceCommit() {
    applyFotaDefaults(*this, race::kIdCommit, race::kTypeResponse, "COMMIT");
}

void RaceCommit::buildPayload() {
    mPayload = {0x00};
    genRawRacePacket();
}

bool RaceCommit::respParser(const std::vector<uint8_t>& packet) {
    if (BaseFotaRacePacket::respParser(packet)) return true;
    mErrorCode = ResultCode::COMMIT_FAIL;
    return false;
}

RaceCancel::RaceCancel() {
    applyFotaDefaults(*this, race::kIdCancel, race::kTypeResponse, "CANCEL");
}

void RaceCancel::buildPayload() {
    mPayload = {static_cast<uint8_t>(mRecipient != 0 ? 0x03 : 0x01), static_cast<uint8_t>(mReason)};
    genRawRacePacket();
}

bool RaceCancel::respParser(const std::vector<uint8_t>& packet) {
    if (BaseFotaRacePacket::respParser(packet)) return true;
    mErrorCode = ResultCode::DEVICE_CANCELLED;
    return false;
}

RaceFotaQueryState::RaceFotaQueryState() {
    applyFotaDefaults(*this, race::kIdQueryState, race::kTypeResponse, "QUERY_FOTA_STATE");
}

void RaceFotaQueryState::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool RaceFotaQueryState::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    const auto state = ByteReader(mRespPacket).bytes(7, 2);
    if (!state) return respHasBytes(9);
    addResult(std::make_shared<RaceBaseResult>(*state));
    return true;
}

RaceWriteState::RaceWriteState() {
    applyFotaDefaults(*this, race::kIdWriteState, race::kTypeResponse, "WRITE_STATE");
}

void RaceWriteState::buildPayload() {
    mPayload.clear();
    race::putLe16(mPayload, mState);
    genRawRacePacket();
}

RaceFotaStart::RaceFotaStart() {
    applyFotaDefaults(*this, race::kIdFotaStart, race::kTypeIndication, "START_FOTA");
}

void RaceFotaStart::buildPayload() {
    mPayload = {static_cast<uint8_t>(mRecipient != 0 ? 0x03 : 0x01),
                static_cast<uint8_t>(fotaSettings().dfuMode.load())};
    genRawRacePacket();
}

RaceStartTransaction::RaceStartTransaction() {
    applyFotaDefaults(*this, race::kIdStartTransaction, race::kTypeResponse, "START_TRANSACTION");
    mChannelFlag = 0x00;
}

void RaceStartTransaction::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

RaceFotaPing::RaceFotaPing() {
    applyFotaDefaults(*this, race::kIdFotaPing, race::kTypeIndication, "FOTA_PING");
}

void RaceFotaPing::buildPayload() {
    mPayload = {0x01, mRecipient};
    genRawRacePacket();
}

RaceStop::RaceStop() {
    applyFotaDefaults(*this, race::kIdCancel, race::kTypeResponse, "FOTA_STOP");
    mRaceType = race::kTypeResponse;
    mCmdRecipient = RecipientMode::LOCAL;
}

void RaceStop::buildPayload() {
    mPayload = {0x00};
    genRawRacePacket();
}

RaceStopInd::RaceStopInd() {
    applyFotaDefaults(*this, race::kIdCancel, race::kTypeResponse, "FOTA_STOP_IND");
    mRaceType = race::kTypeIndication;
    mCmdRecipient = RecipientMode::LOCAL;
}

void RaceStopInd::buildPayload() {
    mPayload = {mRequestByte0, mRequestByte1, mRequestByte2};
    genRawRacePacket();
}

RaceStorageGetPartitionErasedStatus::RaceStorageGetPartitionErasedStatus() {
    applyFotaDefaults(*this, race::kIdPartitionEraseStatus, race::kTypeIndication,
                      "GET_PARTITION_ERASE_STATUS_");
}

void RaceStorageGetPartitionErasedStatus::buildPayload() {
    mPayload = rangeQueryPayload(mStorageType, mRole, mAddress, mQueryLength);
    genRawRacePacket();
}

bool RaceStorageGetPartitionErasedStatus::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    // Storage type, role, range address, range length, bitmap length, then the bitmap.
    if (!respHasBytes(19)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t role = *in.u8(8);
    const uint32_t address = *in.le32(9);
    const uint32_t length = *in.le32(13);
    const uint16_t bitmapLength = *in.le16(17);

    log("partitionAddress: " + hexAddress(address));
    if (address != mAddress) {
        log("partition address check fail. sendAddr=" + hexAddress(mAddress) +
            ", respAddr=" + hexAddress(address));
        return false;
    }
    if (role != mRole) {
        log("role check fail. send role=" + std::to_string(mRole) +
            ", resp role=" + std::to_string(role));
        return false;
    }
    log("partitionLength: " + hexAddress(length));
    const uint32_t bitCount = length / pageSizeSetting();
    log("totalBitNum: " + std::to_string(bitCount));
    log("eraseStatusSize: " + zorvel::hexId16(bitmapLength));
    log("eraseStatusByteLen: " + std::to_string(bitmapLength));
    const auto bitmap = in.bytes(19, bitmapLength);
    if (!bitmap) return respHasBytes(19 + size_t{bitmapLength});
    log("eraseStatus: " + hexPrefixed(*bitmap));

    auto result = std::make_shared<EraseStatusResult>();
    result->mBytes = *bitmap;
    result->mRole = role;
    FotaSettings& fs = fotaSettings();
    if (role == 0) {
        fs.agentErasedTotal.fetch_add(bitCount);
        result->mAgentEraseBits = *bitmap;
    } else if (role == 1) {
        fs.partnerErasedTotal.fetch_add(bitCount);
        result->mPartnerEraseBits = *bitmap;
    }
    addResult(result);
    return true;
}

RaceDiffFlashPartitionEraseStorage::RaceDiffFlashPartitionEraseStorage() {
    applyFotaDefaults(*this, race::kIdPartitionErase, race::kTypeIndication,
                      "PARTITION_ERASE_STORAGE_");
    mTimeoutMs = 9000;
}

void RaceDiffFlashPartitionEraseStorage::buildPayload() {
    mPayload = {mStorageType};
    race::putLe32(mPayload, mEraseLength);
    race::putLe32(mPayload, mEraseAddr);
    genRawRacePacket();
}

bool RaceDiffFlashPartitionEraseStorage::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(16)) return false;
    const uint32_t address = *ByteReader(mRespPacket).le32(12);
    log("eraseAddr: " + hexAddress(address));
    if (address != mEraseAddr) {
        log("erase address check fail. sendAddr=" + hexAddress(mEraseAddr) +
            ", respAddr=" + hexAddress(address));
        return false;
    }
    return true;
}

RaceStoragePageProgram::RaceStoragePageProgram() {
    applyFotaDefaults(*this, race::kIdPageProgram, race::kTypeResponse, "STORAGE_PAGE_PROGRAM_");
}

void RaceStoragePageProgram::buildPayload() {
    mChunkCount = static_cast<uint8_t>(mChunks.size());
    mPayload.clear();
    mPayload.reserve(2 + mChunks.size() * race::kChunkWireSize);
    mPayload.push_back(mStorageType);
    mPayload.push_back(mChunkCount);
    for (const ProgramChunk& chunk : mChunks) chunk.appendTo(mPayload);
    genRawRacePacket();
}

bool RaceStoragePageProgram::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    // Storage type, chunk count N, then N programmed addresses.
    const ByteReader in(mRespPacket);
    const auto count = in.u8(8);
    if (!count) return respHasBytes(9);
    if (*count == 0) {
        log("program resp chunk count = 0");
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_LENGTH;
        return false;
    }
    if (!respHasBytes(9 + size_t{*count} * 4)) return false;
    const uint32_t first = *in.le32(9);
    log("program sendAddr=" + hexAddress(mFirstChunkAddr) + ", respAddr=" + hexAddress(first));
    if (first != mFirstChunkAddr) {
        log("program address check fail");
        return false;
    }
    return true;
}

RaceGetStoragePartitionSHA256::RaceGetStoragePartitionSHA256() {
    applyFotaDefaults(*this, race::kIdPartitionSha256, race::kTypeIndication,
                      "RaceGetStoragePartitionSHA256");
}

void RaceGetStoragePartitionSHA256::buildPayload() {
    mPayload = rangeQueryPayload(mStorageType, mRole, mAddress, mQueryLength);
    genRawRacePacket();
}

bool RaceGetStoragePartitionSHA256::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(49)) return false;
    const ByteReader in(mRespPacket);
    const uint32_t address = *in.le32(9);
    const uint32_t length = *in.le32(13);
    log("partitionAddress: " + hexAddress(address));
    if (address != mAddress) {
        log("partition address check fail. sendAddr=" + hexAddress(mAddress) +
            ", respAddr=" + hexAddress(address));
        return false;
    }
    log("partitionLength: " + hexAddress(length));
    log("totalBitNum: " + std::to_string(length / pageSizeSetting()));
    auto result = std::make_shared<GetStoragePartitionSHA256Result>();
    result->mAddress = address;
    std::copy_n(mRespPacket.begin() + 17, result->mDigest.size(), result->mDigest.begin());
    result->mRole = mRole;
    addResult(result);
    return true;
}

RaceMcuFwCommit::RaceMcuFwCommit() {
    applyFotaDefaults(*this, race::kIdMcuFwCommit, race::kTypeResponse, "RaceMcuFwCommit");
    mChannelFlag = 0x00;
}

void RaceMcuFwCommit::buildPayload() {
    mPayload = {race::kMcuCommitConfirm, race::kMcuCommitConfirm};
    genRawRacePacket();
}

RaceMcuUpdateState::RaceMcuUpdateState() {
    applyFotaDefaults(*this, race::kIdMcuUpdateState, race::kTypeResponse, "GetMcuUpdateState");
    mChannelFlag = 0x00;
}

void RaceMcuUpdateState::buildPayload() {
    mPayload = {0x00, 0x00};
    genRawRacePacket();
}

bool RaceMcuUpdateState::respParser(const std::vector<uint8_t>& packet) {
    // The state sits in the status position, so the common check refuses every state but 0;
    // its outcome is not used. The answer must still be this command's: the check leaves
    // mRespPacket empty when the recipient or relay wrapping did not match.
    mRespPacket.clear();
    BaseFotaRacePacket::respParser(packet);
    if (mRespPacket.empty()) return false;
    if (!respHasBytes(race::kStatusIndex + 1)) return false;
    if (mRespPacket[1] != mRespType) {
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_TYPE;
        return false;
    }
    if (race::le16(&mRespPacket[4]) != mRaceCmdId) {
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_ID;
        return false;
    }
    const uint8_t state = mRespPacket[race::kStatusIndex];
    log("mcu state = " + std::to_string(state));
    mCmdStatus = true;
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{state}));
    return true;
}
