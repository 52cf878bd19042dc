// The device queries end to end: through the exported C API, the SDK, the API scheduler, the
// information and battery controls and the link, against a simulated device on a compressed
// clock.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "fota/fota_settings.h"
#include "race/race_wire.h"
#include "sdk/api_scheduler.h"
#include "sdk/zorvel_sdk.h"
#include "support/sim_fixture.h"
#include "task/api_result_recorder.h"

using apitest::ApiRecorder;

namespace {

ApiRecorder& recorder() { return ApiRecorder::instance(); }

class DeviceQueryTest : public ::testing::Test {
  protected:
    void TearDown() override {
        close_1();
        ZorvelSDK* sdk = ZorvelSDK::getInstance();
        sdk->facts().connectedDeviceType = -1;
        sdk->facts().partnerExisting = false;
        sdk->facts().relayDstType = 0;
        sdk->facts().relayDstId = 0;
        fotaSettings().dfuMode = 1;
        recorder().clear();
    }

    // The recorder is registered before initialize so that the product-category answer that
    // initialize asks for is seen too; that answer is awaited, and the record then emptied.
    void open(const SimFixture& sim) {
        recorder().clear();
        registerUpdateApiResultCallback(&ApiRecorder::onResult);
        ASSERT_EQ(1, initialize(0, 0, sim.path().c_str()));
        ASSERT_TRUE(recorder().waitForCode(9001));
        recorder().clear();
    }

    static Result onlyFinal() {
        const auto finals = recorder().finals();
        EXPECT_EQ(1u, finals.size());
        return finals.empty() ? Result() : finals.front();
    }

    static std::vector<SimFrame> framesOf(const SimFixture& sim, uint16_t cmdId) {
        std::vector<SimFrame> out;
        for (const SimFrame& f : sim.frames()) {
            if (f.cmdId == cmdId) out.push_back(f);
        }
        return out;
    }

    // Waits until the API scheduler holds no request (a timeout result empties it right after
    // its callbacks have run).
    static void waitSchedulerIdle() {
        ASSERT_TRUE(SimFixture::waitUntil([] {
            auto scheduler = ZorvelSDK::getInstance()->apiScheduler();
            return scheduler && !scheduler->currentApiData();
        }));
    }
};

struct QueryCase {
    const char* name;
    const char* model;
    const char* knobs;
    void (*call)();
    int32_t code;
    double value1;
    const char* task;
    const char* command;
    uint16_t cmdId;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class EachQueryTest : public DeviceQueryTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(EachQueryTest, ReportsItsRecordAfterTaskAndCommandNotifications) {
    const QueryCase& c = GetParam();
    SimFixture sim(c.model, c.knobs);
    setConnectedDeviceType(0);
    open(sim);

    c.call();
    ASSERT_TRUE(recorder().waitForFinals(1));
    const Result r = onlyFinal();
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.value1, r.value1);
    EXPECT_EQ(0, r.value2);
    EXPECT_EQ((std::vector<std::string>{std::string("start task ") + c.task,
                                        std::string("start command ") + c.command}),
              recorder().notifications());
    EXPECT_FALSE(framesOf(sim, c.cmdId).empty());
}

const QueryCase kQueries[] = {
    {"DeviceTypeNonZeroByteIsOne", "headset", "device_type=2", &getDeviceType, 9002, 1,
     "GetDeviceTypeTask", "GetDeviceTypeCmd", race::kIdReadNv},
    {"DeviceTypeZero", "headset", "device_type=0", &getDeviceType, 9002, 0, "GetDeviceTypeTask",
     "GetDeviceTypeCmd", race::kIdReadNv},
    {"AgentChannelByteAsAnswered", "headset", "channel=2", &getAgentChannel, 9003, 2,
     "GetAgentChannelTask", "GetAgentChannelCmd", race::kIdGetAgentChannel},
    {"TwsStatusOfAPair", "earbuds", "", &getTwsConnectStatus, 1009, 1, "CheckPartnerExistenceTask",
     "GET_TWS_CONNECT_STATUS", race::kIdGetAvailableDst},
    {"TwsStatusOfAHeadset", "headset", "", &getTwsConnectStatus, 1009, 0,
     "CheckPartnerExistenceTask", "GET_TWS_CONNECT_STATUS", race::kIdGetAvailableDst},
    {"SidetoneIsLittleEndian", "headset", "sidetone=0x1234", &getSidetoneLevel, 1503, 4660,
     "GetSidetoneLevelTask", "GetSidetoneLevelCmd", race::kIdGetSidetone},
    {"FactoryReset", "headset", "", &applyFactoryReset, 20004, 0, "ApplyFactoryResetTask",
     "ApplyFactoryReset", race::kIdFactoryReset},
};
INSTANTIATE_TEST_SUITE_P(Queries, EachQueryTest, ::testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceQueryTest, FactoryResetIsTheFixedFrame) {
    SimFixture sim("headset");
    open(sim);
    applyFactoryReset();
    ASSERT_TRUE(recorder().waitForCode(20004));
    const auto frames = framesOf(sim, race::kIdFactoryReset);
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(frames[0].factoryReset);
    EXPECT_EQ(std::vector<uint8_t>(std::begin(race::kFactoryResetFrame),
                                   std::end(race::kFactoryResetFrame)),
              frames[0].raw);
    EXPECT_EQ(1u, sim.device().factoryResetCount());
}

// The recipient byte follows the connected device type (0: the device itself, anything else —
// the initial -1 included — the device behind the dongle); the product-category query that
// initialize starts always goes to 0x00.
TEST_F(DeviceQueryTest, RecipientByteFollowsConnectedDeviceType) {
    struct Case {
        const char* model;
        int type;  // -1: never set
        uint8_t recipient;
    };
    for (const Case& c :
         {Case{"dongle", -1, 0x80}, Case{"dongle", 1, 0x80}, Case{"headset", 0, 0x00}}) {
        SCOPED_TRACE(std::string(c.model) + " type " + std::to_string(c.type));
        SimFixture sim(c.model);
        if (c.type >= 0) setConnectedDeviceType(static_cast<uint8_t>(c.type));
        open(sim);
        getDeviceType();
        getTwsConnectStatus();
        getAgentChannel();
        getBatteryInfo();
        getSidetoneLevel();
        ASSERT_TRUE(recorder().waitForFinals(5));
        for (const Result& r : recorder().finals()) EXPECT_EQ(0, r.status) << r.code;

        const auto nvReads = framesOf(sim, race::kIdReadNv);
        ASSERT_EQ(2u, nvReads.size());
        EXPECT_EQ(0x00, nvReads[0].recipient);  // product category
        EXPECT_EQ(c.recipient, nvReads[1].recipient);
        for (uint16_t id : {race::kIdGetAvailableDst, race::kIdGetAgentChannel, race::kIdGetBattery,
                            race::kIdGetSidetone}) {
            const auto frames = framesOf(sim, id);
            ASSERT_EQ(1u, frames.size()) << id;
            EXPECT_EQ(c.recipient, frames[0].recipient) << id;
        }
        TearDown();
    }
}

TEST_F(DeviceQueryTest, ProductNameSetsCategoryAndDfuMode) {
    struct Case {
        std::string product;
        int connectedType;  // -1: never set
        int32_t category;
        int32_t dfuMode;
    };
    const Case cases[] = {
        {"KT4420", -1, 1, 0},
        {"KT4410", 0, 1, 0},
        {"KT4410", 2, 0, 1},
        {"KT4410", -1, 6, 2},  // neither changed: 6 after initialize, the mode set before
        {"KT4410_LEA_DONGLE", 0, 2, 0},
        {"KT4410_DUAL_DONGLE", 0, 3, 1},
        {"KT4420_dual_chip", 0, 4, 0},
        {"KT4410_dual_chip", 0, 5, 0},
        {std::string("KT4420\0", 7), 0, 6, 1},  // names compare exactly, a zero byte included
        {"", 0, 6, 1},                          // NV value of length 0: the empty name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.product + "' type " + std::to_string(c.connectedType));
        SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
        config.agent.productName = c.product;
        SimFixture sim(config);
        if (c.connectedType >= 0) setConnectedDeviceType(static_cast<uint8_t>(c.connectedType));
        setDfuMode(2);

        registerUpdateApiResultCallback(&ApiRecorder::onResult);
        ASSERT_EQ(1, initialize(0, 0, sim.path().c_str()));
        ASSERT_TRUE(recorder().waitForCode(9001));
        const Result r = onlyFinal();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.category, r.value1);
        EXPECT_EQ(c.category, getProductCategory());
        EXPECT_EQ(c.dfuMode, fotaSettings().dfuMode.load());
        TearDown();
    }
}

// The partner check stores the first destination of type 5 as the relay destination; a lone
// trailing byte of the list is no destination.
TEST_F(DeviceQueryTest, TwsStatusStoresRelayDestination) {
    struct Case {
        const char* destinations;
        double found;
        uint8_t dstType;
        uint8_t dstId;
    };
    for (const Case& c : {Case{"00010502", 1, 5, 2}, Case{"05030507", 1, 5, 3},
                          Case{"000105", 0, 0, 0}, Case{"0001", 0, 0, 0}}) {
        SCOPED_TRACE(c.destinations);
        SimFixture sim("earbuds", std::string("destinations=") + c.destinations);
        setConnectedDeviceType(0);
        open(sim);
        getTwsConnectStatus();
        ASSERT_TRUE(recorder().waitForFinals(1));
        EXPECT_EQ(c.found, onlyFinal().value1);
        ZorvelSDK* sdk = ZorvelSDK::getInstance();
        EXPECT_EQ(c.found == 1, sdk->facts().partnerExisting.load());
        EXPECT_EQ(c.dstType, sdk->facts().relayDstType.load());
        EXPECT_EQ(c.dstId, sdk->facts().relayDstId.load());
        TearDown();
    }
}

TEST_F(DeviceQueryTest, BatteryAsksThePartnerOnlyWhenOneExists) {
    struct Case {
        const char* model;
        const char* knobs;
        bool askTwsFirst;
        double agent;
        double partner;
        std::vector<std::vector<uint8_t>> payloads;
    };
    const Case cases[] = {
        {"headset", "battery=77", false, 77, 0, {{0x00}}},
        {"earbuds", "battery=90&partner_battery=85", true, 90, 85, {{0x00}, {0x01}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        SimFixture sim(c.model, c.knobs);
        setConnectedDeviceType(0);
        open(sim);
        if (c.askTwsFirst) {
            getTwsConnectStatus();
            ASSERT_TRUE(recorder().waitForCode(1009));
            recorder().clear();
        }
        getBatteryInfo();
        ASSERT_TRUE(recorder().waitForFinals(1));
        const Result r = onlyFinal();
        EXPECT_EQ(1013, r.code);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.agent, r.value1);
        EXPECT_EQ(c.partner, r.value2);
        std::vector<std::vector<uint8_t>> payloads;
        for (const SimFrame& f : framesOf(sim, race::kIdGetBattery)) payloads.push_back(f.payload);
        EXPECT_EQ(c.payloads, payloads);
        TearDown();
    }
}

// A command whose answers never come, or keep failing their check, is sent 1 + 3 times; the
// application then gets one timeout result naming the task type, the command and the reason,
// and a request queued behind it is dropped.
TEST_F(DeviceQueryTest, UnansweredCommandEndsInOneTimeoutAndDropsQueuedRequests) {
    struct Case {
        const char* name;
        void (*fault)(SimFaults&);
        const char* text;
    };
    const Case cases[] = {
        {"no answer",
         [](SimFaults& f) { f.dropAnswers = {SimAnswerMatch::command(race::kIdReadNv)}; },
         "GET_DEVICE_TYPE->GetDeviceTypeCmd:RESPONSE_TIMEOUT timeout"},
        {"status 0x01",
         [](SimFaults& f) {
             f.wrongStatusAnswers = {SimAnswerMatch::command(race::kIdReadNv)};
             f.wrongStatusValue = 0x01;
         },
         "GET_DEVICE_TYPE->GetDeviceTypeCmd:ERROR_STATUS timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture sim("headset");
        setConnectedDeviceType(0);
        open(sim);
        sim.editFaults(c.fault);

        getDeviceType();
        getBatteryInfo();  // queued behind
        ASSERT_TRUE(recorder().waitForFinals(1));
        const Result r = onlyFinal();
        EXPECT_EQ(-1, r.code);
        EXPECT_EQ(2, r.status);
        EXPECT_STREQ(c.text, r.text);
        EXPECT_EQ(1u + 1u + 3u, framesOf(sim, race::kIdReadNv).size());  // product category + 4
        int resendNotices = 0;
        for (const std::string& n : recorder().notifications()) {
            resendNotices += n == "doTimeoutRetry() find a timeout cmd: GetDeviceTypeCmd";
        }
        EXPECT_EQ(3, resendNotices);

        // The next request after the timeout runs; the dropped one never does.
        waitSchedulerIdle();
        getSidetoneLevel();
        ASSERT_TRUE(recorder().waitForCode(1503));
        const auto finals = recorder().finals();
        ASSERT_EQ(2u, finals.size());
        EXPECT_EQ(1503, finals[1].code);
        EXPECT_TRUE(framesOf(sim, race::kIdGetBattery).empty());
        TearDown();
    }
}

// The timeout empties the queue of what waited behind the failed request, never of what the
// application asks for once told: asking again from the result callback (or from another thread
// just after it) used to be dropped with the rest and never answered.
TEST_F(DeviceQueryTest, ARequestMadeOnceTheTimeoutIsReportedIsAnswered) {
    SimFixture sim("headset");
    setConnectedDeviceType(0);
    open(sim);
    sim.editFaults(
        [](SimFaults& f) { f.dropAnswers = {SimAnswerMatch::command(race::kIdReadNv)}; });
    recorder().setHook([](const Result& r) {
        if (r.status == 2) getSidetoneLevel();
    });
    getDeviceType();
    getBatteryInfo();  // waiting behind it: dropped by the timeout
    ASSERT_TRUE(recorder().waitForCode(1503)) << "the request made from the callback was lost";
    const auto finals = recorder().finals();
    ASSERT_EQ(2u, finals.size());
    EXPECT_EQ(2, finals[0].status);
    EXPECT_EQ(1503, finals[1].code);
    EXPECT_TRUE(framesOf(sim, race::kIdGetBattery).empty());
}

TEST_F(DeviceQueryTest, BackToBackQueriesRunOneAfterTheOther) {
    SimFixture sim("headset", "delay=300");
    setConnectedDeviceType(0);
    open(sim);
    getDeviceType();
    getAgentChannel();
    getSidetoneLevel();
    ASSERT_TRUE(recorder().waitForFinals(3));

    // Each request's task starts only after the previous request's result was reported.
    std::vector<std::string> order;
    for (const Result& r : recorder().all()) {
        if (r.status == 9 && std::string(r.text).rfind("start task ", 0) == 0) {
            order.push_back(r.text);
        } else if (r.status != 9) {
            order.push_back(std::to_string(r.code));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"start task GetDeviceTypeTask", "9002",
                                        "start task GetAgentChannelTask", "9003",
                                        "start task GetSidetoneLevelTask", "1503"}),
              order);
}

}  // namespace
