#include "relay/zorvel_relay_fota_control.h"

#include <algorithm>
#include <utility>

#include "ZorvelHidCoreLibCodes.h"
#include "fota/fota_tables.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/common/timing.h"
#include "libLinker/log/log_format.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "relay/dual_fota_tasks.h"
#include "task/device_info_tasks.h"

namespace {

constexpr double kCommitWaitMs = 1000;
// Below this many erase commands the erase stage has no share of the progress.
constexpr uint32_t kCountedEraseCommands = 20;

// The tasks whose answers move the progress figure.
constexpr const char* kEraseTaskName = "DualDiffFlashPartitionEraseStorageTask";
constexpr const char* kAgentProgramTaskName = "AgentProgramDiffFotaStorageTask";
constexpr const char* kPartnerProgramTaskName = "PartnerProgramDiffFotaStorageTask";
constexpr const char* kIntegrityTaskName = "CheckIntegrityTask";

bool bothStates(uint32_t state) {
    const FotaSettings& fs = fotaSettings();
    return fs.agentFotaState.load() == state && fs.partnerFotaState.load() == state;
}

UpdateFlowTraits pairTraits() {
    UpdateFlowTraits traits;
    // A non-zero recipient byte addresses the cancel to agent and partner.
    traits.cancelRecipient = zorvel::kRolePartner;
    // The pair needs longer than a single device to come back from the commit's reboot: the
    // agent must find its partner again before it answers for both.
    traits.dongleReconnectWaitMs = 10000;
    traits.firstReopenWaitMs = 20000;
    traits.logStopMarks = false;
    traits.logStopDfu = true;
    traits.progressPercentFirst = true;
    traits.logStartEndOnFailure = true;
    return traits;
}

}  // namespace

ZorvelRelayFotaControl::ZorvelRelayFotaControl(std::shared_ptr<GeneralHost> host,
                                               ControlCollaborators with)
    : ZorvelUpdateControl(std::move(host), std::move(with), "ZorvelRelayFotaControl",
                          "RelayFotaControlKey", pairTraits()) {}

// --- Update operations ---------------------------------------------------------------------------

TaskPtr ZorvelRelayFotaControl::makeVersionTask() {
    return std::make_shared<DualQueryFwVersionTask>();
}

TaskPtr ZorvelRelayFotaControl::makeStateQueryTask() {
    return std::make_shared<DualQueryFotaInfoTask>([this] { handleQueriedStates(); });
}

TaskPtr ZorvelRelayFotaControl::makeReconnectQueryTask() {
    return std::make_shared<DualQueryReconnectInfoTask>([this] { handleQueriedStates(); });
}

void ZorvelRelayFotaControl::storeImagePaths(const DfuSettings& settings) {
    ZorvelUpdateControl::storeImagePaths(settings);
    fotaSettings().partnerImage = std::make_shared<FirmwareImage>(settings.partnerFilePath);
}

void ZorvelRelayFotaControl::startCommitProcess(int32_t batteryThrd) {
    try {
        beginCommit(batteryThrd);
        mIsDoingCommit = true;
        zorvel::timing::sleepMs(kCommitWaitMs);

        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A battery below the threshold fails this task's answer check, so the request ends with
        // the timeout result naming BATTERY_LEVEL_LOW and the commit behind it is dropped.
        addTask(std::make_shared<GetBatteryTask>());
        addTask(std::make_shared<DualCommitTask>([this] { startReconnect(); }));
    } catch (const std::exception& e) {
        // Left half started, the request would have nobody to end it.
        endRequestOnException(e);
    }
}

// --- Flow steps ----------------------------------------------------------------------------------

void ZorvelRelayFotaControl::handleQueriedStates() {
    FotaSettings& fs = fotaSettings();
    log("handleQueriedStates()");
    log(ZORVEL_LOG_AGENT_HISTORY_STATE + std::to_string(fs.agentFotaState.load()));
    log(ZORVEL_LOG_PARTNER_HISTORY_STATE + std::to_string(fs.partnerFotaState.load()));
    reportQueriedStatus();

    // Both images waiting are reported ready only once this run has read them back and found
    // them to be the files'; otherwise the update runs, which reads them back before marking
    // them ready (what already matches is neither erased nor programmed). Without images (a
    // commit of what an earlier run left) there is nothing to compare.
    const bool haveImages = hasImagePath(fs.agentImage) && hasImagePath(fs.partnerImage);
    if (bothStates(race::kStateImageReady) && !mIsDoingCommit && (mImageVerified || !haveImages)) {
        reportResult(MsgId::FOTA_STATE_10010, StatusCode::STATUS_REBOOT,
                     "APP_INTEGRITY_CHECK_SUCCESS");
        startPingTimerTask();
        return;
    }

    log(std::string("mIsDoingCommit= ") + zorvel::boolText(mIsDoingCommit));
    log("mActingSingleAciton= " + fotaActionText(fs.actingAction));
    if (fs.actingAction == FotaAction::StartFota) return;

    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mIsDoingCommit) {
        endCommit();
        // Both earbuds must run the new images; one left behind is a failed commit.
        if (bothStates(race::kStateCommitted)) {
            reportResult(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS, "Commit ok");
        } else {
            reportResult(MsgId::DUAL_FOTA_STATE, StatusCode::STATUS_FAIL, "Commit fail");
        }
        log("mActingSingleAciton= " + fotaActionText(fs.actingAction));
        return;
    }

    fs.actingAction = FotaAction::StartFota;
    if (!hasImagePath(fs.agentImage) || !hasImagePath(fs.partnerImage)) {
        log(ZORVEL_LOG_FILE_PATH_NULL);
        reportResult(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY, "FilePath is null");
        return;
    }
    startResumableEraseProgramFotaV2StorageExt();
}

void ZorvelRelayFotaControl::startResumableEraseProgramFotaV2StorageExt() {
    queueChain([this] {
        auto partnerCheck = std::make_shared<CheckPartnerExistenceTask>(
            sharedFacts(), static_cast<uint32_t>(fotaSettings().recipientMode.load()),
            "CheckPartnerExistenceTask");
        partnerCheck->mPriority = 0;
        auto erasedStatus = std::make_shared<DualGetPartitionErasedStatusTask>();
        erasedStatus->mName = "DUAL_GET_PARTITION_ERASE_STATUS";
        erasedStatus->mAgentErasedCount = 0;
        erasedStatus->mPartnerErasedCount = 0;
        auto agentProgram = std::make_shared<AgentProgramDiffFotaStorageTask>();
        agentProgram->mChunkSize = 0x100;
        auto partnerProgram = std::make_shared<PartnerProgramDiffFotaStorageTask>();
        partnerProgram->mChunkSize = 0x100;

        // Read back before the images may be marked ready: a difference goes through erase and
        // program once more, then must be gone.
        const std::vector<uint8_t> roles{zorvel::kRoleAgent, zorvel::kRolePartner};
        auto verify = std::make_shared<VerifyWrittenTask>(roles, false);
        auto repairErase = std::make_shared<DualDiffFlashPartitionEraseStorageTask>();
        auto repairAgent = std::make_shared<AgentProgramDiffFotaStorageTask>();
        repairAgent->mChunkSize = 0x100;
        auto repairPartner = std::make_shared<PartnerProgramDiffFotaStorageTask>();
        repairPartner->mChunkSize = 0x100;
        auto verifyAgain = std::make_shared<VerifyWrittenTask>(roles, true);
        verify->mOnDone = verifyAgain->mOnDone = [this](bool matched) { mImageVerified = matched; };

        auto compare = std::make_shared<DualComparePartitionStorageTask>();
        // Further compare rounds narrow a differing block down to its pages; they go with the
        // compare (task 4).
        const std::vector<TaskPtr> refine = compare->refineTasks();

        // Numbered as in the skip lists below.
        const TaskPtr t[22] = {
            nullptr,
            partnerCheck,
            std::make_shared<DualQueryFotaStartInfoTask>(),
            erasedStatus,
            compare,
            std::make_shared<DualStartTransactionTask>(),
            std::make_shared<DualWriteStateTask>(race::kStatePartitionExamined),
            std::make_shared<DualDiffFlashPartitionEraseStorageTask>(),
            std::make_shared<DualWriteStateTask>(race::kStateErased),
            std::make_shared<DualWriteStateTask>(race::kStateProgramming),
            agentProgram,
            partnerProgram,
            verify,
            repairErase,
            repairAgent,
            repairPartner,
            verifyAgain,
            std::make_shared<CheckIntegrityTask>(zorvel::kRoleAgent),
            std::make_shared<WriteStateTask>(race::kStateImageReady),
            std::make_shared<CheckIntegrityTask>(zorvel::kRolePartner),
            std::make_shared<DualWriteStateTask>(race::kStateImageReady),
            std::make_shared<DualQueryStateTask>([this] { handleQueriedStates(); }),
        };

        const struct {
            int32_t skipType;
            std::vector<int> tasks;
        } skipLists[] = {
            {SkipType::All_stages, {5, 6, 7, 8, 9, 10, 11}},
            {SkipType::Compare_stages, {4, 5, 6, 8}},
            {SkipType::Erase_stages, {5, 6, 7, 8}},
            {SkipType::Agent_Program_stages, {10}},
            {SkipType::CompareErase_stages, {4, 5, 6, 7, 8}},
            {SkipType::Client_Erase_stages, {5, 6, 8, 10}},
            {SkipType::Sinlge_StateUpdate_stages, {5, 6, 8}},
            {SkipType::WritePartnerStateCheckIntegrity_stages, {19, 20}},
            {SkipType::Verified_stages, {13, 14, 15, 16}},
            {SkipType::VerifyFailed_stages, {17, 18, 19, 20, 21}},
        };
        for (const auto& list : skipLists) {
            for (int n : list.tasks) {
                addSkipTask(list.skipType, t[n]);
                if (n != 4) continue;
                for (const TaskPtr& r : refine) addSkipTask(list.skipType, r);
            }
        }
        for (int n = 1; n <= 21; ++n) {
            addTask(t[n]);
            if (n != 4) continue;
            for (const TaskPtr& r : refine) addTask(r);
        }
    });
}

// --- Progress ------------------------------------------------------------------------------------

std::optional<int32_t> ZorvelRelayFotaControl::overallProgress(const TaskPtr& task,
                                                               int32_t sentCount,
                                                               int32_t totalCount) {
    FotaSettings& fs = fotaSettings();
    const std::string& name = task->mName;
    const bool isErase = name == kEraseTaskName;
    const bool isAgent = name == kAgentProgramTaskName;
    const bool isPartner = name == kPartnerProgramTaskName;
    const bool isIntegrity = name == kIntegrityTaskName;
    if (!isErase && !isAgent && !isPartner && !isIntegrity) return std::nullopt;
    if (isErase) fs.eraseCommandCount = static_cast<uint32_t>(std::max(totalCount, 0));

    // Stage weights. An erase stage of 20 commands or fewer reports nothing, so it takes no
    // share either: the two program stages then cover 0 to 99 between them. Shares are
    // computed as count * 100 / total so that whole percentages come out exact.
    const bool eraseCounted = fs.eraseCommandCount > kCountedEraseCommands;
    const float erase = eraseCounted ? static_cast<float>(fs.eraseCommandCount.load()) : 0.0f;
    const float agent = static_cast<float>(fs.agentProgramTotal.load());
    const float partner = static_cast<float>(fs.partnerProgramTotal.load());
    const float all = erase + agent + partner;
    auto share = [all](float count) { return all > 0.0f ? count * 100.0f / all : 0.0f; };
    const float eraseShare = share(erase);

    int32_t start = 0;
    int32_t span = 0;
    float stageTotal = 0.0f;
    if (isErase) {
        if (!eraseCounted) return std::nullopt;
        span = static_cast<int32_t>(eraseShare);
        stageTotal = erase;
    } else if (isAgent) {
        start = static_cast<int32_t>(eraseShare);
        span = static_cast<int32_t>(99.0f - eraseShare - share(partner));
        stageTotal = agent;
    } else if (isPartner) {
        // The partner's stage starts where the agent's ends, so the figure never falls back.
        start = static_cast<int32_t>(eraseShare + share(agent));
        span = 99 - start;
        stageTotal = partner;
    } else {
        start = 99;
        span = 1;
        stageTotal = static_cast<float>(totalCount);
    }
    if (stageTotal <= 0.0f) return std::nullopt;

    const float sent = static_cast<float>(sentCount);
    const float done = isIntegrity ? sent : sent + stageTotal - static_cast<float>(totalCount);
    const float fraction = std::clamp(done / stageTotal, 0.0f, 1.0f);
    return static_cast<int32_t>(static_cast<float>(start) + static_cast<float>(span) * fraction);
}
