#include "command_result.h"

#include "console.h"
#include "library_session.h"
#include "run_record.h"

namespace zfota {

JsonWriter resultObject(const std::string& command, ExitCode code) {
    JsonWriter j;
    j.field("type", "result")
        .field("command", command)
        .field("ok", code == ExitCode::Ok)
        .field("exit_code", toInt(code));
    if (code != ExitCode::Ok) j.field("error", exitCodeName(code));
    // The device a result is about, for logs that keep results from several stations.
    const RunRecord& run = RunRecord::instance();
    if (!run.device.empty()) {
        const std::string serial = LibrarySession::instance().serial();
        j.field("device", run.device);
        // An empty serial is written as null, so a reader need not treat "" as a serial number.
        if (serial.empty())
            j.null("serial");
        else
            j.field("serial", serial);
    }
    return j;
}

int finishWithFailure(Console& console, const std::string& command, const Failure& failure,
                      JsonWriter* extra) {
    console.error(failure.message);
    RunRecord& run = RunRecord::instance();
    if (run.failure.empty()) run.failure = failure.message;
    if (console.json()) {
        JsonWriter j = extra ? *extra : resultObject(command, failure.code);
        j.field("message", failure.message);
        console.emit(j);
    }
    return toInt(failure.code);
}

}  // namespace zfota
