#include "reconnect_wait.h"

#include <algorithm>

#include "console.h"
#include "library_session.h"
#include "progress_meter.h"

namespace zfota {

ReconnectWait::ReconnectWait(Console& console, bool behindDongle)
    : mConsole(console), mLimitSeconds(limitSeconds(behindDongle)) {}

void ReconnectWait::start() {
    mStartMs = LibrarySession::nowMs();
    mActive = true;
    tick();
}

int64_t ReconnectWait::nextTickMs() const {
    if (!mActive) return 0;
    const int64_t now = LibrarySession::nowMs();
    return now + 1000 - (now - mStartMs) % 1000;
}

void ReconnectWait::tick() {
    if (!mActive || !mConsole.barOnTerminal()) return;
    const int waited = static_cast<int>((LibrarySession::nowMs() - mStartMs) / 1000);
    const int percent = std::min(100, waited * 100 / mLimitSeconds);
    const int left = std::max(0, mLimitSeconds - waited);
    mConsole.bar(ProgressMeter::barLine(
        "restart", percent,
        std::to_string(waited) + " s of at most " + std::to_string(mLimitSeconds) + " s, " +
            std::to_string(left) + " s left",
        mConsole.terminalColumns()));
}

std::string ReconnectWait::sinceText() const {
    if (!mActive) return {};
    const int waited = static_cast<int>((LibrarySession::nowMs() - mStartMs) / 1000);
    return " (" + std::to_string(waited) + " s of at most " + std::to_string(mLimitSeconds) +
           " s)";
}

void ReconnectWait::end() {
    if (!mActive) return;
    mActive = false;
    mConsole.endBar();
}

}  // namespace zfota
