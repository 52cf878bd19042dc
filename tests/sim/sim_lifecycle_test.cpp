// Reboots after a commit, unplugging and the reconnection that must find the same device.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "libLinker/common/timing.h"
#include "race/race_wire.h"
#include "sim/sim_backend.h"
#include "sim/sim_registry.h"
#include "support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zorvel::timing::nowMs;

// Follows a simulated device through commits, reboots and unplugging, and checks what remains when
// it returns. A typical commit test sends the commit, reads its answer, reads on until a transfer
// fails, waits for the device to be present and then checks state and version. Waiting times are
// compared on the clock of nowMs(), the same one that measures the reboot. The unplug tests check
// that old handles stay dead while flash and state persist, and a last test reads answers on one
// link while another thread writes on a second.
const Bytes kCommit = simHex("00 15 5A 03 00 02 1C 00");
const Bytes kDualCommit = simHex("00 15 5A 02 00 11 1C");
const Bytes kQueryState = simHex("00 15 5A 02 00 04 1C");

// Reads until a transfer fails; returns the library time just before the failing read (the
// device went away no earlier), or -1.
int64_t readUntilGone(SimRawLink& link) {
    // The bound keeps a device that never leaves from hanging the test. Callers assert a result of
    // at least 0, so the -1 fails there.
    for (int i = 0; i < 1000; ++i) {
        const int64_t before = nowMs();
        // A read that succeeds without delivering a frame does not end the loop; only a failed
        // transfer counts as gone.
        if (!link.readReport()) return before;
    }
    return -1;
}

TEST(SimCommit, DeviceIsAwayForTheRebootTimeThenReportsTheCommittedImage) {
    SimFixture fx("headset", "state=0x0211&version=1.0&new_version=2.0&reboot_ms=10000");
    SimRawLink link(fx.path());
    const int64_t sentAt = nowMs();  // the reboot starts when the commit is answered
    ASSERT_TRUE(link.sendFrame(kCommit));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, simHex("00 15 5B 03 00 02 1C 00"));

    const int64_t goneAt = readUntilGone(link);
    ASSERT_GE(goneAt, 0);
    EXPECT_EQ(link.lastError(), ENODEV);
    EXPECT_FALSE(link.sendFrame(kQueryState));
    EXPECT_EQ(link.lastError(), ENODEV);
    EXPECT_FALSE(simHidBackend().open(fx.path()));

    ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }, 20000));
    EXPECT_GE(nowMs() - sentAt, 10000);
    EXPECT_EQ(fx.device().rebootCount(), 1u);

    // The reconnection opens the same path and finds the same device, now committed.
    SimRawLink again(fx.path());
    ASSERT_TRUE(again.isOpen());
    ASSERT_TRUE(again.sendFrame(kQueryState));
    const auto state = again.readFrame();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, simHex("00 15 5B 05 00 04 1C 00 01 01"));
    EXPECT_EQ(fx.device().version(SimRole::Agent), "2.0");
}

// A library that reads the commit's answer and then leaves the device alone (it waits before
// reconnecting) finds it back once the reboot time has passed since the answer, not a reboot
// time after its next touch.
TEST(SimCommit, RebootTimeCountsFromTheAnswerNotFromTheNextTouch) {
    for (const char* model : {"headset", "dongle"}) {
        SCOPED_TRACE(model);
        SimFixture fx(model, "state=0x0211&reboot_ms=500");
        const bool dongle = std::string(model) == "dongle";
        SimRawLink link(fx.path());
        ASSERT_TRUE(link.sendFrame(dongle ? simHex("80 15 5A 03 00 02 1C 00") : kCommit));
        ASSERT_TRUE(link.readFrame());
        zorvel::timing::sleepMs(1500);  // nothing touches the device meanwhile
        if (dongle) {
            EXPECT_TRUE(fx.device().remoteLinkUp());
        } else {
            EXPECT_TRUE(fx.device().present());
            EXPECT_FALSE(link.readReport()) << "the handle from before the reboot is dead";
        }
        EXPECT_EQ(fx.device().rebootCount(), 1u);
        EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
    }
}

TEST(SimCommit, CommitWithoutACompleteImageKeepsStateAndVersion) {
    SimFixture fx("headset", "state=0x0201&version=1.0&reboot_ms=100");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(kCommit));
    ASSERT_TRUE(link.readFrame());
    // The device answers and reboots even with state 0x0201; what it skips is the change of state
    // and version.
    ASSERT_GE(readUntilGone(link), 0);
    ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }));
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), 0x0201);
    EXPECT_EQ(fx.device().version(SimRole::Agent), "1.0");
}

TEST(SimCommit, LostAfterCommitNeverComesBackByItself) {
    SimFixture fx("headset", "state=0x0211&reboot_ms=100&lost_after_commit=1");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(kCommit));
    ASSERT_TRUE(link.readFrame());
    ASSERT_GE(readUntilGone(link), 0);
    const int64_t until = nowMs() + 1000;  // ten reboot times
    while (nowMs() < until) {
        // Checked on every pass, so even a brief return within the second fails the test.
        ASSERT_FALSE(fx.device().present());
        zorvel::timing::sleepMs(50);
    }
    fx.device().replug();
    EXPECT_TRUE(SimRawLink(fx.path()).isOpen());
}

TEST(SimCommit, DroppedCommitAnswerStillReboots) {
    SimFixture fx("headset", "state=0x0211&reboot_ms=100&drop=0x1C02");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(kCommit));
    // There is no answer to wait for, so the test watches the device itself.
    EXPECT_TRUE(SimFixture::waitUntil([&] { return !fx.device().present(); }, 1000));
}

TEST(SimCommit, DualCommitCommitsBothAndCommitFailsKeepsThePartner) {
    for (const char* knobs : {"", "commit_fails=partner"}) {
        SCOPED_TRACE(knobs);
        SimFixture fx("earbuds", std::string("state=0x0211&partner_state=0x0211&reboot_ms=100") +
                                     (*knobs ? "&" : "") + knobs);
        SimRawLink link(fx.path());
        ASSERT_TRUE(link.sendFrame(kDualCommit));
        const auto answer = link.readFrame();
        ASSERT_TRUE(answer);
        // The answer is the same in both rounds. A partner whose commit fails shows only in its
        // state after the reboot.
        EXPECT_EQ(*answer, simHex("00 15 5B 03 00 11 1C 00"));
        ASSERT_GE(readUntilGone(link), 0);
        ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }));
        EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
        // The partner began at 0x0211 and keeps that state when its commit fails, while the agent
        // is committed in both rounds.
        EXPECT_EQ(fx.device().fotaState(SimRole::Partner),
                  *knobs ? race::kStateImageReady : race::kStateCommitted);
    }
}

TEST(SimCommit, BehindADongleOnlyTheRemoteLinkGoesDown) {
    SimFixture fx("dongle", "state=0x0211&reboot_ms=10000");
    SimRawLink link(fx.path());
    const int64_t committedAt = nowMs();  // the reboot starts when the commit is answered
    ASSERT_TRUE(link.sendFrame(simHex("80 15 5A 03 00 02 1C 00")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->front(), 0x80);

    // The dongle stays on the HID link and reports the lost remote link; the headset is silent.
    const Bytes mmi = simHex("00 05 5A 02 00 80 2C");
    ASSERT_TRUE(link.sendFrame(mmi));
    auto state = link.readFrame();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->back(), 2);
    ASSERT_TRUE(link.sendFrame(simHex("80 15 5A 02 00 04 1C")));
    EXPECT_FALSE(link.readFrame(200));
    EXPECT_TRUE(link.isOpen());

    ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().remoteLinkUp(); }, 20000));
    EXPECT_GE(nowMs() - committedAt, 10000);
    ASSERT_TRUE(link.sendFrame(mmi));
    state = link.readFrame();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->back(), 3);
    ASSERT_TRUE(link.sendFrame(simHex("80 15 5A 02 00 04 1C")));
    const auto query = link.readFrame();
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, simHex("80 15 5B 05 00 04 1C 00 01 01"));
}

TEST(SimUnplug, HandleFromBeforeTheUnplugStaysDeadAfterTheReplug) {
    SimFixture fx("headset");
    SimRawLink old(fx.path());
    fx.device().unplug(5000);
    EXPECT_FALSE(old.readReport());
    EXPECT_EQ(old.lastError(), ENODEV);
    // While the device is away a new handle cannot be opened either. After the replug only a new
    // one works; the old one keeps failing with ENODEV.
    EXPECT_FALSE(SimRawLink(fx.path()).isOpen());
    ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }, 10000));
    EXPECT_FALSE(old.readReport());
    EXPECT_EQ(old.lastError(), ENODEV);
    SimRawLink fresh(fx.path());
    ASSERT_TRUE(fresh.sendFrame(kQueryState));
    EXPECT_TRUE(fresh.readFrame());
}

TEST(SimUnplug, FlashAndStateSurviveAnUnplug) {
    SimFixture fx("headset", "state=0x0210");
    // One programmed 0x00 byte is enough to make its page count as not erased, so the check at the
    // end shows whether the flash contents were kept.
    fx.device().preloadFlash(SimRole::Agent, 0x00100000, {0x00});
    fx.device().unplug();
    fx.device().replug();
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), 0x0210);
    EXPECT_FALSE(fx.device().isPageErased(SimRole::Agent, 0x00100000));
}

// The host hands an input report only to the handles open when it arrives: what a closed session
// left unread (an answer, the device's cancel request) never reaches the next session.
TEST(SimHandles, ReportsDueWhileNoHandleIsOpenAreLostAndTheDeviceSettles) {
    SimFixture fx("headset");
    {
        SimRawLink first(fx.path());
        ASSERT_TRUE(first.sendFrame(kQueryState));
        fx.device().sendCancelRequest(1);
        EXPECT_FALSE(fx.device().settled()) << "two frames wait for the open handle";
    }
    EXPECT_TRUE(fx.device().settled()) << "nobody can read them any more";
    EXPECT_EQ(fx.device().reportsLost(), 2u);
    SimRawLink next(fx.path());
    EXPECT_FALSE(next.readFrame(200)) << "a frame of the closed session reached the next one";
    ASSERT_TRUE(next.sendFrame(kQueryState));
    const auto fresh = next.readFrame();
    ASSERT_TRUE(fresh);
    ASSERT_GE(fresh->size(), 7u);
    EXPECT_EQ(race::le16(&(*fresh)[5]), race::kIdQueryState);
    // A second handle keeps what it has not read yet while another one closes.
    ASSERT_TRUE(next.sendFrame(kQueryState));
    { SimRawLink brief(fx.path()); }
    EXPECT_TRUE(next.readFrame()) << "lost while a handle was open";
}

// The library polls from its receive thread while another thread writes: every answer arrives.
TEST(SimThreads, ConcurrentWriterAndPollerSeeEveryAnswer) {
    SimFixture fx("earbuds");
    // Both links open the same device. The writer never reads, so the reader has to receive the
    // answers to requests sent through the other handle.
    SimRawLink writer(fx.path());
    SimRawLink reader(fx.path());
    constexpr int kFrames = 300;
    std::thread t([&] {
        for (int i = 0; i < kFrames; ++i) {
            // Even rounds send a query relayed to the partner, odd rounds a direct one, so both
            // answer paths are mixed.
            writer.sendFrame(i % 2 ? kQueryState
                                   : simHex("00 05 5A 0A 00 01 0D 00 01 05 5A 02 00 04 1C"));
        }
    });
    int answers = 0;
    while (answers < kFrames) {
        const auto f = reader.readFrame(5000);
        // A missing answer ends the loop instead of blocking it. The count is compared only after
        // the join, because leaving the test with a joinable thread would terminate the process.
        if (!f) break;
        ++answers;
    }
    t.join();
    EXPECT_EQ(answers, kFrames);
    EXPECT_EQ(fx.frames().size(), static_cast<size_t>(kFrames));
}

}  // namespace
