// The Windows build has no SQLite or libpq: it keeps no history and serves no dashboard.

#include "command_result.h"
#include "console.h"
#include "station_history.h"

namespace zfota {

namespace {
// The shared ending of both unavailable commands: the caller's command name goes into the message
// and the result, and the exit code is that of bad input.
int notAvailable(Console& console, const std::string& command) {
    return finishWithFailure(
        console, command,
        {ExitCode::BadInput,
         "`" + command +
             "` is not available in this build (the history and the dashboard are "
             "built on Linux only)"});
}
}  // namespace

bool historyAvailable() { return false; }

// Warns only when a history destination is set and history is not off; otherwise it stays silent,
// so ordinary runs are not cluttered. The row itself is ignored.
void recordRunHistory(const HistoryOptions& options, const HistoryRow&, Console& console) {
    if (!options.off && !options.where.empty())
        console.warning("history: --history is not available in this build; no row was kept");
}

int runHistory(const HistoryOptions&, const HistoryFilter&, bool, Console& console) {
    return notAvailable(console, "history");
}

int runServe(const CommonOptions&, const HistoryOptions&, const ServeOptions&, Console& console) {
    return notAvailable(console, "serve");
}

}  // namespace zfota
