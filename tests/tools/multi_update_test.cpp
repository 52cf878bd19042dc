// update over a tray of simulated devices: every device by its own worker process, one failing
// device that never stops the others, the summary, the exit status, Ctrl-C and the second run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include "sim/sim_device.h"
#include "sim/sim_device_config.h"
#include "tool_process.h"

using namespace tooltest;

namespace {

// Each test works in its own temporary directory, which holds the image, the tray file and one
// store file per device. The tool runs as a separate process on paths built here. Afterwards the
// test rebuilds the devices from their store files, so it checks what is really on them and not
// just what the tool reported.
class ToolTray : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        image = dir.file("fw.bin", firmwareImage(16 * 1024, 3));
    }

    // Device numbers run from 1 to 9. From 10 on, "TRAY-01" would also be found inside "TRAY-010",
    // and the tests that search for a serial as a substring would match the wrong device.
    static std::string serial(int i) { return "TRAY-0" + std::to_string(i); }
    // Depends on the device number alone, so a second run in the same test finds the device as the
    // first run left it, even with a rewritten tray.
    std::string store(int i) const { return dir.path() + "/" + std::to_string(i) + ".store"; }
    // The fault is given without a leading "&". Device 5 with "cancel_after=2" gets
    // "sim:headset?serial=TRAY-05&store=<dir>/5.store&new_version=2.0.0&reboot_ms=500&cancel_after=2",
    // and an empty fault adds nothing.
    std::string devicePath(int i, const std::string& fault) const {
        return "sim:headset?serial=" + serial(i) + "&store=" + store(i) +
               "&new_version=2.0.0&reboot_ms=500" + (fault.empty() ? "" : "&" + fault);
    }
    // A tray file of n headsets; faults[i] adds knobs to device i.
    std::string writeTray(int n, const std::map<int, std::string>& faults = {}) const {
        // The name is fixed, so a later call in the same test replaces the earlier tray.
        const std::string path = dir.path() + "/tray.json";
        std::ofstream out(path);
        out << "{\"devices\": [";
        for (int i = 1; i <= n; ++i) {
            const auto f = faults.find(i);
            out << (i > 1 ? "," : "") << "\"" << devicePath(i, f == faults.end() ? "" : f->second)
                << "\"";
        }
        out << "]}";
        // The stream is flushed and closed as it goes out of scope here, so the file is complete
        // before the caller starts the tool.
        return path;
    }
    // Builds the device from its store file alone, without the serial or fault knobs of the tray.
    // It shows the state at the time of the call, so call it after the tool has ended and again
    // after each run. Null means failure, and callers assert on it before use.
    std::shared_ptr<SimDevice> stored(int i) const {
        SimDeviceConfig config;
        std::string error;
        const std::string path = "sim:headset?store=" + store(i);
        if (!parseSimPath(path, config, error)) return nullptr;
        return SimDevice::make(config, path, error);
    }
    // The pointers refer into the given vector and keep its order. That vector must outlive them
    // and stay unchanged.
    static std::vector<const JsonObject*> ofType(const std::vector<JsonObject>& lines,
                                                 const std::string& type) {
        std::vector<const JsonObject*> out;
        for (const auto& l : lines)
            if (l.str("type") == type) out.push_back(&l);
        return out;
    }

    TempDir dir;
    std::string image;
};

TEST_F(ToolTray, OneFaultyDeviceOfEightFailsAloneAndTheSecondRunFinishesIt) {
    constexpr int kDevices = 8;
    constexpr int kFaulty = 5;
    const std::string tray = writeTray(kDevices, {{kFaulty, "cancel_after=2"}});

    // The last argument is the time limit in seconds, after which the run is killed.
    const RunResult first = runTool({"update", image, "--all", "--sim-tray", tray, "--json"}, 180);
    // One failing device decides the status of the whole run: its 5 is returned although the other
    // seven succeed.
    EXPECT_EQ(first.exitCode, 5) << first.err;
    const auto lines = jsonLines(first.out);
    for (const auto& l : lines) EXPECT_FALSE(l.has("unparsed")) << l.str("unparsed");
    const auto results = ofType(lines, "device_result");
    ASSERT_EQ(results.size(), static_cast<size_t>(kDevices));
    // Results are matched by serial and not by position, so the check does not depend on which
    // worker finishes first.
    for (const JsonObject* r : results) {
        const bool faulty = r->str("serial") == serial(kFaulty);
        EXPECT_EQ(r->flag("ok"), !faulty) << r->str("device") << ": " << r->str("message");
        if (faulty) {
            EXPECT_NE(r->str("message").find("DEVICE_CANCELLED"), std::string::npos);
        }
    }
    ASSERT_EQ(ofType(lines, "summary").size(), static_cast<size_t>(kDevices));
    for (const JsonObject* s : ofType(lines, "summary")) {
        const bool faulty = s->str("serial") == serial(kFaulty);
        EXPECT_EQ(s->str("version_after"), faulty ? "" : "2.0.0") << s->str("device");
        EXPECT_EQ(*s->num("exit_code"), faulty ? 5 : 0);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().str("type"), "result");
    EXPECT_EQ(*lines.back().num("exit_code"), 5);
    EXPECT_EQ(*lines.back().num("failed"), 1);
    // Progress of every device, each event naming its device.
    for (int i = 1; i <= kDevices; ++i) {
        const bool seen = std::any_of(lines.begin(), lines.end(), [&](const JsonObject& l) {
            return l.str("type") == "progress" && l.str("serial") == serial(i);
        });
        EXPECT_TRUE(seen) << serial(i);
    }
    // The store files confirm the report: seven devices run the new version, while the cancelled
    // one never reached its commit and still has 1.0.0.
    for (int i = 1; i <= kDevices; ++i) {
        const auto device = stored(i);
        ASSERT_TRUE(device) << serial(i);
        EXPECT_EQ(device->version(SimRole::Agent), i == kFaulty ? "1.0.0" : "2.0.0");
    }

    // The fault cleared, a second run over the whole tray, for people this time.
    writeTray(kDevices);
    // Without --json the summary goes to standard output and the progress to standard error, each
    // progress line led by its device's serial in brackets.
    const RunResult second = runTool({"update", image, "--all", "--sim-tray", tray}, 180);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("8 of 8 devices updated."), std::string::npos) << second.out;
    EXPECT_NE(second.err.find("[" + serial(kFaulty) + "] progress: program"), std::string::npos)
        << second.err;
    const auto fixed = stored(kFaulty);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->version(SimRole::Agent), "2.0.0");
}

TEST_F(ToolTray, CtrlCStopsEveryWorkerCleanlyAndEachResumes) {
    // At the library's pace of about 50 KiB/s this image takes some ten seconds, which leaves time
    // for all three devices to be programming before the first one is done.
    const std::string big = dir.file("big.bin", firmwareImage(512 * 1024, 4));
    const std::string tray = writeTray(3);
    // Ctrl-C once every device is programming: one device's first figure says nothing of the
    // others, which may not have started on a busy machine.
    std::set<std::string> programming;
    // The callback sees the output line by line, and returning true sends the Ctrl-C. The set
    // lives outside it to remember the devices between calls, and repeated figures of one device
    // count once.
    const RunResult r = runTool(
        {"update", big, "--all", "--sim-tray", tray, "--json"}, 60, [&](const std::string& line) {
            // A line that does not parse is passed over, and so is a missing percentage or one of
            // 0: a device counts only from 1 % of the program stage on.
            const auto l = parseJsonLine(line);
            if (l && l->str("type") == "progress" && l->str("stage") == "program" &&
                l->num("percent").value_or(0) >= 1)
                programming.insert(l->str("serial"));
            return programming.size() == 3;
        });
    // 130 is 128 plus 2, the number of SIGINT, by the usual shell convention. The tool and each
    // worker's result carry the same value.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    const auto lines = jsonLines(r.out);
    ASSERT_EQ(ofType(lines, "device_result").size(), 3u) << r.out;
    for (const JsonObject* d : ofType(lines, "device_result"))
        EXPECT_EQ(*d->num("exit_code"), 130) << d->str("device") << " " << d->str("message");
    for (int i = 1; i <= 3; ++i) {
        const auto device = stored(i);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->fotaState(SimRole::Agent), 0x0210) << "an interrupted transfer resumes";
    }
}

// The table after the run: one row per device within 80 columns, the serial once per row (also
// for devices given by --device, whose serial only the worker learns), a verdict cut in its
// column given whole below.
// A tray entry that names no simulated device is reported as invalid, with its reason, and is
// not listed as a device (text and JSON alike).
TEST_F(ToolTray, ListReportsInvalidEntriesWithTheirReasonAndNotAsDevices) {
    const std::string tray = dir.path() + "/mixed.json";
    // The temporary stream closes at the end of this statement, so the tool reads a finished file.
    std::ofstream(tray) << R"({"devices": ["sim:headset?serial=GOOD", "sim:speaker?serial=BAD1",)"
                        << R"( "sim:earbuds?serial=BAD2&battery"]})";
    // One entry fails on its model, the other on a knob that has no "=value".
    const struct {
        const char* path;
        const char* reason;
    } invalid[] = {{"sim:speaker?serial=BAD1", "unknown model 'speaker'"},
                   {"sim:earbuds?serial=BAD2&battery", "knob 'battery' is not name=value"}};

    const RunResult text = runTool({"list", "--sim-tray", tray});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("sim:headset?serial=GOOD  "), std::string::npos) << text.out;
    for (const auto& bad : invalid) {
        EXPECT_EQ(text.out.find(bad.path), std::string::npos) << text.out;
        // Looks for the path and reason as one piece, such as "(sim:speaker?serial=BAD1): unknown
        // model 'speaker'", so a reason reported for the other entry does not pass.
        const size_t at = text.err.find(std::string("(") + bad.path + "): " + bad.reason);
        EXPECT_NE(at, std::string::npos) << text.err;
        // Searches backwards from the match, since the label has to come before the path.
        EXPECT_NE(text.err.rfind("invalid tray entry", at), std::string::npos) << text.err;
    }

    const RunResult json = runTool({"list", "--json", "--sim-tray", tray});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    std::map<std::string, std::string> invalidSeen;
    bool goodIsDevice = false;
    for (const JsonObject& o : jsonLines(json.out)) {
        if (o.has("invalid")) invalidSeen[o.str("path")] = o.str("invalid");
        if (o.str("path") == "sim:headset?serial=GOOD") goodIsDevice = o.str("type") == "device";
        for (const auto& bad : invalid) {
            if (o.str("path") == bad.path) {
                EXPECT_NE(o.str("type"), "device") << bad.path;
            }
        }
    }
    EXPECT_TRUE(goodIsDevice) << json.out;
    for (const auto& bad : invalid) {
        // Checked before the lookup below, because operator[] would insert an empty reason for a
        // path that was not reported.
        ASSERT_TRUE(invalidSeen.count(bad.path)) << json.out;
        EXPECT_NE(invalidSeen[bad.path].find(bad.reason), std::string::npos) << json.out;
    }
}

TEST_F(ToolTray, TheSummaryTableNamesEachSerialOnceWithinEightyColumns) {
    // Keeps the header and the device rows, told by how the line starts. The full verdicts below
    // the table start with a serial and are left out.
    const auto tableRows = [](const std::string& out) {
        std::vector<std::string> rows;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("sim:", 0) == 0 || line.rfind("Device", 0) == 0) rows.push_back(line);
        return rows;
    };
    const auto count = [](const std::string& s, const std::string& part) {
        size_t n = 0;
        for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
        return n;
    };
    // One device succeeds and one is cancelled, so the table holds a good row and one with a long
    // verdict.
    const std::string tray = writeTray(2, {{2, "cancel_after=2"}});
    const RunResult r = runTool({"update", image, "--all", "--no-commit", "--sim-tray", tray}, 120);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    const auto rows = tableRows(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    // Row 0 is the header, so row i belongs to device i, which also requires the rows to be in
    // tray order.
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LE(rows[i].size(), 80u) << rows[i];
        EXPECT_EQ(count(rows[i], serial(static_cast<int>(i))), 1u) << rows[i];
    }
    EXPECT_NE(r.out.find(serial(2) + ": the device cancelled the update (DEVICE_CANCELLED)"),
              std::string::npos)
        << r.out;

    // These paths name no serial, so the one in the table can only have come from the worker.
    const RunResult given = runTool({"update", image, "--no-commit", "--device", "sim:headset?id=a",
                                     "--device", "sim:headset?id=b"});
    EXPECT_EQ(given.exitCode, 0) << given.err;
    const auto givenRows = tableRows(given.out);
    ASSERT_EQ(givenRows.size(), 3u) << given.out;
    for (size_t i = 1; i < givenRows.size(); ++i) {
        // The path has no spaces, so the second word of the row is the serial column.
        std::istringstream words(givenRows[i]);
        std::string device, serialCell;
        words >> device >> serialCell;
        EXPECT_EQ(serialCell.rfind("SIM", 0), 0u) << givenRows[i];
    }
}

// A SIGKILL of the tool ends its workers with it: none goes on unsupervised to a commit. This
// process becomes the subreaper of the workers (they are handed to it once the tool is gone), so
// it sees them end and waits for them.
TEST_F(ToolTray, WorkersEndWithAKilledTool) {
    // Must be in force before the tool dies, because orphans get their new parent at that moment.
    // Set later, waitpid below would not see the workers.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    const std::string big = dir.file("big.bin", firmwareImage(256 * 1024, 5));
    const std::string tray = writeTray(2);
    int outPipe[2];
    ASSERT_EQ(0, ::pipe(outPipe));
    const pid_t tool = ::fork();
    if (tool == 0) {
        ::dup2(outPipe[1], 1);
        ::close(outPipe[0]);
        // Held in a variable because argv points into its characters until execv has replaced the
        // process.
        const std::string path = toolPath();
        const char* argv[] = {path.c_str(), "update",     big.c_str(), "--all",
                              "--sim-tray", tray.c_str(), "--json",    nullptr};
        ::execv(path.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(outPipe[1]);
    // Killed once a worker reports the transfer under way.
    std::string out;
    char buf[4096];
    // The marker is searched in all the output so far, so one split across two reads is still
    // found. A read of 0 or less ends the loop, and the assertion below then fails instead of the
    // test waiting on.
    ssize_t n = 0;
    while (out.find("\"percent\":") == std::string::npos &&
           (n = ::read(outPipe[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ASSERT_NE(out.find("\"percent\":"), std::string::npos) << out;
    ASSERT_EQ(0, ::kill(tool, SIGKILL));
    int status = 0;
    // The tool is reaped by its own pid first. Otherwise the loop below, which takes any child,
    // would count it as a third killed process.
    ASSERT_EQ(tool, ::waitpid(tool, &status, 0));
    // Every worker ends, by the signal, long before a transfer could finish; none commits.
    int killed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // Returns the pid of an ended child, 0 while the remaining ones still run, and -1 when
        // none is left. WNOHANG keeps it from blocking, so the deadline gets checked.
        const pid_t child = ::waitpid(-1, &status, WNOHANG);
        if (child < 0) break;  // no child left
        if (child == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a worker goes on";
            ::usleep(20 * 1000);
            continue;
        }
        // A worker that ended by itself is reaped but not counted, so the check for 2 fails if
        // either one finished or exited on its own.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
    }
    ::close(outPipe[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(killed, 2);
    for (int i = 1; i <= 2; ++i) {
        const auto device = stored(i);
        ASSERT_TRUE(device) << i;
        EXPECT_NE(device->version(SimRole::Agent), "2.0.0") << "device " << i << " committed";
    }
}

// One refused command line. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. The message is a part of the expected error output.
struct BadSelection {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

class ToolTraySelection : public ToolTray, public ::testing::WithParamInterface<BadSelection> {};

TEST_P(ToolTraySelection, IsRefusedBeforeAnyWorkerStarts) {
    const std::string tray = writeTray(2);
    // A copy, since the parameter is constant and its placeholders are replaced by paths that
    // exist only once the fixture has made its directory. Only a whole argument counts as a
    // placeholder.
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args) {
        if (a == "TRAY") a = tray;
        if (a == "IMAGE") a = image;
        // A tray nested far deeper than any JSON the tool reads (it once overflowed the stack).
        if (a == "DEEP_TRAY") {
            // The brackets balance, so the text is well formed and only its depth, far beyond the
            // limit of 64, can be refused.
            const std::string deep =
                "{\"devices\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
            a = dir.file("deep.json", std::vector<uint8_t>(deep.begin(), deep.end()));
        }
    }
    const RunResult r = runTool(args, 30);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// A serial that matches no device gives 3, while a wrong command or an unusable tray gives 2.
// TrayThatIsNotJson passes the firmware image as the tray.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolTraySelection,
    ::testing::Values(BadSelection{"UnknownSerial",
                                   {"update", "IMAGE", "--serial", "NOPE", "--sim-tray", "TRAY"},
                                   3,
                                   "no product interface with serial number 'NOPE'"},
                      BadSelection{"SeveralDevicesForAQuery",
                                   {"info", "--device", "sim:headset", "--device", "sim:dongle"},
                                   2,
                                   "only `update` takes several devices"},
                      BadSelection{"TrayThatIsNotJson",
                                   {"update", "IMAGE", "--all", "--sim-tray", "IMAGE"},
                                   2,
                                   "is not valid JSON"},
                      BadSelection{"TrayNestedTooDeep",
                                   {"list", "--sim-tray", "DEEP_TRAY"},
                                   2,
                                   "nested deeper than 64 levels"}),
    [](const ::testing::TestParamInfo<BadSelection>& info) { return info.param.name; });

}  // namespace
