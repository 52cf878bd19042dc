#include "fota/zorvel_fota_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "fota/fota_tables.h"
#include "fota/package_header.h"
#include "fota/partition_model.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/log/log_format.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

namespace {

// Where the image update stands while the chain runs; only the progress of these tasks counts.
constexpr const char* kEraseTaskName = "DiffFlashPartitionEraseStorageTask";
constexpr const char* kProgramTaskName = "ProgramDiffFotaStorageTask";
constexpr const char* kIntegrityTaskName = "CheckIntegrityTask";

}  // namespace

ZorvelFotaControl::ZorvelFotaControl(std::shared_ptr<GeneralHost> host)
    : ZorvelUpdateControl(std::move(host), "ZorvelFotaControl", "FotaControlKey",
                          UpdateFlowTraits{}) {}

// --- Update operations ---------------------------------------------------------------------------

TaskPtr ZorvelFotaControl::makeVersionTask() { return std::make_shared<QuerySingleFotaInfoTask>(); }

TaskPtr ZorvelFotaControl::makeStateQueryTask() {
    return std::make_shared<QuerySingleFotaInfoTask>([this] { handleQueriedStates(); });
}

void ZorvelFotaControl::startCommitProcess(int32_t batteryThrd) {
    beginCommit(batteryThrd);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mIsDoingCommit = true;
    addTask(std::make_shared<CommitTask>([this] { startReconnect(); }));
}

PackageHeader ZorvelFotaControl::readPackageHeader(const std::string& path) {
    return ::readPackageHeader(path, mName);
}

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
    log("historyState = " + std::to_string(state));
    reportQueriedStatus();

    if (state == race::kStateImageReady) {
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
        reportResult(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS, "Commit ok");
        log("mActingSingleAciton= " + fotaActionText(FotaAction::None));
        return;
    }

    fs.actingAction = FotaAction::StartFota;
    if (fs.agentBinPath.empty()) {
        log("mFilePath is null");
        return;
    }
    // A missing or empty image would leave nothing to write, and the chain would then verify
    // and report whatever the partition already holds as the new image.
    if (imageFileSize(fs.agentBinPath) == 0) {
        log(fs.agentBinPath + " open fail.");
        fs.lastFotaError = FotaStatus::FOTA_BIN_FILE_NOT_FOUND;
        reportResult(MsgId::FOTA_STATE_10010, StatusCode::STATUS_FAIL, "%s",
                     resultCodeText(ResultCode::FOTA_BIN_FILE_NOT_FOUND).c_str());
        return;
    }
    startResumableEraseProgramFotaV2StorageExt();
}

void ZorvelFotaControl::startResumableEraseProgramFotaV2StorageExt() {
    queueChain([this] {
        TaskPtr t1 = std::make_shared<QueryFotaStartInfoTask>();
        TaskPtr t2 = std::make_shared<GetPartitionErasedStatusTask>();
        TaskPtr t3 = std::make_shared<ComparePartitionStorageTask>();
        TaskPtr t4 = std::make_shared<WriteStateTask>(race::kStatePartitionExamined);
        TaskPtr t5 = std::make_shared<StartTransactionTask>();
        TaskPtr t6 = std::make_shared<DiffFlashPartitionEraseStorageTask>();
        TaskPtr t7 = std::make_shared<WriteStateTask>(race::kStateErased);
        TaskPtr t8 = std::make_shared<WriteStateTask>(race::kStateProgramming);
        auto program = std::make_shared<ProgramDiffFotaStorageTask>();
        program->mChunkSize = 256;
        TaskPtr t9 = program;
        TaskPtr t10 = std::make_shared<CheckIntegrityTask>(0);
        TaskPtr t11 = std::make_shared<WriteStateTask>(race::kStateImageReady);
        TaskPtr t12 = std::make_shared<QueryStateTask>([this] { handleQueriedStates(); });

        addSkipTask(SkipType::Compare_stages, t3);
        addSkipTask(SkipType::CompareErase_stages, t3);
        addSkipTask(SkipType::CompareErase_stages, t4);
        addSkipTask(SkipType::CompareErase_stages, t6);
        addSkipTask(SkipType::Erase_stages, t4);
        addSkipTask(SkipType::Erase_stages, t6);
        for (const TaskPtr& t : {t4, t6, t7, t8, t9}) addSkipTask(SkipType::All_stages, t);

        for (const TaskPtr& t : {t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12}) addTask(t);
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
    if (isErase) fs.eraseCommandCount = static_cast<uint32_t>(std::max(totalCount, 0));

    const float erase = static_cast<float>(fs.eraseCommandCount.load());
    const float program = static_cast<float>(fs.agentProgramTotal.load());
    const float sent = static_cast<float>(sentCount);
    const float total = static_cast<float>(totalCount);
    float eraseShare = 0.0f;
    if (fs.eraseCommandCount > 20) eraseShare = std::trunc(erase / (program + erase) * 100.0f);

    float percent = 0.0f;
    if (isErase) {
        if (fs.eraseCommandCount <= 20) return std::nullopt;
        percent = eraseShare * (sent + erase - total) / erase;
    } else if (isProgram) {
        if (fs.agentProgramTotal == 0) return std::nullopt;
        percent = eraseShare + (99.0f - eraseShare) * (sent + program - total) / program;
    } else {
        if (totalCount <= 0) return std::nullopt;
        percent = 99.0f + sent / total;
    }
    return static_cast<int32_t>(std::clamp(percent, 0.0f, 100.0f));
}
