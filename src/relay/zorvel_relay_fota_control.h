#pragma once
// The control that updates the firmware of an earbud pair through its agent (target devices 4
// and 5): it reads both earbuds' update states, runs the resumable erase / program / verify chain
// for both (the partner's pages relay-wrapped through the agent), reports progress and outcome
// through the update-result callback, answers the device's cancel requests, paces its commands
// while the device is busy, pings the agent while the images wait for their commit, checks the
// battery before the commit, and reconnects to the pair after the commit has rebooted it.
//
// Threads: the update operations are called on application threads; answers, notifications,
// state handling and the reconnection run on the host's receive thread; the ping runs on its
// own timer thread; getData runs in the transmit scheduler on whatever thread drives it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/fota_settings.h"
#include "task/zorvel_common_control.h"

class TimerThread;

class ZorvelRelayFotaControl : public ZorvelCommonControl {
public:
    explicit ZorvelRelayFotaControl(std::shared_ptr<GeneralHost> host);
    ~ZorvelRelayFotaControl() override;

    // --- Update operations (exports) ---------------------------------------------------------

    // Queries the agent's firmware version (reported with code 10002); through a dongle it
    // first checks that the pair behind it has its link (code 5002).
    void requestDFUInfo();
    // Starts an update of both earbuds with settings.agentFilePath and settings.partnerFilePath:
    // queries both states and either reports the images complete (both 0x0211) or runs the
    // resumable chain.
    void startDataTransfer(const DfuSettings& settings);
    // Checks the agent's battery against batteryThrd, then commits both images; the pair
    // reboots and the control reconnects before reporting "Commit ok" or "Commit fail".
    void startCommitProcess(int32_t batteryThrd);
    // Enables or disables the ping while the images wait for their commit (enabled by default).
    void setPingTimerFlag(bool enabled);

    // --- Flow steps ----------------------------------------------------------------------------

    // Completion callback of the state queries: decides what comes next from both states.
    void handleQueriedStates();
    // Builds and queues the sixteen-task chain with its skip lists.
    void startResumableEraseProgramFotaV2StorageExt();

    // --- Overrides of the control machinery ------------------------------------------------------

    std::vector<uint8_t> getData() override;
    void clearResource() override;
    bool isNotifyFromDevice(const std::vector<uint8_t>& packet) override;
    bool isDeviceRhoDone(const std::vector<uint8_t>& packet) override;
    void stopTimers() override;
    void updateProgress(int32_t role, const TaskPtr& task, int32_t sentCount,
                        int32_t totalCount) override;
    bool isDeviceCancelRequest(const std::vector<uint8_t>& packet) override;
    void setCancelFlag(bool flag) override;
    void setCommitFlag(bool flag) override;
    bool isDeviceCancelled() override;
    void cancelFota() override;

    // --- Link supervision ----------------------------------------------------------------------

    void startPingTimerTask();
    void stopPingTimerTask();
    // The ping timer's task (runs on the timer's own thread).
    void SendPingReqTask();
    // Completion callback of the commit: reconnects to the rebooting pair (receive thread;
    // blocks it for the reconnection's waits).
    void startReconnect();
    void checkReconnectTask();
    bool reOpenDevice();
    void reconnectRemoteStep();
    void reOpenRemoteDevice();
    void onRemoteMmiState(uint8_t state);
    void notifyConnected();

    bool isDoingCommit() const { return mIsDoingCommit.load(); }
    bool isUpdating() const { return mIsUpdating.load(); }
    bool isPingRunning() const;

protected:
    std::atomic<bool> mIsDoingCommit{false};
    std::atomic<bool> mIsCancelled{false};
    std::atomic<bool> mIsUpdating{false};
    std::atomic<bool> mRemoteConnected{false};
    uint32_t mPingMissLimit = 3;
    uint32_t mReconnectLimit = 30;
    uint32_t mPingIntervalMs = 9000;
    uint32_t mReconnectDelayMs = 3000;
    // Owned; replaced under mMutex. A ping task that wakes after its timer was stopped or
    // replaced does nothing (TimerThread::currentTimerRunning).
    std::unique_ptr<TimerThread> mFotaPingTimer;
    std::atomic<bool> mPingTimerEnabled{true};

private:
    // Ping runs in progress (a run let go by its stopped timer may still be finishing).
    std::atomic<int32_t> mPingRunsActive{0};

    void onMmiStateChecked(uint8_t state);
};
