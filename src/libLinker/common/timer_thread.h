#pragma once
// A periodic task on a thread of its own: after each interval the task runs, then the next
// interval starts (the period is the interval plus the task's run time), until stopTimer.
//
// Stopping never waits for a task that is running: the stopper may hold a lock the task is
// waiting for. Such a task run is let go and finishes on its own; a task that takes a lock must
// check currentTimerRunning() right after taking it and return when it is false, because its
// timer may have been stopped (or replaced by a new one) while it waited.
//
// Lifetime: the task and its thread's state are kept alive by the thread, so the TimerThread
// object may be destroyed (even from inside its own task) while a released run finishes. What the
// task captures must outlive that run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class LogEnqueueHolder;

class TimerThread {
  public:
    TimerThread();
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    // Preconditions (assertions): not called from the timer's thread; the timer is not running.
    void setTask(std::function<void()> task);
    // Runs the task every intervalMs library milliseconds. Preconditions (assertions): not called
    // from the timer's thread, a task is set, the timer is not running.
    void startTimer(int64_t intervalMs);
    // Wakes the thread at once; the task does not start again. Waits for the thread only when it
    // is waiting (it then ends at once); from inside the task it returns at once.
    void stopTimer();

    // False only on the thread of a timer that has been stopped or replaced: the task must then
    // do nothing. True on every thread that is not a timer thread.
    static bool currentTimerRunning();

    struct State;

  private:
    bool running() const;

    std::function<void()> task_;
    std::shared_ptr<State> state_;  // holds running_; a new one for every start
    std::thread thread_;
    LogEnqueueHolder* mLogHolder;
    std::string mName = "TimerThread";
};
