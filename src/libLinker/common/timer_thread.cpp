#include "libLinker/common/timer_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "libLinker/common/library_threads.h"
#include "libLinker/common/timing.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"

// Shared between a TimerThread and its thread, so that a thread retired while in its task keeps
// working on its own copy after the owner started again or vanished.
struct TimerThread::State {
    std::mutex mutex;
    std::condition_variable condition;
    // Everything below is guarded by mutex, except armedGeneration (read by running tasks).
    std::function<void()> task;
    int64_t intervalMs = 0;
    uint64_t generation = 0;                   // bumped by every start and stop
    std::atomic<uint64_t> armedGeneration{0};  // the running start's generation, 0 when stopped
    std::thread thread;
    uint64_t threadEpoch = 0;  // bumped to tell the current thread to end
    uint64_t inTaskEpoch = 0;  // epoch of the thread that is running the task (0: none)
    LogEnqueueHolder* logHolder = nullptr;
};

namespace {

// The timer whose task the calling thread runs, and that run's generation. Plain values: a
// thread_local with a destructor would pin a Windows DLL until the thread ends.
thread_local const TimerThread::State* tCurrentTimer = nullptr;
thread_local uint64_t tCurrentGeneration = 0;

[[noreturn]] void assertionFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

#define TIMER_ASSERT(cond, text)                                \
    do {                                                        \
        if (!(cond)) assertionFailed(text, __FILE__, __LINE__); \
    } while (0)

// Every live timer, for endAllThreads.
std::mutex& timersLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<std::shared_ptr<TimerThread::State>>& timers() {
    static auto* all = new std::vector<std::shared_ptr<TimerThread::State>>;
    return *all;
}

void timerLoop(std::shared_ptr<TimerThread::State> state, uint64_t epoch) {
    zorvel::timing::tightenTimerSlack();
    tCurrentTimer = state.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    uint64_t announced = 0;
    for (;;) {
        state->condition.wait(
            lock, [&] { return state->threadEpoch != epoch || state->armedGeneration != 0; });
        if (state->threadEpoch != epoch) break;
        const uint64_t generation = state->generation;
        if (announced != generation) {
            // Once per start, outside the lock: the log callback is the application's.
            announced = generation;
            lock.unlock();
            try {
                state->logHolder->log("TimerThread",
                                      "startTimer thread_id=" + zorvel::threadIdString());
            } catch (const std::exception&) {
                // Only the line is lost (no memory).
            }
            lock.lock();
            continue;
        }
        // A spurious wake-up resumes the wait until the same deadline.
        const auto changed = [&] {
            return state->threadEpoch != epoch || state->generation != generation;
        };
        zorvel::timing::waitFor(state->condition, lock, static_cast<double>(state->intervalMs),
                                changed);
        if (changed()) continue;
        std::function<void()> task = state->task;
        state->inTaskEpoch = epoch;
        tCurrentGeneration = generation;
        lock.unlock();
        try {
            task();
        } catch (const std::exception&) {
            // A run that could not finish (no memory) is dropped; the timer thread lives on.
        }
        task = nullptr;  // what the task captured goes before the lock is taken again
        lock.lock();
        if (state->inTaskEpoch == epoch) state->inTaskEpoch = 0;
    }
    tCurrentTimer = nullptr;
}

// Tells the state's thread to end; waits for it unless it is the caller or is in its task.
bool endThread(const std::shared_ptr<TimerThread::State>& state) {
    std::thread thread;
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->generation;
        state->armedGeneration = 0;
        if (!state->thread.joinable()) return false;
        ++state->threadEpoch;
        busy = state->inTaskEpoch != 0;
        thread = std::move(state->thread);
    }
    state->condition.notify_all();
    if (busy || thread.get_id() == std::this_thread::get_id()) {
        // Its task may be waiting for a lock the caller holds: close_1 waits for it instead.
        zorvel::retireThread(std::move(thread));
    } else {
        // Waiting on the condition: having seen its epoch change it ends at once.
        thread.join();
    }
    return true;
}

}  // namespace

TimerThread::TimerThread()
    : state_(std::make_shared<State>()), mLogHolder(LogEnqueueHolder::instance()) {
    state_->logHolder = mLogHolder;
    std::lock_guard<std::mutex> lock(timersLock());
    timers().push_back(state_);
}

TimerThread::~TimerThread() {
    if (isRunning()) stopTimer();
    {
        std::lock_guard<std::mutex> lock(timersLock());
        auto& all = timers();
        all.erase(std::remove(all.begin(), all.end(), state_), all.end());
    }
    endThread(state_);
}

bool TimerThread::isRunning() const { return state_->armedGeneration != 0; }

void TimerThread::setTask(std::function<void()> task) {
    TIMER_ASSERT(tCurrentTimer != state_.get(), "thread_.get_id() != std::this_thread::get_id()");
    std::lock_guard<std::mutex> lock(state_->mutex);
    TIMER_ASSERT(state_->armedGeneration == 0, "!running_");
    state_->task = std::move(task);
}

void TimerThread::startTimer(int64_t intervalMs) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        TIMER_ASSERT(static_cast<bool>(state_->task), "task_");
        TIMER_ASSERT(state_->armedGeneration == 0, "!running_");
        state_->intervalMs = intervalMs;
        state_->armedGeneration = ++state_->generation;
        if (!state_->thread.joinable()) {
            ++state_->threadEpoch;  // from 1: inTaskEpoch 0 means no thread is in its task
            state_->thread = zorvel::startLibraryThread(timerLoop, state_, state_->threadEpoch);
        }
    }
    state_->condition.notify_all();
}

void TimerThread::stopTimer() {
    mLogHolder->log(mName, "stopTimer thread_id=" + zorvel::threadIdString());
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->armedGeneration == 0) return;
        ++state_->generation;
        state_->armedGeneration = 0;
    }
    state_->condition.notify_all();
}

bool TimerThread::currentTimerRunning() {
    const State* state = tCurrentTimer;
    return state == nullptr || state->armedGeneration == tCurrentGeneration;
}

size_t TimerThread::endAllThreads() {
    std::vector<std::shared_ptr<State>> all;
    {
        std::lock_guard<std::mutex> lock(timersLock());
        all = timers();
    }
    size_t ended = 0;
    for (const auto& state : all) ended += endThread(state) ? 1 : 0;
    return ended;
}
