#pragma once
// The history on a PostgreSQL server that the stations of a line share (libpq). The run id is
// the table's key, so a row a station sends twice (it resends what it is not sure the server
// kept) is stored once.

#include <memory>
#include <string>
#include <vector>

#include "history_store.h"

struct pg_conn;

namespace zfota {

class PostgresHistory : public HistoryStore {
  public:
    // Connects (the password from the URL, PGPASSWORD or ~/.pgpass, as libpq reads them) and
    // creates or migrates the table. Nothing, with the reason (never the password), when the
    // server cannot be reached, refuses the login, or holds a newer schema.
    static std::unique_ptr<PostgresHistory> open(const std::string& url, std::string& why);
    ~PostgresHistory() override;
    PostgresHistory(const PostgresHistory&) = delete;
    PostgresHistory& operator=(const PostgresHistory&) = delete;

    bool append(const std::vector<HistoryRow>& rows, std::string& why) override;
    bool query(const HistoryFilter& filter, std::vector<HistoryRow>& rows,
               std::string& why) override;

  private:
    explicit PostgresHistory(pg_conn* conn) : mConn(conn) {}
    bool migrate(std::string& why);
    bool command(const char* sql, std::string& why);
    std::string error() const;

    pg_conn* mConn;
};

}  // namespace zfota
