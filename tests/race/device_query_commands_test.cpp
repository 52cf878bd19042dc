/*
 * Checks the query commands at both ends: the bytes they send and what they make of an answer. The
 * frame table passes a command through framed(), which sets the recipient and builds the payload,
 * and compares the raw packet byte for byte. The answer tests feed respParser() a hand-made frame
 * and then look at its return value, mErrorCode and mResults. After the id, an answer usually has
 * a status byte and then the command's fields, though some commands use the status position for
 * data. A last table cuts answers short and expects code 34.
 */
#include "race/device_query_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "race/race_test_helpers.h"

using racetest::answer;
using racetest::bytes;

namespace {

// EXPECT is used because gtest's ASSERT macros need a function that returns void. When there is no
// result the caller gets an empty vector instead of an out-of-range access, and the size
// expectation has already recorded the failure, so a missing result still differs from one that
// holds no bytes.
std::vector<uint8_t> onlyResult(const BaseRacePacket& p) {
    EXPECT_EQ(p.mResults.size(), 1u);
    return p.mResults.empty() ? std::vector<uint8_t>{} : p.mResults[0]->mBytes;
}

// make is a factory so that the command is created while the test runs, not when the table is
// filled. gtest uses name as the test suffix, so it must be unique in its table and hold just
// letters, digits or underscores.
struct FrameCase {
    const char* name;
    std::function<std::shared_ptr<BaseRacePacket>()> make;
    std::vector<uint8_t> frame;
};

class QueryFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(QueryFrameTest, FrameIsByteExact) {
    EXPECT_EQ(GetParam().make()->mRawPacket, GetParam().frame);
}

// The recipient must be set before buildPayload(), because it decides the first byte of an
// ordinary frame: LOCAL gives 00 and DONGLE gives 80.
template <class Cmd>
std::shared_ptr<BaseRacePacket> framed(std::shared_ptr<Cmd> cmd, uint32_t recipient) {
    cmd->mCmdRecipient = recipient;
    cmd->buildPayload();
    return cmd;
}

// In the first row 5A is the type, 06 00 the length, 0C 0A the id 0x0A0C and B0 F2 the key 0xF2B0.
// The length is low byte first and counts the id plus the payload, here 2 + 4. The factory reset
// row uses DONGLE on purpose: its frame does not start with 80, so the recipient has no effect on
// it.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, QueryFrameTest,
    ::testing::Values(
        FrameCase{"DeviceType",
                  [] { return framed(std::make_shared<GetDeviceTypeCmd>(), RecipientMode::LOCAL); },
                  bytes("00 05 5A 06 00 0C 0A B0 F2 E8 03")},
        FrameCase{"ReadNvProductName",
                  [] {
                      // The key has to be in place before framed() builds the packet; 0x1002 goes
                      // out low byte first as 02 10.
                      auto c = std::make_shared<RaceReadNV>();
                      c->mNvKeyId = 0x1002;
                      return framed(c, RecipientMode::LOCAL);
                  },
                  bytes("00 05 5A 06 00 0C 0A 02 10 E8 03")},
        FrameCase{
            "Sidetone",
            [] { return framed(std::make_shared<GetSidetoneLevelCmd>(), RecipientMode::LOCAL); },
            bytes("00 05 5A 04 00 83 2C 06 00")},
        FrameCase{"PartnerBatteryThroughDongle",
                  [] { return framed(makeGetBatteryInfoCmd(1), RecipientMode::DONGLE); },
                  bytes("80 05 5A 03 00 D6 0C 01")},
        FrameCase{
            "AgentChannel",
            [] { return framed(std::make_shared<GetAgentChannelCmd>(), RecipientMode::LOCAL); },
            bytes("00 05 5A 02 00 D4 0C")},
        FrameCase{"AvailableDestinations",
                  [] { return framed(makeGetAvaDstCmd(), RecipientMode::DONGLE); },
                  bytes("80 05 5A 02 00 00 0D")},
        FrameCase{"MmiState",
                  [] { return framed(std::make_shared<RaceGetMmiState>(), RecipientMode::LOCAL); },
                  bytes("00 05 5A 02 00 80 2C")},
        FrameCase{"UpdateBattery",
                  [] { return framed(makeRaceGetBattery(), RecipientMode::LOCAL); },
                  bytes("00 05 5A 03 00 D6 0C 00")},
        FrameCase{"Version",
                  [] { return framed(makeRaceGetAgentClientVersion(), RecipientMode::LOCAL); },
                  bytes("00 05 5A 03 00 07 1C 00")},
        FrameCase{"FactoryResetIsFixedInDongleMode",
                  [] { return framed(std::make_shared<FactoryReset>(), RecipientMode::DONGLE); },
                  bytes("40 62 01 00 01 00")}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// After the status come the key, a two-byte length (02 00 is 2) and the value. The result holds
// the value without that head.
TEST(NvRead, ValueBytesBecomeTheResult) {
    GetDeviceTypeCmd cmd;
    ASSERT_TRUE(cmd.respParser(answer(0x5B, 0x0A0C, bytes("00 B0 F2 02 00 01 07"))));
    EXPECT_EQ(onlyResult(cmd), bytes("01 07"));
}

// A declared length of 0 succeeds but adds no entry, so success alone does not prove that
// mResults[0] exists.
TEST(NvRead, ZeroLengthIsAcceptedWithoutResult) {
    GetDeviceTypeCmd cmd;
    EXPECT_TRUE(cmd.respParser(answer(0x5B, 0x0A0C, bytes("00 B0 F2 00 00"))));
    EXPECT_TRUE(cmd.mResults.empty());
}

TEST(NvRead, OtherKeyIsRejected) {
    racetest::LogCapture logs;
    GetDeviceTypeCmd cmd;
    EXPECT_FALSE(cmd.respParser(answer(0x5B, 0x0A0C, bytes("00 02 10 01 00 01"))));
    EXPECT_TRUE(logs.contains("check nv id fail!"));
    EXPECT_EQ(cmd.mErrorCode, 4u);
    EXPECT_TRUE(cmd.mResults.empty());
}

// The minimum of 11 is counted after the leading byte: six header bytes, then status, key and
// length (6 + 1 + 2 + 2). This answer has 13 and passes it, so the refusal comes from the declared
// value length, 0x40 or 64, against two bytes present.
TEST(NvRead, ValueLengthBeyondFrameIsRejected) {
    RaceReadNV cmd;
    cmd.mNvKeyId = 0x1002;
    cmd.mMinRespLength = 11;
    EXPECT_FALSE(cmd.respParser(answer(0x5B, 0x0A0C, bytes("00 02 10 40 00 41 42"))));
    EXPECT_EQ(cmd.mErrorCode, 34u);
    EXPECT_TRUE(cmd.mResults.empty());
}

TEST(NvRead, ProductNameReadSkipsStatus) {
    RaceReadNV cmd;
    cmd.mNvKeyId = 0x1002;
    cmd.mMinRespLength = 11;
    // The status in this answer is 05, which the flag lets through; key and length are still read
    // from their usual places.
    cmd.mSkipStatusCheck = true;
    ASSERT_TRUE(cmd.respParser(answer(0x5B, 0x0A0C, bytes("05 02 10 03 00 41 42 43"))));
    EXPECT_EQ(onlyResult(cmd), bytes("41 42 43"));
}

// The return code is the last two bytes, EC AC, or 0xACEC low byte first. The result keeps them in
// wire order.
TEST(FactoryResetAnswer, ReturnCodeMustBeAcec) {
    racetest::LogCapture logs;
    FactoryReset ok;
    ASSERT_TRUE(ok.respParser(bytes("07 40 62 00 00 EC AC")));
    EXPECT_EQ(onlyResult(ok), bytes("EC AC"));

    FactoryReset bad;
    EXPECT_FALSE(bad.respParser(bytes("07 40 62 00 00 00 00")));
    EXPECT_TRUE(logs.contains("check FACTORY RESET return code fail!"));
}

// The base check's own code is replaced, so a wrong type can no longer be recognised from
// mErrorCode.
TEST(FactoryResetAnswer, AnyFailedBaseCheckRecordsErrorStatus) {
    FactoryReset cmd;
    cmd.mCmdRecipient = RecipientMode::LOCAL;
    EXPECT_FALSE(cmd.respParser(answer(0x5D, 0x1104, bytes("00"))));  // wrong type: 32 -> 3
    EXPECT_EQ(cmd.mErrorCode, 3u);
}

// An answer that ends right after the id is an empty list. It yields one result without bytes,
// unlike a zero-length NV value, which yields no result.
TEST(GetAvaDst, DestinationListFromIndexSix) {
    auto cmd = makeGetAvaDstCmd();
    ASSERT_TRUE(cmd->respParser(bytes("00 05 5B 02 00 00 0D")));
    EXPECT_TRUE(onlyResult(*cmd).empty());

    // The status position is not examined: a non-zero first list byte passes.
    auto two = makeGetAvaDstCmd();
    ASSERT_TRUE(two->respParser(answer(0x5B, 0x0D00, bytes("05 02 01 00"))));
    EXPECT_EQ(onlyResult(*two), bytes("05 02 01 00"));
}

// List entries are two bytes wide, so three bytes hold one whole entry and the 09 is dropped
// without an error.
TEST(GetAvaDst, OddTrailingByteIsIgnored) {
    auto cmd = makeGetAvaDstCmd();
    ASSERT_TRUE(cmd->respParser(answer(0x5B, 0x0D00, bytes("05 02 09"))));
    EXPECT_EQ(onlyResult(*cmd), bytes("05 02"));
}

TEST(MmiState, StateSitsInStatusPosition) {
    RaceGetMmiState cmd;
    ASSERT_TRUE(cmd.respParser(answer(0x5B, 0x2C80, bytes("03"))));
    EXPECT_EQ(onlyResult(cmd), bytes("03"));
}

// 0x31 is 49 and fails against 50, while 0x32 is exactly 50 and passes, so the comparison includes
// the threshold.
TEST(UpdateBattery, LevelMustReachThreshold) {
    racetest::FotaSettingsGuard guard;
    fotaSettings().batteryLevelThrd = 50;
    auto low = makeRaceGetBattery();
    EXPECT_FALSE(low->respParser(answer(0x5D, 0x0CD6, bytes("00 00 31"))));
    EXPECT_EQ(low->mErrorCode, 5u);
    EXPECT_FALSE(low->mCmdStatus);
    EXPECT_TRUE(low->mResults.empty());

    auto enough = makeRaceGetBattery();
    ASSERT_TRUE(enough->respParser(answer(0x5D, 0x0CD6, bytes("00 00 32"))));
    EXPECT_EQ(onlyResult(*enough), bytes("32"));
}

TEST(Version, ZeroLengthIsRejected) {
    racetest::LogCapture logs;
    auto cmd = makeRaceGetAgentClientVersion();
    EXPECT_FALSE(cmd->respParser(answer(0x5D, 0x1C07, bytes("00 00 00"))));
    EXPECT_TRUE(logs.contains("version length = 0"));
    EXPECT_EQ(cmd->mErrorCode, 4u);
}

TEST(Version, VersionBytesBecomeTheResult) {
    auto cmd = makeRaceGetAgentClientVersion();
    ASSERT_TRUE(cmd->respParser(answer(0x5D, 0x1C07, bytes("00 00 03 31 2E 32"))));
    EXPECT_EQ(onlyResult(*cmd), bytes("31 2E 32"));
}

// The role is the byte after the status. It must equal the one given to the factory, or the level
// could be credited to the wrong side.
TEST(BatteryInfo, RoleMustMatch) {
    racetest::LogCapture logs;
    auto partner = makeGetBatteryInfoCmd(1);
    EXPECT_FALSE(partner->respParser(answer(0x5D, 0x0CD6, bytes("00 00 40"))));
    EXPECT_TRUE(logs.contains("check role fail!"));

    auto again = makeGetBatteryInfoCmd(1);
    ASSERT_TRUE(again->respParser(answer(0x5D, 0x0CD6, bytes("00 01 40"))));
    EXPECT_EQ(onlyResult(*again), bytes("40"));
}

// The module id is two bytes, 06 00 for 6, and the level behind it is returned in wire order.
TEST(Sidetone, ModuleIdMustMatch) {
    racetest::LogCapture logs;
    GetSidetoneLevelCmd other;
    EXPECT_FALSE(other.respParser(answer(0x5B, 0x2C83, bytes("00 07 00 34 12"))));
    EXPECT_TRUE(logs.contains("check module id fail!"));

    GetSidetoneLevelCmd cmd;
    ASSERT_TRUE(cmd.respParser(answer(0x5B, 0x2C83, bytes("00 06 00 34 12"))));
    EXPECT_EQ(onlyResult(cmd), bytes("34 12"));
}

// Counted after the leading byte, 05 5B 03 00 D4 0C 00 is seven bytes: the frame ends at a good
// status with no channel behind it.
TEST(AgentChannel, SevenByteAnswerFailsLengthCheck) {
    GetAgentChannelCmd cmd;
    EXPECT_FALSE(cmd.respParser(answer(0x5B, 0x0CD4, bytes("00"))));
    EXPECT_EQ(cmd.mErrorCode, 34u);

    GetAgentChannelCmd ok;
    ASSERT_TRUE(ok.respParser(answer(0x5B, 0x0CD4, bytes("00 01"))));
    EXPECT_EQ(onlyResult(ok), bytes("01"));
}

// Answers that pass the common check but end before the fields a command reads.
struct ShortCase {
    const char* name;
    std::function<std::shared_ptr<BaseRacePacket>()> make;
    std::vector<uint8_t> packet;
};

class ShortQueryAnswerTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortQueryAnswerTest, RejectedWithLengthCode) {
    auto cmd = GetParam().make();
    EXPECT_FALSE(cmd->respParser(GetParam().packet));
    EXPECT_EQ(cmd->mErrorCode, 34u);
    EXPECT_TRUE(cmd->mResults.empty());
}

// Each packet stops inside the fields its command needs. VersionBytesMissing, for example,
// declares five version bytes and brings two, so the count byte itself is present and the check
// against the frame's end must catch it.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, ShortQueryAnswerTest,
    ::testing::Values(
        ShortCase{"BatteryWithoutLevel", [] { return makeRaceGetBattery(); },
                  answer(0x5D, 0x0CD6, bytes("00 00"))},
        ShortCase{"VersionWithoutLength", [] { return makeRaceGetAgentClientVersion(); },
                  answer(0x5D, 0x1C07, bytes("00 00"))},
        ShortCase{"VersionBytesMissing", [] { return makeRaceGetAgentClientVersion(); },
                  answer(0x5D, 0x1C07, bytes("00 00 05 31 32"))},
        ShortCase{"FactoryResetWithoutReturnCode", [] { return std::make_shared<FactoryReset>(); },
                  bytes("07 40 62 00 00 EC")},
        ShortCase{"ReadNvWithDefaultMinimum", [] { return std::make_shared<RaceReadNV>(); },
                  answer(0x5B, 0x0A0C, bytes("00 00"))}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

}  // namespace
