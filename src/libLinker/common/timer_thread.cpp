#include "libLinker/common/timer_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "libLinker/common/timing.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"

// What the timer's thread needs, shared between the TimerThread and its thread, so that a thread
// let go by stopTimer keeps working on its own copy after the owner started again or vanished.
struct TimerThread::State {
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> running_{true};
    bool inTask = false;  // guarded by mutex
    std::function<void()> task;
    int64_t intervalMs = 0;
};

namespace {

// The state of the timer whose thread is the calling thread (null elsewhere).
thread_local TimerThread::State* tCurrentTimer = nullptr;

[[noreturn]] void assertionFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

#define TIMER_ASSERT(cond, text)                                \
    do {                                                        \
        if (!(cond)) assertionFailed(text, __FILE__, __LINE__); \
    } while (0)

void timerLoop(std::shared_ptr<TimerThread::State> state, LogEnqueueHolder* logHolder) {
    zorvel::timing::tightenTimerSlack();
    tCurrentTimer = state.get();
    try {
        logHolder->log("TimerThread", "startTimer thread_id=" + zorvel::threadIdString());
    } catch (const std::exception&) {
        // Only the line is lost.
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    while (state->running_) {
        // A spurious wake-up resumes the wait until the same deadline.
        zorvel::timing::waitFor(state->condition, lock, static_cast<double>(state->intervalMs),
                                [&] { return !state->running_; });
        if (!state->running_) break;
        state->inTask = true;
        lock.unlock();
        try {
            state->task();
        } catch (const std::exception&) {
            // A run that could not finish (no memory) is dropped; the timer thread lives on.
        }
        lock.lock();
        state->inTask = false;
    }
    tCurrentTimer = nullptr;
}

}  // namespace

TimerThread::TimerThread() : mLogHolder(LogEnqueueHolder::instance()) {}

TimerThread::~TimerThread() {
    if (state_ && state_->running_) stopTimer();
    // A thread that is still joinable here was never stopped from outside; it is left to end.
    if (thread_.joinable()) thread_.detach();
}

bool TimerThread::running() const { return state_ && state_->running_; }

void TimerThread::setTask(std::function<void()> task) {
    TIMER_ASSERT(thread_.get_id() != std::this_thread::get_id(),
                 "thread_.get_id() != std::this_thread::get_id()");
    TIMER_ASSERT(!running(), "!running_");
    task_ = std::move(task);
}

void TimerThread::startTimer(int64_t intervalMs) {
    TIMER_ASSERT(thread_.get_id() != std::this_thread::get_id(),
                 "thread_.get_id() != std::this_thread::get_id()");
    TIMER_ASSERT(static_cast<bool>(task_), "task_");
    TIMER_ASSERT(!running(), "!running_");
    auto state = std::make_shared<State>();
    state->task = task_;
    state->intervalMs = intervalMs;
    state_ = state;
    thread_ = std::thread(timerLoop, std::move(state), mLogHolder);
}

void TimerThread::stopTimer() {
    mLogHolder->log(mName, "stopTimer thread_id=" + zorvel::threadIdString());
    std::shared_ptr<State> state = state_;
    if (!state) return;
    bool inTask;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running_ = false;
        inTask = state->inTask;
    }
    state->condition.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id() || inTask) {
        // From inside the task, or while the task runs (perhaps waiting for a lock the caller
        // holds): the thread ends by itself once the task returns.
        thread_.detach();
    } else {
        // The thread is waiting or about to wait; having seen running_ false it ends at once.
        thread_.join();
    }
}

bool TimerThread::currentTimerRunning() {
    const State* state = tCurrentTimer;
    return state == nullptr || state->running_;
}
