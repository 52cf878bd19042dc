#include "fota/single_fota_tasks.h"

#include <algorithm>
#include <cstring>

#include "fota/fota_settings.h"
#include "fota/fota_tables.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/device_query_commands.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "race/result_code.h"

using zorvel::hexAddress;

namespace {

constexpr const char* kEraseStatusName = "GET_PARTITION_ERASE_STATUS_";
constexpr const char* kShaLastName = "RaceGetStoragePartitionSHA256_2_";
constexpr const char* kShaBlockName = "RaceGetStoragePartitionSHA256_1_";
constexpr const char* kProgramName = "STORAGE_PAGE_PROGRAM_";

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

uint32_t recipientMode() { return static_cast<uint32_t>(fotaSettings().recipientMode.load()); }

bool isAgent(uint8_t role) { return role == 0; }

// The update state carried by a state answer (two bytes, little-endian); false when absent.
bool stateFromResult(const std::shared_ptr<RaceBaseResult>& r, uint32_t& state) {
    if (!r || r->mBytes.size() < 2) return false;
    state = race::le16(r->mBytes.data());
    return true;
}

// Stores the state of the task's state answer in FotaSettings (unchanged without one).
void storeSingleState(const ZorvelBaseTask& task) {
    uint32_t state = 0;
    if (stateFromResult(task.resultFor("QUERY_FOTA_STATE"), state))
        fotaSettings().singleFotaState = state;
}

void logTo(const ZorvelBaseTask& task, const std::string& message) {
    task.mLogHolder->log(task.mName, message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

InquiryTask::InquiryTask() : BlankResultTask(TaskType::QUERY_FOTA_START_INFO, "InquiryTask", 2) {}

void InquiryTask::genCmd() {
    zorvel::queueCommand(*this, std::make_shared<RaceFotaInquiry>(), "INQUIRY_FOTA", 0x00);
}

// ---------------------------------------------------------------------------------------------

QueryFotaStartInfoTask::QueryFotaStartInfoTask()
    : BlankResultTask(TaskType::QUERY_FOTA_START_INFO, "QueryFotaStartInfoTask", 2) {}

void QueryFotaStartInfoTask::genCmd() {
    zorvel::queueCommand(*this, std::make_shared<RaceFotaInquiry>(), "INQUIRY_FOTA", 0x00);

    auto start = std::make_shared<RaceFotaStart>();
    start->mRecipient = 0;
    zorvel::queueCommand(*this, start, "START_FOTA", race::kChannelFlagFota);
}

// ---------------------------------------------------------------------------------------------

GetPartitionErasedStatusTask::GetPartitionErasedStatusTask()
    : ZorvelBaseTask(TaskType::GET_PARTITION_ERASE_STATUS, "GET_PARTITION_ERASE_STATUS", 0) {}

void GetPartitionErasedStatusTask::genCmd() { zorvel::appendEraseStatusQueries(*this, 0, ""); }

std::shared_ptr<Result> GetPartitionErasedStatusTask::getResult() {
    zorvel::addErasedTotals(*this);
    FotaSettings& fs = fotaSettings();
    PageList& pages = fs.agentPageList;
    mErasedCount =
        applyEraseBitmap(pages, zorvel::joinEraseBitmaps(*this).agent, fs.agentErasedTotal, mName);
    if (!pages.empty() && mErasedCount == pages.size()) {
        mSkipType = SkipType::CompareErase_stages;
    } else if (!pages.empty() && pages.front().second.mIsErased) {
        mSkipType = SkipType::Compare_stages;
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

ComparePartitionStorageTask::ComparePartitionStorageTask()
    : ZorvelBaseTask(TaskType::COMPARE_PARTITION_STORAGE, "ComparePartitionStorageTask", 0) {}

void ComparePartitionStorageTask::genCmd() {
    mCompare.query(*this, 0, {"", "theLastNotErasedIndex=", "", false});
}

std::shared_ptr<Result> ComparePartitionStorageTask::getResult() {
    const int32_t skip = mCompare.evaluate(*this);
    log("agentSkipType: " + skipTypeText(skip));
    log("clientSkipType: " + skipTypeText(SkipType::All_stages));
    if (skip == SkipType::All_stages || skip == SkipType::Erase_stages) mSkipType = skip;
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

VerifyWrittenTask::VerifyWrittenTask(std::vector<uint8_t> roles, bool final, bool loadPages)
    : ZorvelBaseTask(TaskType::COMPARE_PARTITION_STORAGE,
                     final ? "VerifyRepairedStorageTask" : "VerifyWrittenStorageTask", 0),
      mRoles(std::move(roles)),
      mFinal(final),
      mLoadPages(loadPages) {}

void VerifyWrittenTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    mQueries.clear();
    for (uint8_t role : mRoles) {
        const bool agent = isAgent(role);
        PageList& pages = zorvel::pageListOf(role);
        if (mLoadPages) {
            loadImagePages(
                agent ? fs.agentBinPath : fs.partnerBinPath,
                agent ? fs.agentPartitionAddress.load() : fs.partnerPartitionAddress.load(), pages,
                agent ? ImageRole::Agent : ImageRole::Partner, mName);
        }
        // Blocks over the whole image: what the device holds is read back whatever its erase
        // bitmap said.
        PageList whole = pages;
        for (auto& entry : whole) entry.second.mIsErased = false;
        BlockPlan plan = buildBlocks(whole);
        if (plan.lastWrittenIndex < 0) continue;
        for (PartitionBlock& block : plan.blocks) {
            mQueries.push_back({role, block.mAddress, block.mLength, block.mSha256,
                                std::move(block.mPageIndices), ""});
        }
        mQueries.push_back({role,
                            plan.lastWritten.mAddress,
                            plan.lastWritten.mLength,
                            plan.lastWritten.mSha256,
                            {static_cast<size_t>(plan.lastWrittenIndex)},
                            ""});
    }
    const std::string prefix = mFinal ? "VERIFY_AGAIN_SHA256_" : "VERIFY_SHA256_";
    for (Query& q : mQueries) {
        auto cmd = std::make_shared<RaceGetStoragePartitionSHA256>();
        cmd->mRole = q.role;
        cmd->mStorageType =
            isAgent(q.role) ? fs.agentStorageType.load() : fs.partnerStorageType.load();
        cmd->mAddress = q.address;
        cmd->mQueryLength = q.length;
        cmd->mCmdRecipient = recipientMode();
        q.name = prefix + (isAgent(q.role) ? "" : "partner_") + hexAddress(q.address);
        zorvel::queueCommand(*this, cmd, q.name, race::kChannelFlagFota);
    }
}

std::shared_ptr<Result> VerifyWrittenTask::getResult() {
    bool allMatch = true;
    for (const Query& q : mQueries) {
        auto digest = std::dynamic_pointer_cast<GetStoragePartitionSHA256Result>(resultFor(q.name));
        const bool match = digest && digest->mAddress == q.address && digest->mDigest == q.digest;
        PageList& pages = zorvel::pageListOf(q.role);
        for (size_t index : q.pages) {
            if (index >= pages.size()) continue;
            PartitionData& page = pages[index].second;
            page.mIsDiff = !match;
            // The device's erase bitmap may have been wrong: erase it again before the program.
            if (!match) page.mIsErased = false;
        }
        if (!match) {
            allMatch = false;
            log("read-back differs: " + std::string(isAgent(q.role) ? "agent " : "partner ") +
                hexAddress(q.address) + " (" + std::to_string(q.pages.size()) + " pages)");
        }
    }
    if (allMatch) {
        log("read-back matches the image");
        if (!mFinal) mSkipType = SkipType::Verified_stages;
    } else if (mFinal) {
        mSkipType = SkipType::VerifyFailed_stages;
    }
    if (mOnDone) mOnDone(allMatch);
    if (!allMatch && mFinal) {
        auto result = newResult(MsgId::FOTA_STATE_10010);
        result->status = StatusCode::STATUS_FAIL;
        setResultText(*result, "%s", "IMAGE_VERIFY_FAIL");
        mReportResult = true;
        return result;
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

StartTransactionTask::StartTransactionTask()
    : BlankResultTask(TaskType::START_TRANSACTION_TASK, "StartTransactionTask", 2) {}

void StartTransactionTask::genCmd() {
    zorvel::queueCommand(*this, std::make_shared<RaceStartTransaction>(), "START_TRANSACTION",
                         0x00);
}

// ---------------------------------------------------------------------------------------------

DiffFlashPartitionEraseStorageTask::DiffFlashPartitionEraseStorageTask()
    : BlankResultTask(TaskType::ERASE_DIFF_STORAGE_TASK, "DiffFlashPartitionEraseStorageTask", 2) {}

void DiffFlashPartitionEraseStorageTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    for (const auto& entry : fs.agentPageList) {
        const PartitionData& page = entry.second;
        if (!page.mIsDiff || page.mIsErased) continue;
        auto cmd = std::make_shared<RaceDiffFlashPartitionEraseStorage>();
        cmd->mStorageType = fs.agentStorageType;
        cmd->mEraseLength = kFlashPageSize;
        cmd->mEraseAddr = page.mAddress;
        cmd->mTimeoutMs = 9000;
        zorvel::queueCommand(*this, cmd, "PARTITION_ERASE_STORAGE_" + hexAddress(page.mAddress),
                             race::kChannelFlagFota);
    }
}

// ---------------------------------------------------------------------------------------------

ProgramDiffFotaStorageTask::ProgramDiffFotaStorageTask()
    : BlankResultTask(TaskType::PROGRAM_DIFF_STORAGE_TASK, "ProgramDiffFotaStorageTask", 2) {}

void ProgramDiffFotaStorageTask::genCmd() {
    zorvel::appendProgramCommands(*this, 0, mChunkSize, recipientMode(), "");
}

// ---------------------------------------------------------------------------------------------

WriteStateTask::WriteStateTask(uint16_t state)
    : BlankResultTask(TaskType::WRITE_STATE_TASK, "WriteStateTask", 2),
      mRecipientMode(fotaSettings().recipientMode),
      mState(state) {}

void WriteStateTask::genCmd() {
    auto cmd = std::make_shared<RaceWriteState>();
    cmd->mState = mState;
    cmd->mCmdRecipient = static_cast<uint32_t>(mRecipientMode);
    zorvel::queueCommand(*this, cmd, "WRITE_STATE", race::kChannelFlagFota);
}

// ---------------------------------------------------------------------------------------------

CheckIntegrityTask::CheckIntegrityTask(uint8_t recipient)
    : ZorvelBaseTask(TaskType::CHECK_INTEGRITY_TASK, "CheckIntegrityTask", 0),
      mRecipientMode(fotaSettings().recipientMode),
      mRecipient(recipient) {
    mSkipType = SkipType::WritePartnerStateCheckIntegrity_stages;
}

void CheckIntegrityTask::genCmd() {
    auto cmd = std::make_shared<RaceCheckIntegrity>();
    cmd->mRecipient = mRecipient;
    cmd->mCmdRecipient = static_cast<uint32_t>(mRecipientMode);
    zorvel::queueCommand(*this, cmd, "CHECK_INTEGRITY", race::kChannelFlagFota);
}

std::shared_ptr<Result> CheckIntegrityTask::getResult() {
    (void)resultFor("CHECK_INTEGRITY");
    mSkipType = SkipType::SkipNone;
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

QueryStateTask::QueryStateTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_STATE_TASK, "QueryStateTask", 2),
      mCallback(std::move(callback)) {}

void QueryStateTask::genCmd() {
    zorvel::queueCommand(*this, std::make_shared<RaceFotaQueryState>(), "QUERY_FOTA_STATE",
                         race::kChannelFlagFota);
}

std::shared_ptr<Result> QueryStateTask::getResult() {
    storeSingleState(*this);
    if (mCallback) {
        mCallback();
    } else {
        log("QueryStateTask without callback");
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

QuerySingleFotaInfoTask::QuerySingleFotaInfoTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_SINGLE_FOTA_INFO, "QuerySingleFotaInfoTask", 2),
      mCallback(std::move(callback)) {}

void QuerySingleFotaInfoTask::genCmd() {
    zorvel::queueAgentVersionQuery(*this, "READ_AGENT_FW_VERSION");
    zorvel::queueCommand(*this, std::make_shared<RaceFotaQueryState>(), "QUERY_FOTA_STATE", 0x00);
}

std::shared_ptr<Result> QuerySingleFotaInfoTask::getResult() {
    auto result = zorvel::versionResult(*this, "READ_AGENT_FW_VERSION", MsgId::FW_VERSION);
    storeSingleState(*this);
    if (mCallback) mCallback();
    return result;
}

// ---------------------------------------------------------------------------------------------

CheckMmiStateTask::CheckMmiStateTask(std::function<void(uint8_t)> callback)
    : ZorvelBaseTask(TaskType::GET_MMI_STATE, "CheckMmiStateTask", 0),
      mCallback(std::move(callback)) {}

void CheckMmiStateTask::genCmd() {
    auto cmd = std::make_shared<RaceGetMmiState>();
    cmd->mCmdRecipient = RecipientMode::LOCAL;
    cmd->mSkipStatusCheck = true;
    cmd->mRetryMax = 0;
    zorvel::queueCommand(*this, cmd, "GetMmiStateCmd", 0x00);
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
    : ZorvelBaseTask(TaskType::COMMIT_TASK, "CommitTask", 0), mCallback(std::move(callback)) {}

void CommitTask::genCmd() {
    zorvel::queueCommand(*this, std::make_shared<RaceCommit>(), "COMMIT", race::kChannelFlagFota);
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
    : BlankResultTask(TaskType::CANCEL_TASK, "CancelTask", 0), mRecipient(recipient) {}

void CancelTask::genCmd() {
    auto cmd = std::make_shared<RaceCancel>();
    cmd->mRecipient = mRecipient;
    zorvel::queueCommand(*this, cmd, "CANCEL", race::kChannelFlagFota);
}

// ---------------------------------------------------------------------------------------------

FotaPingTask::FotaPingTask(uint8_t recipient)
    : ZorvelBaseTask(TaskType::FOTA_PING_TASK, "FotaPingTask", 0), mRecipient(recipient) {}

void FotaPingTask::genCmd() {
    auto cmd = std::make_shared<RaceFotaPing>();
    cmd->mRecipient = mRecipient;
    zorvel::queueCommand(*this, cmd, "FOTA_PING", race::kChannelFlagFota);
}

std::shared_ptr<Result> FotaPingTask::getResult() {
    fotaSettings().pingNoRespCount = 0;
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

GetBatteryTask::GetBatteryTask()
    : BlankResultTask(TaskType::GET_BATTERY_INFO, "GetBatteryTask", 0) {}

void GetBatteryTask::genCmd() { zorvel::queueAgentBatteryQuery(*this); }

// ---------------------------------------------------------------------------------------------
// Pieces shared with the earbud-pair tasks.

namespace zorvel {

PageList& pageListOf(uint8_t role) {
    FotaSettings& fs = fotaSettings();
    return isAgent(role) ? fs.agentPageList : fs.partnerPageList;
}

void appendEraseStatusQueries(ZorvelBaseTask& task, uint8_t role, const std::string& namePrefix) {
    FotaSettings& fs = fotaSettings();
    const bool agent = isAgent(role);
    (agent ? fs.agentErasedTotal : fs.partnerErasedTotal) = 0;
    const uint32_t start =
        agent ? fs.agentPartitionAddress.load() : fs.partnerPartitionAddress.load();
    const size_t pages =
        loadImagePages(agent ? fs.agentBinPath : fs.partnerBinPath, start, pageListOf(role),
                       agent ? ImageRole::Agent : ImageRole::Partner, task.mName);
    const uint64_t size = static_cast<uint64_t>(pages) * kFlashPageSize;
    uint32_t rangeLength = fs.eraseQueryLength.load();
    if (rangeLength == 0) rangeLength = 0x80000;
    const uint8_t storageType = agent ? fs.agentStorageType.load() : fs.partnerStorageType.load();

    const uint64_t fullRanges = size / rangeLength;
    const uint32_t rest = static_cast<uint32_t>(size % rangeLength);
    uint32_t address = start;
    auto queue = [&](uint32_t length) {
        auto cmd = std::make_shared<RaceStorageGetPartitionErasedStatus>();
        cmd->mRole = role;
        cmd->mStorageType = storageType;
        cmd->mAddress = address;
        cmd->mQueryLength = length;
        cmd->mCmdRecipient = recipientMode();
        queueCommand(task, cmd, namePrefix + kEraseStatusName + hexAddress(address),
                     race::kChannelFlagFota);
        address += length;
    };
    for (uint64_t i = 0; i < fullRanges; ++i) queue(rangeLength);
    if (rest != 0) queue(rest);
}

void addErasedTotals(const ZorvelBaseTask& task) {
    FotaSettings& fs = fotaSettings();
    for (const auto& packet : task.mCmdList) {
        auto cmd = std::dynamic_pointer_cast<RaceStorageGetPartitionErasedStatus>(packet);
        if (!cmd) continue;
        auto r = std::dynamic_pointer_cast<EraseStatusResult>(task.resultFor(cmd->mName));
        if (!r) continue;
        if (r->mRole == 0) fs.agentErasedTotal.fetch_add(r->mBitCount);
        if (r->mRole == 1) fs.partnerErasedTotal.fetch_add(r->mBitCount);
    }
}

EraseBitmaps joinEraseBitmaps(const ZorvelBaseTask& task) {
    // The names carry addresses in little-endian hex, whose text order is not address order
    // once a range crosses a 16 MiB boundary, so the result map's own order is not used.
    EraseBitmaps bitmaps;
    for (const auto& packet : task.mCmdList) {
        auto cmd = std::dynamic_pointer_cast<RaceStorageGetPartitionErasedStatus>(packet);
        if (!cmd) continue;
        auto r = task.resultFor(cmd->mName);
        if (!r) continue;
        std::vector<uint8_t>& bitmap = isAgent(cmd->mRole) ? bitmaps.agent : bitmaps.partner;
        bitmap.insert(bitmap.end(), r->mBytes.begin(), r->mBytes.end());
    }
    return bitmaps;
}

void appendProgramCommands(ZorvelBaseTask& task, uint8_t role, uint32_t chunkSize,
                           uint32_t cmdRecipient, const std::string& namePrefix) {
    FotaSettings& fs = fotaSettings();
    std::vector<ChunkGroup> groups =
        buildProgramChunks(pageListOf(role), chunkSize, fs.pagesPerProgram.load(), task.mName);
    const uint8_t storageType =
        isAgent(role) ? fs.agentStorageType.load() : fs.partnerStorageType.load();
    task.mCmdList.reserve(groups.size());
    for (auto& group : groups) {
        if (group.empty()) continue;
        auto cmd = std::make_shared<RaceStoragePageProgram>();
        cmd->mStorageType = storageType;
        cmd->mFirstChunkAddr = group.front().mAddress;
        cmd->mCmdRecipient = cmdRecipient;
        cmd->mChunks = std::move(group);
        queueCommand(task, cmd, namePrefix + kProgramName + hexAddress(cmd->mFirstChunkAddr),
                     race::kChannelFlagFota);
        // The framed packet is all that is sent and resent, and the answer check needs only the
        // first address: the chunk and payload copies would triple the memory of the image.
        cmd->mChunks.clear();
        cmd->mChunks.shrink_to_fit();
        cmd->mPayload.clear();
        cmd->mPayload.shrink_to_fit();
    }
}

void queueAgentVersionQuery(ZorvelBaseTask& task, const std::string& name) {
    auto cmd = makeRaceGetAgentClientVersion();
    cmd->mCmdRecipient = recipientMode();
    cmd->mRecipient = 0;
    queueCommand(task, cmd, name, 0x00);
}

std::shared_ptr<Result> versionResult(const ZorvelBaseTask& task, const std::string& name,
                                      int32_t code) {
    auto result = std::make_shared<Result>();
    result->code = code;
    if (auto version = task.resultFor(name)) {
        // The version bytes as characters, up to the first zero byte.
        const std::string text(version->mBytes.begin(), version->mBytes.end());
        setResultText(*result, "%s", text.c_str());
    }
    return result;
}

void queueAgentBatteryQuery(ZorvelBaseTask& task) {
    auto cmd = makeRaceGetBattery();
    cmd->mCmdRecipient = recipientMode();
    cmd->mRecipient = 0;
    queueCommand(task, cmd, "GET_BATTERY", 0x00);
}

void PartitionCompare::query(ZorvelBaseTask& task, uint8_t role, const Style& style) {
    mRole = role;
    mStyle = style;
    const PageList& pages = pageListOf(mRole);
    mPageCount = pages.size();
    if (pages.empty()) return;
    if (pages.front().second.mIsErased) {
        mFirstPageErased = true;
        return;
    }

    BlockPlan plan = buildBlocks(pages);
    logTo(task, mStyle.indexLabel + std::to_string(plan.lastWrittenIndex));
    if (!mStyle.roleLine.empty()) logTo(task, mStyle.roleLine);
    if (plan.lastWrittenIndex < 0) return;

    mQueried = true;
    mLastWrittenIndex = plan.lastWrittenIndex;
    mLastWrittenAddress = plan.lastWritten.mAddress;
    mLastWrittenSha = plan.lastWritten.mSha256;

    FotaSettings& fs = fotaSettings();
    const uint8_t storageType =
        isAgent(mRole) ? fs.agentStorageType.load() : fs.partnerStorageType.load();
    auto ask = [&](const char* name, uint32_t address, uint32_t length) {
        auto cmd = std::make_shared<RaceGetStoragePartitionSHA256>();
        cmd->mRole = mRole;
        cmd->mStorageType = storageType;
        cmd->mAddress = address;
        cmd->mQueryLength = length;
        cmd->mCmdRecipient = recipientMode();
        queueCommand(task, cmd, mStyle.namePrefix + name + hexAddress(address),
                     race::kChannelFlagFota);
    };
    ask(kShaLastName, mLastWrittenAddress, plan.lastWritten.mLength);

    size_t covered = 0;
    for (auto& block : plan.blocks) {
        covered += block.mPageIndices.size();
        const uint32_t address = block.mAddress;
        const uint32_t length = block.mLength;
        mBlocks.emplace(address, std::move(block));
        ask(kShaBlockName, address, length);
    }
    mBlocksCoverAll = covered == static_cast<size_t>(mLastWrittenIndex);
}

int32_t PartitionCompare::evaluate(const ZorvelBaseTask& task) const {
    if (!mQueried) return SkipType::SkipNone;
    PageList& pages = pageListOf(mRole);

    const std::string lastPrefix = mStyle.namePrefix + kShaLastName;
    const std::string blockPrefix = mStyle.namePrefix + kShaBlockName;
    std::map<uint32_t, std::array<uint8_t, 32>> lastDigests;
    std::map<uint32_t, std::array<uint8_t, 32>> blockDigests;
    for (const auto& entry : task.mResultMap) {
        auto digest = std::dynamic_pointer_cast<GetStoragePartitionSHA256Result>(entry.second);
        if (!digest) continue;
        if (startsWith(entry.first, lastPrefix)) {
            lastDigests[digest->mAddress] = digest->mDigest;
        } else if (startsWith(entry.first, blockPrefix)) {
            blockDigests[digest->mAddress] = digest->mDigest;
        }
    }

    logTo(task, "compare Sha 2 mk: " + hexAddress(mLastWrittenAddress));
    bool lastMatched = false;
    auto last = lastDigests.find(mLastWrittenAddress);
    if (last != lastDigests.end() && last->second == mLastWrittenSha) {
        logTo(task, "mTargetSHA256_2_pd_" + hexAddress(mLastWrittenAddress) + " mIsDiff=false");
        const size_t index = static_cast<size_t>(mLastWrittenIndex);
        if (index < pages.size()) pages[index].second.mIsDiff = false;
        lastMatched = true;
    } else if (mStyle.logDiffering) {
        logTo(task, "mTargetSHA256_2_pd_" + hexAddress(mLastWrittenAddress) + " mIsDiff=true");
    }

    if (lastMatched && mBlocks.empty() && mBlocksCoverAll) return SkipType::Erase_stages;

    bool blockDiffered = false;
    for (const auto& [address, block] : mBlocks) {
        logTo(task, "compare Sha 1 mk: " + hexAddress(address));
        auto it = blockDigests.find(address);
        if (it != blockDigests.end() && it->second == block.mSha256) {
            for (size_t index : block.mPageIndices) {
                if (index >= pages.size()) continue;
                pages[index].second.mIsDiff = false;
                logTo(task, "mTargetSHA256_1_pds_" + hexAddress(pages[index].second.mAddress) +
                                " mIsDiff=false");
            }
        } else {
            if (mStyle.logDiffering)
                logTo(task, "mTargetSHA256_1_pds_" + hexAddress(address) + " mIsDiff=true");
            blockDiffered = true;
        }
    }
    // Pages the blocks did not reach were not verified: they must go through the erase and
    // program stages, so no stage may be dropped for them.
    if (blockDiffered || !lastMatched || !mBlocksCoverAll) return SkipType::SkipNone;
    return mLastWrittenIndex + 1 == static_cast<int64_t>(mPageCount) ? SkipType::All_stages
                                                                     : SkipType::Erase_stages;
}

}  // namespace zorvel
