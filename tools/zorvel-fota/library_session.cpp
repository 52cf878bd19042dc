/*
 * Turns what the library reports through its callbacks and log lines into one queue of events for
 * the command's thread, and writes the session's log file. The callbacks and the signal watcher
 * put events in through push(), and next() hands them out or reports that a limit has passed. Log
 * lines are also searched for facts such as the serial number and the image digest. One mutex
 * guards the queue and these facts, another the log file, and onLog() takes them one after the
 * other. The console, the verbose flag and the overall limit must be set before open(), because
 * library threads and next() read them afterwards.
 */
#include "library_session.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "ZorvelHidCoreLib.h"
#include "ZorvelHidCoreLibCodes.h"
#include "console.h"
#include "stop_signals.h"
#include "tool_platform.h"

namespace zfota {

namespace {
// Local time with milliseconds. strftime has no field for fractions of a second, so they come from
// the same clock reading: 12345 ms since the epoch ends in ".345".
std::string timeStamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
    return out;
}

// compare() clamps the range to the length of s, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Once a first character is found a last one exists too, so the length cannot go below 1: "  80 "
// gives b = 2, e = 3 and the two characters "80".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The whole text must be one decimal number: "80" passes, while "80%", an empty text and an
// overflowing number fail and leave *out untouched. errno is cleared first because strtoll sets it
// only on an error.
bool parseInt(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

// The progress figure names the task type it belongs to; the tool shows it as a stage.
std::string stageOfTaskType(const std::string& name) {
    // A name that holds both ERASE and STATUS is no erase work; it falls through to the tests
    // below and ends as "other" unless one of them matches.
    if (name.find("ERASE") != std::string::npos && name.find("STATUS") == std::string::npos)
        return "erase";
    if (name.find("PROGRAM") != std::string::npos) return "program";
    if (name.find("INTEGRITY") != std::string::npos) return "verify";
    return "other";
}
}  // namespace

// The local static is built once even when several threads arrive together, which matters because
// library threads reach the session through here.
LibrarySession& LibrarySession::instance() {
    static LibrarySession session;
    return session;
}

// The steady clock does not jump when the system time is set. Event times, deadlines and the last
// activity all use it, so they can be compared directly.
int64_t LibrarySession::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void LibrarySession::blockSignals() { blockStopSignals(); }

void LibrarySession::startSignalWatcher() {
    // The watcher keeps its copy of the lambda after this function has returned, so the flag is
    // shared by pointer. exchange() answers false to the first signal and true to later ones.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    watchStopSignals([this, seen](int sig) {
        if (seen->exchange(true)) {
            // The user insists while the clean abandon is still running: leave at once.
            std::fputs("zorvel-fota: interrupted again, leaving at once\n", stderr);
            // No destructors or exit handlers run, so a lock held elsewhere cannot delay the end.
            // SIGINT (2) gives status 130, SIGTERM (15) gives 143.
            std::_Exit(128 + sig);
        }
        LibraryEvent e;
        e.kind = EventKind::Signal;
        e.signal = sig;
        push(std::move(e));
    });
}

bool LibrarySession::openLogFile(const std::string& path, const std::string& commandLine,
                                 std::string* error) {
    std::FILE* f = openFile(path, "a");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(mLogMutex);
    std::fprintf(f, "%s [zorvel-fota] log opened: %s\n", timeStamp().c_str(), commandLine.c_str());
    // Flushing here brings a full disk to light before the command starts. mLogFile is set only
    // after that, so a log that failed at its first line is never used.
    if (std::fflush(f) != 0 || std::ferror(f)) {
        *error = std::strerror(errno);
        std::fclose(f);
        return false;
    }
    mLogFile = f;
    return true;
}

// Each line is flushed, so it is already out when the process ends without the usual clean-up.
// Only the first error is kept, since later ones tend to follow from it; EIO stands in when errno
// is 0.
void LibrarySession::writeLogLocked(const std::string& line) {
    if (!mLogFile) return;
    std::fprintf(mLogFile, "%s\n", line.c_str());
    if ((std::fflush(mLogFile) != 0 || std::ferror(mLogFile)) && mLogErrno == 0)
        mLogErrno = errno ? errno : EIO;
}

void LibrarySession::logNote(const std::string& text) {
    std::lock_guard<std::mutex> lock(mLogMutex);
    writeLogLocked(timeStamp() + " [zorvel-fota] " + text);
}

int LibrarySession::closeLogFile(const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mLogMutex);
    // A second call writes nothing and repeats the stored result. Without a log that result is 0.
    if (!mLogFile) return mLogErrno;
    writeLogLocked(timeStamp() + " [zorvel-fota] " + outcome);
    if (std::fclose(mLogFile) != 0 && mLogErrno == 0) mLogErrno = errno ? errno : EIO;
    mLogFile = nullptr;
    return mLogErrno;
}

std::string LibrarySession::loadedImageSha256(int role) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoadedSha256[role != 0 ? 1 : 0];
}

std::string LibrarySession::serial() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSerial;
}

std::string LibrarySession::lastOpenRefusal() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenRefusal;
}

std::string LibrarySession::replayDivergence() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReplayDivergence;
}

// With 2.5 seconds at steady time 10000 the deadline is 12500. Zero or less stores 0, which next()
// and overallExpired() read as no limit.
void LibrarySession::setOverallTimeout(double seconds) {
    mOverallSeconds = seconds;
    mOverallDeadlineMs = seconds > 0 ? nowMs() + static_cast<int64_t>(seconds * 1000.0) : 0;
}

bool LibrarySession::overallExpired() const {
    return mOverallDeadlineMs > 0 && nowMs() >= mOverallDeadlineMs;
}

int64_t LibrarySession::lastActivityMs() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastActivityMs;
}

// The activity time is set first, so a caller that measures silence counts from the opening and
// not from zero. mOpen becomes true only on success; after a refusal close() would return at its
// guard, hence the direct close_1().
bool LibrarySession::open(uint16_t vendorId, uint16_t productId, const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLastActivityMs = nowMs();
    }
    registerSetLogEnqueueCallback(&LibrarySession::onLog);
    if (initialize(vendorId, productId, path.c_str()) != 1) {
        // A failed initialize keeps the half-made link until close_1.
        close_1();
        return false;
    }
    mOpen = true;
    registerUpdateApiResultCallback(&LibrarySession::onApiResult);
    return true;
}

void LibrarySession::selectTarget(uint8_t target) {
    setTargetDevice(target);
    registerUpdateResultCallback(&LibrarySession::onUpdateResult);
}

// Pending work is cleared while the link still exists. close() then resets mOpen, so a second call
// returns at the first line.
void LibrarySession::abandon() {
    if (!mOpen) return;
    clearResource();
    close();
}

void LibrarySession::close() {
    if (!mOpen) return;
    mOpen = false;
    close_1();
}

// Runs on library threads and on the signal watcher. The lock is released before the notify, so
// the woken thread need not wait for it.
void LibrarySession::push(LibraryEvent e) {
    e.atMs = nowMs();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLastActivityMs = e.atMs;
        mQueue.push_back(std::move(e));
    }
    mCv.notify_one();
}

// The event keeps its first atMs, so next() still judges it against the overall deadline by its
// real arrival. No notify is needed, as the caller is the thread that would be waiting.
void LibrarySession::pushFront(const LibraryEvent& e) {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_front(e);
}

// Both limits are checked anew after every wake-up, so a spurious one does no harm. A queued event
// wins over a passed untilMs; only the overall deadline can hold one back, and that event then
// stays in the queue.
LibraryEvent LibrarySession::next(int64_t untilMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        const int64_t now = nowMs();
        const bool overall = mOverallDeadlineMs > 0 && now >= mOverallDeadlineMs;
        // What came before the overall deadline is still handed out (the update may have ended
        // just in time); what came after it waits behind the timeout, so that a steady stream
        // of events can never hold the timeout back.
        if (!mQueue.empty() && !(overall && mQueue.front().atMs >= mOverallDeadlineMs)) {
            LibraryEvent e = std::move(mQueue.front());
            mQueue.pop_front();
            return e;
        }
        if (overall || (untilMs > 0 && now >= untilMs)) {
            LibraryEvent e;
            e.kind = EventKind::Expired;
            e.overallTimeout = overall;
            e.atMs = now;
            return e;
        }
        // Sleeps until the nearer limit: at 5000 with untilMs 5300 and a deadline of 5200 the wait
        // is 200 ms. Without an untilMs the loop looks again after a second at the latest.
        int64_t limit = untilMs > 0 ? untilMs : now + 1000;
        if (mOverallDeadlineMs > 0 && mOverallDeadlineMs < limit) limit = mOverallDeadlineMs;
        mCv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, limit - now)));
    }
}

// The first matching prefix decides. A known line whose number cannot be read returns early, so no
// half-filled hint reaches the queue.
void LibrarySession::parseHint(const std::string& message) {
    LibraryEvent e;
    e.kind = EventKind::Hint;
    if (startsWith(message, ZORVEL_LOG_OVERALL_PROGRESS)) {
        // "<task type>, <percent>" in the single-device flow, "<percent>, <task type>" for a pair.
        const std::string rest = message.substr(std::strlen(ZORVEL_LOG_OVERALL_PROGRESS));
        const auto comma = rest.find(',');
        if (comma == std::string::npos) return;
        const std::string a = trim(rest.substr(0, comma));
        const std::string b = trim(rest.substr(comma + 1));
        int64_t pct = 0;
        std::string name;
        // The part that parses as a number is the percent, whichever side it is on: "X_ERASE, 40"
        // and "40, X_ERASE" both give stage "erase" and 40.
        if (parseInt(b, &pct))
            name = a;
        else if (parseInt(a, &pct))
            name = b;
        else
            return;
        e.hint = HintKind::Progress;
        e.stage = stageOfTaskType(name);
        e.percent = static_cast<int>(pct);
    } else if (startsWith(message, ZORVEL_LOG_HISTORY_STATE) ||
               startsWith(message, ZORVEL_LOG_AGENT_HISTORY_STATE) ||
               startsWith(message, ZORVEL_LOG_PARTNER_HISTORY_STATE)) {
        e.hint = HintKind::HistoryState;
        e.role = startsWith(message, ZORVEL_LOG_AGENT_HISTORY_STATE)     ? 0
                 : startsWith(message, ZORVEL_LOG_PARTNER_HISTORY_STATE) ? 1
                                                                         : -1;
        // The state is what follows the first '='. Without one, find() gives npos, npos + 1 wraps
        // to 0, and the whole line fails to parse as a number.
        if (!parseInt(trim(message.substr(message.find('=') + 1)), &e.number)) return;
    } else if (startsWith(message, ZORVEL_LOG_PRODUCT_CATEGORY)) {
        e.hint = HintKind::ProductName;
        e.text = message.substr(std::strlen(ZORVEL_LOG_PRODUCT_CATEGORY));
    } else if (message.find(ZORVEL_LOG_PACKAGE_HEADER_DAMAGED) != std::string::npos) {
        e.hint = HintKind::PackageDamaged;
        e.text = message;
    } else if (startsWith(message, ZORVEL_LOG_FILE_PATH_NULL)) {
        e.hint = HintKind::FilePathNull;
    } else if (startsWith(message, ZORVEL_LOG_PING_STARTED)) {
        e.hint = HintKind::PingStarted;
    } else if (startsWith(message, ZORVEL_LOG_AGENT_IMAGE_TOO_LARGE)) {
        e.hint = HintKind::ImageTooLarge;
        e.role = 0;
    } else if (startsWith(message, ZORVEL_LOG_PARTNER_IMAGE_TOO_LARGE)) {
        e.hint = HintKind::ImageTooLarge;
        e.role = 1;
    } else {
        return;
    }
    push(std::move(e));
}

// Null pointers become empty texts before anything is compared. The line is logged first, then
// searched for facts, then offered to parseHint().
void LibrarySession::onLog(const char* tag, const char* message) {
    LibrarySession& s = instance();
    const std::string msg = message ? message : "";
    const char* t = tag ? tag : "";
    if (s.mLogFile || s.mVerbose) {
        const std::string line = timeStamp() + " [" + t + "] " + msg;
        std::lock_guard<std::mutex> lock(s.mLogMutex);
        s.writeLogLocked(line);
        if (s.mVerbose && s.mConsole) s.mConsole->logLine(line);
    }
    {
        std::lock_guard<std::mutex> lock(s.mMutex);
        s.mLastActivityMs = nowMs();
        // The simulator names what it refuses in a path; the HID backend what is not a device.
        if (std::strcmp(t, "SimDevice") == 0 ||
            (std::strcmp(t, "HidController") == 0 &&
             msg.find(" is not a hidraw device") != std::string::npos))
            s.mOpenRefusal = msg;
        // The replay logs only why it refuses a capture and where it first departs from it:
        // a failed open reports the one, a link lost after the open the other.
        if (std::strcmp(t, "HidReplay") == 0) {
            s.mOpenRefusal = msg;
            if (s.mReplayDivergence.empty()) s.mReplayDivergence = msg;
        }
        // "image loaded: agent 524288 bytes sha256=<hex>": what the device is sent.
        if (startsWith(msg, ZORVEL_LOG_IMAGE_LOADED)) {
            const auto at = msg.find("sha256=");
            if (at != std::string::npos)
                s.mLoadedSha256[startsWith(msg, ZORVEL_LOG_IMAGE_LOADED "partner") ? 1 : 0] =
                    msg.substr(at + 7);
        }
        // "serial[" has 7 characters and the closing bracket is one more, hence the 8: a line that
        // ends in "serial[AB12]" gives the 4 characters "AB12".
        static const char kSerial[] = "[UsbHidPhy] get [";
        if (std::strcmp(t, "HidController") == 0 && startsWith(msg, kSerial)) {
            const auto b = msg.find("serial[");
            if (b != std::string::npos && msg.back() == ']')
                s.mSerial = msg.substr(b + 7, msg.size() - b - 8);
        }
    }
    if (std::strcmp(t, "HidBackend") == 0 && startsWith(msg, "the simulator is not installed"))
        s.mSimulatorMissing = true;
    // Called after the block above has released mMutex: push() takes that mutex again, and it is
    // not recursive.
    s.parseHint(msg);
}

// The text is copied into the event, so the queue does not depend on the library's buffer once the
// callback returns.
void LibrarySession::onUpdateResult(int32_t status, int32_t code, const char* text) {
    LibraryEvent e;
    e.kind = EventKind::UpdateResult;
    e.status = status;
    e.code = code;
    e.text = text ? text : "";
    instance().push(std::move(e));
}

void LibrarySession::onApiResult(Result result) {
    LibraryEvent e;
    e.kind = EventKind::ApiResult;
    e.status = result.status;
    e.code = result.code;
    e.value1 = result.value1;
    e.value2 = result.value2;
    // The record's text is meant to be terminated; never read past its 512 bytes if it is not.
    e.text.assign(result.text, strnlen(result.text, sizeof result.text));
    instance().push(std::move(e));
}

}  // namespace zfota
