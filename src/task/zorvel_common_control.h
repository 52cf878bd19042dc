#pragma once
// Base of every control: runs tasks one at a time against the device, sends the commands of
// the current task through a sliding window, matches answers, retries late ones and reports
// every result through updateResult. Also the information control itself.
//
// Locks, always taken in this order:
//   mMutex (recursive) — the task state: current task, queues, skip map, host pointer. Held by
//     task starts, answer handling, the response-timer task and result reporting, and while the
//     application's result callbacks run.
//   the host's transmit-scheduler lock — taken under mMutex by scheduleData / unlockScheduler.
//   mRespLock (plain) — the outstanding commands and the response timer. The transmit scheduler
//     calls getData under its own lock, possibly on behalf of another control's thread, so
//     getData (and getPriority / getLockerKey) never take mMutex.
// Result reports reach the API scheduler under mMutex; the API scheduler never calls a control
// on the reporting thread (it hands the next request to its own dispatcher thread).
//
// Lifetime: controls are shared objects. The response timer holds only a weak reference, so a
// timer run that outlives the control does nothing; the listeners are removed from the host, and
// the control from the host's transmit scheduler (which keeps plain pointers), before the
// control goes away.

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/printf_format.h"
#include "libLinker/tx_schedule_interfaces.h"
#include "race/base_race_packet.h"
#include "task/api_request_reporter.h"
#include "task/blocking_queue.h"
#include "task/device_facts.h"
#include "task/zorvel_base_task.h"

class GeneralHost;
class LogEnqueueHolder;
class TimerThread;
class HostDataListenerAction;
class HostStateListenerAction;

// A frame handed out to the transmit scheduler, and the command it belongs to.
struct TakenFrame {
    std::vector<uint8_t> frame;
    RacePacketPtr cmd;  // null: nothing to hand out
    bool retry = false;
};

// A command taken from the command queue and waiting for its answer.
struct RespHandler {
    RacePacketPtr cmd;
    int64_t cmdStartTime = 0;  // library time in ms when taken (zorvel::timing::nowMs)
    bool isSend = false;
    bool isNeedToRetry = false;
};

// What a control is given when it is built; the SDK hands in its own. A control built without
// them (a test, a tool of its own) keeps device facts of its own and reports API requests done
// to nobody.
struct ControlCollaborators {
    std::shared_ptr<DeviceFacts> facts;          // null: facts of the control's own
    IApiRequestReporter* apiRequests = nullptr;  // not owned; outlives the control
};

class ZorvelCommonControl : public ITxScheduledData,
                            public std::enable_shared_from_this<ZorvelCommonControl> {
  public:
    explicit ZorvelCommonControl(std::shared_ptr<GeneralHost> host, ControlCollaborators with = {});
    ZorvelCommonControl(const ZorvelCommonControl&) = delete;
    ZorvelCommonControl& operator=(const ZorvelCommonControl&) = delete;

    // ITxScheduledData (called by the transmit scheduler under its lock; never take mMutex).
    std::vector<uint8_t> getData() override;
    int32_t getPriority() override;
    std::string getLockerKey() override;

    // Overridable steps. Update controls override the device-notification hooks, the timers,
    // the progress report, the flags and clearResource; ZorvelMmiControl overrides execApi.
    virtual void clearResource();
    virtual ~ZorvelCommonControl();
    virtual void destroy();
    virtual bool isNotifyFromDevice(const std::vector<uint8_t>& packet);
    virtual bool isDeviceRhoDone(const std::vector<uint8_t>& packet);
    virtual void stopTimers();
    virtual void updateProgress(int32_t role, const TaskPtr& task, int32_t sentCount,
                                int32_t totalCount);
    virtual bool isDeviceCancelRequest(const std::vector<uint8_t>& packet);
    virtual void setCancelFlag(bool flag);
    virtual void setCommitFlag(bool flag);
    virtual bool isDeviceCancelled();
    virtual void cancelFota();
    virtual bool execApi(int32_t apiType);
    // The link was lost (after "DEVICE_NOT_CONNECTED" was reported). Receive thread, mMutex held.
    virtual void onLinkLost() {}
    // The commands of task ran out of retries. True: the control has taken the failure over
    // (stopped its timers, cleared its resources, and reports the outcome itself); no
    // retry-failure report is made. Response-timer thread, mMutex held.
    virtual bool takeOverExhaustedRetries(const TaskPtr& task) {
        (void)task;
        return false;
    }

    // Listener registration, called by the SDK right after creating the control.
    void addHostDataListener();
    void addHostStateListener();
    void initTaskQueue();
    // Moves the control to another link: drops the work in progress, takes the new host and
    // registers the listeners with it (after close_1 and a new initialize).
    void rebindHost(std::shared_ptr<GeneralHost> host);

    void addTask(const TaskPtr& task);
    void addSkipTask(int32_t skipType, const TaskPtr& task);
    void runNextTask();
    // Reports failure and ends the request: timers stopped, queues and outstanding commands
    // cleared (as a command at its retry limit does).
    void endRequestWith(const Result& failure) noexcept;
    // An exception in the middle of a step (out of memory) leaves the request in no state to
    // go on: it ends with a failure, "EXCEPTION:" + the exception's text (code -1).
    void endRequestOnException(const std::exception& e) noexcept;
    void checkSkipTask();
    void startTask(const TaskPtr& task);
    // Commands task still makes one at a time (its LaterCommands); 0 without a task.
    static size_t laterCmdsLeft(const TaskPtr& task);
    void slindingToSendCmd();
    void execNextCmd();

    void startRspTimer();
    void stopRspTimer();
    // The response timer's task (on the timer's thread).
    void RspTimeoutTask();
    bool doTimeoutRetry();

    // The single entry through which every result reaches the application and the API
    // scheduler (STATUS_SUCCESS, STATUS_CANCEL and STATUS_FAIL release the current request;
    // STATUS_TIMEOUT empties the queue).
    void updateResult(const Result& result);
    void updateOnRead(const Result& result);
    // Builds a fresh result (code, status, printf-style text) and reports it.
    void reportResult(int32_t code, int32_t status, const char* fmt, ...)
        ZORVEL_PRINTF_FORMAT(4, 5);
    void ClearBufferCallBack();

    // Information requests (ZorvelCommonControl's own execApi).
    void doGetProductCategory();
    void doGetDeviceType();
    void doGetTwsConnectStatus();
    void doGetAgentChannel();
    void doApplyFactoryReset();

    void setUpdateResultCallback(UpdateResultCallback cb) { mUpdateResultCallback = cb; }
    void setApiResultCallback(UpdateApiResultCallback cb) { mApiResultCallback = cb; }

    // Packet and state handling of the listener actions.
    bool handleHostPacket(const std::vector<uint8_t>& packet);
    void handleHostDisconnected();

    // Returns once no other thread is inside one of the control's locked operations (and so
    // inside one of its result callbacks).
    void waitForHandlers();

    // True on a thread that is running an application result callback of some control.
    static bool inResultCallback();

    std::shared_ptr<GeneralHost> host() const;
    // The device facts the control and its tasks read and learn.
    DeviceFacts& facts() const { return *mFacts; }
    const std::shared_ptr<DeviceFacts>& sharedFacts() const { return mFacts; }
    const std::string& name() const { return mName; }
    TaskPtr currentTask() const;
    // Number of commands sent (or to be sent) and not yet answered.
    size_t outstandingCount() const;

  protected:
    void log(const std::string& message) const;
    void setCurrentTask(TaskPtr task);
    // Starts the response timer unless it runs; mRespLock held.
    void startRspTimerLocked();
    // The frame of the first outstanding command that is unsent or due for a resend (marked as
    // handed out), or none (cmd null). Takes mRespLock only, so an override of getData can use
    // it under the transmit scheduler's lock; it then starts the timer with startRspTimer().
    TakenFrame takeNextFrame();
    // Puts a taken frame back (its response timer could not start): the command is sent again
    // by the next pass, and execNextCmd ends the request when this happened on its way.
    void giveBackFrame(const TakenFrame& taken);
    void detachListeners();
    // Removes this control from the host's transmit scheduler (queued and in flight); called
    // by destroy and the destructor.
    void leaveScheduler();
    // The queue of API requests this control reports to (null: none).
    std::shared_ptr<IApiRequestQueue> apiRequestQueue() const;
    void completeApi();
    // Empties the API queue of the requests queued up to queuedUpTo (their sequence numbers).
    void clearApi(uint64_t queuedUpTo);

    std::unique_ptr<TimerThread> mRspTimer;  // guarded by mRespLock
    std::atomic<UpdateResultCallback> mUpdateResultCallback{nullptr};
    std::atomic<UpdateApiResultCallback> mApiResultCallback{nullptr};
    std::string mKey = "CommonControlKey";
    uint32_t mWindowSize = 1;
    uint32_t mRspTimerInterval = 2000;
    std::string mName = "ZorvelCommonControl";
    LogEnqueueHolder* mLogHolder;
    mutable std::recursive_mutex mMutex;
    std::shared_ptr<GeneralHost> mHost;  // guarded by mMutex
    BlockingQueue<RacePacketPtr> mTaskCmdQueue;
    BlockingQueue<TaskPtr> mTaskQueue;
    std::vector<RespHandler> mRespHandler;  // guarded by mRespLock
    std::atomic<bool> mSendStalled{false};  // a frame was given back (giveBackFrame)
    // clearResource calls under way. The receive thread holds mMutex while it sends the next
    // commands after an answer (each paced send takes the length of its frame), so a clearResource
    // from another thread could wait for the rest of the transfer: while one is under way,
    // execNextCmd starts no command, and the holder lets go once its frame is on the wire.
    std::atomic<int> mClearing{0};
    class ClearingScope {
      public:
        explicit ClearingScope(std::atomic<int>& count) : mCount(count) { ++mCount; }
        ~ClearingScope() { --mCount; }
        ClearingScope(const ClearingScope&) = delete;
        ClearingScope& operator=(const ClearingScope&) = delete;

      private:
        std::atomic<int>& mCount;
    };
    TaskPtr mCurrentTask;
    std::map<int32_t, std::vector<TaskPtr>> mSkipMap;
    mutable std::mutex mRespLock;
    // The current task's priority, readable by the transmit scheduler without mMutex.
    std::atomic<int32_t> mCurrentPriority{3};
    const std::shared_ptr<DeviceFacts> mFacts;  // never null
    IApiRequestReporter* const mApiRequests;

  private:
    std::unique_ptr<HostDataListenerAction> mDataListener;
    std::unique_ptr<HostStateListenerAction> mStateListener;
    // The host the listeners are registered with (weak: the registration does not keep it).
    std::mutex mListenerLock;
    std::weak_ptr<GeneralHost> mListenerHost;
};
