/*
 * Converts between library milliseconds and real time through one process-wide atomic scale: waits
 * are multiplied by it, elapsed time is divided by it.
 */
#include "libLinker/common/timing.h"

#include <atomic>

namespace zorvel::timing {
namespace {
std::atomic<double> gScale{1.0};
const RealClock::time_point gEpoch = RealClock::now();
}  // namespace

// Zero and negative scales become 1.0, which keeps the division in nowMs() valid.
void setTimeScale(double scale) { gScale.store(scale > 0 ? scale : 1.0); }
double timeScale() { return gScale.load(); }

std::chrono::nanoseconds realDuration(double ms) {
    if (ms <= 0) return std::chrono::nanoseconds(0);
    // At scale 0.02, 100 ms gives 2,000,000 ns, or 2 ms.
    return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6 * gScale.load()));
}

void sleepMs(double ms) {
    const auto d = realDuration(ms);
    if (d.count() > 0) sleepReal(d);
}

int64_t nowMs() {
    const double realMs =
        std::chrono::duration<double, std::milli>(RealClock::now() - gEpoch).count();
    return static_cast<int64_t>(realMs / gScale.load());
}

}  // namespace zorvel::timing
