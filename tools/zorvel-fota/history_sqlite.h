#pragma once
// The history in a SQLite file: the station's own database, and the rows a station keeps for a
// PostgreSQL server that it could not reach yet (marked pending until the server has them).
// Every writer takes the file's write lock for one short transaction (WAL, a busy timeout), so
// the workers of a many-device update write at once without losing a row.

#include <memory>
#include <string>
#include <vector>

#include "history_store.h"

struct sqlite3;

namespace zfota {

class SqliteHistory : public HistoryStore {
  public:
    // Opens (creating it and its folder when missing) and migrates the file to the current
    // schema. Nothing, with the reason, when the file is not a database, is damaged, or holds a
    // schema newer than this tool's: the file is then left as it is.
    static std::unique_ptr<SqliteHistory> open(const std::string& path, std::string& why);
    ~SqliteHistory() override;
    SqliteHistory(const SqliteHistory&) = delete;
    SqliteHistory& operator=(const SqliteHistory&) = delete;

    bool append(const std::vector<HistoryRow>& rows, std::string& why) override;
    bool query(const HistoryFilter& filter, std::vector<HistoryRow>& rows,
               std::string& why) override;

    // Rows kept for a server: appended pending, taken in the order they were written, and
    // marked sent once the server has them.
    bool appendPending(const std::vector<HistoryRow>& rows, std::string& why);
    bool pending(std::vector<HistoryRow>& rows, std::string& why);
    bool markSent(const std::vector<std::string>& runIds, std::string& why);

    const std::string& path() const { return mPath; }

  private:
    SqliteHistory(sqlite3* db, std::string path) : mDb(db), mPath(std::move(path)) {}
    bool migrate(std::string& why);
    bool insert(const std::vector<HistoryRow>& rows, bool pendingRows, std::string& why);
    bool exec(const char* sql, std::string& why);
    std::string error() const;

    sqlite3* mDb;
    std::string mPath;
};

}  // namespace zfota
