#include "race/base_race_packet.h"

#include <gtest/gtest.h>

#include "race/race_context.h"
#include "race/race_test_helpers.h"
#include "race/race_wire.h"
#include "sdk/zorvel_sdk.h"

using racetest::bytes;

namespace {

// One command and the exact frame expected for it. A plain frame is the recipient byte, 05
// combined with the channel flag, the type, a two-byte length, the id and the payload, with length
// and id low byte first.
struct FrameCase {
    const char* name;
    uint32_t recipient;
    uint16_t id;
    uint8_t channelFlag;
    uint8_t raceType;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame;
};

class FramingTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramingTest, FrameIsByteExact) {
    ZorvelSDK* sdk = ZorvelSDK::getInstance();
    sdk->facts().relayDstType = 0x05;
    sdk->facts().relayDstId = 0x02;
    const FrameCase& c = GetParam();
    BaseRacePacket p;
    p.mCmdRecipient = c.recipient;
    p.mRaceCmdId = c.id;
    p.mChannelFlag = c.channelFlag;
    p.mRaceType = c.raceType;
    p.mPayload = c.payload;
    EXPECT_EQ(p.genRawRacePacket(), c.frame);
    EXPECT_EQ(p.mRawPacket, c.frame);
}

// The length counts the id and what follows it: one payload byte gives 03 00. A relay header
// counts its id, the two destination bytes and the whole inner frame, so a 6-byte inner frame
// gives 2 + 2 + 6 = 0A 00. The channel flag 0x10 turns 05 into 15, in the relay header as well as
// the inner frame. Id 0x1104 gives one fixed frame, whatever the recipient, type, flag or payload.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramingTest,
    ::testing::Values(
        FrameCase{"LocalWithPayload",
                  RecipientMode::LOCAL,
                  0x0C01,
                  0,
                  0x5A,
                  {0xAA},
                  bytes("00 05 5A 03 00 01 0C AA")},
        FrameCase{"EmptyPayloadHasLengthTwo",
                  RecipientMode::LOCAL,
                  0x0C01,
                  0,
                  0x5A,
                  {},
                  bytes("00 05 5A 02 00 01 0C")},
        FrameCase{"DongleWithChannelFlag",
                  RecipientMode::DONGLE,
                  0x1C04,
                  0x10,
                  0x5A,
                  {},
                  bytes("80 15 5A 02 00 04 1C")},
        FrameCase{"DongleRelay",
                  RecipientMode::DONGLE_RELAY,
                  0x0C01,
                  0,
                  0x5A,
                  {},
                  bytes("80 05 5A 0A 00 01 0D 05 02 05 5A 02 00 01 0C")},
        // The relay header always carries 0x5A; the inner frame keeps the packet's own type.
        FrameCase{"LocalRelayKeepsInnerType",
                  RecipientMode::LOCAL_RELAY,
                  0x0C01,
                  0x10,
                  0x5D,
                  {0x01},
                  bytes("00 15 5A 0B 00 01 0D 05 02 15 5D 03 00 01 0C 01")},
        FrameCase{"UnknownRecipientHasNoRecipientByte",
                  7,
                  0x0C01,
                  0,
                  0x5A,
                  {},
                  bytes("05 5A 02 00 01 0C")},
        FrameCase{"FactoryResetLocal",
                  RecipientMode::LOCAL,
                  0x1104,
                  0x10,
                  0x5D,
                  {0x00},
                  bytes("40 62 01 00 01 00")},
        FrameCase{"FactoryResetDongle",
                  RecipientMode::DONGLE,
                  0x1104,
                  0,
                  0x5A,
                  {},
                  bytes("40 62 01 00 01 00")},
        FrameCase{"FactoryResetLocalRelay",
                  RecipientMode::LOCAL_RELAY,
                  0x1104,
                  0,
                  0x5A,
                  {0x01},
                  bytes("40 62 01 00 01 00")},
        FrameCase{"FactoryResetDongleRelay",
                  RecipientMode::DONGLE_RELAY,
                  0x1104,
                  0,
                  0x5A,
                  {},
                  bytes("40 62 01 00 01 00")}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

struct ParseCase {
    const char* name;
    // Chooses the update check of BaseFotaRacePacket instead of the plain query check.
    bool fota;
    uint32_t recipient;
    std::vector<uint8_t> packet;
    bool accepted;
    uint32_t errorCode;
    // Follows the status byte rather than the overall result: an answer with status 0 but the
    // wrong id is rejected and still leaves this true.
    bool cmdStatus;
};

class RespParserTest : public ::testing::TestWithParam<ParseCase> {
  protected:
    racetest::FotaSettingsGuard guard;
};

TEST_P(RespParserTest, OutcomeAndErrorCode) {
    const ParseCase& c = GetParam();
    fotaSettings().dfuMode = 1;  // Active: the busy bit plays no part here
    BaseRacePacket plain;
    BaseFotaRacePacket update;
    // The test calls through the base type, yet the check of the chosen class runs.
    BaseRacePacket& p = c.fota ? static_cast<BaseRacePacket&>(update) : plain;
    p.mCmdRecipient = c.recipient;
    p.mRaceCmdId = 0x0C01;
    EXPECT_EQ(p.respParser(c.packet), c.accepted);
    EXPECT_EQ(p.mErrorCode, c.errorCode);
    EXPECT_EQ(p.mCmdStatus, c.cmdStatus);
}

// Acceptance does not reset the code, so it reads 4 after a good answer too; only the return value
// tells acceptance from an answer rejected without a code.
constexpr uint32_t kUnchanged = 4;  // RESPONSE_TIMEOUT, the initial code

// Codes expected here: 34 for too short, 32 for a wrong type, 3 for a nonzero status and 33 for a
// wrong id. An empty packet, a wrong recipient byte or a wrong relay id is refused with the code
// left alone. Lengths are judged without the recipient byte: 00 05 5B 02 00 01 0C leaves six
// bytes, one short of the status. A relayed answer needs type 5D outside and 5B inside.
INSTANTIATE_TEST_SUITE_P(
    Checks, RespParserTest,
    ::testing::Values(
        ParseCase{"Accepted", false, RecipientMode::LOCAL, bytes("00 05 5B 03 00 01 0C 00"), true,
                  kUnchanged, true},
        ParseCase{"SixBytesTooShort", false, RecipientMode::LOCAL, bytes("00 05 5B 02 00 01 0C"),
                  false, 34, false},
        ParseCase{"EmptyPacket", true, RecipientMode::LOCAL, {}, false, kUnchanged, false},
        ParseCase{"OnlyRecipientByte", true, RecipientMode::LOCAL, bytes("00"), false, 34, false},
        ParseCase{"WrongType", false, RecipientMode::LOCAL, bytes("00 05 5D 03 00 01 0C 00"), false,
                  32, false},
        ParseCase{"StatusNotZero", true, RecipientMode::LOCAL, bytes("00 05 5B 03 00 01 0C 01"),
                  false, 3, false},
        ParseCase{"WrongIdKeepsCmdStatus", true, RecipientMode::LOCAL,
                  bytes("00 05 5B 03 00 02 0C 00"), false, 33, true},
        ParseCase{"LocalRecipientMismatch", false, RecipientMode::LOCAL,
                  bytes("80 05 5B 03 00 01 0C 00"), false, kUnchanged, false},
        ParseCase{"DongleRecipientMismatch", true, RecipientMode::DONGLE,
                  bytes("00 05 5B 03 00 01 0C 00"), false, kUnchanged, false},
        ParseCase{"DongleAccepted", true, RecipientMode::DONGLE, bytes("80 15 5B 03 00 01 0C 00"),
                  true, kUnchanged, true},
        ParseCase{"NoRecipientModeExpectsNoRecipientByte", false, 7, bytes("05 5B 03 00 01 0C 00"),
                  true, kUnchanged, true},
        ParseCase{"RelayTooShort", true, RecipientMode::LOCAL_RELAY,
                  bytes("00 05 5D 0B 00 01 0D 05"), false, 34, false},
        ParseCase{"RelayTypeNotIndication", true, RecipientMode::LOCAL_RELAY,
                  bytes("00 05 5B 0B 00 01 0D 05 02 05 5B 03 00 01 0C 00"), false, 32, false},
        ParseCase{"RelayIdMismatchLeavesCode", true, RecipientMode::DONGLE_RELAY,
                  bytes("80 05 5D 0B 00 02 0D 05 02 05 5B 03 00 01 0C 00"), false, kUnchanged,
                  false},
        ParseCase{"RelayAccepted", true, RecipientMode::DONGLE_RELAY,
                  bytes("80 05 5D 0B 00 01 0D 05 02 05 5B 03 00 01 0C 00"), true, kUnchanged, true},
        ParseCase{"RelayInnerTooShort", true, RecipientMode::LOCAL_RELAY,
                  bytes("00 05 5D 0A 00 01 0D 05 02 05 5B 02 00 01"), false, 34, false},
        ParseCase{"FactoryResetAnswerAcceptedByQueryCheck", false, RecipientMode::DONGLE,
                  bytes("07 40 62 00 00 EC AC"), true, kUnchanged, true},
        ParseCase{"FactoryResetAnswerNotAcceptedByUpdateCheck", true, RecipientMode::LOCAL,
                  bytes("00 40 62 00 00 EC AC 00"), false, 32, false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(RespParser, AcceptedFrameDropsRecipientAndRelayWrapping) {
    BaseFotaRacePacket p;
    p.mCmdRecipient = RecipientMode::LOCAL_RELAY;
    p.mRaceCmdId = 0x0C01;
    ASSERT_TRUE(p.respParser(bytes("00 05 5D 0B 00 01 0D 05 02 05 5B 03 00 01 0C 00")));
    // Of the 16 bytes received, the recipient byte and the 8-byte relay header are dropped,
    // leaving the 7-byte inner frame.
    EXPECT_EQ(p.mRespPacket, bytes("05 5B 03 00 01 0C 00"));
    EXPECT_EQ(p.mRespRaceId, 0x0C01);
}

TEST(RespParser, IdMismatchLogShowsIdsInWireOrder) {
    racetest::LogCapture logs;
    BaseFotaRacePacket p;
    p.mName = "Probe";
    p.mRaceCmdId = 0x0D01;
    EXPECT_FALSE(p.respParser(bytes("00 05 5B 03 00 02 0C 00")));
    // The id is stored even though the answer is refused: bytes 02 0C become 0x0C02, which the log
    // then shows as 0x020C.
    EXPECT_EQ(p.mRespRaceId, 0x0C02);
    EXPECT_TRUE(logs.contains("Probe: RespRaceId=0x020C, RaceCmdId=0x010D"));
}

class BusyBitTest : public ::testing::Test {
  protected:
    racetest::FotaSettingsGuard guard;
    // Parses an otherwise valid answer with the given status. The status is the last byte of the
    // packet, and index 6 of the kept frame once the recipient byte is gone.
    static bool answer(BaseRacePacket& p, uint8_t status) {
        p.mRaceCmdId = 0x0C01;
        return p.respParser({0x00, 0x05, 0x5B, 0x03, 0x00, 0x01, 0x0C, status});
    }
};

TEST_F(BusyBitTest, AdaptiveSwitchesToBackgroundAndBack) {
    FotaSettings& fs = fotaSettings();
    // Mode 0 is adaptive: the answers move effectiveDfuMode between 1 (active) and 2 (background).
    fs.dfuMode = 0;
    fs.effectiveDfuMode = 1;
    BaseFotaRacePacket busy;
    // 0x80 is the busy bit alone; with it taken out the status is 0, so the answer is accepted.
    EXPECT_TRUE(answer(busy, 0x80));
    EXPECT_EQ(fs.effectiveDfuMode.load(), 2);
    EXPECT_EQ(busy.mRespPacket[6], 0x00);  // the bit is cleared in the kept frame

    BaseFotaRacePacket idle;
    EXPECT_TRUE(answer(idle, 0x00));
    EXPECT_EQ(fs.effectiveDfuMode.load(), 1);
}

TEST_F(BusyBitTest, AdaptiveBusyWithFailureStillFails) {
    FotaSettings& fs = fotaSettings();
    fs.dfuMode = 0;
    fs.effectiveDfuMode = 1;
    BaseFotaRacePacket p;
    // 0x81 is busy plus failure 0x01: the bit still switches the pacing to 2, and the remaining 1
    // fails the command with code 3.
    EXPECT_FALSE(answer(p, 0x81));
    EXPECT_EQ(p.mErrorCode, 3u);
    EXPECT_EQ(fs.effectiveDfuMode.load(), 2);
}

TEST_F(BusyBitTest, ActiveAndBackgroundTreatBusyBitAsFailure) {
    FotaSettings& fs = fotaSettings();
    for (int mode : {1, 2}) {
        fs.dfuMode = mode;
        // Reset on each pass, so the check below shows that this answer changed nothing.
        fs.effectiveDfuMode = 1;
        BaseFotaRacePacket p;
        // Outside adaptive mode the bit is not taken out, so 0x80 counts as a nonzero status.
        EXPECT_FALSE(answer(p, 0x80)) << "mode " << mode;
        EXPECT_EQ(p.mErrorCode, 3u);
        EXPECT_EQ(fs.effectiveDfuMode.load(), 1);
    }
}

TEST_F(BusyBitTest, QueryCheckIgnoresBusyBitMeaning) {
    FotaSettings& fs = fotaSettings();
    fs.dfuMode = 0;
    fs.effectiveDfuMode = 1;
    // The plain packet does not interpret the bit even in adaptive mode, so the same 0x80 that an
    // update command accepts is a failure here.
    BaseRacePacket p;
    EXPECT_FALSE(answer(p, 0x80));
    EXPECT_EQ(p.mErrorCode, 3u);
    EXPECT_EQ(fs.effectiveDfuMode.load(), 1);
}

// A command given its own context reads and reports through it alone: the process-wide
// settings neither steer nor record anything.
TEST_F(BusyBitTest, OwnContextGetsTheHintAndTheSettingsStayUntouched) {
    struct Owner : RaceContext {
        bool adaptivePacing() const override { return true; }
        void onPacingHint(const BaseRacePacket&, bool busy) const override {
            hints.push_back(busy);
        }
        uint8_t relayDstType() const override { return 0x05; }
        uint8_t relayDstId() const override { return 0x02; }
        // Mutable because onPacingHint() is const and still has to record.
        mutable std::vector<bool> hints;
    } owner;
    FotaSettings& fs = fotaSettings();
    fs.dfuMode = 1;  // not adaptive: only the command's own context may make it so
    fs.effectiveDfuMode = 1;

    BaseFotaRacePacket busy, idle;
    // The packets are declared after owner and so are destroyed first; the context outlives them.
    busy.mContext = idle.mContext = &owner;
    EXPECT_TRUE(answer(busy, 0x80));
    EXPECT_TRUE(answer(idle, 0x00));
    // Each accepted answer reports a hint, the idle one too, which is how pacing can return to
    // normal.
    EXPECT_EQ(owner.hints, (std::vector<bool>{true, false}));
    EXPECT_EQ(fs.effectiveDfuMode.load(), 1);

    BaseRacePacket relayed;
    relayed.mContext = &owner;
    relayed.mCmdRecipient = RecipientMode::LOCAL_RELAY;
    relayed.mRaceCmdId = 0x1C1B;
    // The relay header takes 05 02 from the owner's relayDstType() and relayDstId(), and the inner
    // id 0x1C1B goes out as 1B 1C.
    EXPECT_EQ(relayed.genRawRacePacket(), bytes("00 05 5A 0A 00 01 0D 05 02 05 5A 02 00 1B 1C"));
}

}  // namespace
