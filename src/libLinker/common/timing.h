#pragma once
// Every wait and every elapsed-time measurement of the library goes through here, so that tests
// can run the real flows on a compressed clock. The shipped library never changes the scale.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zorvel::timing {

using RealClock = std::chrono::steady_clock;

// Real seconds per library second: 1.0 in production; tests set e.g. 0.02 (50x faster).
void setTimeScale(double scale);
double timeScale();

// Real duration that a library wait of `ms` milliseconds takes under the current scale.
std::chrono::nanoseconds realDuration(double ms);

// Blocks the calling thread for `ms` library milliseconds.
void sleepMs(double ms);

// Monotonic library time in milliseconds (real elapsed time divided by the scale).
int64_t nowMs();

// Blocks the calling thread for a real duration with the platform's closest wait.
void sleepReal(std::chrono::nanoseconds d);
// Blocks the calling thread until the real clock reaches deadline (returns at once when it has
// passed), on an absolute system timer where there is one. A paced loop advances its deadline
// by a fixed step, so a wait that ends late shortens the next one instead of delaying every
// later step.
void sleepUntilReal(RealClock::time_point deadline);
// The shortest real duration the platform's timed waits honour: zero where any is (Linux),
// about a millisecond on Windows. A compressed test clock yields through shorter sleeps and
// waits to keep their proportions; the shipped library (scale 1) always waits on the system.
std::chrono::nanoseconds finestTimedWait();

// Waits on cv until pred() holds or `ms` library milliseconds have passed; returns pred().
template <class Lock, class Pred>
bool waitFor(std::condition_variable& cv, Lock& lock, double ms, Pred pred) {
    const std::chrono::nanoseconds d = realDuration(ms);
    if (timeScale() < 1.0 && d < finestTimedWait()) {
        const auto deadline = RealClock::now() + d;
        while (!pred()) {
            if (RealClock::now() >= deadline) return pred();
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        return true;
    }
    return cv.wait_for(lock, d, pred);
}

// Asks the OS to honour short sleeps closely on the calling thread (timer slack of 1 us).
void tightenTimerSlack();

// Holds the system timer at its finest resolution while at least one host lives, where the
// system needs that for millisecond waits (Windows). Every raise is matched by one lower.
void raiseTimerResolution();
void lowerTimerResolution();
// Raises not yet lowered (on Windows: timeBeginPeriod calls without their timeEndPeriod). 0
// after close_1; tests read it.
int unmatchedTimerResolutionRaises();

}  // namespace zorvel::timing
