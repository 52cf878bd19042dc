// The station's history in SQLite: a row per device of a tray (16 workers writing at once), the
// queries and their filters, the schema migrated forward, and bad databases that are reported
// and left as they are while the update goes on.

#include <gtest/gtest.h>

#include <thread>

#include "station_fixture.h"

using namespace stationtest;

namespace {

// Fixture for running the tool against a database in a temporary folder. Tests make rows by real
// updates or direct inserts and read them back through history(), so writing and querying are
// checked together.
class History : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        // SetUp only names this path; the first run of the tool has to create the file.
        db = dir.path() + "/station/history.db";
        // The size matters: the tests compare bytes_sent with these 8 * 1024 bytes.
        image = dir.file("fw.bin", firmwareImage(8 * 1024, 5));
        // The default database of this test, not the user's.
        setenv("XDG_DATA_HOME", (dir.path() + "/xdg").c_str(), 1);
        unsetenv("ZORVEL_FOTA_HISTORY");
    }
    // Runs a query with JSON output. The fixed arguments go in front, so a test's filters follow
    // the subcommand they belong to.
    RunResult history(std::vector<std::string> args, const std::string& where) const {
        args.insert(args.begin(), {"history", "--json", "--history", where});
        return runTool(args, 60);
    }

    TempDir dir;
    Tray tray{dir};
    std::string db;
    std::string image;
};

TEST_F(History, SixteenWorkersWritingAtOnceLoseNoRow) {
    constexpr int kDevices = 16;
    // Device 7 cancels early, so the rows of failed and successful devices are written in the same
    // run.
    const std::string trayFile = tray.write(kDevices, {{7, "cancel_after=2"}});
    const RunResult run = runTool(
        {"update", image, "--all", "--no-commit", "--sim-tray", trayFile, "--history", db}, 180);
    // One failed device decides the exit code of the whole run; its own row carries the same 5,
    // the others 0.
    EXPECT_EQ(run.exitCode, 5) << run.err;
    // A write that was given up would show as a history warning, so its absence counts as much as
    // the rows do.
    EXPECT_EQ(run.err.find("history:"), std::string::npos) << run.err;

    const RunResult all = history({}, db);
    ASSERT_EQ(all.exitCode, 0) << all.err;
    const auto rows = historyRows(all.out);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kDevices)) << all.out;
    // Sixteen rows could still hold one device twice and miss another. The sets drop duplicates,
    // so sizes of 16 prove that each serial and each run id is there once.
    std::set<std::string> serials, ids;
    for (const auto& r : rows) {
        serials.insert(r.value("serial", ""));
        ids.insert(r.value("run_id", ""));
        const bool faulty = r["serial"] == Tray::serial(7);
        EXPECT_EQ(r["verdict"], faulty ? "failed" : "ok") << r.dump();
        EXPECT_EQ(r["exit_code"], faulty ? 5 : 0);
        EXPECT_EQ(r["command"], "update");
        EXPECT_EQ(r["version_before"], "1.0.0");
        EXPECT_EQ(r["image"], "fw.bin");
        // SHA-256 has 32 bytes, written as 64 hex digits.
        EXPECT_EQ(r["image_sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(r["product"], "KT4420");
        EXPECT_FALSE(r["station"].get<std::string>().empty());
        EXPECT_FALSE(r["tool_version"].get<std::string>().empty());
        // The times are text of fixed width with the largest unit first, so comparing strings
        // compares times: "2026-12-31T10:00:00.000Z" sorts before "2026-12-31T10:01:00.000Z".
        EXPECT_LE(r["started_at"].get<std::string>(), r["ended_at"].get<std::string>());
        EXPECT_TRUE(r["stages"].contains("transfer")) << r["stages"].dump();
        if (faulty) {
            EXPECT_NE(r["reason"].get<std::string>().find("DEVICE_CANCELLED"), std::string::npos);
            // The device cancelled part-way, so fewer bytes than the whole image may be counted.
            EXPECT_LT(r["bytes_sent"].get<int64_t>(), 8 * 1024);
        } else {
            EXPECT_TRUE(r["reason"].is_null());
            EXPECT_EQ(r["bytes_sent"], 8 * 1024);
        }
    }
    EXPECT_EQ(serials.size(), static_cast<size_t>(kDevices));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kDevices));
    // Neighbours are compared with >= because workers that start together can share a time stamp.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i - 1]["started_at"], rows[i]["started_at"]) << "not newest first";
}

TEST_F(History, FiltersSelectTheRowsNewestFirst) {
    ASSERT_EQ(history({}, db).exitCode, 0);  // creates the database
    insertFixtureRows(db, false);
    for (const FilterCase& c : filterCases()) {
        const RunResult r = history(c.args, db);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(runIds(historyRows(r.out)), c.expected) << ::testing::PrintToString(c.args);
    }
    // CSV: a header, then one line per row, a field with a comma quoted.
    const RunResult csv = runTool({"history", "--csv", "--history", db, "--serial", "SN-3"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("run_id,started_at,", 0), 0u) << csv.out;
    // Two line ends mean the header and one row: the serial filter applies to CSV as well.
    EXPECT_EQ(count(csv.out, "\n"), 2u) << csv.out;
    EXPECT_NE(csv.out.find("run-d,2027-01-02T23:59:30.000Z"), std::string::npos) << csv.out;

    // "2027-13-01" has the shape of a date but no valid month, so checking the pattern alone is
    // not enough. The message has to name the option at fault, which is bad[0].
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--since", "yesterday"}, {"--until", "2027-13-01"}, {"--verdict", "maybe"}}) {
        const RunResult r = history(bad, db);
        EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(bad);
        EXPECT_NE(r.err.find(bad[0]), std::string::npos) << r.err;
    }
}

TEST_F(History, EveryRunKindLeavesARowWhereItIsAsked) {
    // The environment variable names the file; --no-history keeps none.
    const std::string envDb = dir.path() + "/env.db";
    // Set before the thread starts and unset only after the join, because changing the environment
    // while another thread reads it is not allowed.
    setenv("ZORVEL_FOTA_HISTORY", envDb.c_str(), 1);
    // The update and the commit are separate runs of the tool. They name the same store file, so
    // both work on the same simulated headset.
    const std::string dev = "sim:headset?serial=ONE&store=" + dir.path() + "/one.store";
    // The partition programming (long: the microcontroller's update) beside the other two.
    RunResult program;
    // Runs beside the commands below, all with the same history file. program belongs to the
    // thread until join() and is read only after it.
    std::thread programming([&] {
        program = runTool({"program-partition", image, "--address", "0x200000", "--storage-type",
                           "0", "--device", "sim:headset?serial=TWO"},
                          120);
    });
    EXPECT_EQ(runTool({"update", image, "--device", dev, "--no-commit"}).exitCode, 0);
    EXPECT_EQ(runTool({"commit", "--device", dev}, 120).exitCode, 0);
    // The fourth run that sees the variable: --no-history wins over it, so three rows are expected
    // and not four.
    EXPECT_EQ(runTool({"update", image, "--device", dev, "--no-commit", "--no-history"}).exitCode,
              0);
    programming.join();
    EXPECT_EQ(program.exitCode, 0) << program.err;
    unsetenv("ZORVEL_FOTA_HISTORY");
    const auto rows = historyRows(history({}, envDb).out);
    ASSERT_EQ(rows.size(), 3u);
    std::map<std::string, nlohmann::json> byCommand;
    // A repeated command would overwrite its entry, so three keys from three rows mean one row for
    // each command.
    for (const auto& r : rows) byCommand[r["command"]] = r;
    ASSERT_EQ(byCommand.size(), 3u);
    EXPECT_EQ(byCommand["commit"]["serial"], "ONE");
    EXPECT_EQ(byCommand["commit"]["version_after"], "1.0.1");
    EXPECT_EQ(byCommand["update"]["verdict"], "ok");
    EXPECT_EQ(byCommand["program-partition"]["serial"], "TWO");
    EXPECT_EQ(byCommand["program-partition"]["image"], "fw.bin");
    // Nothing went to the default database of the station.
    EXPECT_NE(::access((dir.path() + "/xdg/zorvel-fota/history.db").c_str(), F_OK), 0);

    // Without --history or the variable: the station's default file.
    EXPECT_EQ(runTool({"update", image, "--device", "sim:headset", "--no-commit"}).exitCode, 0);
    EXPECT_EQ(historyRows(runTool({"history", "--json"}).out).size(), 1u);
}

TEST_F(History, AnOlderSchemaIsMigratedWithItsRowsKept) {
    // The first schema of the history: the runs without the column for rows kept for a server.
    const std::string v1 = dir.path() + "/v1.db";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(v1.c_str(), &h), SQLITE_OK);
    // The version of the schema is kept in SQLite's user_version. The old row fills only the
    // required columns and the serial; the others stay NULL and have to survive the migration too.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE runs (run_id TEXT PRIMARY KEY NOT NULL, started_at TEXT "
                           "NOT NULL, ended_at TEXT NOT NULL, command TEXT NOT NULL, serial TEXT, "
                           "device TEXT, usb_port TEXT, product TEXT, target TEXT, version_before "
                           "TEXT, version_after TEXT, partner_version_before TEXT, "
                           "partner_version_after TEXT, image TEXT, image_sha256 TEXT, "
                           "partner_image TEXT, partner_image_sha256 TEXT, bytes_sent INTEGER, "
                           "bytes_kept INTEGER, stages TEXT, verdict TEXT NOT NULL, exit_code "
                           "INTEGER NOT NULL, exit_class TEXT, reason TEXT, station TEXT, "
                           "tool_version TEXT, library_version TEXT);"
                           "INSERT INTO runs (run_id, started_at, ended_at, command, serial, "
                           "verdict, exit_code) VALUES ('old-run', '2026-12-31T10:00:00.000Z', "
                           "'2026-12-31T10:01:00.000Z', 'update', 'OLD-1', 'ok', 0);"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the tool opens the file, so no handle of the test can hold a lock on it.
    sqlite3_close(h);
    EXPECT_EQ(runTool({"update", image, "--device", "sim:headset", "--no-commit", "--history", v1})
                  .exitCode,
              0);
    const auto rows = historyRows(history({}, v1).out);
    // One row from the old schema and one from the update that has just migrated the file.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["run_id"], "old-run");
    EXPECT_EQ(rows[1]["serial"], "OLD-1");
}

// A file that is not a usable history: reported once, left as it is, the update still succeeds
// and its row is kept beside the file.
TEST_F(History, ABadDatabaseIsReportedAndLeftWhileTheUpdateGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"not a database", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
         "file is not a database"},
        {"a newer schema",
         [](const std::string& p) {
             // This is a sound SQLite file; only its user_version of 99 makes it unusable. It must
             // be closed before its bytes are read for the comparison.
             sqlite3* h = nullptr;
             sqlite3_open(p.c_str(), &h);
             sqlite3_exec(h, "CREATE TABLE runs (run_id TEXT); PRAGMA user_version = 99;", nullptr,
                          nullptr, nullptr);
             sqlite3_close(h);
         },
         "schema version 99 is newer than this tool's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = dir.path() + "/" + c.name + ".db";
        c.make(bad);
        // The full contents are kept and compared after the update and again after the query,
        // since either could write to the file.
        const std::string before = readFile(bad);
        // Four workers, one warning for the run.
        const std::string trayFile = tray.write(4);
        const RunResult run = runTool(
            {"update", image, "--all", "--no-commit", "--sim-tray", trayFile, "--history", bad},
            120);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Four workers meet the same bad file, yet the warning may appear only once.
        EXPECT_EQ(count(run.err, "zorvel-fota: warning: history: "), 1u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(readFile(bad), before) << "the file was changed";
        // The rows that could not be stored are beside the database, one run_id for each of the
        // four devices.
        const std::string aside = readFile(bad + ".unsaved.jsonl");
        EXPECT_EQ(count(aside, "\"run_id\""), 4u) << aside;

        // A query has nothing to go on with when the file is unusable, so unlike the update it
        // ends with an error.
        const RunResult q = history({}, bad);
        EXPECT_EQ(q.exitCode, 2);
        EXPECT_NE(q.err.find(c.says), std::string::npos) << q.err;
        EXPECT_NE(q.err.find("it was left as it is"), std::string::npos) << q.err;
        EXPECT_EQ(readFile(bad), before);
    }
}

}  // namespace
