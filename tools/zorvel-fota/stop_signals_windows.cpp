#include <windows.h>

#include <csignal>

#include "stop_signals.h"

namespace zfota {

namespace {
// Set once, before the handler is installed; the handler only reads it.
std::function<void(int)>& stopHandler() {
    static auto* handler = new std::function<void(int)>();
    return *handler;
}

// Windows runs the handler on a thread of its own for each event.
BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            stopHandler()(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stopHandler()(SIGTERM);
            return TRUE;
        default:
            return FALSE;
    }
}
}  // namespace

// Writes to a closed pipe fail with an error on Windows; nothing is blocked.
void blockStopSignals() {}

void watchStopSignals(std::function<void(int signal)> onStop) {
    stopHandler() = std::move(onStop);
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

}  // namespace zfota
