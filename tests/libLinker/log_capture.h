/*
 * A test puts one of these on the stack, runs library code and then asks which lines came out. The
 * constructor points a static pointer at the object and registers a plain function as callback;
 * that function finds the object through the pointer and stores each line as a tag and message
 * pair. The queries and clear() take the same mutex as the callback.
 */
#pragma once
// Collects the library's log lines for the lifetime of the object (one at a time per process).

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libLinker/log/log_enqueue_holder.h"

class LogCapture {
  public:
    LogCapture() {
        // Set before the callback is registered, so the first line already has a destination; the
        // destructor undoes the two steps in reverse order.
        sActive = this;
        LogEnqueueHolder::instance()->setCallback(&LogCapture::onLine);
    }
    ~LogCapture() {
        LogEnqueueHolder::instance()->setCallback(nullptr);
        sActive = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t count(const std::string& tag, const std::string& message) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(
            std::count(mLines.begin(), mLines.end(), std::make_pair(tag, message)));
    }
    bool has(const std::string& tag, const std::string& message) const {
        return count(tag, message) > 0;
    }
    // Lines of tag that start with prefix.
    size_t countPrefix(const std::string& tag, const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](const auto& l) {
            // rfind from position 0 can match only at the start, so this is a starts-with test; an
            // empty prefix matches every line of the tag.
            return l.first == tag && l.second.rfind(prefix, 0) == 0;
        }));
    }
    bool hasPrefix(const std::string& tag, const std::string& prefix) const {
        return countPrefix(tag, prefix) > 0;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

  private:
    static void onLine(const char* tag, const char* message) {
        if (LogCapture* self = sActive) {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mLines.emplace_back(tag, message);
        }
    }

    static inline LogCapture* sActive = nullptr;
    mutable std::mutex mMutex;
    std::vector<std::pair<std::string, std::string>> mLines;
};
