// Captures of complete updates of the simulated devices (tests/fixtures), replayed through the
// exported C API: the library must write exactly the recorded output reports and tell the
// application exactly what it told it when the capture was made. A change that alters a frame
// fails here, naming the report and both versions.
//
// ZORVEL_REGENERATE_FIXTURES=1 (scripts/regenerate-fixtures.sh) records the fixtures anew
// against the simulated devices instead of replaying them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "fota/update_flow_support.h"
#include "libLinker/common/timing.h"
#include "libLinker/recording_backend.h"
#include "race/result_code.h"
#include "sim/replay_backend.h"
#include "sim/sim_backend.h"
#include "sim/sim_device_config.h"
#include "sim/sim_registry.h"
#include "support/environment.h"
#include "support/sim_fixture.h"

namespace {

using fotatest::imageBytes;
using fotatest::kPage;
using fotatest::TempImage;

// Runs complete firmware updates through the exported functions and compares the frames written
// and the callbacks received with stored fixtures. runUpdate plays the host application, and the
// Callbacks singleton, cleared at the start of each run, collects what it is told. A "replay:"
// path puts a capture file in the place of the device: resetReplay comes before the run and
// replayOutcome after it, both with the same path. The divergence test changes one byte in the
// capture or in the image and expects the run to fail, while the search test records and replays
// within one test and needs no stored fixture.
constexpr double kTimeScale = 0.02;

// What the application was told, in order, through both result callbacks.
struct Told {
    char via = 'u';  // 'u' update-result callback, 'a' API-result callback
    int32_t status = 0;
    int32_t code = 0;
    std::string text;
    // Fixture comparison rests on this operator: a field added to Told but not compared here could
    // differ unnoticed.
    bool operator==(const Told& o) const {
        return via == o.via && status == o.status && code == o.code && text == o.text;
    }
};

// Used by the test framework when a comparison fails. The code is printed before the status, the
// reverse of the callbacks' argument order.
std::ostream& operator<<(std::ostream& os, const Told& t) {
    return os << t.via << " " << t.code << "/" << t.status << " \"" << t.text << "\"";
}

// The exports take plain function pointers, so static functions forward to one shared instance.
// Callbacks can arrive on the library's threads while the test thread polls, hence each access to
// the two lists takes the mutex.
class Callbacks {
  public:
    static Callbacks& instance() {
        static Callbacks c;
        return c;
    }
    static void onUpdate(int32_t status, int32_t code, const char* text) {
        instance().add({'u', status, code, text ? text : ""});
    }
    static void onApi(Result r) { instance().add({'a', r.status, r.code, r.text}); }
    static void onLog(const char* tag, const char* message) {
        // Keeps just the replay's own lines, which the divergence test searches; other log lines
        // are dropped.
        if (tag && std::string(tag) == "HidReplay") {
            std::lock_guard<std::mutex> lock(instance().mMutex);
            instance().mReplayLines.push_back(message ? message : "");
        }
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mTold.clear();
        mReplayLines.clear();
    }
    // Returns a copy, so the caller can compare it without holding the lock while reports may
    // still come in.
    std::vector<Told> told() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTold;
    }
    std::vector<std::string> replayLines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReplayLines;
    }
    // The predicate runs with the mutex held and must not call back into this class, since
    // std::mutex is not recursive.
    bool seen(const std::function<bool(const Told&)>& pred) {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::any_of(mTold.begin(), mTold.end(), pred);
    }

  private:
    void add(Told t) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTold.push_back(std::move(t));
    }
    std::mutex mMutex;
    std::vector<Told> mTold;
    std::vector<std::string> mReplayLines;
};

// Marks a finished update: runUpdate waits for it last, and a recording without it is rejected.
// Code, status and text must all match.
bool isCommitOk(const Told& t) {
    return t.code == MsgId::FOTA_STATE_10011 && t.status == StatusCode::STATUS_DFU_SUCCESS &&
           t.text == "Commit ok";
}
// The gate between transfer and commit: runUpdate calls applyNewFirmware only after this report,
// and a diverged replay must not produce it.
bool isIntegrityOk(const Told& t) {
    return t.code == MsgId::FOTA_STATE_10010 && t.status == StatusCode::STATUS_REBOOT &&
           t.text == "APP_INTEGRITY_CHECK_SUCCESS";
}

struct Scenario {
    // Serves as the stem of both fixture files and as the test's name, so it must be unique and
    // hold only letters, digits and underscores.
    const char* name;
    SimModel model;
    uint8_t target;
    bool resumed;  // the device holds the first pages and the state of an interrupted update
};

// Lets the test framework print a scenario by name instead of as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Each row needs a .jsonl and a .callbacks.json fixture. The divergence test takes the first row
// and relies on its being a fresh update of a single device.
const Scenario kScenarios[] = {
    {"headset_fresh", SimModel::Headset, 0, false},
    {"headset_resumed", SimModel::Headset, 0, true},
    {"dongle_fresh", SimModel::Dongle, 1, false},
    {"dongle_resumed", SimModel::Dongle, 1, true},
    {"earbuds_fresh", SimModel::Earbuds, 4, false},
    {"earbuds_resumed", SimModel::Earbuds, 4, true},
    {"dongle_earbuds_fresh", SimModel::DongleEarbuds, 5, false},
    {"dongle_earbuds_resumed", SimModel::DongleEarbuds, 5, true},
};

// The recorded frames carry these bytes, so a change of size or content here calls for new
// fixtures. Neither image ends on a page boundary, which puts a partly filled last page into the
// captures.
std::vector<uint8_t> agentImage() { return imageBytes(6 * kPage + 300, 3); }
std::vector<uint8_t> partnerImage() { return imageBytes(4 * kPage + 20, 9); }

std::string fixturePath(const std::string& name, const char* suffix) {
    return std::string(ZORVEL_SOURCE_DIR) + "/tests/fixtures/" + name + suffix;
}

// Only the exact value "1" switches to recording; "0" or an empty value replays.
bool regenerating() {
    const char* v = std::getenv("ZORVEL_REGENERATE_FIXTURES");
    return v && std::string(v) == "1";
}

bool isPair(uint8_t target) { return target == 4 || target == 5; }

// The whole update through the exports, as a host application does it, on devicePath.
// Returns once "Commit ok" (or a failure) has been reported and the link is closed.
void runUpdate(const std::string& devicePath, const Scenario& s, const std::string& agent,
               const std::string& partner, double waitMs = 120000) {
    Callbacks::instance().clear();
    registerSetLogEnqueueCallback(&Callbacks::onLog);
    // Targets 1 and 5 are the dongle scenarios and set type 1, the others 0. It is set before
    // initialize, which already starts a query.
    setConnectedDeviceType(s.target == 1 || s.target == 5 ? 1 : 0);
    const bool opened = initialize(0, 0, devicePath.c_str()) == 1;
    registerUpdateApiResultCallback(&Callbacks::onApi);
    setTargetDevice(s.target);
    registerUpdateResultCallback(&Callbacks::onUpdate);
    // Searches everything told since the clear above, so a report that arrived before the wait
    // began still counts. waitMs bounds each of the four waits, not the whole run.
    auto waitFor = [&](const std::function<bool(const Told&)>& pred) {
        return SimFixture::waitUntil([&] { return Callbacks::instance().seen(pred); }, waitMs);
    };
    // Each step runs only if the one before it was answered; a refused open or a wait that times
    // out falls through to close_1.
    if (opened && waitFor([](const Told& t) { return t.code == MsgId::PRODUCT_CATEGORY; })) {
        setPingTimerFlag(0);  // the ping's frames depend on the pace, not on the flow
        setBatteryLevel(50);
        setDfuAgentFilepath(agent.c_str());
        if (isPair(s.target)) setDfuPartnerFilepath(partner.c_str());
        requestDFUInfo();
        if (waitFor([](const Told& t) { return t.code == MsgId::FW_VERSION; })) {
            startDataTransfer();
            if (waitFor(isIntegrityOk)) {
                applyNewFirmware(50);
                // The result is not passed on: callers judge the run by the collected callbacks
                // and the replay outcome.
                waitFor(isCommitOk);
            }
        }
    }
    close_1();
}

// The notifications of the product-category query that initialize starts may come before the
// application could register its callback (it registers after initialize returns): what it is
// told is compared from the query's answer on.
std::vector<Told> fromCategoryAnswer(const std::vector<Told>& told) {
    const auto it = std::find_if(told.begin(), told.end(),
                                 [](const Told& t) { return t.code == MsgId::PRODUCT_CATEGORY; });
    // The answer itself is kept as the first element; without one the result is empty.
    return std::vector<Told>(it, told.end());
}

void writeCallbacks(const std::string& path, const std::vector<Told>& told) {
    // The ordered variant keeps the keys as written here, so regenerated fixtures differ only
    // where the content does.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Told& t : told)
        list.push_back({{"via", std::string(1, t.via)},
                        {"status", t.status},
                        {"code", t.code},
                        {"text", t.text}});
    // The temporary stream is closed at the end of this statement, so the test can read the file
    // back right away.
    std::ofstream(path) << list.dump(1) << "\n";
}

std::vector<Told> readCallbacks(const std::string& path) {
    std::ifstream in(path);
    std::vector<Told> told;
    // A missing file yields an empty list, which the test reports as a missing fixture. Malformed
    // JSON or an absent key throws instead.
    if (!in) return told;
    const auto list = nlohmann::json::parse(in);
    for (const auto& j : list)
        told.push_back({j.at("via").get<std::string>()[0], j.at("status").get<int32_t>(),
                        j.at("code").get<int32_t>(), j.at("text").get<std::string>()});
    return told;
}

// Builds the device that a recording runs against. For a resumed update its flash starts with the
// very bytes runUpdate will send: 3 of the agent image's 6 full pages and, for pairs, 2 of the
// partner image's 4, together with the state of an update under way.
SimDeviceConfig deviceFor(const Scenario& s) {
    SimDeviceConfig c = SimDeviceConfig::defaults(s.model);
    if (s.resumed) {
        const auto agent = agentImage();
        c.agent.initialImage.assign(agent.begin(), agent.begin() + 3 * kPage);
        c.agent.fotaState = race::kStateProgramming;
        if (isPair(s.target)) {
            const auto partner = partnerImage();
            c.partner.initialImage.assign(partner.begin(), partner.begin() + 2 * kPage);
            c.partner.fotaState = race::kStateProgramming;
        }
    }
    return c;
}

// Holds a process-wide time scale for one scope and puts the previous one back, also when an
// ASSERT leaves the test early. With 0.02 a 4 s timeout lasts 80 ms. Recording gets the same scale
// through SimFixture.
class TimeScale {
  public:
    explicit TimeScale(double scale) : mPrevious(zorvel::timing::timeScale()) {
        zorvel::timing::setTimeScale(scale);
    }
    ~TimeScale() { zorvel::timing::setTimeScale(mPrevious); }

  private:
    double mPrevious;
};

class CaptureReplayTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CaptureReplayTest, ReplayWritesTheRecordedFramesAndTellsTheSameInTheSameOrder) {
    const Scenario& s = GetParam();
    const std::string capture = fixturePath(s.name, ".jsonl");
    const std::string told = fixturePath(s.name, ".callbacks.json");
    TempImage agent(agentImage()), partner(partnerImage());

    if (regenerating()) {
        SimFixture fx(deviceFor(s), kTimeScale);
        zorvel::test::setEnvironment(zorvel::recording::kEnvVariable, capture);
        runUpdate(fx.path(), s, agent.path(), partner.path());
        zorvel::recording::stopRecording();
        zorvel::test::unsetEnvironment(zorvel::recording::kEnvVariable);
        const auto recorded = Callbacks::instance().told();
        ASSERT_TRUE(std::any_of(recorded.begin(), recorded.end(), isCommitOk))
            << "the recorded update did not end with Commit ok";
        writeCallbacks(told, recorded);
        // The replay below looks for the device by its serial when it reconnects after the
        // commit, among every simulated device of the process: the recorded one must not be
        // found there instead of the replay (as in a process that only replays).
        SimRegistry::instance().reset();
    }

    const std::vector<Told> expected = readCallbacks(told);
    ASSERT_FALSE(expected.empty())
        << "no fixture " << told << ": run scripts/regenerate-fixtures.sh";
    TimeScale scale(kTimeScale);
    const std::string path = "replay:" + capture;
    resetReplay(path);
    runUpdate(path, s, agent.path(), partner.path());

    const ReplayOutcome outcome = replayOutcome(path);
    EXPECT_FALSE(outcome.diverged) << outcome.divergence;
    EXPECT_TRUE(outcome.complete())
        << outcome.writesMatched << " of " << outcome.writesRecorded << " output reports, "
        << outcome.opensServed << " of " << outcome.opensRecorded << " opens";
    EXPECT_EQ(fromCategoryAnswer(Callbacks::instance().told()), fromCategoryAnswer(expected));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CaptureReplayTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A changed frame fails the replay, naming it -------------------------------------------------

// Line index (0 = header) and event of the n-th recorded output report of a capture.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // Blank lines are kept too, so an index into the result equals the line index in the file,
    // with the header at 0.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CaptureDivergenceTest, ChangedFrameFailsTheLinkAndIsNamedWithBothVersions) {
    // In a regenerating run the capture read here is itself being rewritten.
    if (regenerating()) GTEST_SKIP() << "fixtures are being regenerated";
    const Scenario& s = kScenarios[0];
    const auto lines = readLines(fixturePath(s.name, ".jsonl"));
    ASSERT_GT(lines.size(), 10u);

    // The third page-program report that starts a frame: a frame of the image's bytes.
    size_t line = 0, target = 0;
    int programs = 0;
    std::string recorded;
    std::vector<std::string> writes;  // the recorded output reports, hex
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        if (j.at("event") != "write") continue;
        const std::string data = j.at("data");
        // Two hex digits make one byte, so these tests look at byte 3 and at bytes 7 and 8 of the
        // report. The counter stands last in the condition and thus rises only for matching
        // reports; once line is set, the search is over.
        if (!line && data.substr(6, 2) == "15" && data.substr(14, 4) == "0204" && ++programs == 3) {
            line = i;
            // Counts output reports only, while line counts all events of the file: one finds the
            // report in the replay's numbering, the other in the capture.
            target = writes.size();
            recorded = data;
        }
        writes.push_back(data);
    }
    ASSERT_NE(line, 0u);
    std::string alteredData = recorded;
    // Changes the first digit of byte 30 and keeps it a valid hex digit: '0' becomes '1', anything
    // else becomes '0'.
    alteredData[60] = alteredData[60] == '0' ? '1' : '0';  // one data byte of a chunk

    struct Case {
        const char* name;
        bool alterCapture;  // else the library's own frame changes (another image byte)
    };
    // The same mismatch from both sides: first the capture expects something the library does not
    // write, then the library writes something the capture does not expect.
    for (const Case c : {Case{"capture altered", true}, Case{"image altered", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = agentImage();
        std::string capture = fixturePath(s.name, ".jsonl");
        std::unique_ptr<TempImage> altered;
        if (c.alterCapture) {
            auto copy = lines;
            auto j = nlohmann::ordered_json::parse(copy[line]);
            j["data"] = alteredData;
            copy[line] = j.dump();
            std::string text;
            for (const auto& l : copy) text += l + "\n";
            // Used here as a temporary file for the capture's text. The pointer is declared
            // outside the branch so that the file outlives the run that reads it.
            altered = std::make_unique<TempImage>(std::vector<uint8_t>(text.begin(), text.end()));
            capture = altered->path();
        } else {
            // A byte of the image: the library itself writes another program frame.
            image[kPage + 100] ^= 0x01;
        }
        TempImage agent(image), partner(partnerImage());
        TimeScale scale(kTimeScale);
        const std::string path = "replay:" + capture;
        resetReplay(path);
        // A diverged run never gets the report it waits for, so one wait runs to its limit; a
        // shorter limit keeps the test quick.
        runUpdate(path, s, agent.path(), partner.path(), 20000);

        const ReplayOutcome outcome = replayOutcome(path);
        ASSERT_TRUE(outcome.diverged);
        // The number of reports matched before the failure is also the zero-based index of the
        // first one that differs.
        const size_t at = outcome.writesMatched;
        ASSERT_LT(at, writes.size());
        // Only the altered capture has a position known beforehand; for the altered image the test
        // does not work out which report carries the byte.
        if (c.alterCapture) {
            EXPECT_EQ(at, target);
        }
        const std::string head = "output report " + std::to_string(at) + " (frame ";
        EXPECT_NE(outcome.divergence.find(head), std::string::npos) << outcome.divergence;
        EXPECT_NE(outcome.divergence.find("PAGE_PROGRAM"), std::string::npos) << outcome.divergence;
        // Both versions, as the bytes of the report.
        auto spaced = [](const std::string& hex) {
            std::string s;
            // Puts a space between bytes: "0A1B" becomes "0A 1B", the form used in the divergence
            // text.
            for (size_t i = 0; i < hex.size(); i += 2) s += (i ? " " : "") + hex.substr(i, 2);
            return s;
        };
        // The expected side is whatever the replayed capture holds: the altered report in the
        // first case, the untouched one at that index in the second.
        const std::string expectedBytes = spaced(c.alterCapture ? alteredData : writes[at]);
        EXPECT_NE(outcome.divergence.find("expected "), std::string::npos);
        EXPECT_NE(outcome.divergence.find(expectedBytes), std::string::npos) << outcome.divergence;
        // Here the library's own bytes are known, as it still writes the report that was recorded.
        if (c.alterCapture) {
            EXPECT_NE(outcome.divergence.find(spaced(recorded)), std::string::npos)
                << "the library wrote the original report: " << outcome.divergence;
        }
        const auto logged = Callbacks::instance().replayLines();
        // The logged line must equal the divergence text in full, not merely contain it.
        EXPECT_NE(std::find(logged.begin(), logged.end(), outcome.divergence), logged.end())
            << "the divergence is logged";
        EXPECT_FALSE(Callbacks::instance().seen(isIntegrityOk))
            << "a diverged replay must not let the update succeed";
    }
}

}  // namespace

// --- A device found by a search is replayed by the search's outcome ------------------------------

namespace {

struct SearchCase {
    const char* name;
    uint16_t pid;  // the device has 0x5678
    bool found;
};

class CaptureSearchTest : public ::testing::TestWithParam<SearchCase> {
  protected:
    // The search goes to the system's devices; here it goes to the simulated ones.
    void SetUp() override { setHidBackendOverride(&simHidBackend()); }
    // Runs even after a failed ASSERT in the test body, so the override does not reach later
    // tests.
    void TearDown() override { setHidBackendOverride(nullptr); }

    // initialize(vid, pid, path), the battery query when it opened, close_1.
    static bool query(uint16_t pid, const char* path) {
        Callbacks::instance().clear();
        const bool opened = initialize(0x1234, pid, path) == 1;
        registerUpdateApiResultCallback(&Callbacks::onApi);
        if (opened) {
            SimFixture::waitUntil([] {
                return Callbacks::instance().seen(
                    [](const Told& t) { return t.code == MsgId::PRODUCT_CATEGORY; });
            });
            getBatteryInfo();
            // Until the query has ended, answered or timed out after its retries (a loaded
            // machine can leave the compressed clock's answer late): the recording and its
            // replay then hold the same ending, whichever it was.
            SimFixture::waitUntil(
                [] {
                    return Callbacks::instance().seen([](const Told& t) {
                        return t.code == MsgId::BATTERY_INFO ||
                               t.status == StatusCode::STATUS_TIMEOUT;
                    });
                },
                60000);
        }
        close_1();
        return opened;
    }
};

TEST_P(CaptureSearchTest, ReplayOpensWhatTheSearchOpened) {
    const SearchCase& c = GetParam();
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
    config.vendorId = 0x1234;
    config.productId = 0x5678;
    SimFixture fx(config, kTimeScale);
    TempImage capture({});
    zorvel::test::setEnvironment(zorvel::recording::kEnvVariable, capture.path());
    const bool opened = query(c.pid, "test");  // the search by IDs
    zorvel::recording::stopRecording();
    zorvel::test::unsetEnvironment(zorvel::recording::kEnvVariable);
    // Makes sure the search behaved as the case intends before its capture is used for the replay.
    ASSERT_EQ(opened, c.found);
    const std::vector<Told> recorded = Callbacks::instance().told();
    {
        std::ifstream in(capture.path());
        std::string header, first;
        // The first line is the capture's header, the second its first event: the search itself
        // must have been recorded ahead of any open.
        std::getline(in, header);
        std::getline(in, first);
        EXPECT_NE(first.find("\"event\":\"enumerate\""), std::string::npos) << first;
    }

    const std::string path = "replay:" + capture.path();
    resetReplay(path);
    // The same IDs as in the recording, now with the replay path; a search that found nothing must
    // fail to open again.
    EXPECT_EQ(query(c.pid, path.c_str()), c.found);
    // A failed initialize leaves nothing to compare: what it reports races the registration.
    if (c.found) {
        EXPECT_EQ(fromCategoryAnswer(Callbacks::instance().told()), fromCategoryAnswer(recorded));
    }
    const ReplayOutcome outcome = replayOutcome(path);
    EXPECT_FALSE(outcome.diverged) << outcome.divergence;
    // When nothing was found there is no open device to write to, so equal counts then mean that
    // the replay did no more than the recording.
    EXPECT_EQ(outcome.opensServed, outcome.opensRecorded);
    EXPECT_EQ(outcome.writesMatched, outcome.writesRecorded);
}

INSTANTIATE_TEST_SUITE_P(Searches, CaptureSearchTest,
                         ::testing::Values(SearchCase{"found", 0x5678, true},
                                           SearchCase{"nothing_found", 0x9999, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
