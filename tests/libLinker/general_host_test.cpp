#include "libLinker/general_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libLinker/common/library_threads.h"
#include "libLinker/common/timing.h"
#include "log_capture.h"
#include "race/race_wire.h"
#include "support/scripted_hid_device.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVid = 0x1234;
constexpr uint16_t kPid = 0x4321;
const std::string kPath = "/dev/hidraw7";

// Waitable record of events, written from the library's threads.
class Events {
  public:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(e);
        mCv.notify_all();
    }
    // Entries are never removed, so a wait also succeeds on an event recorded earlier, and a
    // timeout of 0 ms merely looks at the log. A second event of the same name can't be told from
    // the first; a test that needs one has to wait on something else.
    bool waitFor(const std::string& e, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, timeout, [&] {
            return std::find(mEvents.begin(), mEvents.end(), e) != mEvents.end();
        });
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::string> mEvents;
};

// Turns host state callbacks into named events. The waiting and error callbacks record nothing, so
// tests that compare the whole list are not affected by them.
class StateRecorder : public IHostStateListener {
  public:
    explicit StateRecorder(Events& events) : mEvents(events) {}
    void onHostConnected() override { mEvents.add("connected"); }
    void onHostDisconnected() override {
        mEvents.add("disconnected");
        // The event is logged before the hook runs, so having seen "disconnected" does not mean
        // that the hook has finished. A test that depends on the hook's work needs a flag of its
        // own.
        if (onDisconnected) onDisconnected();
    }
    void onHostWaitingConnectable() override {}
    void onHostInitialized() override { mEvents.add("initialized"); }
    void onHostError() override {}
    std::function<void()> onDisconnected;

  private:
    Events& mEvents;
};

class PacketRecorder : public IHostDataListener {
  public:
    explicit PacketRecorder(Events& events) : mEvents(events) {}
    bool onHostPacketReceived(const std::vector<uint8_t>& packet) override {
        {
            // The lock ends before the hook is called: a hook that read packets() under it would
            // deadlock, and one that closes the bus would hold up the test thread's reads.
            std::lock_guard<std::mutex> lock(mMutex);
            mPackets.push_back(packet);
        }
        if (onPacket) onPacket();
        // Logged last, the other way round from StateRecorder: once "packet" is seen for the first
        // time, that packet is stored and its hook has returned.
        mEvents.add("packet");
        return true;
    }
    void onHostScheduleTimeout(ITxScheduledData*) override {}
    std::vector<Bytes> packets() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPackets;
    }
    // Called without a lock on the delivering thread, so it may be set or cleared only while no
    // packet can be on its way.
    std::function<void()> onPacket;

  private:
    Events& mEvents;
    std::mutex mMutex;
    std::vector<Bytes> mPackets;
};

class GeneralHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device = backend.addDevice(kPath, kVid, kPid, "SN42");
        host = std::make_shared<GeneralHost>(param(LinkType::HID));
        host->stateListenerMgr().addListener("state", &state);
        host->dataListenerMgr().addListener("data", &data);
    }
    void TearDown() override {
        if (host) host->closeBus();
        // A receive thread stopped from its own listener was handed over, as close_1 finds it.
        zorvel::joinRetiredThreads();
        zorvel::timing::setTimeScale(1.0);
    }
    static std::shared_ptr<LinkParam> param(uint32_t linkType, const std::string& path = kPath) {
        return std::make_shared<LinkParam>("", linkType, race::kHidMtu, kVid, kPid, "", path);
    }

    ScriptedHidBackend backend;
    ScopedHidBackendOverride useBackend{backend};
    std::shared_ptr<ScriptedHidDevice> device;
    Events events;
    StateRecorder state{events};
    PacketRecorder data{events};
    // Declared last and therefore destroyed first, ahead of the recorders whose addresses it was
    // given.
    std::shared_ptr<GeneralHost> host;
};

// Builds the recipient byte followed by size - 1 payload bytes. Byte i holds the value i, so up to
// 256 bytes no value repeats and a chunk cut at the wrong place shows up in a comparison.
Bytes rawFrame(size_t size) {
    Bytes raw = {race::kRecipientLocal};
    for (size_t i = 1; i < size; ++i) raw.push_back(static_cast<uint8_t>(i));
    return raw;
}

TEST_F(GeneralHostTest, FrameOf130BytesGoesOutAsThreeReportsInOneHoldOfTheLink) {
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());  // the receive thread polls meanwhile
    ASSERT_TRUE(device->waitForInputRequests(2, 5s));
    const Bytes raw = rawFrame(130);
    ASSERT_TRUE(host->send(raw));

    const auto reports = device->writtenReports();
    ASSERT_EQ(reports.size(), 3u);
    const size_t lengths[] = {59, 59, 11};
    size_t at = 1;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(reports[i].size(), race::kOutputReportSize);
        EXPECT_EQ(reports[i][1], lengths[i]);
        EXPECT_EQ(Bytes(reports[i].begin() + 3, reports[i].begin() + 3 + lengths[i]),
                  Bytes(raw.begin() + at, raw.begin() + at + lengths[i]));
        at += lengths[i];
    }
    // Report k leaves no earlier than k periods after the first, never closer than the minimum
    // gap to the one before, and no poll gets between the reports of a frame.
    const auto times = device->writeTimes();
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[0], i * 1ms);
        EXPECT_GE(times[i] - times[i - 1], 500us);
    }
    EXPECT_NE(device->transferLog().find("WWW"), std::string::npos);
}

TEST_F(GeneralHostTest, FramesSentBackToBackKeepOnePeriodPerReportAcrossTheirBoundaries) {
    ASSERT_TRUE(host->openBus());
    // Frames of 3, 1 and 2 reports: the pause after a frame's last report runs into the next
    // frame's first, so each report k of the run still leaves k periods after the first.
    for (size_t size : {130u, 40u, 100u}) ASSERT_TRUE(host->send(rawFrame(size)));
    const auto times = device->writeTimes();
    ASSERT_EQ(times.size(), 6u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[0], i * 1ms) << "report " << i;
        EXPECT_GE(times[i] - times[i - 1], 500us) << "report " << i;
    }
}

TEST_F(GeneralHostTest, ReceivedFramesReachTheDataListenersWithTheirRecipient) {
    zorvel::timing::setTimeScale(0.1);
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());
    // The length field 0x60, 0x00 is little-endian and counts the 96 bytes after the first four,
    // so the whole frame has 100 bytes. A report carries at most 61 of them, which makes 61 + 39.
    Bytes frame = {0x05, 0x5D, 0x60, 0x00, 0x01, 0x0C};
    frame.resize(0x60 + 4, 0x33);  // two reports
    device->queueFrame(race::kRecipientDongle, frame);
    ASSERT_TRUE(events.waitFor("packet"));
    Bytes expected = {race::kRecipientDongle};
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(data.packets(), (std::vector<Bytes>{expected}));
}

TEST_F(GeneralHostTest, ReceiveThreadReadsAtMostFourReportsPerFourMillisecondCycle) {
    // A device that always has a complete frame ready.
    Bytes report(race::kInputReportSize, 0);
    const Bytes frame = {0x05, 0x5D, 0x02, 0x00, 0x01, 0x0C};
    report[0] = race::kInputReportId;
    report[1] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), report.begin() + 3);
    device->setIdleInput(report);
    ASSERT_TRUE(host->openBus());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->start());
    // At four reports a cycle, 12 requests take at least three cycles, so the limit is tested over
    // more than the first burst.
    ASSERT_TRUE(device->waitForInputRequests(12, 5s));
    // The bus is closed before the clock is read, so the requests counted below fall within the
    // measured time. With 9.5 ms elapsed, 9.5 / 4 is cut to 2, plus 1 gives three cycles and a
    // limit of 12 requests.
    host->closeBus();
    const auto elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // Cycles last at least 4 ms, so no more than elapsed / 4 + 1 of them have begun.
    EXPECT_LE(device->inputRequests(), 4 * (static_cast<size_t>(elapsedMs / 4) + 1));
}

TEST_F(GeneralHostTest, ReadMeetingAGoneDeviceReportsTheDisconnection) {
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());
    device->unplug();
    ASSERT_TRUE(events.waitFor("disconnected"));
    // Checked right after the event with no further wait, so the host has to count as closed
    // before it announces the loss.
    EXPECT_FALSE(host->isBusOpened());
    EXPECT_FALSE(host->send(rawFrame(10)));
}

TEST_F(GeneralHostTest, SendOnAClosedBusReturnsFalseAndWritesNothing) {
    LogCapture logs;
    EXPECT_FALSE(host->send(rawFrame(10)));  // never opened
    EXPECT_TRUE(logs.has("GeneralHost", "bus is not opened"));
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->closeBus());
    EXPECT_FALSE(host->send(rawFrame(10)));
    EXPECT_TRUE(device->writtenReports().empty());
    EXPECT_EQ(events.all().back(), "disconnected");
}

TEST_F(GeneralHostTest, OpenBusOpensOnceAndRefusesLinksOtherThanHid) {
    ASSERT_TRUE(host->openBus());
    // A repeated open succeeds without opening the device again and without a second pair of
    // events.
    ASSERT_TRUE(host->openBus());
    EXPECT_EQ(backend.openedPaths().size(), 1u);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"initialized", "connected"}));

    GeneralHost spp(param(LinkType::SPP));
    EXPECT_FALSE(spp.openBus());
    EXPECT_FALSE(spp.isBusOpened());
    EXPECT_EQ(backend.openedPaths().size(), 1u);
}

TEST_F(GeneralHostTest, FailedOpenClosesTheBusAndReportsTheDisconnection) {
    GeneralHost missing(param(LinkType::HID, "/dev/absent"));
    Events missingEvents;
    StateRecorder recorder(missingEvents);
    missing.stateListenerMgr().addListener("state", &recorder);
    EXPECT_FALSE(missing.openBus());
    // "initialized" is reported even though the device can't be opened; "connected" must not
    // appear between the two.
    EXPECT_EQ(missingEvents.all(), (std::vector<std::string>{"initialized", "disconnected"}));
}

TEST_F(GeneralHostTest, WriteMeetingAGoneDeviceReportsTheDisconnection) {
    ASSERT_TRUE(host->openBus());
    device->failWrites(ENODEV);
    EXPECT_TRUE(host->send(rawFrame(130)));  // a write failure does not change the result
    // The receive thread was never started, so nothing would announce the loss later: the event
    // must be there when send returns, hence the wait of 0 ms.
    EXPECT_TRUE(events.waitFor("disconnected", 0ms));
    EXPECT_FALSE(host->isBusOpened());
}

// A state listener that reacts to the loss by closing the link and sending again (an application
// closing from its result callback): the link mutex held by send must not be held meanwhile.
TEST_F(GeneralHostTest, DisconnectionFoundInSendLetsItsListenersUseTheHost) {
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());
    // Shared with the listener, which runs on the receive thread and outlives this body.
    struct Seen {
        std::atomic<bool> reacted{false};
        // Starts as true so that the check for false also proves that the listener's send ran and
        // was refused.
        std::atomic<bool> sentFromListener{true};
        std::atomic<bool> done{false};
    };
    auto seen = std::make_shared<Seen>();
    GeneralHost* const link = host.get();
    state.onDisconnected = [link, seen] {
        // closeBus below, and the one in TearDown, may report the disconnection again; the
        // exchange lets just the first call react, which prevents recursion.
        if (seen->reacted.exchange(true)) return;
        seen->sentFromListener = link->send(rawFrame(10));
        link->closeBus();
        seen->done = true;
    };
    device->failWrites(ENODEV);
    EXPECT_TRUE(host->send(rawFrame(10)));
    // Announced by the receive thread, outside the transmit scheduler's lock that send runs in.
    for (int i = 0; i < 2000 && !seen->done; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen->done);
    EXPECT_FALSE(seen->sentFromListener);
    EXPECT_FALSE(host->isBusOpened());
}

TEST_F(GeneralHostTest, CloseFromInsideAPacketListenerDoesNotWaitForItsOwnThread) {
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());
    std::atomic<bool> closed{false};
    data.onPacket = [&] {
        host->closeBus();
        closed = true;
    };
    device->queueFrame(race::kRecipientLocal, {0x05, 0x5B, 0x02, 0x00, 0x01, 0x0C});
    ASSERT_TRUE(events.waitFor("disconnected"));
    // "disconnected" is logged while the hook is still inside closeBus. Waiting for "packet" as
    // well makes sure the hook has returned, so that closed can be read and onPacket cleared.
    ASSERT_TRUE(events.waitFor("packet"));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(host->isBusOpened());
    // The released receive thread is gone: the bus opens and receives again.
    data.onPacket = nullptr;
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());
    device->queueFrame(race::kRecipientLocal, {0x05, 0x5B, 0x02, 0x00, 0x02, 0x0C});
    // The log still holds "packet" from the first round, so waiting for it would return at once.
    // Four more input requests give the receive thread time to fetch and deliver the second frame.
    ASSERT_TRUE(device->waitForInputRequests(device->inputRequests() + 4, 5s));
    EXPECT_EQ(data.packets().size(), 2u);
}

TEST_F(GeneralHostTest, StartWhileReceivingReplacesTheThreadAndDropsPartialFrames) {
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());
    Bytes frame = {0x05, 0x5D, 0x60, 0x00, 0x01, 0x0C};
    frame.resize(0x60 + 4, 0x33);
    device->queueInputData(race::kRecipientLocal, Bytes(frame.begin(), frame.begin() + 61));
    // Lets the receive thread take in the first 61 of the 100 bytes, so that the restarts meet a
    // frame that is really half assembled.
    ASSERT_TRUE(device->waitForInputRequests(device->inputRequests() + 2, 5s));
    // Restarts from two threads at once end with one receive thread, not a crash.
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) host->start();
    });
    for (int i = 0; i < 20; ++i) host->start();
    other.join();
    // Had the first part survived, these 39 bytes would complete the long frame and it would be
    // delivered first. Without it they are no frame, and the short one queued next is the sole
    // packet.
    device->queueInputData(race::kRecipientLocal, Bytes(frame.begin() + 61, frame.end()));
    device->queueFrame(race::kRecipientLocal, {0x05, 0x5B, 0x02, 0x00, 0x01, 0x0C});
    ASSERT_TRUE(events.waitFor("packet"));
    EXPECT_EQ(data.packets(), (std::vector<Bytes>{{0x00, 0x05, 0x5B, 0x02, 0x00, 0x01, 0x0C}}));
}

// A control handing a frame to the host's scheduler, and unlocking it when answered.
class ScheduledFrame : public ITxScheduledData {
  public:
    explicit ScheduledFrame(Bytes raw) : mRaw(std::move(raw)) {}
    std::vector<uint8_t> getData() override { return mRaw; }
    int32_t getPriority() override { return TxPriority::High; }
    // Both frames of the test share this key, so the first has to be unlocked by it before the
    // second is scheduled.
    std::string getLockerKey() override { return "ScheduledFrameKey"; }

  private:
    Bytes mRaw;
};

TEST_F(GeneralHostTest, ScheduledFramesAreWrittenOneAtATimeUntilUnlocked) {
    ASSERT_TRUE(host->openBus());
    ScheduledFrame first(rawFrame(10)), second(rawFrame(20));
    host->scheduleData(&first);
    // Checked without a wait: the report must have been written by the time scheduleData returns,
    // with no receive thread started.
    EXPECT_EQ(device->writtenReports().size(), 1u);
    host->unlockScheduler("ScheduledFrameKey");
    host->scheduleData(&second);
    const auto reports = device->writtenReports();
    ASSERT_EQ(reports.size(), 2u);
    // 20 bytes minus the recipient byte leave a payload of 19, which identifies the second frame.
    EXPECT_EQ(reports[1][1], 19);
}

TEST_F(GeneralHostTest, ClearBufferQueueDropsAPartialFrame) {
    ASSERT_TRUE(host->openBus());
    ASSERT_TRUE(host->start());
    Bytes frame = {0x05, 0x5D, 0x60, 0x00, 0x01, 0x0C};
    frame.resize(0x60 + 4, 0x33);
    device->queueInputData(race::kRecipientLocal, Bytes(frame.begin(), frame.begin() + 61));
    ASSERT_TRUE(device->waitForInputRequests(device->inputRequests() + 2, 5s));
    // Comes after the first 61 bytes were read and before the other 39 are queued. If the partial
    // frame were kept, the long frame would be completed and delivered ahead of the short one.
    host->ClearBufferQueue();
    device->queueInputData(race::kRecipientLocal, Bytes(frame.begin() + 61, frame.end()));
    device->queueFrame(race::kRecipientLocal, {0x05, 0x5B, 0x02, 0x00, 0x01, 0x0C});
    ASSERT_TRUE(events.waitFor("packet"));
    EXPECT_EQ(data.packets(), (std::vector<Bytes>{{0x00, 0x05, 0x5B, 0x02, 0x00, 0x01, 0x0C}}));
}

}  // namespace
