#include "race/dual_fota_commands.h"

#include <gtest/gtest.h>

#include "race/race_test_helpers.h"

using racetest::answer;
using racetest::bytes;
using racetest::putLe32;

namespace {

constexpr uint8_t kInd = 0x5D;

// guard is declared before fs, so it is constructed before a test can change anything and
// destroyed after the test body is done. fs is a reference to the shared settings, so a write
// through it is what the commands see.
class DualCommandTest : public ::testing::Test {
  protected:
    racetest::FotaSettingsGuard guard;
    FotaSettings& fs = fotaSettings();
};

// The mode is set before the first command is constructed, because the commands take their
// recipient from the settings; DONGLE shows up as the leading 80. The 16-bit state 0x0201 goes out
// low byte first and is sent twice, as 01 02 01 02.
TEST_F(DualCommandTest, FramesFollowTheRecipientModeAndNeverRelay) {
    fs.recipientMode = RecipientMode::DONGLE;
    DualRaceWriteState write;
    write.mState = 0x0201;
    write.buildPayload();
    EXPECT_EQ(write.mRawPacket, bytes("80 15 5A 06 00 13 1C 01 02 01 02"));

    DualRaceFotaInquiry inquiry;
    inquiry.buildPayload();
    EXPECT_EQ(inquiry.mRawPacket, bytes("80 05 5A 03 00 14 1C 00"));

    auto state = makeDualRaceQueryState();
    state->buildPayload();
    EXPECT_EQ(state->mRawPacket, bytes("80 15 5A 02 00 12 1C"));

    DualRaceStartTransaction start;
    start.buildPayload();
    EXPECT_EQ(start.mRawPacket, bytes("80 15 5A 02 00 10 1C"));

    DualRaceCommit commit;
    commit.buildPayload();
    EXPECT_EQ(commit.mRawPacket, bytes("80 15 5A 02 00 11 1C"));
}

// The payload is two nine-byte records, each with storage type, length and address in that order.
// Length 4096 becomes 00 10 00 00 and address 0x00200000 becomes 00 00 20 00. The partner's length
// and address are not set here, and its record still goes out, filled with zeros.
TEST_F(DualCommandTest, EraseCarriesBothRecordsAgentFirst) {
    fs.recipientMode = RecipientMode::LOCAL;
    DualRaceDiffFlashPartitionErase erase;
    erase.mAgentStorageType = 0;
    erase.mAgentEraseAddr = 0x00200000;
    erase.mAgentEraseLength = 4096;
    erase.mPartnerStorageType = 0;
    erase.buildPayload();
    EXPECT_EQ(erase.mPayload, bytes("00 00 10 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(erase.mTimeoutMs, 9000u);
}

// Body of an erase answer: the status, then storage type, length and address for the agent and the
// same three for the partner. Just the addresses vary, so a refusal can be traced to them.
std::vector<uint8_t> eraseEcho(uint32_t agentAddress, uint32_t partnerAddress) {
    std::vector<uint8_t> body{0x00, 0x00};
    putLe32(body, 0x1000);
    putLe32(body, agentAddress);
    body.push_back(0x00);
    putLe32(body, 0x1000);
    putLe32(body, partnerAddress);
    return answer(kInd, 0x0432, body);
}

// One address is wrong at a time, so each comparison is proved by itself. The same command then
// accepts the right echo, which shows that a refused answer does not spoil a later one.
TEST_F(DualCommandTest, EraseAnswerMustEchoBothAddresses) {
    fs.recipientMode = RecipientMode::LOCAL;
    DualRaceDiffFlashPartitionErase erase;
    erase.mAgentEraseAddr = 0x00200000;
    erase.mPartnerEraseAddr = 0x00300000;
    EXPECT_FALSE(erase.respParser(eraseEcho(0x00201000, 0x00300000)));
    EXPECT_FALSE(erase.respParser(eraseEcho(0x00200000, 0x00301000)));
    EXPECT_EQ(erase.mErrorCode, 4u);
    EXPECT_TRUE(erase.respParser(eraseEcho(0x00200000, 0x00300000)));
    EXPECT_TRUE(erase.mResults.empty());

    DualRaceDiffFlashPartitionErase truncated;
    truncated.mAgentEraseAddr = 0x00200000;
    // The partner address is 0 on both sides, so nothing but the length can cause the refusal. The
    // byte is removed after answer() has built the frame, so the length field inside is not
    // adjusted to the cut.
    auto shortEcho = eraseEcho(0x00200000, 0);
    shortEcho.resize(shortEcho.size() - 1);
    EXPECT_FALSE(truncated.respParser(shortEcho));
    EXPECT_EQ(truncated.mErrorCode, 34u);
}

// After the status, 11 02 is the agent's 0x0211 and 10 02 the partner's 0x0210, and the result
// passes on the four bytes unswapped. The truncated frame has a length field of 6 that fits its
// size, so it is the missing last state byte that gets it refused.
TEST_F(DualCommandTest, QueryStateGivesAgentThenPartnerState) {
    fs.recipientMode = RecipientMode::LOCAL;
    auto state = makeDualRaceQueryState();
    ASSERT_TRUE(state->respParser(bytes("00 05 5D 07 00 12 1C 00 11 02 10 02")));
    ASSERT_EQ(state->mResults.size(), 1u);
    EXPECT_EQ(state->mResults[0]->mBytes, bytes("11 02 10 02"));

    auto truncated = makeDualRaceQueryState();
    EXPECT_FALSE(truncated->respParser(bytes("00 05 5D 06 00 12 1C 00 11 02 10")));
    EXPECT_EQ(truncated->mErrorCode, 34u);
}

// A bad status ends in the command's own code 28, so a caller can tell a failed commit from other
// refused answers.
TEST_F(DualCommandTest, CommitFailureIsCommitFailNotErrorStatus) {
    fs.recipientMode = RecipientMode::LOCAL;
    DualRaceCommit commit;
    EXPECT_FALSE(commit.respParser(answer(0x5B, 0x1C11, bytes("01"))));
    EXPECT_EQ(commit.mErrorCode, 28u);
    DualRaceCommit ok;
    EXPECT_TRUE(ok.respParser(answer(0x5B, 0x1C11, bytes("00"))));
}

// Builds a 20-byte body with type, address and length for each side. cut removes bytes from the
// end before answer() is called, so the frame is built from the shortened body and is consistent
// in itself.
std::vector<uint8_t> inquiryAnswer(uint8_t agentType, uint32_t agentAddress, uint32_t agentLength,
                                   uint32_t partnerLength, size_t cut = 0) {
    std::vector<uint8_t> body{0x00, 0x03, agentType};
    putLe32(body, agentAddress);
    putLe32(body, agentLength);
    body.push_back(0x00);
    putLe32(body, 0x00400000);
    putLe32(body, partnerLength);
    body.resize(body.size() - cut);
    return answer(kInd, 0x1C14, body);
}

// The recipient is set on the command itself, so the tests that use this helper do not depend on
// the recipient mode in the settings.
DualRaceFotaInquiry localInquiry() {
    DualRaceFotaInquiry c;
    c.mCmdRecipient = RecipientMode::LOCAL;
    return c;
}

TEST_F(DualCommandTest, InquiryStoresBothPartitions) {
    fs.agentImage =
        std::make_shared<FirmwareImage>("/nonexistent/zorvel/right.bin");  // counts as 0 bytes
    fs.partnerImage = std::make_shared<FirmwareImage>("/nonexistent/zorvel/left.bin");
    auto cmd = localInquiry();
    ASSERT_TRUE(cmd.respParser(inquiryAnswer(1, 0, 0x10000, 0x20000)));
    EXPECT_EQ(fs.agentPartitionAddress.load(), 0u);  // storage type 1 may sit at address 0
    EXPECT_EQ(fs.agentPartitionLength.load(), 0x10000u);
    EXPECT_EQ(fs.agentStorageType.load(), 1);
    EXPECT_EQ(fs.partnerStorageType.load(), 0);
    EXPECT_EQ(fs.partnerPartitionAddress.load(), 0x00400000u);
    EXPECT_EQ(fs.partnerPartitionLength.load(), 0x20000u);
}

// Storage type 0 at address 0 is refused with code 6 before anything is stored. The two preset
// values differ from those in the answer, so a stray write would show.
TEST_F(DualCommandTest, InquiryRefusesAgentAtAddressZeroAndLeavesSettings) {
    fs.agentPartitionAddress = 0x1234;
    fs.partnerPartitionLength = 0x5678;
    auto cmd = localInquiry();
    EXPECT_FALSE(cmd.respParser(inquiryAnswer(0, 0, 0x10000, 0x20000)));
    EXPECT_EQ(cmd.mErrorCode, 6u);
    EXPECT_EQ(fs.agentPartitionAddress.load(), 0x1234u);
    EXPECT_EQ(fs.partnerPartitionLength.load(), 0x5678u);
}

TEST_F(DualCommandTest, InquirySizeRuleForEachImage) {
    racetest::LogCapture logs;
    racetest::TempFile exact(std::vector<uint8_t>(61440, 0x11));
    racetest::TempFile oneMore(std::vector<uint8_t>(61441, 0x11));
    racetest::TempFile big(std::vector<uint8_t>(20000, 0x22));
    struct Case {
        std::string right, left;
        uint32_t partnerLength;
        bool accepted;
        const char* message;
        uint32_t errorCode = 22;
    };
    const Case cases[] = {
        {exact.path(), "", 0x10000, true, nullptr},
        {oneMore.path(), "", 0x10000, false, "Right Bin File Size is too large"},
        {exact.path(), big.path(), 0x4000, false, "Left Bin File Size is too large"},
        // A one-page partner partition holds no image (once: "no check").
        {exact.path(), big.path(), 0x1000, false,
         "Left partition unusable: partition shorter than two pages", 6},
    };
    for (const Case& c : cases) {
        fs.agentImage = std::make_shared<FirmwareImage>(c.right);
        fs.partnerImage = std::make_shared<FirmwareImage>(c.left);
        auto cmd = localInquiry();
        EXPECT_EQ(cmd.respParser(inquiryAnswer(0, 0x00200000, 0x10000, c.partnerLength)),
                  c.accepted)
            << c.right << " / " << c.left;
        if (!c.accepted) {
            EXPECT_EQ(cmd.mErrorCode, c.errorCode);
            EXPECT_FALSE(cmd.mCmdStatus);
            EXPECT_TRUE(logs.contains(c.message));
        }
        // The partitions are stored even when an image is refused.
        EXPECT_EQ(fs.partnerPartitionLength.load(), c.partnerLength);
    }
    EXPECT_TRUE(logs.contains("4k align rightBinFileSize=65536"));
}

// Both file sizes come first, then both rounded sizes, then the verdict.
TEST_F(DualCommandTest, InquiryLogsBothSizesBeforeEitherRoundedSize) {
    racetest::TempFile right(std::vector<uint8_t>(3, 0x11));
    racetest::TempFile left(std::vector<uint8_t>(5000, 0x22));
    fs.agentImage = std::make_shared<FirmwareImage>(right.path());
    fs.partnerImage = std::make_shared<FirmwareImage>(left.path());
    racetest::LogCapture logs;
    auto cmd = localInquiry();
    EXPECT_FALSE(cmd.respParser(inquiryAnswer(0, 0x00200000, 0x10000, 0x2000)));
    std::vector<std::string> sizes;
    for (const std::string& line : logs.all())
        if (line.find("BinFileSize") != std::string::npos ||
            line.find("too large") != std::string::npos)
            sizes.push_back(line);
    EXPECT_EQ(sizes, (std::vector<std::string>{"INQUIRY_FOTA: rightBinFileSize=3",
                                               "INQUIRY_FOTA: leftBinFileSize=5000",
                                               "INQUIRY_FOTA: 4k align rightBinFileSize=4096",
                                               "INQUIRY_FOTA: 4k align leftBinFileSize=8192",
                                               "INQUIRY_FOTA: Left Bin File Size is too large"}));
}

// Cutting one byte leaves the partner length incomplete. The preset 0x5678 must survive, which
// shows that the length is checked before the partner length is written.
TEST_F(DualCommandTest, InquiryShortAnswerIsRejectedBeforeAnySetting) {
    fs.partnerPartitionLength = 0x5678;
    auto cmd = localInquiry();
    EXPECT_FALSE(cmd.respParser(inquiryAnswer(0, 0x00200000, 0x10000, 0x20000, 1)));
    EXPECT_EQ(cmd.mErrorCode, 34u);
    EXPECT_EQ(fs.partnerPartitionLength.load(), 0x5678u);
}

}  // namespace
