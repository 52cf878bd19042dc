#pragma once
// Decides which control may send next. Items wait in three queues by priority and are taken one
// at a time with weights that age in favour of waiting queues. A High or Middle item keeps the
// link until its owner unlocks with its key, schedules its next High item, or the 20 s lock
// timer expires; a Low item never holds the link.
//
// The scheduler holds plain pointers: an item's control calls removeItem before it goes away, and
// the listener (the host) outlives the scheduler.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "libLinker/common/weighted_choice.h"
#include "libLinker/tx_schedule_interfaces.h"

class LogEnqueueHolder;
class TimerThread;

class ZorvelTxScheduler {
  public:
    static constexpr int64_t kLockTimeoutMs = 20000;

    explicit ZorvelTxScheduler(ITxScheduleListener* listener);
    ~ZorvelTxScheduler();
    ZorvelTxScheduler(const ZorvelTxScheduler&) = delete;
    ZorvelTxScheduler& operator=(const ZorvelTxScheduler&) = delete;

    void scheduleData(ITxScheduledData* data);
    // Releases the link when the item in flight belongs to key; another key changes nothing.
    void unlockScheduler(const std::string& key);
    // Empties the queues; the item in flight and the weights stay.
    void clear();
    // Forgets data: drops every queued occurrence and, when it is the item in flight, releases
    // the link (stopping the lock timer) and serves the next item. After it returns the
    // scheduler never calls data again, unless it is scheduled anew.
    void removeItem(ITxScheduledData* data);
    void process();

    void startLockTimer();
    void stopLockTimer();
    // Runs on the lock timer's thread.
    void TimeoutTask();

  private:
    bool anyQueued();

    std::string mName = "ZorvelTxScheduler";
    int32_t mHighWeight = zorvel::kHighWeight;
    int32_t mMiddleWeight = zorvel::kMiddleWeight;
    int32_t mLowWeight = zorvel::kLowWeight;
    std::deque<ITxScheduledData*> mTxQueueHigh;
    std::deque<ITxScheduledData*> mTxQueueMiddle;
    std::deque<ITxScheduledData*> mTxQueueLow;
    std::mutex mHighLock;
    std::mutex mMiddleLock;
    std::mutex mLowLock;
    std::recursive_mutex mSchedulerLock;  // mCurrentTxData, the weights and each step
    ITxScheduledData* mCurrentTxData = nullptr;
    ITxScheduleListener* mListener;
    std::unique_ptr<TimerThread> mLockTimer;
    LogEnqueueHolder* mLogHolder;
    // Lets the destructor wait for a TimeoutTask run that a stop let go and that may still be
    // waiting for the scheduler lock.
    struct TimeoutGate;
    std::shared_ptr<TimeoutGate> mTimeoutGate;
};
