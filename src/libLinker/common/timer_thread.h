#pragma once
// A periodic task on a thread of its own: after each interval the task runs, then the next
// interval starts (the period is the interval plus the task's run time), until stopTimer.
//
// One thread per timer: it is started by the first startTimer, waits idle while the timer is
// stopped, serves every later start, and is waited for by the destructor (or by endAllThreads).
//
// Stopping never waits for anything: the stopper may hold a lock the running task is waiting
// for. A task that takes a lock must check currentTimerRunning() right after taking it and
// return when it is false, because its timer may have been stopped (or restarted, which counts as
// a new timer) while it waited. A run that the destructor catches in its task is not waited for
// there: its thread is retired (library_threads.h) and close_1 waits for it.
//
// Lifetime: the task and the thread's state are kept alive by the thread, so the TimerThread
// object may be destroyed (even from inside its own task) while a run finishes. What the task
// captures must outlive that run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class LogEnqueueHolder;

class TimerThread {
  public:
    TimerThread();
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    // Preconditions (assertions): not called from the timer's task; the timer is not running.
    void setTask(std::function<void()> task);
    // Runs the task every intervalMs library milliseconds. Preconditions (assertions): a task is
    // set, the timer is not running. May be called from the timer's own task (a retry that
    // re-arms its timer): the new period starts when that run returns.
    void startTimer(int64_t intervalMs);
    // The task does not start again; returns at once, whichever thread calls it.
    void stopTimer();
    bool isRunning() const;

    // False only on the thread of a timer that has been stopped or restarted since the running
    // task began: the task must then do nothing. True on every thread that is not a timer thread.
    static bool currentTimerRunning();

    // Stops every timer of the process and ends its thread (close_1). Threads caught in their
    // task are retired rather than waited for; the timers start a new thread when next started.
    // Returns how many threads it ended.
    static size_t endAllThreads();

    struct State;

  private:
    std::shared_ptr<State> state_;
    LogEnqueueHolder* mLogHolder;
    std::string mName = "TimerThread";
};
