#include "sdk/api_scheduler.h"

#include <exception>
#include <utility>

#include "libLinker/common/timing.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "sdk/zorvel_sdk.h"

// The requests taken by process() and not yet handed to the listener, shared by the scheduler
// and its thread so that a thread let go by the destructor still has what it needs.
struct ApiScheduler::Dispatcher {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<int32_t> pending;  // api types, in the order they were taken
    bool stop = false;
    std::shared_ptr<IApiScheduleListener> listener;
};

namespace {

void dispatchLoop(std::shared_ptr<ApiScheduler::Dispatcher> dispatcher) {
    std::unique_lock<std::mutex> lock(dispatcher->mutex);
    for (;;) {
        dispatcher->condition.wait(
            lock, [&] { return dispatcher->stop || !dispatcher->pending.empty(); });
        if (dispatcher->stop) return;
        const int32_t apiType = dispatcher->pending.front();
        dispatcher->pending.pop_front();
        lock.unlock();
        // No lock of ours is held here: the listener starts the control's task, which takes the
        // control's lock, and may report (and so re-enter the scheduler) before it returns.
        dispatcher->listener->onScheduleUpdated(apiType);
        lock.lock();
    }
}

}  // namespace

ApiScheduler::ApiScheduler(std::shared_ptr<IApiScheduleListener> listener)
    : mLogHolder(LogEnqueueHolder::instance()), mDispatcher(std::make_shared<Dispatcher>()) {
    mDispatcher->listener = std::move(listener);
    mDispatchThread = std::thread(dispatchLoop, mDispatcher);
}

ApiScheduler::~ApiScheduler() {
    {
        std::lock_guard<std::mutex> lock(mDispatcher->mutex);
        mDispatcher->stop = true;
        mDispatcher->pending.clear();
    }
    mDispatcher->condition.notify_all();
    // Never joined: the last reference may go on the dispatcher thread itself, or on a thread
    // that holds the lock of the control a running dispatch waits for (close_1 from a result
    // callback). The thread keeps its own share of what it uses and ends after that dispatch.
    if (mDispatchThread.joinable()) mDispatchThread.detach();
}

std::shared_ptr<BaseApiScheduleData> ApiScheduler::takeFirst(Queue& queue, std::mutex& lock) {
    std::lock_guard<std::mutex> guard(lock);
    if (queue.empty()) return nullptr;
    auto data = queue.front();
    queue.pop_front();
    return data;
}

bool ApiScheduler::isEmpty(const Queue& queue, std::mutex& lock) {
    std::lock_guard<std::mutex> guard(lock);
    return queue.empty();
}

bool ApiScheduler::anyQueued() {
    return !isEmpty(mApiQueueHigh, mHighLock) || !isEmpty(mApiQueueMiddle, mMiddleLock) ||
           !isEmpty(mApiQueueLow, mLowLock);
}

void ApiScheduler::scheduleApi(const std::shared_ptr<BaseApiScheduleData>& data) {
    mLogHolder->log(mName, "scheduleApi()");
    if (!data) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
        switch (data->priority) {
            case 0: {
                std::lock_guard<std::mutex> guard(mHighLock);
                mApiQueueHigh.push_back(data);
                break;
            }
            case 1: {
                std::lock_guard<std::mutex> guard(mMiddleLock);
                mApiQueueMiddle.push_back(data);
                break;
            }
            case 2: {
                std::lock_guard<std::mutex> guard(mLowLock);
                mApiQueueLow.push_back(data);
                break;
            }
            default:
                break;  // no queue for it: dropped
        }
    }
    process();
}

void ApiScheduler::unlockScheduler(const std::string& key) {
    mLogHolder->log(mName, "unlockScheduler()");
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    if (!mCurrentApiData) {
        mLogHolder->log(mName, "mCurrentApiData == null");
        return;
    }
    if (mCurrentApiData->lockerKey != key) return;
    switch (mCurrentApiData->priority) {
        case 0:
            mLogHolder->log(mName, "mCurrentApiData.priority: High");
            break;
        case 1:
            mLogHolder->log(mName, "mCurrentApiData.priority: Middle");
            break;
        case 2:
            mLogHolder->log(mName, "mCurrentApiData.priority: Low");
            break;
        default:
            mLogHolder->log(mName, "mCurrentApiData.priority: None...");
            break;
    }
    mLogHolder->log(mName, "next");
    mCurrentApiData.reset();
    process();
}

void ApiScheduler::clear() {
    mLogHolder->log(mName, "clear()");
    try {
        std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
        mCurrentApiData.reset();
        {
            std::lock_guard<std::mutex> guard(mHighLock);
            mApiQueueHigh.clear();
        }
        {
            std::lock_guard<std::mutex> guard(mMiddleLock);
            mApiQueueMiddle.clear();
        }
        {
            std::lock_guard<std::mutex> guard(mLowLock);
            mApiQueueLow.clear();
        }
        // A request taken but not yet handed over is forgotten with the rest.
        std::lock_guard<std::mutex> guard(mDispatcher->mutex);
        mDispatcher->pending.clear();
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
    }
}

std::shared_ptr<BaseApiScheduleData> ApiScheduler::currentApiData() {
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    return mCurrentApiData;
}

void ApiScheduler::process() {
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    // Each pass is one step; a pass that leaves nothing current while requests wait is followed,
    // 1 ms later, by another.
    int passes = 0;
    for (;;) {
        ++passes;
        mLogHolder->log(mName, "process()");
        if (mCurrentApiData) {
            mLogHolder->log(mName, "mCurrentApiData != null");
            break;
        }
        const bool high = !isEmpty(mApiQueueHigh, mHighLock);
        const bool middle = !isEmpty(mApiQueueMiddle, mMiddleLock);
        const bool low = !isEmpty(mApiQueueLow, mLowLock);
        std::shared_ptr<BaseApiScheduleData> taken;
        if (high && mHighWeight >= mMiddleWeight && mHighWeight >= mLowWeight) {
            mLogHolder->log(mName, "mApiQueueHigh");
            taken = takeFirst(mApiQueueHigh, mHighLock);
            mHighWeight = 10;
            if (middle) mMiddleWeight += 1;
            if (low) mLowWeight += 1;
        } else if (middle &&
                   (!low || (mMiddleWeight >= mHighWeight && mMiddleWeight >= mLowWeight))) {
            mLogHolder->log(mName, "mApiQueueMiddle");
            taken = takeFirst(mApiQueueMiddle, mMiddleLock);
            if (high) mHighWeight += 5;
            mMiddleWeight = 5;
            if (low) mLowWeight += 1;
        } else if (low) {
            mLogHolder->log(mName, "mApiQueueLow");
            taken = takeFirst(mApiQueueLow, mLowLock);
            if (high) mHighWeight += 5;
            if (middle) mMiddleWeight += 1;
            mLowWeight = 1;
        } else if (high) {
            // Only the high queue holds requests but a weight left over from emptied queues
            // beats H: serve it anyway, or it would never be served again.
            mLogHolder->log(mName, "mApiQueueHigh");
            taken = takeFirst(mApiQueueHigh, mHighLock);
            mHighWeight = 10;
        }
        mCurrentApiData = taken;

        if (!taken) {
            mLogHolder->log(mName, "ApiQueue is empty");
        } else {
            mLogHolder->log(mName, "mCurrentApiData lockerKey = " + taken->lockerKey);
            if (taken->apiType == ApiType::NONE) {
                mLogHolder->log(mName, "apiData is null");
                mCurrentApiData.reset();
            } else {
                {
                    std::lock_guard<std::mutex> guard(mDispatcher->mutex);
                    mDispatcher->pending.push_back(taken->apiType);
                }
                mDispatcher->condition.notify_one();
                if (taken->priority == 2) mCurrentApiData.reset();
            }
        }
        if (mCurrentApiData || !anyQueued()) break;
        zorvel::timing::sleepMs(1);
    }
    for (int i = 0; i < passes; ++i) mLogHolder->log(mName, "process done");
}
