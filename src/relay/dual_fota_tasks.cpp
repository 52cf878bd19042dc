/*
 * Builds the command batches that query, compare, erase, program and commit a firmware update on a
 * pair of earbuds, and turns their answers into results and settings. Tasks queue named commands
 * in genCmd; where getResult is defined here, it builds the result afterwards. FotaSettings and
 * the per-role page lists carry what one task learns to the next: the erase status marks pages,
 * the compare judges them, and the erase step picks from the same lists. Commands queued here
 * directly carry the configured recipient mode; the partner's program commands use a relay
 * recipient.
 */
#include "relay/dual_fota_tasks.h"

#include <algorithm>

#include "fota/fota_settings.h"
#include "fota/fota_tables.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/device_query_commands.h"
#include "race/dual_fota_commands.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "race/result_code.h"

using zorvel::hexAddress;
using zorvel::kRoleAgent;
using zorvel::kRolePartner;

namespace {

// The prefix of an earbud's command names: its role text and "_".
std::string namePrefixOf(uint8_t role) { return zorvel::roleText(role) + "_"; }

// Read from the settings at every call, so a changed mode applies to commands queued after the
// change.
uint32_t recipientMode() { return static_cast<uint32_t>(fotaSettings().recipientMode.load()); }

// An image without pages holds nothing: it neither blocks a skip nor has a page 0 to test.
bool firstPageErased(const PageList& pages) {
    // The empty test must come first, since front() on an empty list is undefined.
    return pages.empty() || pages.front().second.mIsErased;
}

// Queues cmd (its fields set) for the agent under FotaSettings.recipientMode.
template <class Cmd>
void queueForAgent(ZorvelBaseTask& task, const std::shared_ptr<Cmd>& cmd, const std::string& name,
                   uint8_t channelFlag) {
    cmd->mCmdRecipient = recipientMode();
    zorvel::queueCommand(task, cmd, name, channelFlag);
}

// The command name is also the key: storeDualStates looks the answer up as QUERY_FOTA_STATE, so
// both places must change together.
void queueStateQuery(ZorvelBaseTask& task, uint8_t channelFlag) {
    queueForAgent(task, makeDualRaceQueryState(), "QUERY_FOTA_STATE", channelFlag);
}

// The agent's version, then both update states: what the information queries ask for.
void queueVersionAndStates(ZorvelBaseTask& task) {
    // finishInfoQuery asks for the version under this same name.
    zorvel::queueAgentVersionQuery(task, "READ_FW_VERSION");
    queueStateQuery(task, 0x00);
}

// Stores both states of the task's state answer in FotaSettings (unchanged without one).
void storeDualStates(const ZorvelBaseTask& task) {
    // These zeros never reach the settings: both states are stored together, or neither is when
    // the answer is absent or too short.
    uint32_t agent = 0;
    uint32_t partner = 0;
    if (zorvel::dualStatesFromResult(task.resultFor("QUERY_FOTA_STATE"), agent, partner)) {
        fotaSettings().agentFotaState = agent;
        fotaSettings().partnerFotaState = partner;
    }
}

// The end of the information queries: the agent's version as text of a result of code, both
// states stored, then the callback when one is set.
std::shared_ptr<Result> finishInfoQuery(const ZorvelBaseTask& task, int32_t code,
                                        const std::function<void()>& callback) {
    // The states are stored before the callback runs, so the callback already finds the new values
    // in FotaSettings.
    auto result = zorvel::versionResult(task, "READ_FW_VERSION", code);
    storeDualStates(task);
    if (callback) callback();
    return result;
}

}  // namespace

namespace zorvel {

// The partner reads as CLIENT here, and this text becomes part of command names and log messages,
// for example the prefix "CLIENT_".
std::string roleText(uint8_t role) {
    switch (role) {
        case kRoleAgent:
            return "AGENT";
        case kRolePartner:
            return "CLIENT";
        default:
            return "UNKNOWN";
    }
}

// Only LOCAL maps to the local relay; every other mode value, known or not, goes through the
// dongle relay.
uint32_t partnerRelayRecipient(int32_t recipientMode) {
    return recipientMode == static_cast<int32_t>(RecipientMode::LOCAL)
               ? RecipientMode::LOCAL_RELAY
               : RecipientMode::DONGLE_RELAY;
}

// Decodes two little-endian 16-bit states, the agent's first: bytes 01 02 03 04 give 0x0201 for
// the agent and 0x0403 for the partner. Both outputs stay untouched when it returns false, and
// bytes after the fourth are ignored.
bool dualStatesFromResult(const std::shared_ptr<RaceBaseResult>& result, uint32_t& agentState,
                          uint32_t& partnerState) {
    if (!result || result->mBytes.size() < 4) return false;
    agentState = race::le16(result->mBytes.data());
    partnerState = race::le16(result->mBytes.data() + 2);
    return true;
}

}  // namespace zorvel

// ---------------------------------------------------------------------------------------------

DualQueryFwVersionTask::DualQueryFwVersionTask()
    : ZorvelBaseTask(TaskType::READ_FW_VERSION, "DualQueryFwVersionTask", 2) {}

void DualQueryFwVersionTask::genCmd() { zorvel::queueAgentVersionQuery(*this, "READ_FW_VERSION"); }

std::shared_ptr<Result> DualQueryFwVersionTask::getResult() {
    return zorvel::versionResult(*this, "READ_FW_VERSION", MsgId::FW_VERSION);
}

// ---------------------------------------------------------------------------------------------

DualQueryFotaInfoTask::DualQueryFotaInfoTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_DUAL_FOTA_INFO, "DualQueryFotaInfoTask", 2),
      mCallback(std::move(callback)) {}

// Asks for the battery ahead of the same queries that DualQueryReconnectInfoTask sends.
void DualQueryFotaInfoTask::genCmd() {
    zorvel::queueAgentBatteryQuery(*this);
    queueVersionAndStates(*this);
}

std::shared_ptr<Result> DualQueryFotaInfoTask::getResult() {
    return finishInfoQuery(*this, MsgId::DUAL_INFO, mCallback);
}

// ---------------------------------------------------------------------------------------------

DualQueryReconnectInfoTask::DualQueryReconnectInfoTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_DUAL_FOTA_INFO, "DualQueryReconnectInfoTask", 2),
      mCallback(std::move(callback)) {}

void DualQueryReconnectInfoTask::genCmd() { queueVersionAndStates(*this); }

std::shared_ptr<Result> DualQueryReconnectInfoTask::getResult() {
    return finishInfoQuery(*this, MsgId::DUAL_INFO, mCallback);
}

// ---------------------------------------------------------------------------------------------

DualQueryStateTask::DualQueryStateTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_STATE_TASK, "DualQueryStateTask", 2),
      mCallback(std::move(callback)) {}

// Unlike the information queries, which pass no flag, this one sends the state query with the FOTA
// channel flag.
void DualQueryStateTask::genCmd() { queueStateQuery(*this, race::kChannelFlagFota); }

std::shared_ptr<Result> DualQueryStateTask::getResult() {
    // Stored first so that the callback can read the fresh states; the result itself carries none
    // of them.
    storeDualStates(*this);
    if (mCallback) {
        mCallback();
    } else {
        log("DualQueryStateTask without callback");
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

DualQueryFotaStartInfoTask::DualQueryFotaStartInfoTask()
    : BlankResultTask(TaskType::QUERY_FOTA_START_INFO, "DualQueryFotaStartInfoTask", 2) {}

void DualQueryFotaStartInfoTask::genCmd() {
    queueForAgent(*this, std::make_shared<DualRaceFotaInquiry>(), "INQUIRY_FOTA", 0x00);

    // A non-zero recipient makes the start address agent and partner (payload byte 0x03).
    auto start = std::make_shared<RaceFotaStart>();
    // Not to be confused with mCmdRecipient, which queueForAgent fills from the settings to
    // address the command itself.
    start->mRecipient = 1;
    queueForAgent(*this, start, "START_FOTA", race::kChannelFlagFota);
}

DualGetPartitionErasedStatusTask::DualGetPartitionErasedStatusTask()
    : ZorvelBaseTask(TaskType::GET_PARTITION_ERASE_STATUS, "DualGetPartitionErasedStatusTask", 2) {}

void DualGetPartitionErasedStatusTask::genCmd() {
    for (uint8_t role : {kRoleAgent, kRolePartner}) {
        // A failure for one earbud ends the queueing, so the partner is not asked once the agent's
        // queries could not be appended.
        if (!zorvel::appendEraseStatusQueries(*this, role, namePrefixOf(role))) return;
    }
}

std::shared_ptr<Result> DualGetPartitionErasedStatusTask::getResult() {
    // Must stay ahead of the loads of agentErasedTotal and partnerErasedTotal below, which bound
    // how many bits are applied.
    zorvel::addErasedTotals(*this);
    FotaSettings& fs = fotaSettings();
    const zorvel::EraseBitmaps bitmaps = zorvel::joinEraseBitmaps(*this);

    // A bit total beyond a page list marks nothing past its end; pages without a bit count as
    // not erased.
    PageList& agentPages = zorvel::pageListOf(kRoleAgent);
    PageList& partnerPages = zorvel::pageListOf(kRolePartner);
    mAgentErasedCount = applyEraseBitmap(agentPages, bitmaps.agent, fs.agentErasedTotal.load(),
                                         mName, zorvel::roleText(kRoleAgent) + " erase bit ");
    mPartnerErasedCount =
        applyEraseBitmap(partnerPages, bitmaps.partner, fs.partnerErasedTotal.load(), mName,
                         zorvel::roleText(kRolePartner) + " erase bit ");

    // The stricter case is tested first, because a fully erased pair would pass the page 0 test as
    // well. An empty list counts as fully erased (0 of 0). With 10 of 10 agent pages and 3 of 8
    // partner pages erased, the choice falls to page 0 of the partner. If neither case holds,
    // mSkipType keeps the value it had.
    if (mAgentErasedCount == agentPages.size() && mPartnerErasedCount == partnerPages.size()) {
        mSkipType = SkipType::CompareErase_stages;
    } else if (firstPageErased(agentPages) && firstPageErased(partnerPages)) {
        mSkipType = SkipType::Compare_stages;
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The rounds of both earbuds' compares, asked side by side; the pair's skip type once both are
// complete.
class DualCompareRounds : public zorvel::CompareRounds {
  public:
    // The first call starts the compare of both earbuds, and later calls ask each for its next
    // step. The return value tells whether this round has anything to ask.
    bool queryRound(ZorvelBaseTask& task) override {
        if (!mStarted) {
            // Kept across tasks, since the refine tasks share this object and must continue the
            // compare rather than start it again.
            mStarted = true;
            for (uint8_t role : {kRoleAgent, kRolePartner}) {
                const std::string text = zorvel::roleText(role);
                mRoles[role].query(
                    task, role,
                    {text + "_", "theLastNotErasedIndex: ", "target role: " + text, true});
            }
            // The first round is judged by the task's command list, so it relies on the task
            // having no commands of its own beforehand.
            return !task.mCmdList.empty();
        }
        bool any = false;
        // The |= evaluates its right side even when any is already true, so the partner's queries
        // join the same round. A short-circuiting || would leave the partner out whenever the
        // agent still had something to ask.
        for (uint8_t role : {kRoleAgent, kRolePartner}) any |= mRoles[role].queryNext(task);
        return any;
    }

    // Takes in both earbuds' answers before deciding, and gives no value while either compare is
    // unfinished. The earbuds may need different numbers of rounds, so one that is done waits for
    // the other.
    std::optional<int32_t> evaluateRound(ZorvelBaseTask& task) override {
        for (uint8_t role : {kRoleAgent, kRolePartner}) mRoles[role].collect(task);
        if (!mRoles[kRoleAgent].done() || !mRoles[kRolePartner].done()) return std::nullopt;
        const int32_t agentSkip = evaluateRole(kRoleAgent);
        const int32_t partnerSkip = evaluateRole(kRolePartner);
        logTo(task, "agentSkipType: " + skipTypeText(agentSkip));
        logTo(task, "clientSkipType: " + skipTypeText(partnerSkip));
        // Kept apart because the combined type can hide it: an agent with SkipNone and a partner
        // with All_stages combine to SkipNone, though the partner's image needs nothing.
        fotaSettings().partnerSkipType = static_cast<uint32_t>(partnerSkip);

        const int32_t skip =
            DualComparePartitionStorageTask::combineSkipTypes(agentSkip, partnerSkip);
        if (partnerSkip == SkipType::All_stages) {
            logTo(task, "client SKIP All_stages, mProgressRoleIndex =  " +
                            zorvel::roleText(kRolePartner));
        }
        logTo(task, "SKIP_TYPE: " + skipTypeText(skip));
        return skip;
    }

  private:
    // Logs under the name of the task passed in, so a line shows which task ran the round.
    static void logTo(const ZorvelBaseTask& task, const std::string& message) {
        task.mLogHolder->log(task.mName, message);
    }

    // The order of the tests matters: the page count and list size are settled before the
    // compare's outcome is used. A list whose size changed since the queries were built falls back
    // to SkipNone, which skips nothing.
    int32_t evaluateRole(uint8_t role) const {
        const zorvel::PartitionCompare& compare = mRoles[role];
        const PageList& pages = zorvel::pageListOf(role);
        // An image without pages has nothing to erase or program.
        if (compare.mPageCount == 0) return SkipType::All_stages;
        // The page list must still be the one the queries were built from.
        if (pages.size() != compare.mPageCount) return SkipType::SkipNone;
        if (compare.mFirstPageErased) {
            // Nothing was compared. Only a partition erased throughout may skip the erase stage:
            // a written page behind an erased first one holds unverified data that must be erased
            // before it is programmed.
            const bool anyWritten = std::any_of(pages.begin(), pages.end(),
                                                [](const auto& e) { return !e.second.mIsErased; });
            // Pages erased, written, erased give SkipNone; three erased pages give Erase_stages.
            return anyWritten ? SkipType::SkipNone : SkipType::Erase_stages;
        }
        return compare.skipType();
    }

    bool mStarted = false;
    // Roles index this array directly, so kRoleAgent and kRolePartner have to be 0 and 1.
    std::array<zorvel::PartitionCompare, 2> mRoles;  // by role
};

}  // namespace

DualComparePartitionStorageTask::DualComparePartitionStorageTask()
    : ZorvelBaseTask(TaskType::COMPARE_PARTITION_STORAGE, "DualComparePartitionStorageTask", 2),
      mRounds(std::make_shared<DualCompareRounds>()) {}

// Folds two verdicts into one for the pair, and is not symmetric. All_stages for the agent with
// Erase_stages for the partner gives Client_Erase_stages, while the reverse gives Erase_stages. An
// agent with any other verdict yields SkipNone, whatever the partner's is.
int32_t DualComparePartitionStorageTask::combineSkipTypes(int32_t agentSkip, int32_t partnerSkip) {
    if (agentSkip == SkipType::All_stages) {
        switch (partnerSkip) {
            case SkipType::All_stages:
                return SkipType::All_stages;
            case SkipType::Erase_stages:
                return SkipType::Client_Erase_stages;
            default:
                // Any other partner verdict lands here, including SkipNone: only the agent's work
                // is left out.
                return SkipType::Agent_Program_stages;
        }
    }
    if (agentSkip == SkipType::Erase_stages) {
        // A partner that could skip everything is still reported as Erase_stages, because the
        // agent has yet to be programmed.
        if (partnerSkip == SkipType::All_stages || partnerSkip == SkipType::Erase_stages)
            return SkipType::Erase_stages;
        return SkipType::Sinlge_StateUpdate_stages;
    }
    return SkipType::SkipNone;
}

void DualComparePartitionStorageTask::genCmd() { mRounds->queryRound(*this); }

std::shared_ptr<Result> DualComparePartitionStorageTask::getResult() {
    // Without a verdict mSkipType stays as it was; the remaining rounds belong to the tasks from
    // refineTasks, which hold the same mRounds.
    if (const auto skip = mRounds->evaluateRound(*this)) mSkipType = *skip;
    return newResult(-1);
}

// Makes tasks for the largest possible number of further rounds, since how many are needed depends
// on answers not yet received. They share mRounds, so they are meant to run after this task, one
// after another.
std::vector<TaskPtr> DualComparePartitionStorageTask::refineTasks() const {
    std::vector<TaskPtr> tasks;
    for (size_t i = 0; i < zorvel::PartitionCompare::maxFurtherRounds(); ++i)
        tasks.push_back(std::make_shared<CompareRefineTask>(mRounds));
    return tasks;
}

// ---------------------------------------------------------------------------------------------

DualWriteStateTask::DualWriteStateTask(uint16_t state)
    : BlankResultTask(TaskType::WRITE_STATE_TASK, "DualWriteStateTask", 2), mState(state) {}

// The command is given a single state, with no separate value per earbud.
void DualWriteStateTask::genCmd() {
    auto cmd = std::make_shared<DualRaceWriteState>();
    cmd->mState = mState;
    queueForAgent(*this, cmd, "WRITE_STATE", race::kChannelFlagFota);
}

// ---------------------------------------------------------------------------------------------

DualStartTransactionTask::DualStartTransactionTask()
    : BlankResultTask(TaskType::START_TRANSACTION_TASK, "DualStartTransactionTask", 2) {}

void DualStartTransactionTask::genCmd() {
    queueForAgent(*this, std::make_shared<DualRaceStartTransaction>(), "START_TRANSACTION",
                  race::kChannelFlagFota);
}

// ---------------------------------------------------------------------------------------------

DualDiffFlashPartitionEraseStorageTask::DualDiffFlashPartitionEraseStorageTask()
    : BlankResultTask(TaskType::ERASE_DIFF_STORAGE_TASK, "DualDiffFlashPartitionEraseStorageTask",
                      2) {}

// Walks both page lists in step and pairs page i of the agent with page i of the partner in one
// erase command. With 3 agent pages and 5 partner pages, steps 3 and 4 can only carry a partner
// page.
void DualDiffFlashPartitionEraseStorageTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    const PageList& agent = zorvel::pageListOf(kRoleAgent);
    const PageList& partner = zorvel::pageListOf(kRolePartner);
    const uint8_t agentType = fs.agentStorageType.load();
    const uint8_t partnerType = fs.partnerStorageType.load();

    // The page of a list at step i that must be erased, or (0, 0); a list that has ended
    // contributes nothing.
    auto eraseRange = [](const PageList& pages, size_t i, uint32_t& address, uint32_t& length) {
        // Cleared up front so that each early return leaves (0, 0), meaning nothing to erase.
        address = 0;
        length = 0;
        if (i >= pages.size()) return;
        // Only a page that differs, is not yet erased and holds no chunks gets past the test
        // below.
        const PartitionData& page = pages[i].second;
        // A page that holds a cut program's chunks, erased elsewhere, is programmed as it is.
        if (!page.mIsDiff || page.mIsErased || page.mHeldChunks != 0) return;
        address = page.mAddress;
        length = kFlashPageSize;
    };

    const size_t steps = std::max(agent.size(), partner.size());
    for (size_t i = 0; i < steps; ++i) {
        uint32_t agentAddress = 0, agentLength = 0, partnerAddress = 0, partnerLength = 0;
        eraseRange(agent, i, agentAddress, agentLength);
        eraseRange(partner, i, partnerAddress, partnerLength);
        // The length decides, not the address, so a page located at address 0 would still be
        // erased. When just one earbud has work, the command still goes out, with length 0 for the
        // other.
        if (agentLength == 0 && partnerLength == 0) continue;

        auto cmd = std::make_shared<DualRaceDiffFlashPartitionErase>();
        cmd->mAgentStorageType = agentType;
        cmd->mAgentEraseAddr = agentAddress;
        cmd->mAgentEraseLength = agentLength;
        cmd->mPartnerStorageType = partnerType;
        cmd->mPartnerEraseAddr = partnerAddress;
        cmd->mPartnerEraseLength = partnerLength;
        cmd->mTimeoutMs = 9000;
        // Both addresses go into the name to tell the erase commands apart; an earbud with nothing
        // to erase at this step appears there as address 0.
        queueForAgent(*this, cmd,
                      "PARTITION_ERASE_STORAGE_" + hexAddress(agentAddress) + "_" +
                          hexAddress(partnerAddress),
                      race::kChannelFlagFota);
    }
}

// ---------------------------------------------------------------------------------------------

AgentProgramDiffFotaStorageTask::AgentProgramDiffFotaStorageTask()
    : BlankResultTask(TaskType::PROGRAM_DIFF_STORAGE_TASK, "AgentProgramDiffFotaStorageTask", 2) {}

// The agent is addressed directly under the configured mode, without the relay recipient its
// partner needs.
void AgentProgramDiffFotaStorageTask::genCmd() {
    zorvel::appendProgramCommands(*this, kRoleAgent, mChunkSize, recipientMode(),
                                  namePrefixOf(kRoleAgent));
}

PartnerProgramDiffFotaStorageTask::PartnerProgramDiffFotaStorageTask()
    : BlankResultTask(TaskType::PROGRAM_DIFF_STORAGE_TASK, "PartnerProgramDiffFotaStorageTask", 2) {
}

// Differs from the agent's task in the role, the name prefix and the recipient, which is the relay
// counterpart of the configured mode: LOCAL becomes LOCAL_RELAY.
void PartnerProgramDiffFotaStorageTask::genCmd() {
    zorvel::appendProgramCommands(
        *this, kRolePartner, mChunkSize,
        zorvel::partnerRelayRecipient(fotaSettings().recipientMode.load()),
        namePrefixOf(kRolePartner));
}

// ---------------------------------------------------------------------------------------------

DualCommitTask::DualCommitTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::COMMIT_TASK), mCallback(std::move(callback)) {
    // Set here because this base constructor call passes only the task type.
    mName = "DualCommitTask";
}

void DualCommitTask::genCmd() {
    queueForAgent(*this, std::make_shared<DualRaceCommit>(), "COMMIT", race::kChannelFlagFota);
}

std::shared_ptr<Result> DualCommitTask::getResult() {
    // Created before the callback runs, so whatever the callback does comes too late to influence
    // how the result is built.
    auto result = newResult(MsgId::COMMIT);
    if (mCallback) {
        mCallback();
    } else {
        log("DualCommitTask without callback");
    }
    return result;
}
