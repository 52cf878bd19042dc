/*
 * Checks both directions of HidTransport without a device. Going out, a raw frame is cut into
 * fixed-size output reports, which are drained from the send queue and compared byte by byte.
 * Coming in, input reports are fed one at a time, and the frames found in them are read from the
 * receive queue, normally with their recipient byte in front. Unfinished frames stay in the
 * transport between calls, one stream for each recipient, so the order of reports matters and each
 * case starts with a new transport.
 */
#include "libLinker/hid_transport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "race/race_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A braced part such as {0xAA} becomes a vector holding that one byte, not a vector of that size,
// because the initializer-list constructor is preferred.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A well-formed 64-byte input report carrying data for recipient.
Bytes inputReport(uint8_t recipient, const Bytes& data) {
    // Zero-filling to the full size leaves padding behind the data, as in a real fixed-size
    // report. The length byte must keep the parser from reading that padding as data.
    Bytes r(race::kInputReportSize, 0);
    r[0] = race::kInputReportId;
    r[1] = static_cast<uint8_t>(data.size());
    r[2] = recipient;
    // The copy is unchecked, so data may hold at most 61 bytes: 64 less the three leading ones.
    std::copy(data.begin(), data.end(), r.begin() + 3);
    return r;
}

// A RACE answer frame with `bodySize` bytes after the length field.
Bytes raceFrame(uint8_t type, size_t bodySize, uint8_t fill = 0x11) {
    // The length is little-endian and leaves out these four bytes: a body of 100 gives 0x64 0x00
    // and a frame of 104 bytes, a body of 1996 gives 0xCC 0x07 and 2000 bytes.
    Bytes f = {0x05, type, static_cast<uint8_t>(bodySize), static_cast<uint8_t>(bodySize >> 8)};
    for (size_t i = 0; i < bodySize; ++i) f.push_back(static_cast<uint8_t>(fill + i));
    return f;
}

// Empties the queue from the front, copying each packet before it is popped, so the result shows
// both the number of packets and their order.
std::vector<Bytes> drain(HidTransport& t) {
    std::vector<Bytes> packets;
    while (t.getRxPacketQueueSize() > 0) {
        packets.push_back(t.getRxPacket());
        t.popRxPacket();
    }
    return packets;
}

std::vector<Bytes> drainTx(HidTransport& t) {
    std::vector<Bytes> reports;
    while (t.getTxPacketQueueSize() > 0) {
        reports.push_back(t.getTxPacket());
        t.popTxPacket();
    }
    return reports;
}

// ---- Going out ----

struct CutCase {
    size_t bodySize;  // raw frame = recipient byte + body
    // Expected data bytes in each report, in sending order; they add up to bodySize.
    std::vector<size_t> lengths;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << "body of " << c.bodySize << " bytes"; }

class FrameCuttingTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameCuttingTest, FrameIsCutIntoReportsOfMtuPlusThreeBytes) {
    const CutCase& c = GetParam();
    Bytes raw = {race::kRecipientDongle};
    // Starting at 1 keeps zeros out of bodies this short, so data can't be mistaken for the zero
    // padding checked below.
    for (size_t i = 0; i < c.bodySize; ++i) raw.push_back(static_cast<uint8_t>(i + 1));
    HidTransport t;
    ASSERT_TRUE(t.parseTxDataToPacket(raw, race::kHidMtu));
    const auto reports = drainTx(t);
    ASSERT_EQ(reports.size(), c.lengths.size());
    // Starts behind the recipient byte, which is not part of the body but is repeated in byte 2 of
    // every report.
    size_t at = 1;
    for (size_t i = 0; i < reports.size(); ++i) {
        const Bytes& r = reports[i];
        const size_t n = c.lengths[i];
        // The size must be asserted, not just expected, because the ranges below reach up to byte
        // 3 + n and would run past a shorter report.
        ASSERT_EQ(r.size(), race::kHidMtu + 3) << "report " << i;
        EXPECT_EQ(r[0], race::kOutputReportId);
        // The length byte counts body bytes only, neither the recipient nor the padding.
        EXPECT_EQ(r[1], n);
        EXPECT_EQ(r[2], race::kRecipientDongle);
        EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 3 + n),
                  Bytes(raw.begin() + at, raw.begin() + at + n));
        EXPECT_EQ(Bytes(r.begin() + 3 + n, r.end()), Bytes(race::kHidMtu - n, 0)) << "padding";
        at += n;
    }
}

// The MTU is 59 body bytes. A body of 59 just fills one report without an empty one after it, 60
// spills a single byte into a second, and 129 gives 59 + 59 + 11.
INSTANTIATE_TEST_SUITE_P(Transport, FrameCuttingTest,
                         ::testing::Values(CutCase{59, {59}}, CutCase{60, {59, 1}},
                                           CutCase{129, {59, 59, 11}}, CutCase{5, {5}}));

// The transport gets nothing but the bytes and the MTU, so it has to recognise this frame by its
// content. The whole raw frame then follows the report id directly, where other frames have length
// and recipient, and zeros fill the report to its usual size.
TEST(HidTransportTest, FactoryResetFrameTravelsWithoutLengthAndRecipientBytes) {
    HidTransport t;
    const Bytes raw(std::begin(race::kFactoryResetFrame), std::end(race::kFactoryResetFrame));
    ASSERT_TRUE(t.parseTxDataToPacket(raw, race::kHidMtu));
    const auto reports = drainTx(t);
    ASSERT_EQ(reports.size(), 1u);
    Bytes expected(race::kHidMtu + 3, 0);
    expected[0] = race::kOutputReportId;
    std::copy(raw.begin(), raw.end(), expected.begin() + 1);
    EXPECT_EQ(reports[0], expected);
}

// ---- Coming in ----

struct RxCase {
    const char* name;
    std::vector<Bytes> reports;           // fed in order
    std::vector<Bytes> packets;           // what the receive queue holds afterwards
    // True when the report completed at least one packet; two frames in one report still give a
    // single true.
    std::vector<bool> completed;          // parseRxReport's result per report
    // Left empty, it asserts that no noise line is logged, so bytes dropped silently are checked
    // too.
    std::vector<std::string> noise = {};  // noise lines logged, each once
};
void PrintTo(const RxCase& c, std::ostream* os) { *os << c.name; }

class RxParsingTest : public ::testing::TestWithParam<RxCase> {};

TEST_P(RxParsingTest, ReportsAreReassembledIntoPackets) {
    const RxCase& c = GetParam();
    LogCapture logs;
    HidTransport t;
    std::vector<bool> completed;
    // One transport takes all reports of the case, so a frame begun in one report can be finished
    // by a later one.
    for (const Bytes& r : c.reports) completed.push_back(t.parseRxReport(r));
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(drain(t), c.packets);
    for (const std::string& line : c.noise) EXPECT_EQ(logs.count("HidTransport", line), 1u) << line;
    // The total must match as well, so a noise line the case does not list fails the test.
    EXPECT_EQ(logs.countPrefix("HidTransport", "<<Noise?>>"), c.noise.size());
}

// Length 2 makes 6 bytes in all, the shortest RACE frame the parser accepts.
const Bytes kRace = {0x05, 0x5B, 0x02, 0x00, 0x01, 0x0C};
// The third byte counts the 4 bytes behind it, which gives 7 in all.
const Bytes kHci = {0x04, 0x0E, 0x04, 0x01, 0x02, 0x03, 0x04};
// Bytes 1 and 2 are the handle and the next two the little-endian body length, here 3, so the
// packet has 5 + 3 = 8 bytes.
const Bytes kAcl = {0x02, 0x00, 0x0F, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
// Cut at 61, the most data one report holds, it leaves 43 bytes for the second report.
const Bytes kLong = raceFrame(0x5D, 100);  // 104 bytes: two reports

Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }
Bytes tail(const Bytes& b, size_t from) { return Bytes(b.begin() + from, b.end()); }
// The form in which the receive queue holds a frame: the recipient byte of its report, then the
// frame without report id or length.
Bytes prefixed(uint8_t recipient, const Bytes& frame) { return concat({{recipient}, frame}); }

Bytes factoryResetAnswer() {
    Bytes r(race::kInputReportSize, 0);
    r[0] = race::kInputReportId;
    // In an ordinary report these two bytes would be length and recipient, but a length of 0x40
    // (64) is more than the 61 data bytes that fit.
    r[1] = 0x40;
    r[2] = 0x62;
    // Each remaining byte equals its index, so the expected packet, the first 8 bytes with the
    // report id included, shows exactly where the answer is cut.
    for (size_t i = 3; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
    return r;
}

// A rejected header costs only its first byte, and the search goes on with the next one, so a
// valid frame behind it is still found. For 05 5B 00 00 the total is 4, below 6: 05 is dropped,
// then 5B, 00 and 00 are skipped as unknown leading bytes until the 05 of kRace. For 05 5B FF 08
// the length is 2303, too long. The ACL limit is on the total: 1995 + 5 = 2000 is accepted and
// waits for its body, 1996 + 5 = 2001 is noise.
INSTANTIATE_TEST_SUITE_P(Transport, RxParsingTest,
                         ::testing::Values(RxCase{"WholeRaceFrame",
                                                  {inputReport(0x00, kRace)},
                                                  {prefixed(0x00, kRace)},
                                                  {true}},
                                           RxCase{"FrameSplitOverTwoReportsIsQueuedOnceComplete",
                                                  {inputReport(0x00, head(kLong, 61)),
                                                   inputReport(0x00, tail(kLong, 61))},
                                                  {prefixed(0x00, kLong)},
                                                  {false, true}},
                                           RxCase{"InterleavedRecipientsUseSeparateStreams",
                                                  {inputReport(0x00, head(kLong, 61)),
                                                   inputReport(0x80, head(kLong, 61)),
                                                   inputReport(0x80, tail(kLong, 61)),
                                                   inputReport(0x00, tail(kLong, 61))},
                                                  {prefixed(0x80, kLong), prefixed(0x00, kLong)},
                                                  {false, false, true, true}},
                                           RxCase{"TwoFramesInOneReport",
                                                  {inputReport(0x80, concat({kRace, kAcl}))},
                                                  {prefixed(0x80, kRace), prefixed(0x80, kAcl)},
                                                  {true}},
                                           RxCase{"UnknownLeadingByteIsDiscardedSilently",
                                                  {inputReport(0x00, concat({{0xAA}, kRace}))},
                                                  {prefixed(0x00, kRace)},
                                                  {true}},
                                           RxCase{
                                               "RaceLengthBelowSixCostsOneByteAndTheFrameBehindItSt"
                                               "illArrives",
                                               {inputReport(0x00, concat({{0x05, 0x5B, 0x00, 0x00},
                                                                          kRace}))},
                                               {prefixed(0x00, kRace)},
                                               {true},
                                               {"<<Noise?>> RACE lenght < 6, wrong format"}},
                                           RxCase{
                                               "RaceLengthAbove2000IsNoise",
                                               {inputReport(0x00, concat({{0x05, 0x5B, 0xFF, 0x08},
                                                                          kRace}))},
                                               {prefixed(0x00, kRace)},
                                               {true}},
                                           RxCase{
                                               "HciEventOfSevenBytes",
                                               {inputReport(0x00, kHci)},
                                               {prefixed(0x00, kHci)},
                                               {true}},
                                           RxCase{"HciEventSplitWaitsForItsLastByte",
                                                  {inputReport(0x00, head(kHci, 6)),
                                                   inputReport(0x00, tail(kHci, 6))},
                                                  {prefixed(0x00, kHci)},
                                                  {false, true}},
                                           RxCase{
                                               "UnknownHciEventCodeIsNoise",
                                               {inputReport(0x00, concat({{0x04, 0x3E}, kRace}))},
                                               {prefixed(0x00, kRace)},
                                               {true},
                                               {"<<Noise?>> parsing_hci_event"}},
                                           RxCase{"AclPacket",
                                                  {inputReport(0x80, kAcl)},
                                                  {prefixed(0x80, kAcl)},
                                                  {true}},
                                           RxCase{
                                               "AclWithForeignHandleIsNoise", {inputReport(0x00, concat({{0x02, 0x01, 0x0F}, kRace}))}, {prefixed(0x00, kRace)}, {true}, {"<<Noise?>> parsing_acl"}},
                                           RxCase{"AclBodyLengthZeroIsNoise",
                                                  {inputReport(0x00, concat({{0x02, 0x00,
                                                                              0x0F, 0x00, 0x00},
                                                                             kRace}))},
                                                  {prefixed(0x00, kRace)},
                                                  {true},
                                                  {"<<Noise?>> ACL body_len == 0"}},
                                           // Length 1996; the 0x07 of its length then starts a RACE
                                           // header of total length 4.
                                           RxCase{
                                               "AclBodyLengthAbove1995IsNoise",
                                               {inputReport(0x00, concat({{0x02,
                                                                           0x00, 0x0F, 0xCC, 0x07, 0x00, 0x00, 0x00},
                                                                          kRace}))},
                                               {prefixed(0x00, kRace)},
                                               {true},
                                               {"<<Noise?>> ACL lenght > 2000",
                                                "<<Noise?>> RACE lenght < 6, wrong format"}},
                                           RxCase{
                                               "AclBodyLength1995WaitsForItsBody",
                                               {inputReport(0x00,
                                                            {0x02, 0x00, 0x0F, 0xCB, 0x07, 0x01})},
                                               {},
                                               {false}},
                                           RxCase{"FactoryResetAnswerIsItsFirstEightBytesWithoutPre"
                                                  "fix",
                                                  {factoryResetAnswer()},
                                                  {head(factoryResetAnswer(), 8)},
                                                  {true}},
                                           RxCase{"LengthZeroCarriesNothing",
                                                  {inputReport(0x00, {})},
                                                  {},
                                                  {false}},
                                           // 0x41 claims more than a report holds: only the 61
                                           // bytes present are taken.
                                           RxCase{"LengthByteBeyondTheReportTakesOnlyItsBytes",
                                                  {[] {
                                                      // The 6 bytes of kRace and 55 of 0xAA fill all 61
                                                      // data bytes. The filler is no known leading byte
                                                      // and is dropped silently, so only the RACE frame is
                                                      // queued.
                                                      Bytes r = inputReport(
                                                          0x00, concat({kRace, Bytes(55, 0xAA)}));
                                                      // Set after the report is built, since inputReport
                                                      // wrote the true length of 61 here; 0x41 claims 65.
                                                      r[1] = 0x41;
                                                      return r;
                                                  }()},
                                                  {prefixed(0x00, kRace)},
                                                  {true}},
                                           RxCase{"ReportShorterThanItsLengthByteClaims",
                                                  {concat({{race::kInputReportId, 0x30, 0x00},
                                                           kRace})},
                                                  {prefixed(0x00, kRace)},
                                                  {true}},
                                           RxCase{"ReportWithoutRecipientByteIsIgnored",
                                                  {{0x07, 0x05}, {0x07}, {}},
                                                  {},
                                                  {false, false, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The body runs through all byte values several times, including those that start a frame, so this
// also checks that bytes inside an unfinished frame are not taken for a new header.
TEST(HidTransportTest, LargestRaceFrameIsReassembledFromManyReports) {
    HidTransport t;
    const Bytes frame = raceFrame(0x5D, 1996);  // 2000 bytes in all
    bool completed = false;
    // 32 full parts of 61 bytes carry 1952, and a 33rd carries the last 48.
    for (size_t at = 0; at < frame.size(); at += 61) {
        const Bytes part(frame.begin() + at, frame.begin() + std::min(frame.size(), at + 61));
        // Overwritten on each pass, so the check after the loop is about the last report only.
        completed = t.parseRxReport(inputReport(0x80, part));
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(drain(t), (std::vector<Bytes>{prefixed(0x80, frame)}));
}

// No packet has been queued when the clear comes, so what it must drop is the unfinished frame of
// each of the two recipients.
TEST(HidTransportTest, ClearingTheReceiveSideDropsPartialFrames) {
    HidTransport t;
    EXPECT_FALSE(t.parseRxReport(inputReport(0x00, head(kLong, 61))));
    EXPECT_FALSE(t.parseRxReport(inputReport(0x80, head(kLong, 61))));
    ASSERT_TRUE(t.clearRxPacketQueue());
    // With the first 61 bytes still stored, this would complete the frame and return true. Alone,
    // the tail holds only values from 0x4A to 0x74, none of which starts a frame, so it is
    // discarded.
    EXPECT_FALSE(t.parseRxReport(inputReport(0x00, tail(kLong, 61))));
    EXPECT_FALSE(t.parseRxReport(inputReport(0x80, tail(kLong, 61))));
    // Shows that the stream works after the clear and that nothing left of the old frame comes
    // before the new packet.
    EXPECT_TRUE(t.parseRxReport(inputReport(0x00, kRace)));
    EXPECT_EQ(drain(t), (std::vector<Bytes>{prefixed(0x00, kRace)}));
}

}  // namespace
