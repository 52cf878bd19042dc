#include "fota/zorvel_update_control.h"

#include <exception>
#include <utility>

#include "ZorvelHidCoreLibCodes.h"
#include "fota/fota_tables.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/common/timer_thread.h"
#include "libLinker/common/timing.h"
#include "libLinker/general_host.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "race/result_code.h"

namespace {

constexpr double kQueriedStateWaitMs = 1000;
constexpr double kBackgroundPaceMs = 200;
// Slept before each local reopen, in addition to the wait between attempts.
constexpr double kReopenWaitMs = 500;
constexpr double kConnectedQueryWaitMs = 5000;
// Module of the device's notice that a role handover has completed.
constexpr uint16_t kRhoDoneModule = 20;
// MMI states of the device behind a dongle.
constexpr uint8_t kMmiStateStopUpdate = 1;
// The one state taken as a working link; any other value counts as disconnected.
constexpr uint8_t kMmiStateLinkUp = 3;

// Where type, id and payload sit in a frame the device sent: after the recipient byte when
// there is one (0x00, or 0x80 for a device behind a dongle), at once when the frame starts with
// its header byte. recipient is where an answer to the frame goes.
struct FrameLayout {
    // Example: with a recipient byte the type is at 2, the id at 5 and 6, and the payload from 7.
    // Without it each index is one lower.
    size_t typeIndex;
    size_t idIndex;
    size_t payloadIndex;
    uint32_t recipient;
};

// Decides on the first byte alone and writes layout only when it returns true. A packet too short
// for the indices still passes here, so callers must check each read, as isDeviceCommand does.
bool layoutOf(const std::vector<uint8_t>& packet, FrameLayout& layout) {
    if (packet.empty()) return false;
    const uint8_t first = packet[0];
    if (first == race::kRecipientLocal) {
        layout = {2, 5, 7, RecipientMode::LOCAL};
        return true;
    }
    if (first == race::kRecipientDongle) {
        layout = {2, 5, 7, RecipientMode::DONGLE};
        return true;
    }
    // The header byte is accepted plain or with the FOTA channel flag set. Such a frame names no
    // recipient, so an answer goes to the local device.
    if (first == race::kHeaderByte || first == (race::kHeaderByte | race::kChannelFlagFota)) {
        layout = {1, 4, 6, RecipientMode::LOCAL};
        return true;
    }
    return false;
}

// True for a command frame of the device with the given id; layout then tells where its
// payload starts.
bool isDeviceCommand(const std::vector<uint8_t>& packet, uint16_t id, FrameLayout& layout) {
    // A truncated packet makes one of the reads come back empty, which yields false instead of an
    // access past the end.
    if (!layoutOf(packet, layout)) return false;
    ByteReader reader(packet);
    const auto type = reader.u8(layout.typeIndex);
    const auto cmdId = reader.le16(layout.idIndex);
    return type && cmdId && *type == race::kTypeCommand && *cmdId == id;
}

// What the application is told of a cancel request, by the request's reason byte.
std::string cancelReasonText(uint8_t reason) {
    // A reason above 4, such as 7, gets the unknown-reason text, so the application is told
    // something for every byte value.
    switch (reason) {
        case 0:
            return "DEVICE_CANCELLED";
        case 1:
            return "Device_Cancelled_FOTA_FAIL";
        case 2:
            return resultCodeText(ResultCode::Device_Cancelled_FOTA_TIMEOUT);
        case 3:
            return resultCodeText(ResultCode::Device_Cancelled_PartnerLoss);
        case 4:
            return resultCodeText(ResultCode::Device_Cancelled_FOTA_NOT_ALLOWED);
        default:
            return resultCodeText(ResultCode::FotaCanceled_ByDevice_UnKnownReason);
    }
}

// Set on the thread of a ping run, so the destructor does not wait for the run it is part of.
thread_local bool tInPingRun = false;

}  // namespace

ZorvelUpdateControl::ZorvelUpdateControl(std::shared_ptr<GeneralHost> host,
                                         ControlCollaborators with, std::string name,
                                         std::string key, const UpdateFlowTraits& traits)
    : ZorvelCommonControl(std::move(host), std::move(with)), mTraits(traits) {
    mName = std::move(name);
    mKey = std::move(key);
    mRspTimerInterval = 4000;
}

// The timer is stopped first so that no new run begins. stopPingTimerTask has released mMutex by
// the time the loop starts, so a run blocked on that mutex can take it, see that its timer is
// stopped and leave.
ZorvelUpdateControl::~ZorvelUpdateControl() {
    stopPingTimerTask();
    // A ping run let go by its stopped timer may still be waiting for mMutex (a control that is
    // not shared has its timer call it directly); it must be gone before the members it uses.
    while (mPingRunsActive.load() > 0 && !tInPingRun) zorvel::timing::sleepMs(1);
}

// --- Update operations ---------------------------------------------------------------------------

void ZorvelUpdateControl::requestDFUInfo() {
    try {
        mIsCancelled = false;
        if (fotaSettings().recipientMode == static_cast<int32_t>(RecipientMode::DONGLE)) {
            addTask(std::make_shared<CheckMmiStateTask>(
                [this](uint8_t state) { onMmiStateChecked(state); }));
        }
        TaskPtr version = makeVersionTask();
        version->mReportResult = true;
        addTask(version);
    } catch (const std::exception& e) {
        // Left half started, the request would have nobody to end it.
        endRequestOnException(e);
    }
}

void ZorvelUpdateControl::onMmiStateChecked(uint8_t state) {
    if (state == kMmiStateLinkUp) {
        log("SPP is connected");
        reportResult(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_SUCCESS, "SPP connected");
    } else {
        log("SPP is disconnected");
        reportResult(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_FAIL, "SPP is disconnected");
    }
}

void ZorvelUpdateControl::startDataTransfer(const DfuSettings& settings) {
    mReconnectWait.reset();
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
        storeImagePaths(settings);
        fs.effectiveDfuMode = FotaMode::Active;
        fs.actingAction = FotaAction::None;
        fs.eraseQueryLength = 0x80000;
        fs.pagesPerProgram = 3;
        mWindowSize = 3;
        mIsDoingCommit = false;
        mIsCancelled = false;
        mRemoteConnected = false;
        mImageVerified = false;
        TaskPtr query = makeStateQueryTask();
        query->mReportResult = true;
        addTask(query);
        fs.lastFotaError = FotaStatus::STATUS_STARTED;
        log("startDataTransfer-end");
    } catch (const std::exception& e) {
        fs.lastFotaError = FotaStatus::EXCEPTION;
        log(e.what());
        if (mTraits.logStartEndOnFailure) log("startDataTransfer-end");
        // The state query may not be queued: the application must not wait for it.
        endRequestOnException(e);
    }
}

void ZorvelUpdateControl::storeImagePaths(const DfuSettings& settings) {
    fotaSettings().agentImage = std::make_shared<FirmwareImage>(settings.agentFilePath);
}

// Blocks the calling thread for the whole second, so whatever the flow decides afterwards is
// delayed by it.
void ZorvelUpdateControl::reportQueriedStatus() {
    reportResult(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY, "Status: %s",
                 fotaStatusText(fotaSettings().lastFotaError).c_str());
    zorvel::timing::sleepMs(kQueriedStateWaitMs);
}

void ZorvelUpdateControl::endCommit() {
    FotaSettings& fs = fotaSettings();
    mIsDoingCommit = false;
    mIsUpdating = false;
    fs.agentImage.reset();
    fs.partnerImage.reset();
    fs.actingAction = FotaAction::None;
}

void ZorvelUpdateControl::queueChain(const std::function<void()>& queueTasks) {
    log("startResumableEraseProgramFotaV2StorageExt-begin");
    try {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The erase share of the progress belongs to this chain's erase stage only.
        fotaSettings().eraseCommandCount = 0;
        // Skip lists of an earlier chain would keep its tasks (and their frames) alive.
        mSkipMap.clear();
        queueTasks();
        log("startResumableEraseProgramFotaV2StorageExt-end");
    } catch (const std::exception& e) {
        // Part of a chain must never run: its checks may be among what is missing.
        endRequestOnException(e);
    }
}

// Must run before the commit task is queued, because stopPingTimerTask marks the current task as
// stopped even when no ping timer exists. mIsDoingCommit is not raised here, although the recovery
// of a missing answer requires it as well.
void ZorvelUpdateControl::beginCommit(int32_t batteryThrd) {
    FotaSettings& fs = fotaSettings();
    log("startCommitProcess: batteryThrd=" + std::to_string(batteryThrd));
    mReconnectWait.reset();
    stopPingTimerTask();
    stopRspTimer();
    // stopPingTimerTask unlocks the scheduler only when a timer was running; this call covers the
    // other case.
    if (auto link = host()) link->unlockScheduler(mKey);
    fs.actingAction = FotaAction::Commit;
    fs.batteryLevelThrd = static_cast<uint32_t>(batteryThrd);
    mCommitReconnected = false;
    mCommitAwaitingAnswer = true;
}

// Read when a ping timer is about to start, so switching it off leaves a running timer alone.
void ZorvelUpdateControl::setPingTimerFlag(bool enabled) { mPingTimerEnabled = enabled; }

void ZorvelUpdateControl::abandonWaits() { mReconnectWait.abandon(); }

TaskPtr ZorvelUpdateControl::makeReconnectQueryTask() { return makeStateQueryTask(); }

// --- Overrides -----------------------------------------------------------------------------------

std::vector<uint8_t> ZorvelUpdateControl::getData() {
    // Called by the transmit scheduler under its lock: mRespLock only, never mMutex.
    TakenFrame taken;
    try {
        taken = takeNextFrame();
    } catch (const std::exception&) {
        giveBackFrame(taken);  // nothing was taken: only the request is told
        return {};
    }
    if (!taken.cmd) return {};
    // While the device reports itself busy every command leaves at least 200 ms after the
    // previous one.
    if (fotaSettings().effectiveDfuMode == FotaMode::Background) {
        zorvel::timing::sleepMs(kBackgroundPaceMs);
    }
    try {
        startRspTimer();
    } catch (const std::exception&) {
        giveBackFrame(taken);
        return {};
    }
    return std::move(taken.frame);
}

void ZorvelUpdateControl::clearResource() {
    const ClearingScope clearing(mClearing);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ZorvelCommonControl::clearResource();
    mSkipMap.clear();
    FotaSettings& fs = fotaSettings();
    // The pages go; the images stay opened for an update that resumes after a reconnection.
    for (const ImagePtr& image : {fs.agentImage.get(), fs.partnerImage.get()})
        if (image) image->release();
}

void ZorvelUpdateControl::destroy() {
    ZorvelCommonControl::destroy();
    // The images stay (another control's task may still look at their pages); their files close.
    closeImageFiles();
}

// Uses the fixed positions of a frame with a recipient byte and does not consult layoutOf. A
// packet too short for the state byte at 7 is declined.
bool ZorvelUpdateControl::isNotifyFromDevice(const std::vector<uint8_t>& packet) {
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
    // State 1 cancels only a running update that is not committing. During a commit, or with no
    // update, the same notice is reported as a success and leaves timers and tasks alone.
    if (mIsUpdating && !mIsDoingCommit && *mmiState == kMmiStateStopUpdate) {
        if (mTraits.logStopDfu) log("Stop DFU.");
        stopTimers();
        status = StatusCode::STATUS_CANCEL;
    }
    reportResult(0, status, "%u", static_cast<unsigned>(*mmiState));
    return true;
}

bool ZorvelUpdateControl::isDeviceRhoDone(const std::vector<uint8_t>& packet) {
    FrameLayout at{};
    if (!isDeviceCommand(packet, race::kIdRhoDone, at)) return false;
    ByteReader reader(packet);
    // Payload: module (2 bytes, LE), result byte, agent channel byte.
    const auto module = reader.le16(at.payloadIndex);
    // Example with a recipient byte: 14 00 at 7 and 8 reads as 20, then the result is at 9 and the
    // channel at 10.
    if (!module || *module != kRhoDoneModule) {
        log("module != 20");
        return false;
    }
    const auto result = reader.u8(at.payloadIndex + 2);
    const auto channel = reader.u8(at.payloadIndex + 3);
    if (!result || !channel) return false;
    log("isDeviceRhoDone()");
    log("result = " + std::to_string(*result) + ", agentChannel = " + std::to_string(*channel));
    // Without an update nothing is reported, but the notice still counts as recognised and true is
    // returned.
    if (mIsUpdating) {
        // The packet listener stops the update after this; the application must hear why.
        reportResult(MsgId::DEVICE_CANCEL, StatusCode::STATUS_FAIL, "%s",
                     resultCodeText(ResultCode::UNEXPECTED_RHO).c_str());
    }
    return true;
}

void ZorvelUpdateControl::stopTimers() {
    stopRspTimer();
    stopPingTimerTask();
    clearResource();
}

void ZorvelUpdateControl::updateProgress(int32_t role, const TaskPtr& task, int32_t sentCount,
                                         int32_t totalCount) {
    (void)role;
    if (!task) return;
    const std::optional<int32_t> percent = overallProgress(task, sentCount, totalCount);
    if (!percent) return;
    const std::string value = std::to_string(*percent);
    const std::string type = task->taskTypeText();
    log(ZORVEL_LOG_OVERALL_PROGRESS +
        (mTraits.progressPercentFirst ? value + ", " + type : type + ", " + value));
    reportResult(MsgId::FOTA_PROGRESS, StatusCode::STATUS_NOTIFY, "%d", *percent);
}

// Recognises, answers and reports the request, but stops no timer and sets no flag itself; the
// true result tells the caller that a cancel has arrived.
bool ZorvelUpdateControl::isDeviceCancelRequest(const std::vector<uint8_t>& packet) {
    FrameLayout at{};
    if (!isDeviceCommand(packet, race::kIdCancel, at)) return false;
    ByteReader reader(packet);
    const auto request = reader.bytes(at.payloadIndex, 3);
    if (!request) return false;  // a request without its three bytes is not one we can answer
    const uint8_t b0 = (*request)[0], b1 = (*request)[1], reason = (*request)[2];
    log("isDeviceCancelRequest()");
    log("isDeviceCancelRequest: " + std::to_string(b0) + ", " + std::to_string(b1) + ", " +
        std::to_string(reason));

    // Answered at once, outside the task queue: the device waits for these, not for a slot.
    // They go back the way the request came (behind the dongle for a device behind it).
    RaceStop stop;
    stop.mCmdRecipient = at.recipient;
    stop.buildPayload();
    RaceStopInd ind;
    ind.mCmdRecipient = at.recipient;
    ind.mRequestByte0 = b0;
    ind.mRequestByte1 = b1;
    ind.mRequestByte2 = reason;
    ind.buildPayload();
    // Without a host the two answers are skipped, yet the application is still told of the cancel.
    if (auto link = host()) {
        link->send(stop.mRawPacket);
        link->send(ind.mRawPacket);
    }
    reportResult(MsgId::DEVICE_CANCEL, StatusCode::STATUS_FAIL, "%s",
                 cancelReasonText(reason).c_str());
    return true;
}

void ZorvelUpdateControl::setCancelFlag(bool flag) {
    log(std::string("setCancelFlag=") + zorvel::boolText(flag));
    mIsCancelled = flag;
}

void ZorvelUpdateControl::setCommitFlag(bool flag) {
    log(std::string("setCommitFlag=") + zorvel::boolText(flag));
    mIsDoingCommit = flag;
}

bool ZorvelUpdateControl::isDeviceCancelled() { return mIsCancelled; }

void ZorvelUpdateControl::cancelFota() {
    log("cancelFota");
    // During a commit the call has no effect beyond the log: the current task is not stopped and
    // no cancel is queued.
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
    addTask(std::make_shared<CancelTask>(mTraits.cancelRecipient));
}

// --- Link supervision ----------------------------------------------------------------------------

bool ZorvelUpdateControl::isPingRunning() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mFotaPingTimer && mFotaPingTimer->isRunning();
}

void ZorvelUpdateControl::startPingTimerTask() {
    if (!mPingTimerEnabled) return;
    log(ZORVEL_LOG_PING_STARTED);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    stopPingTimerTask();
    if (!mFotaPingTimer) {
        // One timer (and so one thread) for the control's life, re-armed by every start.
        // Weak: a ping run caught by a stop may outlast the control, and then does nothing.
        std::weak_ptr<ZorvelCommonControl> weak = weak_from_this();
        ZorvelUpdateControl* unowned = weak.expired() ? this : nullptr;
        mFotaPingTimer = std::make_unique<TimerThread>();
        mFotaPingTimer->setTask([weak, unowned] {
            if (unowned) {
                unowned->SendPingReqTask();
            } else if (auto self = weak.lock()) {
                static_cast<ZorvelUpdateControl*>(self.get())->SendPingReqTask();
            }
        });
    }
    mFotaPingTimer->startTimer(mPingIntervalMs);
}

void ZorvelUpdateControl::stopPingTimerTask() {
    log("stopPingTimerTask()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mCurrentTask) {
        mCurrentTask->mStopRequested = true;
        if (mTraits.logStopMarks) log(mCurrentTask->taskTypeText() + " set stop #1");
    }
    if (mFotaPingTimer && mFotaPingTimer->isRunning()) {
        // Never waits for a ping run that is waiting for mMutex: that run, seeing its timer
        // stopped, does nothing.
        mFotaPingTimer->stopTimer();
        if (mHost) mHost->unlockScheduler(mKey);
        if (mTraits.logStopMarks) log("mFotaPingTimer set stop #1");
    }
}

void ZorvelUpdateControl::SendPingReqTask() {
    // Counts the run before it waits for mMutex, so the destructor also sees runs that are still
    // blocked. The guard is declared before the lock and therefore destroyed after it: the count
    // drops only once the mutex has been released.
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
    // Counted before the ping goes out. With the limit of 3 and no reset in between, runs 1 to 3
    // each queue a ping, and the fourth stops the timer and reports PING_FAIL.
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
        if (mTraits.logStopMarks) log(mCurrentTask->taskTypeText() + " set stop #2");
    }
    addTask(std::make_shared<FotaPingTask>(0));
}

bool ZorvelUpdateControl::reconnectWait(double ms) {
    if (mReconnectWait.waitMs(ms)) return true;
    log("reconnection abandoned");
    return false;
}

bool ZorvelUpdateControl::reconnectAbandoned() {
    if (!mReconnectWait.abandoned()) return false;
    log("reconnection abandoned");
    return true;
}

// Applies only while a commit task's answer is awaited. startReconnect clears that mark, so a lost
// link followed by exhausted retries cannot start two reconnections. task may refer to
// mCurrentTask itself, as in onLinkLost, so it is not used after clearResource.
bool ZorvelUpdateControl::recoverMissingCommitAnswer(const TaskPtr& task, const std::string& why) {
    if (!mIsDoingCommit || !mCommitAwaitingAnswer || !task ||
        task->mTaskType != TaskType::COMMIT_TASK) {
        return false;
    }
    log("the commit's answer is missing (" + why +
        "): reconnecting to read the device's state, which tells whether the commit took");
    stopRspTimer();
    clearResource();
    startReconnect();
    return true;
}

// The commit is ended before the report goes out, so an application reacting to the report already
// finds the updating and commit flags down.
bool ZorvelUpdateControl::endCommitUnread(const std::string& why) {
    if (!mIsDoingCommit || !mCommitReconnected) return false;
    log("the device's state after the commit could not be read (" + why + ")");
    stopRspTimer();
    clearResource();
    endCommit();
    reportResult(MsgId::FOTA_STATE_10011, StatusCode::STATUS_FAIL, "Commit outcome unknown: %s",
                 why.c_str());
    return true;
}

// The two cases exclude each other in a commit: startReconnect clears the awaited answer before
// notifyConnected marks the device as back. Outside a commit neither applies and nothing happens
// here.
void ZorvelUpdateControl::onLinkLost() {
    if (recoverMissingCommitAnswer(mCurrentTask, "the link was lost")) return;
    endCommitUnread("link lost while reading the device's state");
}

// True means that the commit logic has dealt with the failure; false leaves it to the caller.
bool ZorvelUpdateControl::takeOverExhaustedRetries(const TaskPtr& task) {
    if (recoverMissingCommitAnswer(task, "no valid answer after the retries")) return true;
    return endCommitUnread("no answer to the state query");
}

void ZorvelUpdateControl::startReconnect() {
    // Cleared before any wait, so that a link lost through the reboot is not taken for a missing
    // commit answer.
    mCommitAwaitingAnswer = false;
    // Abandoned while the commit's answer was being handled: nothing of the reconnection starts.
    if (reconnectAbandoned()) return;
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT, "Start to reconnect");
    // A local device needs its link reopened, whereas one behind a dongle is polled through the
    // dongle with MMI state queries.
    if (fotaSettings().recipientMode == static_cast<int32_t>(RecipientMode::DONGLE)) {
        if (!reconnectWait(mTraits.dongleReconnectWaitMs)) return;
        reconnectRemoteStep();
    } else {
        checkReconnectTask();
    }
}

// With the limit of 30, attempts 1 to 30 go ahead; the 31st logs a count of 30, reports
// REBOOT_FAIL and ends the reconnection. startDataTransfer sets the count back to zero.
bool ZorvelUpdateControl::countReconnectAttempt() {
    const uint32_t count = ++fotaSettings().reconnectCount;
    log("CounterOfReconnect=" + std::to_string(count));
    if (count <= mReconnectLimit) return true;
    log("Error, reconnect count = " + std::to_string(count - 1) + " is out of expectation");
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_FAIL, "REBOOT_FAIL");
    return false;
}

void ZorvelUpdateControl::reportReconnectAttempt() {
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect %u...",
                 fotaSettings().reconnectCount.load());
}

// Loops on the calling thread. With the default delays and no trait override, the first reopen
// comes after 3000 + 500 = 3500 ms and the second after about 7000 ms, plus the time the reopen
// itself takes.
void ZorvelUpdateControl::checkReconnectTask() {
    log("checkReconnectTask()");
    if (!reconnectWait(
            mTraits.firstReopenWaitMs.value_or(static_cast<double>(mReconnectDelayMs)))) {
        return;
    }
    while (true) {
        if (!countReconnectAttempt()) return;
        if (reOpenDevice()) break;
        // Also where an attempt abandoned before its reopen ends (this wait then returns at once).
        if (!reconnectWait(mReconnectDelayMs)) return;
    }
    // The reopen may have succeeded after the waits were abandoned; then neither the connection is
    // reported nor the state queried.
    if (reconnectAbandoned()) return;
    log("Device reconnect");
    reportResult(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK");
    notifyConnected();
}

bool ZorvelUpdateControl::reOpenDevice() {
    log("reOpenDevice()");
    // Abandoned: no reopen and no report; the caller logs the end.
    if (!mReconnectWait.waitMs(kReopenWaitMs)) return false;
    auto link = host();
    if (link) link->reopen();
    // Reported after the reopen but before its result is checked, so successful attempts appear
    // too. A missing host counts as a failed attempt.
    reportReconnectAttempt();
    return link && link->isBusOpened();
}

// One turn of a loop that runs through the task queue: this step queues a poll, its callback
// stores the link state, waits and calls this step again. The turn that finds the link up is
// counted too, so a link up at the first poll ends with a count of 2.
void ZorvelUpdateControl::reconnectRemoteStep() {
    if (!countReconnectAttempt()) return;
    if (mRemoteConnected) {
        reportResult(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK");
        notifyConnected();
        return;
    }
    reOpenRemoteDevice();
}

void ZorvelUpdateControl::reOpenRemoteDevice() {
    log("reOpenRemoteDevice()");
    addTask(
        std::make_shared<CheckMmiStateTask>([this](uint8_t state) { onRemoteMmiState(state); }));
    reportReconnectAttempt();
}

void ZorvelUpdateControl::onRemoteMmiState(uint8_t state) {
    log("Device reconnect");
    mRemoteConnected = state == kMmiStateLinkUp;
    // Waits even when the link is already up, so the state query follows 3000 + 5000 ms after a
    // positive poll with the default delay.
    if (!reconnectWait(mReconnectDelayMs)) return;
    reconnectRemoteStep();
}

void ZorvelUpdateControl::notifyConnected() {
    log("notifyConnected");
    // Set before the wait, so a link lost during these five seconds already ends the commit as
    // outcome unknown instead of leaving it open.
    mCommitReconnected = true;
    if (!reconnectWait(kConnectedQueryWaitMs)) return;
    TaskPtr query = makeReconnectQueryTask();
    query->mReportResult = true;
    addTask(query);
}
