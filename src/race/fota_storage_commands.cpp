#include "race/fota_storage_commands.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "ZorvelHidCoreLibCodes.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/flash_rules.h"
#include "race/race_context.h"
#include "race/race_wire.h"
#include "race/result_code.h"

using zorvel::hexAddress;
using zorvel::hexPrefixed;

namespace {

uint32_t pageSizeOf(const BaseRacePacket& cmd) {
    const uint32_t size = cmd.context().pageSize();
    return size == 0 ? kFlashPageSize : size;
}

}  // namespace

namespace zorvel {

void applyFotaDefaults(BaseRacePacket& cmd, uint16_t id, uint8_t respType, const char* name) {
    cmd.mName = name;
    cmd.mRaceCmdId = id;
    cmd.mRaceType = race::kTypeCommand;
    cmd.mRespType = respType;
    cmd.mTimeoutMs = 4000;
    cmd.mChannelFlag = race::kChannelFlagFota;
    cmd.mCmdRecipient = race::context().recipientMode();
}

bool checkAnswerOrRecord(BaseFotaRacePacket& cmd, const std::vector<uint8_t>& packet,
                         uint32_t failCode) {
    // The qualified name bypasses virtual dispatch. A plain cmd.respParser(packet) would land in
    // the override that called this helper and recurse without end.
    if (cmd.BaseFotaRacePacket::respParser(packet)) return true;
    // Replaces whatever error code the common check may have left, so the owner sees one code per
    // command.
    cmd.mErrorCode = failCode;
    return false;
}

void logPartition(const BaseRacePacket& cmd, const std::string& who, uint8_t storageType,
                  uint32_t address, uint32_t length) {
    cmd.log(who + "storageType: " + std::to_string(storageType));
    cmd.log(who + "partitionAddress : " + hexAddress(address) + " =  " + std::to_string(address));
    cmd.log(who + "partitionLength: " + hexAddress(length) + "  = " + std::to_string(length));
}

bool imagesFitPartitions(BaseRacePacket& cmd, const std::vector<ImageFit>& images) {
    try {
        std::vector<uint64_t> sizes;
        sizes.reserve(images.size());
        for (const ImageFit& image : images) sizes.push_back(cmd.context().imageSize(image.role));
        for (size_t i = 0; i < images.size(); ++i)
            cmd.log(std::string(images[i].side) + "BinFileSize=" + std::to_string(sizes[i]));
        const uint32_t pageSize = pageSizeOf(cmd);
        for (size_t i = 0; i < images.size(); ++i) {
            sizes[i] = alignToPage(sizes[i], pageSize);
            cmd.log(std::string("4k align ") + images[i].side +
                    "BinFileSize=" + std::to_string(sizes[i]));
        }
        for (size_t i = 0; i < images.size(); ++i) {
            const PartitionFit fit =
                checkPartitionFit(images[i].partitionAddress, images[i].partitionLength, sizes[i]);
            if (fit == PartitionFit::Fits) continue;
            std::string side = images[i].side;
            if (!side.empty()) side[0] = static_cast<char>(std::toupper(side[0]));
            const bool tooLarge = fit == PartitionFit::ImageTooLarge;
            const char* const tooLargeLine = images[i].role != 0
                                                 ? ZORVEL_LOG_PARTNER_IMAGE_TOO_LARGE
                                                 : ZORVEL_LOG_AGENT_IMAGE_TOO_LARGE;
            cmd.log(tooLarge ? std::string(tooLargeLine)
                             : side + " partition unusable: " + partitionFitText(fit));
            cmd.mCmdStatus = false;
            cmd.mErrorCode = tooLarge ? ResultCode::FOTA_BIN_FILE_SIZE_TOO_LARGE
                                      : ResultCode::WRONG_PARTITION_ADDR;
            return false;
        }
    } catch (const std::exception& e) {
        cmd.log(e.what());
        cmd.mErrorCode = ResultCode::EXCEPTION;
        return false;
    }
    return true;
}

// Logs both addresses on a mismatch but sets no error code; the parser's false return is what
// carries the failure.
bool addressEchoed(const BaseRacePacket& cmd, const std::string& what, uint32_t sent,
                   uint32_t answered) {
    if (answered == sent) return true;
    cmd.log(what + " check fail. sendAddr=" + hexAddress(sent) +
            ", respAddr=" + hexAddress(answered));
    return false;
}

bool addAnswerBytes(BaseRacePacket& cmd, size_t offset, size_t count) {
    const auto answered = ByteReader(cmd.mRespPacket).bytes(offset, count);
    // A short answer adds no result and is handed to respHasBytes() with the full size needed, for
    // example 9 for two bytes from index 7.
    if (!answered) return cmd.respHasBytes(offset + count);
    cmd.addResult(std::make_shared<RaceBaseResult>(*answered));
    return true;
}

// Lays out ten bytes: storage type, role, address, length. The address comes before the length
// here, whereas the erase command sends the length first.
void StorageRangeQuery::buildPayload() {
    mPayload = {mStorageType, mRole};
    race::putLe32(mPayload, mAddress);
    race::putLe32(mPayload, mQueryLength);
    genRawRacePacket();
}

bool StorageRangeQuery::answeredAddressMatches(uint32_t address) const {
    log("partitionAddress: " + hexAddress(address));
    return addressEchoed(*this, "partition address", mAddress, address);
}

uint32_t StorageRangeQuery::logRangeLength(uint32_t length) const {
    log("partitionLength: " + hexAddress(length));
    const uint32_t pages = length / pageSizeOf(*this);
    log("totalBitNum: " + std::to_string(pages));
    return pages;
}

}  // namespace zorvel

using zorvel::applyFotaDefaults;

RaceFotaInquiry::RaceFotaInquiry() {
    applyFotaDefaults(*this, race::kIdFotaInquiry, race::kTypeResponse, "INQUIRY_FOTA");
    // Has to come after the defaults, which set race::kChannelFlagFota.
    mChannelFlag = 0x00;
}

void RaceFotaInquiry::buildPayload() {
    mPayload = {0x00};
    genRawRacePacket();
}

bool RaceFotaInquiry::respParser(const std::vector<uint8_t>& packet) {
    namespace at = race::inquiry;
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(at::kSingleAnswerSize)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t partitionId = *in.u8(at::kPartitionId);
    PartitionInfo agent;
    agent.storageType = *in.u8(at::kFirstPartition + at::kStorageType);
    agent.address = *in.le32(at::kFirstPartition + at::kAddress);
    agent.length = *in.le32(at::kFirstPartition + at::kLength);
    log("partition ID: " + std::to_string(partitionId));
    zorvel::logPartition(*this, "", agent.storageType, agent.address, agent.length);

    context().onPartitionsInquired(agent, nullptr);
    return zorvel::imagesFitPartitions(*this, {{"right", 0, agent.length, agent.address}});
}

RaceCheckIntegrity::RaceCheckIntegrity() {
    applyFotaDefaults(*this, race::kIdCheckIntegrity, race::kTypeIndication, "CHECK_INTEGRITY");
}

void RaceCheckIntegrity::buildPayload() {
    mPayload = {0x01, mRecipient, context().storageType(mRecipient != 0 ? 1 : 0)};
    genRawRacePacket();
}

bool RaceCheckIntegrity::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    namespace at = race::integrity;
    if (!respHasBytes(at::kAnswerSize)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t recipient = *in.u8(at::kRecipient);
    log("recipientCount=" + std::to_string(*in.u8(at::kRecipientCount)));
    log("recipient=" + std::to_string(recipient));
    log("storageType=" + std::to_string(*in.u8(at::kStorageType)));
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{recipient}));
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
    return zorvel::checkAnswerOrRecord(*this, packet, ResultCode::COMMIT_FAIL);
}

RaceCancel::RaceCancel() {
    applyFotaDefaults(*this, race::kIdCancel, race::kTypeResponse, "CANCEL");
}

void RaceCancel::buildPayload() {
    // Any nonzero mRecipient gives 0x03 as the first byte, and the reason is cut to one byte:
    // recipient 1 with reason 2 sends 03 02.
    mPayload = {static_cast<uint8_t>(mRecipient != 0 ? 0x03 : 0x01), static_cast<uint8_t>(mReason)};
    genRawRacePacket();
}

bool RaceCancel::respParser(const std::vector<uint8_t>& packet) {
    // Any failed check of the answer is recorded as DEVICE_CANCELLED, whatever its cause.
    return zorvel::checkAnswerOrRecord(*this, packet, ResultCode::DEVICE_CANCELLED);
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
    return zorvel::addAnswerBytes(*this, race::kStateAnswer, 2);
}

RaceWriteState::RaceWriteState() {
    applyFotaDefaults(*this, race::kIdWriteState, race::kTypeResponse, "WRITE_STATE");
}

void RaceWriteState::buildPayload() {
    mPayload.clear();
    // Low byte first: 0x0102 is sent as 02 01.
    race::putLe16(mPayload, mState);
    genRawRacePacket();
}

RaceFotaStart::RaceFotaStart() {
    applyFotaDefaults(*this, race::kIdFotaStart, race::kTypeIndication, "START_FOTA");
}

void RaceFotaStart::buildPayload() {
    mPayload = {static_cast<uint8_t>(mRecipient != 0 ? 0x03 : 0x01),
                static_cast<uint8_t>(context().dfuMode())};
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
    // Shares its id with RaceCancel but goes out as a response instead of a command. Both
    // overrides must follow the defaults, which set the command type and the configured recipient
    // mode.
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
    // The creator must fill these three bytes before the call; they are sent unchanged in this
    // order.
    mPayload = {mRequestByte0, mRequestByte1, mRequestByte2};
    genRawRacePacket();
}

RaceStorageGetPartitionErasedStatus::RaceStorageGetPartitionErasedStatus() {
    applyFotaDefaults(*this, race::kIdPartitionEraseStatus, race::kTypeIndication,
                      "GET_PARTITION_ERASE_STATUS_");
}

bool RaceStorageGetPartitionErasedStatus::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    namespace at = race::range;
    if (!respHasBytes(at::kBitmap)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t role = *in.u8(at::kRole);
    const uint32_t address = *in.le32(at::kAddress);
    const uint32_t length = *in.le32(at::kLength);
    const uint16_t bitmapLength = *in.le16(at::kBitmapLength);

    if (!answeredAddressMatches(address)) return false;
    if (role != mRole) {
        log("role check fail. send role=" + std::to_string(mRole) +
            ", resp role=" + std::to_string(role));
        return false;
    }
    const uint32_t bitCount = logRangeLength(length);
    log("eraseStatusSize: " + zorvel::hexId16(bitmapLength));
    log("eraseStatusByteLen: " + std::to_string(bitmapLength));
    const auto bitmap = in.bytes(at::kBitmap, bitmapLength);
    if (!bitmap) return respHasBytes(at::kBitmap + size_t{bitmapLength});
    log("eraseStatus: " + hexPrefixed(*bitmap));

    auto result = std::make_shared<EraseStatusResult>();
    result->mBytes = *bitmap;
    result->mRole = role;
    result->mBitCount = bitCount;
    if (role == 0) {
        result->mAgentEraseBits = *bitmap;
    } else if (role == 1) {
        result->mPartnerEraseBits = *bitmap;
    }
    addResult(result);
    return true;
}

RaceDiffFlashPartitionEraseStorage::RaceDiffFlashPartitionEraseStorage() {
    applyFotaDefaults(*this, race::kIdPartitionErase, race::kTypeIndication,
                      "PARTITION_ERASE_STORAGE_");
    // Replaces the default of 4000 and so has to stay below the call that sets it.
    mTimeoutMs = 9000;
}

void RaceDiffFlashPartitionEraseStorage::buildPayload() {
    mPayload = {mStorageType};
    // Length before address, the reverse of StorageRangeQuery; swapping the two would make the
    // device read one as the other.
    race::putLe32(mPayload, mEraseLength);
    race::putLe32(mPayload, mEraseAddr);
    genRawRacePacket();
}

bool RaceDiffFlashPartitionEraseStorage::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    if (!respHasBytes(race::erase::kAnswerSize)) return false;
    const uint32_t address = *ByteReader(mRespPacket).le32(race::erase::kAddress);
    log("eraseAddr: " + hexAddress(address));
    return zorvel::addressEchoed(*this, "erase address", mEraseAddr, address);
}

RaceStoragePageProgram::RaceStoragePageProgram() {
    applyFotaDefaults(*this, race::kIdPageProgram, race::kTypeResponse, "STORAGE_PAGE_PROGRAM_");
}

void RaceStoragePageProgram::buildPayload() {
    // The count travels in one byte, so mChunks may hold at most 255 entries; 256 would be sent as
    // 0.
    mChunkCount = static_cast<uint8_t>(mChunks.size());
    mPayload.clear();
    // Two leading bytes plus 261 for each chunk: three chunks take 785 bytes.
    mPayload.reserve(2 + mChunks.size() * race::kChunkWireSize);
    mPayload.push_back(mStorageType);
    mPayload.push_back(mChunkCount);
    for (const ProgramChunk& chunk : mChunks) chunk.appendTo(mPayload);
    genRawRacePacket();
}

bool RaceStoragePageProgram::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    namespace at = race::program;
    const ByteReader in(mRespPacket);
    const auto count = in.u8(at::kChunkCount);
    if (!count) return respHasBytes(at::kChunkCount + 1);
    if (*count == 0) {
        log("program resp chunk count = 0");
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_LENGTH;
        return false;
    }
    if (!respHasBytes(at::kAddresses + size_t{*count} * 4)) return false;
    const uint32_t first = *in.le32(at::kAddresses);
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

bool RaceGetStoragePartitionSHA256::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    namespace at = race::range;
    if (!respHasBytes(at::kDigestAnswerSize)) return false;
    const ByteReader in(mRespPacket);
    const uint32_t address = *in.le32(at::kAddress);
    const uint32_t length = *in.le32(at::kLength);
    if (!answeredAddressMatches(address)) return false;
    logRangeLength(length);
    auto result = std::make_shared<GetStoragePartitionSHA256Result>();
    result->mAddress = address;
    const auto digest = *in.bytes(at::kDigest, result->mDigest.size());
    std::copy(digest.begin(), digest.end(), result->mDigest.begin());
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
    // The outcome of the common check was dropped, so the type and the id at indices 4 and 5 are
    // compared again here. Without this, another command's answer could be taken for the state.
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
    // Set explicitly because the common check refuses a nonzero state, which for this command is a
    // valid answer.
    mCmdStatus = true;
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{state}));
    return true;
}
