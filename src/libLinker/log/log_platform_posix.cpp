/*
 * Supplies the Linux thread id and the local time text for log lines.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "libLinker/log/log_format.h"

namespace zorvel {

std::string threadIdString() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

std::string localTimeString(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's tm, so threads formatting times do not share a buffer.
    localtime_r(&tt, &tm);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, "%c", &tm);
    return std::string(buf, n);
}

}  // namespace zorvel
