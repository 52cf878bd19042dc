#pragma once
// Test helpers for driving the library through its exported C API: a recorder behind the
// API-result callback, a log capture, and a guard that fails the run (instead of hanging the
// suite) when a flow does not finish.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/timing.h"
#include "libLinker/log/log_enqueue_holder.h"

namespace apitest {

// Every Result the API-result callback received, in arrival order (process-wide: the callback
// is a plain function).
class ApiRecorder {
  public:
    static ApiRecorder& instance() {
        static ApiRecorder recorder;
        return recorder;
    }
    static void onResult(Result r) {
        ApiRecorder& self = instance();
        std::function<void(const Result&)> hook;
        {
            std::lock_guard<std::mutex> lock(self.mMutex);
            self.mResults.push_back(r);
            hook = self.mHook;
        }
        self.mChanged.notify_all();
        if (hook) hook(r);  // on the library thread that reported, as an application would
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mResults.clear();
        mHook = nullptr;
    }
    // Runs inside the callback for every later result.
    void setHook(std::function<void(const Result&)> hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHook = std::move(hook);
    }
    std::vector<Result> all() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResults;
    }
    // Results that end a request (every status but the notifications, 9).
    std::vector<Result> finals() const {
        std::vector<Result> out;
        for (const Result& r : all()) {
            if (r.status != 9) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> notifications() const {
        std::vector<std::string> out;
        for (const Result& r : all()) {
            if (r.status == 9) out.push_back(r.text);
        }
        return out;
    }
    // Waits (library clock) until pred holds over the results so far.
    bool waitFor(const std::function<bool(const std::vector<Result>&)>& pred,
                 double libraryMs = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return zorvel::timing::waitFor(mChanged, lock, libraryMs, [&] { return pred(mResults); });
    }
    bool waitForFinals(size_t count, double libraryMs = 20000) {
        return waitFor(
            [count](const std::vector<Result>& rs) {
                return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [](const Result& r) {
                           return r.status != 9;
                       })) >= count;
            },
            libraryMs);
    }
    bool waitForCode(int32_t code, double libraryMs = 20000) {
        return waitFor(
            [code](const std::vector<Result>& rs) {
                return std::any_of(rs.begin(), rs.end(), [code](const Result& r) {
                    return r.code == code && r.status != 9;
                });
            },
            libraryMs);
    }

  private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Result> mResults;
    std::function<void(const Result&)> mHook;
};

// Collects log lines while alive.
class LogLines {
  public:
    LogLines() {
        lines().clear();
        LogEnqueueHolder::instance()->setCallback(&LogLines::sink);
    }
    ~LogLines() { LogEnqueueHolder::instance()->setCallback(nullptr); }
    static bool contains(const std::string& tag, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex());
        return std::find(lines().begin(), lines().end(), tag + "|" + message) != lines().end();
    }
    static bool containsText(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex());
        return std::any_of(lines().begin(), lines().end(), [&](const std::string& l) {
            return l.size() >= message.size() &&
                   l.compare(l.size() - message.size(), message.size(), message) == 0;
        });
    }

  private:
    static void sink(const char* tag, const char* message) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(std::string(tag) + "|" + message);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

// A flow that never finishes is a hang: report it and end the test program rather than leave
// threads blocked on each other until the suite's timeout.
inline void mustFinish(bool finished, const char* what) {
    if (finished) return;
    std::fprintf(stderr, "HANG: %s did not finish\n", what);
    std::fflush(stderr);
    std::_Exit(3);
}

}  // namespace apitest
