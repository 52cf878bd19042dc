#include "custom/custom_program_tasks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "fota/chunk_crc8.h"
#include "fota/fota_settings.h"
#include "fota/partition_model.h"
#include "libLinker/common/file_path.h"
#include "libLinker/common/sha256.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "race/result_code.h"

namespace zorvel {
namespace {

constexpr uint32_t kEraseLength = 0x1000;
constexpr uint32_t kEraseTimeoutMs = 9000;
constexpr uint32_t kMcuTimeoutMs = 4000;
// The custom programming commands travel without the update channel flag (header byte 0x05).
constexpr uint8_t kCustomChannelFlag = 0x00;
// Passed to the state callback when an accepted answer carried no state byte: not a state the
// MCU reports, so the poll ends as failed instead of waiting for an answer that never comes.
constexpr uint8_t kMissingMcuState = 0xFF;

// The page size the image is cut by; a page never exceeds the 4 KB page buffer.
uint32_t pageSizeInUse() {
    const uint32_t size = fotaSettings().pageSize.load();
    return size == 0 || size > kFlashPageSize ? kFlashPageSize : size;
}

// Why a run's programming is refused, or empty when it may go ahead. The range check keeps the
// page addresses from wrapping past 4 GB onto the start of the flash.
std::string refusalReason(const std::string& binPath, uint32_t partitionAddress,
                          uint64_t alignedSize) {
    if (binPath.empty()) return "binFilepath is empty";
    if (partitionAddress == 0) return "partitionAddr is 0";
    if (uint64_t{partitionAddress} + alignedSize > (uint64_t{1} << 32))
        return "partition range exceeds the address space";
    return {};
}

// Logs the image's size and its aligned size the way both tasks report them. Anything that
// cannot be read as a file (missing, unreadable, a directory) counts as 0 bytes.
uint64_t logImageSizes(const std::string& binPath, uint32_t pageSize,
                       const std::function<void(const std::string&)>& log) {
    std::error_code error;
    const bool regular = !binPath.empty() && std::filesystem::is_regular_file(
                                                 zorvel::platform::filePath(binPath), error);
    const uint64_t size = regular ? imageFileSize(binPath) : 0;
    log("binFileSize=" + std::to_string(size));
    const uint64_t aligned = alignToPage(size, pageSize);
    log("4k align binFileSize=" + std::to_string(aligned));
    return aligned;
}

}  // namespace
}  // namespace zorvel

// ---------------------------------------------------------------------------------------------

CustomProgramTask::CustomProgramTask(const std::string& binPath, uint32_t partitionAddress,
                                     uint8_t storageType, uint32_t recipientMode,
                                     uint32_t chunkSize)
    : ZorvelBaseTask(TaskType::PROGRAM_DIFF_STORAGE_TASK, "CustomProgramTask", 2),
      mChunkSize(chunkSize),
      mRecipientMode(recipientMode),
      mBinPath(binPath),
      mPartitionAddress(partitionAddress),
      mStorageType(storageType) {}

void CustomProgramTask::genCmd() {
    if (mBinPath.empty()) {
        log("binFilepath is empty");
        return;
    }
    if (mPartitionAddress == 0) {
        log("partitionAddr is 0");
        return;
    }
    const uint32_t pageSize = zorvel::pageSizeInUse();
    const uint64_t aligned =
        zorvel::logImageSizes(mBinPath, pageSize, [this](const std::string& m) { log(m); });
    const std::string refusal = zorvel::refusalReason(mBinPath, mPartitionAddress, aligned);
    if (!refusal.empty()) {
        log(refusal);
        return;
    }

    // The whole image or nothing: a page list cut short (no memory, a file that shrank) would
    // erase and program part of the partition.
    mPageList.clear();
    std::string failure;
    try {
        std::vector<Page> pages;
        pages.reserve(static_cast<size_t>(aligned / pageSize));
        std::ifstream file(zorvel::platform::filePath(mBinPath), std::ios::binary);
        uint64_t consumed = 0;
        uint32_t address = mPartitionAddress;
        while (file && consumed < aligned) {
            std::array<uint8_t, kFlashPageSize> page;
            page.fill(0xFF);
            file.read(reinterpret_cast<char*>(page.data()), pageSize);
            if (file.gcount() <= 0) break;
            pages.push_back(Page{address, std::min<uint32_t>(pageSize, kFlashPageSize), page});
            address += pageSize;
            consumed += pageSize;
        }
        if (consumed < aligned) {
            failure = "FOTA_BIN_FILE_NOT_FOUND: the file ended at page " +
                      std::to_string(consumed / pageSize) + " of " +
                      std::to_string(aligned / pageSize);
        } else {
            mPageList = std::move(pages);
        }
    } catch (const std::bad_alloc&) {
        failure = "EXCEPTION: out of memory for an image of " + std::to_string(aligned) + " bytes";
    }
    if (!failure.empty()) {
        log(failure);
        mFailure = newResult(MsgId::MCU_INTEGRITY);
        mFailure->status = StatusCode::STATUS_FAIL;
        setResultText(*mFailure, "%s", failure.c_str());
        return;
    }

    for (const Page& page : mPageList) {
        auto erase = std::make_shared<RaceDiffFlashPartitionEraseStorage>();
        erase->mName = "PARTITION_ERASE_STORAGE_" + zorvel::hexAddress(page.mAddress);
        erase->mStorageType = mStorageType;
        erase->mEraseLength = zorvel::kEraseLength;
        erase->mEraseAddr = page.mAddress;
        erase->mCmdRecipient = mRecipientMode;
        erase->mChannelFlag = zorvel::kCustomChannelFlag;
        erase->mTimeoutMs = zorvel::kEraseTimeoutMs;
        erase->buildPayload();
        mCmdList.push_back(erase);
    }

    // Every page is written: its chunks that are not all 0xFF, in address order, grouped per
    // program command. Unlike the firmware update no chunk is held back for last.
    log("partition data list count=" + std::to_string(mPageList.size()));
    const uint32_t chunkSize =
        mChunkSize == 0 || mChunkSize > race::kChunkDataSize ? race::kChunkDataSize : mChunkSize;
    std::vector<ProgramChunk> chunks;
    for (const Page& page : mPageList) {
        for (uint32_t offset = 0; offset < page.mLength; offset += chunkSize) {
            ProgramChunk chunk;
            chunk.mData.fill(0xFF);
            const uint32_t n = std::min(chunkSize, page.mLength - offset);
            std::copy_n(page.mData.begin() + offset, n, chunk.mData.begin());
            if (std::all_of(chunk.mData.begin(), chunk.mData.end(),
                            [](uint8_t b) { return b == 0xFF; }))
                continue;
            chunk.mAddress = page.mAddress + offset;
            chunk.mCrc8 = chunkCrc8(chunk.mData.data(), chunk.mData.size());
            chunks.push_back(chunk);
        }
    }
    log("pageDataList count=" + std::to_string(chunks.size()));

    const size_t perCommand = std::max<uint32_t>(1, fotaSettings().pagesPerProgram.load());
    for (size_t first = 0; first < chunks.size(); first += perCommand) {
        const size_t last = std::min(chunks.size(), first + perCommand);
        auto program = std::make_shared<RaceStoragePageProgram>();
        program->mName = "STORAGE_PAGE_PROGRAM_" + zorvel::hexAddress(chunks[first].mAddress);
        program->mStorageType = mStorageType;
        program->mChunks.assign(chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                chunks.begin() + static_cast<std::ptrdiff_t>(last));
        program->mChunkCount = static_cast<uint8_t>(program->mChunks.size());
        program->mFirstChunkAddr = chunks[first].mAddress;
        program->mCmdRecipient = mRecipientMode;
        program->mChannelFlag = zorvel::kCustomChannelFlag;
        program->buildPayload();
        mCmdList.push_back(program);
    }
}

// ---------------------------------------------------------------------------------------------

CheckMcuIntegrityTask::CheckMcuIntegrityTask(const std::string& binPath, uint32_t partitionAddress,
                                             uint8_t storageType, uint32_t recipientMode)
    : ZorvelBaseTask(TaskType::CHECK_INTEGRITY_TASK, "CheckMcuIntegrityTask", 2),
      mRecipientMode(recipientMode),
      mStorageType(storageType),
      mPartitionAddress(partitionAddress),
      mBinPath(binPath) {}

void CheckMcuIntegrityTask::genCmd() {
    const uint32_t pageSize = zorvel::pageSizeInUse();
    const uint64_t aligned =
        zorvel::logImageSizes(mBinPath, pageSize, [this](const std::string& m) { log(m); });
    const std::string refusal = zorvel::refusalReason(mBinPath, mPartitionAddress, aligned);
    mImageUsable = refusal.empty() && aligned > 0;

    // Read and hashed even when the run is refused, as long as the range is addressable, so the
    // log shows what the device's digest is compared with.
    const bool addressable = uint64_t{mPartitionAddress} + aligned <= (uint64_t{1} << 32);
    mImageData.clear();
    if (aligned > 0 && addressable) {
        try {
            mImageData.assign(aligned, 0xFF);
            std::ifstream file(zorvel::platform::filePath(mBinPath), std::ios::binary);
            if (file)
                file.read(reinterpret_cast<char*>(mImageData.data()),
                          static_cast<std::streamsize>(mImageData.size()));
        } catch (const std::bad_alloc&) {
            // The check must still end with a result the application sees, never stall here.
            log("no memory for an image of " + std::to_string(aligned) + " bytes");
            mImageData.clear();
            mImageUsable = false;
        }
    }
    mLocalDigest = zorvel::digest::sha256(mImageData.data(), mImageData.size());
    log("partition bin sha256=" + zorvel::hexPrefixed(mLocalDigest.data(), mLocalDigest.size()));

    auto query = std::make_shared<RaceGetStoragePartitionSHA256>();
    query->mName = "RaceGetStoragePartitionSHA256";
    query->mRole = 0;
    query->mStorageType = mStorageType;
    query->mAddress = mPartitionAddress;
    // A range past the 4 GB limit (refused) is cut to what is left below it.
    query->mQueryLength =
        static_cast<uint32_t>(addressable ? aligned : (uint64_t{1} << 32) - mPartitionAddress);
    query->mCmdRecipient = mRecipientMode;
    query->mChannelFlag = zorvel::kCustomChannelFlag;
    query->buildPayload();
    mCmdList.push_back(query);
}

std::shared_ptr<Result> CheckMcuIntegrityTask::getResult() {
    auto answered = std::dynamic_pointer_cast<GetStoragePartitionSHA256Result>(
        resultFor("RaceGetStoragePartitionSHA256"));
    const bool equal = answered && answered->mDigest == mLocalDigest;
    if (equal && mImageUsable) {
        log("partition cha256 is equal");
        if (mCallback) mCallback();
        return newResult(-1);
    }
    if (!equal) {
        log("partition cha256 is not equal");
    } else {
        // An equal digest proves nothing when the image is empty or unreadable, or when its
        // programming was refused: a commit then would report an update that never happened.
        log("partition cha256 is equal, but no image was programmed");
    }
    auto result = newResult(MsgId::MCU_INTEGRITY);
    result->status = StatusCode::STATUS_FAIL;
    setResultText(*result, "%s", "Check Integrity fail");
    return result;
}

// ---------------------------------------------------------------------------------------------

McuFwCommitTask::McuFwCommitTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::COMMIT_TASK, "McuFwCommitTask", 2), mCallback(std::move(callback)) {}

void McuFwCommitTask::genCmd() {
    auto commit = std::make_shared<RaceMcuFwCommit>();
    commit->mName = "RaceMcuFwCommit";
    commit->mCmdRecipient = static_cast<uint32_t>(fotaSettings().recipientMode.load());
    commit->mChannelFlag = zorvel::kCustomChannelFlag;
    commit->mTimeoutMs = zorvel::kMcuTimeoutMs;
    commit->buildPayload();
    mCmdList.push_back(commit);
}

std::shared_ptr<Result> McuFwCommitTask::getResult() {
    auto result = newResult(MsgId::MCU_COMMIT);
    result->status = StatusCode::STATUS_SUCCESS;
    setResultText(*result, "%s", "Commit Ok");
    if (mCallback) mCallback();
    return result;
}

// ---------------------------------------------------------------------------------------------

CheckMcuUpdateState::CheckMcuUpdateState(std::function<void(uint8_t)> callback)
    : ZorvelBaseTask(TaskType::RECONNECT_TASK, "CheckMcuUpdateState", 2),
      mCallback(std::move(callback)) {}

void CheckMcuUpdateState::genCmd() {
    auto query = std::make_shared<RaceMcuUpdateState>();
    query->mName = "GetMcuUpdateState";
    query->mCmdRecipient = static_cast<uint32_t>(fotaSettings().recipientMode.load());
    query->mChannelFlag = zorvel::kCustomChannelFlag;
    query->mTimeoutMs = zorvel::kMcuTimeoutMs;
    query->buildPayload();
    mCmdList.push_back(query);
}

std::shared_ptr<Result> CheckMcuUpdateState::getResult() {
    auto answered = resultFor("GetMcuUpdateState");
    uint8_t state = zorvel::kMissingMcuState;
    if (answered && !answered->mBytes.empty()) {
        state = answered->mBytes[0];
    } else {
        log("no MCU state in the answer");
    }
    auto result = newResult(MsgId::MCU_STATE_20002);
    setResultText(*result, "%u", static_cast<unsigned>(state));
    if (mCallback) mCallback(state);
    return result;
}
