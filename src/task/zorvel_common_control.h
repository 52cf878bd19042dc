#pragma once
// Base of every control: runs tasks one at a time against the device, sends the commands of
// the current task through a sliding window, matches answers, retries late ones and reports
// every result through updateResult. Also the information control itself.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/tx_schedule_interfaces.h"
#include "race/base_race_packet.h"
#include "task/blocking_queue.h"
#include "task/zorvel_base_task.h"

class GeneralHost;
class LogEnqueueHolder;
class TimerThread;
class HostDataListenerAction;
class HostStateListenerAction;

// A command taken from the command queue and waiting for its answer.
struct RespHandler {
    RacePacketPtr cmd;
    int64_t cmdStartTime = 0;  // library time in ms when taken (zorvel::timing::nowMs)
    bool isSend = false;
    bool isNeedToRetry = false;
};

class ZorvelCommonControl : public ITxScheduledData {
public:
    explicit ZorvelCommonControl(std::shared_ptr<GeneralHost> host);
    ZorvelCommonControl(const ZorvelCommonControl&) = delete;
    ZorvelCommonControl& operator=(const ZorvelCommonControl&) = delete;

    // ITxScheduledData
    std::vector<uint8_t> getData() override;
    int32_t getPriority() override;
    std::string getLockerKey() override;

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

    // Listener registration, called by the SDK right after creating the control.
    void addHostDataListener();
    void addHostStateListener();
    void initTaskQueue();

    void addTask(const TaskPtr& task);
    void addSkipTask(int32_t skipType, const TaskPtr& task);
    void runNextTask();
    void checkSkipTask();
    void startTask(const TaskPtr& task);
    void slindingToSendCmd();
    void execNextCmd();

    void startRspTimer();
    void stopRspTimer();
    void RspTimeoutTask();
    bool doTimeoutRetry();

    // The single entry through which every result reaches the application and the API
    // scheduler (status 0, 3, 4 release the current request; 2 empties the queue).
    void updateResult(const Result& result);
    void updateOnRead(const Result& result);
    // Builds a fresh result (code, status, printf-style text) and reports it.
    void reportResult(int32_t code, int32_t status, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void ClearBufferCallBack();

    // Information requests (ZorvelCommonControl's own execApi).
    void doGetProductCategory();
    void doGetDeviceType();
    void doGetTwsConnectStatus();
    void doGetAgentChannel();
    void doApplyFactoryReset();

    void setUpdateResultCallback(UpdateResultCallback cb) { mUpdateResultCallback = cb; }
    void setApiResultCallback(UpdateApiResultCallback cb) { mApiResultCallback = cb; }

    // Packet and state handling of the listener actions (run on the receive thread).
    bool handleHostPacket(const std::vector<uint8_t>& packet);
    void handleHostDisconnected();

    std::shared_ptr<GeneralHost> host() const { return mHost; }
    const std::string& name() const { return mName; }
    TaskPtr currentTask() const;

protected:
    void log(const std::string& message) const;

    std::unique_ptr<TimerThread> mRspTimer;
    std::atomic<UpdateResultCallback> mUpdateResultCallback{nullptr};
    std::atomic<UpdateApiResultCallback> mApiResultCallback{nullptr};
    std::string mKey = "CommonControlKey";
    uint32_t mWindowSize = 1;
    uint32_t mRspTimerInterval = 2000;
    std::string mName = "ZorvelCommonControl";
    LogEnqueueHolder* mLogHolder;
    mutable std::recursive_mutex mMutex;
    std::shared_ptr<GeneralHost> mHost;
    BlockingQueue<RacePacketPtr> mTaskCmdQueue;
    BlockingQueue<TaskPtr> mTaskQueue;
    std::vector<RespHandler> mRespHandler;
    TaskPtr mCurrentTask;
    std::map<int32_t, std::vector<TaskPtr>> mSkipMap;
    std::unique_ptr<HostDataListenerAction> mDataListener;
    std::unique_ptr<HostStateListenerAction> mStateListener;
};
