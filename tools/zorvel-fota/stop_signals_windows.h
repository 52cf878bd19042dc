#pragma once
// The console control handling of stop_signals_windows.cpp, for the other Windows files of the
// tool and for its tests.

#include <windows.h>

namespace zfota {

// What the console runs on a thread of its own for each control event: Ctrl-C and Ctrl-Break
// reach the stop handler as SIGINT; a closed console window, a logoff or a shutdown as SIGTERM,
// and then the handler does not return until the process has ended (see holdUntilProcessEnds).
BOOL WINAPI consoleControlHandler(DWORD event);

// For the close, logoff and shutdown events: the system ends the process as soon as the handler
// returns (and at the latest after its own limit, about 5 s for a closed window), so the handler
// holds the event until the tool's clean abandon has ended the process itself.
void holdUntilProcessEnds();

// Whether the event is one after which the system ends the process.
inline bool endsTheProcess(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

}  // namespace zfota
