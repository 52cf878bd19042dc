/*
 * Keeps run rows in a PostgreSQL table and reads them back through libpq. PostgresHistory::open
 * connects and brings the schema up to date before it hands out the object, so append and query
 * can rely on the table. Both build their SQL from historyColumns and move values with
 * visitHistoryColumns, using RowParameters on the way in and RowReader on the way out, so the
 * column order must agree everywhere. The methods share one connection, which also carries the
 * open transaction. Errors come back as false or null with a one-line reason.
 */
#include "history_postgres.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <deque>

#include "history_row.h"

namespace zfota {

namespace {

// migrations[n] takes the server's schema from version n to n + 1. Times are kept as the same
// UTC text as on the stations, so that filters compare alike on both stores.
const char* const kMigrations[] = {
    "CREATE TABLE zorvel_fota_runs (run_id TEXT PRIMARY KEY, started_at TEXT NOT NULL, "
    "ended_at TEXT NOT NULL, command TEXT NOT NULL, serial TEXT, device TEXT, usb_port TEXT, "
    "product TEXT, target TEXT, version_before TEXT, version_after TEXT, "
    "partner_version_before TEXT, partner_version_after TEXT, image TEXT, image_sha256 TEXT, "
    "partner_image TEXT, partner_image_sha256 TEXT, bytes_sent BIGINT, bytes_kept BIGINT, "
    "stages TEXT, verdict TEXT NOT NULL, exit_code INTEGER NOT NULL, exit_class TEXT, "
    "reason TEXT, station TEXT, tool_version TEXT, library_version TEXT);"
    "CREATE INDEX zorvel_fota_runs_by_time ON zorvel_fota_runs (started_at);"
    "CREATE INDEX zorvel_fota_runs_by_serial ON zorvel_fota_runs (serial, started_at)",
    // The stations' schema gained a column for rows kept for the server; the server's did not
    // change.
    "SELECT 1",
};
// migrate indexes the array up to kHistorySchemaVersion - 1, so raising the version without adding
// an entry must not build.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kHistorySchemaVersion,
              "one migration per schema version");

// A libpq message on one line, without its trailing newline.
std::string oneLine(const char* text) {
    // A null text becomes an empty string. A run of newlines and tabs shrinks to one space and a
    // leading one vanishes: "ERROR:\n\tx" becomes "ERROR: x".
    std::string s = text ? text : "";
    std::string out;
    for (const char c : s) {
        if (c != '\n' && c != '\t')
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Owns one result and clears it on every way out, early returns included. Copying is disabled
// because two owners would clear the same result twice.
class PgResult {
  public:
    explicit PgResult(PGresult* r) : mResult(r) {}
    ~PgResult() { PQclear(mResult); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PGresult* get() const { return mResult; }
    // A null result counts as a failure too, since PQresultStatus reports a fatal error for it.
    bool ok() const {
        const ExecStatusType s = PQresultStatus(mResult);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    std::string error() const { return oneLine(PQresultErrorMessage(mResult)); }

  private:
    PGresult* mResult;
};

// A row's values as the insert's text parameters: numbers written out, nullptr for NULL.
struct RowParameters {
    // A deque and not a vector: values keeps pointers into these strings, and a growing vector
    // would move them and leave the pointers dangling.
    std::deque<std::string> numbers;  // the texts of the numbers (stable addresses)
    std::vector<const char*> values;
    void text(const char*, const std::string& v, EmptyText empty) {
        // The pointer is borrowed from the row, which therefore has to outlive the PQexecParams
        // call.
        values.push_back(v.empty() && empty == EmptyText::Null ? nullptr : v.c_str());
    }
    template <class N>
    void number(const char*, const N& v) {
        values.push_back(numbers.emplace_back(std::to_string(v)).c_str());
    }
    void optionalNumber(const char*, const std::optional<int64_t>& v) {
        values.push_back(v ? numbers.emplace_back(std::to_string(*v)).c_str() : nullptr);
    }
};

// Reads row t of a select of historyColumns().
struct RowReader {
    const PGresult* result;
    int t;
    // The next column to read. Each visited column must advance it exactly once, or all later
    // fields shift.
    int i = 0;
    // libpq returns an empty string for NULL, so a text stored as NULL reads back as empty, the
    // reverse of what RowParameters does.
    void text(const char*, std::string& v, EmptyText) { v = PQgetvalue(result, t, i++); }
    template <class N>
    void number(const char*, N& v) {
        v = static_cast<N>(std::atoll(PQgetvalue(result, t, i++)));
    }
    void optionalNumber(const char*, std::optional<int64_t>& v) {
        // Without the NULL test, atoll on the empty text would turn a missing number into 0.
        if (!PQgetisnull(result, t, i)) v = std::atoll(PQgetvalue(result, t, i));
        ++i;
    }
};

}  // namespace

std::unique_ptr<PostgresHistory> PostgresHistory::open(const std::string& url, std::string& why) {
    // A station must not wait long for a server that does not answer, or answers and then
    // stalls (a lock another station holds): the URL may say otherwise.
    const char* keywords[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
    // Paired by position with the keywords: 3 seconds to connect, 10000 ms for a statement and
    // 5000 ms for a lock.
    const char* values[] = {"3", "-c statement_timeout=10000 -c lock_timeout=5000", "zorvel-fota",
                            url.c_str(), nullptr};
    // The 1 makes libpq expand dbname as a connection string. It stands last because later
    // settings override earlier ones, which is how the URL can replace these defaults.
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (!conn) {
        why = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        // A failed connection still has an object to free, and the message belongs to it, so it is
        // copied before PQfinish.
        why = oneLine(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    // The constructor is private, out of reach of make_unique. From here on the destructor closes
    // the connection, also when migrate fails.
    std::unique_ptr<PostgresHistory> store(new PostgresHistory(conn));
    if (!store->migrate(why)) return nullptr;
    return store;
}

PostgresHistory::~PostgresHistory() { PQfinish(mConn); }

std::string PostgresHistory::error() const { return oneLine(PQerrorMessage(mConn)); }

// The text may hold several statements, as the first migration does; PQexec stops at the first
// that fails and returns its error. It takes no parameters, so values from rows or filters do not
// belong here.
bool PostgresHistory::command(const char* sql, std::string& why) {
    PgResult r(PQexec(mConn, sql));
    if (r.ok()) return true;
    why = r.error();
    return false;
}

bool PostgresHistory::migrate(std::string& why) {
    // One station migrates at a time (an advisory lock of the transaction); the others then see
    // the current version.
    if (!command("BEGIN", why)) return false;
    // Always returns false so that callers can return it directly, and discards its own error so
    // that why keeps the first one.
    const auto rollback = [&] {
        std::string ignored;
        command("ROLLBACK", ignored);
        return false;
    };
    // The lock comes before the table is created, because two stations doing that at once could
    // collide even with IF NOT EXISTS. It is released when the transaction ends, either way.
    if (!command("SELECT pg_advisory_xact_lock(7305114)", why) ||
        !command("CREATE TABLE IF NOT EXISTS zorvel_fota_schema (version INTEGER NOT NULL)", why))
        return rollback();
    int version = 0;
    {
        PgResult r(PQexec(mConn, "SELECT max(version) FROM zorvel_fota_schema"));
        if (!r.ok()) {
            why = r.error();
            return rollback();
        }
        // max over an empty table gives one row holding NULL, so a new server stays at version 0.
        if (PQntuples(r.get()) == 1 && !PQgetisnull(r.get(), 0, 0))
            version = std::atoi(PQgetvalue(r.get(), 0, 0));
    }
    if (version > kHistorySchemaVersion) {
        why = "the server's history schema version " + std::to_string(version) +
              " is newer than this tool's (" + std::to_string(kHistorySchemaVersion) +
              "): use a newer zorvel-fota";
        return rollback();
    }
    // With two migrations, a new server runs entries 0 and 1, one at version 1 runs only entry 1,
    // and a current one runs none. Table changes are transactional in PostgreSQL, so a failure
    // undoes the earlier steps as well.
    for (int v = version; v < kHistorySchemaVersion; ++v)
        if (!command(kMigrations[v], why)) return rollback();
    if (version != kHistorySchemaVersion) {
        const std::string set =
            "DELETE FROM zorvel_fota_schema; INSERT INTO zorvel_fota_schema VALUES (" +
            std::to_string(kHistorySchemaVersion) + ")";
        if (!command(set.c_str(), why)) return rollback();
    }
    return command("COMMIT", why) || rollback();
}

// Stores all rows or none: sendPendingRows marks a batch as sent only after success, so a failure
// must not leave part of it committed.
bool PostgresHistory::append(const std::vector<HistoryRow>& rows, std::string& why) {
    if (rows.empty()) return true;
    if (!command("BEGIN", why)) return false;
    const HistoryColumns& columns = historyColumns();
    std::string sql = "INSERT INTO zorvel_fota_runs (" + columns.list + ") VALUES (";
    // Writes numbered placeholders; three columns would give "$1,$2,$3".
    for (int i = 1; i <= columns.count; ++i)
        sql += "$" + std::to_string(i) + (i < columns.count ? "," : "");
    // A run id already stored is skipped without an error, so a repeated batch still succeeds.
    sql += ") ON CONFLICT (run_id) DO NOTHING";
    for (const HistoryRow& row : rows) {
        RowParameters parameters;
        visitHistoryColumns(row, parameters);
        PgResult r(PQexecParams(mConn, sql.c_str(), columns.count, nullptr,
                                parameters.values.data(), nullptr, nullptr, 0));
        if (!r.ok()) {
            why = r.error();
            std::string ignored;
            command("ROLLBACK", ignored);
            return false;
        }
    }
    return command("COMMIT", why);
}

bool PostgresHistory::query(const HistoryFilter& filter, std::vector<HistoryRow>& rows,
                            std::string& why) {
    // Holds pointers to the filter's strings in the order of their placeholders; the filter must
    // stay unchanged until the query has run.
    std::vector<const std::string*> filterValues;
    std::string sql = "SELECT " + historyColumns().list + " FROM zorvel_fota_runs WHERE true" +
                      historyFilterClauses(filter, "$", filterValues);
    std::vector<const char*> values;
    values.reserve(filterValues.size());
    for (const std::string* v : filterValues) values.push_back(v->c_str());
    // The run id breaks ties between equal start times, so that a limit cuts at the same place
    // each time.
    sql += " ORDER BY started_at DESC, run_id DESC";
    // Zero or a negative limit means no limit.
    if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
    PgResult r(PQexecParams(mConn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0));
    if (!r.ok()) {
        why = r.error();
        return false;
    }
    for (int t = 0; t < PQntuples(r.get()); ++t) {
        HistoryRow row;
        RowReader reader{r.get(), t};
        visitHistoryColumns(row, reader);
        // Rows are added after whatever the caller's vector already holds.
        rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace zfota
