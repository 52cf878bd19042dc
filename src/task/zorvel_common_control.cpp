#include "task/zorvel_common_control.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "fota/fota_tables.h"
#include "libLinker/common/timer_thread.h"
#include "libLinker/common/timing.h"
#include "libLinker/general_host.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/result_code.h"
#include "task/api_type.h"
#include "task/device_info_tasks.h"
#include "task/host_listener_action.h"

namespace {

// Tags for log lines written here on behalf of the listeners and the SDK object.
const char* const kDataListenerTag = "HostDataListenerAction";
const char* const kStateListenerTag = "HostStateListenerAction";
const char* const kSdkTag = "ZorvelSDK";

// Depth of application result callbacks running on this thread (any control).
thread_local int tCallbackDepth = 0;

// The destructor lowers the depth even when a callback throws, so the thread is not left marked as
// inside one. A count is needed because a callback may start a request that reports in turn: the
// depth then goes 1, 2, 1, 0.
struct CallbackScope {
    CallbackScope() { ++tCallbackDepth; }
    ~CallbackScope() { --tCallbackDepth; }
};

std::chrono::system_clock::time_point wallTimeOf(int64_t libraryMs) {
    // cmdStartTime is library time; shown as the wall-clock moment it corresponds to.
    const auto ago =
        zorvel::timing::realDuration(static_cast<double>(zorvel::timing::nowMs() - libraryMs));
    // Counts back from the present: a command started 200 library milliseconds ago is shown as now
    // minus the real length of those 200.
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
}

}  // namespace

ZorvelCommonControl::ZorvelCommonControl(std::shared_ptr<GeneralHost> host,
                                         ControlCollaborators with)
    : mLogHolder(LogEnqueueHolder::instance()),
      mHost(std::move(host)),
      mFacts(with.facts ? std::move(with.facts) : std::make_shared<DeviceFacts>()),
      mApiRequests(with.apiRequests) {}

ZorvelCommonControl::~ZorvelCommonControl() {
    // The listeners go first, so the host stops offering packets and link events before the timer
    // is taken down.
    detachListeners();
    std::unique_ptr<TimerThread> timer;
    {
        // Only the move needs mRespLock. The timer is stopped after its release, because a timer
        // run takes the same lock in doTimeoutRetry.
        std::lock_guard<std::mutex> lock(mRespLock);
        timer = std::move(mRspTimer);
    }
    if (timer) timer->stopTimer();
    // Last: answers and timer runs may have scheduled this control until now, and the host may
    // outlive it.
    leaveScheduler();
}

void ZorvelCommonControl::leaveScheduler() {
    // Without mMutex: the scheduler's lock is taken after it, never before.
    if (auto link = host()) link->removeScheduledData(this);
}

void ZorvelCommonControl::log(const std::string& message) const { mLogHolder->log(mName, message); }

// Looks at the calling thread alone; a callback running on another thread does not count.
bool ZorvelCommonControl::inResultCallback() { return tCallbackDepth > 0; }

// Takes mMutex and releases it at once, so a packet, timer or link handler that held it on another
// thread has finished when this returns. A thread that already holds the mutex passes straight
// through, since it is recursive.
void ZorvelCommonControl::waitForHandlers() { std::lock_guard<std::recursive_mutex> lock(mMutex); }

// The copy keeps the host alive for the caller even if rebindHost swaps the member meanwhile.
std::shared_ptr<GeneralHost> ZorvelCommonControl::host() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mHost;
}

TaskPtr ZorvelCommonControl::currentTask() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mCurrentTask;
}

size_t ZorvelCommonControl::outstandingCount() const {
    std::lock_guard<std::mutex> lock(mRespLock);
    return mRespHandler.size();
}

// The caller holds mMutex. The priority is copied into an atomic so that getPriority can answer
// without that mutex, and it is read before the move empties task.
void ZorvelCommonControl::setCurrentTask(TaskPtr task) {
    mCurrentPriority = task ? task->mPriority : TxPriority::None;
    mCurrentTask = std::move(task);
}

// --- ITxScheduledData ---------------------------------------------------------------------------

namespace {
// Walks the outstanding commands for the next frame to hand out; the caller holds mRespLock.
// Nothing is marked before the frame has been copied and logged: a step that throws (no memory)
// leaves every command as it was.
TakenFrame takeFrame(std::vector<RespHandler>& handlers, LogEnqueueHolder* logHolder,
                     const std::string& tag) {
    logHolder->log(tag, "getData() mRespHandler size = " + std::to_string(handlers.size()));
    for (auto& handler : handlers) {
        const bool retry = handler.isNeedToRetry;
        if (!retry && handler.isSend) continue;
        TakenFrame taken{handler.cmd->mRawPacket, handler.cmd, retry};
        logHolder->log(tag, retry ? "getData() isNeedToRetry = true" : "getData() isSend = false");
        if (retry) {
            handler.isNeedToRetry = false;
        } else {
            handler.isSend = true;
        }
        return taken;
    }
    return {};
}
}  // namespace

std::vector<uint8_t> ZorvelCommonControl::getData() {
    std::lock_guard<std::mutex> lock(mRespLock);
    TakenFrame taken;
    try {
        taken = takeFrame(mRespHandler, mLogHolder, mName);
    } catch (const std::exception&) {
        mSendStalled = true;  // nothing was taken
        return {};
    }
    if (!taken.cmd) return {};
    try {
        startRspTimerLocked();
    } catch (const std::exception&) {
        // Sent without a timer, a lost answer would be waited for without end.
        for (auto& handler : mRespHandler) {
            if (handler.cmd != taken.cmd) continue;
            (taken.retry ? handler.isNeedToRetry : handler.isSend) = taken.retry;
        }
        mSendStalled = true;
        return {};
    }
    return std::move(taken.frame);
}

TakenFrame ZorvelCommonControl::takeNextFrame() {
    std::lock_guard<std::mutex> lock(mRespLock);
    return takeFrame(mRespHandler, mLogHolder, mName);
}

void ZorvelCommonControl::giveBackFrame(const TakenFrame& taken) {
    std::lock_guard<std::mutex> lock(mRespLock);
    for (auto& handler : mRespHandler) {
        if (handler.cmd != taken.cmd) continue;
        (taken.retry ? handler.isNeedToRetry : handler.isSend) = taken.retry;
    }
    mSendStalled = true;
}

int32_t ZorvelCommonControl::getPriority() { return mCurrentPriority.load(); }

std::string ZorvelCommonControl::getLockerKey() { return mKey; }

// --- Default hooks of the update controls
// ---------------------------------------------------------

bool ZorvelCommonControl::isNotifyFromDevice(const std::vector<uint8_t>&) { return false; }
// With these defaults the cancel, commit and progress steps of handleHostPacket have no effect,
// and a packet goes straight on to the matching of answers.
bool ZorvelCommonControl::isDeviceRhoDone(const std::vector<uint8_t>&) { return false; }
void ZorvelCommonControl::stopTimers() { stopRspTimer(); }
void ZorvelCommonControl::updateProgress(int32_t, const TaskPtr&, int32_t, int32_t) {}
bool ZorvelCommonControl::isDeviceCancelRequest(const std::vector<uint8_t>&) { return false; }
void ZorvelCommonControl::setCancelFlag(bool) {}
void ZorvelCommonControl::setCommitFlag(bool) {}
bool ZorvelCommonControl::isDeviceCancelled() { return false; }
void ZorvelCommonControl::cancelFota() {}

// --- Listener registration
// ------------------------------------------------------------------------

// Registration calls are made without mMutex: a state fan-out holds the registry lock while it
// calls our listener, which takes mMutex.
void ZorvelCommonControl::addHostDataListener() {
    log("addHostDataListener-begin");
    auto host = this->host();
    if (!host) {
        log("addHostDataListener fail: mHost = null");
    } else {
        std::lock_guard<std::mutex> lock(mListenerLock);
        // Created once and used again for later registrations, such as the one after rebindHost.
        if (!mDataListener) mDataListener = std::make_unique<HostDataListenerAction>(this);
        host->dataListenerMgr().addListener(mName, mDataListener.get());
        // Remembers which host holds the registration. After a rebind this is no longer mHost, and
        // detachListeners needs the old one.
        mListenerHost = host;
    }
    log("addHostDataListener-end");
}

void ZorvelCommonControl::addHostStateListener() {
    log("addHostStateListener-begin");
    auto host = this->host();
    if (!host) {
        log("addHostStateListener fail: mHost = null");
    } else {
        std::lock_guard<std::mutex> lock(mListenerLock);
        if (!mStateListener) mStateListener = std::make_unique<HostStateListenerAction>(this);
        host->stateListenerMgr().addListener(mName, mStateListener.get());
        mListenerHost = host;
    }
    log("addHostStateListener-end");
}

void ZorvelCommonControl::initTaskQueue() {
    log("initTaskQueue-begin");
    clearResource();
    log("initTaskQueue-end");
}

void ZorvelCommonControl::detachListeners() {
    std::lock_guard<std::mutex> lock(mListenerLock);
    // A host that is already gone gives null here, and there is nothing to remove. A second call
    // finds the pointer reset and does nothing.
    if (auto host = mListenerHost.lock()) {
        host->stateListenerMgr().removeListener(mName);
        host->dataListenerMgr().removeListener(mName);
    }
    mListenerHost.reset();
}

void ZorvelCommonControl::rebindHost(std::shared_ptr<GeneralHost> host) {
    log("rebindHost");
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        stopRspTimer();
        clearResource();  // releases the old link's scheduler if it still held it for us
        mHost = std::move(host);
    }
    // detachListeners still reaches the old host through mListenerHost, and the two add calls then
    // register with the new mHost. Adding first would overwrite mListenerHost and leave the old
    // host holding the listeners.
    detachListeners();
    addHostDataListener();
    addHostStateListener();
}

void ZorvelCommonControl::destroy() {
    log("destroy()");
    if (auto host = this->host()) host->unlockScheduler(mKey);
    detachListeners();
    // From here updateOnRead finds no callback to call. clearResource below then waits for mMutex,
    // so a callback still running on another thread has ended before destroy returns.
    mUpdateResultCallback = nullptr;
    mApiResultCallback = nullptr;
    clearResource();
    leaveScheduler();
}

// --- Task queue
// -----------------------------------------------------------------------------------

void ZorvelCommonControl::addTask(const TaskPtr& task) {
    log("addTask-begin");
    if (!task) {
        log("taskObj is null");
        return;
    }
    try {
        log("addTask: " + taskTypeName(task->mTaskType));
        mTaskQueue.push(task);
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mCurrentTask) {
            runNextTask();
        } else {
            log("mCurrentTask: " + taskTypeName(mCurrentTask->mTaskType));
        }
    } catch (const std::exception& e) {
        endRequestOnException(e);
    }
    log("addTask-end");
}

// The tasks filed here are dropped from the queue once a task with this mSkipType has been
// current. They are matched by pointer, so it must be the very object that is queued.
void ZorvelCommonControl::addSkipTask(int32_t skipType, const TaskPtr& task) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSkipMap[skipType].push_back(task);
}

void ZorvelCommonControl::runNextTask() {
    log("runNextTask-begin");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    try {
        if (mTaskQueue.empty()) {
            setCurrentTask(nullptr);
            log("mTaskQueue-isEmpty");
            return;
        }
        checkSkipTask();
        // The skip lists may have taken every queued task; a pop would then wait for ever.
        if (mTaskQueue.empty()) {
            setCurrentTask(nullptr);
            log("mTaskQueue-isEmpty");
            return;
        }
        setCurrentTask(mTaskQueue.pop());
        if (!mCurrentTask) {
            log("mCurrentTask is null");
            return;
        }
        TaskPtr task = mCurrentTask;
        try {
            task->genCmd();
        } catch (const std::exception& e) {
            // A task that could not build its commands (out of memory) ends the request: left
            // current without a command it would wait for ever.
            task->mFailure = std::make_shared<Result>();
            task->mFailure->code = MsgId::RETRY_FAIL;
            task->mFailure->status = StatusCode::STATUS_FAIL;
            setResultText(*task->mFailure, "%s->EXCEPTION:%s", task->taskTypeText().c_str(),
                          e.what());
        }
        if (task->mFailure) {
            endRequestWith(*task->mFailure);
            return;
        }
        startTask(task);
    } catch (const std::exception& e) {
        endRequestOnException(e);
    }
}

void ZorvelCommonControl::endRequestWith(const Result& failure) noexcept {
    // Each step on its own: one that fails (no memory) must not keep the others from running.
    try {
        log(std::string("request ends: ") + failure.text);
        updateResult(failure);
    } catch (const std::exception&) {
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            stopTimers();
            break;
        } catch (const std::exception&) {
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            clearResource();
            break;
        } catch (const std::exception&) {
        }
    }
}

void ZorvelCommonControl::endRequestOnException(const std::exception& e) noexcept {
    Result failure{};
    failure.code = MsgId::RETRY_FAIL;
    failure.status = StatusCode::STATUS_FAIL;
    setResultText(failure, "EXCEPTION:%s", e.what());
    endRequestWith(failure);
}

void ZorvelCommonControl::checkSkipTask() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    try {
        if (!mCurrentTask || mCurrentTask->mSkipType == SkipType::SkipNone || mSkipMap.empty()) {
            return;
        }
        log("checkSkipTask: skip type=" + skipTypeText(mCurrentTask->mSkipType));
        std::vector<TaskPtr>& skip = mSkipMap[mCurrentTask->mSkipType];
        if (skip.empty()) {
            log("No skip task");
            return;
        }
        std::vector<TaskPtr> kept;
        while (!mTaskQueue.empty()) {
            TaskPtr task = mTaskQueue.pop();
            auto it = std::find(skip.begin(), skip.end(), task);
            if (it != skip.end()) {
                log("mTaskQueue-skip task: " + task->mName);
                skip.erase(it);
            } else {
                kept.push_back(std::move(task));
            }
        }
        for (auto& task : kept) mTaskQueue.push(std::move(task));
    } catch (const std::exception& e) {
        endRequestOnException(e);
    }
}

size_t ZorvelCommonControl::laterCmdsLeft(const TaskPtr& task) {
    return task && task->mLaterCmds ? task->mLaterCmds->left() : 0;
}

void ZorvelCommonControl::startTask(const TaskPtr& task) {
    log("startTask-begin");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    reportResult(MsgId::NOTIFY, StatusCode::STATUS_NOTIFY, "start task %s", task->mName.c_str());
    const std::vector<RacePacketPtr> cmds = task->getCmds();
    if (cmds.empty() && laterCmdsLeft(task) == 0) {
        log("task " + task->mName + " has no command. Run next task.");
        runNextTask();
        return;
    }
    for (const auto& cmd : cmds) mTaskCmdQueue.push(cmd);
    slindingToSendCmd();
    log("startTask-end");
}

void ZorvelCommonControl::slindingToSendCmd() {
    log("slindingToSendCmd()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Signed 64-bit arithmetic turns an overfull window into a negative count and no calls, where
    // an unsigned result would be huge. With a window of 4 and 1 outstanding there are three
    // calls, and those that find the queue empty just return.
    const int64_t remain =
        static_cast<int64_t>(mWindowSize) - static_cast<int64_t>(outstandingCount());
    log("remainToSendCount = " + std::to_string(remain));
    for (int64_t i = 0; i < remain; ++i) execNextCmd();
}

void ZorvelCommonControl::execNextCmd() {
    log("execNextCmd-begin");
    if (mClearing.load() > 0) {
        log("execNextCmd: clearResource() under way, nothing sent");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    RacePacketPtr cmd;
    if (!mTaskCmdQueue.empty()) {
        cmd = mTaskCmdQueue.pop();
    } else if (laterCmdsLeft(mCurrentTask) > 0) {
        cmd = mCurrentTask->mLaterCmds->next();
    } else {
        log("mTaskCmdQueue is empty");
        return;
    }
    if (!cmd) {
        log("mCurrentCmd is null");
        return;
    }
    if (!mHost) {
        // A control made before initialize (or left from a closed link) has nothing to send
        // on: the request ends here instead of waiting for an answer that cannot come.
        log("execNextCmd fail: mHost = null");
        reportResult(-1, StatusCode::STATUS_FAIL, "%s", "DEVICE_NOT_CONNECTED");
        clearResource();
        return;
    }
    reportResult(MsgId::NOTIFY, StatusCode::STATUS_NOTIFY, "start command %s", cmd->mName.c_str());
    Result frameFailure;
    if (!cmd->frameForSending(frameFailure)) {
        endRequestWith(frameFailure);
        return;
    }
    {
        std::lock_guard<std::mutex> respLock(mRespLock);
        mRespHandler.push_back(RespHandler{cmd, zorvel::timing::nowMs(), false, false});
    }
    // The host may have gone meanwhile (clearResource or close from a callback above).
    if (mHost) mHost->scheduleData(this);
    // A command whose response timer could not start was not sent: with no timer to send it
    // again the request would wait for ever.
    if (mSendStalled.exchange(false)) {
        endRequestOnException(std::runtime_error("cannot start the response timer"));
        return;
    }
    log("execNextCmd-end");
}

// --- Response timer and retries
// --------------------------------------------------------------------

void ZorvelCommonControl::startRspTimer() {
    std::lock_guard<std::mutex> lock(mRespLock);
    startRspTimerLocked();
}

void ZorvelCommonControl::startRspTimerLocked() {
    if (mRspTimer && mRspTimer->isRunning()) return;
    log("startRspTimer()");
    if (!mRspTimer) {
        // One timer (and so one thread) for the control's life, re-armed for every command.
        // Weak: a run caught by a stop may outlast the control.
        std::weak_ptr<ZorvelCommonControl> weak = weak_from_this();
        ZorvelCommonControl* unowned = weak.expired() ? this : nullptr;
        mRspTimer = std::make_unique<TimerThread>();
        mRspTimer->setTask([weak, unowned] {
            if (unowned) {
                unowned->RspTimeoutTask();
            } else if (auto self = weak.lock()) {
                self->RspTimeoutTask();
            }
        });
    }
    mRspTimer->startTimer(mRspTimerInterval);
    log("Rsp Timer started with timeout(ms): " + std::to_string(mRspTimerInterval));
}

void ZorvelCommonControl::stopRspTimer() {
    log("stopRspTimer()");
    // Never waits for a timer run that is waiting for mMutex: that run, seeing its timer
    // stopped, does nothing.
    std::lock_guard<std::mutex> lock(mRespLock);
    if (mRspTimer && mRspTimer->isRunning()) mRspTimer->stopTimer();
}

void ZorvelCommonControl::RspTimeoutTask() {
    log("RspTimeoutTask()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Stopped (or replaced) while this run waited for mMutex: an answer got there first.
    if (!TimerThread::currentTimerRunning()) return;
    try {
        if (mCurrentTask) {
            log(taskTypeName(mCurrentTask->mTaskType) + ": RspTimeoutTask");
            if (!doTimeoutRetry()) {
                if (mHost) mHost->unlockScheduler(getLockerKey());
                log("ZorvelCommonControl.onResponseTimeout()");
            }
        } else {
            if (mHost) mHost->unlockScheduler(getLockerKey());
            setCurrentTask(nullptr);
            // Nothing is outstanding: the timer has nothing left to watch.
            stopRspTimer();
        }
    } catch (const std::exception& e) {
        endRequestOnException(e);
    }
}

bool ZorvelCommonControl::doTimeoutRetry() {
    log("doTimeoutRetry()");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<RespHandler> handlers;
    {
        std::lock_guard<std::mutex> respLock(mRespLock);
        // The loop works on a copy, because the reports below run application callbacks, which may
        // change the list and must not run under mRespLock.
        handlers = mRespHandler;
    }
    const std::string taskType = mCurrentTask ? taskTypeName(mCurrentTask->mTaskType) : "UNKNOWN";
    for (const RespHandler& handler : handlers) {
        const RacePacketPtr& cmd = handler.cmd;
        // Tested before the elapsed time. With mRetryMax 3, three timeouts raise the count to 3,
        // and the next timer run ends the whole task, whatever the state of its other commands.
        if (cmd->mRetryCount >= cmd->mRetryMax) {
            log("retry maximum");
            const TaskPtr task = mCurrentTask;
            // A control that takes the case over ends the handling here, without the timeout
            // report and without the clean-up below.
            if (task && takeOverExhaustedRetries(task)) return false;
            Result result;
            result.code = MsgId::RETRY_FAIL;
            result.status = StatusCode::STATUS_TIMEOUT;
            setResultText(result, "%s->%s:%s timeout", taskType.c_str(), cmd->mName.c_str(),
                          resultCodeText(static_cast<int32_t>(cmd->mErrorCode)).c_str());
            // Reported before the clean-up, while mCurrentTask still names the task for the log.
            updateResult(result);
            stopTimers();
            clearResource();
            return false;
        }
        const int64_t now = zorvel::timing::nowMs();
        const int64_t elapsed = now - handler.cmdStartTime;
        log("cmd name: " + cmd->mName);
        log("handler.cmdStartTime: " + zorvel::localTimeString(wallTimeOf(handler.cmdStartTime)));
        log("DateTime.Now: " + zorvel::localTimeNow());
        log("doTimeoutRetry() cmd duration: " + std::to_string(elapsed) + "ms");
        // A retry does not renew cmdStartTime, so a command past its limit is counted again on
        // each later timer run until it is answered or reaches mRetryMax.
        if (elapsed >= static_cast<int64_t>(cmd->mTimeoutMs)) {
            log("doTimeoutRetry() find a timeout cmd: " + cmd->mName);
            reportResult(MsgId::NOTIFY, StatusCode::STATUS_NOTIFY,
                         "doTimeoutRetry() find a timeout cmd: %s", cmd->mName.c_str());
            // The command object is shared between the copy and the live list, so this count lasts
            // beyond the copy.
            ++cmd->mRetryCount;
            {
                std::lock_guard<std::mutex> respLock(mRespLock);
                // isNeedToRetry has to be set in the live list, as getData never sees the copy.
                // The entry is found by its command pointer; if a callback has cleared the list
                // meanwhile, nothing is marked.
                for (auto& h : mRespHandler) {
                    if (h.cmd == cmd) h.isNeedToRetry = true;
                }
            }
            if (mHost) mHost->scheduleData(this);
        }
    }
    return true;
}

// --- Result reporting
// ------------------------------------------------------------------------------

void ZorvelCommonControl::updateResult(const Result& result) {
    log("updateResult");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string status = statusCodeText(result.status);
    if (mCurrentTask) {
        log("updateOnRead: " + taskTypeName(mCurrentTask->mTaskType) + ", Status=" + status);
    } else {
        log("updateOnRead, Status=" + status);
    }
    // A timeout empties the API queue of what was waiting when it happened, not of what the
    // application asks for once it has been told (from the callback or from another thread).
    auto scheduler = apiRequestQueue();
    const uint64_t queuedBefore = scheduler ? scheduler->lastSequence() : 0;
    updateOnRead(result);
    switch (result.status) {
        case StatusCode::STATUS_SUCCESS:
        case StatusCode::STATUS_CANCEL:
        case StatusCode::STATUS_FAIL:
            completeApi();
            break;
        case StatusCode::STATUS_TIMEOUT:
            clearApi(queuedBefore);
            break;
        default:
            break;
    }
}

void ZorvelCommonControl::updateOnRead(const Result& result) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    log("updateOnRead, Status=" + statusCodeText(result.status));
    CallbackScope scope;
    // The pointer is loaded once and tested as a local, so destroy cannot turn it null between
    // test and call. Callbacks run with mMutex held; they may call back into the control on this
    // thread, but other threads wait for them.
    if (UpdateResultCallback cb = mUpdateResultCallback.load())
        cb(result.status, result.code, result.text);
    if (UpdateApiResultCallback cb = mApiResultCallback.load()) cb(result);
}

std::shared_ptr<IApiRequestQueue> ZorvelCommonControl::apiRequestQueue() const {
    return mApiRequests ? mApiRequests->apiRequestQueue() : nullptr;
}

// Before initialize and after close_1 there is no API scheduler: nothing to release.
void ZorvelCommonControl::completeApi() {
    auto scheduler = apiRequestQueue();
    if (!scheduler) return;
    mLogHolder->log(kSdkTag, "completeApi()");
    scheduler->unlockScheduler(mKey);
}

void ZorvelCommonControl::clearApi(uint64_t queuedUpTo) {
    auto scheduler = apiRequestQueue();
    if (!scheduler) return;
    mLogHolder->log(kSdkTag, "clearApi()");
    scheduler->clearUpTo(queuedUpTo);
}

void ZorvelCommonControl::reportResult(int32_t code, int32_t status, const char* fmt, ...) {
    Result result;
    result.code = code;
    result.status = status;
    va_list args;
    va_start(args, fmt);
    // Cuts the text to the field's size, so a very long task or command name only shortens the
    // message.
    std::vsnprintf(result.text, sizeof result.text, fmt, args);
    va_end(args);
    updateResult(result);
}

void ZorvelCommonControl::clearResource() {
    const ClearingScope clearing(mClearing);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    log("clearResource()");
    mTaskQueue.clear();
    mTaskCmdQueue.clear();
    {
        std::lock_guard<std::mutex> respLock(mRespLock);
        mRespHandler.clear();
    }
    if (mHost) mHost->unlockScheduler(getLockerKey());
    setCurrentTask(nullptr);
}

void ZorvelCommonControl::ClearBufferCallBack() {
    log("ClearBufferCallBack");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Reached from a task's getResult with mMutex already held, which works because the mutex is
    // recursive.
    if (mHost) mHost->ClearBufferQueue();
}

// --- Information requests -----------------------------------------------------------------------

bool ZorvelCommonControl::execApi(int32_t apiType) {
    log("execApi");
    // True means the request was handed to addTask, not that it succeeded; the outcome arrives
    // later through the result callbacks.
    switch (apiType) {
        case ApiType::GET_PRODUCT_CATEGORY:
            doGetProductCategory();
            return true;
        case ApiType::GET_DEVICE_TYPE:
            doGetDeviceType();
            return true;
        case ApiType::GET_TWS_CONNECT_STATUS:
            doGetTwsConnectStatus();
            return true;
        case ApiType::GET_AGENT_CHANNEL:
            doGetAgentChannel();
            return true;
        case ApiType::ApplyFactoryReset:
            doApplyFactoryReset();
            return true;
        default:
            log("unknown Api");
            return false;
    }
}

namespace {
// mReportResult makes handleHostPacket pass the task's Result to the callbacks; without it the
// task would end without one. The priority becomes the control's own while the task is current.
template <class Task>
std::shared_ptr<Task> queryTask(std::shared_ptr<Task> task) {
    task->mPriority = TxPriority::High;
    task->mReportResult = true;
    return task;
}
}  // namespace

void ZorvelCommonControl::doGetProductCategory() {
    log("doGetProductCategory-begin");
    addTask(queryTask(
        std::make_shared<GetProductCategoryTask>(mFacts, [this] { ClearBufferCallBack(); })));
    log("doGetProductCategory-end");
}

void ZorvelCommonControl::doGetDeviceType() {
    log("doGetDeviceType-begin");
    addTask(queryTask(std::make_shared<GetDeviceTypeTask>(mFacts)));
    log("doGetDeviceType-end");
}

void ZorvelCommonControl::doGetTwsConnectStatus() {
    log("doGetTwsConnectStatus-begin");
    addTask(queryTask(std::make_shared<GetTwsConnectionStatusTask>(mFacts)));
    log("doGetTwsConnectStatus-end");
}

void ZorvelCommonControl::doGetAgentChannel() {
    log("doGetAgentChannel-begin");
    addTask(queryTask(std::make_shared<GetAgentChannelTask>(mFacts)));
    log("doGetAgentChannel-end");
}

void ZorvelCommonControl::doApplyFactoryReset() {
    log("doApplyFactoryReset-begin");
    addTask(queryTask(std::make_shared<ApplyFactoryResetTask>([this] { ClearBufferCallBack(); })));
    log("doApplyFactoryReset-end");
}

// --- Listener actions' work
// -------------------------------------------------------------------------

bool ZorvelCommonControl::handleHostPacket(const std::vector<uint8_t>& packet) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto tagged = [this](const std::string& message) {
        mLogHolder->log(kDataListenerTag, message);
    };
    try {
        tagged("onHostPacketReceived");
        std::vector<RespHandler> handlers;
        {
            std::lock_guard<std::mutex> respLock(mRespLock);
            handlers = mRespHandler;
        }
        tagged("mRespHandler count = " + std::to_string(handlers.size()));

        if (isDeviceRhoDone(packet)) {
            tagged("unexpected RHO, stop FOTA!");
            setCommitFlag(false);
            stopTimers();
            cancelFota();
            return false;
        }
        if (isDeviceCancelled()) {
            tagged("isDeviceCancelled=true");
            setCommitFlag(false);
            return false;
        }
        if (isDeviceCancelRequest(packet)) {
            setCancelFlag(true);
            setCommitFlag(false);
            stopTimers();
            return true;
        }

        RacePacketPtr matched;
        for (const RespHandler& handler : handlers) {
            if (handler.cmd->respParser(packet)) {
                matched = handler.cmd;
                break;
            }
            tagged("respParser parsed fail.");
        }
        if (isNotifyFromDevice(packet)) {
            tagged("isNotifyFromDevice = true");
            return false;
        }
        if (!mCurrentTask) {
            tagged("mCurrentTask = null");
            return false;
        }
        const TaskPtr task = mCurrentTask;
        const auto total = static_cast<int32_t>(task->mCmdList.size() +
                                                (task->mLaterCmds ? task->mLaterCmds->total() : 0));
        const auto queued = static_cast<int32_t>(mTaskCmdQueue.size() + laterCmdsLeft(task));
        updateProgress(0, task, total - queued, total);
        if (!matched) {
            tagged("not received");
            return false;
        }

        tagged("is received");
        stopRspTimer();
        tagged("cmd name=" + matched->mName);
        tagged(std::string("cmd status=") + zorvel::boolText(matched->mCmdStatus));
        task->setResults(matched->mName, matched->mResults);
        {
            std::lock_guard<std::mutex> respLock(mRespLock);
            for (auto it = mRespHandler.begin(); it != mRespHandler.end(); ++it) {
                if (it->cmd == matched) {
                    mRespHandler.erase(it);
                    break;
                }
            }
        }
        matched->dropFrame();

        if (task->mStopRequested) {
            stopTimers();
            reportResult(-1, StatusCode::STATUS_CANCEL, "%s", "Stopped unfinished FOTA stages");
            if (mHost) mHost->unlockScheduler(getLockerKey());
            return true;
        }
        if (!mTaskCmdQueue.empty() || laterCmdsLeft(task) > 0) {
            slindingToSendCmd();
            return true;
        }
        if (outstandingCount() == 0) {
            tagged("all rx packages done.");
            if (mHost) mHost->unlockScheduler(getLockerKey());
            std::shared_ptr<Result> result = task->getResult();
            // The task found it cannot go on (an image that no longer reads as loaded).
            if (task->mFailure) {
                endRequestWith(*task->mFailure);
                return true;
            }
            if (task->mReportResult && result) {
                // A completed task reports success, unless the task itself found the outcome
                // a failure (a digest that does not match): that stays a failure.
                if (result->status != StatusCode::STATUS_FAIL)
                    result->status = StatusCode::STATUS_SUCCESS;
                updateResult(*result);
            }
            stopRspTimer();
            runNextTask();
            return true;
        }
        tagged("wait for remained rx packages");
        startRspTimer();
        return true;
    } catch (const std::exception& e) {
        // A step left half done (a command taken from the queue and never sent) would wait
        // for ever: the request ends instead.
        endRequestOnException(e);
        return false;
    }
}

void ZorvelCommonControl::handleHostDisconnected() {
    mLogHolder->log(kStateListenerTag, "onHostDisconnected");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // STATUS_DISCONNECTED matches no case in updateResult, so this report leaves the API queue
    // alone. onLinkLost follows under the same lock, with no other thread's packet or timer
    // handling in between.
    reportResult(-1, StatusCode::STATUS_DISCONNECTED, "%s", "DEVICE_NOT_CONNECTED");
    onLinkLost();
}
