#include "libLinker/zorvel_tx_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "libLinker/common/timer_thread.h"
#include "libLinker/common/timing.h"
#include "libLinker/common/weighted_choice.h"
#include "libLinker/log/log_enqueue_holder.h"

struct ZorvelTxScheduler::TimeoutGate {
    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    int running = 0;
};

ZorvelTxScheduler::ZorvelTxScheduler(ITxScheduleListener* listener)
    : mListener(listener),
      mLogHolder(LogEnqueueHolder::instance()),
      mTimeoutGate(std::make_shared<TimeoutGate>()) {}

ZorvelTxScheduler::~ZorvelTxScheduler() {
    clear();  // stops the lock timer
    // Not under the scheduler lock: a released TimeoutTask needs it to see its timer stopped.
    std::unique_lock<std::mutex> gate(mTimeoutGate->mutex);
    mTimeoutGate->open = false;
    mTimeoutGate->idle.wait(gate, [this] { return mTimeoutGate->running == 0; });
}

bool ZorvelTxScheduler::anyQueued() {
    return !zorvel::isEmpty(mTxQueueHigh, mHighLock) ||
           !zorvel::isEmpty(mTxQueueMiddle, mMiddleLock) || !zorvel::isEmpty(mTxQueueLow, mLowLock);
}

void ZorvelTxScheduler::scheduleData(ITxScheduledData* data) {
    mLogHolder->log(mName, "scheduleData()");
    if (!data) return;
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    switch (data->getPriority()) {
        case TxPriority::High: {
            {
                std::lock_guard<std::mutex> guard(mHighLock);
                mTxQueueHigh.push_back(data);
            }
            // The owner has moved on to its next command: its previous one no longer holds the
            // link.
            if (mCurrentTxData && mCurrentTxData->getLockerKey() == data->getLockerKey()) {
                stopLockTimer();
                mCurrentTxData = nullptr;
            }
            break;
        }
        case TxPriority::Middle: {
            std::lock_guard<std::mutex> guard(mMiddleLock);
            mTxQueueMiddle.push_back(data);
            break;
        }
        case TxPriority::Low: {
            std::lock_guard<std::mutex> guard(mLowLock);
            mTxQueueLow.push_back(data);
            break;
        }
        default:
            break;
    }
    process();
}

void ZorvelTxScheduler::unlockScheduler(const std::string& key) {
    mLogHolder->log(mName, "unlockScheduler()");
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    if (!mCurrentTxData) {
        mLogHolder->log(mName, "mCurrentTxData == null");
        return;
    }
    if (mCurrentTxData->getLockerKey() != key) return;
    switch (mCurrentTxData->getPriority()) {
        case TxPriority::High:
            mLogHolder->log(mName, "mCurrentTxData.priority: High");
            break;
        case TxPriority::Middle:
            mLogHolder->log(mName, "mCurrentTxData.priority: Middle");
            break;
        case TxPriority::Low:
            mLogHolder->log(mName, "mCurrentTxData.priority: Low");
            break;
        default:
            mLogHolder->log(mName, "mCurrentTxData.priority: None...");
            break;
    }
    mLogHolder->log(mName, "next");
    stopLockTimer();
    mCurrentTxData = nullptr;
    process();
}

void ZorvelTxScheduler::clear() {
    mLogHolder->log(mName, "clear()");
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    stopLockTimer();
    {
        std::lock_guard<std::mutex> guard(mHighLock);
        mTxQueueHigh.clear();
    }
    {
        std::lock_guard<std::mutex> guard(mMiddleLock);
        mTxQueueMiddle.clear();
    }
    std::lock_guard<std::mutex> guard(mLowLock);
    mTxQueueLow.clear();
}

void ZorvelTxScheduler::removeItem(ITxScheduledData* data) {
    mLogHolder->log(mName, "removeItem()");
    if (!data) return;
    // Under the scheduler lock: a step that is calling data (getData, in process) ends first.
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    auto drop = [data](std::deque<ITxScheduledData*>& queue, std::mutex& queueLock) {
        std::lock_guard<std::mutex> guard(queueLock);
        queue.erase(std::remove(queue.begin(), queue.end(), data), queue.end());
    };
    drop(mTxQueueHigh, mHighLock);
    drop(mTxQueueMiddle, mMiddleLock);
    drop(mTxQueueLow, mLowLock);
    if (mCurrentTxData != data) return;
    // A TimeoutTask run let go by this stop sees its timer stopped and leaves the link alone.
    stopLockTimer();
    mCurrentTxData = nullptr;
    process();
}

void ZorvelTxScheduler::process() {
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    auto log = [this](const char* text) { mLogHolder->log(mName, text); };
    zorvel::runPasses(log, [&] {
        if (mCurrentTxData) {
            log("mCurrentTxData != null");
            return true;
        }
        using Queue = zorvel::WeightedQueue<ITxScheduledData*>;
        ITxScheduledData* taken = zorvel::takeByWeight(
            Queue{mTxQueueHigh, mHighLock, "mTxQueueHigh", mHighWeight},
            Queue{mTxQueueMiddle, mMiddleLock, "mTxQueueMiddle", mMiddleWeight},
            Queue{mTxQueueLow, mLowLock, "mTxQueueLow", mLowWeight}, log);
        mCurrentTxData = taken;

        if (!taken) {
            log("TxQueue is empty");
        } else {
            std::vector<uint8_t> data;
            try {
                mLogHolder->log(mName, "mCurrentTxData lockerKey = " + taken->getLockerKey());
                data = taken->getData();
            } catch (const std::exception&) {
                // Nothing could be taken (no memory): the item's response timer, if it started,
                // sends its command again; the scheduler stays free for it.
                data.clear();
            }
            if (data.empty()) {
                log("txData is null");
                mCurrentTxData = nullptr;
            } else {
                try {
                    mListener->onScheduleUpdated(data);
                } catch (const std::exception&) {
                    // A frame that did not go out is a lost frame: its command's response
                    // timer sends it again.
                }
                // The send may have re-entered the scheduler (a disconnection reported to a
                // control that unlocked): only the item still in flight is settled here.
                if (mCurrentTxData == taken) {
                    if (taken->getPriority() == TxPriority::Low) {
                        mCurrentTxData = nullptr;
                    } else {
                        startLockTimer();
                    }
                }
            }
        }
        return mCurrentTxData != nullptr || !anyQueued();
    });
}

void ZorvelTxScheduler::startLockTimer() {
    mLogHolder->log(mName, "startLockTimer()");
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    stopLockTimer();
    if (!mLockTimer) {
        // One timer (and so one thread) for the scheduler's life, re-armed for every frame.
        mLockTimer = std::make_unique<TimerThread>();
        mLockTimer->setTask([this, gate = mTimeoutGate] {
            {
                std::lock_guard<std::mutex> lock(gate->mutex);
                if (!gate->open) return;  // the scheduler is being destroyed
                ++gate->running;
            }
            TimeoutTask();
            std::lock_guard<std::mutex> lock(gate->mutex);
            --gate->running;
            gate->idle.notify_all();
        });
    }
    mLockTimer->startTimer(kLockTimeoutMs);
}

void ZorvelTxScheduler::stopLockTimer() {
    mLogHolder->log(mName, "stopLockTimer()");
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    // Never waits for a TimeoutTask blocked on the scheduler lock we hold: that run, seeing its
    // timer stopped, does nothing.
    if (mLockTimer && mLockTimer->isRunning()) mLockTimer->stopTimer();
}

void ZorvelTxScheduler::TimeoutTask() {
    mLogHolder->log(mName, "TimeoutTask()");
    ITxScheduledData* item;
    {
        std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
        if (!TimerThread::currentTimerRunning()) return;
        item = mCurrentTxData;
    }
    // Outside the scheduler lock: the data listeners reach the controls, which take their own
    // locks before the scheduler's.
    mListener->onScheduleTimeout(item);
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    // Unlocked, replaced or restarted meanwhile: that owner's lock is not ours to end.
    if (!TimerThread::currentTimerRunning()) return;
    mCurrentTxData = nullptr;
    process();
}
