#include "libLinker/zorvel_tx_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libLinker/common/timing.h"

namespace {

using namespace std::chrono_literals;

// A control with one frame to send: its key as bytes (empty when it has nothing to send).
// Counts the scheduler's calls, so a test can see that it is left alone.
class FakeItem : public ITxScheduledData {
  public:
    FakeItem(std::string key, int32_t priority, bool hasData = true)
        : mKey(std::move(key)), mPriority(priority), mHasData(hasData) {}
    std::vector<uint8_t> getData() override {
        ++mCalls;
        if (!mHasData) return {};
        return std::vector<uint8_t>(mKey.begin(), mKey.end());
    }
    int32_t getPriority() override {
        ++mCalls;
        return mPriority;
    }
    std::string getLockerKey() override {
        ++mCalls;
        return mKey;
    }
    int calls() const { return mCalls; }

  private:
    std::string mKey;
    int32_t mPriority;
    bool mHasData;
    std::atomic<int> mCalls{0};
};

// Records what the scheduler releases (as the keys sent) and the lock timeouts.
class RecordingListener : public ITxScheduleListener {
  public:
    void onScheduleUpdated(const std::vector<uint8_t>& data) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.emplace_back(data.begin(), data.end());
        mCv.notify_all();
    }
    void onScheduleTimeout(ITxScheduledData* item) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTimeouts.push_back(item);
        mTimeoutAtMs.push_back(zorvel::timing::nowMs());
        mCv.notify_all();
    }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    std::vector<ITxScheduledData*> timeouts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTimeouts;
    }
    int64_t firstTimeoutAtMs() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTimeoutAtMs.empty() ? -1 : mTimeoutAtMs.front();
    }
    bool waitSent(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, timeout, [&] { return mSent.size() >= n; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::string> mSent;
    std::vector<ITxScheduledData*> mTimeouts;
    std::vector<int64_t> mTimeoutAtMs;
};

class ZorvelTxSchedulerTest : public ::testing::Test {
  protected:
    void TearDown() override { zorvel::timing::setTimeScale(1.0); }
    RecordingListener listener;
    ZorvelTxScheduler scheduler{&listener};
};

TEST_F(ZorvelTxSchedulerTest, HighItemHoldsTheLinkUntilItsOwnKeyUnlocks) {
    FakeItem a("A", TxPriority::High), b("B", TxPriority::High);
    scheduler.scheduleData(&a);
    scheduler.scheduleData(&b);
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"A"}));
    scheduler.unlockScheduler("B");  // not the owner of the lock
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"A"}));
    scheduler.unlockScheduler("A");
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ZorvelTxSchedulerTest, NextHighItemOfTheSameOwnerReplacesItsLock) {
    FakeItem a("A", TxPriority::High), other("B", TxPriority::High);
    scheduler.scheduleData(&a);
    scheduler.scheduleData(&a);  // the owner's next command
    scheduler.scheduleData(&a);
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"A", "A", "A"}));
    scheduler.scheduleData(&other);
    EXPECT_EQ(listener.sent().size(), 3u);  // the third A still holds the link
}

TEST_F(ZorvelTxSchedulerTest, LowItemIsSentAtOnceAndNeverHoldsTheLink) {
    FakeItem low("L", TxPriority::Low), high("H", TxPriority::High);
    scheduler.scheduleData(&low);
    scheduler.scheduleData(&high);
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"L", "H"}));
}

TEST_F(ZorvelTxSchedulerTest, ItemWithNothingToSendIsDroppedFromFlight) {
    FakeItem blocker("X", TxPriority::High), empty("E", TxPriority::High, false),
        next("N", TxPriority::Middle);
    scheduler.scheduleData(&blocker);
    scheduler.scheduleData(&empty);
    scheduler.scheduleData(&next);
    scheduler.unlockScheduler("X");
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"X", "N"}));
}

// The order in which waiting queues are served. An item "X" holds the link while the others are
// queued; then every item that holds the link is unlocked as soon as it is sent.
struct WeightCase {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> queued;  // in scheduling order
    std::vector<std::string> expectedOrder;
};
void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class WeightOrderTest : public ::testing::TestWithParam<WeightCase> {};

TEST_P(WeightOrderTest, QueuesAreServedByAgeingWeights) {
    const WeightCase& c = GetParam();
    RecordingListener listener;
    ZorvelTxScheduler scheduler(&listener);
    FakeItem blocker("X", TxPriority::High);
    std::vector<std::unique_ptr<FakeItem>> items;
    scheduler.scheduleData(&blocker);
    for (const auto& [key, priority] : c.queued) {
        items.push_back(std::make_unique<FakeItem>(key, priority));
        scheduler.scheduleData(items.back().get());
    }
    scheduler.unlockScheduler("X");
    for (size_t guard = 0; guard < c.queued.size(); ++guard) {
        const auto sent = listener.sent();
        scheduler.unlockScheduler(sent.back());
    }
    std::vector<std::string> order = listener.sent();
    order.erase(order.begin());  // the blocker
    EXPECT_EQ(order, c.expectedOrder);
}

std::vector<std::pair<std::string, int32_t>> items(int highs, int middles, int lows) {
    std::vector<std::pair<std::string, int32_t>> v;
    for (int i = 1; i <= highs; ++i) v.emplace_back("H" + std::to_string(i), TxPriority::High);
    for (int i = 1; i <= middles; ++i) v.emplace_back("M" + std::to_string(i), TxPriority::Middle);
    for (int i = 1; i <= lows; ++i) v.emplace_back("L" + std::to_string(i), TxPriority::Low);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Weights, WeightOrderTest,
    ::testing::Values(
        // Each high service ages L by one: the low queue is served once L reaches 11.
        WeightCase{"HighAndLow",
                   items(12, 0, 2),
                   {"H1", "H2", "H3", "H4", "H5", "H6", "H7", "H8", "H9", "H10", "L1", "H11", "H12",
                    "L2"}},
        // M starts at 5: the middle queue wins after six high services (ties go to high).
        WeightCase{"HighAndMiddle",
                   items(8, 2, 0),
                   {"H1", "H2", "H3", "H4", "H5", "H6", "M1", "H7", "H8", "M2"}},
        // With the high queue empty, M still has to reach H (10) before it beats the low queue.
        WeightCase{"MiddleAndLow", items(0, 1, 6), {"L1", "L2", "L3", "L4", "L5", "M1", "L6"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZorvelTxSchedulerTest, HighItemIsServedAfterClearLeftTheMiddleWeightAboveIt) {
    FakeItem blocker("X", TxPriority::High), middle("M", TxPriority::Middle);
    std::vector<std::unique_ptr<FakeItem>> highs;
    scheduler.scheduleData(&blocker);
    scheduler.scheduleData(&middle);
    for (int i = 1; i <= 6; ++i) {
        highs.push_back(std::make_unique<FakeItem>("H" + std::to_string(i), TxPriority::High));
        scheduler.scheduleData(highs.back().get());
    }
    scheduler.unlockScheduler("X");
    for (int i = 1; i <= 5; ++i) scheduler.unlockScheduler("H" + std::to_string(i));
    ASSERT_EQ(listener.sent().back(), "H6");  // M has aged to 11 and waits
    scheduler.clear();
    scheduler.unlockScheduler("H6");
    FakeItem late("late", TxPriority::High);
    scheduler.scheduleData(&late);  // would spin for ever under the scheduler lock
    EXPECT_EQ(listener.sent().back(), "late");
}

TEST_F(ZorvelTxSchedulerTest, ClearEmptiesTheQueuesButLeavesTheItemInFlight) {
    FakeItem a("A", TxPriority::High), b("B", TxPriority::High), c("C", TxPriority::Low);
    scheduler.scheduleData(&a);
    scheduler.scheduleData(&b);
    scheduler.scheduleData(&c);
    scheduler.clear();
    FakeItem d("D", TxPriority::High);
    scheduler.scheduleData(&d);
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"A"}));  // A still holds the link
    scheduler.unlockScheduler("A");
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"A", "D"}));
}

TEST_F(ZorvelTxSchedulerTest, UnansweredItemTimesOutAfterTwentySecondsAndTheNextIsSent) {
    zorvel::timing::setTimeScale(0.001);  // 20 s take 20 ms
    FakeItem a("A", TxPriority::High), b("B", TxPriority::Middle);
    const int64_t sentAt = zorvel::timing::nowMs();
    scheduler.scheduleData(&a);
    scheduler.scheduleData(&b);
    ASSERT_TRUE(listener.waitSent(2, 5s));
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"A", "B"}));
    ASSERT_FALSE(listener.timeouts().empty());
    EXPECT_EQ(listener.timeouts().front(), &a);
    EXPECT_GE(listener.firstTimeoutAtMs() - sentAt, ZorvelTxScheduler::kLockTimeoutMs);
    scheduler.unlockScheduler("B");
}

// The lock timer stopped under the scheduler lock just as it expires, while TimeoutTask waits for
// that lock: every unlock must return, and sending must go on.
TEST_F(ZorvelTxSchedulerTest, LockTimerExpiryMeetingAnUnlockNeverHangs) {
    zorvel::timing::setTimeScale(0.00005);  // the 20 s lock lasts 1 ms
    FakeItem a("A", TxPriority::High);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> spinUs(0, 1500);
    const int rounds = 1000;
    for (int i = 0; i < rounds; ++i) {
        scheduler.scheduleData(&a);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs(rng));
        while (std::chrono::steady_clock::now() < until) {
        }
        scheduler.unlockScheduler("A");
    }
    EXPECT_EQ(listener.sent().size(), static_cast<size_t>(rounds));
    EXPECT_FALSE(listener.timeouts().empty());  // expiries did meet the unlocks
}

// A control that goes away removes itself: the scheduler must not call it again, wherever it
// waited, and the link passes on to the next item.
TEST_F(ZorvelTxSchedulerTest, RemovedQueuedItemIsNeverAskedForData) {
    FakeItem blocker("X", TxPriority::High), gone("G", TxPriority::High),
        next("N", TxPriority::Middle);
    scheduler.scheduleData(&blocker);
    scheduler.scheduleData(&gone);
    scheduler.scheduleData(&gone);  // queued twice: both go
    scheduler.scheduleData(&next);
    const int callsBefore = gone.calls();
    scheduler.removeItem(&gone);
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"X"}));  // X still holds the link
    scheduler.unlockScheduler("X");
    scheduler.unlockScheduler("N");
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"X", "N"}));
    EXPECT_EQ(gone.calls(), callsBefore);
}

TEST_F(ZorvelTxSchedulerTest, RemovedItemInFlightReleasesTheLinkAndItsLockTimer) {
    zorvel::timing::setTimeScale(0.001);  // 20 s take 20 ms
    FakeItem gone("G", TxPriority::High), waiting("W", TxPriority::Low);
    scheduler.scheduleData(&gone);
    scheduler.scheduleData(&waiting);
    ASSERT_EQ(listener.sent(), (std::vector<std::string>{"G"}));
    const int callsBefore = gone.calls();
    scheduler.removeItem(&gone);
    // At once, not when the lock would have timed out.
    EXPECT_EQ(listener.sent(), (std::vector<std::string>{"G", "W"}));
    zorvel::timing::sleepMs(3.0 * ZorvelTxScheduler::kLockTimeoutMs);
    EXPECT_TRUE(listener.timeouts().empty()) << "the removed item's lock timer still ran";
    FakeItem later("H", TxPriority::High);
    scheduler.scheduleData(&later);  // compares its key with that of an item in flight
    EXPECT_EQ(listener.sent().back(), "H");
    EXPECT_EQ(gone.calls(), callsBefore);
    scheduler.unlockScheduler("H");
}

}  // namespace
