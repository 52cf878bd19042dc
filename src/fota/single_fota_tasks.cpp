#include "fota/single_fota_tasks.h"

#include <algorithm>
#include <cstring>

#include "api/fota_settings.h"
#include "fota/fota_tables.h"
#include "libLinker/log/log_format.h"
#include "race/device_query_commands.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

namespace {

constexpr const char* kErasePrefix = "GET_PARTITION_ERASE_STATUS_";
constexpr const char* kShaLastPrefix = "RaceGetStoragePartitionSHA256_2_";
constexpr const char* kShaBlockPrefix = "RaceGetStoragePartitionSHA256_1_";

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The update state carried by a state answer (two bytes, little-endian); false when absent.
bool stateFromResult(const std::shared_ptr<RaceBaseResult>& r, uint32_t& state) {
    if (!r || r->mBytes.size() < 2) return false;
    state = race::le16(r->mBytes.data());
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

QueryFotaStartInfoTask::QueryFotaStartInfoTask() : ZorvelBaseTask(TaskType::QUERY_FOTA_START_INFO) {
    mName = "QueryFotaStartInfoTask";
    mPriority = 2;
}

void QueryFotaStartInfoTask::genCmd() {
    auto inquiry = std::make_shared<RaceFotaInquiry>();
    inquiry->mName = "INQUIRY_FOTA";
    inquiry->mChannelFlag = 0x00;
    inquiry->buildPayload();
    mCmdList.push_back(inquiry);

    auto start = std::make_shared<RaceFotaStart>();
    start->mName = "START_FOTA";
    start->mRecipient = 0;
    start->buildPayload();
    mCmdList.push_back(start);
}

std::shared_ptr<Result> QueryFotaStartInfoTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

GetPartitionErasedStatusTask::GetPartitionErasedStatusTask()
    : ZorvelBaseTask(TaskType::GET_PARTITION_ERASE_STATUS) {
    mName = "GET_PARTITION_ERASE_STATUS";
    mPriority = 0;
}

void GetPartitionErasedStatusTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    fs.agentErasedTotal = 0;
    const uint32_t start = fs.agentPartitionAddress;
    const size_t pages =
        loadImagePages(fs.agentBinPath, start, fs.agentPageList, ImageRole::Agent, mName);
    const uint64_t size = static_cast<uint64_t>(pages) * kFlashPageSize;
    uint32_t rangeLength = fs.eraseQueryLength;
    if (rangeLength == 0) rangeLength = 0x80000;

    const uint64_t fullRanges = size / rangeLength;
    const uint32_t rest = static_cast<uint32_t>(size % rangeLength);
    uint32_t address = start;
    auto queue = [&](uint32_t length) {
        auto cmd = std::make_shared<RaceStorageGetPartitionErasedStatus>();
        cmd->mName = kErasePrefix + zorvel::hexAddress(address);
        cmd->mRole = 0;
        cmd->mStorageType = fs.agentStorageType;
        cmd->mAddress = address;
        cmd->mQueryLength = length;
        cmd->mChannelFlag = race::kChannelFlagFota;
        cmd->buildPayload();
        mCmdList.push_back(cmd);
        address += length;
    };
    for (uint64_t i = 0; i < fullRanges; ++i) queue(rangeLength);
    if (rest != 0) queue(rest);
}

std::shared_ptr<Result> GetPartitionErasedStatusTask::getResult() {
    FotaSettings& fs = fotaSettings();
    // The bitmaps are joined in the order the ranges were queried (ascending addresses). The
    // names carry addresses in little-endian hex, whose text order is not address order once a
    // range crosses a 16 MiB boundary, so the result map's own order is not used here.
    std::vector<uint8_t> bitmap;
    for (const auto& cmd : mCmdList) {
        auto r = resultFor(cmd->mName);
        if (r) bitmap.insert(bitmap.end(), r->mBytes.begin(), r->mBytes.end());
    }
    PageList& pages = fs.agentPageList;
    mErasedCount = applyEraseBitmap(pages, bitmap, fs.agentErasedTotal, mName);
    if (!pages.empty() && mErasedCount == pages.size()) {
        mSkipType = SkipType::CompareErase_stages;
    } else if (!pages.empty() && pages.front().second.mIsErased) {
        mSkipType = SkipType::Compare_stages;
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

ComparePartitionStorageTask::ComparePartitionStorageTask()
    : ZorvelBaseTask(TaskType::COMPARE_PARTITION_STORAGE) {
    mName = "ComparePartitionStorageTask";
    mPriority = 0;
}

void ComparePartitionStorageTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    const PageList& pages = fs.agentPageList;
    if (pages.empty() || pages.front().second.mIsErased) return;

    mPageCount = pages.size();
    BlockPlan plan = buildBlocks(pages);
    log("theLastNotErasedIndex=" + std::to_string(plan.lastWrittenIndex));
    if (plan.lastWrittenIndex < 0) return;

    mQueried = true;
    mLastWrittenIndex = plan.lastWrittenIndex;
    mLastWrittenAddress = plan.lastWritten.mAddress;
    mLastWrittenSha = plan.lastWritten.mSha256;

    auto query = [&](const std::string& name, uint32_t address, uint32_t length) {
        auto cmd = std::make_shared<RaceGetStoragePartitionSHA256>();
        cmd->mName = name;
        cmd->mRole = 0;
        cmd->mStorageType = fs.agentStorageType;
        cmd->mAddress = address;
        cmd->mQueryLength = length;
        cmd->mChannelFlag = race::kChannelFlagFota;
        cmd->buildPayload();
        mCmdList.push_back(cmd);
    };
    query(kShaLastPrefix + zorvel::hexAddress(mLastWrittenAddress), mLastWrittenAddress,
          plan.lastWritten.mLength);

    size_t covered = 0;
    for (auto& block : plan.blocks) {
        covered += block.mPageIndices.size();
        const uint32_t address = block.mAddress;
        const uint32_t length = block.mLength;
        mBlocks.emplace(address, std::move(block));
        query(kShaBlockPrefix + zorvel::hexAddress(address), address, length);
    }
    mBlocksCoverAll = covered == static_cast<size_t>(mLastWrittenIndex);
}

std::shared_ptr<Result> ComparePartitionStorageTask::getResult() {
    FotaSettings& fs = fotaSettings();
    PageList& pages = fs.agentPageList;
    auto clearDiff = [&](size_t index) {
        if (index < pages.size()) pages[index].second.mIsDiff = false;
    };

    std::map<uint32_t, std::array<uint8_t, 32>> lastDigests;
    std::map<uint32_t, std::array<uint8_t, 32>> blockDigests;
    for (const auto& entry : mResultMap) {
        auto digest = std::dynamic_pointer_cast<GetStoragePartitionSHA256Result>(entry.second);
        if (!digest) continue;
        if (startsWith(entry.first, kShaLastPrefix)) {
            lastDigests[digest->mAddress] = digest->mDigest;
        } else if (startsWith(entry.first, kShaBlockPrefix)) {
            blockDigests[digest->mAddress] = digest->mDigest;
        }
    }

    bool lastMatched = false;
    if (mQueried) {
        log("compare Sha 2 mk: " + zorvel::hexAddress(mLastWrittenAddress));
        auto it = lastDigests.find(mLastWrittenAddress);
        if (it != lastDigests.end() && it->second == mLastWrittenSha) {
            log("mTargetSHA256_2_pd_" + zorvel::hexAddress(mLastWrittenAddress) + " mIsDiff=false");
            clearDiff(static_cast<size_t>(mLastWrittenIndex));
            lastMatched = true;
        }
    }

    int32_t skip = SkipType::SkipNone;
    if (lastMatched && mBlocks.empty() && mBlocksCoverAll) {
        skip = SkipType::Erase_stages;
    } else {
        bool blockDiffered = false;
        for (const auto& [address, block] : mBlocks) {
            log("compare Sha 1 mk: " + zorvel::hexAddress(address));
            auto it = blockDigests.find(address);
            if (it != blockDigests.end() && it->second == block.mSha256) {
                for (size_t index : block.mPageIndices) {
                    clearDiff(index);
                    if (index < pages.size()) {
                        log("mTargetSHA256_1_pds_" +
                            zorvel::hexAddress(pages[index].second.mAddress) + " mIsDiff=false");
                    }
                }
            } else {
                blockDiffered = true;
            }
        }
        // Pages the blocks did not reach were not verified: they must go through the erase and
        // program stages, so no stage may be dropped.
        if (!blockDiffered && lastMatched && mBlocksCoverAll) {
            skip = (mLastWrittenIndex + 1 == static_cast<int64_t>(mPageCount))
                       ? SkipType::All_stages
                       : SkipType::Erase_stages;
        }
    }

    log("agentSkipType: " + skipTypeText(skip));
    log("clientSkipType: " + skipTypeText(SkipType::All_stages));
    if (skip == SkipType::All_stages || skip == SkipType::Erase_stages) mSkipType = skip;
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

StartTransactionTask::StartTransactionTask() : ZorvelBaseTask(TaskType::START_TRANSACTION_TASK) {
    mName = "StartTransactionTask";
    mPriority = 2;
}

void StartTransactionTask::genCmd() {
    auto cmd = std::make_shared<RaceStartTransaction>();
    cmd->mName = "START_TRANSACTION";
    cmd->mChannelFlag = 0x00;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> StartTransactionTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

DiffFlashPartitionEraseStorageTask::DiffFlashPartitionEraseStorageTask()
    : ZorvelBaseTask(TaskType::ERASE_DIFF_STORAGE_TASK) {
    mName = "DiffFlashPartitionEraseStorageTask";
    mPriority = 2;
}

void DiffFlashPartitionEraseStorageTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    for (const auto& entry : fs.agentPageList) {
        const PartitionData& page = entry.second;
        if (!page.mIsDiff || page.mIsErased) continue;
        auto cmd = std::make_shared<RaceDiffFlashPartitionEraseStorage>();
        cmd->mName = "PARTITION_ERASE_STORAGE_" + zorvel::hexAddress(page.mAddress);
        cmd->mStorageType = fs.agentStorageType;
        cmd->mEraseLength = kFlashPageSize;
        cmd->mEraseAddr = page.mAddress;
        cmd->mChannelFlag = race::kChannelFlagFota;
        cmd->mTimeoutMs = 9000;
        cmd->buildPayload();
        mCmdList.push_back(cmd);
    }
}

std::shared_ptr<Result> DiffFlashPartitionEraseStorageTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

ProgramDiffFotaStorageTask::ProgramDiffFotaStorageTask()
    : ZorvelBaseTask(TaskType::PROGRAM_DIFF_STORAGE_TASK) {
    mName = "ProgramDiffFotaStorageTask";
    mPriority = 2;
}

void ProgramDiffFotaStorageTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    std::vector<ChunkGroup> groups =
        buildProgramChunks(fs.agentPageList, mChunkSize, fs.pagesPerProgram, mName);
    mCmdList.reserve(groups.size());
    for (auto& group : groups) {
        if (group.empty()) continue;
        auto cmd = std::make_shared<RaceStoragePageProgram>();
        cmd->mName = "STORAGE_PAGE_PROGRAM_" + zorvel::hexAddress(group.front().mAddress);
        cmd->mStorageType = fs.agentStorageType;
        cmd->mFirstChunkAddr = group.front().mAddress;
        cmd->mChannelFlag = race::kChannelFlagFota;
        cmd->mChunks = std::move(group);
        cmd->buildPayload();
        // The framed packet is all that is sent and resent, and the answer check needs only the
        // first address: the chunk and payload copies would triple the memory of the image.
        cmd->mChunks.clear();
        cmd->mChunks.shrink_to_fit();
        cmd->mPayload.clear();
        cmd->mPayload.shrink_to_fit();
        mCmdList.push_back(cmd);
    }
}

std::shared_ptr<Result> ProgramDiffFotaStorageTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

WriteStateTask::WriteStateTask(uint16_t state)
    : ZorvelBaseTask(TaskType::WRITE_STATE_TASK),
      mRecipientMode(fotaSettings().recipientMode),
      mState(state) {
    mName = "WriteStateTask";
    mPriority = 2;
}

void WriteStateTask::genCmd() {
    auto cmd = std::make_shared<RaceWriteState>();
    cmd->mName = "WRITE_STATE";
    cmd->mState = mState;
    cmd->mCmdRecipient = static_cast<uint32_t>(mRecipientMode);
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> WriteStateTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

CheckIntegrityTask::CheckIntegrityTask(uint8_t recipient)
    : ZorvelBaseTask(TaskType::CHECK_INTEGRITY_TASK),
      mRecipientMode(fotaSettings().recipientMode),
      mRecipient(recipient) {
    mName = "CheckIntegrityTask";
    mPriority = 0;
    mSkipType = SkipType::WritePartnerStateCheckIntegrity_stages;
}

void CheckIntegrityTask::genCmd() {
    auto cmd = std::make_shared<RaceCheckIntegrity>();
    cmd->mName = "CHECK_INTEGRITY";
    cmd->mRecipient = mRecipient;
    cmd->mCmdRecipient = static_cast<uint32_t>(mRecipientMode);
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> CheckIntegrityTask::getResult() {
    (void)resultFor("CHECK_INTEGRITY");
    mSkipType = SkipType::SkipNone;
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

QueryStateTask::QueryStateTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_STATE_TASK), mCallback(std::move(callback)) {
    mName = "QueryStateTask";
    mPriority = 2;
}

void QueryStateTask::genCmd() {
    auto cmd = std::make_shared<RaceFotaQueryState>();
    cmd->mName = "QUERY_FOTA_STATE";
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> QueryStateTask::getResult() {
    uint32_t state = 0;
    if (stateFromResult(resultFor("QUERY_FOTA_STATE"), state))
        fotaSettings().singleFotaState = state;
    if (mCallback) {
        mCallback();
    } else {
        log("QueryStateTask without callback");
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

QuerySingleFotaInfoTask::QuerySingleFotaInfoTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_SINGLE_FOTA_INFO), mCallback(std::move(callback)) {
    mName = "QuerySingleFotaInfoTask";
    mPriority = 2;
}

void QuerySingleFotaInfoTask::genCmd() {
    auto version = makeRaceGetAgentClientVersion();
    version->mName = "READ_AGENT_FW_VERSION";
    version->mCmdRecipient = static_cast<uint32_t>(fotaSettings().recipientMode.load());
    version->mRecipient = 0;
    version->mChannelFlag = 0x00;
    version->buildPayload();
    mCmdList.push_back(version);

    auto state = std::make_shared<RaceFotaQueryState>();
    state->mName = "QUERY_FOTA_STATE";
    state->mChannelFlag = 0x00;
    state->buildPayload();
    mCmdList.push_back(state);
}

std::shared_ptr<Result> QuerySingleFotaInfoTask::getResult() {
    auto result = newResult(MsgId::FW_VERSION);
    if (auto version = resultFor("READ_AGENT_FW_VERSION")) {
        // The version bytes as characters, up to the first zero byte.
        const std::string text(version->mBytes.begin(), version->mBytes.end());
        setResultText(*result, "%s", text.c_str());
    }
    uint32_t state = 0;
    if (stateFromResult(resultFor("QUERY_FOTA_STATE"), state))
        fotaSettings().singleFotaState = state;
    if (mCallback) mCallback();
    return result;
}

// ---------------------------------------------------------------------------------------------

CheckMmiStateTask::CheckMmiStateTask(std::function<void(uint8_t)> callback)
    : ZorvelBaseTask(TaskType::GET_MMI_STATE), mCallback(std::move(callback)) {
    mName = "CheckMmiStateTask";
    mPriority = 0;
}

void CheckMmiStateTask::genCmd() {
    auto cmd = std::make_shared<RaceGetMmiState>();
    cmd->mName = "GetMmiStateCmd";
    cmd->mCmdRecipient = RecipientMode::LOCAL;
    cmd->mSkipStatusCheck = true;
    cmd->mRetryMax = 0;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> CheckMmiStateTask::getResult() {
    auto result = newResult(MsgId::MMI_STATE_CHECK);
    uint8_t state = 0;
    auto r = resultFor("GetMmiStateCmd");
    if (r && !r->mBytes.empty()) state = r->mBytes.front();
    setResultText(*result, "%u", static_cast<unsigned>(state));
    if (mCallback) mCallback(state);
    return result;
}

// ---------------------------------------------------------------------------------------------

CommitTask::CommitTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::COMMIT_TASK), mCallback(std::move(callback)) {
    mName = "CommitTask";
    mPriority = 0;
}

void CommitTask::genCmd() {
    auto cmd = std::make_shared<RaceCommit>();
    cmd->mName = "COMMIT";
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> CommitTask::getResult() {
    auto result = newResult(MsgId::COMMIT);
    if (mCallback) {
        mCallback();
    } else {
        log("CommitTask without callback");
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

CancelTask::CancelTask(uint8_t recipient)
    : ZorvelBaseTask(TaskType::CANCEL_TASK), mRecipient(recipient) {
    mName = "CancelTask";
    mPriority = 0;
}

void CancelTask::genCmd() {
    auto cmd = std::make_shared<RaceCancel>();
    cmd->mName = "CANCEL";
    cmd->mRecipient = mRecipient;
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> CancelTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

FotaPingTask::FotaPingTask(uint8_t recipient)
    : ZorvelBaseTask(TaskType::FOTA_PING_TASK), mRecipient(recipient) {
    mName = "FotaPingTask";
    mPriority = 0;
}

void FotaPingTask::genCmd() {
    auto cmd = std::make_shared<RaceFotaPing>();
    cmd->mName = "FOTA_PING";
    cmd->mRecipient = mRecipient;
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> FotaPingTask::getResult() {
    fotaSettings().pingNoRespCount = 0;
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

GetBatteryTask::GetBatteryTask() : ZorvelBaseTask(TaskType::GET_BATTERY_INFO) {
    mName = "GetBatteryTask";
    mPriority = 0;
}

void GetBatteryTask::genCmd() {
    auto cmd = makeRaceGetBattery();
    cmd->mName = "GET_BATTERY";
    cmd->mCmdRecipient = static_cast<uint32_t>(fotaSettings().recipientMode.load());
    cmd->mRecipient = 0;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> GetBatteryTask::getResult() { return newResult(-1); }
