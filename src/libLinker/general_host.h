#pragma once
// The host of the one device link: opens and closes the bus, runs the receive thread that polls
// the device every 4 ms (at most four input reports per cycle) and offers every received packet
// to the data listeners, and writes the frames that the transmit scheduler releases.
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

class GeneralHost : public AbstractHost {
  public:
    // Receive cycle and its read limit.
    static constexpr double kRxCycleMs = 4;
    static constexpr int kMaxReadsPerCycle = 4;
    // Pause after each written report.
    static constexpr double kWritePauseMs = 1;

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
};
