/*
 * Counts the seconds of a device's restart against a limit fixed at construction. start() notes
 * the steady time and draws at once; after that the caller redraws with tick() when nextTickMs()
 * falls due, until end() closes the line. Outside a wait, tick() and end() do nothing and the
 * queries return 0 or an empty text.
 */
#include "reconnect_wait.h"

#include <algorithm>

#include "console.h"
#include "library_session.h"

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
    // Due on whole seconds since the start, so late calls do not add up: started at 1000 and asked
    // at 3400, it gives 3400 + 1000 - 400 = 4000.
    return now + 1000 - (now - mStartMs) % 1000;
}

void ReconnectWait::tick() {
    if (!mActive || !mConsole.barOnTerminal()) return;
    const int waited = static_cast<int>((LibrarySession::nowMs() - mStartMs) / 1000);
    // Held at 0 when the wait runs past the limit.
    const int left = std::max(0, mLimitSeconds - waited);
    // The figures first; the "left" part only where the terminal has room for it.
    const size_t usable = static_cast<size_t>(std::max(mConsole.terminalColumns() - 1, 8));
    std::string line = "restart  " + std::to_string(waited) + " s of at most " +
                       std::to_string(mLimitSeconds) + " s";
    const std::string more = ", " + std::to_string(left) + " s left";
    if (line.size() + more.size() <= usable) line += more;
    mConsole.bar(line.substr(0, usable));
}

std::string ReconnectWait::sinceText() const {
    if (!mActive) return {};
    const int waited = static_cast<int>((LibrarySession::nowMs() - mStartMs) / 1000);
    return " (" + std::to_string(waited) + " s of at most " + std::to_string(mLimitSeconds) + " s)";
}

void ReconnectWait::end() {
    if (!mActive) return;
    mActive = false;
    mConsole.endBar();
}

}  // namespace zfota
