// The history of a line on a real PostgreSQL server: rows of a tray reach it once each while the
// server is stopped and started again in the middle of the tray, the same filters as on the
// station, and URLs, passwords and schemas the server refuses.

#include <gtest/gtest.h>

#include "postgres_server.h"
#include "station_fixture.h"

using namespace stationtest;

namespace {

class LineHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        if (PostgresServer::binaries().empty() && requireStationTools())
            FAIL() << "ZORVEL_REQUIRE_STATION_TOOLS is set, and the PostgreSQL server is missing";
        if (PostgresServer::binaries().empty())
            GTEST_SKIP() << "the PostgreSQL server is not installed (/usr/lib/postgresql/*/bin; "
                            "scripts/setup.sh installs it)";
        std::string why;
        ASSERT_TRUE(server.start(why)) << why;
        local = dir.path() + "/xdg/zorvel-fota/history.db";
        setenv("XDG_DATA_HOME", (dir.path() + "/xdg").c_str(), 1);
        unsetenv("ZORVEL_FOTA_HISTORY");
        unsetenv("PGPASSWORD");
        setenv("PGPASSFILE", (dir.path() + "/no-pgpass").c_str(), 1);
        image = dir.file("fw.bin", firmwareImage(48 * 1024, 9));
    }
    // Rows the station still keeps for the server.
    int pendingRows() const {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(local.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return -1;
        sqlite3_stmt* s = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(h, "SELECT count(*) FROM runs WHERE pending = 1", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(h);
        return n;
    }

    TempDir dir;
    Tray tray{dir};
    PostgresServer server;
    std::string local;
    std::string image;
};

TEST_F(LineHistory, ATrayThroughAServerThatStopsAndStartsAgainLosesAndDoublesNoRow) {
    // Down from the start, up during the second device, down during the third, up for the
    // fourth: each device runs alone (--jobs 1), so every row meets the server as it is then.
    ASSERT_TRUE(server.stop());
    const std::string trayFile = tray.write(4);
    bool up = false;
    const RunResult run = runTool({"update", image, "--all", "--jobs", "1", "--no-commit", "--json",
                                   "--sim-tray", trayFile, "--history", server.url()},
                                  240, [&](const std::string& line) {
                                      const auto e = nlohmann::json::parse(line, nullptr, false);
                                      if (!e.is_object() || e.value("type", "") != "phase")
                                          return false;
                                      const std::string serial = e.value("serial", "");
                                      if (serial == Tray::serial(2) && !up) up = server.resume();
                                      if (serial == Tray::serial(3) && up) up = !server.stop();
                                      if (serial == Tray::serial(4) && !up) up = server.resume();
                                      return false;
                                  });
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(up) << server.log();
    // The outage is said once for the run, without the password.
    EXPECT_EQ(count(run.err, "zorvel-fota: warning: history: "), 1u) << run.err;
    EXPECT_NE(run.err.find("kept in '" + local + "'"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(PostgresServer::kPassword), std::string::npos) << run.err;

    // What a later run (here the query) sends completes the server's rows, once each.
    const RunResult q = runTool({"history", "--json", "--history", server.url()});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    const auto rows = historyRows(q.out);
    EXPECT_EQ(rows.size(), 4u) << q.out;
    EXPECT_EQ(server.value("SELECT count(*) FROM zorvel_fota_runs"), "4");
    EXPECT_EQ(server.value("SELECT count(DISTINCT serial) FROM zorvel_fota_runs"), "4");
    EXPECT_EQ(pendingRows(), 0);
    // The station keeps its own copy of every row.
    EXPECT_EQ(historyRows(runTool({"history", "--json", "--history", local}).out).size(), 4u);
    // Sending again (rows that the station was not sure the server kept) doubles nothing.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(local.c_str(), &h), SQLITE_OK);
    sqlite3_exec(h, "UPDATE runs SET pending = 1", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    EXPECT_EQ(runTool({"history", "--history", server.url()}).exitCode, 0);
    EXPECT_EQ(server.value("SELECT count(*) FROM zorvel_fota_runs"), "4");
    EXPECT_EQ(pendingRows(), 0);
}

TEST_F(LineHistory, TheServerAnswersTheSameFiltersAsTheStation) {
    ASSERT_EQ(runTool({"history", "--history", local}).exitCode, 0);  // creates the file
    insertFixtureRows(local, true);
    for (const FilterCase& c : filterCases()) {
        std::vector<std::string> args = {"history", "--json", "--history", server.url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(runIds(historyRows(r.out)), c.expected) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(pendingRows(), 0);
}

TEST_F(LineHistory, ARefusedServerKeepsTheRowOnTheStationAndSaysWhyWithoutThePassword) {
    // A second database whose history schema is newer than the tool's.
    ASSERT_EQ(server.value("CREATE DATABASE newer"), "");
    ASSERT_EQ(server.value("CREATE TABLE zorvel_fota_schema (version INTEGER NOT NULL); "
                           "INSERT INTO zorvel_fota_schema VALUES (99)",
                           "newer"),
              "");
    const std::string closedPort = std::to_string(freeLoopbackPort());
    struct Case {
        std::string url;
        const char* says;
    };
    const std::vector<Case> cases = {
        {server.url("wrong-secret-3"), "password authentication failed"},
        {"postgresql://zorvel:" + std::string(PostgresServer::kPassword) +
             "@127.0.0.1:" + closedPort + "/postgres",
         "Connection refused"},
        {"postgresql://zorvel:" + std::string(PostgresServer::kPassword) +
             "@127.0.0.1:notaport/postgres",
         "invalid integer value"},
        {server.url(PostgresServer::kPassword, "newer"), "schema version 99 is newer"},
    };
    const std::string small = dir.file("small.bin", firmwareImage(4 * 1024, 2));
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const RunResult run = runTool({"update", small, "--device", "sim:headset", "--no-commit",
                                       "--history", c.url, "--log", dir.path() + "/run.log"},
                                      60);
        ++runs;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(count(run.err, "zorvel-fota: warning: history: "), 1u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(pendingRows(), runs);
        const RunResult q = runTool({"history", "--history", c.url});
        EXPECT_EQ(q.exitCode, 2);
        EXPECT_NE(q.err.find(c.says), std::string::npos) << q.err;
        const std::string log = readFile(dir.path() + "/run.log");
        EXPECT_NE(log.find("--history"), std::string::npos);
        for (const std::string* out : {&run.err, &q.err, &run.out, &q.out, &log}) {
            EXPECT_EQ(out->find(PostgresServer::kPassword), std::string::npos) << *out;
            EXPECT_EQ(out->find("wrong-secret-3"), std::string::npos) << *out;
        }
    }
    EXPECT_EQ(server.value("SELECT count(*) FROM zorvel_fota_schema", "newer"), "1");
    EXPECT_EQ(server.value("SELECT to_regclass('zorvel_fota_runs')::text", "newer"), "");

    // The password from PGPASSWORD, the URL without it: everything kept is sent now.
    setenv("PGPASSWORD", PostgresServer::kPassword, 1);
    const RunResult q = runTool({"history", "--json", "--history", server.url("")});
    unsetenv("PGPASSWORD");
    ASSERT_EQ(q.exitCode, 0) << q.err;
    EXPECT_EQ(historyRows(q.out).size(), static_cast<size_t>(runs));
    EXPECT_EQ(pendingRows(), 0);
}

}  // namespace
