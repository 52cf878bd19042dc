#pragma once
// Runs the API requests of the query exports one at a time. The next request is taken by
// weighted priority (the weights age in favour of waiting queues) and stays current until the
// control that runs it releases it with its key (unlockScheduler) or the queue is cleared.
//
// The chosen request is handed to the listener on the scheduler's own dispatcher thread, never
// on the caller's: the release comes from a control's result report, which holds that control's
// lock, and starting the next request there would take another control's lock in the opposite
// order to a thread that is reporting on that other control. Requests still start strictly one
// at a time and in the order they were taken.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libLinker/common/weighted_choice.h"
#include "sdk/api_schedule_listener.h"
#include "task/api_request_reporter.h"

class LogEnqueueHolder;

// One queued API request.
struct BaseApiScheduleData {
    BaseApiScheduleData(int32_t priority_, std::string lockerKey_, int32_t apiType_)
        : priority(priority_), lockerKey(std::move(lockerKey_)), apiType(apiType_) {}

    int32_t priority;       // 0 High, 1 Middle, 2 Low
    std::string lockerKey;  // key of the control that runs it
    int32_t apiType;        // ApiType
    uint64_t sequence = 0;  // set when queued: 1, 2, … in the order requests arrive
};

class ApiScheduler : public IApiRequestQueue {
  public:
    // The listener is kept alive by the scheduler (and by a dispatch still running after it).
    explicit ApiScheduler(std::shared_ptr<IApiScheduleListener> listener);
    // Stops the dispatcher: waits for it when idle; a dispatch in progress finishes on its own
    // and close_1 waits for it (library_threads.h). May run on any thread, the dispatcher's own
    // included.
    ~ApiScheduler() override;
    ApiScheduler(const ApiScheduler&) = delete;
    ApiScheduler& operator=(const ApiScheduler&) = delete;

    void scheduleApi(const std::shared_ptr<BaseApiScheduleData>& data);
    // Releases the current request when it belongs to key, and takes the next one.
    void unlockScheduler(const std::string& key) override;
    // Forgets the current request and every queued one (nothing is started).
    void clear();
    // Forgets the current request and those queued up to `lastSequence`; a request queued after
    // it (an application that asks again as soon as it is told of a timeout) stays and starts.
    void clearUpTo(uint64_t lastSequence) override;
    // The sequence number of the request queued last (0 before the first).
    uint64_t lastSequence() override;
    void process();

    // The request in progress (null when idle).
    std::shared_ptr<BaseApiScheduleData> currentApiData();

    struct Dispatcher;

  private:
    using Queue = std::deque<std::shared_ptr<BaseApiScheduleData>>;
    bool anyQueued();

    // The transmit scheduler's tag on purpose: every scheduling line reads under one tag.
    std::string mName = "ZorvelTxScheduler";
    int32_t mHighWeight = zorvel::kHighWeight;
    int32_t mMiddleWeight = zorvel::kMiddleWeight;
    int32_t mLowWeight = zorvel::kLowWeight;
    Queue mApiQueueHigh;
    Queue mApiQueueMiddle;
    Queue mApiQueueLow;
    std::mutex mHighLock;
    std::mutex mMiddleLock;
    std::mutex mLowLock;
    std::recursive_mutex mSchedulerLock;  // mCurrentApiData, the weights and each step
    std::shared_ptr<BaseApiScheduleData> mCurrentApiData;
    uint64_t mLastSequence = 0;  // under mSchedulerLock
    LogEnqueueHolder* mLogHolder;
    std::shared_ptr<Dispatcher> mDispatcher;
    std::thread mDispatchThread;
};
