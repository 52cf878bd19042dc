#include <sys/prctl.h>

#include <thread>

#include "libLinker/common/timing.h"

namespace zorvel::timing {

void tightenTimerSlack() { ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }

void sleepReal(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

std::chrono::nanoseconds finestTimedWait() { return std::chrono::nanoseconds(0); }

// Linux honours millisecond sleeps at any time.
void raiseTimerResolution() {}
void lowerTimerResolution() {}

}  // namespace zorvel::timing
