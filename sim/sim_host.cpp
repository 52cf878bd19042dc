/*
 * Sends log lines and clock reads through one atomically swapped host pointer, with the steady
 * clock as fallback. Only the pointer is kept, so the host table must stay valid while it is
 * installed.
 */
#include "sim/sim_host.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "libLinker/sim_entry.h"

namespace {
std::atomic<const ZorvelSimHost*> gHost{nullptr};
}  // namespace

void installSimHost(const ZorvelSimHost* host) { gHost.store(host); }

void simLog(const std::string& tag, const std::string& message) {
    const ZorvelSimHost* host = gHost.load();
    if (host && host->log) host->log(tag.c_str(), message.c_str());
}

int64_t simNowMs() {
    const ZorvelSimHost* host = gHost.load();
    if (host && host->nowMs) return host->nowMs();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string simFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The measuring pass uses up its argument list, so it gets a copy and the second pass reads
    // the original.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        // One extra byte for the terminating NUL, which the returned string leaves out.
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
        text.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return text;
}
