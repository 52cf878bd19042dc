/*
 * Supplies the Windows thread id and the local time text for log lines.
 */
#include <windows.h>

#include <ctime>

#include "libLinker/log/log_format.h"

namespace zorvel {

std::string threadIdString() {
    return std::to_string(static_cast<unsigned long>(GetCurrentThreadId()));
}

std::string localTimeString(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // The result comes first here, the reverse of localtime_r, and is the caller's own tm.
    localtime_s(&tm, &tt);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, "%c", &tm);
    return std::string(buf, n);
}

}  // namespace zorvel
