#include "libLinker/general_host.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "libLinker/common/library_threads.h"
#include "libLinker/common/timing.h"
#include "libLinker/hid_controller.h"
#include "libLinker/hid_transport.h"
#include "libLinker/log/log_enqueue_holder.h"

namespace {
// Held by a receive thread for each polling cycle: only one host polls at a time.
std::mutex gRxLock;
}  // namespace

GeneralHost::GeneralHost(std::shared_ptr<LinkParam> param) : AbstractHost(std::move(param)) {
    mLogHolder->log(mName, "ZorvelHidCoreLib.dll v1.0.5");
    mLogHolder->log(mName, std::string("linkType= ") + linkTypeName(mLinkParam->linkType));
    // Short waits are honoured on the library's own threads: the receive thread and the timer
    // threads lower their timer slack when they start; where the timer resolution is
    // system-wide it is raised until the bus is closed.
    zorvel::timing::raiseTimerResolution();
    mResolutionRaised = true;
}

void GeneralHost::releaseTimerResolution() {
    if (mResolutionRaised.exchange(false)) zorvel::timing::lowerTimerResolution();
}

GeneralHost::~GeneralHost() {
    stopRxThread();
    ClearBufferQueue();
    mTxScheduler->clear();
    // The scheduler goes first: its lock timer reaches the data registry.
    mTxScheduler.reset();
    mStateListenerMgr.reset();
    mDataListenerMgr.reset();
    setLayers(nullptr, nullptr);
    mLinkParam.reset();
    releaseTimerResolution();
}

bool GeneralHost::openBus() {
    mLogHolder->log(mName, "openBus()");
    {
        std::lock_guard<std::recursive_mutex> openClose(mOpenCloseLock);
        std::shared_ptr<AbstractPhysical> physical;
        {
            // No listener is called under the thread lock: a state listener may close the bus,
            // which takes it.
            std::lock_guard<std::recursive_mutex> thread(mThreadLock);
            if (isBusOpened()) return true;
            if (mLinkParam->linkType != LinkType::HID) return false;
            physical = std::make_shared<HidController>();
            setLayers(physical, std::make_shared<HidTransport>());
        }
        mStateListenerMgr->onHostInitialized();
        if (physical->open(mLinkParam) >= 0) {
            mStateListenerMgr->onHostConnected();
            return true;
        }
    }
    // Outside the locks: closing waits for the receive thread, whose listeners may open.
    closeBus();
    return false;
}

bool GeneralHost::start() {
    mLogHolder->log(mName, "start()");
    for (;;) {
        stopRxThread();
        auto [physical, transport] = layers();
        if (transport) transport->clearRxPacketQueue();
        std::lock_guard<std::recursive_mutex> lock(mThreadLock);
        if (mRxThread) continue;  // another start() came first: stop its thread too
        mLogHolder->log(mName, "startRxThread()");
        mRxState = std::make_shared<RxThreadState>();
        mDisconnectPending = false;
        mRxAlive = true;
        mRxThread = std::make_unique<std::thread>(zorvel::startLibraryThread(
            [this](std::shared_ptr<RxThreadState> state) { rxLoop(std::move(state)); }, mRxState));
        return true;
    }
}

void GeneralHost::stopRxThread() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::recursive_mutex> lock(mThreadLock);
        if (!mRxThread) return;
        mLogHolder->log(mName, "stopRxThread");
        mRxState->stop = true;
        mRxAlive = false;
        thread = std::move(mRxThread);
        mRxState.reset();
    }
    // Joined outside the thread lock, whose holder may be a listener on that very thread.
    if (thread->get_id() == std::this_thread::get_id()) {
        // Called from a listener: the thread ends when it returns, and close_1 waits for it.
        zorvel::retireThread(std::move(*thread));
    } else {
        thread->join();
    }
}

bool GeneralHost::closeBus() {
    mLogHolder->log(mName, "closeBus()");
    auto [physical, transport] = layers();
    // A receive thread stalled in a transfer would hold up the join.
    if (physical) physical->cancelTransfers();
    stopRxThread();
    if (physical) physical->close();
    if (transport) transport->clearRxPacketQueue();
    mStateListenerMgr->onHostDisconnected();
    releaseTimerResolution();
    return true;
}

bool GeneralHost::reopen() {
    mLogHolder->log(mName, "reopen()");
    auto [physical, transport] = layers();
    if (!physical) return false;
    physical->reopen();
    // Reports of a frame cut short by the loss, and partial frames of the old link, must not
    // reach the device or the listeners after the reopen.
    if (transport) {
        transport->clearTxPacketQueue();
        transport->clearRxPacketQueue();
    }
    return physical->isOpen();
}

bool GeneralHost::isBusOpened() {
    auto [physical, transport] = layers();
    if (!physical) {
        mLogHolder->log(mName, "mStateMachine or mPhysical is null");
        return false;
    }
    return physical->isOpen();
}

bool GeneralHost::send(const std::vector<uint8_t>& raw) {
    mLogHolder->log(mName, "send()");
    if (!isBusOpened()) {
        mLogHolder->log(mName, "bus is not opened");
        return false;
    }
    auto [physical, transport] = layers();
    if (!physical || !transport) return false;
    if (!transport->parseTxDataToPacket(raw, mMtu)) {
        mLogHolder->log(mName, "failed in parseTxDataToPacket");
        return false;
    }
    mLogHolder->log(mName,
                    "TxPacketQueueSize = " + std::to_string(transport->getTxPacketQueueSize()));
    bool deviceGone = false;
    {
        using zorvel::timing::RealClock;
        std::lock_guard<std::mutex> lock(physical->linkMutex());
        mLogHolder->log(mName, "Enter write lock");
        const auto period = zorvel::timing::realDuration(kWritePauseMs);
        const auto minGap = zorvel::timing::realDuration(kMinReportGapMs);
        // The first report waits for the end of the previous frame's last pause. A frame that
        // comes after that pause has ended starts a new run of deadlines: were it to catch up
        // on the old run's, it would take less than its reports' periods on the wire.
        const RealClock::time_point now = RealClock::now();
        bool runStarts = mNextReportDue <= now;
        RealClock::time_point due = runStarts ? now : mNextReportDue;
        while (transport->getTxPacketQueueSize() > 0) {
            zorvel::timing::sleepUntilReal(due);
            int result = -1;
            try {
                result = physical->write(transport->getTxPacket());
            } catch (const std::exception&) {
                // A write that threw (no memory) failed its report: the frame is dropped as
                // after a failed write, never left for the next frame to be stitched to.
                result = -1;
            }
            const RealClock::time_point written = RealClock::now();
            // A run's deadlines count from the return of its first write; later deadlines only
            // step on, except that none comes sooner than the minimum gap after a write.
            due = runStarts ? written + period : std::max(due + period, written + minGap);
            runStarts = false;
            mNextReportDue = due;
            if (result == -2) {
                deviceGone = true;
                break;
            }
            if (result == -1) {
                // A report that did not go out whole fails its frame: the device must not get
                // the frame's rest stitched to the next one. The command's response timer
                // sends it again.
                mLogHolder->log(mName, "drop the frame of a failed report");
                transport->clearTxPacketQueue();
                break;
            }
            if (result < 0) break;
            transport->popTxPacket();
        }
        mLogHolder->log(mName, "Exit write lock");
    }
    if (deviceGone) {
        if (mRxAlive)
            mDisconnectPending = true;
        else
            mStateListenerMgr->onHostDisconnected();  // link mutex released: listeners may act
    }
    return true;
}

void GeneralHost::scheduleData(ITxScheduledData* data) { mTxScheduler->scheduleData(data); }

void GeneralHost::removeScheduledData(ITxScheduledData* data) { mTxScheduler->removeItem(data); }

void GeneralHost::unlockScheduler(const std::string& key) {
    mLogHolder->log(mName, "unlockScheduler()");
    mTxScheduler->unlockScheduler(key);
}

void GeneralHost::rxLoop(std::shared_ptr<RxThreadState> state) {
    zorvel::timing::tightenTimerSlack();
    LogEnqueueHolder* const logHolder = mLogHolder;
    const std::string tag = mName;
    // Once state->stop is seen after a listener returned, the host may be gone: nothing of it is
    // touched any more.
    while (!state->stop) {
        const auto cycleStart = zorvel::timing::RealClock::now();
        // A cycle that throws (no memory) loses what it was reading; the thread goes on, or
        // the library would hear nothing more from the device.
        try {
            {
                std::lock_guard<std::mutex> rxLock(gRxLock);
                if (mDisconnectPending.exchange(false)) {
                    mStateListenerMgr->onHostDisconnected();
                    if (state->stop) return;
                }
                auto [physical, transport] = layers();
                HostDataListenerMgr* dataListeners = mDataListenerMgr.get();
                for (int i = 0; physical && transport && i < kMaxReadsPerCycle; ++i) {
                    std::vector<uint8_t> report;
                    const int result = physical->read(report);
                    if (result <= 0) {
                        if (result == -2) {
                            mStateListenerMgr->onHostDisconnected();
                            if (state->stop) return;
                        }
                        break;
                    }
                    if (!transport->parseRxReport(report)) break;
                    while (transport->getRxPacketQueueSize() > 0) {
                        logHolder->log(tag, "before mTransport.getRxPacketQueueSize()=" +
                                                std::to_string(transport->getRxPacketQueueSize()));
                        const std::vector<uint8_t> packet = transport->getRxPacket();
                        dataListeners->onHostPacketReceived(packet);
                        if (state->stop) return;
                        // A listener may have emptied the queue (ClearBufferQueue).
                        if (transport->getRxPacketQueueSize() > 0) transport->popRxPacket();
                        logHolder->log(tag, "after mTransport.getRxPacketQueueSize()=" +
                                                std::to_string(transport->getRxPacketQueueSize()));
                    }
                }
            }
            // A cycle ends 4 ms after it began, however long its reads took.
            zorvel::timing::sleepUntilReal(cycleStart + zorvel::timing::realDuration(kRxCycleMs));
        } catch (const std::exception& e) {
            try {
                logHolder->log(tag, e.what());
            } catch (const std::exception&) {
            }
        }
    }
}
