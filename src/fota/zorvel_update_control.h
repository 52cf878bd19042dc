#pragma once
// What the firmware-update controls share, for one device (ZorvelFotaControl) or an earbud pair
// reached through its agent (ZorvelRelayFotaControl): the update flags, the frames the device
// sends of its own accord (cancel request, role-handover notice, MMI state), the pacing of a busy
// device, the ping while an image waits for its commit, and the reconnection after the commit's
// reboot. A derived control supplies its task chain, its decisions on the states the device
// reports, its stage table for the progress, and the tasks that read the device; the few waits
// and log lines in which the two flows differ are given as UpdateFlowTraits.
//
// Threads: the update operations are called on application threads; answers, notifications,
// state handling and the reconnection run on the host's receive thread; the ping runs on its
// own timer thread; getData runs in the transmit scheduler on whatever thread drives it. The
// reconnection holds mMutex through its waits; abandonWaits ends them without it.
//
// Lifetime: the ping timer holds only a weak reference to a shared control; the destructor stops
// it and waits for a run that was let go meanwhile before the members it uses are gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fota/fota_settings.h"
#include "task/abandonable_wait.h"
#include "task/zorvel_common_control.h"

class TimerThread;

// The steps in which the update flows differ only by a constant or a log line; the defaults are
// those of the single-device flow.
struct UpdateFlowTraits {
    // Recipient byte of the cancel that cancelFota queues (non-zero: agent and partner).
    uint8_t cancelRecipient = 0;
    // Wait after "Start to reconnect" before the device behind a dongle is polled.
    double dongleReconnectWaitMs = 5000;
    // Wait before the first local reopen attempt; none: the reconnect delay (mReconnectDelayMs).
    std::optional<double> firstReopenWaitMs;
    // The ping supervision logs the " set stop #1", "mFotaPingTimer set stop #1" and
    // " set stop #2" lines.
    bool logStopMarks = true;
    // An MMI-state notice that stops the update is logged as "Stop DFU." first.
    bool logStopDfu = false;
    // The progress line reads "over-all progress: <percent>, <task type>" (otherwise the task
    // type comes first).
    bool progressPercentFirst = false;
    // "startDataTransfer-end" is logged also when the start failed with an exception.
    bool logStartEndOnFailure = false;
};

class ZorvelUpdateControl : public ZorvelCommonControl {
  public:
    ~ZorvelUpdateControl() override;

    // --- Update operations (exports) -------------------------------------------------------------

    // Queries the firmware version (reported with code 10002); through a dongle it first checks
    // that the device behind it has its link (code 5002).
    void requestDFUInfo();
    // Starts an update with the images of settings: queries the device's state, whose
    // completion callback decides whether to report the image complete or to run the chain.
    void startDataTransfer(const DfuSettings& settings);
    // Enables or disables the ping while an image waits for its commit (enabled by default).
    void setPingTimerFlag(bool enabled);
    // Ends the reconnection after a commit at once, in whichever of its waits it is, without a
    // further reopen attempt, task or report ("reconnection abandoned" is logged); a reconnection
    // that comes later ends the same way, until the next startDataTransfer or commit. Any thread;
    // never takes mMutex, which the reconnection holds through its waits: called before
    // clearResource or the closing of the link, both of which wait for the reconnection.
    void abandonWaits();

    // --- Overrides of the control machinery ------------------------------------------------------

    std::vector<uint8_t> getData() override;
    void clearResource() override;
    // Also closes the update's image files.
    void destroy() override;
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
    // A commit whose answer is lost with the link, or never comes, is not taken as failed: the
    // device is reconnected and its state read tells (see startReconnect). A link lost once the
    // device is back, while its state is read, ends the commit at once as "outcome unknown".
    void onLinkLost() override;
    bool takeOverExhaustedRetries(const TaskPtr& task) override;

    // --- Link supervision ------------------------------------------------------------------------

    void startPingTimerTask();
    void stopPingTimerTask();
    // The ping timer's task (runs on the timer's own thread).
    void SendPingReqTask();
    // Completion callback of the commit: reconnects to the rebooting device (receive thread;
    // blocks it for the reconnection's waits, which abandonWaits cuts short).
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
    ZorvelUpdateControl(std::shared_ptr<GeneralHost> host, ControlCollaborators with,
                        std::string name, std::string key, const UpdateFlowTraits& traits);

    // --- Hooks of the derived flow ---------------------------------------------------------------

    // The version query of requestDFUInfo (its result is reported).
    virtual TaskPtr makeVersionTask() = 0;
    // The state query that startDataTransfer queues, with the flow's state handling as its
    // completion callback (its result is reported).
    virtual TaskPtr makeStateQueryTask() = 0;
    // The state query queued once the device is back after the commit; by default the one of
    // startDataTransfer.
    virtual TaskPtr makeReconnectQueryTask();
    // Stores the image paths of settings in FotaSettings (under mMutex).
    virtual void storeImagePaths(const DfuSettings& settings);
    // The overall progress in percent after an answer of task, or none when this answer moves
    // no figure.
    virtual std::optional<int32_t> overallProgress(const TaskPtr& task, int32_t sentCount,
                                                   int32_t totalCount) = 0;

    // Reports the "Status: " of the last update step and gives the device a second before the
    // flow decides on the states just queried.
    void reportQueriedStatus();
    // The first state query after a commit ends the update: the flags, the agent's image path
    // and the acting action are reset.
    void endCommit();
    // Runs queueTasks, which queues an update chain's tasks and registers its skip lists, under
    // mMutex and with the erase share and the skip lists of an earlier chain reset (the log of
    // startResumableEraseProgramFotaV2StorageExt around it).
    void queueChain(const std::function<void()>& queueTasks);
    // The first steps of a commit: stops the ping and the response timer, releases the link,
    // lets the reconnection after it wait again, and records the commit request with its
    // battery threshold.
    void beginCommit(int32_t batteryThrd);

    std::atomic<bool> mIsDoingCommit{false};
    std::atomic<bool> mIsCancelled{false};
    std::atomic<bool> mIsUpdating{false};
    std::atomic<bool> mRemoteConnected{false};
    // This run has read back every block of the image(s) and found them equal to the files.
    std::atomic<bool> mImageVerified{false};
    // The commit command is out and its answer has not come (set by beginCommit, cleared when
    // the reconnection starts).
    std::atomic<bool> mCommitAwaitingAnswer{false};
    // The device is back after the commit's reboot and its state is being read.
    std::atomic<bool> mCommitReconnected{false};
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
    // The commit's answer is missing (why): reconnects and reads the state instead. False when
    // no commit answer is awaited.
    bool recoverMissingCommitAnswer(const TaskPtr& task, const std::string& why);
    // The state read after the commit's reboot failed (why): ends the commit as "Commit outcome
    // unknown: " + why. False when no such read is under way.
    bool endCommitUnread(const std::string& why);
    // Reports "Reconnect <count>..." for the attempt under way.
    void reportReconnectAttempt();
    // Counts one more reconnection attempt; false (and "REBOOT_FAIL" reported) once the
    // attempts exceed mReconnectLimit.
    bool countReconnectAttempt();
    // One wait of the reconnection: false, with "reconnection abandoned" logged, once
    // abandonWaits has been called.
    bool reconnectWait(double ms);
    // True, with "reconnection abandoned" logged, once abandonWaits has been called.
    bool reconnectAbandoned();

    const UpdateFlowTraits mTraits;
    // Ping runs in progress (a run let go by its stopped timer may still be finishing).
    std::atomic<int32_t> mPingRunsActive{0};
    // The reconnection's waits; abandoned by abandonWaits, reset by each update and commit.
    zorvel::AbandonableWait mReconnectWait;
};
