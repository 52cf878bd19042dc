#pragma once
// The control that updates the firmware of one device (a headset, or one device behind a
// dongle): it reads the device's update state, runs the resumable erase / program / verify
// chain, reports progress and outcome through the update-result callback, answers the device's
// cancel requests, paces its commands while the device is busy, pings the device while the
// image waits for its commit, and reconnects to the device after the commit has rebooted it.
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

struct PackageHeader;
class TimerThread;

class ZorvelFotaControl : public ZorvelCommonControl {
  public:
    explicit ZorvelFotaControl(std::shared_ptr<GeneralHost> host);
    ~ZorvelFotaControl() override;

    // --- Update operations (exports) ---------------------------------------------------------

    // Queries the firmware version (reported with code 10002); through a dongle it first checks
    // that the device behind it has its link (code 5002).
    void requestDFUInfo();
    // Starts an update with the image of settings.agentFilePath: queries the device's state and
    // either reports the image complete (state 0x0211) or runs the resumable chain.
    void startDataTransfer(const DfuSettings& settings);
    // Commits the image that is complete on the device; the device then reboots and the
    // control reconnects to it before reporting "Commit ok".
    void startCommitProcess(int32_t batteryThrd);
    // Enables or disables the ping while an image waits for its commit (enabled by default).
    void setPingTimerFlag(bool enabled);
    // The header of a firmware package file (zeroed when the file cannot be read).
    PackageHeader readPackageHeader(const std::string& path);
    // Fills info (at least 156 bytes) with the package's three texts and returns its kind:
    // 2 dongle, 1 earbuds, 0 headset, -1 unknown or unreadable.
    int32_t getDfuBinPackageInfo(const std::string& path, char* info);

    // --- Flow steps ----------------------------------------------------------------------------

    // Completion callback of the state queries: decides what comes next from the device's state.
    void handleQueriedStates();
    // Builds and queues the twelve-task chain with its skip lists.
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
    // Completion callback of the commit: reconnects to the rebooting device (receive thread;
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
    // Guarded by mMutex. A ping run that wakes after its timer was stopped or replaced does
    // nothing (TimerThread::currentTimerRunning).
    std::unique_ptr<TimerThread> mFotaPingTimer;
    std::atomic<bool> mPingTimerEnabled{true};

  private:
    void onMmiStateChecked(uint8_t state);
};
