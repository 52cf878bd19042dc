#pragma once
// The one process-wide sink of library log lines: a (tag, message) callback that the application
// registers. Every logging object keeps a pointer to the holder (mLogHolder) and its own tag.

#include <atomic>
#include <cstdarg>
#include <string>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/printf_format.h"

class LogEnqueueHolder {
  public:
    // Created empty on first use; lives until the process ends.
    static LogEnqueueHolder* instance();

    void setCallback(SetLogEnqueueCallback cb) { mCallback.store(cb, std::memory_order_release); }
    SetLogEnqueueCallback callback() const { return mCallback.load(std::memory_order_acquire); }
    bool enabled() const { return callback() != nullptr; }

    // Hands one line to the callback, if any; called from every thread without a lock.
    void log(const std::string& tag, const std::string& message) const;
    void log(const char* tag, const char* message) const;
    // printf-style line, of any length (formatted on the stack up to kFastPathBytes).
    void logf(const std::string& tag, const char* fmt, ...) const ZORVEL_PRINTF_FORMAT(3, 4);

    static constexpr size_t kFastPathBytes = 15360;

  private:
    LogEnqueueHolder() = default;
    std::atomic<SetLogEnqueueCallback> mCallback{nullptr};
};

// printf conventions applied to fmt and its arguments; the whole text, whatever its length.
std::string formatPrintf(const char* fmt, ...) ZORVEL_PRINTF_FORMAT(1, 2);
std::string formatPrintfV(const char* fmt, va_list args);
