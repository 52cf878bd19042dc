#pragma once
// The host of the one device link: opens and closes the bus, runs the receive thread that polls
// the device every 4 ms (at most four input reports per cycle) and offers every received packet
// to the data listeners, and writes the frames that the transmit scheduler releases.
//
// Pacing of output reports (send). Reports sent back to back form a run: its first report
// leaves at once, and every later one is due one period (kWritePauseMs) after the one before it
// was due, also across frames (a frame's first report is due one period after the previous
// frame's last, when the frame comes before that). Each wait ends at its due time, an absolute
// deadline, so a wait or a write that ends late shortens the next wait instead of delaying every
// later report. Guaranteed:
//   - report k of a run never leaves before k periods have passed since the first report's
//     write returned: a frame of n reports never takes less than n periods on the wire, its
//     last pause included, and the device never gets reports faster than one per period over
//     the run;
//   - a report never leaves sooner than kMinReportGapMs after the previous write returned, so
//     the time a late report lost is caught up over the reports after it, never in a burst.
// send returns once the last report is written: the pause after it runs while the next command
// is framed and scheduled, and ends when the next frame's first report is due.
//
// Threads: the receive thread (reads, parsing, packet listeners, under the process-wide receive
// lock); the scheduler's callers and its lock-timer thread (send); SDK and control threads
// (open, close, reopen, schedule, unlock). closeBus and start may be called from a listener on
// the receive thread itself: the thread is then let go, and touches nothing of the host after
// the listener returns.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libLinker/abstract_host.h"
#include "libLinker/common/timing.h"

class GeneralHost : public AbstractHost {
  public:
    // Receive cycle and its read limit.
    static constexpr double kRxCycleMs = 4;
    static constexpr int kMaxReadsPerCycle = 4;
    // Period of the output reports: the pause each written report is given before the next.
    static constexpr double kWritePauseMs = 1;
    // Shortest time between two reports, when a late one is being caught up.
    static constexpr double kMinReportGapMs = 0.5;

    explicit GeneralHost(std::shared_ptr<LinkParam> param);
    ~GeneralHost() override;

    bool openBus() override;
    bool start() override;
    bool closeBus() override;
    bool reopen() override;
    bool isBusOpened() override;
    // Writes one raw frame as output reports under one hold of the link mutex.
    bool send(const std::vector<uint8_t>& raw) override;
    void scheduleData(ITxScheduledData* data) override;
    void unlockScheduler(const std::string& key) override;
    // Forgets every scheduled occurrence of data (ZorvelTxScheduler::removeItem); a control
    // calls it before it goes away.
    void removeScheduledData(ITxScheduledData* data);
    void reservedHook() override {}

    void stopRxThread();
    // Gives back the system timer resolution this host raised (once; closeBus and the
    // destructor call it): the controls that outlive close_1 keep the host object, not the
    // raised resolution.
    void releaseTimerResolution();

  private:
    struct RxThreadState {
        std::atomic<bool> stop{false};
    };
    void rxLoop(std::shared_ptr<RxThreadState> state);

    std::string mName = "GeneralHost";
    // Recursive: state listeners called from openBus may close the bus again.
    std::recursive_mutex mOpenCloseLock;
    std::recursive_mutex mThreadLock;
    std::unique_ptr<std::thread> mRxThread;  // guarded by mThreadLock
    std::shared_ptr<RxThreadState> mRxState;
    // A write that found the device gone runs inside the transmit scheduler, under its lock; the
    // state listeners take their controls' locks, which other threads hold while scheduling. So
    // the loss found there is announced by the receive thread, outside the scheduler's lock.
    std::atomic<bool> mRxAlive{false};
    std::atomic<bool> mDisconnectPending{false};
    // When the next output report is due: the end of the pause after the last one written.
    // Guarded by the physical layer's link mutex, held by every send.
    zorvel::timing::RealClock::time_point mNextReportDue{};
    std::atomic<bool> mResolutionRaised{false};
};
