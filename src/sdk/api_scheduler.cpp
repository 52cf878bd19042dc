#include "sdk/api_scheduler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "libLinker/common/library_threads.h"
#include "libLinker/common/weighted_choice.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "sdk/zorvel_sdk.h"

// The requests taken by process() and not yet handed to the listener, shared by the scheduler
// and its thread so that a thread let go by the destructor still has what it needs.
struct ApiScheduler::Dispatcher {
    std::mutex mutex;
    std::condition_variable condition;
    // The requests taken, in that order: api type and the request's sequence number.
    std::deque<std::pair<int32_t, uint64_t>> pending;
    bool stop = false;
    bool busy = false;  // a dispatch is in the listener
    std::shared_ptr<IApiScheduleListener> listener;
};

namespace {

void dispatchLoop(std::shared_ptr<ApiScheduler::Dispatcher> dispatcher) {
    std::unique_lock<std::mutex> lock(dispatcher->mutex);
    for (;;) {
        dispatcher->condition.wait(
            lock, [&] { return dispatcher->stop || !dispatcher->pending.empty(); });
        if (dispatcher->stop) return;
        const int32_t apiType = dispatcher->pending.front().first;
        dispatcher->pending.pop_front();
        dispatcher->busy = true;
        lock.unlock();
        // No lock of ours is held here: the listener starts the control's task, which takes the
        // control's lock, and may report (and so re-enter the scheduler) before it returns.
        dispatcher->listener->onScheduleUpdated(apiType);
        lock.lock();
        dispatcher->busy = false;
    }
}

}  // namespace

ApiScheduler::ApiScheduler(std::shared_ptr<IApiScheduleListener> listener)
    : mLogHolder(LogEnqueueHolder::instance()), mDispatcher(std::make_shared<Dispatcher>()) {
    mDispatcher->listener = std::move(listener);
    mDispatchThread = zorvel::startLibraryThread(dispatchLoop, mDispatcher);
}

ApiScheduler::~ApiScheduler() {
    bool busy;
    {
        std::lock_guard<std::mutex> lock(mDispatcher->mutex);
        mDispatcher->stop = true;
        mDispatcher->pending.clear();
        busy = mDispatcher->busy;
    }
    mDispatcher->condition.notify_all();
    if (!mDispatchThread.joinable()) return;
    if (busy || mDispatchThread.get_id() == std::this_thread::get_id()) {
        // The last reference may go on the dispatcher thread itself, or on a thread that holds
        // the lock of the control a running dispatch waits for (close_1 from a result callback):
        // the thread keeps its own share of what it uses, and close_1 waits for it.
        zorvel::retireThread(std::move(mDispatchThread));
    } else {
        mDispatchThread.join();  // idle: it ends at once
    }
}

bool ApiScheduler::anyQueued() {
    return !zorvel::isEmpty(mApiQueueHigh, mHighLock) ||
           !zorvel::isEmpty(mApiQueueMiddle, mMiddleLock) ||
           !zorvel::isEmpty(mApiQueueLow, mLowLock);
}

void ApiScheduler::scheduleApi(const std::shared_ptr<BaseApiScheduleData>& data) {
    mLogHolder->log(mName, "scheduleApi()");
    if (!data) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
        data->sequence = ++mLastSequence;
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

void ApiScheduler::clear() { clearUpTo(UINT64_MAX); }

uint64_t ApiScheduler::lastSequence() {
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    return mLastSequence;
}

void ApiScheduler::clearUpTo(uint64_t lastSequence) {
    mLogHolder->log(mName, "clear()");
    bool kept = false;
    try {
        std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
        // A request asked for after the cut may already be the current one, taken and not yet
        // handed over: it stays, with its place among the pending ones.
        if (mCurrentApiData && mCurrentApiData->sequence <= lastSequence) mCurrentApiData.reset();
        const auto drop = [&](Queue& queue, std::mutex& queueLock) {
            std::lock_guard<std::mutex> guard(queueLock);
            queue.erase(std::remove_if(queue.begin(), queue.end(),
                                       [&](const std::shared_ptr<BaseApiScheduleData>& d) {
                                           return d->sequence <= lastSequence;
                                       }),
                        queue.end());
            kept = kept || !queue.empty();
        };
        drop(mApiQueueHigh, mHighLock);
        drop(mApiQueueMiddle, mMiddleLock);
        drop(mApiQueueLow, mLowLock);
        // A request taken but not yet handed over is forgotten with the rest of its time.
        std::lock_guard<std::mutex> guard(mDispatcher->mutex);
        auto& pending = mDispatcher->pending;
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](const std::pair<int32_t, uint64_t>& p) {
                                         return p.second <= lastSequence;
                                     }),
                      pending.end());
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
    }
    if (kept) process();
}

std::shared_ptr<BaseApiScheduleData> ApiScheduler::currentApiData() {
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    return mCurrentApiData;
}

void ApiScheduler::process() {
    std::lock_guard<std::recursive_mutex> lock(mSchedulerLock);
    auto log = [this](const char* text) { mLogHolder->log(mName, text); };
    zorvel::runPasses(log, [&] {
        if (mCurrentApiData) {
            log("mCurrentApiData != null");
            return true;
        }
        using Queue = zorvel::WeightedQueue<std::shared_ptr<BaseApiScheduleData>>;
        std::shared_ptr<BaseApiScheduleData> taken = zorvel::takeByWeight(
            Queue{mApiQueueHigh, mHighLock, "mApiQueueHigh", mHighWeight},
            Queue{mApiQueueMiddle, mMiddleLock, "mApiQueueMiddle", mMiddleWeight},
            Queue{mApiQueueLow, mLowLock, "mApiQueueLow", mLowWeight}, log);
        mCurrentApiData = taken;

        if (!taken) {
            log("ApiQueue is empty");
        } else {
            mLogHolder->log(mName, "mCurrentApiData lockerKey = " + taken->lockerKey);
            if (taken->apiType == ApiType::NONE) {
                log("apiData is null");
                mCurrentApiData.reset();
            } else {
                {
                    std::lock_guard<std::mutex> guard(mDispatcher->mutex);
                    mDispatcher->pending.emplace_back(taken->apiType, taken->sequence);
                }
                mDispatcher->condition.notify_one();
                if (taken->priority == 2) mCurrentApiData.reset();
            }
        }
        return mCurrentApiData != nullptr || !anyQueued();
    });
}
