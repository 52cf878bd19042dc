#include "fota/zorvel_fota_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ZorvelHidCoreLibCodes.h"
#include "fota/fota_tables.h"
#include "fota/package_header.h"
#include "fota/partition_model.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/log/log_format.h"
#include "race/race_wire.h"
#include "race/result_code.h"

namespace {

// Where the image update stands while the chain runs; only the progress of these tasks counts.
constexpr const char* kEraseTaskName = "DiffFlashPartitionEraseStorageTask";
// overallProgress compares these strings with the running task's mName, so they must match it
// exactly; a task whose name differs yields no progress.
constexpr const char* kProgramTaskName = "ProgramDiffFotaStorageTask";
constexpr const char* kIntegrityTaskName = "CheckIntegrityTask";

}  // namespace

ZorvelFotaControl::ZorvelFotaControl(std::shared_ptr<GeneralHost> host, ControlCollaborators with)
    : ZorvelUpdateControl(std::move(host), std::move(with), "ZorvelFotaControl", "FotaControlKey",
                          UpdateFlowTraits{}) {}

// --- Update operations ---------------------------------------------------------------------------

TaskPtr ZorvelFotaControl::makeVersionTask() { return std::make_shared<QuerySingleFotaInfoTask>(); }

TaskPtr ZorvelFotaControl::makeStateQueryTask() {
    return std::make_shared<QuerySingleFotaInfoTask>([this] { handleQueriedStates(); });
}

void ZorvelFotaControl::startCommitProcess(int32_t batteryThrd) {
    try {
        beginCommit(batteryThrd);
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mIsDoingCommit = true;
        addTask(std::make_shared<CommitTask>([this] { startReconnect(); }));
    } catch (const std::exception& e) {
        // Left half started, the request would have nobody to end it.
        endRequestOnException(e);
    }
}

PackageHeader ZorvelFotaControl::readPackageHeader(const std::string& path) {
    // The leading :: is needed: inside the class the member of the same name hides the
    // two-argument free function.
    return ::readPackageHeader(path, mName);
}

// Copies kPackageInfoSize bytes whatever the header holds, so info must have room for all of them.
// With a null info only the kind is returned.
int32_t ZorvelFotaControl::getDfuBinPackageInfo(const std::string& path, char* info) {
    const PackageHeader header = readPackageHeader(path);
    char buffer[kPackageInfoSize] = {};
    const int32_t kind = packageInfoToBuffer(header, buffer);
    if (info) std::memcpy(info, buffer, sizeof buffer);
    return kind;
}

// --- Flow steps ----------------------------------------------------------------------------------

void ZorvelFotaControl::handleQueriedStates() {
    FotaSettings& fs = fotaSettings();
    const uint32_t state = fs.singleFotaState;
    log("handleQueriedStates()");
    log(ZORVEL_LOG_HISTORY_STATE + std::to_string(state));
    reportQueriedStatus();

    // The first state query after a commit tells whether the commit took: only a device that
    // reports the committed state runs the new image.
    if (mIsDoingCommit && fs.actingAction == FotaAction::Commit) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        endCommit();
        reportCommitOutcome(state);
        return;
    }

    if (state == race::kStateImageReady) {
        // A waiting image is reported ready only once this run has read it back and found it
        // to be the file's; otherwise it is read back first.
        // Without an image (a commit of what an earlier run left) there is nothing to compare.
        if (!mImageVerified && hasImagePath(fs.agentImage)) {
            verifyWaitingImage();
            return;
        }
        reportResult(MsgId::FOTA_STATE_10010, StatusCode::STATUS_REBOOT,
                     "APP_INTEGRITY_CHECK_SUCCESS");
        // An application that commits from inside this report has already stopped the ping
        // that would otherwise start here and run through the commit and the reboot.
        if (!mIsDoingCommit) startPingTimerTask();
        return;
    }

    log("mActingSingleAciton= " + fotaActionText(fs.actingAction));
    log(std::string("mIsDoingCommit= ") + zorvel::boolText(mIsDoingCommit));
    if (fs.actingAction == FotaAction::StartFota) return;

    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mIsDoingCommit) {
        endCommit();
        reportCommitOutcome(state);
        return;
    }

    fs.actingAction = FotaAction::StartFota;
    if (!hasImagePath(fs.agentImage)) {
        log(ZORVEL_LOG_FILE_PATH_NULL);
        return;
    }
    // A missing or empty image would leave nothing to write, and the chain would then verify
    // and report whatever the partition already holds as the new image.
    if (imageMissing()) return;
    startResumableEraseProgramFotaV2StorageExt();
}

bool ZorvelFotaControl::imageMissing() {
    FotaSettings& fs = fotaSettings();
    const ImagePtr image = fs.agentImage.get();
    if (image && image->fileSize() != 0) return false;
    log((image ? image->path() : std::string()) + " open fail.");
    fs.lastFotaError = FotaStatus::FOTA_BIN_FILE_NOT_FOUND;
    reportResult(MsgId::FOTA_STATE_10010, StatusCode::STATUS_FAIL, "%s",
                 resultCodeText(ResultCode::FOTA_BIN_FILE_NOT_FOUND).c_str());
    return true;
}

// Loads the page list from the file (the last constructor argument), because no erase-status query
// runs in this short chain to fill it. The inquiry goes first, so an image too large for the
// partition is refused before any digest is asked for.
void ZorvelFotaControl::verifyWaitingImage() {
    if (imageMissing()) return;
    log("the device holds a waiting image: reading it back");
    queueChain([this] {
        auto verify = std::make_shared<VerifyWrittenTask>(std::vector<uint8_t>{0}, false, true);
        verify->mOnDone = [this](bool matched) {
            if (matched) {
                mImageVerified = true;
                reportResult(MsgId::FOTA_STATE_10010, StatusCode::STATUS_REBOOT,
                             "APP_INTEGRITY_CHECK_SUCCESS");
                if (!mIsDoingCommit) startPingTimerTask();
                return;
            }
            log("the waiting image is not the file's: updating");
            // This path bypasses the place in handleQueriedStates that sets the action, so it is
            // set here; state queries during the new chain then stop at the StartFota check. The
            // chain's erase-status task loads the page list afresh, replacing the marks this
            // read-back made.
            fotaSettings().actingAction = FotaAction::StartFota;
            startResumableEraseProgramFotaV2StorageExt();
        };
        addTask(std::make_shared<InquiryTask>());
        addTask(verify);
    });
}

// Both callers end the commit first. Only the committed state counts as success; a state that is
// neither committed nor image ready is reported as a failure with its value in hex.
void ZorvelFotaControl::reportCommitOutcome(uint32_t state) {
    if (state == race::kStateCommitted) {
        reportResult(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS, "Commit ok");
    } else if (state == race::kStateImageReady) {
        // Still waiting after the reboot: the device did not take the image.
        reportResult(MsgId::FOTA_STATE_10011, StatusCode::STATUS_FAIL, "Commit fail");
    } else {
        reportResult(MsgId::FOTA_STATE_10011, StatusCode::STATUS_FAIL,
                     "Commit outcome unknown: state 0x%04X", static_cast<unsigned>(state));
    }
    log("mActingSingleAciton= " + fotaActionText(FotaAction::None));
}

void ZorvelFotaControl::startResumableEraseProgramFotaV2StorageExt() {
    queueChain([this] {
        TaskPtr t1 = std::make_shared<QueryFotaStartInfoTask>();
        TaskPtr t2 = std::make_shared<GetPartitionErasedStatusTask>();
        auto compare = std::make_shared<ComparePartitionStorageTask>();
        TaskPtr t3 = compare;
        // Further compare rounds narrow a differing block down to its pages.
        const std::vector<TaskPtr> refine = compare->refineTasks();
        TaskPtr t4 = std::make_shared<WriteStateTask>(race::kStatePartitionExamined);
        TaskPtr t5 = std::make_shared<StartTransactionTask>();
        TaskPtr t6 = std::make_shared<DiffFlashPartitionEraseStorageTask>();
        TaskPtr t7 = std::make_shared<WriteStateTask>(race::kStateErased);
        TaskPtr t8 = std::make_shared<WriteStateTask>(race::kStateProgramming);
        auto program = std::make_shared<ProgramDiffFotaStorageTask>();
        program->mChunkSize = 256;
        TaskPtr t9 = program;
        // Read back before the image may be marked ready: a difference goes through erase and
        // program once more, then must be gone.
        auto verify = std::make_shared<VerifyWrittenTask>(std::vector<uint8_t>{0}, false);
        TaskPtr repairErase = std::make_shared<DiffFlashPartitionEraseStorageTask>();
        auto repairProgram = std::make_shared<ProgramDiffFotaStorageTask>();
        repairProgram->mChunkSize = 256;
        auto verifyAgain = std::make_shared<VerifyWrittenTask>(std::vector<uint8_t>{0}, true);
        verify->mOnDone = verifyAgain->mOnDone = [this](bool matched) { mImageVerified = matched; };
        TaskPtr t10 = std::make_shared<CheckIntegrityTask>(0);
        TaskPtr t11 = std::make_shared<WriteStateTask>(race::kStateImageReady);
        TaskPtr t12 = std::make_shared<QueryStateTask>([this] { handleQueriedStates(); });
        for (const TaskPtr& t : {repairErase, TaskPtr(repairProgram), TaskPtr(verifyAgain)})
            addSkipTask(SkipType::Verified_stages, t);
        for (const TaskPtr& t : {t10, t11, t12}) addSkipTask(SkipType::VerifyFailed_stages, t);

        for (const TaskPtr& t : refine) {
            addSkipTask(SkipType::Compare_stages, t);
            addSkipTask(SkipType::CompareErase_stages, t);
        }
        addSkipTask(SkipType::Compare_stages, t3);
        addSkipTask(SkipType::CompareErase_stages, t3);
        addSkipTask(SkipType::CompareErase_stages, t4);
        addSkipTask(SkipType::CompareErase_stages, t6);
        addSkipTask(SkipType::Erase_stages, t4);
        addSkipTask(SkipType::Erase_stages, t6);
        for (const TaskPtr& t : {t4, t6, t7, t8, t9}) addSkipTask(SkipType::All_stages, t);

        for (const TaskPtr& t : {t1, t2, t3}) addTask(t);
        for (const TaskPtr& t : refine) addTask(t);
        for (const TaskPtr& t : {t4, t5, t6, t7, t8, t9}) addTask(t);
        for (const TaskPtr& t : {TaskPtr(verify), repairErase, TaskPtr(repairProgram),
                                 TaskPtr(verifyAgain), t10, t11, t12})
            addTask(t);
    });
}

// --- Progress ------------------------------------------------------------------------------------

std::optional<int32_t> ZorvelFotaControl::overallProgress(const TaskPtr& task, int32_t sentCount,
                                                          int32_t totalCount) {
    FotaSettings& fs = fotaSettings();
    const std::string& name = task->mName;
    const bool isErase = name == kEraseTaskName;
    const bool isProgram = name == kProgramTaskName;
    const bool isIntegrity = name == kIntegrityTaskName;
    if (!isErase && !isProgram && !isIntegrity) return std::nullopt;
    // Kept for the program phase, which needs the erase count to know where its own share of the
    // bar begins.
    if (isErase) fs.eraseCommandCount = static_cast<uint32_t>(std::max(totalCount, 0));

    const float erase = static_cast<float>(fs.eraseCommandCount.load());
    const float program = static_cast<float>(fs.agentProgramTotal.load());
    const float sent = static_cast<float>(sentCount);
    const float total = static_cast<float>(totalCount);
    float eraseShare = 0.0f;
    // Erasing gets a share of the bar in proportion to its commands, in whole percent: 40 erases
    // and 160 programs give 20. With 20 erases or fewer the share is 0 and programming starts at
    // 0.
    if (fs.eraseCommandCount > 20) eraseShare = std::trunc(erase / (program + erase) * 100.0f);

    float percent = 0.0f;
    if (isErase) {
        if (fs.eraseCommandCount <= 20) return std::nullopt;
        percent = eraseShare * (sent + erase - total) / erase;
    } else if (isProgram) {
        if (fs.agentProgramTotal == 0) return std::nullopt;
        // Commands in agentProgramTotal beyond this task's own total count as done. With a share
        // of 20, a program total of 160, 100 commands in this task and 40 sent, it is 20 + 79 *
        // 100 / 160, shown as 69. The zero check above guards the division.
        percent = eraseShare + (99.0f - eraseShare) * (sent + program - total) / program;
    } else {
        if (totalCount <= 0) return std::nullopt;
        // The cast below cuts the fraction, so this shows 99 until the last command is sent and
        // 100 then.
        percent = 99.0f + sent / total;
    }
    return static_cast<int32_t>(std::clamp(percent, 0.0f, 100.0f));
}
