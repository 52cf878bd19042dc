#pragma once
// A failure of a command: the exit status and the one line that says what failed and what to do.

#include <optional>
#include <string>

#include "exit_code.h"

namespace zfota {

struct LibraryEvent;

struct Failure {
    ExitCode code = ExitCode::Failure;
    std::string message;
    // The whole command is over (Ctrl-C, --timeout, a silent library): the work was abandoned.
    bool abandoned = false;
};

// The parts of a retry-exhausted report, whose text reads "<task type>-><command>:<code> timeout".
struct RetryFailureText {
    std::string taskType;
    std::string command;
    std::string reason;  // the result-code text of the last refused answer, or RESPONSE_TIMEOUT
};
std::optional<RetryFailureText> parseRetryFailure(const std::string& text);
// With -v, failure messages also name the library's command and task type.
void setInternalNamesInFailures(bool on);

// Interprets a library report as a failure of the running work, or nothing when the report is
// progress, a notification or a success. `linkLossExpected` is set while the device reboots.
std::optional<Failure> classifyReport(const LibraryEvent& e, bool linkLossExpected);

// The failure for an overall --timeout or a Ctrl-C while `doing` (e.g. "the transfer at 40%").
Failure timeoutFailure(double seconds, const std::string& doing, bool resumable);
Failure signalFailure(int signal, const std::string& doing, bool resumable);

}  // namespace zfota
