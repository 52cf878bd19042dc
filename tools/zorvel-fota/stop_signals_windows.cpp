#include "stop_signals_windows.h"

#include <csignal>

#include "stop_signals.h"

namespace zfota {

namespace {
// Set once, before the handler is installed; the handler only reads it.
std::function<void(int)>& stopHandler() {
    static auto* handler = new std::function<void(int)>();
    return *handler;
}
}  // namespace

void holdUntilProcessEnds() {
    // Longer than any limit of the system: it ends the process first, or the tool does.
    Sleep(60 * 1000);
}

BOOL WINAPI consoleControlHandler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            stopHandler()(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stopHandler()(SIGTERM);
            holdUntilProcessEnds();
            return TRUE;
        default:
            return FALSE;
    }
}

// Writes to a closed pipe fail with an error on Windows; nothing is blocked.
void blockStopSignals() {}

void watchStopSignals(std::function<void(int signal)> onStop) {
    stopHandler() = std::move(onStop);
    SetConsoleCtrlHandler(&consoleControlHandler, TRUE);
}

}  // namespace zfota
