/*
 * Writes results and diagnostics to the two standard streams under one mutex and keeps a progress
 * bar on the current terminal line. Methods that write take the lock and then call the Locked
 * helpers, which expect it to be held. mLastBar and mBarShown are the shared state: text that goes
 * above the bar first clears it, is written, and then has the remembered bar drawn again.
 */
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_writer.h"
#include "tool_platform.h"

namespace zfota {

Console::Console(bool json, bool verbose)
    : mJson(json), mVerbose(verbose), mBar(stderrRedrawsLines()) {}

int Console::terminalColumns() const {
    const int columns = stderrColumns();
    return columns > 0 ? columns : 80;
}

void Console::writeLocked(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        // A signal may interrupt the write before a byte is out; that is no failure, and the loop
        // tries again from off.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Lost results are a failure of the command (reported at its end); a lost note on
            // standard error has nowhere to be reported.
            if (fd == STDOUT_FILENO && mOutputErrno == 0) mOutputErrno = n < 0 ? errno : EIO;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

void Console::clearBarLocked() {
    if (!mBarShown) return;
    writeLocked(STDERR_FILENO, "\r\033[K");
    mBarShown = false;
}

void Console::line(const std::string& text) {
    if (mJson) return;
    std::lock_guard<std::mutex> lock(mMutex);
    clearBarLocked();
    writeLocked(STDOUT_FILENO, text + "\n");
    if (!mLastBar.empty() && mBar) {
        writeLocked(STDERR_FILENO, mLastBar);
        mBarShown = true;
    }
}

void Console::emit(const JsonWriter& object) {
    static const std::string kPhase = "{\"type\":\"phase\",\"phase\":\"";
    // The observer is told of a phase in human mode too, and before the lock is taken, so it may
    // call Console itself. The match is on the serialised prefix, so type and phase must be the
    // first two fields: {"type":"phase","phase":"erase"} passes on erase.
    if (mPhaseObserver) {
        const std::string text = object.str();
        if (text.compare(0, kPhase.size(), kPhase) == 0)
            mPhaseObserver(
                text.substr(kPhase.size(), text.find('"', kPhase.size()) - kPhase.size()));
    }
    if (!mJson) return;
    std::lock_guard<std::mutex> lock(mMutex);
    writeLocked(STDOUT_FILENO, object.str() + "\n");
}

void Console::emitJson(const std::string& object) {
    if (!mJson) return;
    std::lock_guard<std::mutex> lock(mMutex);
    writeLocked(STDOUT_FILENO, object + "\n");
}

void Console::lineAboveBarLocked(const std::string& line) {
    clearBarLocked();
    writeLocked(STDERR_FILENO, line + "\n");
    if (!mLastBar.empty() && mBar) {
        writeLocked(STDERR_FILENO, mLastBar);
        mBarShown = true;
    }
}

void Console::note(const std::string& text) {
    if (mJson) return;
    std::lock_guard<std::mutex> lock(mMutex);
    lineAboveBarLocked(text);
}

void Console::error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    clearBarLocked();
    // Forgetting the bar keeps later notes from drawing it again below the error.
    mLastBar.clear();
    writeLocked(STDERR_FILENO, "zorvel-fota: error: " + text + "\n");
}

void Console::warning(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    lineAboveBarLocked("zorvel-fota: warning: " + text);
}

void Console::logLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    lineAboveBarLocked(text);
}

void Console::bar(const std::string& text) {
    if (!mBar) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // The trailing ESC[K removes what a longer earlier text left on the line.
    mLastBar = "\r" + text + "\033[K";
    writeLocked(STDERR_FILENO, mLastBar);
    mBarShown = true;
}

void Console::endBar() {
    if (!mBar) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // A bar that was already cleared has no line to end, so no empty line is printed.
    if (mBarShown) writeLocked(STDERR_FILENO, "\n");
    mBarShown = false;
    mLastBar.clear();
}

}  // namespace zfota
