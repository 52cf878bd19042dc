// The API scheduler on its own, with a listener that records what it is told to start.

#include "sdk/api_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libLinker/common/library_threads.h"
#include "libLinker/common/timing.h"
#include "sdk/zorvel_sdk.h"

namespace {

class RecordingListener : public IApiScheduleListener {
  public:
    void onScheduleUpdated(int32_t apiType) override {
        std::function<void(int32_t)> hook;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStarted.push_back(apiType);
            mThreads.push_back(std::this_thread::get_id());
            hook = mHook;
        }
        mChanged.notify_all();
        if (hook) hook(apiType);
    }
    void onScheduleTimeout(int32_t) override {}
    virtual ~RecordingListener() = default;

    bool waitForStarts(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return zorvel::timing::waitFor(mChanged, lock, 5000, [&] { return mStarted.size() >= n; });
    }
    std::vector<int32_t> started() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStarted;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }
    void setHook(std::function<void(int32_t)> hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHook = std::move(hook);
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<int32_t> mStarted;
    std::vector<std::thread::id> mThreads;
    std::function<void(int32_t)> mHook;
};

std::shared_ptr<BaseApiScheduleData> request(int32_t apiType, const char* key = "K",
                                             int32_t priority = 0) {
    return std::make_shared<BaseApiScheduleData>(priority, key, apiType);
}

class ApiSchedulerTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    ApiScheduler scheduler{listener};
};

TEST_F(ApiSchedulerTest, NextRequestStartsOnlyAfterReleaseWithItsKey) {
    scheduler.scheduleApi(request(1, "A"));
    scheduler.scheduleApi(request(2, "B"));
    ASSERT_TRUE(listener->waitForStarts(1));

    scheduler.unlockScheduler("B");  // not the current request's key
    EXPECT_EQ(1, scheduler.currentApiData()->apiType);
    scheduler.unlockScheduler("A");
    ASSERT_TRUE(listener->waitForStarts(2));
    EXPECT_EQ((std::vector<int32_t>{1, 2}), listener->started());
}

// The listener starts the next request's task, which takes a control's lock; the release comes
// from inside another control's result report. So it is never called on the releasing thread.
TEST_F(ApiSchedulerTest, ListenerRunsOnTheDispatcherThread) {
    scheduler.scheduleApi(request(1));
    scheduler.scheduleApi(request(2));
    ASSERT_TRUE(listener->waitForStarts(1));
    scheduler.unlockScheduler("K");
    ASSERT_TRUE(listener->waitForStarts(2));
    for (const auto& id : listener->threads()) EXPECT_NE(std::this_thread::get_id(), id);
}

// A control that reports at once, from inside the start, releases the scheduler re-entrantly.
TEST_F(ApiSchedulerTest, ReleaseFromInsideTheStartTakesTheNext) {
    std::atomic<int> released{0};
    listener->setHook([&](int32_t) {
        scheduler.unlockScheduler("K");
        ++released;
    });
    for (int32_t t : {1, 2, 3, 4}) scheduler.scheduleApi(request(t));
    ASSERT_TRUE(listener->waitForStarts(4));
    // The scheduler outlives the last release, which runs on the dispatcher thread.
    const int64_t deadline = zorvel::timing::nowMs() + 5000;
    while (released < 4 && zorvel::timing::nowMs() < deadline) zorvel::timing::sleepMs(1);
    EXPECT_EQ(4, released.load());
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), listener->started());
}

TEST_F(ApiSchedulerTest, ClearForgetsCurrentAndQueued) {
    scheduler.scheduleApi(request(1));
    scheduler.scheduleApi(request(2));
    scheduler.scheduleApi(request(3));
    ASSERT_TRUE(listener->waitForStarts(1));
    scheduler.clear();
    EXPECT_EQ(nullptr, scheduler.currentApiData());

    scheduler.scheduleApi(request(4));
    ASSERT_TRUE(listener->waitForStarts(2));
    EXPECT_EQ((std::vector<int32_t>{1, 4}), listener->started());
}

// A timeout clears what was queued before it was reported. A request the application makes once
// told (here a low one, taken at once and waiting to be handed over while the dispatcher is still
// busy with the earlier start) is not dropped with them.
TEST_F(ApiSchedulerTest, ClearUpToKeepsARequestTakenAfterTheCut) {
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    listener->setHook([&](int32_t apiType) {
        if (apiType == 1) std::lock_guard<std::mutex> wait(gate);
    });
    scheduler.scheduleApi(request(1, "K", 2));
    ASSERT_TRUE(listener->waitForStarts(1));  // the dispatcher now waits in the listener
    const uint64_t cut = scheduler.lastSequence();
    scheduler.scheduleApi(request(5, "K", 2));  // taken at once: pending behind the busy start
    scheduler.scheduleApi(request(6, "K", 0));  // becomes the current request
    scheduler.clearUpTo(cut);
    held.unlock();
    ASSERT_TRUE(listener->waitForStarts(3));
    EXPECT_EQ((std::vector<int32_t>{1, 5, 6}), listener->started());
    EXPECT_EQ(6, scheduler.currentApiData()->apiType);
}

TEST_F(ApiSchedulerTest, NoneIsDroppedAndLowNeverHoldsTheScheduler) {
    scheduler.scheduleApi(request(ApiType::NONE));
    scheduler.scheduleApi(request(9, "K", 2));
    scheduler.scheduleApi(request(12, "K", 2));
    ASSERT_TRUE(listener->waitForStarts(2));
    EXPECT_EQ((std::vector<int32_t>{9, 12}), listener->started());
    EXPECT_EQ(nullptr, scheduler.currentApiData());
}

// With high and low requests waiting, the low one is served after ten high services (its weight
// ages by one per high service, from 1 to 11).
TEST_F(ApiSchedulerTest, LowRequestIsServedAfterTenHighOnes) {
    scheduler.scheduleApi(request(100));  // taken at once, while the low queue is empty
    ASSERT_TRUE(listener->waitForStarts(1));
    scheduler.scheduleApi(request(50, "K", 2));
    for (int32_t t = 101; t <= 111; ++t) scheduler.scheduleApi(request(t));
    for (int i = 0; i < 11; ++i) {
        const size_t before = listener->started().size();
        scheduler.unlockScheduler("K");
        ASSERT_TRUE(listener->waitForStarts(before + 1));
    }
    ASSERT_TRUE(listener->waitForStarts(13));
    std::vector<int32_t> expected{100};
    for (int32_t t = 101; t <= 110; ++t) expected.push_back(t);
    expected.push_back(50);
    expected.push_back(111);
    EXPECT_EQ(expected, listener->started());
}

// close_1 from a callback on the dispatcher thread drops the last reference to the scheduler
// there: its destructor must not wait for the thread it runs on.
TEST(ApiSchedulerLifetime, DestroyedFromItsOwnDispatcherThread) {
    auto listener = std::make_shared<RecordingListener>();
    auto holder = std::make_shared<ApiScheduler>(listener);
    std::atomic<bool> callerDone{false};
    std::atomic<bool> destroyed{false};
    listener->setHook([&](int32_t) {
        while (!callerDone) zorvel::timing::sleepMs(1);
        holder.reset();  // the last reference
        destroyed = true;
    });
    {
        std::shared_ptr<ApiScheduler> caller = holder;
        caller->scheduleApi(request(1));
    }
    callerDone = true;
    const int64_t deadline = zorvel::timing::nowMs() + 5000;
    while (!destroyed && zorvel::timing::nowMs() < deadline) zorvel::timing::sleepMs(1);
    EXPECT_TRUE(destroyed);
    // Not detached: handed over for close_1 to wait for (with what earlier tests of the program
    // handed over).
    EXPECT_GE(zorvel::joinRetiredThreads(), 1u);
}

}  // namespace
