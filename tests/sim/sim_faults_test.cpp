// Each fault switch acts as its name says, and only on the answers it selects.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "libLinker/common/timing.h"
#include "race/race_wire.h"
#include "support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sends raw frames to a simulated device and compares the answers byte for byte while fault
// switches are on. A table pairs a model and its knobs with a check; one parameterised test builds
// a new fixture for the case, opens a link to its path and passes both to the check. Requests
// mostly go through ask(), and their order matters, because several switches count frames or
// answers. Two separate tests change faults while a link is open and record incoming frames
// through an observer.
const Bytes kQueryState = simHex("00 15 5A 02 00 04 1C");
// Byte 0 is the recipient, bytes 3 and 4 hold the little-endian length and bytes 5 and 6 the
// command id. The length counts from the id on: here 5 for id 0x1C04, status 00 and the two state
// bytes FF FF.
const Bytes kStateAnswer = simHex("00 15 5B 05 00 04 1C 00 FF FF");
const Bytes kPing = simHex("00 15 5A 04 00 1B 1C 01 00");
const Bytes kPingAnswer = simHex("00 15 5D 03 00 1B 1C 00");
// Asks about address 0x00100000 and length 0x00080000. That is 128 pages of 4 KB, so the answer
// carries a bitmap of 128 / 8 = 16 bytes.
const Bytes kEraseStatus = simHex("00 15 5A 0C 00 33 04 00 00 00 00 10 00 00 00 08 00");

// Sends request and returns its answer (nullopt when none comes within 300 library ms).
std::optional<Bytes> ask(SimRawLink& link, const Bytes& request, double waitMs = 300) {
    // A failed send gives the same nullopt as a missing answer. Checks that must tell the two
    // apart call sendFrame and readFrame themselves.
    if (!link.sendFrame(request)) return std::nullopt;
    return link.readFrame(waitMs);
}

struct FaultCase {
    const char* name;
    const char* model;
    // Several knobs are joined with '&', as in the query part of a device path; an empty string
    // leaves the model at its defaults.
    const char* knobs;
    std::function<void(SimFixture&, SimRawLink&)> check;
};

class SimFaultSwitch : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFaultSwitch, Acts) {
    const FaultCase& c = GetParam();
    SimFixture fx(c.model, c.knobs);
    // Declared after the fixture, so the link is destroyed before the device behind it.
    SimRawLink link(fx.path());
    c.check(fx, link);
}

const FaultCase kFaultCases[] = {
    {"DroppedAnswerToACommandIsNeverSent", "headset", "drop=0x1C04:1",
     [](SimFixture& fx, SimRawLink& link) {
         EXPECT_FALSE(ask(link, kQueryState));
         EXPECT_EQ(ask(link, kQueryState), kStateAnswer);  // only the first one
         EXPECT_EQ(ask(link, kPing), kPingAnswer);
         // Three requests, two answers received, yet the count is 3: a dropped answer is still
         // counted as sent.
         EXPECT_EQ(fx.device().answersSent(), 3u);
     }},
    {"DroppedNthAnswerCountsEveryCommand", "headset", "drop=2",
     [](SimFixture&, SimRawLink& link) {
         // Without a command id the number counts answers to all commands: the ping is the first,
         // so the first state query is the second and loses its answer.
         EXPECT_EQ(ask(link, kPing), kPingAnswer);
         EXPECT_FALSE(ask(link, kQueryState));
         EXPECT_EQ(ask(link, kQueryState), kStateAnswer);
     }},
    {"DropAllMakesTheDeviceMute", "headset", "drop=all",
     [](SimFixture& fx, SimRawLink& link) {
         EXPECT_FALSE(ask(link, kPing));
         EXPECT_FALSE(ask(link, kQueryState));
         // Only the answer is lost; the device still received and recorded the ping.
         EXPECT_EQ(fx.count(race::kIdFotaPing), 1u);
     }},
    {"GarbledAnswerKeepsItsFrameButNotItsIdOrFields", "headset", "garble=0x1C04",
     [](SimFixture&, SimRawLink& link) {
         // Header, type and length stay, so the answer still frames; the rest is inverted.
         EXPECT_EQ(ask(link, kQueryState), simHex("00 15 5B 05 00 FB E3 FF 00 00"));
         EXPECT_EQ(ask(link, kPing), kPingAnswer);
     }},
    {"WrongStatusReplacesTheStatusByte", "headset", "wrong_status=0x1C04&wrong_status_value=5",
     [](SimFixture&, SimRawLink& link) {
         EXPECT_EQ(ask(link, kQueryState), simHex("00 15 5B 05 00 04 1C 05 FF FF"));
     }},
    {"BusyBitIsSetInTheStatus", "headset", "busy=0x1C04:2",
     [](SimFixture&, SimRawLink& link) {
         EXPECT_EQ(ask(link, kQueryState), kStateAnswer);
         // The status 00 becomes 80, and only for the second answer; the state bytes after it are
         // unchanged.
         EXPECT_EQ(ask(link, kQueryState), simHex("00 15 5B 05 00 04 1C 80 FF FF"));
         EXPECT_EQ(ask(link, kQueryState), kStateAnswer);
     }},
    {"BusyBitLeavesTheMmiStateAlone", "dongle", "busy=all",
     [](SimFixture&, SimRawLink& link) {
         // The last byte is the MMI state, not a status. With the busy bit it would read 83
         // instead of 03.
         EXPECT_EQ(ask(link, simHex("00 05 5A 02 00 80 2C")), simHex("00 05 5B 03 00 80 2C 03"));
     }},
    {"ShortAnswerLosesItsTailAndItsLengthFollows", "headset", "short=0x0433&short_bytes=4",
     [](SimFixture&, SimRawLink& link) {
         const auto a = ask(link, kEraseStatus);
         ASSERT_TRUE(a);
         // 16 bitmap bytes announced, 12 present.
         EXPECT_EQ(a->size(), 1u + 35 - 4);
         // The full length is 31: id 2, status 1, the echoed role, storage, address and length 10,
         // bitmap count 2 and bitmap 16. The frame adds 4 bytes before the id, and the recipient
         // byte makes 36.
         EXPECT_EQ(race::le16(a->data() + 3), 31 - 4);
         EXPECT_EQ(race::le16(a->data() + 18), 16);
     }},
    {"NoiseBytesPrecedeEveryFrame", "headset", "noise=3",
     [](SimFixture&, SimRawLink& link) {
         EXPECT_EQ(ask(link, kQueryState), kStateAnswer);
         EXPECT_EQ(ask(link, kPing), kPingAnswer);
         // Three noise bytes before each of the two answers. The link skips them, which is why
         // both frames above still compare equal.
         EXPECT_EQ(link.noiseSkipped(), 6u);
     }},
    {"SplitAnswersSpreadOverSmallReports", "headset", "split=7",
     [](SimFixture&, SimRawLink& link) {
         const auto a = ask(link, kEraseStatus);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->size(), 36u);
         ASSERT_EQ(link.dataReports().size(), 5u);  // 35 bytes, 7 per report
         // Byte 1 of a data report is the number of frame bytes it carries. The recipient byte is
         // not part of the 35 that are split.
         for (const Bytes& r : link.dataReports()) EXPECT_LE(r[1], 7);
     }},
    {"AnswersLongerThanOneReportAreSplitAt61", "headset", "",
     [](SimFixture&, SimRawLink& link) {
         const auto a = ask(link, simHex("00 15 5A 0C 00 33 04 00 00 00 00 10 00 00 00 20 00"));
         ASSERT_TRUE(a);
         EXPECT_EQ(a->size(), 1u + 19 + 64);  // 512 pages: 64 bitmap bytes
         ASSERT_EQ(link.dataReports().size(), 2u);
         // The frame is 19 + 64 = 83 bytes without the recipient byte: 61 fill the first report
         // and 22 are left for the second.
         EXPECT_EQ(link.dataReports()[0][1], 61);
         EXPECT_EQ(link.dataReports()[1][1], 83 - 61);
     }},
    {"AnswerDelayHoldsTheAnswerBack", "headset", "delay=400",
     [](SimFixture&, SimRawLink& link) {
         // Taken before the send, so the measured time includes the whole delay. The read waits
         // 2000 ms because the 300 ms default of ask() would end before the answer is due.
         const int64_t sent = zorvel::timing::nowMs();
         ASSERT_TRUE(link.sendFrame(kQueryState));
         const auto a = link.readFrame(2000);
         EXPECT_EQ(a, kStateAnswer);
         EXPECT_GE(zorvel::timing::nowMs() - sent, 400);
     }},
    {"UnplugAfterTheNthFrameLeavesItUnansweredAndReplugs", "headset",
     "unplug_after=2&replug_after=5000",
     [](SimFixture& fx, SimRawLink& link) {
         EXPECT_EQ(ask(link, kPing), kPingAnswer);
         ASSERT_TRUE(link.sendFrame(kQueryState));
         EXPECT_FALSE(link.readFrame());
         // ENODEV separates a vanished device from a mere timeout, which would also return no
         // frame.
         EXPECT_EQ(link.lastError(), ENODEV);
         EXPECT_FALSE(fx.device().present());
         ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }, 10000));
         // The old handle does not recover when the device returns, so the link has to be opened
         // again before the next request.
         ASSERT_TRUE(link.reopen());
         EXPECT_EQ(ask(link, kQueryState), kStateAnswer);  // once only
     }},
    {"CancelRequestFollowsTheNthProgramAnswer", "headset", "cancel_after=1&cancel_reason=2",
     [](SimFixture&, SimRawLink& link) {
         // A program command with one all-0xFF chunk (CRC-8 0xB4) at the partition start.
         Bytes program = simHex("00 15 5A 09 01 02 04 00 01 B4 00 00 10 00");
         // The length field 0x0109 is 265: id 2, storage, chunk count and CRC 3, address 4 and
         // data 256. Data of only 0xFF clears no flash bits, so the same command can be sent again
         // below and get the same answer.
         program.resize(program.size() + 256, 0xFF);
         const auto answer = ask(link, program);
         ASSERT_TRUE(answer);
         EXPECT_EQ((*answer)[7], 0x00);
         // The device sends this frame on its own, with type 5A and id 0x1C03. Its last byte is
         // the configured cancel_reason.
         EXPECT_EQ(link.readFrame(), simHex("00 05 5A 05 00 03 1C 00 00 02"));
         EXPECT_EQ(ask(link, program), answer);
         EXPECT_FALSE(link.readFrame(200));  // once only
     }},
    {"MmiNotificationFollowsTheNthFrame", "earbuds", "notify_mmi=1&notify_after=2",
     [](SimFixture&, SimRawLink& link) {
         EXPECT_EQ(ask(link, kPing), kPingAnswer);
         // Shows that nothing is sent after the first frame; otherwise an early notification could
         // be mistaken for the one expected after the second.
         EXPECT_FALSE(link.readFrame(100));
         EXPECT_EQ(ask(link, kQueryState), kStateAnswer);
         EXPECT_EQ(link.readFrame(), simHex("00 05 5C 03 00 80 2C 01"));
     }},
    {"NotificationBehindADongleCarriesRecipient80", "dongle", "notify_mmi=1",
     [](SimFixture&, SimRawLink& link) {
         EXPECT_TRUE(ask(link, simHex("00 05 5A 02 00 80 2C")));
         EXPECT_EQ(link.readFrame(), simHex("80 05 5C 03 00 80 2C 01"));
     }},
    {"FaultOnARelayedAnswerActsOnTheInnerFrame", "earbuds", "wrong_status=0x1C04",
     [](SimFixture&, SimRawLink& link) {
         // The outer frame wraps a complete inner frame that starts at byte 9 with 05. Only the
         // inner status changes, to 01 as no wrong_status_value is given; the outer length 0D
         // still fits 2 + 2 + 9 bytes.
         EXPECT_EQ(ask(link, simHex("00 05 5A 0A 00 01 0D 00 01 05 5A 02 00 04 1C")),
                   simHex("00 05 5D 0D 00 01 0D 00 01 05 5B 05 00 04 1C 01 FF FF"));
     }},
    {"DroppedFactoryResetAnswer", "headset", "drop=0x1104",
     [](SimFixture& fx, SimRawLink& link) {
         ASSERT_TRUE(link.sendFactoryReset());
         EXPECT_FALSE(link.readFrame(200));
         // The reset is carried out although its answer is lost, so a missing answer does not mean
         // that nothing happened.
         EXPECT_EQ(fx.device().factoryResetCount(), 1u);
     }},
    {"GarbledFactoryResetAnswerHasAnotherReturnCode", "headset", "garble=0x1104",
     [](SimFixture&, SimRawLink& link) {
         ASSERT_TRUE(link.sendFactoryReset());
         EXPECT_EQ(link.readFrame(), simHex("07 40 62 02 00 13 53 00"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Faults, SimFaultSwitch, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // GoogleTest builds the test name from this string, so the case names
                             // must be unique and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(SimFaultSwitches, ChangedAtRunTimeActOnTheNextFrame) {
    SimFixture fx("headset");
    SimRawLink link(fx.path());
    EXPECT_EQ(ask(link, kQueryState), kStateAnswer);
    // The link stays open across both edits, so the change takes effect on a running device and
    // needs no new fixture.
    fx.editFaults(
        [](SimFaults& f) { f.dropAnswers = {SimAnswerMatch::command(race::kIdQueryState)}; });
    EXPECT_FALSE(ask(link, kQueryState));
    fx.editFaults([](SimFaults& f) { f.dropAnswers.clear(); });
    EXPECT_EQ(ask(link, kQueryState), kStateAnswer);
}

TEST(SimObserver, SeesEveryFrameWithItsBytes) {
    SimFixture fx("earbuds");
    std::vector<SimFrame> seen;
    fx.device().setFrameObserver([&](const SimFrame& f) { seen.push_back(f); });
    SimRawLink link(fx.path());
    ASSERT_TRUE(ask(link, kPing));
    ASSERT_TRUE(ask(link, simHex("00 05 5A 0A 00 01 0D 00 01 05 5A 02 00 04 1C")));
    // The observer refers to seen, which is destroyed before fx. It must be removed while the
    // vector still exists.
    fx.device().setFrameObserver(nullptr);
    // Two requests give two entries: a relayed request is reported once, as its inner command with
    // the partner's role, and not a second time for the outer frame.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cmdId, race::kIdFotaPing);
    EXPECT_EQ(seen[0].header, 0x15);
    EXPECT_EQ(seen[0].payload, simHex("01 00"));
    EXPECT_EQ(seen[0].raw, kPing);
    EXPECT_FALSE(seen[0].relayed);
    EXPECT_EQ(seen[1].cmdId, race::kIdQueryState);
    EXPECT_TRUE(seen[1].relayed);
    EXPECT_EQ(seen[1].role, SimRole::Partner);
    EXPECT_EQ(fx.device().countFrames(race::kIdQueryState, SimRole::Partner), 1u);
}

}  // namespace
