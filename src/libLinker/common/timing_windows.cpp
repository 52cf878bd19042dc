// Waits on Windows: one-shot waitable timers (relative for a duration, absolute due times for a
// deadline), with the system timer resolution raised while a link is open (the default tick of
// about 15.6 ms would turn a 1 ms pause into 16).
//
// Under Wine a waitable timer is honoured only to the whole millisecond: its server rounds every
// timeout up to the next millisecond and the thread wakes about 0.2 ms after that, so a wait of
// 0.2, 0.5 or 1.0 ms lasts about 1.2 ms and one of 1.2 ms lasts 2.2 ms, whatever the timer
// resolution and the high-resolution flag. A paced run that fell behind could then never catch
// up (each catch-up gap would last 1.2 ms instead of its 0.5): every report of a program command
// would take 1.2 ms. Wine's own NtDelayExecution sleeps on the host's clock instead, less than
// 0.1 ms past its due time; there every wait of this facility uses it. Windows itself keeps the
// timers.
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "libLinker/common/timing.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace zorvel::timing {
namespace {

std::mutex gResolutionMutex;
int gRaised = 0;            // raises not yet lowered (hosts with an open link)
UINT gPeriodMs = 0;         // the value given to timeBeginPeriod, given back to timeEndPeriod
int gUnmatchedPeriods = 0;  // timeBeginPeriod calls without their timeEndPeriod

HANDLE createTimer() {
    // High-resolution timers exist from Windows 10 1803 on; older systems refuse the flag.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (!timer) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return timer;
}

// Waitable timers, lent for one wait each: creating one per wait costs more than a 1 ms pause
// can spare, and a timer kept per thread would need a thread_local with a destructor, which
// pins the DLL until the thread ends. The pool holds as many timers as threads ever waited at
// once (a handful) and closes them when the library is unloaded.
class TimerPool {
  public:
    ~TimerPool() {
        for (HANDLE timer : mFree) CloseHandle(timer);
    }
    HANDLE take() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mFree.empty()) {
                HANDLE timer = mFree.back();
                mFree.pop_back();
                return timer;
            }
        }
        return createTimer();
    }
    void give(HANDLE timer) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFree.push_back(timer);
    }

  private:
    std::mutex mMutex;
    std::vector<HANDLE> mFree;
};

TimerPool gTimerPool;

using DelayExecution = LONG(NTAPI*)(BOOLEAN alertable, PLARGE_INTEGER interval);

// NtDelayExecution where the system is Wine (its ntdll exports wine_get_version), else null.
DelayExecution wineDelayExecution() {
    static const DelayExecution delay = []() -> DelayExecution {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return nullptr;
        return reinterpret_cast<DelayExecution>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtDelayExecution")));
    }();
    return delay;
}

// Sleeps for d on Wine's host clock; false on Windows itself, which has no such sleep.
bool sleepOnWineClock(std::chrono::nanoseconds d) {
    const DelayExecution delay = wineDelayExecution();
    if (!delay) return false;
    LARGE_INTEGER interval;
    // Negative: relative, in 100 ns units; at least one unit so that the wait is a real one.
    interval.QuadPart = -std::max<LONGLONG>((d.count() + 99) / 100, 1);
    delay(FALSE, &interval);
    return true;
}

}  // namespace

// Windows has no timer slack to tighten: the resolution is system-wide (raiseTimerResolution).
void tightenTimerSlack() {}

void sleepReal(std::chrono::nanoseconds d) {
    // Below a millisecond a timer wait lasts a whole timer period or more; a compressed test
    // clock yields until the deadline instead, to keep its proportions.
    if (timeScale() < 1.0 && d < finestTimedWait()) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return;
    }
    if (sleepOnWineClock(d)) return;
    HANDLE timer = gTimerPool.take();
    LARGE_INTEGER due;
    // Negative: relative, in 100 ns units; at least one unit so that the wait is a real one.
    const long long units = (d.count() + 99) / 100;
    due.QuadPart = -(units > 0 ? units : 1);
    if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
    } else {
        std::this_thread::sleep_for(d);
    }
    if (timer) gTimerPool.give(timer);
}

void sleepUntilReal(RealClock::time_point deadline) {
    const auto now = RealClock::now();
    if (deadline <= now) return;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (timeScale() < 1.0 && left < finestTimedWait()) {
        while (RealClock::now() < deadline) std::this_thread::yield();
        return;
    }
    // The time left, measured just now: Wine counts a relative wait from the call on.
    if (sleepOnWineClock(left)) return;
    HANDLE timer = gTimerPool.take();
    // Positive: an absolute due time in 100 ns units of the system time. A relative wait is
    // rounded up by the system on every call; an absolute one ends at the deadline's tick.
    FILETIME system;
    GetSystemTimePreciseAsFileTime(&system);
    ULARGE_INTEGER at;
    at.LowPart = system.dwLowDateTime;
    at.HighPart = system.dwHighDateTime;
    LARGE_INTEGER due;
    due.QuadPart = static_cast<LONGLONG>(at.QuadPart) + (left.count() + 99) / 100;
    if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
    } else {
        std::this_thread::sleep_until(deadline);
    }
    if (timer) gTimerPool.give(timer);
}

std::chrono::nanoseconds finestTimedWait() { return std::chrono::milliseconds(1); }

void raiseTimerResolution() {
    std::lock_guard<std::mutex> lock(gResolutionMutex);
    if (gRaised++ > 0) return;
    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) != MMSYSERR_NOERROR) return;
    const UINT period = caps.wPeriodMin > 1 ? caps.wPeriodMin : 1;
    if (timeBeginPeriod(period) == TIMERR_NOERROR) {
        gPeriodMs = period;
        ++gUnmatchedPeriods;
    }
}

void lowerTimerResolution() {
    std::lock_guard<std::mutex> lock(gResolutionMutex);
    if (gRaised == 0 || --gRaised > 0) return;
    if (gPeriodMs != 0 && timeEndPeriod(gPeriodMs) == TIMERR_NOERROR) --gUnmatchedPeriods;
    gPeriodMs = 0;
}

int unmatchedTimerResolutionRaises() {
    std::lock_guard<std::mutex> lock(gResolutionMutex);
    return gUnmatchedPeriods;
}

}  // namespace zorvel::timing
