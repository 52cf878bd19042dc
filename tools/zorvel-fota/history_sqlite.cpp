#include "history_sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "history_row.h"

namespace zfota {

namespace {

// Schema steps: migrations[n] takes a database of version n to n + 1.
const char* const kMigrations[] = {
    // 0 -> 1: the runs.
    "CREATE TABLE runs (run_id TEXT PRIMARY KEY NOT NULL, started_at TEXT NOT NULL, "
    "ended_at TEXT NOT NULL, command TEXT NOT NULL, serial TEXT, device TEXT, usb_port TEXT, "
    "product TEXT, target TEXT, version_before TEXT, version_after TEXT, "
    "partner_version_before TEXT, partner_version_after TEXT, image TEXT, image_sha256 TEXT, "
    "partner_image TEXT, partner_image_sha256 TEXT, bytes_sent INTEGER, bytes_kept INTEGER, "
    "stages TEXT, verdict TEXT NOT NULL, exit_code INTEGER NOT NULL, exit_class TEXT, "
    "reason TEXT, station TEXT, tool_version TEXT, library_version TEXT);"
    "CREATE INDEX runs_by_time ON runs (started_at);"
    "CREATE INDEX runs_by_serial ON runs (serial, started_at);",
    // 1 -> 2: rows kept for a server until it has them.
    "ALTER TABLE runs ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX runs_pending ON runs (pending) WHERE pending = 1;",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kHistorySchemaVersion,
              "one migration per schema version");

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &mStmt, nullptr) != SQLITE_OK) mStmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(mStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return mStmt != nullptr; }
    sqlite3_stmt* get() const { return mStmt; }
    void text(int i, const std::string& v, bool nullWhenEmpty = true) {
        if (v.empty() && nullWhenEmpty)
            sqlite3_bind_null(mStmt, i);
        else
            sqlite3_bind_text(mStmt, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void integer(int i, int64_t v) { sqlite3_bind_int64(mStmt, i, v); }
    std::string column(int i) const {
        const unsigned char* t = sqlite3_column_text(mStmt, i);
        return t ? reinterpret_cast<const char*>(t) : "";
    }

  private:
    sqlite3_stmt* mStmt = nullptr;
};

// Binds a row's values to the insert's parameters, from the first on.
struct RowBinder {
    Statement& s;
    int i = 0;
    void text(const char*, const std::string& v, EmptyText empty) {
        s.text(++i, v, empty == EmptyText::Null);
    }
    template <class N>
    void number(const char*, const N& v) {
        s.integer(++i, v);
    }
    void optionalNumber(const char*, const std::optional<int64_t>& v) {
        if (v)
            s.integer(++i, *v);
        else
            sqlite3_bind_null(s.get(), ++i);
    }
};

// Reads the row a select of historyColumns() stands on.
struct RowReader {
    const Statement& s;
    int i = 0;
    void text(const char*, std::string& v, EmptyText) { v = s.column(i++); }
    template <class N>
    void number(const char*, N& v) {
        v = static_cast<N>(sqlite3_column_int64(s.get(), i++));
    }
    void optionalNumber(const char*, std::optional<int64_t>& v) {
        if (sqlite3_column_type(s.get(), i) != SQLITE_NULL) v = sqlite3_column_int64(s.get(), i);
        ++i;
    }
};

// Every row of a select of historyColumns().
bool readRows(sqlite3* db, const Statement& s, std::vector<HistoryRow>& rows, std::string& why) {
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        rows.emplace_back();
        RowReader reader{s};
        visitHistoryColumns(rows.back(), reader);
    }
    if (rc != SQLITE_DONE) {
        why = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool execSql(sqlite3* db, const char* sql, std::string& why) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    why = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// One write transaction that steps the statement once for each of count items, bound by bind:
// all of them or none.
bool writeEach(sqlite3* db, const std::string& sql, size_t count,
               const std::function<void(Statement&, size_t)>& bind, std::string& why) {
    if (!execSql(db, "BEGIN IMMEDIATE", why)) return false;
    Statement s(db, sql);
    bool ok = static_cast<bool>(s);
    for (size_t i = 0; ok && i < count; ++i) {
        sqlite3_reset(s.get());
        bind(s, i);
        ok = sqlite3_step(s.get()) == SQLITE_DONE;
    }
    if (!ok) {
        why = sqlite3_errmsg(db);
        std::string ignored;
        execSql(db, "ROLLBACK", ignored);
        return false;
    }
    return execSql(db, "COMMIT", why);
}

bool makeParentFolders(const std::string& path, std::string& why) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create the folder '" + dir + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<SqliteHistory> SqliteHistory::open(const std::string& path, std::string& why) {
    if (path.empty()) {
        why = "no history file: neither XDG_DATA_HOME nor HOME is set (give --history FILE)";
        return nullptr;
    }
    if (!makeParentFolders(path, why)) return nullptr;
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        why = std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<SqliteHistory> store(new SqliteHistory(db, path));
    // Writers of many workers wait for each other's short transactions instead of failing.
    sqlite3_busy_timeout(db, 30000);
    // The schema is checked before anything is written: a newer one stays untouched. Then WAL,
    // so that readers never wait for a writer.
    if (!store->migrate(why) || !store->exec("PRAGMA journal_mode=WAL", why)) return nullptr;
    std::string ignored;
    store->exec("PRAGMA synchronous=NORMAL", ignored);
    return store;
}

SqliteHistory::~SqliteHistory() { sqlite3_close(mDb); }

std::string SqliteHistory::error() const { return sqlite3_errmsg(mDb); }

bool SqliteHistory::exec(const char* sql, std::string& why) { return execSql(mDb, sql, why); }

bool SqliteHistory::migrate(std::string& why) {
    // The version check and the steps in one write transaction: two tools opening a new file at
    // once migrate it once.
    if (!exec("BEGIN IMMEDIATE", why)) return false;
    const auto rollback = [&] {
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    };
    int version = 0;
    {
        Statement v(mDb, "PRAGMA user_version");
        if (!v || sqlite3_step(v.get()) != SQLITE_ROW) {
            why = error();
            return rollback();
        }
        version = sqlite3_column_int(v.get(), 0);
    }
    if (version > kHistorySchemaVersion) {
        why = "its schema version " + std::to_string(version) + " is newer than this tool's (" +
              std::to_string(kHistorySchemaVersion) + "): use a newer zorvel-fota";
        return rollback();
    }
    for (int v = version; v < kHistorySchemaVersion; ++v)
        if (!exec(kMigrations[v], why)) return rollback();
    if (version != kHistorySchemaVersion) {
        const std::string set = "PRAGMA user_version=" + std::to_string(kHistorySchemaVersion);
        if (!exec(set.c_str(), why)) return rollback();
    }
    return exec("COMMIT", why) || rollback();
}

bool SqliteHistory::append(const std::vector<HistoryRow>& rows, std::string& why) {
    return insert(rows, false, why);
}

bool SqliteHistory::appendPending(const std::vector<HistoryRow>& rows, std::string& why) {
    return insert(rows, true, why);
}

bool SqliteHistory::insert(const std::vector<HistoryRow>& rows, bool pendingRows,
                           std::string& why) {
    const HistoryColumns& columns = historyColumns();
    std::string sql = "INSERT OR IGNORE INTO runs (" + columns.list + ", pending) VALUES (?";
    for (int c = 0; c < columns.count; ++c) sql += ",?";
    sql += ")";
    return writeEach(
        mDb, sql, rows.size(),
        [&](Statement& s, size_t r) {
            RowBinder binder{s};
            visitHistoryColumns(rows[r], binder);
            s.integer(++binder.i, pendingRows ? 1 : 0);
        },
        why);
}

bool SqliteHistory::query(const HistoryFilter& filter, std::vector<HistoryRow>& rows,
                          std::string& why) {
    // Fixed clauses with placeholders; the values are bound, never written into the text.
    std::vector<const std::string*> values;
    std::string sql = "SELECT " + historyColumns().list + " FROM runs WHERE 1=1" +
                      historyFilterClauses(filter, "?", values);
    sql += " ORDER BY started_at DESC, rowid DESC";
    if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
    Statement s(mDb, sql);
    if (!s) {
        why = error();
        return false;
    }
    for (size_t i = 0; i < values.size(); ++i) s.text(static_cast<int>(i + 1), *values[i], false);
    return readRows(mDb, s, rows, why);
}

bool SqliteHistory::pending(std::vector<HistoryRow>& rows, std::string& why) {
    Statement s(mDb, "SELECT " + historyColumns().list +
                         " FROM runs WHERE pending = 1 ORDER BY rowid LIMIT 1000");
    if (!s) {
        why = error();
        return false;
    }
    return readRows(mDb, s, rows, why);
}

bool SqliteHistory::markSent(const std::vector<std::string>& runIds, std::string& why) {
    return writeEach(
        mDb, "UPDATE runs SET pending = 0 WHERE run_id = ?", runIds.size(),
        [&](Statement& s, size_t i) { s.text(1, runIds[i], false); }, why);
}

}  // namespace zfota
