// Custom partition programming end to end: the exported C API drives ZorvelCustomProgramControl
// against a simulated headset on a compressed clock, and every outcome is read where the
// application reads it, in the update-result callback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "custom/custom_program_tasks.h"
#include "custom/zorvel_custom_program_control.h"
#include "fota/fota_settings.h"
#include "fota/update_flow_support.h"
#include "libLinker/common/timing.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "sdk/zorvel_sdk.h"
#include "support/sim_fixture.h"

namespace {

constexpr uint32_t kPartition = 0x00100000;

struct Report {
    int32_t status;
    int32_t code;
    std::string text;
};

// What the update-result callback received; the callback is a plain function pointer, so the
// record is process-wide and reset by each test.
std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Report> gReports;

void onUpdateResult(int32_t status, int32_t code, const char* text) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gReports.push_back({status, code, text ? text : ""});
    }
    gChanged.notify_all();
}

// The report that ends a run: MCU done, any failure of the chain, the control's timeout, or the
// integrity outcome whatever its status (so a failure reported as success ends the wait too).
bool endsRun(const Report& r) {
    return r.status == StatusCode::STATUS_FAIL || r.status == StatusCode::STATUS_TIMEOUT ||
           r.code == MsgId::MCU_STATE_20003 || r.code == MsgId::MCU_INTEGRITY;
}

std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gReports;
}

void clearReports() {
    std::lock_guard<std::mutex> lock(gMutex);
    gReports.clear();
}

// Everything received, one report a line, for the message of a failed wait.
std::string dump(const std::vector<Report>& all) {
    std::string out = "reports received:";
    for (const Report& r : all)
        out += "\n  (" + std::to_string(r.status) + ", " + std::to_string(r.code) + ") " + r.text;
    return out;
}

// Waits (real time, generous for a loaded machine) for the report that ends the run.
std::optional<Report> waitForEnd() {
    std::unique_lock<std::mutex> lock(gMutex);
    const auto end = [] { return std::find_if(gReports.begin(), gReports.end(), endsRun); };
    if (!gChanged.wait_for(lock, std::chrono::seconds(30), [&] { return end() != gReports.end(); }))
        return std::nullopt;
    return *end();
}

// Waits (real time, as waitForEnd) for a report with this text.
bool waitForText(const std::string& text) {
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::any_of(gReports.begin(), gReports.end(),
                           [&](const Report& r) { return r.text == text; });
    });
}

bool hasReport(const std::vector<Report>& all, int32_t status, int32_t code,
               const std::string& text) {
    return std::any_of(all.begin(), all.end(), [&](const Report& r) {
        return r.status == status && r.code == code && r.text == text;
    });
}

ptrdiff_t indexOf(const std::vector<Report>& all, const std::string& text) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Report& r) { return r.text == text; });
    return it == all.end() ? -1 : it - all.begin();
}

size_t countText(const std::vector<Report>& all, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Report& r) {
        return r.text.compare(0, prefix.size(), prefix) == 0;
    }));
}

std::vector<SimFrame> framesOf(const SimFixture& sim, uint16_t cmdId) {
    std::vector<SimFrame> out;
    for (const SimFrame& f : sim.frames())
        if (f.cmdId == cmdId) out.push_back(f);
    return out;
}

std::vector<uint8_t> le32Bytes(uint32_t v) {
    std::vector<uint8_t> out;
    race::putLe32(out, v);
    return out;
}

// Bytes that are never 0xFF, so that every 256-byte piece of the image is programmed.
std::vector<uint8_t> patternImage(size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
    return image;
}

class CustomProgramTest : public ::testing::Test {
  protected:
    void TearDown() override {
        close_1();
        for (const std::string& path : mWritten) std::remove(path.c_str());
    }

    void open(const std::string& knobs, double timeScale = 0.02) {
        mSim = std::make_unique<SimFixture>("headset", knobs, timeScale);
        ASSERT_EQ(initialize(0, 0, mSim->path().c_str()), 1);
        setTargetDevice(0);
        registerUpdateResultCallback(onUpdateResult);
        clearReports();
    }

    std::string writeImage(const std::vector<uint8_t>& bytes) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                           std::to_string(::getpid()) + ".bin";
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string path = ::testing::TempDir() + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        mWritten.push_back(path);
        return path;
    }

    std::unique_ptr<SimFixture> mSim;
    std::vector<std::string> mWritten;
};

TEST_F(CustomProgramTest, ImageIsWrittenCheckedCommittedAndPolledUntilMcuDone) {
    ASSERT_NO_FATAL_FAILURE(open("mcu_states=1,1,0"));
    const std::vector<uint8_t> image = patternImage(5000);
    programCustomPartition(writeImage(image).c_str(), kPartition, 0, 0);

    const auto end = waitForEnd();
    ASSERT_TRUE(end) << dump(reports());
    EXPECT_EQ(end->status, StatusCode::STATUS_SUCCESS);
    EXPECT_EQ(end->code, MsgId::MCU_STATE_20003);
    EXPECT_EQ(end->text, "MCU Update OK");

    // Two pages, each erased whole and named by the hex form of its address.
    const auto erases = framesOf(*mSim, race::kIdPartitionErase);
    ASSERT_EQ(erases.size(), 2u);
    for (size_t i = 0; i < erases.size(); ++i) {
        std::vector<uint8_t> payload{0x00};
        const auto length = le32Bytes(0x1000);
        const auto address = le32Bytes(kPartition + static_cast<uint32_t>(i) * 0x1000);
        payload.insert(payload.end(), length.begin(), length.end());
        payload.insert(payload.end(), address.begin(), address.end());
        EXPECT_EQ(erases[i].payload, payload) << "erase " << i;
    }
    const auto all = reports();
    EXPECT_TRUE(hasReport(all, StatusCode::STATUS_NOTIFY, MsgId::NOTIFY,
                          "start command PARTITION_ERASE_STORAGE_0x00001000"));
    EXPECT_TRUE(hasReport(all, StatusCode::STATUS_NOTIFY, MsgId::NOTIFY,
                          "start command PARTITION_ERASE_STORAGE_0x00101000"));

    // 5000 bytes are 20 chunks (the rest of the second page is 0xFF and never sent), grouped
    // per program command; the device holds the image padded with 0xFF.
    const uint32_t perProgram = fotaSettings().pagesPerProgram.load();
    EXPECT_EQ(mSim->count(race::kIdPageProgram), (20 + perProgram - 1) / perProgram);
    std::vector<uint8_t> padded = image;
    padded.resize(8192, 0xFF);
    EXPECT_EQ(mSim->flash(SimRole::Agent, kPartition, 8192), padded);

    // The digest covers both whole pages.
    const auto digests = framesOf(*mSim, race::kIdPartitionSha256);
    ASSERT_EQ(digests.size(), 1u);
    std::vector<uint8_t> query{0x00, 0x00};
    const auto address = le32Bytes(kPartition);
    const auto length = le32Bytes(8192);
    query.insert(query.end(), address.begin(), address.end());
    query.insert(query.end(), length.begin(), length.end());
    EXPECT_EQ(digests[0].payload, query);

    // The commit carries the confirmation the device requires, and is reported before the
    // poll's outcome; three state answers (1, 1, 0) take three queries.
    const auto commits = framesOf(*mSim, race::kIdMcuFwCommit);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].payload,
              (std::vector<uint8_t>{race::kMcuCommitConfirm, race::kMcuCommitConfirm}));
    EXPECT_TRUE(hasReport(all, StatusCode::STATUS_SUCCESS, MsgId::MCU_COMMIT, "Commit Ok"));
    EXPECT_LT(indexOf(all, "Commit Ok"), indexOf(all, "MCU Update OK"));
    EXPECT_EQ(mSim->count(race::kIdMcuUpdateState), 3u);
    for (const char* text :
         {"Check MCU state 1...", "Check MCU state 2...", "Check MCU state 3..."}) {
        EXPECT_TRUE(hasReport(all, StatusCode::STATUS_NOTIFY, MsgId::RECONNECTING, text)) << text;
    }
    EXPECT_EQ(countText(all, "Check MCU state "), 3u);

    // The custom commands travel without the update channel flag.
    for (const SimFrame& f : mSim->frames()) {
        if (f.cmdId == race::kIdPartitionErase || f.cmdId == race::kIdPageProgram ||
            f.cmdId == race::kIdPartitionSha256 || f.cmdId == race::kIdMcuFwCommit ||
            f.cmdId == race::kIdMcuUpdateState) {
            EXPECT_EQ(f.header, race::kHeaderByte) << "command " << f.cmdId;
        }
    }
}

// The digest mismatch must reach the application as a failure (status 4), although the packet
// listener reports the results of reporting tasks with status 0.
TEST_F(CustomProgramTest, DigestMismatchIsReportedAsFailureAndNeverCommits) {
    ASSERT_NO_FATAL_FAILURE(open(""));
    // Once the pages are erased, a byte past the image's end (never programmed, as it is 0xFF
    // in the image) goes bad on the device.
    bool corrupted = false;
    SimDevice& device = mSim->device();
    device.setFrameObserver([&](const SimFrame& f) {
        if (f.cmdId != race::kIdPageProgram || corrupted) return;
        corrupted = true;
        device.preloadFlash(SimRole::Agent, kPartition + 0x1F00, {0x00});
    });
    programCustomPartition(writeImage(patternImage(5000)).c_str(), kPartition, 0, 0);

    const auto end = waitForEnd();
    device.setFrameObserver(nullptr);
    ASSERT_TRUE(end) << dump(reports());
    EXPECT_EQ(end->status, StatusCode::STATUS_FAIL);
    EXPECT_EQ(end->code, MsgId::MCU_INTEGRITY);
    EXPECT_EQ(end->text, "Check Integrity fail");
    const auto all = reports();
    EXPECT_FALSE(std::any_of(all.begin(), all.end(), [](const Report& r) {
        return r.code == MsgId::MCU_INTEGRITY && r.status != StatusCode::STATUS_FAIL;
    }));
    EXPECT_EQ(mSim->count(race::kIdPartitionSha256), 1u);
    EXPECT_EQ(mSim->count(race::kIdMcuFwCommit), 0u);
    EXPECT_EQ(indexOf(all, "Commit Ok"), -1);
}

struct PollCase {
    const char* name;
    const char* mcuStates;
    int32_t status;
    int32_t code;
    const char* text;
    size_t queries;
};

std::ostream& operator<<(std::ostream& os, const PollCase& c) { return os << c.name; }

class McuStatePollTest : public CustomProgramTest,
                         public ::testing::WithParamInterface<PollCase> {};

// Done ends the poll after one more wait; any state but 0 and 1 fails at once; a MCU that
// stays busy is asked twenty times, then given up.
TEST_P(McuStatePollTest, PollEndsAsTheMcuAnswers) {
    const PollCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(std::string("mcu_states=") + c.mcuStates));
    programCustomPartition(writeImage(patternImage(300)).c_str(), kPartition, 0, 0);

    const auto end = waitForEnd();
    ASSERT_TRUE(end) << dump(reports());
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(end->code, c.code);
    EXPECT_EQ(end->text, c.text);
    EXPECT_EQ(mSim->count(race::kIdMcuUpdateState), c.queries);
    const auto all = reports();
    EXPECT_EQ(countText(all, "Check MCU state "), c.queries);
    EXPECT_TRUE(hasReport(all, StatusCode::STATUS_NOTIFY, MsgId::RECONNECTING,
                          "Check MCU state " + std::to_string(c.queries) + "..."));
    EXPECT_TRUE(hasReport(all, StatusCode::STATUS_SUCCESS, MsgId::MCU_COMMIT, "Commit Ok"));
    EXPECT_EQ(std::count_if(all.begin(), all.end(), endsRun), 1);
}

INSTANTIATE_TEST_SUITE_P(
    States, McuStatePollTest,
    ::testing::Values(
        PollCase{"DoneAfterBusy", "1,0", 0, MsgId::MCU_STATE_20003, "MCU Update OK", 2},
        PollCase{"FailedAtOnce", "2", 4, MsgId::MCU_STATE_20002, "Update MCU fail", 1},
        PollCase{"FailedAfterBusy", "1,1,7", 4, MsgId::MCU_STATE_20002, "Update MCU fail", 3},
        PollCase{"BusyTwentyTimes", "1", 4, MsgId::MCU_STATE_20002, "REBOOT_FAIL", 20}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

// A finished run must not carry "done" into the next one: the next run asks the MCU again.
TEST_F(CustomProgramTest, SecondRunAsksTheMcuAgain) {
    ASSERT_NO_FATAL_FAILURE(open("mcu_states=0"));
    const std::string path = writeImage(patternImage(300));
    programCustomPartition(path.c_str(), kPartition, 0, 0);
    ASSERT_TRUE(waitForEnd()) << dump(reports());
    ASSERT_EQ(mSim->count(race::kIdMcuUpdateState), 1u);

    clearReports();
    programCustomPartition(path.c_str(), kPartition, 0, 0);
    const auto end = waitForEnd();
    ASSERT_TRUE(end) << dump(reports());
    EXPECT_EQ(end->text, "MCU Update OK");
    EXPECT_EQ(mSim->count(race::kIdMcuUpdateState), 2u);
    EXPECT_TRUE(hasReport(reports(), StatusCode::STATUS_NOTIFY, MsgId::RECONNECTING,
                          "Check MCU state 1..."));
}

// An application that gives up during the MCU state poll (close_1, or clearResource) gets control
// back at once, although the poll holds the control's lock through waits of 5 s and 3 s on the
// receive thread that closing joins, and the poll then asks and reports nothing more.
struct AbandonCase {
    const char* name;
    const char* waitLogLine;  // logged right before the wait in which the poll is abandoned
    void (*abandon)();
};

std::ostream& operator<<(std::ostream& os, const AbandonCase& c) { return os << c.name; }

class AbandonedPollTest : public CustomProgramTest,
                          public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedPollTest, ReturnsAtOnceAndThePollStops) {
    // An MCU that stays busy keeps the poll going for twenty passes of 8 s. A milder compression
    // than elsewhere: the duration of one call is measured.
    const AbandonCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open("mcu_states=1", 0.2));
    fotatest::LogWatch waitStart(c.waitLogLine);
    programCustomPartition(writeImage(patternImage(300)).c_str(), kPartition, 0, 0);
    ASSERT_TRUE(waitStart.waitSeen()) << dump(reports());

    const int64_t start = zorvel::timing::nowMs();
    c.abandon();
    const int64_t took = zorvel::timing::nowMs() - start;
    const size_t reported = reports().size();
    const size_t queries = mSim->count(race::kIdMcuUpdateState);
    SimFixture::waitUntil([] { return false; }, 12000);  // a pass and a half

    EXPECT_LT(took, 2500) << "the pass under way had up to 8 s left";
    const auto all = reports();
    EXPECT_EQ(all.size(), reported) << dump(all);
    EXPECT_LE(mSim->count(race::kIdMcuUpdateState), queries + 1) << "only a query in flight";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AbandonedPollTest,
    ::testing::Values(
        // Before the first query: the commit's own report ("Commit Ok") still comes, but before
        // the call returns.
        AbandonCase{"ClearResourceBeforeTheFirstQuery", "waitMcuState()", &clearResource},
        AbandonCase{"CloseAfterAnAnswer", "checkMcuState()", &close_1},
        AbandonCase{"ClearResourceAfterAnAnswer", "checkMcuState()", &clearResource}),
    [](const ::testing::TestParamInfo<AbandonCase>& info) { return std::string(info.param.name); });

// An abandoned poll must not cut the next run's poll short.
TEST_F(CustomProgramTest, RunAfterAnAbandonedPollPollsToTheEnd) {
    ASSERT_NO_FATAL_FAILURE(open("mcu_states=1,0"));
    const std::string path = writeImage(patternImage(300));
    programCustomPartition(path.c_str(), kPartition, 0, 0);
    ASSERT_TRUE(waitForText("Check MCU state 1...")) << dump(reports());
    clearResource();
    // The query of that pass is answered (and its pass ended) before the next run starts.
    auto control = ZorvelSDK::getInstance()->getCustomProgramControl();
    ASSERT_TRUE(SimFixture::waitUntil([&] { return control->currentTask() == nullptr; }));

    clearReports();
    programCustomPartition(path.c_str(), kPartition, 0, 0);
    const auto end = waitForEnd();
    ASSERT_TRUE(end) << dump(reports());
    EXPECT_EQ(end->text, "MCU Update OK");
    EXPECT_TRUE(hasReport(reports(), StatusCode::STATUS_NOTIFY, MsgId::RECONNECTING,
                          "Check MCU state 2..."));
}

struct RefusedCase {
    const char* name;
    enum { EmptyPath, MissingFile, Directory, ErasedImageAtZero } kind;
    uint32_t address;
    uint32_t queriedLength;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class RefusedRunTest : public CustomProgramTest,
                       public ::testing::WithParamInterface<RefusedCase> {};

// Nothing is written, the integrity check still asks the device, and the run ends with
// "Check Integrity fail" — even where the device's digest happens to equal the local one (the
// digest of nothing; erased flash at address 0 against an all-0xFF image).
TEST_P(RefusedRunTest, RefusedProgrammingEndsWithIntegrityFailure) {
    const RefusedCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(""));
    std::string path;
    switch (c.kind) {
        case RefusedCase::EmptyPath:
            break;
        case RefusedCase::MissingFile:
            path = ::testing::TempDir() + "no_such_image_" + std::to_string(::getpid()) + ".bin";
            std::remove(path.c_str());
            break;
        case RefusedCase::Directory:
            path = ::testing::TempDir();
            break;
        case RefusedCase::ErasedImageAtZero:
            path = writeImage(std::vector<uint8_t>(4096, 0xFF));
    }
    programCustomPartition(path.c_str(), c.address, 0, 0);

    const auto end = waitForEnd();
    ASSERT_TRUE(end) << dump(reports());
    EXPECT_EQ(end->status, StatusCode::STATUS_FAIL);
    EXPECT_EQ(end->code, MsgId::MCU_INTEGRITY);
    EXPECT_EQ(end->text, "Check Integrity fail");
    EXPECT_EQ(mSim->count(race::kIdPartitionErase), 0u);
    EXPECT_EQ(mSim->count(race::kIdPageProgram), 0u);
    EXPECT_EQ(mSim->count(race::kIdMcuFwCommit), 0u);
    const auto digests = framesOf(*mSim, race::kIdPartitionSha256);
    ASSERT_EQ(digests.size(), 1u);
    std::vector<uint8_t> query{0x00, 0x00};
    const auto address = le32Bytes(c.address);
    const auto length = le32Bytes(c.queriedLength);
    query.insert(query.end(), address.begin(), address.end());
    query.insert(query.end(), length.begin(), length.end());
    EXPECT_EQ(digests[0].payload, query);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedRunTest,
    ::testing::Values(RefusedCase{"EmptyPath", RefusedCase::EmptyPath, kPartition, 0},
                      RefusedCase{"MissingFile", RefusedCase::MissingFile, kPartition, 0},
                      RefusedCase{"Directory", RefusedCase::Directory, kPartition, 0},
                      RefusedCase{"AddressZero", RefusedCase::ErasedImageAtZero, 0, 4096}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A commit whose confirmation bytes differ from the device's is refused; the refusal must end
// the run as a failure, never as "Commit Ok" followed by a poll.
class WrongConfirmationCommitTask : public McuFwCommitTask {
  public:
    using McuFwCommitTask::McuFwCommitTask;
    void genCmd() override {
        McuFwCommitTask::genCmd();
        auto& commit = mCmdList.front();
        commit->mPayload = {static_cast<uint8_t>(race::kMcuCommitConfirm ^ 0xFF),
                            static_cast<uint8_t>(race::kMcuCommitConfirm ^ 0xFF)};
        commit->genRawRacePacket();
    }
};

TEST_F(CustomProgramTest, CommitWithWrongConfirmationIsRefusedAndReportedAsTimeout) {
    ASSERT_NO_FATAL_FAILURE(open(""));
    auto control = ZorvelSDK::getInstance()->getCustomProgramControl();
    auto commit = std::make_shared<WrongConfirmationCommitTask>([&] { control->waitMcuState(); });
    commit->mReportResult = true;
    control->addTask(commit);

    const auto end = waitForEnd();
    ASSERT_TRUE(end) << dump(reports());
    EXPECT_EQ(end->status, StatusCode::STATUS_TIMEOUT);
    EXPECT_EQ(end->text, "COMMIT_TASK->RaceMcuFwCommit:ERROR_STATUS timeout");
    EXPECT_GE(mSim->count(race::kIdMcuFwCommit), 1u);
    EXPECT_EQ(mSim->count(race::kIdMcuUpdateState), 0u);
    EXPECT_EQ(indexOf(reports(), "Commit Ok"), -1);
}

}  // namespace
