#pragma once
// What the station tests share: a tray of simulated headsets, the tool's history file of the
// test, and rows written straight into a history database (a fixture of known times).

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tools/tool_process.h"

namespace stationtest {

using namespace tooltest;

// CI sets ZORVEL_REQUIRE_STATION_TOOLS=1: a missing server or browser then fails, never skips.
inline bool requireStationTools() {
    const char* v = std::getenv("ZORVEL_REQUIRE_STATION_TOOLS");
    return v && std::string(v) == "1";
}

// A loopback port that nothing listens on now (0 when none could be found).
inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The history rows `history --json` printed.
inline std::vector<nlohmann::json> historyRows(const std::string& out) {
    std::vector<nlohmann::json> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("type", "") == "history") rows.push_back(j);
    }
    return rows;
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A tray file of simulated headsets TRAY-01…; faults[i] adds knobs to device i.
class Tray {
  public:
    explicit Tray(const TempDir& dir) : mDir(dir) {}
    static std::string serial(int i) {
        return "TRAY-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    }
    std::string write(int n, const std::map<int, std::string>& faults = {},
                      const std::string& knobs = "new_version=2.0.0&reboot_ms=300") const {
        const std::string path = mDir.path() + "/tray.json";
        std::ofstream out(path);
        out << "{\"devices\": [";
        for (int i = 1; i <= n; ++i) {
            const auto f = faults.find(i);
            out << (i > 1 ? "," : "") << "\"sim:headset?serial=" << serial(i)
                << "&store=" << mDir.path() << "/" << i << ".store&" << knobs
                << (f == faults.end() ? "" : "&" + f->second) << "\"";
        }
        out << "]}";
        return path;
    }

  private:
    const TempDir& mDir;
};

// Known rows for the filter tests: serial, start time, verdict, image digest.
struct FixtureRow {
    std::string runId, serial, startedAt, verdict, sha;
};

inline const std::vector<FixtureRow>& fixtureRows() {
    static const std::vector<FixtureRow> rows = {
        {"run-a", "SN-1", "2027-01-01T08:00:00.000Z", "ok", "aaaa"},
        {"run-b", "SN-2", "2027-01-01T09:30:00.000Z", "failed", "aaaa"},
        {"run-c", "SN-1", "2027-01-02T10:00:00.000Z", "failed", "bbbb"},
        {"run-d", "SN-3", "2027-01-02T23:59:30.000Z", "ok", "bbbb"},
        {"run-e", "SN-1", "2027-01-03T00:00:00.000Z", "interrupted", "cccc"},
    };
    return rows;
}

// Writes the fixture rows into a history database the tool created (pending: kept for a server).
inline void insertFixtureRows(const std::string& db, bool pending) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    for (const FixtureRow& r : fixtureRows()) {
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h,
                                     "INSERT INTO runs (run_id, started_at, ended_at, command, "
                                     "serial, verdict, exit_code, image, image_sha256, pending) "
                                     "VALUES (?, ?, ?, 'update', ?, ?, ?, 'fw.bin', ?, ?)",
                                     -1, &s, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(h);
        sqlite3_bind_text(s, 1, r.runId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, r.startedAt.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, r.startedAt.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, r.serial.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, r.verdict.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 6, r.verdict == "ok" ? 0 : r.verdict == "failed" ? 5 : 130);
        sqlite3_bind_text(s, 7, r.sha.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 8, pending ? 1 : 0);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(h);
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
}

// The filters of `history` and the run ids they must give, newest first.
struct FilterCase {
    std::vector<std::string> args;
    std::vector<std::string> expected;
};

inline const std::vector<FilterCase>& filterCases() {
    static const std::vector<FilterCase> cases = {
        {{}, {"run-e", "run-d", "run-c", "run-b", "run-a"}},
        {{"--serial", "SN-1"}, {"run-e", "run-c", "run-a"}},
        {{"--verdict", "failed"}, {"run-c", "run-b"}},
        {{"--image", "bbbb"}, {"run-d", "run-c"}},
        // A day alone: from its start, or up to its end.
        {{"--since", "2027-01-02"}, {"run-e", "run-d", "run-c"}},
        {{"--until", "2027-01-02"}, {"run-d", "run-c", "run-b", "run-a"}},
        {{"--since", "2027-01-01T09:30", "--until", "2027-01-02T10:00:00Z"}, {"run-c", "run-b"}},
        {{"--serial", "SN-1", "--verdict", "failed", "--image", "bbbb"}, {"run-c"}},
        // A value that looks like SQL is a value like any other.
        {{"--serial", "SN-1' OR '1'='1"}, {}},
    };
    return cases;
}

inline std::vector<std::string> runIds(const std::vector<nlohmann::json>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.value("run_id", ""));
    return ids;
}

}  // namespace stationtest
