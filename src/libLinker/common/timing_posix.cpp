#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "libLinker/common/timing.h"

namespace zorvel::timing {

void tightenTimerSlack() { ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }

void sleepReal(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

void sleepUntilReal(RealClock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC on Linux: an absolute wait on it ends at the deadline
    // whatever the thread did before it.
    const auto since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    if (since.count() <= 0) return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(since.count() / 1000000000);
    at.tv_nsec = static_cast<long>(since.count() % 1000000000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

std::chrono::nanoseconds finestTimedWait() { return std::chrono::nanoseconds(0); }

// Linux honours millisecond sleeps at any time; the raises are only counted, so that the
// balance of raises and lowers is checked on every platform.
namespace {
std::atomic<int> gUnmatchedRaises{0};
}  // namespace

void raiseTimerResolution() { ++gUnmatchedRaises; }
void lowerTimerResolution() { --gUnmatchedRaises; }
int unmatchedTimerResolutionRaises() { return gUnmatchedRaises; }

}  // namespace zorvel::timing
