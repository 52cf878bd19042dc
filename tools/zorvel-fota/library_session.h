#pragma once
// The tool's one link to the shared library. The library's callbacks are plain function pointers
// without a user argument, so the session is a process-wide object: the callbacks only queue what
// they receive (they run on library threads while library locks are held, and must return fast),
// and the command's thread takes the events in order with next().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "ZorvelHidCoreLib.h"
#include "library_event.h"

namespace zfota {

class Console;

class LibrarySession {
  public:
    static LibrarySession& instance();

    // Blocks SIGINT and SIGTERM in the calling thread; called first thing in main, so every thread
    // started later (the library's included) inherits the mask and only the watcher takes them.
    static void blockSignals();
    // Starts the thread that turns the first signal into an event; a second one ends the process.
    void startSignalWatcher();

    void setConsole(Console* console) { mConsole = console; }
    // Every library log line goes, time-stamped, to path (appended), after a line with the
    // command line. False with a reason on error (the header line could not be written).
    bool openLogFile(const std::string& path, const std::string& commandLine, std::string* error);
    // Writes the outcome line and closes the log; the errno of the first failed log write, or 0.
    int closeLogFile(const std::string& outcome);
    // A line of the tool's own in the log file (the device opened, …); ignored without a log.
    void logNote(const std::string& text);
    // The last reason the library gave for refusing a device path (a simulated device's knobs or
    // store file, a path that is not a hidraw node), or empty.
    std::string lastOpenRefusal() const;
    // How a replay: device first departed from its recording (the replay's own line), or empty.
    std::string replayDivergence() const;
    // The serial number the library read from the open device, or empty.
    std::string serial() const;
    // SHA-256 (hex) of the image the library read for role 0 (agent or single device) or 1
    // (partner), from its log line; empty until it has read one.
    std::string loadedImageSha256(int role) const;
    void setVerbose(bool verbose) { mVerbose = verbose; }
    // Overall bound of the command, in seconds from now; 0 means none.
    void setOverallTimeout(double seconds);

    // initialize() and the API-result callback; the log callback is registered before, so the
    // product-category query that initialize starts is seen even if its result came too early.
    bool open(uint16_t vendorId, uint16_t productId, const std::string& path);
    // setTargetDevice and, after it (it replaces the update controls), the update-result callback.
    void selectTarget(uint8_t target);
    // Abandons pending work (clearResource) and closes the link; safe to call twice.
    void abandon();
    void close();
    bool isOpen() const { return mOpen; }
    // The library said that "sim:" paths cannot be opened because the simulator is missing.
    bool simulatorMissing() const { return mSimulatorMissing.load(); }

    // The next event; an Expired event when untilMs (steady clock) or the overall deadline comes
    // first. untilMs <= 0 waits without a limit of its own.
    LibraryEvent next(int64_t untilMs);
    // Puts back an event so that the next call of next() returns it first.
    void pushFront(const LibraryEvent& e);
    bool overallExpired() const;
    double overallTimeoutSeconds() const { return mOverallSeconds; }
    // Steady time of the last callback or log line: the library is alive while this moves.
    int64_t lastActivityMs() const;

    static int64_t nowMs();
    // The log callback the session registers itself; for exports used without a link.
    static void logCallback(const char* tag, const char* message) { onLog(tag, message); }

  private:
    LibrarySession() = default;
    static void onLog(const char* tag, const char* message);
    static void onUpdateResult(int32_t status, int32_t code, const char* text);
    static void onApiResult(Result result);
    void push(LibraryEvent e);
    void parseHint(const std::string& message);
    void writeLogLocked(const std::string& line);  // mLogMutex held

    mutable std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<LibraryEvent> mQueue;
    int64_t mLastActivityMs = 0;

    std::mutex mLogMutex;
    std::FILE* mLogFile = nullptr;
    int mLogErrno = 0;
    std::string mOpenRefusal;
    std::string mReplayDivergence;
    std::string mSerial;
    std::string mLoadedSha256[2];
    bool mVerbose = false;
    Console* mConsole = nullptr;

    double mOverallSeconds = 0;
    int64_t mOverallDeadlineMs = 0;
    bool mOpen = false;
    std::atomic<bool> mSimulatorMissing{false};
};

}  // namespace zfota
