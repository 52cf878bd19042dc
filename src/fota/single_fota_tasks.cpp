#include "fota/single_fota_tasks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fota/fota_settings.h"
#include "fota/fota_tables.h"
#include "libLinker/common/sha256.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/device_query_commands.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "race/result_code.h"

using zorvel::hexAddress;

namespace {

constexpr const char* kEraseStatusName = "GET_PARTITION_ERASE_STATUS_";
// One command class asks for both kinds of digest, so only these prefixes tell
// PartitionCompare::evaluate which answer is which. They must stay different.
constexpr const char* kShaLastName = "RaceGetStoragePartitionSHA256_2_";
constexpr const char* kShaBlockName = "RaceGetStoragePartitionSHA256_1_";
constexpr const char* kProgramName = "STORAGE_PAGE_PROGRAM_";

// Reads the setting at the moment of the call, so commands follow a change made after the task was
// built.
uint32_t recipientMode() { return static_cast<uint32_t>(fotaSettings().recipientMode.load()); }

// Role 0 selects the agent's page list and settings; wherever this is used, any other value
// selects the partner's.
bool isAgent(uint8_t role) { return role == 0; }

// The update state carried by a state answer (two bytes, little-endian); false when absent.
bool stateFromResult(const std::shared_ptr<RaceBaseResult>& r, uint32_t& state) {
    if (!r || r->mBytes.size() < 2) return false;
    // The bytes 0x11 0x02 give 0x0211.
    state = race::le16(r->mBytes.data());
    return true;
}

// Stores the state of the task's state answer in FotaSettings (unchanged without one).
void storeSingleState(const ZorvelBaseTask& task) {
    uint32_t state = 0;
    // Both state query tasks queue their command under this exact name; a renamed command would
    // silently leave the stored state unchanged.
    if (stateFromResult(task.resultFor("QUERY_FOTA_STATE"), state))
        fotaSettings().singleFotaState = state;
}

void logTo(const ZorvelBaseTask& task, const std::string& message) {
    task.mLogHolder->log(task.mName, message);
}

// The result that ends an update whose image no longer reads as loaded (code 10010, status
// fail); sets FotaSettings.lastFotaError.
Result imageReadFailure(const FirmwareImage& image, bool partner) {
    constexpr int32_t code = ResultCode::FOTA_BIN_FILE_NOT_FOUND;
    fotaSettings().lastFotaError = code;
    Result failure;
    failure.code = MsgId::FOTA_STATE_10010;
    failure.status = StatusCode::STATUS_FAIL;
    const std::string reason = image.readFailure();
    setResultText(failure, "%s: %s%s", resultCodeText(code).c_str(), partner ? "partner " : "",
                  reason.empty() ? "the image could not be read" : reason.c_str());
    return failure;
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

void GetPartitionErasedStatusTask::genCmd() {
    (void)zorvel::appendEraseStatusQueries(*this, 0, "");
}

std::shared_ptr<Result> GetPartitionErasedStatusTask::getResult() {
    zorvel::addErasedTotals(*this);
    FotaSettings& fs = fotaSettings();
    PageList& pages = zorvel::pageListOf(0);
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

namespace {

// The rounds of the single device's compare.
class SingleCompareRounds : public zorvel::CompareRounds {
  public:
    bool queryRound(ZorvelBaseTask& task) override {
        if (!mStarted) {
            mStarted = true;
            mCompare.query(task, 0, {"", "theLastNotErasedIndex=", "", false});
            return !task.mCmdList.empty();
        }
        return mCompare.queryNext(task);
    }
    std::optional<int32_t> evaluateRound(ZorvelBaseTask& task) override {
        mCompare.collect(task);
        if (!mCompare.done()) return std::nullopt;
        const int32_t skip = mCompare.skipType();
        logTo(task, "agentSkipType: " + skipTypeText(skip));
        logTo(task, "clientSkipType: " + skipTypeText(SkipType::All_stages));
        return skip;
    }

  private:
    bool mStarted = false;
    zorvel::PartitionCompare mCompare;
};

}  // namespace

ComparePartitionStorageTask::ComparePartitionStorageTask()
    : ZorvelBaseTask(TaskType::COMPARE_PARTITION_STORAGE, "ComparePartitionStorageTask", 0),
      mRounds(std::make_shared<SingleCompareRounds>()) {}

void ComparePartitionStorageTask::genCmd() { mRounds->queryRound(*this); }

std::shared_ptr<Result> ComparePartitionStorageTask::getResult() {
    // SkipNone (the default) lets every stage run.
    if (const auto skip = mRounds->evaluateRound(*this)) mSkipType = *skip;
    return newResult(-1);
}

std::vector<TaskPtr> ComparePartitionStorageTask::refineTasks() const {
    std::vector<TaskPtr> tasks;
    for (size_t i = 0; i < zorvel::PartitionCompare::maxFurtherRounds(); ++i)
        tasks.push_back(std::make_shared<CompareRefineTask>(mRounds));
    return tasks;
}

CompareRefineTask::CompareRefineTask(std::shared_ptr<zorvel::CompareRounds> rounds)
    : ZorvelBaseTask(TaskType::COMPARE_PARTITION_STORAGE, "CompareRefineTask", 0),
      mRounds(std::move(rounds)) {}

void CompareRefineTask::genCmd() { mRounds->queryRound(*this); }

std::shared_ptr<Result> CompareRefineTask::getResult() {
    if (const auto skip = mRounds->evaluateRound(*this)) mSkipType = *skip;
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
        if (mLoadPages && !zorvel::loadImageOf(*this, role)) {
            mQueries.clear();
            return;
        }
        // Blocks over the whole image: what the device holds is read back whatever its erase
        // bitmap said.
        BlockPlan plan = buildBlocks(zorvel::pageListOf(role), zorvel::pageSourceOf(role), true);
        if (zorvel::failOnImageRead(*this, role)) {
            mQueries.clear();
            return;
        }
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
            // The device's erase bitmap (or the compare's reading of a cut page) may have been
            // wrong: erase the whole page again before it is programmed whole.
            if (!match) {
                page.mIsErased = false;
                page.mHeldChunks = 0;
            }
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
    for (const auto& entry : zorvel::pageListOf(0)) {
        const PartitionData& page = entry.second;
        // A page that holds a cut program's chunks, erased elsewhere, is programmed as it is.
        if (!page.mIsDiff || page.mIsErased || page.mHeldChunks != 0) continue;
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
    // Takes each page with mIsDiff set, whether it was erased by the task above or was blank from
    // the start.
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
    // The mode was fixed when the task was built, unlike recipientMode(), which reads the current
    // setting.
    cmd->mCmdRecipient = static_cast<uint32_t>(mRecipientMode);
    zorvel::queueCommand(*this, cmd, "WRITE_STATE", race::kChannelFlagFota);
}

// ---------------------------------------------------------------------------------------------

CheckIntegrityTask::CheckIntegrityTask(uint8_t recipient)
    : ZorvelBaseTask(TaskType::CHECK_INTEGRITY_TASK, "CheckIntegrityTask", 0),
      mRecipientMode(fotaSettings().recipientMode),
      mRecipient(recipient) {
    // Holds until getResult runs, so a task that never gets that far leaves this skip type
    // standing.
    mSkipType = SkipType::WritePartnerStateCheckIntegrity_stages;
}

void CheckIntegrityTask::genCmd() {
    auto cmd = std::make_shared<RaceCheckIntegrity>();
    // Two separate fields: mRecipient comes from the task's creator, mCmdRecipient from the
    // settings at construction.
    cmd->mRecipient = mRecipient;
    cmd->mCmdRecipient = static_cast<uint32_t>(mRecipientMode);
    zorvel::queueCommand(*this, cmd, "CHECK_INTEGRITY", race::kChannelFlagFota);
}

std::shared_ptr<Result> CheckIntegrityTask::getResult() {
    (void)resultFor("CHECK_INTEGRITY");
    // Withdraws the skip type set by the constructor, so the stages after this one go ahead.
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
    // Stored before the callback runs, so the callback can read the new singleFotaState.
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
    // The returned result carries only the version; the state answer travels through FotaSettings,
    // which is updated before the callback.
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
    // Set to LOCAL whatever recipient mode the settings hold.
    cmd->mCmdRecipient = RecipientMode::LOCAL;
    cmd->mSkipStatusCheck = true;
    // Allows no retries, and the flag above turns the status check off; getResult copes with an
    // absent answer.
    cmd->mRetryMax = 0;
    zorvel::queueCommand(*this, cmd, "GetMmiStateCmd", 0x00);
}

std::shared_ptr<Result> CheckMmiStateTask::getResult() {
    auto result = newResult(MsgId::MMI_STATE_CHECK);
    // Stays 0 without an answer or with an empty one, and in those cases too 0 goes into the
    // result text and to the callback.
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
    // Reaching the result starts the count of unanswered pings again from 0.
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
    const ImagePtr& image = isAgent(role) ? fs.agentImage : fs.partnerImage;
    if (image) return image->pages();
    // Never freed, never filled: library threads may still look at it at exit.
    static PageList* const kNoPages = new PageList();
    return *kNoPages;
}

const PageSource& pageSourceOf(uint8_t role) {
    FotaSettings& fs = fotaSettings();
    const ImagePtr& image = isAgent(role) ? fs.agentImage : fs.partnerImage;
    if (image) return *image;
    // Never freed, never loaded: library threads may still look at it at exit.
    static const FirmwareImage* const kNoImage = new FirmwareImage(std::string());
    return *kNoImage;
}

bool failOnImageRead(ZorvelBaseTask& task, uint8_t role) {
    FotaSettings& fs = fotaSettings();
    const ImagePtr image = isAgent(role) ? fs.agentImage : fs.partnerImage;
    if (!image || image->readFailure().empty()) return false;
    const Result failure = imageReadFailure(*image, !isAgent(role));
    logTo(task, std::string("the update stops: ") + failure.text);
    task.mFailure = std::make_shared<Result>(failure);
    return true;
}

bool loadImageOf(ZorvelBaseTask& task, uint8_t role) {
    FotaSettings& fs = fotaSettings();
    const bool agent = isAgent(role);
    const ImagePtr image = agent ? fs.agentImage : fs.partnerImage;
    const uint32_t start =
        agent ? fs.agentPartitionAddress.load() : fs.partnerPartitionAddress.load();
    const uint32_t length =
        agent ? fs.agentPartitionLength.load() : fs.partnerPartitionLength.load();
    const bool loaded =
        image && image->load(start, length, agent ? "agent" : "partner", task.mName);
    setImageCounters(agent ? ImageRole::Agent : ImageRole::Partner,
                     loaded ? image->pages().size() : 0);
    if (loaded) return true;

    // Not a byte of a partial image may reach the device: the update ends here.
    const FirmwareImage::LoadError error =
        image ? image->error() : FirmwareImage::LoadError::NotFound;
    int32_t code = ResultCode::FOTA_BIN_FILE_NOT_FOUND;
    if (error == FirmwareImage::LoadError::TooLarge)
        code = ResultCode::FOTA_BIN_FILE_SIZE_TOO_LARGE;
    if (error == FirmwareImage::LoadError::OutOfMemory) code = ResultCode::EXCEPTION;
    std::string text = resultCodeText(code);
    if (image && error != FirmwareImage::LoadError::NotFound)
        text += ": " + std::string(agent ? "" : "partner ") + image->errorText();
    fs.lastFotaError = code;
    auto failure = std::make_shared<Result>();
    failure->code = MsgId::FOTA_STATE_10010;
    failure->status = StatusCode::STATUS_FAIL;
    setResultText(*failure, "%s", text.c_str());
    task.mFailure = failure;
    return false;
}

bool appendEraseStatusQueries(ZorvelBaseTask& task, uint8_t role, const std::string& namePrefix) {
    FotaSettings& fs = fotaSettings();
    const bool agent = isAgent(role);
    (agent ? fs.agentErasedTotal : fs.partnerErasedTotal) = 0;
    if (!loadImageOf(task, role)) return false;
    const uint32_t start =
        agent ? fs.agentPartitionAddress.load() : fs.partnerPartitionAddress.load();
    const size_t pages = pageListOf(role).size();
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
    return true;
}

void addErasedTotals(const ZorvelBaseTask& task) {
    FotaSettings& fs = fotaSettings();
    // Walks the commands and looks up each answer by name, which leaves out other commands the
    // task may have queued.
    for (const auto& packet : task.mCmdList) {
        auto cmd = std::dynamic_pointer_cast<RaceStorageGetPartitionErasedStatus>(packet);
        if (!cmd) continue;
        auto r = std::dynamic_pointer_cast<EraseStatusResult>(task.resultFor(cmd->mName));
        if (!r) continue;
        // The role is taken from the answer here, not from the command; a role other than 0 or 1
        // counts towards neither total.
        if (r->mRole == 0) fs.agentErasedTotal.fetch_add(r->mBitCount);
        if (r->mRole == 1) fs.partnerErasedTotal.fetch_add(r->mBitCount);
    }
}

EraseBitmaps joinEraseBitmaps(const ZorvelBaseTask& task) {
    // The names carry addresses in little-endian hex, whose text order is not address order
    // once a range crosses a 16 MiB boundary, so the result map's own order is not used.
    EraseBitmaps bitmaps;
    // Commands stand in the order they were queued, which appendEraseStatusQueries makes ascending
    // by address for each role.
    for (const auto& packet : task.mCmdList) {
        auto cmd = std::dynamic_pointer_cast<RaceStorageGetPartitionErasedStatus>(packet);
        if (!cmd) continue;
        auto r = task.resultFor(cmd->mName);
        if (!r) continue;
        std::vector<uint8_t>& bitmap = isAgent(cmd->mRole) ? bitmaps.agent : bitmaps.partner;
        // Joins whole bytes, so bit n belongs to page n only if each earlier range covers a
        // multiple of 8 pages. The default range of 0x80000 is 128 pages, or 16 bytes.
        bitmap.insert(bitmap.end(), r->mBytes.begin(), r->mBytes.end());
    }
    return bitmaps;
}

namespace {

// A program command framed from the image's pages only when it goes on the wire: a task holds
// the chunk references of its commands, never the chunks nor the frames of a whole image.
class ImageProgramCommand : public RaceStoragePageProgram {
  public:
    ImageProgramCommand(ImagePtr image, ChunkRefGroup chunks, bool partner)
        : mImage(std::move(image)), mChunkRefs(std::move(chunks)), mPartner(partner) {}

    // The chunks are read from the image as loaded; bytes that cannot be had so end the update
    // before this command is sent.
    bool frameForSending(Result& failure) override {
        if (!mRawPacket.empty() || !mImage) return true;
        mChunks.clear();
        for (const ChunkRef& ref : mChunkRefs) {
            ProgramChunk chunk;
            if (!chunkAt(mImage->pages(), *mImage, ref, chunk)) {
                std::vector<ProgramChunk>().swap(mChunks);
                failure = imageReadFailure(*mImage, mPartner);
                log(std::string("not sent: ") + failure.text);
                return false;
            }
            mChunks.push_back(chunk);
        }
        buildPayload();
        std::vector<ProgramChunk>().swap(mChunks);
        std::vector<uint8_t>().swap(mPayload);
        return true;
    }
    void dropFrame() override { std::vector<uint8_t>().swap(mRawPacket); }

  private:
    ImagePtr mImage;
    ChunkRefGroup mChunkRefs;
    bool mPartner;
};

// The program commands of one image, made one at a time when the control is about to send them:
// the stage holds the plan (8 bytes per chunk), never the commands of the whole image.
class ImageProgramCommands : public LaterCommands {
  public:
    ImageProgramCommands(ImagePtr image, ChunkPlan plan, bool partner, uint8_t storageType,
                         uint32_t cmdRecipient, std::string namePrefix)
        : mImage(std::move(image)),
          mPlan(std::move(plan)),
          mTotal(mPlan.groupCount()),
          mPartner(partner),
          mStorageType(storageType),
          mCmdRecipient(cmdRecipient),
          mNamePrefix(std::move(namePrefix)) {}

    size_t total() const override { return mTotal; }
    size_t left() const override { return mTotal - mNext; }
    RacePacketPtr next() override {
        size_t first = 0, count = 0;
        mPlan.group(mNext, first, count);
        ChunkRefGroup group(mPlan.chunks.begin() + static_cast<std::ptrdiff_t>(first),
                            mPlan.chunks.begin() + static_cast<std::ptrdiff_t>(first + count));
        const ChunkRef& head = group.front();
        const uint32_t firstAddress = mImage->pages()[head.page].second.mAddress + head.offset;
        auto cmd = std::make_shared<ImageProgramCommand>(mImage, std::move(group), mPartner);
        cmd->mStorageType = mStorageType;
        cmd->mFirstChunkAddr = firstAddress;
        cmd->mCmdRecipient = mCmdRecipient;
        cmd->mName = mNamePrefix + kProgramName + hexAddress(firstAddress);
        cmd->mChannelFlag = race::kChannelFlagFota;
        ++mNext;
        return cmd;
    }

  private:
    ImagePtr mImage;
    ChunkPlan mPlan;
    size_t mTotal;
    size_t mNext = 0;
    bool mPartner;
    uint8_t mStorageType;
    uint32_t mCmdRecipient;
    std::string mNamePrefix;
};

}  // namespace

void appendProgramCommands(ZorvelBaseTask& task, uint8_t role, uint32_t chunkSize,
                           uint32_t cmdRecipient, const std::string& namePrefix) {
    FotaSettings& fs = fotaSettings();
    const ImagePtr image = isAgent(role) ? fs.agentImage : fs.partnerImage;
    if (!image) return;
    ChunkPlan plan =
        planProgramChunks(image->pages(), *image, chunkSize, fs.pagesPerProgram.load(), task.mName);
    if (failOnImageRead(task, role) || plan.chunks.empty()) return;
    const uint8_t storageType =
        isAgent(role) ? fs.agentStorageType.load() : fs.partnerStorageType.load();
    task.mLaterCmds = std::make_shared<ImageProgramCommands>(image, std::move(plan), !isAgent(role),
                                                             storageType, cmdRecipient, namePrefix);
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
    // Without an answer the result keeps its code and no text is set.
    if (auto version = task.resultFor(name)) {
        // The version bytes as characters, up to the first zero byte.
        const std::string text(version->mBytes.begin(), version->mBytes.end());
        // The fixed "%s" keeps a percent sign in the version from being read as a format. The
        // bytes "1.2" followed by zeros give the text 1.2.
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

uint16_t heldChunksFor(const PageBytes& page, const std::array<uint8_t, 32>& deviceDigest) {
    constexpr size_t kChunks = kFlashPageSize / race::kChunkDataSize;
    const auto erasedChunk = [&](size_t c) {
        const auto* from = page.data() + c * race::kChunkDataSize;
        return std::all_of(from, from + race::kChunkDataSize, [](uint8_t b) { return b == 0xFF; });
    };
    std::vector<size_t> written;  // the chunks a program writes, in address order
    for (size_t c = 0; c < kChunks; ++c) {
        if (!erasedChunk(c)) written.push_back(c);
    }
    // The page as the device holds it when it has the chunks of mask and is erased elsewhere.
    const auto digestHolding = [&](uint16_t mask) {
        std::array<uint8_t, kFlashPageSize> bytes;
        bytes.fill(0xFF);
        for (size_t c = 0; c < kChunks; ++c) {
            if ((mask >> c) & 1U) {
                std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(c * race::kChunkDataSize),
                            race::kChunkDataSize,
                            bytes.begin() + static_cast<std::ptrdiff_t>(c * race::kChunkDataSize));
            }
        }
        return zorvel::digest::sha256(bytes.data(), bytes.size());
    };
    uint16_t prefix = 0;
    // Not the whole page: that is the page's own digest.
    for (size_t j = 0; j + 1 < written.size(); ++j) {
        prefix = static_cast<uint16_t>(prefix | (1U << written[j]));
        if (digestHolding(prefix) == deviceDigest) return prefix;
        const auto withoutFirst = static_cast<uint16_t>(prefix & ~(1U << written.front()));
        if (withoutFirst != 0 && digestHolding(withoutFirst) == deviceDigest) return withoutFirst;
    }
    // All but the first chunk.
    if (written.size() > 1) {
        const auto allButFirst =
            static_cast<uint16_t>((prefix | (1U << written.back())) & ~(1U << written.front()));
        if (digestHolding(allButFirst) == deviceDigest) return allButFirst;
    }
    return 0;
}

size_t PartitionCompare::maxFurtherRounds() {
    size_t pages = std::max<size_t>(fotaSettings().digestBlockSize.load() / kFlashPageSize, 1);
    size_t rounds = 0;
    while (pages > 1) {
        pages = (pages + 1) / 2;
        ++rounds;
    }
    return rounds;
}

PartitionCompare::Range PartitionCompare::rangeOf(size_t first, size_t count, bool lastPage) const {
    const PageList& pages = pageListOf(mRole);
    Range range;
    range.first = first;
    range.count = count;
    range.address = pages[first].second.mAddress;
    range.lastPage = lastPage;
    if (count == 1) {
        range.length = pages[first].second.mLength;
        range.digest = pages[first].second.mSha256;
        return range;
    }
    for (size_t i = first; i < first + count; ++i) range.length += pages[i].second.mLength;
    range.digest = digestOfPages(pageSourceOf(mRole), first, count);
    return range;
}

void PartitionCompare::ask(ZorvelBaseTask& task, Range range) {
    FotaSettings& fs = fotaSettings();
    auto cmd = std::make_shared<RaceGetStoragePartitionSHA256>();
    cmd->mRole = mRole;
    cmd->mStorageType = isAgent(mRole) ? fs.agentStorageType.load() : fs.partnerStorageType.load();
    cmd->mAddress = range.address;
    cmd->mQueryLength = range.length;
    cmd->mCmdRecipient = recipientMode();
    range.name = mStyle.namePrefix + (range.lastPage ? kShaLastName : kShaBlockName) +
                 hexAddress(range.address);
    queueCommand(task, cmd, range.name, race::kChannelFlagFota);
    mAsked.push_back(std::move(range));
}

void PartitionCompare::query(ZorvelBaseTask& task, uint8_t role, const Style& style) {
    mRole = role;
    mStyle = style;
    mAsked.clear();
    mPending.clear();
    const PageList& pages = pageListOf(mRole);
    mPageCount = pages.size();
    if (pages.empty()) return;
    if (pages.front().second.mIsErased) {
        mFirstPageErased = true;
        return;
    }

    const BlockPlan plan = buildBlocks(pages, pageSourceOf(mRole));
    if (failOnImageRead(task, mRole)) return;
    logTo(task, mStyle.indexLabel + std::to_string(plan.lastWrittenIndex));
    if (!mStyle.roleLine.empty()) logTo(task, mStyle.roleLine);
    if (plan.lastWrittenIndex < 0) return;

    mQueried = true;
    mLastWrittenIndex = plan.lastWrittenIndex;
    ask(task, rangeOf(static_cast<size_t>(mLastWrittenIndex), 1, true));

    size_t covered = 0;
    for (const PartitionBlock& block : plan.blocks) {
        if (block.mPageIndices.empty()) continue;
        const size_t first = block.mPageIndices.front();
        const size_t count = block.mPageIndices.size();
        covered += count;
        if (first == 0 && count > 1) {
            // Page 0 apart: its first chunk is programmed last, so after a cut it differs from
            // the image while the rest of its block is complete.
            ask(task, rangeOf(0, 1, false));
            ask(task, rangeOf(1, count - 1, false));
        } else {
            ask(task, rangeOf(first, count, false));
        }
    }
    mBlocksCoverAll = covered == static_cast<size_t>(mLastWrittenIndex);
    if (failOnImageRead(task, mRole)) mAsked.clear();
}

void PartitionCompare::collect(ZorvelBaseTask& task) {
    if (!mQueried) return;
    PageList& pages = pageListOf(mRole);
    // The page list must still be the one the queries were built from.
    if (pages.size() != mPageCount) {
        mNeedsErase = true;
        mAsked.clear();
        return;
    }
    std::vector<Range> asked;
    asked.swap(mAsked);
    for (const Range& range : asked) {
        auto answer =
            std::dynamic_pointer_cast<GetStoragePartitionSHA256Result>(task.resultFor(range.name));
        const bool answered = answer && answer->mAddress == range.address;
        const bool match = answered && answer->mDigest == range.digest;
        const std::string kind = range.lastPage ? "_2_pd_" : "_1_pds_";
        logTo(task, std::string(range.lastPage ? "compare Sha 2 mk: " : "compare Sha 1 mk: ") +
                        hexAddress(range.address));
        if (match) {
            if (range.lastPage) mLastMatched = true;
            for (size_t i = range.first; i < range.first + range.count; ++i) {
                pages[i].second.mIsDiff = false;
                logTo(task, "mTargetSHA256" + kind + hexAddress(pages[i].second.mAddress) +
                                " mIsDiff=false");
            }
            continue;
        }
        if (mStyle.logDiffering)
            logTo(task, "mTargetSHA256" + kind + hexAddress(range.address) + " mIsDiff=true");
        if (range.count > 1) {
            const size_t half = range.count / 2;
            mPending.push_back(rangeOf(range.first, half, false));
            mPending.push_back(rangeOf(range.first + half, range.count - half, false));
            continue;
        }
        // One page that differs. Page 0 and the last written page are where a cut program
        // leaves a page part written: those chunks stay, the rest is programmed without an
        // erase.
        PartitionData& page = pages[range.first].second;
        const bool cutPage =
            range.first == 0 || static_cast<int64_t>(range.first) == mLastWrittenIndex;
        page.mHeldChunks = 0;
        PageBytes bytes;
        if (answered && cutPage && pageSourceOf(mRole).readPage(range.first, bytes))
            page.mHeldChunks = heldChunksFor(bytes, answer->mDigest);
        if (page.mHeldChunks != 0) {
            char mask[8];
            std::snprintf(mask, sizeof mask, "%04X", static_cast<unsigned>(page.mHeldChunks));
            logTo(task, "page " + hexAddress(page.mAddress) + " holds the image in chunks 0x" +
                            mask + ", the rest erased: programmed without an erase");
        } else {
            mNeedsErase = true;
        }
    }
    // The halves kept for the next round carry digests of bytes that could not be read.
    if (failOnImageRead(task, mRole)) mPending.clear();
}

bool PartitionCompare::queryNext(ZorvelBaseTask& task) {
    std::vector<Range> next;
    next.swap(mPending);
    for (Range& range : next) ask(task, std::move(range));
    return !mAsked.empty();
}

int32_t PartitionCompare::skipType() const {
    if (!mQueried || mNeedsErase || !mBlocksCoverAll) return SkipType::SkipNone;
    const PageList& pages = pageListOf(mRole);
    const bool allMatch =
        mLastMatched && std::none_of(pages.begin(), pages.begin() + mLastWrittenIndex + 1,
                                     [](const auto& e) { return e.second.mIsDiff; });
    return allMatch && mLastWrittenIndex + 1 == static_cast<int64_t>(mPageCount)
               ? SkipType::All_stages
               : SkipType::Erase_stages;
}

}  // namespace zorvel
