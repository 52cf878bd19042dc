#include "libLinker/common/timer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "libLinker/common/library_threads.h"
#include "libLinker/common/timing.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts task runs and lets a test wait for a number of them.
struct RunCounter {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int64_t> startsMs;  // library time of each run

    void hit() {
        std::lock_guard<std::mutex> lock(mutex);
        startsMs.push_back(zorvel::timing::nowMs());
        cv.notify_all();
    }
    bool waitFor(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return startsMs.size() >= n; });
    }
    size_t runs() {
        std::lock_guard<std::mutex> lock(mutex);
        return startsMs.size();
    }
};

// What a task shares with its test: the owner's lock, which the task takes as a control's timer
// task takes its control's lock, and what the runs did.
struct LockedTask {
    std::mutex lock;
    std::atomic<bool> taskWaiting{false};  // a run has begun and waits for the lock
    std::atomic<int> acted{0};             // runs that found their timer still running
    std::atomic<int> returned{0};

    // The task of timer: it takes the lock, then acts only if its timer still runs.
    static std::shared_ptr<LockedTask> setOn(TimerThread& timer) {
        auto shared = std::make_shared<LockedTask>();
        timer.setTask([shared] {
            shared->taskWaiting = true;
            std::lock_guard<std::mutex> lock(shared->lock);
            if (TimerThread::currentTimerRunning()) ++shared->acted;
            ++shared->returned;
        });
        return shared;
    }
};

class TimerThreadTest : public ::testing::Test {
  protected:
    void TearDown() override {
        zorvel::joinRetiredThreads();  // threads of timers destroyed in their task
        zorvel::timing::setTimeScale(1.0);
    }
};

TEST_F(TimerThreadTest, RunsPeriodicallyWithTheTaskTimeAddedToEachPeriod) {
    zorvel::timing::setTimeScale(0.001);  // 20 000 ms take 20 ms
    auto counter = std::make_shared<RunCounter>();
    TimerThread timer;
    timer.setTask([counter] {
        counter->hit();
        zorvel::timing::sleepMs(5000);
    });
    timer.startTimer(20000);
    ASSERT_TRUE(counter->waitFor(3, 5s));
    timer.stopTimer();
    std::lock_guard<std::mutex> lock(counter->mutex);
    // Each expiry is measured from the end of the previous run.
    for (size_t i = 1; i < counter->startsMs.size(); ++i) {
        EXPECT_GE(counter->startsMs[i] - counter->startsMs[i - 1], 25000) << "run " << i;
    }
}

TEST_F(TimerThreadTest, StopDuringTheWaitEndsAtOnceWithoutAnotherRun) {
    auto counter = std::make_shared<RunCounter>();
    TimerThread timer;
    timer.setTask([counter] { counter->hit(); });
    timer.startTimer(60000);
    const auto before = Clock::now();
    timer.stopTimer();
    EXPECT_LT(Clock::now() - before, 5s);  // not the minute the interval would take
    EXPECT_EQ(counter->runs(), 0u);
}

TEST_F(TimerThreadTest, StopFromInsideTheTaskReturnsAndTheTaskIsNotRunAgain) {
    auto counter = std::make_shared<RunCounter>();
    TimerThread timer;
    std::atomic<bool> stopReturned{false};
    timer.setTask([&] {
        counter->hit();
        timer.stopTimer();
        stopReturned = true;
    });
    timer.startTimer(1);
    ASSERT_TRUE(counter->waitFor(1, 5s));
    std::this_thread::sleep_for(30ms);  // thirty intervals in which a live timer would run again
    EXPECT_TRUE(stopReturned);
    EXPECT_EQ(counter->runs(), 1u);

    // Stopped from inside, it can be given a task and started again.
    auto second = std::make_shared<RunCounter>();
    timer.setTask([second] { second->hit(); });
    timer.startTimer(1);
    EXPECT_TRUE(second->waitFor(2, 5s));
    timer.stopTimer();
}

TEST_F(TimerThreadTest, StopOfATimerNeverStartedLogsItsLineAndReturns) {
    LogCapture logs;
    TimerThread timer;
    timer.stopTimer();
    EXPECT_TRUE(logs.hasPrefix("TimerThread", "stopTimer thread_id="));
    EXPECT_TRUE(TimerThread::currentTimerRunning());  // not a timer thread
}

TEST_F(TimerThreadTest, StopUnderTheTasksLockDoesNotWaitAndTheReleasedRunDoesNothing) {
    TimerThread timer;
    const auto shared = LockedTask::setOn(timer);
    {
        std::unique_lock<std::mutex> owner(shared->lock);
        timer.startTimer(1);
        while (!shared->taskWaiting) std::this_thread::yield();
        timer.stopTimer();  // would hang here if it waited for the task
        // Replaced by a new run before the old one gets the lock: the old one must still see
        // its own timer as stopped.
        timer.startTimer(60000);
    }
    while (shared->returned == 0) std::this_thread::yield();
    EXPECT_EQ(shared->acted, 0);
    timer.stopTimer();
}

// An expiry meeting a stop made under a lock the task takes: the shape of the response timer
// stopped by the receive thread as an answer arrives. Every iteration must finish, and no task
// may act once its stop has returned.
TEST_F(TimerThreadTest, ExpiryMeetingAStopUnderTheTasksLockNeverHangs) {
    struct Shared {
        std::mutex lock;
        int stoppedGeneration = -1;  // guarded by lock
        int violations = 0;
        int acted = 0;
    };
    auto shared = std::make_shared<Shared>();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> spinUs(0, 1500);
    for (int generation = 0; generation < 1000; ++generation) {
        TimerThread timer;
        timer.setTask([shared, generation] {
            std::lock_guard<std::mutex> lock(shared->lock);
            if (!TimerThread::currentTimerRunning()) return;
            if (shared->stoppedGeneration >= generation) ++shared->violations;
            ++shared->acted;
        });
        timer.startTimer(1);
        const auto until = Clock::now() + std::chrono::microseconds(spinUs(rng));
        while (Clock::now() < until) {
        }
        std::lock_guard<std::mutex> lock(shared->lock);
        timer.stopTimer();
        shared->stoppedGeneration = generation;
    }
    std::lock_guard<std::mutex> lock(shared->lock);
    EXPECT_EQ(shared->violations, 0);
    EXPECT_GT(shared->acted, 0);  // expiries did meet the stops
}

// A response timer is started for every command: a thread per start made 1,402 threads for one
// update of 1 MiB. One thread serves every start, from outside and from inside the task.
TEST_F(TimerThreadTest, OneThreadServesEveryStartOfATimer) {
    static thread_local int tRunsOnThisThread = 0;
    auto counter = std::make_shared<RunCounter>();
    std::atomic<int> runsSeenByLastRun{0};
    TimerThread timer;
    timer.setTask([&] {
        runsSeenByLastRun = ++tRunsOnThisThread;
        timer.stopTimer();
        if (counter->runs() % 2 == 0) timer.startTimer(1);  // a retry re-arms from inside
        counter->hit();
    });
    for (size_t starts = 1; starts <= 40; ++starts) {
        timer.startTimer(1);
        ASSERT_TRUE(counter->waitFor(2 * starts, 5s)) << "start " << starts;
        while (timer.isRunning()) std::this_thread::yield();
    }
    EXPECT_EQ(80, runsSeenByLastRun.load());
}

// Stops and restarts under the lock the task takes, as an answer stops the response timer and
// the next command starts it: a run woken by an earlier start never acts, nothing hangs.
TEST_F(TimerThreadTest, RestartStormUnderTheTasksLockNeverLetsAnOldRunAct) {
    TimerThread timer;
    const auto shared = LockedTask::setOn(timer);
    int caught = 0;
    for (int i = 0; i < 300; ++i) {
        const int returned = shared->returned;
        {
            std::unique_lock<std::mutex> owner(shared->lock);
            shared->taskWaiting = false;
            timer.startTimer(1);
            const auto until = Clock::now() + 50ms;
            while (!shared->taskWaiting && Clock::now() < until) std::this_thread::yield();
            timer.stopTimer();
            timer.startTimer(60000);  // the new start, which no old run may serve
        }
        if (shared->taskWaiting) {
            ++caught;
            while (shared->returned == returned) std::this_thread::yield();
        }
        timer.stopTimer();
    }
    EXPECT_EQ(0, shared->acted.load());
    EXPECT_GT(caught, 0);
}

// Destroyed by a thread that holds the lock its running task waits for (a control released
// under its lock): the destructor does not wait, the run does nothing, and joinRetiredThreads
// (close_1) waits for the thread afterwards.
TEST_F(TimerThreadTest, DestroyedWhileItsTaskWaitsForTheDestroyersLock) {
    zorvel::joinRetiredThreads();  // what earlier tests let go of
    auto timer = std::make_unique<TimerThread>();
    const auto shared = LockedTask::setOn(*timer);
    {
        std::unique_lock<std::mutex> owner(shared->lock);
        timer->startTimer(1);
        while (!shared->taskWaiting) std::this_thread::yield();
        timer.reset();  // would hang here if it waited for the task
        EXPECT_EQ(1u, zorvel::retiredThreadCount());
    }
    EXPECT_EQ(1u, zorvel::joinRetiredThreads());
    EXPECT_EQ(0u, zorvel::retiredThreadCount());
    EXPECT_EQ(0, shared->acted.load());
}

// close_1 ends every timer's thread, those of objects that outlive it included; such a timer
// is stopped and starts a thread of its own again when next started.
TEST_F(TimerThreadTest, EndAllThreadsStopsEveryTimerAndATimerStartsAgainAfterwards) {
    auto counter = std::make_shared<RunCounter>();
    TimerThread running;
    TimerThread idle;
    running.setTask([counter] { counter->hit(); });
    idle.setTask([] {});
    running.startTimer(1);
    ASSERT_TRUE(counter->waitFor(1, 5s));
    idle.startTimer(60000);
    idle.stopTimer();
    EXPECT_GE(TimerThread::endAllThreads(), 2u);  // and those of any other live timer
    EXPECT_EQ(0u, TimerThread::endAllThreads());
    zorvel::joinRetiredThreads();
    EXPECT_FALSE(running.isRunning());
    const size_t before = counter->runs();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(before, counter->runs());

    running.startTimer(1);
    EXPECT_TRUE(counter->waitFor(before + 2, 5s));
    running.stopTimer();
}

TEST(TimerThreadDeathTest, MisuseEndsTheProgramNamingTheBrokenCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TimerThread timer;
            timer.startTimer(10);
        },
        "task_");
    EXPECT_DEATH(
        {
            TimerThread timer;
            timer.setTask([] {});
            timer.startTimer(60000);
            timer.startTimer(60000);
        },
        "!running_");
    EXPECT_DEATH(
        {
            TimerThread timer;
            timer.setTask([] {});
            timer.startTimer(60000);
            timer.setTask([] {});
        },
        "!running_");
}

}  // namespace
