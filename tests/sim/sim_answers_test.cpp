// The simulated devices answer the library's frames with the answer type, layout and status the
// library expects, byte for byte.

#include <gtest/gtest.h>

#include "fota/chunk_crc8.h"
#include "libLinker/common/sha256.h"
#include "race/race_wire.h"
#include "sim/sim_registry.h"
#include "support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One request and the exact answer it gets.
struct AnswerCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and made
    // of letters and digits.
    const char* name;
    const char* model;
    // Device settings as key=value pairs joined by "&"; an empty string passes none.
    const char* knobs;
    // Request and answer are whole frames in hex, recipient byte and length field included, so a
    // changed payload size needs a changed length too.
    const char* request;
    const char* answer;
};

// Adds nothing to the base class; it exists to give GetParam its row type and the rows a suite
// name.
class SimAnswerLayout : public ::testing::TestWithParam<AnswerCase> {};

// Sends one request to a freshly built device and compares the complete answer, so a wrong
// recipient, answer type or length fails as well as a wrong payload.
TEST_P(SimAnswerLayout, AnswerIsByteExact) {
    const AnswerCase& c = GetParam();
    SimFixture fx(c.model, c.knobs);
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(simHex(c.request)));
    const auto answer = link.readFrame();
    // Must stop the test here, because reading an empty optional on the next line would be
    // undefined behaviour.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, simHex(c.answer));
}

// Byte 2 tells a request (5A) from a response (5B) or an indication (5D), and which of the two
// answers a command is part of what is checked. The length in bytes 3 and 4 is little-endian and
// counts what follows it, command ID included. The DeviceType answer has 13 bytes, 5 of them up to
// the end of the length, which leaves 08 00. Values follow the same byte order: the sidetone
// 0x1234 travels as 34 12.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimAnswerLayout,
    ::testing::Values(
        // NV key 0xF2B0: status, key, length 1, the device type.
        AnswerCase{"DeviceType", "headset", "device_type=1", "00 05 5A 06 00 0C 0A B0 F2 E8 03",
                   "00 05 5B 08 00 0C 0A 00 B0 F2 01 00 01"},
        // NV key 0x1002: the product name without a terminating zero.
        AnswerCase{"ProductName", "headset", "product=KT4420", "00 05 5A 06 00 0C 0A 02 10 E8 03",
                   "00 05 5B 0D 00 0C 0A 00 02 10 06 00 4B 54 34 34 32 30"},
        // The product-category query reaches the dongle itself, which names itself.
        AnswerCase{"DongleProductName", "dongle", "", "00 05 5A 06 00 0C 0A 02 10 E8 03",
                   "00 05 5B 18 00 0C 0A 00 02 10 11 00 4B 54 34 34 31 30 5F 4C 45 41 5F 44 4F "
                   "4E 47 4C 45"},
        AnswerCase{"BatteryOfTheAgent", "earbuds", "battery=80", "00 05 5A 03 00 D6 0C 00",
                   "00 05 5D 05 00 D6 0C 00 00 50"},
        // The partner's level, asked of the agent behind a dongle.
        AnswerCase{"BatteryOfThePartner", "dongle-earbuds", "partner_battery=70",
                   "80 05 5A 03 00 D6 0C 01", "80 05 5D 05 00 D6 0C 00 01 46"},
        AnswerCase{"Sidetone", "headset", "sidetone=0x1234", "00 05 5A 04 00 83 2C 06 00",
                   "00 05 5B 07 00 83 2C 00 06 00 34 12"},
        AnswerCase{"AgentChannel", "earbuds", "channel=1", "00 05 5A 02 00 D4 0C",
                   "00 05 5B 04 00 D4 0C 00 01"},
        // The destination list takes the place of the status byte.
        AnswerCase{"AvailableDestinations", "earbuds", "", "00 05 5A 02 00 00 0D",
                   "00 05 5B 06 00 00 0D 00 01 05 02"},
        AnswerCase{"NoDestinationsOnAHeadset", "headset", "", "00 05 5A 02 00 00 0D",
                   "00 05 5B 02 00 00 0D"},
        // The MMI state sits where the status byte would: 3 while the dongle's link is up.
        AnswerCase{"DongleMmiState", "dongle", "", "00 05 5A 02 00 80 2C",
                   "00 05 5B 03 00 80 2C 03"},
        AnswerCase{"DongleMmiStateLinkDown", "dongle", "remote_link=down", "00 05 5A 02 00 80 2C",
                   "00 05 5B 03 00 80 2C 02"},
        AnswerCase{"Version", "headset", "version=2.1", "00 05 5A 03 00 07 1C 00",
                   "00 05 5D 08 00 07 1C 00 00 03 32 2E 31"},
        AnswerCase{"FotaInquiry", "headset", "partition=0x00100000:0x00200000&storage=0",
                   "00 05 5A 03 00 00 1C 00",
                   "00 05 5B 0D 00 00 1C 00 00 00 00 00 10 00 00 00 20 00"},
        AnswerCase{"QueryState", "headset", "state=0x0211", "00 15 5A 02 00 04 1C",
                   "00 15 5B 05 00 04 1C 00 11 02"},
        // Agent state 0x0211, partner 0x0210, each little-endian.
        AnswerCase{"DualQueryState", "earbuds", "state=0x0211&partner_state=0x0210",
                   "00 15 5A 02 00 12 1C", "00 15 5D 07 00 12 1C 00 11 02 10 02"},
        AnswerCase{"DualFotaInquiry", "earbuds",
                   "partition=0x00100000:0x00100000&partner_partition=0x00200000:0x00080000&"
                   "partner_storage=1",
                   "00 05 5A 03 00 14 1C 00",
                   "00 05 5D 16 00 14 1C 00 00 00 00 00 10 00 00 00 10 00 01 00 00 20 00 00 00 "
                   "08 00"},
        AnswerCase{"FotaStartIsAnIndication", "headset", "", "00 15 5A 04 00 08 1C 01 00",
                   "00 15 5D 03 00 08 1C 00"},
        // Start for agent and partner on a headset: there is no partner.
        AnswerCase{"DualStartRefusedOnAHeadset", "headset", "", "00 15 5A 04 00 08 1C 03 00",
                   "00 15 5D 03 00 08 1C 01"},
        AnswerCase{"Ping", "headset", "", "00 15 5A 04 00 1B 1C 01 00", "00 15 5D 03 00 1B 1C 00"},
        AnswerCase{"CheckIntegrity", "earbuds", "partner_storage=1",
                   "00 15 5A 05 00 01 1C 01 01 01", "00 15 5D 06 00 01 1C 00 01 01 01"},
        // Integrity of storage type 1 while the partition lives in type 0.
        AnswerCase{"CheckIntegrityOfTheWrongStorageRefused", "headset", "",
                   "00 15 5A 05 00 01 1C 01 00 01", "00 15 5D 06 00 01 1C 01 01 00 01"},
        AnswerCase{"McuCommitWithConfirmation", "headset", "", "00 05 5A 04 00 02 11 A5 A5",
                   "00 05 5B 03 00 02 11 00"},
        AnswerCase{"McuCommitWithoutConfirmationRefused", "headset", "",
                   "00 05 5A 04 00 02 11 00 00", "00 05 5B 03 00 02 11 01"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Factory reset bypasses the framing used elsewhere: it goes out through its own send call and the
// answer is read as a raw report, not with readFrame.
TEST(SimFactoryReset, FixedReportIsAnsweredWithTheFixedReport) {
    SimFixture fx("headset");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFactoryReset());
    std::optional<Bytes> report;
    // Reports whose second byte is zero are passed over. The lambda captures by reference, so the
    // report that ended the wait is still in `report` for the comparison below.
    ASSERT_TRUE(SimFixture::waitUntil([&] {
        report = link.readReport();
        return report && (*report)[1] != 0;
    }));
    // Starting from 64 zeros makes the comparison cover the bytes behind the seven-byte head too:
    // they must all be zero.
    Bytes expected(64, 0);
    const Bytes head = simHex("07 40 62 02 00 EC AC");
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_EQ(*report, expected);
    EXPECT_EQ(fx.device().factoryResetCount(), 1u);
    const auto frames = fx.frames();
    // Guards the index below, and shows that the reset was recorded once, in the same list as
    // ordinary frames.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].factoryReset);
    EXPECT_EQ(frames[0].raw, simHex("40 62 01 00 01 00"));
}

// A program frame with one chunk at `address`: storage type, count, then CRC-8, address, data.
Bytes programFrame(uint32_t address, const Bytes& data, bool goodCrc, uint8_t recipient = 0x00) {
    // Short data is padded with 0xFF to a full chunk, which reads back the same as erased flash.
    // `data` must not be longer than race::kChunkDataSize, since the copy does not check the room
    // it has.
    Bytes chunk(race::kChunkDataSize, 0xFF);
    std::copy(data.begin(), data.end(), chunk.begin());
    Bytes payload{0x00, 0x01};
    // The CRC covers the padded data and not the address, so it is taken before the address is
    // appended.
    const uint8_t crc = chunkCrc8(chunk.data(), chunk.size());
    // XOR with a nonzero constant changes every possible byte, so the result is a wrong CRC
    // whatever the right one was.
    payload.push_back(goodCrc ? crc : static_cast<uint8_t>(crc ^ 0x5A));
    race::putLe32(payload, address);
    payload.insert(payload.end(), chunk.begin(), chunk.end());
    Bytes f{recipient, 0x15, 0x5A};
    // The 2 is the command ID; recipient, the two type bytes and the length field itself are not
    // counted.
    race::putLe16(f, static_cast<uint16_t>(2 + payload.size()));
    race::putLe16(f, race::kIdPageProgram);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(SimProgram, GoodChunkIsWrittenAndItsAddressAnswered) {
    SimFixture fx("headset");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(programFrame(0x00101000, {0x12, 0x34}, true)));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    // Status 0, storage type, chunk count 1, the programmed address.
    EXPECT_EQ(*answer, simHex("00 15 5B 09 00 02 04 00 00 01 00 10 10 00"));
    // Two bytes come from the test data and two from the padding.
    const Bytes flash = fx.flash(SimRole::Agent, 0x00101000, 4);
    EXPECT_EQ(flash, simHex("12 34 FF FF"));
}

TEST(SimProgram, BadCrcIsRefusedAndNothingIsWritten) {
    SimFixture fx("headset");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(programFrame(0x00101000, {0x12, 0x34}, false)));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    // A refusal has the same layout as a success and still names the address; the status byte
    // alone goes from 00 to 01.
    EXPECT_EQ(*answer, simHex("00 15 5B 09 00 02 04 01 00 01 00 10 10 00"));
    EXPECT_TRUE(fx.device().isPageErased(SimRole::Agent, 0x00101000));
}

TEST(SimProgram, OneBadChunkRefusesTheWholeCommand) {
    SimFixture fx("headset");
    SimRawLink link(fx.path());
    // Two chunks; the second carries a wrong CRC-8.
    Bytes f = programFrame(0x00100000, {0x01}, true);
    // Built as a complete frame so that its chunk can be cut out of it; the address follows the
    // first chunk's and lies in the same page.
    const Bytes second = programFrame(0x00100100, {0x02}, false);
    // The first nine bytes are dropped: seven of header up to the command ID, then storage type
    // and chunk count. What is left is one CRC, address and data record to append.
    f.insert(f.end(), second.begin() + 9, second.end());
    f[8] = 0x02;  // chunk count
    // The appended record makes the length from programFrame too small. It is recomputed as all
    // bytes after the first five and stored low byte first.
    const uint16_t len = static_cast<uint16_t>(f.size() - 5);
    f[3] = static_cast<uint8_t>(len);
    f[4] = static_cast<uint8_t>(len >> 8);
    ASSERT_TRUE(link.sendFrame(f));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    // Index 7 is the status, the first byte after the seven-byte header.
    EXPECT_EQ((*answer)[7], 0x01);
    // The first chunk was good and held 0x01, so an erased page proves that nothing is written
    // before every chunk has been checked.
    EXPECT_TRUE(fx.device().isPageErased(SimRole::Agent, 0x00100000));
}

TEST(SimEraseStatus, BitmapHasOneBitPerPageMsbFirstSetWhenErased) {
    SimFixture fx("headset");
    // Any byte other than 0xFF makes its page count as not erased. Page 1 is the second bit from
    // the top of the first bitmap byte, which turns FF into BF.
    fx.device().preloadFlash(SimRole::Agent, 0x00101000, {0x00});  // page 1 of the range
    // The very last byte of the page catches a scan that stops short. Page 9 is 8 + 1, so it
    // clears the same bit in the second bitmap byte.
    fx.device().preloadFlash(SimRole::Agent, 0x00109FFF, {0x7F});  // last byte of page 9
    SimRawLink link(fx.path());
    // Range 0x00100000, 0x80000 bytes (128 pages), storage 0, role 0.
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 0C 00 33 04 00 00 00 00 10 00 00 00 08 00")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    // The 10 00 before the bitmap is its size: 128 pages at eight to a byte make 16 bytes.
    EXPECT_EQ(*answer, simHex("00 15 5D 1F 00 33 04 00 00 00 00 00 10 00 00 00 08 00 10 00"
                              "BF BF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"));
}

TEST(SimErase, EraseSetsThePageBackToFfAndEchoesTheRange) {
    SimFixture fx("headset");
    fx.device().preloadFlash(SimRole::Agent, 0x00102000, Bytes(16, 0x00));
    // The page right after the erased one, there to show that the erase stops at its end.
    fx.device().preloadFlash(SimRole::Agent, 0x00103000, Bytes(16, 0x00));
    SimRawLink link(fx.path());
    // After the storage type comes the length, 0x1000, and then the address, 0x00102000. The
    // digest and erase-status requests put the address first.
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 0B 00 04 04 00 00 10 00 00 00 20 10 00")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, simHex("00 15 5D 0C 00 04 04 00 00 00 10 00 00 00 20 10 00"));
    EXPECT_TRUE(fx.device().isPageErased(SimRole::Agent, 0x00102000));
    EXPECT_FALSE(fx.device().isPageErased(SimRole::Agent, 0x00103000));
}

TEST(SimErase, UnalignedEraseIsRefusedAndErasesNothing) {
    SimFixture fx("headset");
    fx.device().preloadFlash(SimRole::Agent, 0x00102000, {0x00});
    SimRawLink link(fx.path());
    // The length is a whole page but the address is 0x00102010, 0x10 past a page start.
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 0B 00 04 04 00 00 10 00 00 10 20 10 00")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[7], 0x01);
    // The preloaded zero must still be there: the device may not round the address down and erase
    // the page.
    EXPECT_FALSE(fx.device().isPageErased(SimRole::Agent, 0x00102000));
}

TEST(SimDigest, DigestOfARangeIsTheSha256OfItsBytes) {
    SimFixture fx("headset");
    const Bytes written = {0xDE, 0xAD, 0xBE, 0xEF};
    fx.device().preloadFlash(SimRole::Agent, 0x00100010, written);
    SimRawLink link(fx.path());
    // Storage 0, role 0, range 0x00100000 / 0x2000.
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 0C 00 31 04 00 00 00 00 10 00 00 20 00 00")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);

    // Unwritten flash reads as 0xFF, so the expected range starts out that way, and the four known
    // bytes go in at 0x00100010 - 0x00100000 = 0x10.
    Bytes range(0x2000, 0xFF);
    std::copy(written.begin(), written.end(), range.begin() + 0x10);
    const auto digest = zorvel::digest::sha256(range.data(), range.size());
    Bytes expected = simHex("00 15 5D 2D 00 31 04 00 00 00 00 00 10 00 00 20 00 00");
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(*answer, expected);
}

TEST(SimDigest, PartnerDigestIsOfThePartnersFlash) {
    SimFixture fx("earbuds");
    // One zero byte is enough to make the partner's digest differ from that of the agent's
    // untouched flash.
    fx.device().preloadFlash(SimRole::Partner, 0x00100000, {0x00});
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 0C 00 31 04 00 01 00 00 10 00 00 10 00 00")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    const auto d = fx.device().flashSha256(SimRole::Partner, 0x00100000, 0x1000);
    // 18 bytes of header, status and echoed range plus a 32-byte digest; the fixed size also keeps
    // the reads below inside the answer.
    ASSERT_EQ(answer->size(), 50u);
    EXPECT_EQ((*answer)[9], 0x01);  // role echoed
    EXPECT_TRUE(std::equal(d.begin(), d.end(), answer->begin() + 18));
    // Without this check, an answer computed from the wrong side's flash could pass unnoticed if
    // both sides held the same bytes.
    EXPECT_NE(d, fx.device().flashSha256(SimRole::Agent, 0x00100000, 0x1000));
}

TEST(SimRelay, RelayedProgramReachesThePartnerAndIsAnsweredWrapped) {
    SimFixture fx("earbuds");
    SimRawLink link(fx.path());
    const Bytes inner = programFrame(0x00100000, {0x5A}, true);  // with its recipient byte
    // Relay wrapping: header, 0x5A, inner length + 8, 0x0D01, destination (0, 1), inner frame.
    Bytes f{0x00, 0x15, 0x5A};
    // The inner frame goes in without its recipient byte, hence the - 1; the 4 is the relay
    // command ID and the two destination bytes.
    race::putLe16(f, static_cast<uint16_t>(inner.size() - 1 + 4));
    race::putLe16(f, race::kIdRelay);
    f.push_back(0x00);
    f.push_back(0x01);
    f.insert(f.end(), inner.begin() + 1, inner.end());
    ASSERT_TRUE(link.sendFrame(f));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    // The wrapper is an indication (5D) while the frame inside keeps its own type, a response
    // (5B). The outer length 0x11 is 2 for the ID, 2 for the destination and 13 for the inner
    // frame.
    EXPECT_EQ(*answer, simHex("00 15 5D 11 00 01 0D 00 01"
                              "15 5B 09 00 02 04 00 00 01 00 00 10 00"));
    EXPECT_EQ(fx.flash(SimRole::Partner, 0x00100000, 1), Bytes{0x5A});
    // The same address on the agent must stay untouched, which shows that the destination chose
    // the flash.
    EXPECT_TRUE(fx.device().isPageErased(SimRole::Agent, 0x00100000));

    const auto frames = fx.frames();
    ASSERT_EQ(frames.size(), 1u);
    // A relayed frame is recorded under the inner command and the partner's role, while `raw`
    // keeps the whole wrapped frame as it was sent.
    EXPECT_TRUE(frames[0].relayed);
    EXPECT_EQ(frames[0].role, SimRole::Partner);
    EXPECT_EQ(frames[0].cmdId, race::kIdPageProgram);
    EXPECT_EQ(frames[0].raw, f);
}

TEST(SimRelay, RelayToAnUnlistedDestinationIsNotForwarded) {
    SimFixture fx("earbuds", "destinations=0502");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(simHex("00 05 5A 0A 00 01 0D 00 01 05 5A 02 00 04 1C")));
    // Silence is the expected result. An answer that came late would be picked up by the next read
    // and fail there, as its destination bytes would be 00 01 and not 05 02.
    EXPECT_FALSE(link.readFrame(200));
    // The listed destination is.
    ASSERT_TRUE(link.sendFrame(simHex("00 05 5A 0A 00 01 0D 05 02 05 5A 02 00 04 1C")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    // No state has been written to this device and no state knob is set, so the state reads FF FF.
    EXPECT_EQ(*answer, simHex("00 05 5D 0D 00 01 0D 05 02 05 5B 05 00 04 1C 00 FF FF"));
}

TEST(SimDualErase, EachRecordErasesItsOwnPartAndTheRecordsAreEchoed) {
    SimFixture fx("earbuds");
    fx.device().preloadFlash(SimRole::Agent, 0x00100000, {0x00});
    fx.device().preloadFlash(SimRole::Partner, 0x00100000, {0x00});
    // The partner's record names this address with length 0, so the byte must survive even though
    // the address is valid.
    fx.device().preloadFlash(SimRole::Partner, 0x00101000, {0x00});
    SimRawLink link(fx.path());
    // Agent: 0x1000 bytes at 0x00100000; partner: length 0 (nothing to erase in this step).
    const Bytes payload = simHex("00 00 10 00 00 00 00 10 00 00 00 00 00 00 00 10 10 00");
    // The length 0x14 is 2 for the ID plus two nine-byte records of storage type, length and
    // address, agent first. The answer's 0x15 adds the status.
    Bytes f = simHex("00 15 5A 14 00 32 04");
    f.insert(f.end(), payload.begin(), payload.end());
    ASSERT_TRUE(link.sendFrame(f));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    Bytes expected = simHex("00 15 5D 15 00 32 04 00");
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(*answer, expected);
    EXPECT_TRUE(fx.device().isPageErased(SimRole::Agent, 0x00100000));
    // This page has the address from the agent's record, so it would be lost if that record were
    // applied to both sides.
    EXPECT_FALSE(fx.device().isPageErased(SimRole::Partner, 0x00100000));
    EXPECT_FALSE(fx.device().isPageErased(SimRole::Partner, 0x00101000));
}

TEST(SimStates, WriteStateIsKeptAndDualWriteSetsBoth) {
    SimFixture fx("earbuds");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 04 00 06 1C 00 02")));
    // Takes this answer off the link; otherwise the read after the dual write would return it
    // instead.
    ASSERT_TRUE(link.readFrame());
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), 0x0200);
    // The single write must leave the partner at 0xFFFF, its value while nothing has been written.
    EXPECT_EQ(fx.device().fotaState(SimRole::Partner), 0xFFFF);
    // The agent's state comes first, then the partner's. Both differ from what the devices held
    // before, so a write that skipped one side would show.
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 06 00 13 1C 01 02 10 02")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, simHex("00 15 5D 03 00 13 1C 00"));
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), 0x0201);
    EXPECT_EQ(fx.device().fotaState(SimRole::Partner), 0x0210);
}

TEST(SimRecipients, HeadsetIgnoresFramesForADongleItDoesNotHave) {
    SimFixture fx("headset");
    SimRawLink link(fx.path());
    // Recipient 0x80 addresses a device behind a dongle, and this model has none.
    ASSERT_TRUE(link.sendFrame(simHex("80 05 5A 02 00 D4 0C")));
    EXPECT_FALSE(link.readFrame(200));
    EXPECT_EQ(fx.count(race::kIdGetAgentChannel), 1u);  // received and recorded all the same
}

TEST(SimRecipients, DongleAnswersForTheHeadsetBehindItWithRecipient80) {
    SimFixture fx("dongle", "device_type=0");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(simHex("80 05 5A 06 00 0C 0A B0 F2 E8 03")));
    const auto answer = link.readFrame();
    ASSERT_TRUE(answer);
    // The device_type knob sets the headset's type, 0 here. The second request differs in the
    // recipient byte alone and gets the dongle's own type, 1.
    EXPECT_EQ(*answer, simHex("80 05 5B 08 00 0C 0A 00 B0 F2 01 00 00"));
    // The dongle itself reports its own device type under recipient 0x00.
    ASSERT_TRUE(link.sendFrame(simHex("00 05 5A 06 00 0C 0A B0 F2 E8 03")));
    const auto own = link.readFrame();
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, simHex("00 05 5B 08 00 0C 0A 00 B0 F2 01 00 01"));
}

TEST(SimStopAnswers, StopAnswersAreRecordedAndNotAnswered) {
    SimFixture fx("headset");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(simHex("00 05 5B 03 00 03 1C 00")));
    ASSERT_TRUE(link.sendFrame(simHex("00 05 5D 05 00 03 1C 00 00 02")));
    // One read covers both frames, since an answer to either would turn up here.
    EXPECT_FALSE(link.readFrame(200));
    const auto frames = fx.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].raceType, race::kTypeResponse);
    EXPECT_EQ(frames[1].raceType, race::kTypeIndication);
    // The recorded payload starts after the command ID, so the length 5 in the frame leaves three
    // bytes.
    EXPECT_EQ(frames[1].payload, simHex("00 00 02"));
}

TEST(SimMcu, UpdateStateFollowsTheSequenceFromTheCommit) {
    SimFixture fx("headset", "mcu_states=1,1,0");
    SimRawLink link(fx.path());
    const Bytes query = simHex("00 05 5A 04 00 03 11 00 00");
    ASSERT_TRUE(link.sendFrame(query));  // before the commit: from the start of the sequence
    ASSERT_TRUE(link.readFrame());
    // The A5 A5 is the confirmation without which the commit is refused. An accepted commit starts
    // the sequence again: carrying on after the query above would give 01 00 00 00 below.
    ASSERT_TRUE(link.sendFrame(simHex("00 05 5A 04 00 02 11 A5 A5")));
    ASSERT_TRUE(link.readFrame());
    Bytes states;
    // One query more than the sequence has entries, to read past its end.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(link.sendFrame(query));
        const auto answer = link.readFrame();
        ASSERT_TRUE(answer);
        // Seven header bytes and one of payload, so back() is the state itself; this answer has no
        // separate status byte.
        ASSERT_EQ(answer->size(), 8u);
        states.push_back(answer->back());
    }
    EXPECT_EQ(states, simHex("01 01 00 00"));  // the last state repeats
}

}  // namespace

// The record of received frames is bounded: off for a device nobody asked it of (an update
// would keep about twice its image there), the newest N frames when bounded; the counts stay
// exact either way, and the observer sees every frame.
TEST(SimFrameRecord, BoundedOrOffWhileCountsStayExact) {
    const Bytes query = simHex("00 15 5A 02 00 04 1C");
    const Bytes version = simHex("00 05 5A 03 00 07 1C 00");
    for (const size_t limit : {size_t{0}, size_t{2}, SimDevice::kRecordAll}) {
        SCOPED_TRACE(limit);
        SimFixture fx("headset");
        fx.device().recordFrames(limit);
        size_t observed = 0;
        fx.device().setFrameObserver([&](const SimFrame&) { ++observed; });
        SimRawLink link(fx.path());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(link.sendFrame(query));
            ASSERT_TRUE(link.readFrame());
        }
        ASSERT_TRUE(link.sendFrame(version));
        ASSERT_TRUE(link.readFrame());
        EXPECT_EQ(fx.count(race::kIdQueryState), 3u);
        EXPECT_EQ(fx.device().countFrames(race::kIdQueryState, SimRole::Agent), 3u);
        EXPECT_EQ(observed, 4u);
        const auto frames = fx.frames();
        ASSERT_EQ(frames.size(), std::min<size_t>(limit, 4));
        if (!frames.empty()) {
            EXPECT_EQ(frames.back().raw, version);  // the newest are kept
            EXPECT_EQ(frames.front().raw, query);
        }
        fx.device().clearFrames();
        EXPECT_EQ(fx.count(race::kIdQueryState), 0u);
    }
    // A device that no test fixture made (the tool's, the benchmark's) records nothing.
    std::string error;
    const auto plain = SimRegistry::instance().deviceFor("sim:headset?id=frame-record-off", &error);
    ASSERT_TRUE(plain) << error;
    SimRawLink link(plain->path());
    ASSERT_TRUE(link.sendFrame(query));
    ASSERT_TRUE(link.readFrame());
    EXPECT_TRUE(plain->frames().empty());
    EXPECT_EQ(plain->countFrames(race::kIdQueryState), 1u);
}
