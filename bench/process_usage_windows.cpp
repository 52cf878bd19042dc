/*
 * Asks Windows for the process's times and memory counters; both functions return 0 when the query
 * fails.
 */
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>

#include "bench/process_usage.h"

namespace {
// FILETIME holds 100 ns units in two 32-bit halves, so 1e7 of them make a second: 25000000 gives
// 2.5.
double seconds(const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) /
           1e7;
}
}  // namespace

double cpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return seconds(kernel) + seconds(user);
}

long peakRssKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}
