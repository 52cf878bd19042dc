/*
 * Implements the single-device update commands and the helpers in namespace zorvel that the pair
 * commands use too. A constructor applies the shared defaults, buildPayload() lays out the bytes
 * and frames them, and respParser() lets the common check fill mRespPacket before reading fields
 * by fixed index. Data passes between commands through fotaSettings(): the inquiry stores the
 * agent's partition there, the integrity check reads the storage type back, and accepted
 * erase-status answers add to the totals. The integrity check therefore has to be built after the
 * inquiry has been answered.
 */
#include "race/fota_storage_commands.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <string>

#include "api/fota_settings.h"
#include "libLinker/common/file_path.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

using zorvel::hexAddress;
using zorvel::hexPrefixed;

namespace {

uint32_t pageSizeSetting() {
    const uint32_t size = fotaSettings().pageSize.load();
    // logRangeLength() divides by this value, so a setting of 0 must not get through.
    return size == 0 ? kFlashPageSize : size;
}

// Length in bytes of the file at path (seek to the end), 0 when it does not open.
uint64_t openedFileSize(const std::string& path) {
    std::ifstream file(zorvel::platform::filePath(path), std::ios::binary);
    if (!file.is_open()) return 0;
    file.seekg(0, std::ios::end);
    // tellg() gives -1 on failure; the test for a positive value below keeps that from turning
    // into a huge unsigned size.
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

}  // namespace

namespace zorvel {

// Overwrites all the fields it touches, so a constructor must make its own changes after this
// call. The recipient mode is read once, here; changing the setting later does not reach a command
// that already exists.
void applyFotaDefaults(BaseRacePacket& cmd, uint16_t id, uint8_t respType, const char* name) {
    cmd.mName = name;
    cmd.mRaceCmdId = id;
    cmd.mRaceType = race::kTypeCommand;
    cmd.mRespType = respType;
    cmd.mTimeoutMs = 4000;
    cmd.mChannelFlag = race::kChannelFlagFota;
    cmd.mCmdRecipient = static_cast<uint32_t>(fotaSettings().recipientMode.load());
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

// Works in three passes: measure and log all images, round the sizes up in place, then compare
// each with its partition. Because of this order the log holds the sizes of all images even when
// the first is refused. With 4096-byte pages, a 10000-byte file is judged as 12288 bytes.
bool imagesFitPartitions(BaseRacePacket& cmd, const std::vector<ImageFit>& images) {
    try {
        std::vector<uint64_t> sizes;
        for (const ImageFit& image : images) sizes.push_back(openedFileSize(image.path));
        for (size_t i = 0; i < images.size(); ++i)
            cmd.log(std::string(images[i].side) + "BinFileSize=" + std::to_string(sizes[i]));
        const uint32_t pageSize = pageSizeSetting();
        for (size_t i = 0; i < images.size(); ++i) {
            sizes[i] = alignToPage(sizes[i], pageSize);
            cmd.log(std::string("4k align ") + images[i].side +
                    "BinFileSize=" + std::to_string(sizes[i]));
        }
        for (size_t i = 0; i < images.size(); ++i) {
            if (imageFitsPartition(sizes[i], images[i].partitionLength)) continue;
            std::string side = images[i].side;
            if (!side.empty()) side[0] = static_cast<char>(std::toupper(side[0]));
            cmd.log(side + " Bin File Size is too large");
            // The device's answer itself was accepted, so the refusal has to be written into the
            // command's own status and error code.
            cmd.mCmdStatus = false;
            cmd.mErrorCode = ResultCode::FOTA_BIN_FILE_SIZE_TOO_LARGE;
            return false;
        }
    } catch (const std::exception& e) {
        // An exception from the steps above ends as a failed command with its text in the log, and
        // does not reach the caller of the parser.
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
    // Whole pages only, as the division drops a remainder: a length of 0x5000 with 4096-byte pages
    // gives 5. The erase-status parser adds this number to the erased totals.
    const uint32_t pages = length / pageSizeSetting();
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
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    // The last field, the length, occupies indices 13 to 16, hence 17 bytes. Once this holds, the
    // optional reads below can be dereferenced without a test.
    if (!respHasBytes(17)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t partitionId = *in.u8(7);
    const uint8_t storageType = *in.u8(8);
    const uint32_t address = *in.le32(9);
    const uint32_t length = *in.le32(13);
    log("partition ID: " + std::to_string(partitionId));
    zorvel::logPartition(*this, "", storageType, address, length);

    FotaSettings& fs = fotaSettings();
    // Stored before the image is checked, so the settings describe the reported partition even
    // when the image is then refused.
    fs.agentPartitionAddress.store(address);
    fs.agentPartitionLength.store(length);
    fs.agentStorageType.store(storageType);
    return zorvel::imagesFitPartitions(*this, {{"right", fs.agentBinPath, length}});
}

RaceCheckIntegrity::RaceCheckIntegrity() {
    applyFotaDefaults(*this, race::kIdCheckIntegrity, race::kTypeIndication, "CHECK_INTEGRITY");
}

void RaceCheckIntegrity::buildPayload() {
    const FotaSettings& fs = fotaSettings();
    // The storage type is read when the payload is built, not when the command is constructed; any
    // nonzero mRecipient selects the partner's.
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
    // The answered recipient becomes the one-byte result; it is not compared with mRecipient here.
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
    // The two state bytes are passed on in the order they arrived, without being joined into a
    // number.
    return zorvel::addAnswerBytes(*this, 7, 2);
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
    // The first byte follows the same rule as in RaceCancel. The mode is taken from the settings
    // at build time, so it must be set before this call.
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
    // Storage type, role, range address, range length, bitmap length, then the bitmap.
    if (!respHasBytes(19)) return false;
    const ByteReader in(mRespPacket);
    const uint8_t role = *in.u8(8);
    const uint32_t address = *in.le32(9);
    const uint32_t length = *in.le32(13);
    const uint16_t bitmapLength = *in.le16(17);

    // The address and role tests come before the totals are touched, so an answer for another
    // range or role cannot add to them.
    if (!answeredAddressMatches(address)) return false;
    if (role != mRole) {
        log("role check fail. send role=" + std::to_string(mRole) +
            ", resp role=" + std::to_string(role));
        return false;
    }
    // Counted from the answered length, not from the size of the bitmap.
    const uint32_t bitCount = logRangeLength(length);
    log("eraseStatusSize: " + zorvel::hexId16(bitmapLength));
    log("eraseStatusByteLen: " + std::to_string(bitmapLength));
    const auto bitmap = in.bytes(19, bitmapLength);
    // The bitmap ends beyond the received bytes. The size asked for is the 19 fixed bytes plus the
    // announced length, so a 4-byte bitmap needs 23.
    if (!bitmap) return respHasBytes(19 + size_t{bitmapLength});
    log("eraseStatus: " + hexPrefixed(*bitmap));

    auto result = std::make_shared<EraseStatusResult>();
    result->mBytes = *bitmap;
    result->mRole = role;
    FotaSettings& fs = fotaSettings();
    // Totals accumulate over answers, so a range queried twice is counted twice. A role other than
    // 0 or 1 changes no total and fills only mBytes and mRole.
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
    // The address is the last field read, at indices 12 to 15, which takes 16 bytes.
    if (!respHasBytes(16)) return false;
    const uint32_t address = *ByteReader(mRespPacket).le32(12);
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
    // Storage type, chunk count N, then N programmed addresses.
    const ByteReader in(mRespPacket);
    const auto count = in.u8(8);
    if (!count) return respHasBytes(9);
    // Has to be caught before the size test: a count of 0 needs only nine bytes and would pass it,
    // and the read of the first address would then dereference an empty value.
    if (*count == 0) {
        log("program resp chunk count = 0");
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_LENGTH;
        return false;
    }
    // Requires all the announced addresses to be present, 21 bytes for three chunks, although only
    // the first one is compared below.
    if (!respHasBytes(9 + size_t{*count} * 4)) return false;
    const uint32_t first = *in.le32(9);
    log("program sendAddr=" + hexAddress(mFirstChunkAddr) + ", respAddr=" + hexAddress(first));
    // buildPayload() does not derive mFirstChunkAddr from mChunks, so the creator must set it to
    // the address of the first chunk.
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
    // The 32-byte digest starts at index 17, so a full answer has 49 bytes; the copy below relies
    // on this test.
    if (!respHasBytes(49)) return false;
    const ByteReader in(mRespPacket);
    const uint32_t address = *in.le32(9);
    const uint32_t length = *in.le32(13);
    if (!answeredAddressMatches(address)) return false;
    // Called for its log lines alone; the page count is not needed here.
    logRangeLength(length);
    auto result = std::make_shared<GetStoragePartitionSHA256Result>();
    result->mAddress = address;
    std::copy_n(mRespPacket.begin() + 17, result->mDigest.size(), result->mDigest.begin());
    // The role is the one this command asked for, not one read from the answer.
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
