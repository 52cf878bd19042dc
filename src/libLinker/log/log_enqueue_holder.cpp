/*
 * Hands log lines to the registered callback and builds printf-style text for them. Each call
 * loads the callback once into a local, so clearing it from another thread between the test and
 * the call cannot lead to a call through null.
 */
#include "libLinker/log/log_enqueue_holder.h"

#include <cstdio>
#include <vector>

LogEnqueueHolder* LogEnqueueHolder::instance() {
    // Never destroyed: threads of the library may still log while the process exits.
    static LogEnqueueHolder* holder = new LogEnqueueHolder();
    return holder;
}

void LogEnqueueHolder::log(const std::string& tag, const std::string& message) const {
    if (SetLogEnqueueCallback cb = callback()) cb(tag.c_str(), message.c_str());
}

void LogEnqueueHolder::log(const char* tag, const char* message) const {
    if (SetLogEnqueueCallback cb = callback()) cb(tag, message);
}

// vsnprintf returns the full length without the terminator: 15359 characters still fit the stack
// buffer, 15360 need the heap. The first pass consumes a copy of args, because the second pass
// needs them unread.
std::string formatPrintfV(const char* fmt, va_list args) {
    char fast[LogEnqueueHolder::kFastPathBytes];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(fast, sizeof fast, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof fast) return std::string(fast, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string formatPrintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = formatPrintfV(fmt, args);
    va_end(args);
    return s;
}

void LogEnqueueHolder::logf(const std::string& tag, const char* fmt, ...) const {
    SetLogEnqueueCallback cb = callback();
    // Without a callback the formatting cost is skipped.
    if (!cb) return;
    va_list args;
    va_start(args, fmt);
    const std::string s = formatPrintfV(fmt, args);
    va_end(args);
    cb(tag.c_str(), s.c_str());
}
