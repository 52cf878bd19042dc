// The SDK object's link lifecycle through the exports: initialize, close_1, a lost link, queries
// without a link, and applications that call back into the library from their result callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/library_threads.h"
#include "libLinker/common/timing.h"
#include "race/race_wire.h"
#include "sdk/zorvel_sdk.h"
#include "support/shared_library.h"
#include "support/sim_fixture.h"
#include "task/api_result_recorder.h"

using apitest::ApiRecorder;
using apitest::LogLines;

namespace {

ApiRecorder& recorder() { return ApiRecorder::instance(); }

class SdkLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override { recorder().clear(); }
    void TearDown() override {
        recorder().setHook(nullptr);
        close_1();
        ZorvelSDK::getInstance()->facts().connectedDeviceType = -1;
        recorder().clear();
    }
    static void open(const SimFixture& sim) {
        registerUpdateApiResultCallback(&ApiRecorder::onResult);
        ASSERT_EQ(1, initialize(0, 0, sim.path().c_str()));
        ASSERT_TRUE(recorder().waitForCode(9001));
        recorder().clear();
    }
    static size_t framesOf(const SimFixture& sim, uint16_t id) { return sim.count(id); }
};

TEST_F(SdkLifecycleTest, SecondInitializeFailsAndKeepsTheLink) {
    SimFixture first("headset", "device_type=1");
    SimFixture second("headset", "device_type=0");
    setConnectedDeviceType(0);
    open(first);
    EXPECT_EQ(-1, initialize(0, 0, second.path().c_str()));

    getDeviceType();
    ASSERT_TRUE(recorder().waitForCode(9002));
    EXPECT_EQ(1, recorder().finals().front().value1);
    EXPECT_EQ(0u, second.frames().size());
}

TEST_F(SdkLifecycleTest, FailedOpenKeepsFailingUntilClose) {
    SimFixture absent("headset");
    SimFixture present("headset");
    absent.device().unplug();
    EXPECT_EQ(-1, initialize(0, 0, absent.path().c_str()));
    EXPECT_EQ(-1, initialize(0, 0, present.path().c_str()));
    close_1();
    EXPECT_EQ(1, initialize(0, 0, present.path().c_str()));
}

// Without an open link a query cannot be answered: it ends at once instead of waiting.
TEST_F(SdkLifecycleTest, QueryWithoutALinkFailsAtOnce) {
    registerUpdateApiResultCallback(&ApiRecorder::onResult);
    for (void (*query)() : {&getDeviceType, &getBatteryInfo}) {
        recorder().clear();
        query();
        const auto finals = recorder().finals();
        ASSERT_EQ(1u, finals.size());
        EXPECT_EQ(-1, finals[0].code);
        EXPECT_EQ(4, finals[0].status);
        EXPECT_STREQ("DEVICE_NOT_CONNECTED", finals[0].text);
    }
}

// The information and battery controls outlive a link; after close_1 and a new initialize they
// work on the new one.
TEST_F(SdkLifecycleTest, QueriesAfterReopenReachTheNewDevice) {
    SimFixture oldDevice("headset", "battery=11");
    SimFixture newDevice("headset", "battery=22");
    setConnectedDeviceType(0);
    open(oldDevice);
    getBatteryInfo();
    ASSERT_TRUE(recorder().waitForCode(1013));
    close_1();

    recorder().clear();
    open(newDevice);
    const size_t oldFrames = oldDevice.frames().size();
    getBatteryInfo();
    getDeviceType();
    ASSERT_TRUE(recorder().waitForFinals(2));
    EXPECT_EQ(22, recorder().finals()[0].value1);
    EXPECT_EQ(9002, recorder().finals()[1].code);
    EXPECT_EQ(oldFrames, oldDevice.frames().size());
}

TEST_F(SdkLifecycleTest, LostLinkReachesTheApplication) {
    SimFixture sim("headset");
    open(sim);
    sim.device().unplug();
    ASSERT_TRUE(recorder().waitForFinals(1));
    const Result r = recorder().finals().front();
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ(8, r.status);
    EXPECT_STREQ("DEVICE_NOT_CONNECTED", r.text);
}

// "On result, ask the next question": a query from inside the result callback is run next.
TEST_F(SdkLifecycleTest, QueryFromInsideACallbackRuns) {
    SimFixture sim("headset");
    setConnectedDeviceType(0);
    open(sim);
    recorder().setHook([](const Result& r) {
        if (r.code == 9002) getAgentChannel();
    });
    getDeviceType();
    apitest::mustFinish(recorder().waitForCode(9003), "query asked from a result callback");
}

// close_1 from inside a callback returns on every thread a callback runs on — the API
// scheduler's dispatcher (a task-start notification), the receive thread (an answer), a response
// timer (a timeout) — even while the receive thread waits for the lock the callback runs under
// (a frame from the device arrives just then); and the library opens again afterwards.
TEST_F(SdkLifecycleTest, CloseFromInsideACallbackReturns) {
    struct Case {
        const char* name;
        bool (*trigger)(const Result&);
        bool dropAnswers;
    };
    const Case cases[] = {
        {"task start", [](const Result& r) { return r.status == 9; }, false},
        {"answer", [](const Result& r) { return r.code == 9002; }, false},
        {"timeout", [](const Result& r) { return r.status == 2; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture sim("headset");
        setConnectedDeviceType(0);
        open(sim);
        if (c.dropAnswers) {
            sim.editFaults([](SimFaults& f) { f.dropAnswers = {SimAnswerMatch::all()}; });
        }
        static std::atomic<bool> closed;
        static bool (*trigger)(const Result&);
        static SimDevice* device;
        closed = false;
        trigger = c.trigger;
        device = &sim.device();
        recorder().setHook([](const Result& r) {
            if (!closed && trigger(r)) {
                closed = true;
                device->sendMmiNotification(3);
                zorvel::timing::sleepMs(40);  // the receive thread reads it and waits for the lock
                close_1();
            }
        });
        getDeviceType();
        apitest::mustFinish(
            SimFixture::waitUntil([] { return closed.load(); }) &&
                SimFixture::waitUntil([] { return !ZorvelSDK::getInstance()->isInitialized(); }),
            "close_1 from a result callback");
        recorder().setHook(nullptr);

        SimFixture again("headset");
        recorder().clear();
        open(again);
        getDeviceType();
        apitest::mustFinish(recorder().waitForCode(9002), "a query after reopening");
        // The application's own close_1 waits for what the one in the callback let go of.
        TearDown();
        EXPECT_EQ(0u, zorvel::retiredThreadCount());
    }
}

// Rounds of initialize, a query and close_1: each close_1 leaves no thread of the library, lets
// no result through afterwards and gives back the timer resolution, although the information
// controls keep the host object for the next initialize.
TEST_F(SdkLifecycleTest, EveryCloseEndsTheThreadsAndLowersTheTimerResolution) {
    // A runtime may start a thread of its own on first use and keep it (ThreadSanitizer's
    // background thread, Wine's multimedia timer thread): the first round may leave one more
    // than the start, the others none.
    const int before = testlib::threadCount();
    int baselineThreads = -1;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SimFixture sim("headset");
        setConnectedDeviceType(0);
        open(sim);
        EXPECT_EQ(1, zorvel::timing::unmatchedTimerResolutionRaises());
        getDeviceType();
        ASSERT_TRUE(recorder().waitForCode(9002));
        close_1();
        EXPECT_EQ(0, zorvel::timing::unmatchedTimerResolutionRaises());
        EXPECT_EQ(0u, zorvel::retiredThreadCount());
        const int threads = testlib::settledThreadCount(round == 0 ? before + 1 : baselineThreads);
        if (round == 0) {
            EXPECT_LE(threads, before + 1);
            baselineThreads = threads;
        }
        EXPECT_EQ(baselineThreads, threads);
        const size_t results = recorder().all().size();
        zorvel::timing::sleepMs(20);
        EXPECT_EQ(results, recorder().all().size()) << "a result after close_1";
    }
}

TEST_F(SdkLifecycleTest, RefusedRequestsAreLogged) {
    LogLines logs;
    ZorvelSDK* sdk = ZorvelSDK::getInstance();
    EXPECT_FALSE(sdk->execApi(ApiType::GET_ALL_EQ_SETTINGS));
    EXPECT_TRUE(LogLines::contains("ZorvelSDK", "API (GET_ALL_EQ_SETTINGS) : ret == false"));
    EXPECT_FALSE(sdk->execApi(ApiType::GET_DEVICE_INFO));
    EXPECT_TRUE(LogLines::contains("ZorvelMmiControl", "unknown Api"));
    EXPECT_TRUE(LogLines::contains("ZorvelSDK", "API (GET_DEVICE_INFO) : ret == false"));
}

}  // namespace
