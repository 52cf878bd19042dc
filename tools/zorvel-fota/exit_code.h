#pragma once
// Exit statuses of zorvel-fota. They are part of the tool's interface (scripts test them) and are
// documented in --help and the man page; never renumber them.

namespace zfota {

enum class ExitCode : int {
    Ok = 0,
    Failure = 1,         // any failure not named below (link lost, device did not come back)
    BadInput = 2,        // bad arguments, unreadable or unusable file, image too large
    DeviceNotFound = 3,  // no device at the path / for the IDs, or the remote device is not linked
    Timeout = 4,         // --timeout expired, or the device stopped answering after retries
    Refused = 5,         // the device refused or cancelled, or the user declined
    VerifyFailed = 6,    // integrity or digest check failed, commit not confirmed
    CommitNotTaken = 7,  // the device read after the commit's reboot still waits with the image
    CommitUnknown = 8,   // the commit's outcome could not be told from what the device reported
    OutputLost = 74,     // results, the log or the report could not be written (full disk, …)
    Interrupted = 130,   // SIGINT; SIGTERM gives 143 (128 + signal)
};

inline int toInt(ExitCode c) { return static_cast<int>(c); }

// Short machine-readable name of an exit status, used in JSON results.
inline const char* exitCodeName(ExitCode c) {
    switch (c) {
        case ExitCode::Ok:
            return "ok";
        case ExitCode::Failure:
            return "failure";
        case ExitCode::BadInput:
            return "bad-input";
        case ExitCode::DeviceNotFound:
            return "device-not-found";
        case ExitCode::Timeout:
            return "timeout";
        case ExitCode::Refused:
            return "refused";
        case ExitCode::VerifyFailed:
            return "verify-failed";
        case ExitCode::CommitNotTaken:
            return "commit-not-taken";
        case ExitCode::CommitUnknown:
            return "commit-unknown";
        case ExitCode::OutputLost:
            return "output-lost";
        case ExitCode::Interrupted:
            return "interrupted";
    }
    return static_cast<int>(c) > 128 ? "interrupted" : "failure";
}

}  // namespace zfota
