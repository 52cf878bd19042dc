// zorvel-fota history: the rows of the station's database or of the line's server, newest first.

#include <nlohmann/json.hpp>

#include "command_result.h"
#include "console.h"
#include "history_postgres.h"
#include "history_recorder.h"
#include "history_row.h"
#include "history_sqlite.h"
#include "station_history.h"

namespace zfota {

namespace {

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// say "hi" becomes "say ""hi""". An empty string stays an empty field.
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// Counts bytes and never cuts: a longer text shifts the columns after it. The size test also keeps
// the unsigned subtraction from wrapping around.
std::string pad(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A row's columns as one CSV line: texts quoted where they need it, numbers as they are,
// nothing for NULL.
struct CsvFields {
    // Passed to visitHistoryColumns, which calls the member that fits each column, so the names
    // and signatures must match those of the other row visitors. Use a new object for each row.
    std::string line;
    // Needed because an empty line does not prove that nothing was added: after an empty first
    // field the second must still get its comma.
    bool first = true;
    void add(const std::string& field) {
        line += (first ? "" : ",") + field;
        first = false;
    }
    // NULL and empty text look the same in CSV, so the EmptyText argument is not used.
    void text(const char*, const std::string& v, EmptyText) { add(csvField(v)); }
    template <class N>
    void number(const char*, const N& v) {
        add(std::to_string(v));
    }
    void optionalNumber(const char*, const std::optional<int64_t>& v) {
        add(v ? std::to_string(*v) : std::string());
    }
};

}  // namespace

// The rows of the history that fit; false with the reason. With a server, what the station
// still keeps for it is sent first, so that the server's answer holds it.
bool queryHistory(const HistoryOptions& options, const HistoryFilter& filter,
                  std::vector<HistoryRow>& rows, std::string& why) {
    const std::string where = historyTarget(options);
    if (isPostgresUrl(where)) {
        auto server = PostgresHistory::open(where, why);
        if (!server) {
            why = "cannot use the history server " + redactedUrl(where) + ": " + why;
            return false;
        }
        // A station database that fails to open or send must not stop the query: the server can
        // still answer with what it holds. Its reason goes into a separate string so that it never
        // replaces the server's.
        std::string ignored;
        size_t sent = 0;
        if (auto local = SqliteHistory::open(defaultHistoryPath(), ignored))
            sendPendingRows(*local, *server, sent, ignored);
        if (server->query(filter, rows, why)) return true;
        why = "cannot read the history server " + redactedUrl(where) + ": " + why;
        return false;
    }
    auto store = SqliteHistory::open(where, why);
    if (!store) {
        why = "cannot use the history database " + historyName(where) + ": " + why +
              "; it was left as it is";
        return false;
    }
    if (store->query(filter, rows, why)) return true;
    why = "cannot read the history database " + historyName(where) + ": " + why;
    return false;
}

int runHistory(const HistoryOptions& options, const HistoryFilter& filter, bool csv,
               Console& console) {
    std::vector<HistoryRow> rows;
    std::string why;
    // Whatever stopped the query, the command exits with BadInput (2), and no row has been printed
    // by then.
    if (!queryHistory(options, filter, rows, why))
        return finishWithFailure(console, "history", {ExitCode::BadInput, why});
    // JSON wins if CSV is asked for as well. Each row is an object of its own, and the closing
    // result carries the count, so a reader can tell a complete listing from a broken one.
    if (console.json()) {
        for (const HistoryRow& r : rows) {
            nlohmann::json j = historyRowJson(r);
            j["type"] = "history";
            // The replace handler substitutes invalid UTF-8 in stored texts; with the default
            // handler dump would throw on it.
            console.emitJson(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        nlohmann::json result = {{"type", "result"},
                                 {"command", "history"},
                                 {"ok", true},
                                 {"exit_code", 0},
                                 {"rows", rows.size()}};
        console.emitJson(result.dump());
        return 0;
    }
    if (csv) {
        std::string header;
        // The header comes from historyColumns and the values from visitHistoryColumns, so both
        // must keep the same order. With no rows the header is still printed.
        for (const std::string& name : historyColumns().names)
            header += (header.empty() ? "" : ",") + name;
        console.line(header);
        for (const HistoryRow& r : rows) {
            CsvFields fields;
            visitHistoryColumns(r, fields);
            console.line(fields.line);
        }
        return 0;
    }
    if (rows.empty()) {
        console.line("No run in the history fits.");
        return 0;
    }
    console.line(pad("Started (UTC)", 20) + "  " + pad("Serial", 14) + "  " + pad("Command", 17) +
                 "  " + pad("Before", 9) + "  " + pad("After", 9) + "  " + pad("Image", 16) + "  " +
                 pad("Verdict", 11) + "  Station");
    for (const HistoryRow& r : rows)
        console.line(pad(r.startedAt.substr(0, 19), 20) + "  " + pad(orDash(r.serial), 14) + "  " +
                     pad(r.command, 17) + "  " + pad(orDash(r.versionBefore), 9) + "  " +
                     pad(orDash(r.versionAfter), 9) + "  " + pad(orDash(r.image), 16) + "  " +
                     pad(r.verdict + " (" + std::to_string(r.exitCode) + ")", 11) + "  " +
                     orDash(r.station));
    console.line(std::to_string(rows.size()) + " run" + (rows.size() == 1 ? "" : "s") + ".");
    return 0;
}

}  // namespace zfota
