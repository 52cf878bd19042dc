#pragma once
// The station's history and its dashboard: the commands `history` and `serve`, and the row each
// update, commit and partition programming leaves. Built on Linux (history_recorder.cpp,
// history_command.cpp, serve_command.cpp); the Windows build says they are not available
// (station_history_windows.cpp).

#include <string>

#include "history_store.h"
#include "tool_options.h"

namespace zfota {

class Console;

// Where the history goes: --history (a file or a postgresql:// URL), else ZORVEL_FOTA_HISTORY,
// else the station's default file; off with --no-history.
struct HistoryOptions {
    std::string where;
    bool off = false;
};

struct ServeOptions {
    std::string listen = "127.0.0.1:8080";
    std::string imagesDir;
    std::string token;
    std::string tokenFile;
    std::string simTray;
};

// True when this build keeps a history.
bool historyAvailable();
// Stores the finished run's row. Never fails the run and never waits long for a server: a
// problem is one warning ("history: …"), and the row is then kept on the station.
void recordRunHistory(const HistoryOptions& options, const HistoryRow& row, Console& console);
int runHistory(const HistoryOptions& options, const HistoryFilter& filter, bool csv,
               Console& console);
int runServe(const CommonOptions& common, const HistoryOptions& history, const ServeOptions& serve,
             Console& console);

}  // namespace zfota
