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
#include <string>
#include <vector>

#include "fota/partition_data.h"
#include "fota/partition_model.h"
#include "task/zorvel_base_task.h"

// Inquiry of the update partition (its answer check refuses an image too large for it) and
// the start of the update.
class QueryFotaStartInfoTask : public ZorvelBaseTask {
  public:
    QueryFotaStartInfoTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;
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
// pages that match and chooses skip type 0 (all there) or 2 (only erased pages remain).
class ComparePartitionStorageTask : public ZorvelBaseTask {
  public:
    ComparePartitionStorageTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

  private:
    // Kept between genCmd and getResult; page indices refer to FotaSettings.agentPageList.
    bool mQueried = false;
    int64_t mLastWrittenIndex = -1;
    uint32_t mLastWrittenAddress = 0;
    std::array<uint8_t, 32> mLastWrittenSha{};
    size_t mPageCount = 0;
    std::map<uint32_t, PartitionBlock> mBlocks;  // by start address
    // True when the blocks reach every page before the last written one; an erased page in
    // between ends the blocks early and leaves the pages after it unverified.
    bool mBlocksCoverAll = true;
};

class StartTransactionTask : public ZorvelBaseTask {
  public:
    StartTransactionTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;
};

// One erase command per page that differs and is not erased.
class DiffFlashPartitionEraseStorageTask : public ZorvelBaseTask {
  public:
    DiffFlashPartitionEraseStorageTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;
};

// Programs the 256-byte chunks of the pages that differ, three per command, the chunk at the
// start of the image last. Sends nothing when no chunk needs writing.
class ProgramDiffFotaStorageTask : public ZorvelBaseTask {
  public:
    ProgramDiffFotaStorageTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    uint32_t mChunkSize = 256;
};

class WriteStateTask : public ZorvelBaseTask {
  public:
    // recipientMode: FotaSettings.recipientMode at creation.
    explicit WriteStateTask(uint16_t state = 0xFFFF);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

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

// Firmware version (result code 10002, the version as text) and update state; calls back
// when a callback is set.
class QuerySingleFotaInfoTask : public ZorvelBaseTask {
  public:
    explicit QuerySingleFotaInfoTask(std::function<void()> callback = nullptr);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// MMI state of the device behind a dongle (result code 5002); one try, no retry.
class CheckMmiStateTask : public ZorvelBaseTask {
  public:
    explicit CheckMmiStateTask(std::function<void(uint8_t)> callback = nullptr);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void(uint8_t)> mCallback;
};

// Commits the image (result code 10008), then calls back: the device reboots.
class CommitTask : public ZorvelBaseTask {
  public:
    explicit CommitTask(std::function<void()> callback);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

class CancelTask : public ZorvelBaseTask {
  public:
    explicit CancelTask(uint8_t recipient = 0);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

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
class GetBatteryTask : public ZorvelBaseTask {
  public:
    GetBatteryTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;
};
