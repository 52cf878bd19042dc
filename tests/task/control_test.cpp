// The control machinery on a simulated device: the sliding window, skip lists, tasks without
// commands, a control without a link, and the races between answers, response timers and
// result reports of several controls.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/timing.h"
#include "libLinker/general_host.h"
#include "libLinker/link_param.h"
#include "race/device_query_commands.h"
#include "race/race_wire.h"
#include "sdk/zorvel_sdk.h"
#include "support/sim_fixture.h"
#include "task/api_result_recorder.h"
#include "task/zorvel_common_control.h"

using apitest::ApiRecorder;

namespace {

ApiRecorder& recorder() { return ApiRecorder::instance(); }

// A task of `commands` agent-channel reads named after the task; reports code 9003 with the
// task's name as text.
class ChannelTask : public ZorvelBaseTask {
  public:
    explicit ChannelTask(std::string name, int commands = 1, uint32_t timeoutMs = 2000,
                         uint32_t retryMax = 3)
        : ZorvelBaseTask(TaskType::GET_AGENT_CHANNEL),
          mCommands(commands),
          mTimeoutMs(timeoutMs),
          mRetryMax(retryMax) {
        mName = std::move(name);
        mReportResult = true;
    }
    void genCmd() override {
        for (int i = 0; i < mCommands; ++i) {
            auto cmd = std::make_shared<GetAgentChannelCmd>();
            cmd->mName = mName + "#" + std::to_string(i);
            cmd->mCmdRecipient = RecipientMode::LOCAL;
            cmd->mTimeoutMs = mTimeoutMs;
            cmd->mRetryMax = mRetryMax;
            cmd->buildPayload();
            mCmdList.push_back(cmd);
        }
    }
    std::shared_ptr<Result> getResult() override {
        auto r = newResult(9003);
        setResultText(*r, "%s", mName.c_str());
        return r;
    }

  private:
    int mCommands;
    uint32_t mTimeoutMs;
    uint32_t mRetryMax;
};

class EmptyTask : public ZorvelBaseTask {
  public:
    EmptyTask() : ZorvelBaseTask(TaskType::READ_NV) { mName = "EmptyTask"; }
};

// A control with its own key and tunable window and timer, like an update control.
class TestControl : public ZorvelCommonControl {
  public:
    TestControl(std::shared_ptr<GeneralHost> host, uint32_t window, uint32_t timerMs,
                std::string name = "TestControl", ControlCollaborators with = {})
        : ZorvelCommonControl(std::move(host), std::move(with)) {
        mName = std::move(name);
        mKey = mName + "Key";
        mWindowSize = window;
        mRspTimerInterval = timerMs;
    }
    // Queues all tasks before any answer can be handled (answers take the same lock).
    void addTasks(const std::vector<TaskPtr>& tasks) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        for (const TaskPtr& t : tasks) addTask(t);
    }
};

std::shared_ptr<GeneralHost> openHost(const SimFixture& sim) {
    auto param = std::make_shared<LinkParam>(std::string(), LinkType::HID, race::kHidMtu, 0, 0,
                                             std::string(), sim.path());
    auto host = std::make_shared<GeneralHost>(param);
    EXPECT_TRUE(host->openBus());
    host->start();
    return host;
}

template <class Control>
std::shared_ptr<Control> attach(std::shared_ptr<Control> control,
                                UpdateApiResultCallback cb = &ApiRecorder::onResult) {
    control->addHostDataListener();
    control->addHostStateListener();
    control->initTaskQueue();
    control->setApiResultCallback(cb);
    return control;
}

std::vector<std::string> finalTexts() {
    std::vector<std::string> out;
    for (const Result& r : recorder().finals()) out.push_back(r.text);
    return out;
}

class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override { recorder().clear(); }
    void TearDown() override {
        for (auto& c : mControls) c->destroy();
        mControls.clear();
        if (mHost) mHost->closeBus();
        mHost.reset();
        recorder().clear();
    }
    std::shared_ptr<TestControl> control(const SimFixture& sim, uint32_t window = 1,
                                         uint32_t timerMs = 2000) {
        if (!mHost) mHost = openHost(sim);
        auto c = attach(std::make_shared<TestControl>(mHost, window, timerMs));
        mControls.push_back(c);
        return c;
    }

    std::shared_ptr<GeneralHost> mHost;
    std::vector<std::shared_ptr<ZorvelCommonControl>> mControls;
};

TEST_F(ControlTest, WindowOfThreeSendsThreeCommandsBeforeAnyAnswer) {
    SimFixture sim("headset", "delay=5000");
    auto c = control(sim, 3);
    c->addTask(std::make_shared<ChannelTask>("Triple", 3, 20000));
    ASSERT_TRUE(recorder().waitForFinals(1, 30000));
    const auto frames = sim.frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_LT(frames[2].timeMs, frames[0].timeMs + 5000);
    EXPECT_EQ((std::vector<std::string>{"Triple"}), finalTexts());
}

TEST_F(ControlTest, WindowOfOneWaitsForEachAnswer) {
    SimFixture sim("headset", "delay=200");
    auto c = control(sim, 1);
    c->addTask(std::make_shared<ChannelTask>("Triple", 3));
    ASSERT_TRUE(recorder().waitForFinals(1));
    const auto frames = sim.frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_GE(frames[1].timeMs, frames[0].timeMs + 200);
    EXPECT_GE(frames[2].timeMs, frames[1].timeMs + 200);
}

// A finished task with a skip type drops the queued tasks on its skip list and keeps the
// others in order; when that empties the queue the control is idle, not stuck.
TEST_F(ControlTest, SkipListDropsQueuedTasksAndLeavesTheControlIdle) {
    SimFixture sim("headset");
    auto c = control(sim);
    auto first = std::make_shared<ChannelTask>("First");
    first->mSkipType = 2;
    auto dropped1 = std::make_shared<ChannelTask>("Dropped1");
    auto kept = std::make_shared<ChannelTask>("Kept");
    auto dropped2 = std::make_shared<ChannelTask>("Dropped2");
    auto last = std::make_shared<ChannelTask>("Last");
    last->mSkipType = 2;
    auto dropped3 = std::make_shared<ChannelTask>("Dropped3");
    c->addSkipTask(2, dropped1);
    c->addSkipTask(2, dropped2);
    c->addSkipTask(2, dropped3);
    c->addTasks({first, dropped1, kept, dropped2, last, dropped3});
    apitest::mustFinish(recorder().waitForFinals(3), "the skip chain");

    c->addTask(std::make_shared<ChannelTask>("After"));
    apitest::mustFinish(recorder().waitForFinals(4), "a task after the queue was skipped empty");
    EXPECT_EQ((std::vector<std::string>{"First", "Kept", "Last", "After"}), finalTexts());
}

TEST_F(ControlTest, TaskWithoutCommandsIsPassedOver) {
    SimFixture sim("headset");
    auto c = control(sim);
    c->addTasks({std::make_shared<EmptyTask>(), std::make_shared<ChannelTask>("Real")});
    ASSERT_TRUE(recorder().waitForFinals(1));
    EXPECT_EQ((std::vector<std::string>{"start task EmptyTask", "start task Real",
                                        "start command Real#0"}),
              recorder().notifications());
    EXPECT_EQ((std::vector<std::string>{"Real"}), finalTexts());
}

TEST(ControlWithoutHost, RequestEndsWithAFailureInsteadOfWaiting) {
    recorder().clear();
    auto c = attach(std::make_shared<ZorvelCommonControl>(nullptr));
    c->doGetDeviceType();
    const auto finals = recorder().finals();
    ASSERT_EQ(1u, finals.size());
    EXPECT_EQ(-1, finals[0].code);
    EXPECT_EQ(4, finals[0].status);
    EXPECT_STREQ("DEVICE_NOT_CONNECTED", finals[0].text);
    EXPECT_EQ(nullptr, c->currentTask());
    recorder().clear();
}

// What a control tells the API request queue it was handed, by the status of each report: a
// success, a cancel or a failure releases the control's request, a timeout drops what was queued
// before the report (not what the application queues from the callback), anything else neither.
class FakeApiQueue : public IApiRequestQueue, public IApiRequestReporter {
  public:
    uint64_t lastSequence() override { return mSequence; }
    void unlockScheduler(const std::string& key) override { mCalls.push_back("unlock " + key); }
    void clearUpTo(uint64_t sequence) override {
        mCalls.push_back("clear " + std::to_string(sequence));
    }
    std::shared_ptr<IApiRequestQueue> apiRequestQueue() const override { return mSelf.lock(); }

    std::weak_ptr<FakeApiQueue> mSelf;
    uint64_t mSequence = 7;
    std::vector<std::string> mCalls;
};

FakeApiQueue* gFakeQueue = nullptr;
void queueAnotherRequest(Result) { ++gFakeQueue->mSequence; }

TEST(ControlReportsToItsApiQueue, EachStatusReleasesOrClearsOrNeither) {
    struct Case {
        int32_t status;
        const char* call;  // nullptr: none
    };
    const Case cases[] = {{0, "unlock FakeKey"}, {3, "unlock FakeKey"}, {4, "unlock FakeKey"},
                          {2, "clear 7"},        {1, nullptr},          {6, nullptr},
                          {9, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto queue = std::make_shared<FakeApiQueue>();
        queue->mSelf = queue;
        gFakeQueue = queue.get();
        auto control = std::make_shared<TestControl>(nullptr, 1, 2000, "Fake",
                                                     ControlCollaborators{nullptr, queue.get()});
        control->setApiResultCallback(&queueAnotherRequest);
        control->reportResult(9003, c.status, "report");
        EXPECT_EQ(c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{},
                  queue->mCalls);
        gFakeQueue = nullptr;
    }
    // Without a queue (no open link) a report releases nothing and fails nothing.
    auto alone = std::make_shared<TestControl>(nullptr, 1, 2000, "Alone");
    alone->reportResult(9003, 0, "report");
    alone->reportResult(9003, 2, "report");
}

// Stands where a destroyed control was, so that a call the transmit scheduler makes on a control
// that is gone is seen (instead of reading freed memory).
class DeadControlTripwire : public ITxScheduledData {
  public:
    std::vector<uint8_t> getData() override {
        sTripped = true;
        return {};
    }
    int32_t getPriority() override {
        sTripped = true;
        return TxPriority::None;
    }
    std::string getLockerKey() override {
        sTripped = true;
        return "dead";
    }
    static inline std::atomic<bool> sTripped{false};
};

// A control destroyed while the transmit scheduler holds it (setTargetDevice or close_1 during
// traffic) leaves the scheduler: when the link moves on, the scheduler never calls it.
TEST(ControlLifetime, ControlDestroyedWhileScheduledIsNeverCalledAgain) {
    struct Case {
        const char* name;
        bool inFlight;  // the doomed control holds the link (else it waits behind another)
    };
    for (const Case& c : {Case{"waiting in the queue", false}, Case{"in flight", true}}) {
        SCOPED_TRACE(c.name);
        recorder().clear();
        DeadControlTripwire::sTripped = false;
        // The doomed control's storage outlives the host (and its scheduler).
        std::aligned_storage_t<sizeof(TestControl), alignof(TestControl)> storage;
        SimFixture sim("headset", "delay=10000");
        auto host = openHost(sim);
        auto doomed = [&] {
            auto* raw = new (&storage) TestControl(host, 1, 2000, "Doomed");
            return attach(std::shared_ptr<TestControl>(raw, [](TestControl* p) {
                ITxScheduledData* item = p;
                p->~TestControl();
                new (static_cast<void*>(item)) DeadControlTripwire();
            }));
        };
        auto other = attach(std::make_shared<TestControl>(host, 1, 2000, "Other"));
        std::shared_ptr<TestControl> gone;
        if (c.inFlight) {
            gone = doomed();
            gone->addTask(std::make_shared<ChannelTask>("Doomed", 1, 60000));
            gone.reset();
            other->addTask(std::make_shared<ChannelTask>("Other", 1, 60000));
        } else {
            other->addTask(std::make_shared<ChannelTask>("Other", 1, 60000));
            gone = doomed();
            gone->addTask(std::make_shared<ChannelTask>("Doomed", 1, 60000));
            gone.reset();
        }
        ASSERT_TRUE(recorder().waitForFinals(1, 60000));
        EXPECT_EQ((std::vector<std::string>{"Other"}), finalTexts());
        EXPECT_FALSE(DeadControlTripwire::sTripped);
        other->destroy();
        host->closeBus();
        host.reset();
    }
    recorder().clear();
}

// The response timer fires just as answers arrive, hundreds of times: the timer task waits for
// the control's lock that the receive thread holds while it stops that timer. Neither may wait
// for the other, and every task still completes.
TEST_F(ControlTest, TimerExpiryMeetingAnswersNeverHangs) {
    SimFixture sim("headset", "delay=20");
    auto c = control(sim, 1, 20);
    constexpr int kTasks = 300;
    for (int i = 0; i < kTasks; ++i) {
        c->addTask(std::make_shared<ChannelTask>("T" + std::to_string(i), 1, 20, 1000000));
    }
    apitest::mustFinish(recorder().waitForFinals(kTasks, 600000), "tasks racing their timers");
    for (const Result& r : recorder().finals()) EXPECT_EQ(0, r.status) << r.text;
}

// Queries run through the API scheduler while another control on the same link sends commands
// and reports results from threads of its own, as an update flow does: every report holds that
// control's lock and then takes the API scheduler's, while query starts, answers and the
// transmit scheduler cross the same locks from the other side.
namespace stress {
std::atomic<int> gReports{0};
void onUpdateResult(Result r) {
    if (r.code == 10000) ++gReports;
}
}  // namespace stress

TEST(ControlStress, QueriesWhileAnotherControlReports) {
    SimFixture sim("headset");
    recorder().clear();
    ZorvelSDK::getInstance()->facts().connectedDeviceType = 0;
    registerUpdateApiResultCallback(&ApiRecorder::onResult);
    ASSERT_EQ(1, initialize(0, 0, sim.path().c_str()));
    ASSERT_TRUE(recorder().waitForCode(9001));
    recorder().clear();

    stress::gReports = 0;
    auto reporter = attach(
        std::make_shared<TestControl>(ZorvelSDK::getInstance()->host(), 1, 2000, "AUpdateControl",
                                      ControlCollaborators{nullptr, ZorvelSDK::getInstance()}),
        &stress::onUpdateResult);
    constexpr int kReports = 3000;
    constexpr int kQueries = 150;
    std::atomic<bool> stop{false};
    std::thread traffic([&] {  // keeps the reporting control in the transmit queue
        while (!stop) {
            if (!reporter->currentTask()) {
                for (int i = 0; i < 5; ++i) reporter->addTask(std::make_shared<ChannelTask>("U"));
            }
            zorvel::timing::sleepMs(1);
        }
    });
    std::thread reports([&] {
        for (int i = 0; i < kReports; ++i) {
            reporter->reportResult(10000, i % 2 ? 0 : 4, "progress %d", i);
        }
    });
    for (int i = 0; i < kQueries; ++i) {
        switch (i % 3) {
            case 0:
                getDeviceType();
                break;
            case 1:
                getBatteryInfo();
                break;
            default:
                getSidetoneLevel();
                break;
        }
    }
    apitest::mustFinish(
        recorder().waitForFinals(kQueries, 600000) &&
            SimFixture::waitUntil([] { return stress::gReports == kReports; }, 600000),
        "queries beside a reporting control");
    stop = true;
    reports.join();
    traffic.join();
    for (const Result& r : recorder().finals()) EXPECT_EQ(0, r.status) << r.code;

    reporter->destroy();
    close_1();
    ZorvelSDK::getInstance()->facts().connectedDeviceType = -1;
    recorder().clear();
}

}  // namespace
