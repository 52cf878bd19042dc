#include "relay/zorvel_relay_fota_control.h"

#include <algorithm>
#include <exception>

#include "fota/fota_tables.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/common/timer_thread.h"
#include "libLinker/common/timing.h"
#include "libLinker/general_host.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "relay/dual_fota_tasks.h"
#include "sdk/result_code.h"
#include "task/device_info_tasks.h"

namespace {

constexpr double kQueriedStateWaitMs = 1000;
constexpr double kCommitWaitMs = 1000;
constexpr double kBackgroundPaceMs = 200;
// The pair needs longer than a single device to come back from the commit's reboot: the agent
// must find its partner again before it answers for both.
constexpr double kDongleReconnectWaitMs = 10000;
constexpr double kFirstReopenWaitMs = 20000;
constexpr double kReopenWaitMs = 500;
constexpr double kConnectedQueryWaitMs = 5000;
// Module of the device's notice that a role handover has completed.
constexpr uint16_t kRhoDoneModule = 20;
// MMI states of the device behind a dongle.
constexpr uint8_t kMmiStateStopUpdate = 1;
constexpr uint8_t kMmiStateLinkUp = 3;
// Below this many erase commands the erase stage has no share of the progress.
constexpr uint32_t kCountedEraseCommands = 20;

// Where type, id and payload sit in a frame the device sent: after the recipient byte when
// there is one (first byte 0x00 or 0x80), at once when the frame starts with its header byte.
struct FrameLayout {
    size_t typeIndex;
    size_t idIndex;
    size_t payloadIndex;
};

bool layoutOf(const std::vector<uint8_t>& packet, bool allowDongle, FrameLayout& layout) {
    if (packet.empty()) return false;
    const uint8_t first = packet[0];
    if (first == race::kRecipientLocal || (allowDongle && first == race::kRecipientDongle)) {
        layout = {2, 5, 7};
        return true;
    }
    if (first == race::kHeaderByte || first == (race::kHeaderByte | race::kChannelFlagFota)) {
        layout = {1, 4, 6};
        return true;
    }
    return false;
}

// The tasks whose answers move the progress figure.
constexpr const char* kEraseTaskName = "DualDiffFlashPartitionEraseStorageTask";
constexpr const char* kAgentProgramTaskName = "AgentProgramDiffFotaStorageTask";
constexpr const char* kPartnerProgramTaskName = "PartnerProgramDiffFotaStorageTask";
constexpr const char* kIntegrityTaskName = "CheckIntegrityTask";

// Set on the thread of a ping run, so the destructor does not wait for the run it is part of.
thread_local bool tInPingRun = false;

bool bothStates(uint32_t state) {
    const FotaSettings& fs = fotaSettings();
    return fs.agentFotaState.load() == state && fs.partnerFotaState.load() == state;
}

}  // namespace

ZorvelRelayFotaControl::ZorvelRelayFotaControl(std::shared_ptr<GeneralHost> host)
    : ZorvelCommonControl(std::move(host)) {
    mName = "ZorvelRelayFotaControl";
    mKey = "RelayFotaControlKey";
    mRspTimerInterval = 4000;
}

ZorvelRelayFotaControl::~ZorvelRelayFotaControl() {
    stopPingTimerTask();
    // A ping run let go by its stopped timer may still be waiting for mMutex; it must be gone
    // before the members it uses are.
    while (mPingRunsActive.load() > 0 && !tInPingRun) zorvel::timing::sleepMs(1);
}

// --- Update operations --------------------------------------------------------------------------

void ZorvelRelayFotaControl::requestDFUInfo() {
    mIsCancelled = false;
    if (fotaSettings().recipientMode == static_cast<int32_t>(RecipientMode::DONGLE)) {
        addTask(std::make_shared<CheckMmiStateTask>(
            [this](uint8_t state) { onMmiStateChecked(state); }));
    }
    auto version = std::make_shared<DualQueryFwVersionTask>();
    version->mReportResult = true;
    addTask(version);
}

void ZorvelRelayFotaControl::onMmiStateChecked(uint8_t state) {
    if (state == kMmiStateLinkUp) {
        log("SPP is connected");
        reportResult(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_SUCCESS, "SPP connected");
    } else {
        log("SPP is disconnected");
        reportResult(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_FAIL, "SPP is disconnected");
    }
}

void ZorvelRelayFotaControl::startDataTransfer(const DfuSettings& settings) {
    FotaSettings& fs = fotaSettings();
    log("clearCounter()");
    fs.pingReserved = 0;
    fs.pingNoRespCount = 0;
    fs.reconnectCount = 0;
    log("startDataTransfer-begin");
    mIsUpdating = true;
    const std::string mode = fotaModeText(fs.dfuMode);
    log("FotaMode= " + mode);
    log("BatteryLevelThrd= " + std::to_string(settings.batteryLevelThrd));
    reportResult(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY, "Run FOTA mode= %s",
                 mode.c_str());

    try {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        fs.batteryLevelThrd = static_cast<uint32_t>(settings.batteryLevelThrd);
        fs.agentBinPath = settings.agentFilePath;
        fs.partnerBinPath = settings.partnerFilePath;
        fs.effectiveDfuMode = FotaMode::Active;
        fs.actingAction = FotaAction::None;
        fs.eraseQueryLength = 0x80000;
        fs.pagesPerProgram = 3;
        mWindowSize = 3;
        mIsDoingCommit = false;
        mIsCancelled = false;
        mRemoteConnected = false;
        auto info = std::make_shared<DualQueryFotaInfoTask>([this] { handleQueriedStates(); });
        info->mReportResult = true;
        addTask(info);
        fs.lastFotaError = FotaStatus::STATUS_STARTED;
    } catch (const std::exception& e) {
        fs.lastFotaError = FotaStatus::EXCEPTION;
        log(e.what());
    }
    log("startDataTransfer-end");
}

void ZorvelRelayFotaControl::startCommitProcess(int32_t batteryThrd) {
    FotaSettings& fs = fotaSettings();
    log("startCommitProcess: batteryThrd=" + std::to_string(batteryThrd));
    stopPingTimerTask();
    stopRspTimer();
    if (auto h = host()) h->unlockScheduler(mKey);
    fs.actingAction = FotaAction::Commit;
    fs.batteryLevelThrd = static_cast<uint32_t>(batteryThrd);
    mIsDoingCommit = true;
    zorvel::timing::sleepMs(kCommitWaitMs);

    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // A battery below the threshold fails this task's answer check, so the request ends with
    // the timeout result naming BATTERY_LEVEL_LOW and the commit behind it is dropped.
    addTask(std::make_shared<GetBatteryTask>());
    addTask(std::make_shared<DualCommitTask>([this] { startReconnect(); }));
}

void ZorvelRelayFotaControl::setPingTimerFlag(bool enabled) { mPingTimerEnabled = enabled; }

// --- Flow steps ----------------------------------------------------------------------------------

void ZorvelRelayFotaControl::handleQueriedStates() {
    FotaSettings& fs = fotaSettings();
    log("handleQueriedStates()");
    log("agent historyState = " + std::to_string(fs.agentFotaState.load()));
    log("partner historyState = " + std::to_string(fs.partnerFotaState.load()));
    reportResult(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY, "Status: %s",
                 fotaStatusText(fs.lastFotaError).c_str());
    zorvel::timing::sleepMs(kQueriedStateWaitMs);

    if (bothStates(race::kStateImageReady)) {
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
        mIsDoingCommit = false;
        mIsUpdating = false;
        fs.agentBinPath.clear();
        fs.partnerBinPath.clear();
        fs.actingAction = FotaAction::None;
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
    if (fs.agentBinPath.empty() || fs.partnerBinPath.empty()) {
        log("mFilePath is null");
        reportResult(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY, "FilePath is null");
        return;
    }
    startResumableEraseProgramFotaV2StorageExt();
}

void ZorvelRelayFotaControl::startResumableEraseProgramFotaV2StorageExt() {
    log("startResumableEraseProgramFotaV2StorageExt-begin");
    try {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The erase share of the progress belongs to this chain's erase stage only.
        fotaSettings().eraseCommandCount = 0;
        // Skip lists of an earlier chain would keep its tasks (and their frames) alive.
        mSkipMap.clear();

        auto partnerCheck = std::make_shared<CheckPartnerExistenceTask>(
            static_cast<uint32_t>(fotaSettings().recipientMode.load()), "CheckPartnerExistenceTask");
        partnerCheck->mPriority = 0;
        auto erasedStatus = std::make_shared<DualGetPartitionErasedStatusTask>();
        erasedStatus->mName = "DUAL_GET_PARTITION_ERASE_STATUS";
        erasedStatus->mAgentErasedCount = 0;
        erasedStatus->mPartnerErasedCount = 0;
        auto agentProgram = std::make_shared<AgentProgramDiffFotaStorageTask>();
        agentProgram->mChunkSize = 0x100;
        auto partnerProgram = std::make_shared<PartnerProgramDiffFotaStorageTask>();
        partnerProgram->mChunkSize = 0x100;

        // Numbered as in the skip lists below.
        const TaskPtr t[17] = {
            nullptr,
            partnerCheck,
            std::make_shared<DualQueryFotaStartInfoTask>(),
            erasedStatus,
            std::make_shared<DualComparePartitionStorageTask>(),
            std::make_shared<DualStartTransactionTask>(),
            std::make_shared<DualWriteStateTask>(race::kStatePartitionExamined),
            std::make_shared<DualDiffFlashPartitionEraseStorageTask>(),
            std::make_shared<DualWriteStateTask>(race::kStateErased),
            std::make_shared<DualWriteStateTask>(race::kStateProgramming),
            agentProgram,
            partnerProgram,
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
            {SkipType::WritePartnerStateCheckIntegrity_stages, {14, 15}},
        };
        for (const auto& list : skipLists) {
            for (int n : list.tasks) addSkipTask(list.skipType, t[n]);
        }
        for (int n = 1; n <= 16; ++n) addTask(t[n]);
        log("startResumableEraseProgramFotaV2StorageExt-end");
    } catch (const std::exception& e) {
        log(e.what());
    }
}

// --- Overrides ----------------------------------------------------------------------------------

std::vector<uint8_t> ZorvelRelayFotaControl::getData() {
    std::vector<uint8_t> frame = takeNextFrame();
    if (frame.empty()) return frame;
    // While the device reports itself busy every command leaves at least 200 ms after the
    // previous one.
    if (fotaSettings().effectiveDfuMode == FotaMode::Background) {
        zorvel::timing::sleepMs(kBackgroundPaceMs);
    }
    startRspTimer();
    return frame;
}

void ZorvelRelayFotaControl::clearResource() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ZorvelCommonControl::clearResource();
    mSkipMap.clear();
    FotaSettings& fs = fotaSettings();
    PageList().swap(fs.agentPageList);
    PageList().swap(fs.partnerPageList);
}

bool ZorvelRelayFotaControl::isNotifyFromDevice(const std::vector<uint8_t>& packet) {
    ByteReader reader(packet);
    const auto type = reader.u8(2);
    const auto id = reader.le16(5);
    const auto mmiState = reader.u8(7);
    if (!type || !id || !mmiState || *type != race::kTypeNotification ||
        *id != race::kIdGetMmiState) {
        return false;
    }
    log("Get notify for status update from device.");
    log("notify packet = " + zorvel::hexPrefixed(packet));
    int32_t status = StatusCode::STATUS_SUCCESS;
    if (mIsUpdating && !mIsDoingCommit && *mmiState == kMmiStateStopUpdate) {
        log("Stop DFU.");
        stopTimers();
        status = StatusCode::STATUS_CANCEL;
    }
    reportResult(0, status, "%u", static_cast<unsigned>(*mmiState));
    return true;
}

bool ZorvelRelayFotaControl::isDeviceRhoDone(const std::vector<uint8_t>& packet) {
    FrameLayout at{};
    if (!layoutOf(packet, true, at)) return false;
    ByteReader reader(packet);
    const auto type = reader.u8(at.typeIndex);
    const auto id = reader.le16(at.idIndex);
    if (!type || !id || *type != race::kTypeCommand || *id != race::kIdRhoDone) return false;
    // Payload: module (2 bytes, LE), result byte, agent channel byte.
    const auto module = reader.le16(at.payloadIndex);
    if (!module || *module != kRhoDoneModule) {
        log("module != 20");
        return false;
    }
    const auto result = reader.u8(at.payloadIndex + 2);
    const auto channel = reader.u8(at.payloadIndex + 3);
    if (!result || !channel) return false;
    log("isDeviceRhoDone()");
    log("result = " + std::to_string(*result) + ", agentChannel = " + std::to_string(*channel));
    if (mIsUpdating) {
        // The packet listener stops the update after this; the application must hear why.
        reportResult(MsgId::DEVICE_CANCEL, StatusCode::STATUS_FAIL, "%s",
                     resultCodeText(ResultCode::UNEXPECTED_RHO).c_str());
    }
    return true;
}

void ZorvelRelayFotaControl::stopTimers() {
    stopRspTimer();
    stopPingTimerTask();
    clearResource();
}

void ZorvelRelayFotaControl::updateProgress(int32_t role, const TaskPtr& task, int32_t sentCount,
                                            int32_t totalCount) {
    (void)role;
    if (!task) return;
    FotaSettings& fs = fotaSettings();
    const std::string& name = task->mName;
    const bool isErase = name == kEraseTaskName;
    const bool isAgent = name == kAgentProgramTaskName;
    const bool isPartner = name == kPartnerProgramTaskName;
    const bool isIntegrity = name == kIntegrityTaskName;
    if (!isErase && !isAgent && !isPartner && !isIntegrity) return;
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
        if (!eraseCounted) return;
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
    if (stageTotal <= 0.0f) return;

    const float sent = static_cast<float>(sentCount);
    const float done = isIntegrity ? sent : sent + stageTotal - static_cast<float>(totalCount);
    const float fraction = std::clamp(done / stageTotal, 0.0f, 1.0f);
    const int32_t value =
        static_cast<int32_t>(static_cast<float>(start) + static_cast<float>(span) * fraction);
    log("over-all progress: " + std::to_string(value) + ", " + task->taskTypeText());
    reportResult(MsgId::FOTA_PROGRESS, StatusCode::STATUS_NOTIFY, "%d", value);
}

bool ZorvelRelayFotaControl::isDeviceCancelRequest(const std::vector<uint8_t>& packet) {
    FrameLayout at{};
    if (!layoutOf(packet, false, at)) return false;
    ByteReader reader(packet);
    const auto type = reader.u8(at.typeIndex);
    const auto id = reader.le16(at.idIndex);
    if (!type || !id || *type != race::kTypeCommand || *id != race::kIdCancel) return false;
    const auto request = reader.bytes(at.payloadIndex, 3);
    if (!request) return false;  // a request without its three bytes is not one we can answer
    const uint8_t b0 = (*request)[0], b1 = (*request)[1], reason = (*request)[2];
    log("isDeviceCancelRequest()");
    log("isDeviceCancelRequest: " + std::to_string(b0) + ", " + std::to_string(b1) + ", " +
        std::to_string(reason));

    // Answered at once, outside the task queue: the device waits for these, not for a slot.
    RaceStop stop;
    stop.mCmdRecipient = RecipientMode::LOCAL;
    stop.buildPayload();
    RaceStopInd ind;
    ind.mCmdRecipient = RecipientMode::LOCAL;
    ind.mRequestByte0 = b0;
    ind.mRequestByte1 = b1;
    ind.mRequestByte2 = reason;
    ind.buildPayload();
    if (auto h = host()) {
        h->send(stop.mRawPacket);
        h->send(ind.mRawPacket);
    }

    std::string text;
    switch (reason) {
        case 0:
            text = "DEVICE_CANCELLED";
            break;
        case 1:
            text = "Device_Cancelled_FOTA_FAIL";
            break;
        case 2:
            text = resultCodeText(ResultCode::Device_Cancelled_FOTA_TIMEOUT);
            break;
        case 3:
            text = resultCodeText(ResultCode::Device_Cancelled_PartnerLoss);
            break;
        case 4:
            text = resultCodeText(ResultCode::Device_Cancelled_FOTA_NOT_ALLOWED);
            break;
        default:
            text = resultCodeText(ResultCode::FotaCanceled_ByDevice_UnKnownReason);
            break;
    }
    reportResult(MsgId::DEVICE_CANCEL, StatusCode::STATUS_FAIL, "%s", text.c_str());
    return true;
}

void ZorvelRelayFotaControl::setCancelFlag(bool flag) {
    log(std::string("setCancelFlag=") + zorvel::boolText(flag));
    mIsCancelled = flag;
}

void ZorvelRelayFotaControl::setCommitFlag(bool flag) {
    log(std::string("setCommitFlag=") + zorvel::boolText(flag));
    mIsDoingCommit = flag;
}

bool ZorvelRelayFotaControl::isDeviceCancelled() { return mIsCancelled; }

void ZorvelRelayFotaControl::cancelFota() {
    log("cancelFota");
    if (mIsDoingCommit) {
        log("cancelFota: mIsDoingCommit = true");
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mCurrentTask) {
            log("stopping: " + mCurrentTask->taskTypeText());
            mCurrentTask->mStopRequested = true;
        }
    }
    mIsCancelled = false;
    // A non-zero recipient byte addresses the cancel to agent and partner.
    addTask(std::make_shared<CancelTask>(zorvel::kRolePartner));
}

// --- Link supervision ---------------------------------------------------------------------------

bool ZorvelRelayFotaControl::isPingRunning() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mFotaPingTimer != nullptr;
}

void ZorvelRelayFotaControl::startPingTimerTask() {
    if (!mPingTimerEnabled) return;
    log("startPingTimerTask()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    stopPingTimerTask();
    auto timer = std::make_unique<TimerThread>();
    timer->setTask([this] { SendPingReqTask(); });
    mFotaPingTimer = std::move(timer);
    mFotaPingTimer->startTimer(mPingIntervalMs);
}

void ZorvelRelayFotaControl::stopPingTimerTask() {
    log("stopPingTimerTask()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mCurrentTask) mCurrentTask->mStopRequested = true;
    if (mFotaPingTimer) {
        // Never waits for a ping run that is waiting for mMutex (TimerThread lets it go).
        mFotaPingTimer->stopTimer();
        if (mHost) mHost->unlockScheduler(mKey);
        mFotaPingTimer.reset();
    }
}

void ZorvelRelayFotaControl::SendPingReqTask() {
    struct RunGuard {
        std::atomic<int32_t>& count;
        explicit RunGuard(std::atomic<int32_t>& c) : count(c) {
            ++count;
            tInPingRun = true;
        }
        ~RunGuard() {
            tInPingRun = false;
            --count;
        }
    } guard(mPingRunsActive);

    log("SendPingReqTask()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Stopped (or replaced) while this run waited for the lock: nothing more to do.
    if (!TimerThread::currentTimerRunning()) return;

    if (!mHost || !mHost->isBusOpened()) {
        log("Device is disconnected, so stop the ping task");
        stopPingTimerTask();
        return;
    }
    FotaSettings& fs = fotaSettings();
    const uint32_t misses = ++fs.pingNoRespCount;
    if (misses > mPingMissLimit) {
        log("Error, the No Resp Count of Ping = " + std::to_string(misses) +
            " is out of expectation");
        stopPingTimerTask();
        reportResult(MsgId::PING_FAILURE, StatusCode::STATUS_FAIL, "PING_FAIL");
        return;
    }
    if (mCurrentTask) mCurrentTask->mStopRequested = true;
    addTask(std::make_shared<FotaPingTask>(zorvel::kRoleAgent));
}

void ZorvelRelayFotaControl::startReconnect() {
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT, "Start to reconnect");
    if (fotaSettings().recipientMode == static_cast<int32_t>(RecipientMode::DONGLE)) {
        zorvel::timing::sleepMs(kDongleReconnectWaitMs);
        reconnectRemoteStep();
    } else {
        checkReconnectTask();
    }
}

void ZorvelRelayFotaControl::checkReconnectTask() {
    FotaSettings& fs = fotaSettings();
    log("checkReconnectTask()");
    zorvel::timing::sleepMs(kFirstReopenWaitMs);
    while (true) {
        const uint32_t count = ++fs.reconnectCount;
        log("CounterOfReconnect=" + std::to_string(count));
        if (count > mReconnectLimit) {
            log("Error, reconnect count = " + std::to_string(count - 1) + " is out of expectation");
            reportResult(MsgId::RECONNECTING, StatusCode::STATUS_FAIL, "REBOOT_FAIL");
            return;
        }
        if (reOpenDevice()) break;
        zorvel::timing::sleepMs(mReconnectDelayMs);
    }
    log("Device reconnect");
    reportResult(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK");
    notifyConnected();
}

bool ZorvelRelayFotaControl::reOpenDevice() {
    log("reOpenDevice()");
    zorvel::timing::sleepMs(kReopenWaitMs);
    auto h = host();
    if (h) h->reopen();
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect %u...",
                 fotaSettings().reconnectCount.load());
    return h && h->isBusOpened();
}

void ZorvelRelayFotaControl::reconnectRemoteStep() {
    FotaSettings& fs = fotaSettings();
    const uint32_t count = ++fs.reconnectCount;
    log("CounterOfReconnect=" + std::to_string(count));
    if (count > mReconnectLimit) {
        log("Error, reconnect count = " + std::to_string(count - 1) + " is out of expectation");
        reportResult(MsgId::RECONNECTING, StatusCode::STATUS_FAIL, "REBOOT_FAIL");
        return;
    }
    if (mRemoteConnected) {
        reportResult(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK");
        notifyConnected();
        return;
    }
    reOpenRemoteDevice();
}

void ZorvelRelayFotaControl::reOpenRemoteDevice() {
    log("reOpenRemoteDevice()");
    addTask(
        std::make_shared<CheckMmiStateTask>([this](uint8_t state) { onRemoteMmiState(state); }));
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect %u...",
                 fotaSettings().reconnectCount.load());
}

void ZorvelRelayFotaControl::onRemoteMmiState(uint8_t state) {
    log("Device reconnect");
    mRemoteConnected = state == kMmiStateLinkUp;
    zorvel::timing::sleepMs(mReconnectDelayMs);
    reconnectRemoteStep();
}

void ZorvelRelayFotaControl::notifyConnected() {
    log("notifyConnected");
    zorvel::timing::sleepMs(kConnectedQueryWaitMs);
    auto info = std::make_shared<DualQueryReconnectInfoTask>([this] { handleQueriedStates(); });
    info->mReportResult = true;
    addTask(info);
}
