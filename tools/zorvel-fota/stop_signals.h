#pragma once
// The tool's stop requests (Ctrl-C, a request to terminate), taken off the threads that do the
// work: stop_signals_posix.cpp (SIGINT and SIGTERM blocked everywhere and taken with sigwait)
// and stop_signals_windows.cpp (the console control handler).

#include <functional>

namespace zfota {

// Called first thing in main, before any thread starts. POSIX: blocks SIGINT and SIGTERM, so that
// every later thread (the library's included) inherits the mask, and ignores SIGPIPE, so that a
// closed pipe on stdout (`zorvel-fota list | head`) ends in a write error, not a kill.
void blockStopSignals();
// Calls onStop(SIGINT) for each Ctrl-C (or Ctrl-Break) and onStop(SIGTERM) for each request to
// terminate (a closed console window on Windows), on a thread that is not one of the caller's.
void watchStopSignals(std::function<void(int signal)> onStop);

}  // namespace zfota
