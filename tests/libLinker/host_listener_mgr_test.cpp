/*
 * Checks the two listener registries: packets are offered to data listeners in name order until
 * one takes them, while timeouts and state events go to all. The fakes append their names to a
 * list shared by the test, so one comparison covers who was called, how often and in what order.
 * Registries are handed plain pointers, and the tests own the listeners. Several tests change the
 * registry during a walk, from a callback or another thread: a listener removed meanwhile is
 * skipped, and one added from a callback waits for the next walk.
 */
#include "libLinker/host_listener_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

using Calls = std::vector<std::string>;

// Keeps a reference to the call list, which must outlive the listener.
class FakeDataListener : public IHostDataListener {
  public:
    FakeDataListener(std::string name, Calls& calls, bool takes = false)
        : mName(std::move(name)), mCalls(calls), mTakes(takes) {}
    bool onHostPacketReceived(const std::vector<uint8_t>&) override {
        mCalls.push_back(mName);
        // Runs after the name is recorded, so calls caused by the action appear behind this
        // listener's own entry.
        if (mAction) mAction();
        return mTakes;
    }
    void onHostScheduleTimeout(ITxScheduledData* data) override {
        // The suffix shows whether the item pointer arrived as null; the item itself is not
        // touched.
        mCalls.push_back(mName + (data ? ":item" : ":null"));
    }
    std::function<void()> mAction;

  private:
    std::string mName;
    Calls& mCalls;
    bool mTakes;
};

class FakeStateListener : public IHostStateListener {
  public:
    FakeStateListener(std::string name, Calls& calls) : mName(std::move(name)), mCalls(calls) {}
    void onHostConnected() override { mCalls.push_back(mName + ":connected"); }
    void onHostDisconnected() override {
        mCalls.push_back(mName + ":disconnected");
        // Only the disconnection has a hook, for the test that calls back into the registry from
        // there.
        if (mOnDisconnected) mOnDisconnected();
    }
    void onHostWaitingConnectable() override { mCalls.push_back(mName + ":waiting"); }
    void onHostInitialized() override { mCalls.push_back(mName + ":initialized"); }
    void onHostError() override { mCalls.push_back(mName + ":error"); }
    std::function<void()> mOnDisconnected;

  private:
    std::string mName;
    Calls& mCalls;
};

const std::vector<uint8_t> kPacket = {0x00, 0x05, 0x5B, 0x02, 0x00, 0x01, 0x0C};

// Listeners registered in the given order (name, takes the packet); the names called.
struct OfferCase {
    const char* name;
    // A vector and not a map, to keep the order of registration, which differs from the name order
    // the calls must follow.
    std::vector<std::pair<std::string, bool>> listeners;
    Calls expected;
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class PacketOfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(PacketOfferTest, PacketIsOfferedInNameOrderUntilOneTakesIt) {
    Calls calls;
    HostDataListenerMgr mgr;
    // The registry gets plain pointers, so each listener is allocated on its own; growing the
    // vector then moves only the owners, not the listeners.
    std::vector<std::unique_ptr<FakeDataListener>> listeners;
    for (const auto& [name, takes] : GetParam().listeners) {
        listeners.push_back(std::make_unique<FakeDataListener>(name, calls, takes));
        mgr.addListener(name, listeners.back().get());
    }
    mgr.onHostPacketReceived(kPacket);
    EXPECT_EQ(calls, GetParam().expected);
}

// In RefusedPacketGoesOn, C, A and B register in that order. A is asked first and refuses, B takes
// the packet, and C is never asked.
INSTANTIATE_TEST_SUITE_P(
    Registry, PacketOfferTest,
    ::testing::Values(
        OfferCase{"FirstTakerEndsTheWalk", {{"B", false}, {"A", true}}, {"A"}},
        OfferCase{"RefusedPacketGoesOn", {{"C", false}, {"A", false}, {"B", true}}, {"A", "B"}},
        OfferCase{"NobodyTakesIt", {{"B", false}, {"A", false}}, {"A", "B"}},
        OfferCase{"NoListeners", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostDataListenerMgrTest, FirstRegistrationUnderANameStaysAndInvalidOnesAreRefused) {
    LogCapture logs;
    Calls calls;
    HostDataListenerMgr mgr;
    FakeDataListener first("first", calls), second("second", calls);
    mgr.addListener("A", &first);
    mgr.addListener("A", &second);
    mgr.addListener("", &second);
    mgr.addListener("B", nullptr);
    EXPECT_EQ(mgr.listenerCount(), 1u);
    mgr.onHostPacketReceived(kPacket);
    // The recorded name belongs to the object, not to the key "A", so it proves that the first of
    // the two registrations was kept.
    EXPECT_EQ(calls, (Calls{"first"}));
    EXPECT_EQ(logs.count("HostDataListenerMgr", "Listener added: A"), 1u);
    EXPECT_TRUE(logs.has("HostDataListenerMgr", "mNameListenerMap count : 1"));
    EXPECT_TRUE(logs.has("HostDataListenerMgr", "00055B0200010C"));
}

TEST(HostDataListenerMgrTest, RemovedListenerIsNotCalledAndUnknownNamesChangeNothing) {
    Calls calls;
    HostDataListenerMgr mgr;
    FakeDataListener a("A", calls), b("B", calls);
    mgr.addListener("A", &a);
    mgr.addListener("B", &b);
    mgr.removeListener("A");
    mgr.removeListener("nobody");
    mgr.removeListener("");
    mgr.onHostPacketReceived(kPacket);
    EXPECT_EQ(calls, (Calls{"B"}));
}

TEST(HostDataListenerMgrTest, ListenerRemovedFromInsideAnEarlierListenerIsNotCalled) {
    Calls calls;
    HostDataListenerMgr mgr;
    // Held by pointer so that the callback can destroy B in the middle of the walk; calling B
    // after that would touch freed memory.
    auto a = std::make_unique<FakeDataListener>("A", calls);
    auto b = std::make_unique<FakeDataListener>("B", calls);
    FakeDataListener c("C", calls), d("D", calls);
    // A unregisters itself and B (whose control is then gone) and registers D meanwhile.
    a->mAction = [&] {
        mgr.removeListener("A");
        mgr.removeListener("B");
        // B must be unregistered before it is destroyed, or the registry would be left with a
        // dangling pointer.
        b.reset();
        mgr.addListener("D", &d);
    };
    mgr.addListener("A", a.get());
    mgr.addListener("B", b.get());
    mgr.addListener("C", &c);
    mgr.onHostPacketReceived(kPacket);
    EXPECT_EQ(calls, (Calls{"A", "C"}));  // D came after the walk started
    calls.clear();
    mgr.onHostPacketReceived(kPacket);
    // A and B are gone for good, and D, added during the previous walk, now has its turn.
    EXPECT_EQ(calls, (Calls{"C", "D"}));
}

TEST(HostDataListenerMgrTest, RegistrationFromAnotherThreadDuringTheWalkIsSafe) {
    Calls calls;  // only written by the walking thread's listener
    HostDataListenerMgr mgr;
    FakeDataListener stable("M", calls);
    mgr.addListener("M", &stable);
    Calls churnCalls;
    FakeDataListener churn("churn", churnCalls);  // never called: it sorts after M, which takes
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; !done; ++i) {
            // Eight names are used in turn, so the registry keeps changing during the walks
            // without growing.
            const std::string name = "Z" + std::to_string(i % 8);
            mgr.addListener(name, &churn);
            mgr.removeListener(name);
        }
    });
    FakeDataListener taker("N", calls, true);
    // Added before the first packet. N takes every packet and sorts before the Z names, so the
    // walk ends before it reaches a listener the other thread adds.
    mgr.addListener("N", &taker);
    for (int i = 0; i < 2000; ++i) mgr.onHostPacketReceived(kPacket);
    // Must be set before join(), as the thread loops until it sees it.
    done = true;
    registrar.join();
    // 2000 packets, each recorded once by M, which refuses it, and once by N.
    EXPECT_EQ(calls.size(), 4000u);
    EXPECT_TRUE(churnCalls.empty());
}

TEST(HostDataListenerMgrTest, ScheduleTimeoutReachesEveryListenerInNameOrder) {
    Calls calls;
    HostDataListenerMgr mgr;
    // Both are set to take packets, which must not matter here: a timeout goes on to B after A.
    FakeDataListener a("A", calls, true), b("B", calls, true);
    mgr.addListener("B", &b);
    mgr.addListener("A", &a);
    mgr.onHostScheduleTimeout(nullptr);
    EXPECT_EQ(calls, (Calls{"A:null", "B:null"}));
}

TEST(HostStateListenerMgrTest, StateEventsReachEveryListenerInNameOrder) {
    Calls calls;
    HostStateListenerMgr mgr;
    FakeStateListener b("B", calls), a("A", calls);
    mgr.addListener("B", &b);
    mgr.addListener("A", &a);
    mgr.addListener("A", &b);  // ignored
    mgr.onHostInitialized();
    mgr.onHostConnected();
    mgr.onHostDisconnected();
    // Each event reaches both listeners before the next is sent, and A comes first although B
    // registered first.
    EXPECT_EQ(calls, (Calls{"A:initialized", "B:initialized", "A:connected", "B:connected",
                            "A:disconnected", "B:disconnected"}));
}

// An application closing the link from inside a disconnection callback re-enters the registry
// on the same thread: it must neither hang nor call a listener removed meanwhile.
TEST(HostStateListenerMgrTest, ListenerMayCloseTheLinkAndUnregisterFromInsideACallback) {
    Calls calls;
    HostStateListenerMgr mgr;
    FakeStateListener a("A", calls), b("B", calls), c("C", calls);
    bool reentered = false;
    a.mOnDisconnected = [&] {
        // The nested call below reaches A again; without this guard it would recurse without end.
        if (reentered) return;
        reentered = true;
        // Done before the nested call, so B is missing from both the inner walk and the rest of
        // the outer one.
        mgr.removeListener("B");
        mgr.onHostDisconnected();  // what closing the bus again reports
    };
    mgr.addListener("A", &a);
    mgr.addListener("B", &b);
    mgr.addListener("C", &c);
    mgr.onHostDisconnected();
    // The outer walk calls A, whose callback starts the inner walk over A and C. The outer walk
    // then goes on, skips B and calls C a second time.
    EXPECT_EQ(calls,
              (Calls{"A:disconnected", "A:disconnected", "C:disconnected", "C:disconnected"}));
}

}  // namespace
