// The earbud-pair update through the exported C API against the simulated pair (target 4) and
// the pair behind a dongle (target 5), on a compressed clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ZorvelHidCoreLib.h"
#include "fota/update_flow_support.h"
#include "libLinker/log/log_format.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "relay/zorvel_relay_fota_control.h"
#include "sdk/zorvel_sdk.h"
#include "sim/sim_device_config.h"
#include "support/sim_fixture.h"

namespace {

using fotatest::imageBytes;
using fotatest::kPage;
using fotatest::padded;
using fotatest::Report;
using fotatest::Reports;
using fotatest::TempImage;
using fotatest::UpdateSession;

constexpr uint32_t kAgentStart = 0x00100000;
constexpr uint32_t kPartnerStart = 0x00300000;

SimDeviceConfig pairConfig(SimModel model) {
    SimDeviceConfig c = SimDeviceConfig::defaults(model);
    c.agent.partition.address = kAgentStart;
    c.partner.partition.address = kPartnerStart;
    return c;
}

uint32_t startOf(SimRole role) { return role == SimRole::Agent ? kAgentStart : kPartnerStart; }

bool isProgram(const SimFrame& f) {
    return f.cmdId == race::kIdPageProgram && f.raceType == race::kTypeCommand;
}

// Page indices (from the role's partition start) that the program frames of a role wrote to.
std::set<size_t> programmedPages(const std::vector<SimFrame>& frames, SimRole role) {
    std::vector<SimFrame> ofRole;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(ofRole),
                 [&](const SimFrame& f) { return f.role == role; });
    std::set<size_t> pages;
    for (uint32_t address : fotatest::programmedChunks(ofRole)) {
        pages.insert((address - startOf(role)) / kPage);
    }
    return pages;
}

// Page indices that the dual erase frames erased, per role.
std::set<size_t> erasedPages(const std::vector<SimFrame>& frames, SimRole role) {
    std::set<size_t> pages;
    const size_t at = role == SimRole::Agent ? 1 : 10;  // length, then address, of the record
    for (const SimFrame& f : frames) {
        if (f.cmdId != race::kIdDualPartitionErase || f.raceType != race::kTypeCommand ||
            f.payload.size() < 18)
            continue;
        const uint32_t length = race::le32(f.payload.data() + at);
        const uint32_t address = race::le32(f.payload.data() + at + 4);
        for (uint32_t a = 0; a < length; a += kPage)
            pages.insert((address + a - startOf(role)) / kPage);
    }
    return pages;
}

// The states written by the dual state writes, in order.
std::vector<uint16_t> dualStatesWritten(const std::vector<SimFrame>& frames) {
    std::vector<uint16_t> states;
    for (const SimFrame& f : frames) {
        if (f.cmdId == race::kIdDualWriteState && f.raceType == race::kTypeCommand &&
            f.payload.size() >= 4) {
            EXPECT_EQ(race::le16(f.payload.data()), race::le16(f.payload.data() + 2));
            states.push_back(race::le16(f.payload.data()));
        }
    }
    return states;
}

std::optional<size_t> findText(int32_t code, int32_t status, const std::string& text) {
    return Reports::instance().find(code, status, text);
}

class RelayE2eTest : public ::testing::Test {
  protected:
    void SetUp() override { Reports::instance().clear(); }

    void setImages(const std::string& agent, const std::string& partner) {
        setDfuAgentFilepath(agent.c_str());
        setDfuPartnerFilepath(partner.c_str());
        setBatteryLevel(50);
    }
};

// --- A fresh update of both earbuds, then the commit ---------------------------------------------

struct FreshCase {
    const char* name;
    SimModel model;
    uint8_t target;
    bool partnerCommitFails;
};

void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.name; }

class RelayFreshUpdateTest : public RelayE2eTest,
                             public ::testing::WithParamInterface<FreshCase> {};

TEST_P(RelayFreshUpdateTest, BothEarbudsGetTheirOwnImageAndTheCommitIsJudgedOnBothStates) {
    const FreshCase& c = GetParam();
    SimDeviceConfig config = pairConfig(c.model);
    config.faults.partnerCommitFails = c.partnerCommitFails;
    SimFixture fx(config);
    const auto agentImage = imageBytes(5 * kPage + 1000, 1);
    const auto partnerImage = imageBytes(3 * kPage + 10, 77);
    TempImage agentFile(agentImage), partnerFile(partnerImage);

    UpdateSession session(fx.path(), c.target);
    ASSERT_TRUE(session.opened());
    requestDFUInfo();
    ASSERT_TRUE(
        Reports::instance().waitFor(MsgId::FW_VERSION, StatusCode::STATUS_SUCCESS, "1.0.0"));
    if (c.model == SimModel::DongleEarbuds) {
        EXPECT_TRUE(findText(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_SUCCESS, "SPP connected"));
    }

    setImages(agentFile.path(), partnerFile.path());
    startDataTransfer();
    ASSERT_TRUE(Reports::instance().waitFor(fotatest::isIntegrityOk));

    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateImageReady);
    EXPECT_EQ(fx.device().fotaState(SimRole::Partner), race::kStateImageReady);
    EXPECT_EQ(fx.flash(SimRole::Agent, kAgentStart, 6 * kPage), padded(agentImage));
    EXPECT_EQ(fx.flash(SimRole::Partner, kPartnerStart, 4 * kPage), padded(partnerImage));

    // The partner's pages went through the agent, to the destination the partner check found.
    const auto frames = fx.frames();
    const uint8_t dstType = c.model == SimModel::DongleEarbuds ? 0x05 : 0x00;
    const uint8_t dstId = c.model == SimModel::DongleEarbuds ? 0x02 : 0x01;
    bool partnerStarted = false;
    for (const SimFrame& f : frames) {
        if (!isProgram(f)) continue;
        if (f.role == SimRole::Partner) {
            partnerStarted = true;
            EXPECT_TRUE(f.relayed);
            EXPECT_EQ(f.relayDstType, dstType);
            EXPECT_EQ(f.relayDstId, dstId);
        } else {
            EXPECT_FALSE(f.relayed);
            EXPECT_FALSE(partnerStarted) << "agent pages are programmed first";
        }
    }
    EXPECT_EQ(programmedPages(frames, SimRole::Agent), (std::set<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(programmedPages(frames, SimRole::Partner), (std::set<size_t>{0, 1, 2, 3}));

    fx.device().clearFrames();
    applyNewFirmware(50);
    const bool ok = !c.partnerCommitFails;
    ASSERT_TRUE(
        Reports::instance().waitFor(ok ? MsgId::FOTA_STATE_10011 : MsgId::DUAL_FOTA_STATE,
                                    ok ? StatusCode::STATUS_DFU_SUCCESS : StatusCode::STATUS_FAIL,
                                    ok ? "Commit ok" : "Commit fail"));
    EXPECT_EQ(fx.flashDifference(SimRole::Agent, agentImage), "");
    EXPECT_EQ(fx.flashDifference(SimRole::Partner, partnerImage), "");
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
    EXPECT_EQ(fx.device().fotaState(SimRole::Partner),
              ok ? race::kStateCommitted : race::kStateImageReady);
    EXPECT_FALSE(findText(ok ? MsgId::DUAL_FOTA_STATE : MsgId::FOTA_STATE_10011,
                          ok ? StatusCode::STATUS_FAIL : StatusCode::STATUS_DFU_SUCCESS,
                          ok ? "Commit fail" : "Commit ok"));
    EXPECT_FALSE(ZorvelSDK::getInstance()->getRelayFotaControl()->isUpdating());

    // The battery is read before the commit; the pair's waits come before reconnecting.
    const auto after = fx.frames();
    auto first = [&](uint16_t id) {
        return std::find_if(after.begin(), after.end(),
                            [&](const SimFrame& f) { return f.cmdId == id; });
    };
    ASSERT_NE(first(race::kIdGetBattery), after.end());
    ASSERT_NE(first(race::kIdDualCommit), after.end());
    EXPECT_LT(first(race::kIdGetBattery), first(race::kIdDualCommit));
    const auto start =
        findText(MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT, "Start to reconnect");
    const auto connected = findText(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK");
    ASSERT_TRUE(start && connected);
    const auto reports = Reports::instance().all();
    const int64_t startMs = reports[*start].atMs;
    const int64_t connectedMs = reports[*connected].atMs;
    if (c.model == SimModel::DongleEarbuds) {
        const auto poll = std::find_if(after.begin(), after.end(), [&](const SimFrame& f) {
            return f.cmdId == race::kIdGetMmiState && f.timeMs >= startMs;
        });
        ASSERT_NE(poll, after.end());
        EXPECT_GE(poll->timeMs - startMs, 10000);
    } else {
        const auto attempt =
            findText(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect 1...");
        ASSERT_TRUE(attempt);
        EXPECT_GE(reports[*attempt].atMs - startMs, 20000 + 500);
    }
    const auto query = std::find_if(after.begin(), after.end(), [&](const SimFrame& f) {
        return f.cmdId == race::kIdDualQueryState && f.timeMs >= connectedMs;
    });
    ASSERT_NE(query, after.end());
    EXPECT_GE(query->timeMs - connectedMs, 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, RelayFreshUpdateTest,
    ::testing::Values(FreshCase{"EarbudsCommitOk", SimModel::Earbuds, 4, false},
                      FreshCase{"DongleEarbudsCommitOk", SimModel::DongleEarbuds, 5, false},
                      FreshCase{"PartnerKeepsItsOldImage", SimModel::Earbuds, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Abandoned while the pair reboots ------------------------------------------------------------

// The pair's reconnection starts with a wait of 20 s (10 s behind a dongle) on the receive
// thread, holding the control's lock; an application that gives up meanwhile gets control back
// at once, and nothing more of the reconnection follows.
struct AbandonCase {
    const char* name;
    SimModel model;
    uint8_t target;
    void (*abandon)();
};

void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }

class RelayAbandonedReconnectionTest : public RelayE2eTest,
                                       public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(RelayAbandonedReconnectionTest, ReturnsAtOnceAndTheReconnectionStops) {
    const AbandonCase& c = GetParam();
    SimDeviceConfig config = pairConfig(c.model);
    config.agent.initialImage = imageBytes(2 * kPage, 1);
    config.partner.initialImage = imageBytes(2 * kPage, 2);
    config.agent.fotaState = race::kStateImageReady;
    config.partner.fotaState = race::kStateImageReady;
    config.faults.lostAfterCommit = true;
    // A milder compression than elsewhere: the duration of one call is measured.
    SimFixture fx(config, 0.2);
    TempImage agentFile(imageBytes(2 * kPage, 1)), partnerFile(imageBytes(2 * kPage, 2));
    UpdateSession session(fx.path(), c.target);
    ASSERT_TRUE(session.opened());
    setImages(agentFile.path(), partnerFile.path());
    startDataTransfer();
    ASSERT_TRUE(Reports::instance().waitFor(fotatest::isIntegrityOk));
    applyNewFirmware(50);
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT,
                                            "Start to reconnect"));

    const fotatest::AbandonOutcome after = fotatest::abandonAndWatch(c.abandon, fx);
    EXPECT_LT(after.tookMs, 2500) << "the first wait alone has 10 s left";
    // At most the link layer's notice that a device it can no longer read has gone.
    for (const Report& r : after.laterReports) {
        EXPECT_EQ(r.status, StatusCode::STATUS_DISCONNECTED)
            << fotatest::describe(after.laterReports);
    }
    EXPECT_EQ(after.laterFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pairs, RelayAbandonedReconnectionTest,
                         ::testing::Values(AbandonCase{"EarbudsClosed", SimModel::Earbuds, 4,
                                                       &close_1},
                                           AbandonCase{"DongleEarbudsCleared",
                                                       SimModel::DongleEarbuds, 5, &clearResource}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Resumption after a cut transfer: only the missing chunks ----------------------------------

// A transfer the device cancels leaves each earbud's page 0 without its first chunk and a page
// part programmed. The resume erases nothing and programs exactly the chunks each earbud lacks.
TEST_F(RelayE2eTest, ResumeAfterACutTransferSendsOnlyTheMissingChunksOfEachEarbud) {
    const auto agentImage = imageBytes(70 * kPage, 3);
    const auto partnerImage = imageBytes(20 * kPage, 4);
    TempImage agentFile(agentImage), partnerFile(partnerImage);
    // Program answers before the cut: in the agent's first block, beyond it, in the partner's.
    for (const uint32_t cutAfter : {90u, 340u, 400u}) {
        SCOPED_TRACE(cutAfter);
        Reports::instance().clear();
        SimDeviceConfig config = pairConfig(SimModel::Earbuds);
        config.faults.cancelAfterPrograms = cutAfter;
        // A gentler clock than the default: two whole transfers, whose answers must not be late
        // enough to be sent again, even on a loaded machine.
        SimFixture fx(config, 0.05);
        {
            UpdateSession session(fx.path(), 4);
            ASSERT_TRUE(session.opened());
            setImages(agentFile.path(), partnerFile.path());
            startDataTransfer();
            ASSERT_TRUE(Reports::instance().waitFor(
                [](const Report& r) { return r.code == MsgId::DEVICE_CANCEL; }));
            SimFixture::waitUntil([] { return false; }, 2000);  // frames in flight land
        }
        // The chunks each earbud lacks.
        const auto missingOf = [&](SimRole role, const std::vector<uint8_t>& image) {
            const auto held = fx.flash(role, startOf(role), static_cast<uint32_t>(image.size()));
            std::multiset<uint32_t> missing;
            for (size_t at = 0; at < image.size(); at += race::kChunkDataSize) {
                if (!std::equal(image.begin() + at, image.begin() + at + race::kChunkDataSize,
                                held.begin() + at))
                    missing.insert(startOf(role) + static_cast<uint32_t>(at));
            }
            return missing;
        };
        const auto agentMissing = missingOf(SimRole::Agent, agentImage);
        const auto partnerMissing = missingOf(SimRole::Partner, partnerImage);
        ASSERT_FALSE(agentMissing.empty() && partnerMissing.empty());

        fx.device().clearFrames();
        Reports::instance().clear();
        {
            UpdateSession session(fx.path(), 4);
            ASSERT_TRUE(session.opened());
            setImages(agentFile.path(), partnerFile.path());
            startDataTransfer();
            ASSERT_TRUE(Reports::instance().waitFor(fotatest::isIntegrityOk));
        }
        const auto frames = fx.frames();
        EXPECT_TRUE(erasedPages(frames, SimRole::Agent).empty());
        EXPECT_TRUE(erasedPages(frames, SimRole::Partner).empty());
        for (const auto& [role, missing] : {std::pair{SimRole::Agent, agentMissing},
                                            std::pair{SimRole::Partner, partnerMissing}}) {
            std::vector<SimFrame> ofRole;
            std::copy_if(frames.begin(), frames.end(), std::back_inserter(ofRole),
                         [&, r = role](const SimFrame& f) { return f.role == r; });
            const auto chunks = fotatest::programmedChunks(ofRole);
            EXPECT_EQ(std::multiset<uint32_t>(chunks.begin(), chunks.end()), missing)
                << simRoleName(role);
        }
        EXPECT_EQ(fx.flash(SimRole::Agent, kAgentStart, 70 * kPage), agentImage);
        EXPECT_EQ(fx.flash(SimRole::Partner, kPartnerStart, 20 * kPage), partnerImage);
    }
}

// --- Resumption: what both partitions already hold decides the stages ----------------------------

enum class Held { Image, Old, Erased };
constexpr Held I = Held::Image, O = Held::Old, E = Held::Erased;

struct ResumeCase {
    const char* name;
    std::vector<Held> agent;    // 6 pages
    std::vector<Held> partner;  // 5 pages
    uint16_t agentState, partnerState;
    bool startTransaction;
    std::vector<uint16_t> dualStates;
    std::set<size_t> agentErased, partnerErased;
    std::set<size_t> agentProgrammed, partnerProgrammed;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

void preload(SimDevice& device, SimRole role, const std::vector<Held>& held,
             const std::vector<uint8_t>& image, uint8_t oldSeed) {
    const auto old = imageBytes(held.size() * kPage, oldSeed);
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i] == Held::Erased) continue;
        const auto& from = held[i] == Held::Image ? image : old;
        device.preloadFlash(
            role, startOf(role) + static_cast<uint32_t>(i * kPage),
            std::vector<uint8_t>(from.begin() + static_cast<long>(i * kPage),
                                 from.begin() + static_cast<long>((i + 1) * kPage)));
    }
}

class RelayResumeTest : public RelayE2eTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(RelayResumeTest, OnlyTheStagesLeftAreRunAndBothPartitionsEndWithTheirImages) {
    const ResumeCase& c = GetParam();
    SimDeviceConfig config = pairConfig(SimModel::Earbuds);
    config.agent.fotaState = c.agentState;
    config.partner.fotaState = c.partnerState;
    SimFixture fx(config);
    const auto agentImage = padded(imageBytes(6 * kPage - 100, 5));
    const auto partnerImage = imageBytes(5 * kPage, 9);
    preload(fx.device(), SimRole::Agent, c.agent, agentImage, 201);
    preload(fx.device(), SimRole::Partner, c.partner, partnerImage, 203);
    TempImage agentFile(imageBytes(6 * kPage - 100, 5)), partnerFile(partnerImage);

    UpdateSession session(fx.path(), 4);
    ASSERT_TRUE(session.opened());
    setImages(agentFile.path(), partnerFile.path());
    startDataTransfer();
    ASSERT_TRUE(Reports::instance().waitFor(fotatest::isIntegrityOk));

    const auto frames = fx.frames();
    EXPECT_EQ(fotatest::countCommands(frames, race::kIdDualStartTransaction) > 0,
              c.startTransaction);
    EXPECT_EQ(dualStatesWritten(frames), c.dualStates);
    EXPECT_EQ(erasedPages(frames, SimRole::Agent), c.agentErased);
    EXPECT_EQ(erasedPages(frames, SimRole::Partner), c.partnerErased);
    EXPECT_EQ(programmedPages(frames, SimRole::Agent), c.agentProgrammed);
    EXPECT_EQ(programmedPages(frames, SimRole::Partner), c.partnerProgrammed);
    // Both integrity checks and the agent's own 0x0211 write always run.
    EXPECT_EQ(fotatest::countCommands(frames, race::kIdCheckIntegrity), 2u);
    EXPECT_EQ(fotatest::countCommands(frames, race::kIdWriteState), 1u);

    EXPECT_EQ(fx.flash(SimRole::Agent, kAgentStart, 6 * kPage), agentImage);
    EXPECT_EQ(fx.flash(SimRole::Partner, kPartnerStart, 5 * kPage), partnerImage);
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateImageReady);
    EXPECT_EQ(fx.device().fotaState(SimRole::Partner), race::kStateImageReady);
}

const std::vector<uint16_t> kAllStates{0x0200, 0x0201, 0x0210, 0x0211};
const std::vector<uint16_t> kProgramStates{0x0210, 0x0211};

// Columns: agent pages, partner pages, their states; whether the transaction is started, the
// states the dual writes carry; pages erased (agent, partner); pages programmed (agent, partner).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    CombinedSkipTypes, RelayResumeTest,
    ::testing::Values(
        // 0: both already hold their images.
        ResumeCase{"AllStages", {I, I, I, I, I, I}, {I, I, I, I, I}, 0x0210, 0x0210,
                   false, {0x0211}, {}, {}, {}, {}},
        // 2: both hold the start of their images, the rest is erased.
        ResumeCase{"EraseStages", {I, I, I, E, E, E}, {I, I, E, E, E}, 0x0210, 0x0210,
                   false, kProgramStates, {}, {}, {3, 4, 5}, {2, 3, 4}},
        // 4: the agent is done, the partner holds another image.
        ResumeCase{"AgentProgramStages", {I, I, I, I, I, I}, {O, O, O, O, O}, 0xFFFF, 0xFFFF,
                   true, kAllStates, {}, {0, 1, 2, 3, 4}, {}, {0, 1, 2, 3, 4}},
        // 6: the agent is done (its state already 0x0211), the partner half written.
        ResumeCase{"ClientEraseStages", {I, I, I, I, I, I}, {I, I, E, E, E}, 0x0211, 0x0210,
                   false, kProgramStates, {}, {}, {}, {2, 3, 4}},
        // 7: the agent half written, the partner holds another image.
        ResumeCase{"SingleStateUpdateStages", {I, I, I, E, E, E}, {O, O, O, O, O}, 0x0210, 0x0201,
                   false, kProgramStates, {}, {0, 1, 2, 3, 4}, {3, 4, 5}, {0, 1, 2, 3, 4}},
        // 10: the agent holds another image.
        ResumeCase{"SkipNone", {O, O, O, O, O, O}, {I, I, I, I, I}, 0xFFFF, 0xFFFF,
                   true, kAllStates, {0, 1, 2, 3, 4, 5}, {}, {0, 1, 2, 3, 4, 5}, {}},
        // The partner's erase stopped after its first page: the pages behind it still hold the
        // old image and must be erased before they are programmed.
        ResumeCase{"PartnerEraseInterrupted", {I, I, I, E, E, E}, {E, O, O, O, O}, 0x0201, 0x0201,
                   false, kProgramStates, {}, {1, 2, 3, 4}, {3, 4, 5}, {0, 1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// --- Progress ------------------------------------------------------------------------------------

struct ProgressCase {
    const char* name;
    size_t oldPages;  // both partitions hold another image on this many pages: erase commands
    int eraseEnd;     // -1: the erase stage reports nothing
    int agentStart, agentEnd, partnerStart;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class RelayProgressE2eTest : public RelayE2eTest,
                             public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(RelayProgressE2eTest, ProgressRisesThroughEraseAgentPartnerAndIntegrity) {
    const ProgressCase& c = GetParam();
    SimFixture fx(pairConfig(SimModel::Earbuds));
    constexpr size_t kPages = 21;  // 112 program commands per earbud
    const auto agentImage = imageBytes(kPages * kPage, 3);
    const auto partnerImage = imageBytes(kPages * kPage, 4);
    preload(fx.device(), SimRole::Agent, std::vector<Held>(c.oldPages, O), agentImage, 50);
    preload(fx.device(), SimRole::Partner, std::vector<Held>(c.oldPages, O), partnerImage, 51);
    TempImage agentFile(agentImage), partnerFile(partnerImage);

    UpdateSession session(fx.path(), 4);
    ASSERT_TRUE(session.opened());
    setImages(agentFile.path(), partnerFile.path());
    startDataTransfer();
    ASSERT_TRUE(Reports::instance().waitFor(fotatest::isIntegrityOk));

    // Each report belongs to the stage whose commands the device was receiving when it came.
    const auto frames = fx.frames();
    auto firstTime = [&](const std::function<bool(const SimFrame&)>& pred) {
        auto it = std::find_if(frames.begin(), frames.end(), pred);
        return it == frames.end() ? INT64_MAX : it->timeMs;
    };
    const int64_t agentFrom =
        firstTime([](const SimFrame& f) { return isProgram(f) && !f.relayed; });
    const int64_t partnerFrom =
        firstTime([](const SimFrame& f) { return isProgram(f) && f.relayed; });
    const int64_t integrityFrom =
        firstTime([](const SimFrame& f) { return f.cmdId == race::kIdCheckIntegrity; });
    ASSERT_LT(agentFrom, partnerFrom);
    ASSERT_LT(partnerFrom, integrityFrom);

    std::vector<int> erase, agent, partner, integrity, all;
    for (const Report& r : Reports::instance().all()) {
        if (r.code != MsgId::FOTA_PROGRESS) continue;
        const int v = std::stoi(r.text);
        all.push_back(v);
        (r.atMs < agentFrom       ? erase
         : r.atMs < partnerFrom   ? agent
         : r.atMs < integrityFrom ? partner
                                  : integrity)
            .push_back(v);
    }
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << "the progress fell back";
    if (c.eraseEnd < 0) {
        EXPECT_TRUE(erase.empty());
    } else {
        ASSERT_FALSE(erase.empty());
        EXPECT_EQ(erase.back(), c.eraseEnd);
    }
    ASSERT_FALSE(agent.empty());
    EXPECT_GE(agent.front(), c.agentStart);
    EXPECT_EQ(agent.back(), c.agentEnd);
    ASSERT_FALSE(partner.empty());
    EXPECT_GE(partner.front(), c.partnerStart);
    EXPECT_EQ(partner.back(), 99);
    ASSERT_FALSE(integrity.empty());
    EXPECT_EQ(integrity.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    EraseCounts, RelayProgressE2eTest,
    ::testing::Values(
        // 245 weighted commands: erase 0-8, agent 8-52, partner from 54.
        ProgressCase{"TwentyOneErases", 21, 8, 8, 52, 54},
        // Twenty erases take no share: the two program stages split 0-99 evenly.
        ProgressCase{"TwentyErases", 20, -1, 0, 49, 50},
        ProgressCase{"NothingToErase", 0, -1, 0, 49, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Refusals ------------------------------------------------------------------------------------

TEST_F(RelayE2eTest, MissingPartnerImagePathStartsNothing) {
    SimFixture fx(pairConfig(SimModel::Earbuds));
    TempImage agentFile(imageBytes(2 * kPage, 1));
    UpdateSession session(fx.path(), 4);
    ASSERT_TRUE(session.opened());
    setImages(agentFile.path(), "");
    startDataTransfer();
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY,
                                            "FilePath is null"));

    const size_t sent = fx.frames().size();
    zorvel::timing::sleepMs(12000);  // longer than a ping period
    EXPECT_EQ(fx.frames().size(), sent);
    for (uint16_t id : {race::kIdGetAvailableDst, race::kIdDualFotaInquiry,
                        race::kIdPartitionEraseStatus, race::kIdPageProgram}) {
        EXPECT_EQ(fx.count(id), 0u) << zorvel::hexId16(id);
    }
}

bool isBatteryLowTimeout(const Report& r) {
    return r.status == StatusCode::STATUS_TIMEOUT &&
           r.text.find("GET_BATTERY:BATTERY_LEVEL_LOW") != std::string::npos;
}

TEST_F(RelayE2eTest, LowBatteryStopsTheStartAndTheCommit) {
    SimDeviceConfig config = pairConfig(SimModel::Earbuds);
    config.agent.battery = 30;
    SimFixture fx(config);
    const auto agentImage = imageBytes(2 * kPage, 1);
    const auto partnerImage = imageBytes(2 * kPage, 2);
    TempImage agentFile(agentImage), partnerFile(partnerImage);
    UpdateSession session(fx.path(), 4);
    ASSERT_TRUE(session.opened());

    // The information query of the start reads the battery first.
    setImages(agentFile.path(), partnerFile.path());
    startDataTransfer();
    ASSERT_TRUE(Reports::instance().waitFor(isBatteryLowTimeout));
    EXPECT_EQ(fx.count(race::kIdDualFotaInquiry), 0u);
    EXPECT_EQ(fx.count(race::kIdGetAvailableDst), 0u);

    // Charged, the update runs; drained again, the commit is refused before it is sent.
    fx.device().setBattery(SimRole::Agent, 90);
    Reports::instance().clear();
    startDataTransfer();
    ASSERT_TRUE(Reports::instance().waitFor(fotatest::isIntegrityOk));
    fx.device().setBattery(SimRole::Agent, 49);
    applyNewFirmware(50);
    ASSERT_TRUE(Reports::instance().waitFor(isBatteryLowTimeout));
    zorvel::timing::sleepMs(2000);
    EXPECT_EQ(fx.count(race::kIdDualCommit), 0u);
    EXPECT_FALSE(findText(MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT, "Start to reconnect"));
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateImageReady);
    EXPECT_EQ(fx.device().fotaState(SimRole::Partner), race::kStateImageReady);
}

TEST_F(RelayE2eTest, CancelAddressesBothEarbuds) {
    SimFixture fx(pairConfig(SimModel::Earbuds));
    UpdateSession session(fx.path(), 4);
    ASSERT_TRUE(session.opened());
    ZorvelSDK::getInstance()->getRelayFotaControl()->cancelFota();
    ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.count(race::kIdCancel) > 0; }));
    const auto frames = fx.frames();
    const auto cancel = std::find_if(frames.begin(), frames.end(),
                                     [](const SimFrame& f) { return f.cmdId == race::kIdCancel; });
    ASSERT_NE(cancel, frames.end());
    EXPECT_EQ(cancel->payload, (std::vector<uint8_t>{0x03, 0x00}));
}

}  // namespace
