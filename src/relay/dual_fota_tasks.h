#pragma once
// The tasks of an earbud-pair firmware update. ZorvelRelayFotaControl chains them into the
// resumable update of both earbuds. The agent receives every command: one dual command serves
// both earbuds where the device has one; otherwise the single-device command is sent once per
// earbud with a role byte (0 agent, 1 partner), and the partner's page programming is
// relay-wrapped so that the agent forwards it.
//
// genCmd runs on the thread that makes the task current, getResult on the receive thread once
// the task's last answer is in. Both page lists live in FotaSettings and are touched by one task
// at a time: the erase-status task fills them, the later tasks mark or copy them.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fota/partition_data.h"
#include "fota/partition_model.h"
#include "fota/single_fota_tasks.h"
#include "task/zorvel_base_task.h"

namespace zorvel {

// Role of an earbud in the pair, as the role byte of a command carries it.
enum : uint8_t { kRoleAgent = 0, kRolePartner = 1 };

// "AGENT", "CLIENT", "UNKNOWN": the role's word in command names and log lines.
std::string roleText(uint8_t role);

// Recipient mode of the partner's program commands: the relay form of recipientMode (LOCAL ->
// LOCAL_RELAY, any other -> DONGLE_RELAY).
uint32_t partnerRelayRecipient(int32_t recipientMode);

// The two earbuds' update states from a dual state answer (four bytes, agent first, each LE);
// false when the answer holds fewer bytes.
bool dualStatesFromResult(const std::shared_ptr<RaceBaseResult>& result, uint32_t& agentState,
                          uint32_t& partnerState);

}  // namespace zorvel

// The agent's firmware version (MsgId::FW_VERSION, the version as text).
class DualQueryFwVersionTask : public ZorvelBaseTask {
  public:
    DualQueryFwVersionTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;
};

// Battery (its answer check enforces the threshold), the agent's version and both update
// states (MsgId::DUAL_INFO); calls back when a callback is set.
class DualQueryFotaInfoTask : public ZorvelBaseTask {
  public:
    explicit DualQueryFotaInfoTask(std::function<void()> callback = nullptr);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// As DualQueryFotaInfoTask without the battery: the query after the pair came back from the
// commit's reboot.
class DualQueryReconnectInfoTask : public ZorvelBaseTask {
  public:
    explicit DualQueryReconnectInfoTask(std::function<void()> callback = nullptr);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// Both update states into FotaSettings, then calls back (the callback must be set).
class DualQueryStateTask : public ZorvelBaseTask {
  public:
    explicit DualQueryStateTask(std::function<void()> callback);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// Inquiry of both partitions (its answer check stores them and refuses an image too large for
// its partition), then the start of the update on both earbuds.
class DualQueryFotaStartInfoTask : public BlankResultTask {
  public:
    DualQueryFotaStartInfoTask();
    void genCmd() override;
};

// Loads both images into their page lists and asks which pages of each partition are erased;
// chooses skip type 5 (every page of both erased) or 1 (page 0 of both erased).
class DualGetPartitionErasedStatusTask : public ZorvelBaseTask {
  public:
    DualGetPartitionErasedStatusTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    uint32_t mAgentErasedCount = 0;
    uint32_t mPartnerErasedCount = 0;
};

// Compares the digests of what each earbud holds with its image, clears mIsDiff of the pages
// that match and combines the two earbuds' findings into one skip type (0, 2, 4, 6, 7 or 10).
// A range that differs is narrowed down by the refine tasks that follow it (refineTasks), the
// one that completes both compares choosing the skip type.
class DualComparePartitionStorageTask : public ZorvelBaseTask {
  public:
    DualComparePartitionStorageTask();
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;
    // The tasks of the further rounds, to queue right after this one (and to drop with it).
    std::vector<TaskPtr> refineTasks() const;

    // The combined skip type of the pair from the two earbuds' own (0, 2 or 10 each).
    static int32_t combineSkipTypes(int32_t agentSkip, int32_t partnerSkip);

  private:
    std::shared_ptr<zorvel::CompareRounds> mRounds;
};

// Writes one update state into both earbuds.
class DualWriteStateTask : public BlankResultTask {
  public:
    explicit DualWriteStateTask(uint16_t state = 0xFFFF);
    void genCmd() override;

    uint16_t mState;
};

class DualStartTransactionTask : public BlankResultTask {
  public:
    DualStartTransactionTask();
    void genCmd() override;
};

// Erases the pages that differ and are not erased, one page of each earbud per command.
class DualDiffFlashPartitionEraseStorageTask : public BlankResultTask {
  public:
    DualDiffFlashPartitionEraseStorageTask();
    void genCmd() override;
};

// Programs the chunks of one earbud's pages that differ (the chunk at the start of the image
// last); sends nothing when nothing needs writing.
class AgentProgramDiffFotaStorageTask : public BlankResultTask {
  public:
    AgentProgramDiffFotaStorageTask();
    void genCmd() override;

    uint32_t mChunkSize = 0x100;
};

// The partner's program commands travel relay-wrapped to the destination that the partner
// check stored, so the agent forwards them.
class PartnerProgramDiffFotaStorageTask : public BlankResultTask {
  public:
    PartnerProgramDiffFotaStorageTask();
    void genCmd() override;

    uint32_t mChunkSize = 0x100;
};

// Commits both earbuds (MsgId::COMMIT), then calls back: the pair reboots.
class DualCommitTask : public ZorvelBaseTask {
  public:
    explicit DualCommitTask(std::function<void()> callback);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};
