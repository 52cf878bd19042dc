// A fault at every frame of every update flow. For each flow an uninterrupted run with a small
// image counts the device's answers; then, for every answer index and each fault kind, a run
// with that one fault goes to its end, and a fresh run without faults resumes on the same device.
//
// Invariants: "Commit ok" only with the image in the flash; the image is reported verified only
// when the flash holds it; every run ends within its limit; the resume ends with the image
// committed.
//
// The normal run samples the answer indices; ZORVEL_FAULT_MATRIX=full runs every one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "faults/faulted_update.h"
#include "fota/update_flow_support.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "support/sim_fixture.h"

using namespace fotatest;

namespace {

enum class Kind { Unplug, Drop, WrongStatus, Garble, FlipBit, Cancel };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Unplug:
            return "Unplug";
        case Kind::Drop:
            return "Drop";
        case Kind::WrongStatus:
            return "WrongStatus";
        case Kind::Garble:
            return "Garble";
        case Kind::FlipBit:
            return "FlipBit";
        case Kind::Cancel:
            return "Cancel";
    }
    return "?";
}

const Flow kFlows[] = {
    {"Headset", SimModel::Headset, 0},
    {"Dongle", SimModel::Dongle, 1},
    {"Earbuds", SimModel::Earbuds, 4},
    {"DongleEarbuds", SimModel::DongleEarbuds, 5},
    {"CustomPartition", SimModel::Headset, 0, true},
};

constexpr uint32_t kCustomPartition = 0x00100000;  // the headset's partition, programmed as is

bool fullMatrix() {
    const char* v = std::getenv("ZORVEL_FAULT_MATRIX");
    return v && std::string(v) == "full";
}

bool isMcuOk(const Report& r) {
    return r.code == MsgId::MCU_STATE_20003 && r.status == StatusCode::STATUS_SUCCESS;
}

// What a run of the flow showed.
struct RunOutcome {
    bool ended = false;  // reached an end within its limits
    bool verified = false;
    bool verifiedWithImage = false;
    bool commitOk = false;
    bool commitOkWithImage = false;
    std::string reports;
};

// One update through to its end: until a failure, or the verified image's commit has ended.
RunOutcome runOnce(const SimFixture& fx, const Flow& flow, const Images& images) {
    RunOutcome out;
    Reports& reports = Reports::instance();
    reports.clear();
    if (flow.custom) {
        UpdateSession session(fx.path(), flow.target);
        if (!session.opened()) {
            out.ended = true;
            return out;
        }
        programCustomPartition(images.agentFile.path().c_str(), kCustomPartition, 0, 0);
        // The MCU's own commit follows the digest check: "MCU Update OK" stands for Commit ok.
        out.ended = reports.waitFor(
            [](const Report& r) {
                return isMcuOk(r) || r.status == StatusCode::STATUS_FAIL ||
                       r.status == StatusCode::STATUS_TIMEOUT ||
                       r.status == StatusCode::STATUS_CANCEL;
            },
            200000);
        out.commitOk = reports.find(isMcuOk).has_value();
        out.commitOkWithImage = out.commitOk && flashDiff(fx, flow, images).empty();
        out.verified = out.commitOk;
        out.verifiedWithImage = out.commitOkWithImage;
        out.reports = describe(reports.all());
        return out;
    }
    {
        UpdateSession session(fx.path(), flow.target);
        if (!session.opened()) {
            out.ended = true;  // the device is away: a fault before any update
            return out;
        }
        startTransfer(flow, images);
        const bool ended = waitTransferEnd();
        if (!ended) {
            out.reports = describe(reports.all());
            return out;
        }
        if (reports.find(isIntegrityOk)) {
            out.verified = true;
            out.verifiedWithImage = flashDiff(fx, flow, images).empty();
            const size_t from = reports.all().size();
            applyNewFirmware(50);
            const bool commitEnded =
                reports.waitFor(isCommitEnd, 200000) ||
                SimFixture::waitUntil([&] { return reports.all().size() > from; }, 100);
            out.commitOk = reports.find(isCommitOk).has_value();
            out.commitOkWithImage = out.commitOk && flashDiff(fx, flow, images).empty();
            if (!commitEnded && !reports.find(isCommitEnd, from)) {
                // A commit whose answer was lost ends with the link lost; nothing is claimed.
                out.ended = reports.find(isFailure, from).has_value();
                out.reports = describe(reports.all());
                return out;
            }
        }
        out.ended = true;
        out.reports = describe(reports.all());
    }
    return out;
}

// Answers of an uninterrupted run, and the command each answers.
std::vector<uint16_t> baselineAnswers(const Flow& flow, const Images& images) {
    SimFixture fx(configFor(flow));
    const RunOutcome out = runOnce(fx, flow, images);
    EXPECT_TRUE(out.commitOkWithImage) << out.reports;
    std::vector<uint16_t> ids;
    for (const SimFrame& f : fx.frames()) {
        if (f.raceType == race::kTypeCommand) ids.push_back(f.cmdId);
    }
    return ids;
}

struct MatrixCase {
    Flow flow;
    Kind kind;
};

void PrintTo(const MatrixCase& c, std::ostream* os) {
    *os << c.flow.name << "/" << kindName(c.kind);
}

std::string caseName(const ::testing::TestParamInfo<MatrixCase>& info) {
    return std::string(info.param.flow.name) + "_" + kindName(info.param.kind);
}

class FaultMatrixTest : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrixTest, EveryAnswerIndexKeepsTheInvariants) {
    const MatrixCase& c = GetParam();
    Images images;
    const std::vector<uint16_t> ids = baselineAnswers(c.flow, images);
    ASSERT_GT(ids.size(), 10u);

    // Sampled: about six indices spread over the run, shifted by the kind so that the kinds
    // together reach different frames.
    const size_t stride = fullMatrix() ? 1 : std::max<size_t>(ids.size() / 6, 1);
    size_t runs = 0;
    for (size_t index = 1 + static_cast<size_t>(c.kind) % stride; index <= ids.size();
         index += stride) {
        const uint16_t id = ids[index - 1];
        if (c.kind == Kind::FlipBit && id != race::kIdPartitionEraseStatus &&
            id != race::kIdPartitionSha256) {
            continue;
        }
        SCOPED_TRACE("fault " + std::string(kindName(c.kind)) + " at answer " +
                     std::to_string(index) + " (command " + formatPrintf("0x%04X", id) + ")");
        SimDeviceConfig config = configFor(c.flow);
        SimFaults& f = config.faults;
        const auto nth = SimAnswerMatch::nthAnswer(static_cast<uint32_t>(index));
        switch (c.kind) {
            case Kind::Unplug:
                f.unplugAfterFrames = static_cast<uint32_t>(index);
                f.replugAfterMs = 1500;
                break;
            case Kind::Drop:
                f.dropAnswers = {nth};
                break;
            case Kind::WrongStatus:
                f.wrongStatusAnswers = {nth};
                break;
            case Kind::Garble:
                f.garbleAnswers = {nth};
                break;
            case Kind::FlipBit:
                f.flipAnswers = {nth};
                f.flipMask = 0x80;  // the first page's bit of a one-byte bitmap; a digest bit
                break;
            case Kind::Cancel:
                f.cancelAfterFrames = static_cast<uint32_t>(index);
                break;
        }
        SimFixture fx(config);
        ++runs;
        // Whatever the fault, a commit command reaches the device only with the image in place.
        std::atomic<int> commitsWithoutImage{0};
        fx.device().setFrameObserver([&](const SimFrame& frame) {
            const bool commit =
                frame.raceType == race::kTypeCommand &&
                (frame.cmdId == race::kIdCommit || frame.cmdId == race::kIdDualCommit ||
                 frame.cmdId == race::kIdMcuFwCommit);
            if (commit && !flashDiff(fx, c.flow, images).empty()) ++commitsWithoutImage;
        });
        const RunOutcome faulty = runOnce(fx, c.flow, images);
        fx.device().setFrameObserver(nullptr);
        EXPECT_EQ(commitsWithoutImage.load(), 0) << "a commit of an unverified image";
        EXPECT_TRUE(faulty.ended) << "no end within the limits" << faulty.reports;
        EXPECT_TRUE(!faulty.verified || faulty.verifiedWithImage)
            << "verified without the image" << faulty.reports;
        EXPECT_TRUE(!faulty.commitOk || faulty.commitOkWithImage)
            << "Commit ok without the image" << faulty.reports;

        // The resume: the same device, without faults, back if it was away. It starts once the
        // device has settled: what it still sends for the closed session (the cancel request
        // after the last answer, an answer the session did not wait for) and a reboot the commit
        // began belong to the faulty run, not to the resume.
        fx.editFaults([](SimFaults& faults) { faults = SimFaults{}; });
        ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().settled(); }))
            << "the device still sends for the closed session";
        fx.device().replug();
        fx.device().setRemoteLink(true);
        ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }));
        const RunOutcome resumed = runOnce(fx, c.flow, images);
        EXPECT_TRUE(resumed.commitOkWithImage) << "the resume" << resumed.reports;
        if (!c.flow.custom) {
            EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
        }
        if (::testing::Test::HasFailure()) break;  // one failing index tells enough
    }
    RecordProperty("runs", static_cast<int>(runs));
    std::printf("%s/%s: %zu answers, %zu faulty runs\n", c.flow.name, kindName(c.kind), ids.size(),
                runs);
}

std::vector<MatrixCase> allCases() {
    std::vector<MatrixCase> cases;
    for (const Flow& flow : kFlows) {
        for (Kind k : {Kind::Unplug, Kind::Drop, Kind::WrongStatus, Kind::Garble, Kind::FlipBit,
                       Kind::Cancel}) {
            cases.push_back({flow, k});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Flows, FaultMatrixTest, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
