#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_writer.h"

namespace zfota {

namespace {
bool stderrIsTerminal() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}
}  // namespace

int Console::sOutFd = STDOUT_FILENO;

void Console::claimStandardOutput(bool showLibraryOutput) {
    const int fd = ::dup(STDOUT_FILENO);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::fflush(stdout);
    // The library's few printf diagnostics ("open device_path : …") are log material: on
    // standard error with -v, otherwise dropped.
    const int sink = showLibraryOutput ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0 || ::dup2(sink, STDOUT_FILENO) < 0) {
        if (sink >= 0 && sink != STDERR_FILENO) ::close(sink);
        ::close(fd);
        return;
    }
    if (sink != STDERR_FILENO) ::close(sink);
    sOutFd = fd;
    // Line-buffered, so that with -v they stay in step with the tool's own lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

Console::Console(bool json, bool verbose)
    : mJson(json), mVerbose(verbose), mBar(!json && stderrIsTerminal()) {}

void Console::writeLocked(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return;  // a closed pipe: nothing sensible left to do with the output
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
    writeLocked(sOutFd, text + "\n");
    if (!mLastBar.empty() && mBar) {
        writeLocked(STDERR_FILENO, mLastBar);
        mBarShown = true;
    }
}

void Console::emit(const JsonWriter& object) {
    if (!mJson) return;
    std::lock_guard<std::mutex> lock(mMutex);
    writeLocked(sOutFd, object.str() + "\n");
}

void Console::emitRaw(const std::string& objectLine) {
    if (!mJson) return;
    std::lock_guard<std::mutex> lock(mMutex);
    writeLocked(sOutFd, objectLine + "\n");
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
    mLastBar = "\r" + text + "\033[K";
    writeLocked(STDERR_FILENO, mLastBar);
    mBarShown = true;
}

void Console::endBar() {
    if (!mBar) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBarShown) writeLocked(STDERR_FILENO, "\n");
    mBarShown = false;
    mLastBar.clear();
}

}  // namespace zfota
