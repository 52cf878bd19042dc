// The shared library as an application that loads it for a while sees it: twenty rounds of
// load, initialize, one query, close_1 and unload in one process, from the main thread and from
// a worker thread. close_1 returns only once every thread of the library has ended, so nothing
// calls back after it, and the library can be unloaded (a thread left running would run its
// code after the unload, or pin it).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ZorvelHidCoreLib.h"
#include "support/shared_library.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZORVEL_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVEL_TEST_LSAN 1
#endif
#endif
#ifdef ZORVEL_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;

const std::string kLibrary = ZORVEL_SHARED_LIB_PATH;

// The library's process-wide objects (the SDK object, its information controls, the log holder,
// the update settings) are made on first use and never freed, so that nothing of them is torn
// down under a thread at process exit; each unload therefore leaves them behind (about 12 KB a
// round), which LeakSanitizer reports once the unloaded library no longer points at them. Under
// it the rounds keep the library loaded (the plain and ThreadSanitizer builds unload it).
#ifdef ZORVEL_TEST_LSAN
constexpr bool kUnload = false;
#else
constexpr bool kUnload = true;
#endif

std::atomic<int> gLogLines{0};
std::atomic<int> gApiResults{0};
std::atomic<int> gDeviceTypeAnswers{0};
// Set by a round that closes from inside the callback: the library's close_1 to call there.
std::atomic<void(ZORVEL_CALL*)()> gCloseFromCallback{nullptr};
std::atomic<bool> gClosedInCallback{false};

void ZORVEL_CALL onLog(const char*, const char*) { ++gLogLines; }

void ZORVEL_CALL onApiResult(Result result) {
    ++gApiResults;
    if (result.code != 9002) return;
    if (auto close = gCloseFromCallback.exchange(nullptr)) {
        close();  // on the library's own thread, under its locks
        gClosedInCallback = true;
    }
    ++gDeviceTypeAnswers;
}

// Ends the process when the work it guards has not finished in time: a hang fails the test
// instead of stalling the run.
class HangGuard {
  public:
    explicit HangGuard(std::chrono::seconds limit)
        : mThread([this, limit] {
              std::unique_lock<std::mutex> lock(mMutex);
              if (!mDone.wait_for(lock, limit, [this] { return mFinished; })) {
                  std::fprintf(stderr, "hang guard: the load/close/unload rounds hung\n");
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mDone.notify_all();
        mThread.join();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mFinished = false;
    std::thread mThread;
};

template <class Fn>
Fn exported(void* library, const char* name) {
    return reinterpret_cast<Fn>(testlib::symbolOf(library, name));
}

bool waitUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One round; closeInCallback makes the answer's callback call close_1 first (the application
// then calls it again, as the header asks, before unloading).
// baselineThreads: the count after the first round (-1 in the first round itself).
void oneRound(int round, int baselineThreads, int settleTo, bool closeInCallback,
              bool heldElsewhere, int& threads) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string error;
    void* library = testlib::loadUnloadable(kLibrary, error);
    ASSERT_NE(nullptr, library) << error;
    auto registerLog = exported<void(ZORVEL_CALL*)(SetLogEnqueueCallback)>(
        library, "registerSetLogEnqueueCallback");
    auto init =
        exported<int32_t(ZORVEL_CALL*)(uint16_t, uint16_t, const char*)>(library, "initialize");
    auto registerApi = exported<void(ZORVEL_CALL*)(UpdateApiResultCallback)>(
        library, "registerUpdateApiResultCallback");
    auto setType = exported<void(ZORVEL_CALL*)(uint8_t)>(library, "setConnectedDeviceType");
    auto deviceType = exported<void(ZORVEL_CALL*)()>(library, "getDeviceType");
    auto close = exported<void(ZORVEL_CALL*)()>(library, "close_1");
    ASSERT_TRUE(registerLog && init && registerApi && setType && deviceType && close);

    registerLog(&onLog);
    const std::string device = "sim:headset?id=unload-" + std::to_string(round);
    ASSERT_EQ(1, init(0, 0, device.c_str()));
    registerApi(&onApiResult);
    setType(0);
    const int answers = gDeviceTypeAnswers;
    gClosedInCallback = false;
    if (closeInCallback) gCloseFromCallback = close;
    deviceType();
    EXPECT_TRUE(waitUntil([&] { return gDeviceTypeAnswers > answers; })) << "no device-type answer";
    if (closeInCallback) {
        EXPECT_TRUE(gClosedInCallback) << "close_1 in the callback did not return";
    }
    close();

    // Nothing of the library runs any more: no thread, no callback.
    threads = testlib::settledThreadCount(settleTo);
    if (baselineThreads >= 0) {
        EXPECT_EQ(baselineThreads, threads);
    }
    const int logLines = gLogLines;
    const int apiResults = gApiResults;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(logLines, gLogLines.load()) << "log lines after close_1";
    EXPECT_EQ(apiResults, gApiResults.load()) << "results after close_1";

    if (!kUnload) return;
    testlib::unloadLibrary(library);
    if (!heldElsewhere) {
        EXPECT_FALSE(testlib::isLoaded(kLibrary)) << "something pins the library after close_1";
    }
}

void rounds(int count, bool closeInCallback) {
    // The library loads the simulator beside it once; it stays loaded and starts no thread.
    // The system may start a thread of its own on first use and keep it (Wine's multimedia
    // timer thread once the timer resolution was raised), so the rounds after the first must
    // all end with the count the first ended with, and the first with at most one more.
    const int before = testlib::threadCount();
    // Another test of the same program may have loaded it for good (ctest runs each alone).
    const bool heldElsewhere = testlib::isLoaded(kLibrary);
    int baseline = -1;
    for (int round = 0; round < count; ++round) {
        int threads = -1;
        oneRound(round, baseline, round == 0 ? before + 1 : baseline, closeInCallback,
                 heldElsewhere, threads);
        if (::testing::Test::HasFatalFailure()) return;
        if (round == 0) {
            baseline = threads;
            EXPECT_LE(threads, before + 1) << "threads left by the first round";
        }
    }
}

TEST(LibraryUnload, TwentyRoundsFromTheMainThread) {
    HangGuard guard(240s);
    rounds(20, false);
}

TEST(LibraryUnload, TwentyRoundsFromAWorkerThread) {
    HangGuard guard(240s);
    std::thread worker([] { rounds(20, false); });
    worker.join();
}

// close_1 from inside a result callback runs on the library's own thread: it must not wait for
// itself (nor for threads that wait for the lock it holds). It returns, the threads end by
// themselves, and the application's own close_1 afterwards waits for them.
TEST(LibraryUnload, CloseFromInsideACallbackThenFromTheApplication) {
    HangGuard guard(120s);
    rounds(5, true);
}

}  // namespace
