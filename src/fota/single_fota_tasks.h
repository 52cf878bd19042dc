#pragma once
// The tasks of a single-device firmware update. ZorvelFotaControl chains them into the
// resumable update; the earbud-pair flow reuses CheckIntegrityTask, WriteStateTask,
// CheckMmiStateTask and GetBatteryTask unchanged.
//
// genCmd runs on the thread that makes the task current, getResult on the receive thread once
// the task's last answer is in. The page list lives in FotaSettings and is touched by one task
// at a time: the erase-status task fills it, the later tasks mark or copy it.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fota/partition_data.h"
#include "fota/partition_model.h"
#include "task/zorvel_base_task.h"

// Pieces shared by these tasks and their earbud-pair versions (relay/dual_fota_tasks.h). A role
// byte selects the FotaSettings fields of an image: 0 the single device or the agent, any other
// value the partner. A name prefix goes before the command names: empty for a single device,
// the role text + "_" for an earbud.
namespace zorvel {

// Names cmd, sets its channel flag, frames it (its fields must be set) and appends it to the
// task's commands.
template <class Cmd>
void queueCommand(ZorvelBaseTask& task, const std::shared_ptr<Cmd>& cmd, const std::string& name,
                  uint8_t channelFlag) {
    cmd->mName = name;
    cmd->mChannelFlag = channelFlag;
    cmd->buildPayload();
    task.mCmdList.push_back(cmd);
}

// The page list of the role's image (FotaSettings.agentImage / partnerImage); an empty list
// while the role has no image.
PageList& pageListOf(uint8_t role);
// Where the bytes of that page list come from (an empty image while the role has none).
const PageSource& pageSourceOf(uint8_t role);

// When a read of the role's image failed (the file changed in place or could not be read during
// the update), sets task.mFailure (code 10010, status fail, "FOTA_BIN_FILE_NOT_FOUND: " and the
// reason), so that the update ends before anything more is written, and returns true.
bool failOnImageRead(ZorvelBaseTask& task, uint8_t role);

// Loads the role's image at its partition start (the file is read by the first load of an
// update only) and sets the role's page count and program total. An image that cannot be loaded
// whole sets task.mFailure (code 10010, status fail, the reason in its text), so that the
// control ends the update before anything is erased, and returns false.
bool loadImageOf(ZorvelBaseTask& task, uint8_t role);

// Resets the role's erased total, loads its image (loadImageOf) and appends one
// RaceStorageGetPartitionErasedStatus per FotaSettings.eraseQueryLength bytes of the loaded
// pages, the last range taking the rest, named namePrefix + "GET_PARTITION_ERASE_STATUS_" + the
// hex form of the range address. False, with nothing appended, when the image did not load.
bool appendEraseStatusQueries(ZorvelBaseTask& task, uint8_t role, const std::string& namePrefix);

// The bitmaps of the task's erase-status answers, each role's joined in the order its ranges
// were queried (ascending addresses).
struct EraseBitmaps {
    std::vector<uint8_t> agent;
    std::vector<uint8_t> partner;
};
EraseBitmaps joinEraseBitmaps(const ZorvelBaseTask& task);
// Adds the pages each erase-status answer of the task spans to its role's erased total.
void addErasedTotals(const ZorvelBaseTask& task);

// Gives the task (as its mLaterCmds) one RaceStoragePageProgram per chunk group of the role's
// pages that differ (the chunk at the start of the image last), each made and framed only when
// it is sent, named namePrefix + "STORAGE_PAGE_PROGRAM_" + the hex form of the group's first
// chunk address and sent to cmdRecipient. Gives none when no chunk needs writing; sets
// task.mFailure when the image could not be read.
void appendProgramCommands(ZorvelBaseTask& task, uint8_t role, uint32_t chunkSize,
                           uint32_t cmdRecipient, const std::string& namePrefix);

// Queues the agent's firmware version query (recipient byte 0, no channel flag) named name.
void queueAgentVersionQuery(ZorvelBaseTask& task, const std::string& name);
// A result of code whose text is the version the task's answer under name carries (empty
// without one).
std::shared_ptr<Result> versionResult(const ZorvelBaseTask& task, const std::string& name,
                                      int32_t code);

// Queues the agent's battery query "GET_BATTERY" (recipient byte 0, no channel flag).
void queueAgentBatteryQuery(ZorvelBaseTask& task);

// The chunks of page the device holds when its digest of the page is deviceDigest and the page
// is as a program cut short leaves it: the page's chunks that are not all 0xFF held up to some
// point in address order (with or without the page's first one: the image's first chunk is
// programmed last), every other chunk still erased. 0 when the digest fits no such page (or only
// the whole page).
uint16_t heldChunksFor(const PageBytes& page, const std::array<uint8_t, 32>& deviceDigest);

// The digest compare of one image with what its device holds, in rounds of digest queries: the
// first round asks for the last written page, page 0 alone, the rest of the first block and
// every further block; each later round asks for the two halves of every range that differed,
// down to single pages. Page 0 and the last written page, when they differ, are checked for the
// chunks a program cut short left on them (heldChunksFor): such a page is programmed without an
// erase. Page indices refer to the role's page list, which must not be replaced in between.
class PartitionCompare {
  public:
    // Where the single-device task and the pair's differ.
    struct Style {
        std::string namePrefix;
        std::string indexLabel;     // logged before the last written index
        std::string roleLine;       // logged after the index, when not empty
        bool logDiffering = false;  // a digest that differs logs its address + " mIsDiff=true"
    };

    // Appends the role's first round to task.mCmdList: the last written page's query (namePrefix
    // + "RaceGetStoragePartitionSHA256_2_" + hex of its address), then one per range ("…_1_"),
    // all under FotaSettings.recipientMode. Nothing is asked for an empty list, a list whose
    // first page is erased or one without a written page. Sets task.mFailure when the image
    // could not be read.
    void query(ZorvelBaseTask& task, uint8_t role, const Style& style);
    // Reads the answers of the round task asked for: clears mIsDiff of the pages that match,
    // marks the chunks held on a page that was cut short, and keeps the halves of every range
    // that differed for the next round. Sets task.mFailure when the image could not be read.
    void collect(ZorvelBaseTask& task);
    // Appends the next round (the halves kept by collect); false when there is none.
    bool queryNext(ZorvelBaseTask& task);
    // No range is left to split: skipType() is final.
    bool done() const { return mPending.empty(); }
    // The image's skip type once done: All_stages (all written and matching up to the last
    // page), Erase_stages (nothing to erase: the written pages match or hold a cut program's
    // chunks, erased ones remain) or SkipNone (also when nothing was asked for).
    int32_t skipType() const;

    // Rounds after the first that a compare can need at most: one per halving of a block.
    static size_t maxFurtherRounds();

    uint8_t mRole = 0;
    Style mStyle;
    size_t mPageCount = 0;           // pages of the image
    bool mFirstPageErased = false;   // no digest was asked for
    bool mQueried = false;           // digests were asked for
    int64_t mLastWrittenIndex = -1;  // the "mk" page
    // False when an erased page ended the blocks before the last written page: the pages after
    // it were not verified.
    bool mBlocksCoverAll = true;

  private:
    // Pages [first, first + count) of the role's list, asked for under name.
    struct Range {
        size_t first = 0;
        size_t count = 0;
        uint32_t address = 0;
        uint32_t length = 0;
        std::array<uint8_t, 32> digest{};
        std::string name;
        bool lastPage = false;  // the last written page's own query
    };
    Range rangeOf(size_t first, size_t count, bool lastPage) const;
    void ask(ZorvelBaseTask& task, Range range);

    std::vector<Range> mAsked;    // this round's queries
    std::vector<Range> mPending;  // differing ranges to split in the next round
    bool mLastMatched = false;
    bool mNeedsErase = false;  // a page differs beyond what a cut program leaves
};

// The rounds of a compare stage: the first task of the stage and the refine tasks after it share
// one, each asking one round and reading its answers.
class CompareRounds {
  public:
    virtual ~CompareRounds() = default;
    // Appends this round's queries to task (the first call the first round); false when there
    // is no further round.
    virtual bool queryRound(ZorvelBaseTask& task) = 0;
    // Reads the round's answers from task: the stage's skip type once the compare is complete,
    // none while a further round is needed.
    virtual std::optional<int32_t> evaluateRound(ZorvelBaseTask& task) = 0;
};

}  // namespace zorvel

// Reads back what was written: the device's digest of every block of each role's image (blocks
// as the compare forms them, over the whole image, then the last page), compared with the
// image's. All matching: every page is marked equal and mOnDone(true). A difference on the first
// read-back (mFinal false) marks the pages of each differing block as differing and not erased,
// so the erase and program stages that follow write them again. A difference on the final
// read-back fails the update ("IMAGE_VERIFY_FAIL", code 10010, status fail) with skip type
// VerifyFailed_stages, which drops the integrity check and the ready state. Skip type
// Verified_stages after a first read-back that matched.
class VerifyWrittenTask : public ZorvelBaseTask {
  public:
    // roles: 0 the single device or agent, 1 the partner. loadPages: load the page lists from the
    // image files first (when no erase-status query did).
    VerifyWrittenTask(std::vector<uint8_t> roles, bool final, bool loadPages = false);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void(bool)> mOnDone;

  private:
    struct Query {
        uint8_t role;
        uint32_t address;
        uint32_t length;
        std::array<uint8_t, 32> digest;
        std::vector<size_t> pages;
        std::string name;
    };
    std::vector<uint8_t> mRoles;
    bool mFinal;
    bool mLoadPages;
    std::vector<Query> mQueries;
};

// Inquiry of the update partition (its answer check refuses an image too large for it) and
// the start of the update.
// The inquiry alone: the partition, checked as by QueryFotaStartInfoTask, without starting.
class InquiryTask : public BlankResultTask {
  public:
    InquiryTask();
    void genCmd() override;
};

class QueryFotaStartInfoTask : public BlankResultTask {
  public:
    QueryFotaStartInfoTask();
    void genCmd() override;
};

// Loads the image into FotaSettings.agentPageList and asks which pages of the partition are
// erased; chooses skip type 5 (all erased) or 1 (first page erased).
class GetPartitionErasedStatusTask : public ZorvelBaseTask {
  public:
    GetPartitionErasedStatusTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    uint32_t mErasedCount = 0;
};

// Compares the device's digests of what is written with the image's; clears mIsDiff of the
// pages that match and chooses skip type 0 (all there) or 2 (nothing to erase). A range that
// differs is narrowed down by the refine tasks that follow it (refineTasks), the last of which
// chooses the skip type.
class ComparePartitionStorageTask : public ZorvelBaseTask {
  public:
    ComparePartitionStorageTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;
    // The tasks of the further rounds, to queue right after this one (and to drop with it).
    std::vector<TaskPtr> refineTasks() const;

  private:
    std::shared_ptr<zorvel::CompareRounds> mRounds;  // of FotaSettings.agentPageList
};

// One further round of a compare stage: asks for the halves of the ranges that differed in the
// round before (no command when none did) and reads their answers; the round that completes the
// compare sets the stage's skip type.
class CompareRefineTask : public ZorvelBaseTask {
  public:
    explicit CompareRefineTask(std::shared_ptr<zorvel::CompareRounds> rounds);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

  private:
    std::shared_ptr<zorvel::CompareRounds> mRounds;
};

class StartTransactionTask : public BlankResultTask {
  public:
    StartTransactionTask();
    void genCmd() override;
};

// One erase command per page that differs and is not erased.
class DiffFlashPartitionEraseStorageTask : public BlankResultTask {
  public:
    DiffFlashPartitionEraseStorageTask();
    void genCmd() override;
};

// Programs the 256-byte chunks of the pages that differ, three per command, the chunk at the
// start of the image last. Sends nothing when no chunk needs writing.
class ProgramDiffFotaStorageTask : public BlankResultTask {
  public:
    ProgramDiffFotaStorageTask();
    void genCmd() override;

    uint32_t mChunkSize = 256;
};

class WriteStateTask : public BlankResultTask {
  public:
    // recipientMode: FotaSettings.recipientMode at creation.
    explicit WriteStateTask(uint16_t state = 0xFFFF);
    void genCmd() override;

    int32_t mRecipientMode;
    uint16_t mState;
};

class CheckIntegrityTask : public ZorvelBaseTask {
  public:
    // recipient: 0 the single device or agent, other values the partner.
    explicit CheckIntegrityTask(uint8_t recipient = 0);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    int32_t mRecipientMode;
    uint8_t mRecipient;
};

// Reads the device's update state into FotaSettings.singleFotaState, then calls back.
class QueryStateTask : public ZorvelBaseTask {
  public:
    explicit QueryStateTask(std::function<void()> callback);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// Firmware version (MsgId::FW_VERSION, the version as text) and update state; calls back
// when a callback is set.
class QuerySingleFotaInfoTask : public ZorvelBaseTask {
  public:
    explicit QuerySingleFotaInfoTask(std::function<void()> callback = nullptr);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// MMI state of the device behind a dongle (MsgId::MMI_STATE_CHECK); one try, no retry.
class CheckMmiStateTask : public ZorvelBaseTask {
  public:
    explicit CheckMmiStateTask(std::function<void(uint8_t)> callback = nullptr);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void(uint8_t)> mCallback;
};

// Commits the image (MsgId::COMMIT), then calls back: the device reboots.
class CommitTask : public ZorvelBaseTask {
  public:
    explicit CommitTask(std::function<void()> callback);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

class CancelTask : public BlankResultTask {
  public:
    explicit CancelTask(uint8_t recipient = 0);
    void genCmd() override;

    uint8_t mRecipient;
};

// Keeps the link supervised while the image waits for its commit; its answer resets
// FotaSettings.pingNoRespCount.
class FotaPingTask : public ZorvelBaseTask {
  public:
    explicit FotaPingTask(uint8_t recipient = 0);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    uint8_t mRecipient;
};

// The agent's battery level; the threshold check is in the command's answer check.
class GetBatteryTask : public BlankResultTask {
  public:
    GetBatteryTask();
    void genCmd() override;
};
