// Where a finished run's history row goes, and how rows kept on the station reach a server.

#include "history_recorder.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "console.h"
#include "history_postgres.h"
#include "history_row.h"
#include "history_sqlite.h"
#include "libLinker/hidraw_usb_port.h"
#include "station_history.h"

namespace zfota {

namespace {

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The last resort when no database takes the row: one JSON line beside the database, which
// `history` does not read but a person can (and nothing of the run is lost).
bool keepAside(const std::string& dbPath, const HistoryRow& row, std::string& where) {
    where = (dbPath.empty() ? std::string("zorvel-fota-history") : dbPath) + ".unsaved.jsonl";
    std::FILE* f = std::fopen(where.c_str(), "a");
    if (!f) return false;
    const std::string line =
        historyRowJson(row).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fclose(f) == 0 && ok;
}

// Each column of a row under its name; null where the store keeps NULL.
struct JsonFields {
    nlohmann::json out = nlohmann::json::object();
    void text(const char* name, const std::string& v, EmptyText empty) {
        out[name] = v.empty() && empty == EmptyText::Null ? nlohmann::json() : nlohmann::json(v);
    }
    template <class N>
    void number(const char* name, const N& v) {
        out[name] = v;
    }
    void optionalNumber(const char* name, const std::optional<int64_t>& v) {
        out[name] = v ? nlohmann::json(*v) : nlohmann::json();
    }
};

}  // namespace

std::string historyTarget(const HistoryOptions& options) {
    if (!options.where.empty()) return options.where;
    if (const char* env = std::getenv("ZORVEL_FOTA_HISTORY"); env && *env) return env;
    return defaultHistoryPath();
}

std::string historyName(const std::string& where) {
    return isPostgresUrl(where) ? redactedUrl(where) : "'" + where + "'";
}

nlohmann::json historyRowJson(const HistoryRow& r) {
    using nlohmann::json;
    JsonFields fields;
    visitHistoryColumns(r, fields);
    // The stages are a JSON object of their own.
    json stages = json::parse(r.stages, nullptr, false);
    if (stages.is_discarded()) stages = json::object();
    fields.out["stages"] = stages;
    return fields.out;
}

bool sendPendingRows(SqliteHistory& local, HistoryStore& server, size_t& sent, std::string& why) {
    sent = 0;
    for (;;) {
        std::vector<HistoryRow> rows;
        if (!local.pending(rows, why)) return false;
        if (rows.empty()) return true;
        // The server keeps a run id once: rows sent again after a lost answer stay single.
        if (!server.append(rows, why)) return false;
        std::vector<std::string> ids;
        ids.reserve(rows.size());
        for (const HistoryRow& r : rows) ids.push_back(r.runId);
        if (!local.markSent(ids, why)) return false;
        sent += rows.size();
    }
}

std::string usbPortOf(const std::string& path) { return zorvel::usbPortOfHidraw(path); }

bool historyAvailable() { return true; }

void recordRunHistory(const HistoryOptions& options, const HistoryRow& given, Console& console) {
    if (options.off) return;
    HistoryRow row = given;
    row.station = hostName();
    if (row.device.rfind("/dev/", 0) == 0) row.usbPort = usbPortOf(row.device);
    const std::string where = historyTarget(options);
    std::string why;
    const auto warn = [&](const std::string& text) { console.warning("history: " + text); };

    if (!isPostgresUrl(where)) {
        auto store = SqliteHistory::open(where, why);
        if (store && store->append({row}, why)) return;
        std::string aside;
        const std::string problem = "the history database " + historyName(where) +
                                    " cannot be used (" + why + "); it was left as it is";
        if (keepAside(where, row, aside))
            warn(problem + ", and this run's row was written to '" + aside + "'");
        else
            warn(problem + ", and this run's row could not be kept either");
        return;
    }
    // A line's server: the row is kept on the station first, then everything the station holds
    // for the server is sent; what the server did not take waits for a later run.
    const std::string localPath = defaultHistoryPath();
    auto local = SqliteHistory::open(localPath, why);
    if (!local) {
        const std::string localProblem = why;
        auto server = PostgresHistory::open(where, why);
        if (server && server->append({row}, why)) {
            warn("the station's database '" + localPath + "' cannot be used (" + localProblem +
                 "); the row went straight to the server");
            return;
        }
        std::string aside;
        const bool kept = keepAside(localPath, row, aside);
        warn("neither the server " + redactedUrl(where) + " (" + why + ") nor the station's " +
             "database '" + localPath + "' (" + localProblem + ") took the row; " +
             (kept ? "it was written to '" + aside + "'" : "it could not be kept either"));
        return;
    }
    if (!local->appendPending({row}, why)) {
        std::string aside;
        const bool kept = keepAside(localPath, row, aside);
        warn("the station's database '" + localPath + "' cannot take the row (" + why + "); " +
             (kept ? "it was written to '" + aside + "'" : "it could not be kept either"));
        return;
    }
    auto server = PostgresHistory::open(where, why);
    size_t sent = 0;
    if (!server || !sendPendingRows(*local, *server, sent, why))
        warn("the history server " + redactedUrl(where) + " cannot take the row (" + why +
             "): it is kept in '" + localPath + "' and sent with a later run");
}

}  // namespace zfota
