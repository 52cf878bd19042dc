#include "fota/zorvel_fota_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "fota/fota_tables.h"
#include "fota/package_header.h"
#include "fota/partition_model.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/common/timer_thread.h"
#include "libLinker/common/timing.h"
#include "libLinker/general_host.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

namespace {

constexpr double kQueriedStateWaitMs = 1000;
constexpr double kBackgroundPaceMs = 200;
constexpr double kDongleReconnectWaitMs = 5000;
constexpr double kReopenWaitMs = 500;
constexpr double kConnectedQueryWaitMs = 5000;
// Module of the device's notice that a role handover has completed.
constexpr uint16_t kRhoDoneModule = 20;
// MMI states of the device behind a dongle.
constexpr uint8_t kMmiStateStopUpdate = 1;
constexpr uint8_t kMmiStateLinkUp = 3;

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

// Where the image update stands while the chain runs; only the progress of these tasks counts.
constexpr const char* kEraseTaskName = "DiffFlashPartitionEraseStorageTask";
constexpr const char* kProgramTaskName = "ProgramDiffFotaStorageTask";
constexpr const char* kIntegrityTaskName = "CheckIntegrityTask";

}  // namespace

ZorvelFotaControl::ZorvelFotaControl(std::shared_ptr<GeneralHost> host)
    : ZorvelCommonControl(std::move(host)) {
    mName = "ZorvelFotaControl";
    mKey = "FotaControlKey";
    mRspTimerInterval = 4000;
}

ZorvelFotaControl::~ZorvelFotaControl() {
    stopPingTimerTask();
    // The transmit scheduler keeps plain pointers to this control (in flight, or queued after a
    // lost device left it without answers). Releasing the link with nothing left to send makes
    // the scheduler drop them before they dangle; the host may outlive this control.
    ZorvelCommonControl::clearResource();
}

// --- Update operations --------------------------------------------------------------------------

void ZorvelFotaControl::requestDFUInfo() {
    mIsCancelled = false;
    if (fotaSettings().recipientMode == static_cast<int32_t>(RecipientMode::DONGLE)) {
        addTask(std::make_shared<CheckMmiStateTask>(
            [this](uint8_t state) { onMmiStateChecked(state); }));
    }
    auto info = std::make_shared<QuerySingleFotaInfoTask>();
    info->mReportResult = true;
    addTask(info);
}

void ZorvelFotaControl::onMmiStateChecked(uint8_t state) {
    if (state == kMmiStateLinkUp) {
        log("SPP is connected");
        reportResult(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_SUCCESS, "SPP connected");
    } else {
        log("SPP is disconnected");
        reportResult(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_FAIL, "SPP is disconnected");
    }
}

void ZorvelFotaControl::startDataTransfer(const DfuSettings& settings) {
    FotaSettings& fs = fotaSettings();
    log("clearCounter()");
    fs.pingReserved = 0;
    fs.pingNoRespCount = 0;
    fs.reconnectCount = 0;
    log("startDataTransfer-begin");
    const std::string mode = fotaModeText(fs.dfuMode);
    log("FotaMode= " + mode);
    log("BatteryLevelThrd= " + std::to_string(settings.batteryLevelThrd));
    mIsUpdating = true;
    reportResult(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY, "Run FOTA mode= %s",
                 mode.c_str());

    try {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        fs.batteryLevelThrd = static_cast<uint32_t>(settings.batteryLevelThrd);
        fs.agentBinPath = settings.agentFilePath;
        fs.effectiveDfuMode = FotaMode::Active;
        fs.actingAction = FotaAction::None;
        fs.eraseQueryLength = 0x80000;
        fs.pagesPerProgram = 3;
        mWindowSize = 3;
        mIsDoingCommit = false;
        mIsCancelled = false;
        mRemoteConnected = false;
        auto info = std::make_shared<QuerySingleFotaInfoTask>([this] { handleQueriedStates(); });
        info->mReportResult = true;
        addTask(info);
        fs.lastFotaError = FotaStatus::STATUS_STARTED;
        log("startDataTransfer-end");
    } catch (const std::exception& e) {
        fs.lastFotaError = FotaStatus::EXCEPTION;
        log(e.what());
    }
}

void ZorvelFotaControl::startCommitProcess(int32_t batteryThrd) {
    FotaSettings& fs = fotaSettings();
    log("startCommitProcess: batteryThrd=" + std::to_string(batteryThrd));
    stopPingTimerTask();
    stopRspTimer();
    if (auto link = host()) link->unlockScheduler(mKey);
    fs.actingAction = FotaAction::Commit;
    fs.batteryLevelThrd = static_cast<uint32_t>(batteryThrd);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mIsDoingCommit = true;
    addTask(std::make_shared<CommitTask>([this] { startReconnect(); }));
}

void ZorvelFotaControl::setPingTimerFlag(bool enabled) { mPingTimerEnabled = enabled; }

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

// --- Flow steps
// -----------------------------------------------------------------------------------

void ZorvelFotaControl::handleQueriedStates() {
    FotaSettings& fs = fotaSettings();
    const uint32_t state = fs.singleFotaState;
    log("handleQueriedStates()");
    log("historyState = " + std::to_string(state));
    reportResult(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY, "Status: %s",
                 fotaStatusText(fs.lastFotaError).c_str());
    zorvel::timing::sleepMs(kQueriedStateWaitMs);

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
        mIsDoingCommit = false;
        mIsUpdating = false;
        fs.agentBinPath.clear();
        fs.actingAction = FotaAction::None;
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
    log("startResumableEraseProgramFotaV2StorageExt-begin");
    try {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The erase share of the progress belongs to this chain's erase stage only.
        fotaSettings().eraseCommandCount = 0;
        // Skip lists of an earlier chain would keep its tasks (and their frames) alive.
        mSkipMap.clear();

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
        log("startResumableEraseProgramFotaV2StorageExt-end");
    } catch (const std::exception& e) {
        log(e.what());
    }
}

// --- Overrides ----------------------------------------------------------------------------------

std::vector<uint8_t> ZorvelFotaControl::getData() {
    // Called by the transmit scheduler under its lock: mRespLock only, never mMutex.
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

void ZorvelFotaControl::clearResource() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ZorvelCommonControl::clearResource();
    mSkipMap.clear();
    FotaSettings& fs = fotaSettings();
    PageList().swap(fs.agentPageList);
    PageList().swap(fs.partnerPageList);
}

bool ZorvelFotaControl::isNotifyFromDevice(const std::vector<uint8_t>& packet) {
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
        stopTimers();
        status = StatusCode::STATUS_CANCEL;
    }
    reportResult(0, status, "%u", static_cast<unsigned>(*mmiState));
    return true;
}

bool ZorvelFotaControl::isDeviceRhoDone(const std::vector<uint8_t>& packet) {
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

void ZorvelFotaControl::stopTimers() {
    stopRspTimer();
    stopPingTimerTask();
    clearResource();
}

void ZorvelFotaControl::updateProgress(int32_t role, const TaskPtr& task, int32_t sentCount,
                                       int32_t totalCount) {
    (void)role;
    if (!task) return;
    FotaSettings& fs = fotaSettings();
    const std::string& name = task->mName;
    const bool isErase = name == kEraseTaskName;
    const bool isProgram = name == kProgramTaskName;
    const bool isIntegrity = name == kIntegrityTaskName;
    if (!isErase && !isProgram && !isIntegrity) return;
    if (isErase) fs.eraseCommandCount = static_cast<uint32_t>(std::max(totalCount, 0));

    const float erase = static_cast<float>(fs.eraseCommandCount.load());
    const float program = static_cast<float>(fs.agentProgramTotal.load());
    const float sent = static_cast<float>(sentCount);
    const float total = static_cast<float>(totalCount);
    float eraseShare = 0.0f;
    if (fs.eraseCommandCount > 20) eraseShare = std::trunc(erase / (program + erase) * 100.0f);

    float percent = 0.0f;
    if (isErase) {
        if (fs.eraseCommandCount <= 20) return;
        percent = eraseShare * (sent + erase - total) / erase;
    } else if (isProgram) {
        if (fs.agentProgramTotal == 0) return;
        percent = eraseShare + (99.0f - eraseShare) * (sent + program - total) / program;
    } else {
        if (totalCount <= 0) return;
        percent = 99.0f + sent / total;
    }
    const int32_t value = static_cast<int32_t>(std::clamp(percent, 0.0f, 100.0f));
    log("over-all progress: " + task->taskTypeText() + ", " + std::to_string(value));
    reportResult(MsgId::FOTA_PROGRESS, StatusCode::STATUS_NOTIFY, "%d", value);
}

bool ZorvelFotaControl::isDeviceCancelRequest(const std::vector<uint8_t>& packet) {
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
    if (auto link = host()) {
        link->send(stop.mRawPacket);
        link->send(ind.mRawPacket);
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

void ZorvelFotaControl::setCancelFlag(bool flag) {
    log(std::string("setCancelFlag=") + zorvel::boolText(flag));
    mIsCancelled = flag;
}

void ZorvelFotaControl::setCommitFlag(bool flag) {
    log(std::string("setCommitFlag=") + zorvel::boolText(flag));
    mIsDoingCommit = flag;
}

bool ZorvelFotaControl::isDeviceCancelled() { return mIsCancelled; }

void ZorvelFotaControl::cancelFota() {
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
    addTask(std::make_shared<CancelTask>(0));
}

// --- Link supervision ---------------------------------------------------------------------------

bool ZorvelFotaControl::isPingRunning() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mFotaPingTimer != nullptr;
}

void ZorvelFotaControl::startPingTimerTask() {
    if (!mPingTimerEnabled) return;
    log("startPingTimerTask()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    stopPingTimerTask();
    // Weak: a ping run let go by a stopped timer may outlast the control, and then does nothing.
    std::weak_ptr<ZorvelCommonControl> weak = weak_from_this();
    ZorvelFotaControl* unowned = weak.expired() ? this : nullptr;
    auto timer = std::make_unique<TimerThread>();
    timer->setTask([weak, unowned] {
        if (unowned) {
            unowned->SendPingReqTask();
        } else if (auto self = weak.lock()) {
            static_cast<ZorvelFotaControl*>(self.get())->SendPingReqTask();
        }
    });
    mFotaPingTimer = std::move(timer);
    mFotaPingTimer->startTimer(mPingIntervalMs);
}

void ZorvelFotaControl::stopPingTimerTask() {
    log("stopPingTimerTask()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mCurrentTask) {
        mCurrentTask->mStopRequested = true;
        log(mCurrentTask->taskTypeText() + " set stop #1");
    }
    if (mFotaPingTimer) {
        // Never waits for a ping run that is waiting for mMutex (TimerThread lets it go).
        mFotaPingTimer->stopTimer();
        if (mHost) mHost->unlockScheduler(mKey);
        log("mFotaPingTimer set stop #1");
        mFotaPingTimer.reset();
    }
}

void ZorvelFotaControl::SendPingReqTask() {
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
    if (mCurrentTask) {
        mCurrentTask->mStopRequested = true;
        log(mCurrentTask->taskTypeText() + " set stop #2");
    }
    addTask(std::make_shared<FotaPingTask>(0));
}

void ZorvelFotaControl::startReconnect() {
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT, "Start to reconnect");
    if (fotaSettings().recipientMode == static_cast<int32_t>(RecipientMode::DONGLE)) {
        zorvel::timing::sleepMs(kDongleReconnectWaitMs);
        reconnectRemoteStep();
    } else {
        checkReconnectTask();
    }
}

void ZorvelFotaControl::checkReconnectTask() {
    FotaSettings& fs = fotaSettings();
    log("checkReconnectTask()");
    zorvel::timing::sleepMs(mReconnectDelayMs);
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

bool ZorvelFotaControl::reOpenDevice() {
    log("reOpenDevice()");
    zorvel::timing::sleepMs(kReopenWaitMs);
    auto link = host();
    if (link) link->reopen();
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect %u...",
                 fotaSettings().reconnectCount.load());
    return link && link->isBusOpened();
}

void ZorvelFotaControl::reconnectRemoteStep() {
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

void ZorvelFotaControl::reOpenRemoteDevice() {
    log("reOpenRemoteDevice()");
    addTask(
        std::make_shared<CheckMmiStateTask>([this](uint8_t state) { onRemoteMmiState(state); }));
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect %u...",
                 fotaSettings().reconnectCount.load());
}

void ZorvelFotaControl::onRemoteMmiState(uint8_t state) {
    log("Device reconnect");
    mRemoteConnected = state == kMmiStateLinkUp;
    zorvel::timing::sleepMs(mReconnectDelayMs);
    reconnectRemoteStep();
}

void ZorvelFotaControl::notifyConnected() {
    log("notifyConnected");
    zorvel::timing::sleepMs(kConnectedQueryWaitMs);
    auto info = std::make_shared<QuerySingleFotaInfoTask>([this] { handleQueriedStates(); });
    info->mReportResult = true;
    addTask(info);
}
