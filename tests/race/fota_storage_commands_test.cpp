#include "race/fota_storage_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "fota/single_fota_tasks.h"
#include "race/race_test_helpers.h"
#include "race/race_wire.h"

using racetest::answer;
using racetest::bytes;
using racetest::concat;
using racetest::putLe32;

namespace {

// Third byte of an answer frame. The two are not interchangeable: the MCU state command, for one,
// accepts kResp and refuses kInd for the same id.
constexpr uint8_t kInd = 0x5D;
constexpr uint8_t kResp = 0x5B;

class StorageCommandTest : public ::testing::Test {
  protected:
    racetest::FotaSettingsGuard guard;
    FotaSettings& fs = fotaSettings();
};

// build is stored and not run when the table is filled. That delay matters, because the commands
// read the shared settings in their constructors and the test body sets those first.
struct FrameCase {
    const char* name;
    std::function<std::vector<uint8_t>()> build;  // returns the raw frame
    std::vector<uint8_t> frame;
};

// A separate fixture from StorageCommandTest, so it needs its own guard around the settings that
// the test body changes for each row.
class StorageFrameTest : public ::testing::TestWithParam<FrameCase> {
  protected:
    racetest::FotaSettingsGuard guard;
};

// The settings must be written before build() constructs the command. The two storage types differ
// so that the integrity frames reveal which was picked: the agent row ends in 01 and the partner
// row in 02.
TEST_P(StorageFrameTest, FrameIsByteExact) {
    FotaSettings& fs = fotaSettings();
    fs.recipientMode = RecipientMode::DONGLE;  // taken by every constructor
    fs.dfuMode = 2;
    fs.agentStorageType = 0x01;
    fs.partnerStorageType = 0x02;
    EXPECT_EQ(GetParam().build(), GetParam().frame);
}

// The callback runs between construction and buildPayload(), so it can override what the
// constructor took from the settings and still reach the frame. Rows without a callback pass an
// empty std::function, and calling that would throw, hence the test before the call.
template <class Cmd>
std::vector<uint8_t> frameOf(const std::function<void(Cmd&)>& set = {}) {
    Cmd cmd;
    if (set) set(cmd);
    cmd.buildPayload();
    return cmd.mRawPacket;
}

// mRecipient is not coded alike in all commands. With the value 1, start and cancel send 03, while
// ping and integrity send 01 01, followed in the integrity frame by the partner's storage type.
// The second frame byte differs too: inquiry, start transaction and the MCU commands carry 05
// where the others carry 15.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, StorageFrameTest,
    ::testing::Values(
        FrameCase{"InquiryKeepsPlainHeader", [] { return frameOf<RaceFotaInquiry>(); },
                  bytes("80 05 5A 03 00 00 1C 00")},
        FrameCase{"StartTransactionKeepsPlainHeader",
                  [] { return frameOf<RaceStartTransaction>(); }, bytes("80 05 5A 02 00 0A 1C")},
        FrameCase{"WriteState",
                  [] { return frameOf<RaceWriteState>([](auto& c) { c.mState = 0x0211; }); },
                  bytes("80 15 5A 04 00 06 1C 11 02")},
        FrameCase{"QueryState", [] { return frameOf<RaceFotaQueryState>(); },
                  bytes("80 15 5A 02 00 04 1C")},
        FrameCase{"CommitAgent", [] { return frameOf<RaceCommit>(); },
                  bytes("80 15 5A 03 00 02 1C 00")},
        FrameCase{"StartCarriesDfuMode", [] { return frameOf<RaceFotaStart>(); },
                  bytes("80 15 5A 04 00 08 1C 01 02")},
        FrameCase{"StartForPair",
                  [] { return frameOf<RaceFotaStart>([](auto& c) { c.mRecipient = 1; }); },
                  bytes("80 15 5A 04 00 08 1C 03 02")},
        FrameCase{"CancelPartner",
                  [] {
                      return frameOf<RaceCancel>([](auto& c) {
                          c.mRecipient = 1;
                          c.mReason = 0x100;  // only the low byte goes out
                      });
                  },
                  bytes("80 15 5A 04 00 03 1C 03 00")},
        FrameCase{"PingPartner",
                  [] { return frameOf<RaceFotaPing>([](auto& c) { c.mRecipient = 1; }); },
                  bytes("80 15 5A 04 00 1B 1C 01 01")},
        FrameCase{"IntegrityAgentStorageType", [] { return frameOf<RaceCheckIntegrity>(); },
                  bytes("80 15 5A 05 00 01 1C 01 00 01")},
        FrameCase{"IntegrityPartnerStorageType",
                  [] { return frameOf<RaceCheckIntegrity>([](auto& c) { c.mRecipient = 1; }); },
                  bytes("80 15 5A 05 00 01 1C 01 01 02")},
        FrameCase{"StopIsLocalResponse", [] { return frameOf<RaceStop>(); },
                  bytes("00 15 5B 03 00 03 1C 00")},
        FrameCase{"StopIndEchoesRequest",
                  [] {
                      // The settings say DONGLE, yet both stop frames begin with 00. They are also
                      // not requests: their types are 5B and 5D instead of 5A.
                      return frameOf<RaceStopInd>([](auto& c) {
                          c.mRequestByte0 = 0x01;
                          c.mRequestByte1 = 0x00;
                          c.mRequestByte2 = 0x02;
                      });
                  },
                  bytes("00 15 5D 05 00 03 1C 01 00 02")},
        FrameCase{"EraseStatusRange",
                  [] {
                      // The payload order is storage type, role, address, length. Address
                      // 0x00100000 becomes 00 00 10 00 and length 0x80000 becomes 00 00 08 00; the
                      // frame length 0C is the two id bytes plus ten of payload.
                      return frameOf<RaceStorageGetPartitionErasedStatus>([](auto& c) {
                          c.mStorageType = 0;
                          c.mRole = 0;
                          c.mAddress = 0x00100000;
                          c.mQueryLength = 0x80000;
                      });
                  },
                  bytes("80 15 5A 0C 00 33 04 00 00 00 00 10 00 00 00 08 00")},
        FrameCase{"ErasePage",
                  [] {
                      // The erase request puts the length before the address, the reverse of the
                      // two range queries, and has no role byte. Swapping the fields would still
                      // give a frame of valid size, which is why the two values differ here.
                      return frameOf<RaceDiffFlashPartitionEraseStorage>([](auto& c) {
                          c.mStorageType = 0;
                          c.mEraseLength = 0x1000;
                          c.mEraseAddr = 0x00123000;
                      });
                  },
                  bytes("80 15 5A 0B 00 04 04 00 00 10 00 00 00 30 12 00")},
        FrameCase{"DigestRange",
                  [] {
                      // Same order as the erase status query. Type and role are both 1 here, so
                      // this row does not show which of the two comes first.
                      return frameOf<RaceGetStoragePartitionSHA256>([](auto& c) {
                          c.mStorageType = 1;
                          c.mRole = 1;
                          c.mAddress = 0x00200000;
                          c.mQueryLength = 0x1000;
                      });
                  },
                  bytes("80 15 5A 0C 00 31 04 01 01 00 00 20 00 00 10 00 00")},
        FrameCase{"McuCommitCarriesConfirmationTwice", [] { return frameOf<RaceMcuFwCommit>(); },
                  concat(bytes("80 05 5A 04 00 02 11"),
                         {race::kMcuCommitConfirm, race::kMcuCommitConfirm})},
        FrameCase{"McuState", [] { return frameOf<RaceMcuUpdateState>(); },
                  bytes("80 05 5A 04 00 03 11 00 00")}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// The CRC field is filled from the fill byte and not calculated over the data. That lets the
// payload test see that the stored value is what gets sent: for fill 0x22 it is 0x78.
ProgramChunk chunkAt(uint32_t address, uint8_t fill) {
    ProgramChunk c;
    c.mAddress = address;
    c.mData.fill(fill);
    c.mCrc8 = static_cast<uint8_t>(fill ^ 0x5A);
    return c;
}

// The payload is a two-byte head, storage type and chunk count, and then 261 bytes for each chunk:
// 1 CRC, 4 address, 256 data. Three chunks make 785 bytes. The test never sets mChunkCount, so
// buildPayload() has to derive it from mChunks.
TEST_F(StorageCommandTest, ProgramPayloadCarriesEveryChunkOnTheWire) {
    RaceStoragePageProgram cmd;
    cmd.mStorageType = 1;
    cmd.mChunks = {chunkAt(0x00201000, 0x11), chunkAt(0x00201100, 0x22), chunkAt(0x00201200, 0x33)};
    cmd.mFirstChunkAddr = 0x00201000;
    cmd.buildPayload();
    ASSERT_EQ(cmd.mPayload.size(), 2u + 3u * 261u);
    EXPECT_EQ(cmd.mChunkCount, 3);
    EXPECT_EQ(cmd.mPayload[0], 1);
    EXPECT_EQ(cmd.mPayload[1], 3);
    // Second chunk: CRC, address LE, 256 data bytes.
    const size_t second = 2 + 261;
    EXPECT_EQ(cmd.mPayload[second], 0x22 ^ 0x5A);
    EXPECT_EQ(
        std::vector<uint8_t>(cmd.mPayload.begin() + second + 1, cmd.mPayload.begin() + second + 5),
        bytes("00 11 20 00"));
    EXPECT_EQ(cmd.mPayload[second + 5], 0x22);
    EXPECT_EQ(cmd.mPayload[second + 260], 0x22);
}

// Body of the single inquiry answer: status, one further byte, storage type, then address and
// length, low byte first. That is 11 bytes in all.
std::vector<uint8_t> inquiryAnswer(uint8_t storageType, uint32_t address, uint32_t length) {
    std::vector<uint8_t> body{0x00, 0x07, storageType};
    putLe32(body, address);
    putLe32(body, length);
    return answer(kResp, 0x1C00, body);
}

TEST_F(StorageCommandTest, InquiryStoresPartitionAndAcceptsSmallImage) {
    racetest::LogCapture logs;
    racetest::TempFile image(bytes("01 02 03"));
    fs.agentImage = std::make_shared<FirmwareImage>(image.path());
    RaceFotaInquiry cmd;
    cmd.mCmdRecipient = RecipientMode::LOCAL;
    ASSERT_TRUE(cmd.respParser(inquiryAnswer(0, 0x00100000, 0x00200000)));
    EXPECT_EQ(fs.agentPartitionAddress.load(), 0x00100000u);
    EXPECT_EQ(fs.agentPartitionLength.load(), 0x00200000u);
    EXPECT_EQ(fs.agentStorageType.load(), 0);
    EXPECT_TRUE(logs.contains("partitionAddress : 0x00001000 =  1048576"));
    EXPECT_TRUE(logs.contains("rightBinFileSize=3"));
    EXPECT_TRUE(logs.contains("4k align rightBinFileSize=4096"));
    EXPECT_TRUE(cmd.mResults.empty());
}

TEST_F(StorageCommandTest, InquirySizeRuleAtTheLimit) {
    struct Case {
        size_t imageSize;
        uint32_t partitionLength;
        uint32_t errorCode;  // 0: accepted
    };
    const Case cases[] = {
        {12288, 16384, 0},   // exactly length - 4096
        {12289, 16384, 22},  // one byte more rounds past the limit
        {10000, 12288, 22},  // 10000 rounds up to 12288 > 8192
        {10000, 16384, 0},
        {10000, 4096, 6},  // a one-page partition holds no image (once: "no check")
        {10000, 0, 6},     // nor does an empty one (once: "unlimited")
    };
    for (const Case& c : cases) {
        racetest::LogCapture logs;
        racetest::TempFile image(std::vector<uint8_t>(c.imageSize, 0x5A));
        fs.agentImage = std::make_shared<FirmwareImage>(image.path());
        RaceFotaInquiry cmd;
        cmd.mCmdRecipient = RecipientMode::LOCAL;
        EXPECT_EQ(cmd.respParser(inquiryAnswer(1, 0x00100000, c.partitionLength)), c.errorCode == 0)
            << c.imageSize << " in " << c.partitionLength;
        if (c.errorCode != 0) {
            EXPECT_EQ(cmd.mErrorCode, c.errorCode);
            EXPECT_FALSE(cmd.mCmdStatus);
        }
        if (c.errorCode == 6) {
            EXPECT_TRUE(
                logs.contains("Right partition unusable: partition shorter than two pages"));
        }
    }
}

TEST_F(StorageCommandTest, InquiryCountsMissingImageAsEmpty) {
    fs.agentImage = std::make_shared<FirmwareImage>("/nonexistent/zorvel/image.bin");
    RaceFotaInquiry cmd;
    cmd.mCmdRecipient = RecipientMode::LOCAL;
    EXPECT_TRUE(cmd.respParser(inquiryAnswer(1, 0x00100000, 0x2000)));
}

// The commit records 28 for a bad status and also for an answer with another command's id, so the
// code does not tell the two apart. Each refusal uses a fresh command, so a code cannot be left
// over from the one before.
TEST_F(StorageCommandTest, CommitAndCancelRecordTheirOwnFailureCodes) {
    RaceCommit commit;
    commit.mCmdRecipient = RecipientMode::LOCAL;
    EXPECT_FALSE(commit.respParser(answer(kResp, 0x1C02, bytes("01"))));
    EXPECT_EQ(commit.mErrorCode, 28u);
    RaceCommit commitOtherId;
    commitOtherId.mCmdRecipient = RecipientMode::LOCAL;
    EXPECT_FALSE(commitOtherId.respParser(answer(kResp, 0x1C03, bytes("00"))));
    EXPECT_EQ(commitOtherId.mErrorCode, 28u);

    RaceCancel cancel;
    cancel.mCmdRecipient = RecipientMode::LOCAL;
    EXPECT_FALSE(cancel.respParser(answer(kResp, 0x1C03, bytes("01"))));
    EXPECT_EQ(cancel.mErrorCode, 10u);
    RaceCancel accepted;
    accepted.mCmdRecipient = RecipientMode::LOCAL;
    EXPECT_TRUE(accepted.respParser(answer(kResp, 0x1C03, bytes("00"))));
}

// The two results are cut differently. Query state returns both bytes after the status, while
// integrity returns just the third body byte, 03, although the answer must also contain the byte
// behind it.
TEST_F(StorageCommandTest, QueryStateAndIntegrityResults) {
    RaceFotaQueryState state;
    state.mCmdRecipient = RecipientMode::LOCAL;
    ASSERT_TRUE(state.respParser(answer(kResp, 0x1C04, bytes("00 11 02"))));
    ASSERT_EQ(state.mResults.size(), 1u);
    EXPECT_EQ(state.mResults[0]->mBytes, bytes("11 02"));

    RaceCheckIntegrity integrity;
    integrity.mCmdRecipient = RecipientMode::LOCAL;
    ASSERT_TRUE(integrity.respParser(answer(kInd, 0x1C01, bytes("00 01 03 00"))));
    ASSERT_EQ(integrity.mResults.size(), 1u);
    EXPECT_EQ(integrity.mResults[0]->mBytes, bytes("03"));
}

// The head is 13 bytes: status, storage type, role, address, length and a two-byte count of bitmap
// bytes. declaredLength replaces that count when it is not negative, which lets a test announce
// more bytes than it sends.
std::vector<uint8_t> eraseStatusAnswer(uint8_t role, uint32_t address, uint32_t length,
                                       const std::vector<uint8_t>& bitmap,
                                       int declaredLength = -1) {
    std::vector<uint8_t> body{0x00, 0x00, role};
    putLe32(body, address);
    putLe32(body, length);
    const uint16_t n = static_cast<uint16_t>(declaredLength < 0 ? bitmap.size() : declaredLength);
    body.push_back(static_cast<uint8_t>(n));
    body.push_back(static_cast<uint8_t>(n >> 8));
    return answer(kInd, 0x0433, concat(body, bitmap));
}

RaceStorageGetPartitionErasedStatus eraseStatusQuery(uint8_t role) {
    RaceStorageGetPartitionErasedStatus cmd;
    cmd.mCmdRecipient = RecipientMode::LOCAL;
    cmd.mRole = role;
    cmd.mAddress = 0x00100000;
    cmd.mQueryLength = 0x80000;
    return cmd;
}

// The answer carries the pages its range spans; the task that owns the queries adds them to the
// answered role's erased total.
TEST_F(StorageCommandTest, EraseStatusAddsBitsToTheAnsweredRole) {
    fs.agentErasedTotal = 4;
    fs.partnerErasedTotal = 0;
    std::vector<uint8_t> bitmap(16, 0xF0);
    auto agent = std::make_shared<RaceStorageGetPartitionErasedStatus>(eraseStatusQuery(0));
    agent->mName = "agent range";
    ASSERT_TRUE(agent->respParser(eraseStatusAnswer(0, 0x00100000, 0x80000, bitmap)));
    ASSERT_EQ(agent->mResults.size(), 1u);
    // The cast gives null if the parser stored a plain result, so it is asserted before the fields
    // are read.
    auto result = std::dynamic_pointer_cast<EraseStatusResult>(agent->mResults[0]);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mBytes, bitmap);
    EXPECT_EQ(result->mAgentEraseBits, bitmap);
    EXPECT_TRUE(result->mPartnerEraseBits.empty());
    EXPECT_EQ(result->mRole, 0);
    EXPECT_EQ(result->mBitCount, 128u);

    auto partner = std::make_shared<RaceStorageGetPartitionErasedStatus>(eraseStatusQuery(1));
    partner->mName = "partner range";
    ASSERT_TRUE(partner->respParser(eraseStatusAnswer(1, 0x00100000, 0x2000, bytes("80"))));
    auto partnerResult = std::dynamic_pointer_cast<EraseStatusResult>(partner->mResults[0]);
    ASSERT_TRUE(partnerResult);
    EXPECT_EQ(partnerResult->mPartnerEraseBits, bytes("80"));
    EXPECT_EQ(partnerResult->mBitCount, 2u);
    EXPECT_EQ(fs.agentErasedTotal.load(), 4u) << "the answer check leaves the settings alone";

    // The task needs both the commands and their results, filed under mName, before the totals are
    // added. The agent total starts at 4 and must end at 132, which shows that the count is added
    // to the old value and does not replace it.
    ZorvelBaseTask task(TaskType::GET_PARTITION_ERASE_STATUS);
    for (const auto& cmd : {agent, partner}) {
        task.mCmdList.push_back(cmd);
        task.setResults(cmd->mName, cmd->mResults);
    }
    zorvel::addErasedTotals(task);
    EXPECT_EQ(fs.agentErasedTotal.load(), 4u + 128u);
    EXPECT_EQ(fs.partnerErasedTotal.load(), 2u);
}

// The log texts prove which check refused the first two answers. The addresses are again printed
// in wire order, so 0x00180000 appears as 0x00001800. The third answer declares 16 bitmap bytes
// and brings two, and the total must stay 0.
TEST_F(StorageCommandTest, EraseStatusRejectsOtherRoleAddressAndShortBitmap) {
    racetest::LogCapture logs;
    fs.agentErasedTotal = 0;
    auto role = eraseStatusQuery(0);
    EXPECT_FALSE(role.respParser(eraseStatusAnswer(1, 0x00100000, 0x80000, bytes("FF"))));
    EXPECT_TRUE(logs.contains("role check fail. send role=0, resp role=1"));

    auto address = eraseStatusQuery(0);
    EXPECT_FALSE(address.respParser(eraseStatusAnswer(0, 0x00180000, 0x80000, bytes("FF"))));
    EXPECT_TRUE(
        logs.contains("partition address check fail. sendAddr=0x00001000, respAddr=0x00001800"));

    auto truncated = eraseStatusQuery(0);
    EXPECT_FALSE(
        truncated.respParser(eraseStatusAnswer(0, 0x00100000, 0x80000, bytes("FF FF"), 16)));
    EXPECT_EQ(truncated.mErrorCode, 34u);
    EXPECT_EQ(fs.agentErasedTotal.load(), 0u);
    EXPECT_TRUE(role.mResults.empty() && address.mResults.empty() && truncated.mResults.empty());
}

// Status, storage type, length and address, ten bytes in all. The length stays fixed, so the
// address is what separates a good echo from a bad one.
std::vector<uint8_t> eraseEcho(uint32_t address) {
    std::vector<uint8_t> body{0x00, 0x00};
    putLe32(body, 0x1000);
    putLe32(body, address);
    return answer(kInd, 0x0404, body);
}

// The wrong echo is exactly one page off, as a late answer to a neighbouring erase would be. The
// command must still accept its own echo afterwards.
TEST_F(StorageCommandTest, EraseAcceptsOnlyTheEchoOfItsAddress) {
    RaceDiffFlashPartitionEraseStorage cmd;
    cmd.mCmdRecipient = RecipientMode::LOCAL;
    cmd.mEraseAddr = 0x00123000;
    EXPECT_FALSE(cmd.respParser(eraseEcho(0x00124000)));
    EXPECT_TRUE(cmd.respParser(eraseEcho(0x00123000)));
}

// count is passed apart from the addresses so that a test can declare more chunks than it lists.
std::vector<uint8_t> programAnswer(uint8_t count, const std::vector<uint32_t>& addresses) {
    std::vector<uint8_t> body{0x00, 0x00, count};
    for (uint32_t a : addresses) putLe32(body, a);
    return answer(kResp, 0x0402, body);
}

// Just the first address is compared with mFirstChunkAddr. The count must be non-zero and every
// address it announces must be present: a count of 3 with one address is refused with 34 although
// that address is the right one.
TEST_F(StorageCommandTest, ProgramChecksFirstAddressAndRejectsMissingAddresses) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool accepted;
        // 4 appears both for the accepted answer and for the differing address, so the code alone
        // does not tell success from failure and the return value has to be checked as well.
        uint32_t errorCode;
    };
    const Case cases[] = {
        {"FirstAddressMatches", programAnswer(2, {0x00201000, 0x00201100}), true, 4},
        {"FirstAddressDiffers", programAnswer(2, {0x00201100, 0x00201000}), false, 4},
        {"ChunkCountZero", programAnswer(0, {}), false, 34},
        {"AddressesMissing", programAnswer(3, {0x00201000}), false, 34},
        {"NoCountByte", answer(kResp, 0x0402, bytes("00 00")), false, 34},
    };
    for (const Case& c : cases) {
        RaceStoragePageProgram cmd;
        cmd.mCmdRecipient = RecipientMode::LOCAL;
        cmd.mFirstChunkAddr = 0x00201000;
        EXPECT_EQ(cmd.respParser(c.packet), c.accepted) << c.name;
        EXPECT_EQ(cmd.mErrorCode, c.errorCode) << c.name;
    }
}

// Status, storage type, role, address and length come before the digest. A SHA-256 digest has 32
// bytes; digestBytes allows a shorter one.
std::vector<uint8_t> digestAnswer(uint32_t address, uint32_t length, uint8_t fill,
                                  size_t digestBytes = 32) {
    std::vector<uint8_t> body{0x00, 0x00, 0x00};
    putLe32(body, address);
    putLe32(body, length);
    return answer(kInd, 0x0431, concat(body, std::vector<uint8_t>(digestBytes, fill)));
}

// The answer's role byte is 0 while the result says 1, so the result takes its role from the
// command and not from the frame. The digest goes to mDigest and mBytes stays empty, so code that
// reads mBytes alone would find nothing.
TEST_F(StorageCommandTest, DigestResultCarriesAddressDigestAndRole) {
    RaceGetStoragePartitionSHA256 cmd;
    cmd.mCmdRecipient = RecipientMode::LOCAL;
    cmd.mRole = 1;
    cmd.mAddress = 0x00200000;
    ASSERT_TRUE(cmd.respParser(digestAnswer(0x00200000, 0x40000, 0xAB)));
    auto result = std::dynamic_pointer_cast<GetStoragePartitionSHA256Result>(cmd.mResults.at(0));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mAddress, 0x00200000u);
    EXPECT_EQ(result->mRole, 1);
    EXPECT_TRUE(result->mBytes.empty());
    for (uint8_t b : result->mDigest) EXPECT_EQ(b, 0xAB);

    RaceGetStoragePartitionSHA256 other;
    other.mCmdRecipient = RecipientMode::LOCAL;
    other.mAddress = 0x00200000;
    EXPECT_FALSE(other.respParser(digestAnswer(0x00201000, 0x1000, 0xAB)));

    RaceGetStoragePartitionSHA256 truncated;
    truncated.mCmdRecipient = RecipientMode::LOCAL;
    truncated.mAddress = 0x00200000;
    EXPECT_FALSE(truncated.respParser(digestAnswer(0x00200000, 0x1000, 0xAB, 31)));
    EXPECT_EQ(truncated.mErrorCode, 34u);
}

// The byte after the id is the state itself, so a non-zero value such as 0x7F is a result and not
// a failure, and it must be passed on unchanged.
TEST_F(StorageCommandTest, McuStateAcceptsEveryStateByte) {
    for (uint8_t state : {0x00, 0x01, 0x02, 0x7F}) {
        RaceMcuUpdateState cmd;
        cmd.mCmdRecipient = RecipientMode::LOCAL;
        ASSERT_TRUE(cmd.respParser(answer(kResp, 0x1103, {state}))) << int(state);
        EXPECT_TRUE(cmd.mCmdStatus);
        ASSERT_EQ(cmd.mResults.size(), 1u);
        EXPECT_EQ(cmd.mResults[0]->mBytes, std::vector<uint8_t>{state});
    }
}

TEST_F(StorageCommandTest, McuStateRefusesFramesThatAreNotItsAnswer) {
    RaceMcuUpdateState cmd;
    cmd.mCmdRecipient = RecipientMode::LOCAL;
    EXPECT_FALSE(cmd.respParser(answer(kResp, 0x1C04, bytes("01"))));  // other id
    EXPECT_FALSE(cmd.respParser(answer(kInd, 0x1103, bytes("01"))));   // other type
    EXPECT_FALSE(cmd.respParser(answer(kResp, 0x1103, {})));           // no state byte
    ASSERT_TRUE(cmd.respParser(answer(kResp, 0x1103, bytes("01"))));
    // A later frame for another recipient must not be judged by the frame kept before.
    RaceMcuUpdateState again;
    again.mCmdRecipient = RecipientMode::LOCAL;
    ASSERT_TRUE(again.respParser(answer(kResp, 0x1103, bytes("00"))));
    // The fourth argument gives the frame another recipient, 0x80, while the command expects
    // LOCAL.
    EXPECT_FALSE(again.respParser(answer(kResp, 0x1103, bytes("00"), 0x80)));
    // A refused frame neither adds a second result nor removes the one accepted earlier.
    EXPECT_TRUE(cmd.mResults.size() == 1 && again.mResults.size() == 1);
}

// Answers that pass the common check but end before the fields a command reads.
struct ShortCase {
    const char* name;
    std::function<std::shared_ptr<BaseRacePacket>()> make;
    std::vector<uint8_t> packet;
};

class ShortStorageAnswerTest : public ::testing::TestWithParam<ShortCase> {};

// The answers in the table are addressed to LOCAL, so the command is too. Otherwise the recipient
// check would refuse them first and the length check would not be reached.
template <class Cmd>
std::shared_ptr<BaseRacePacket> localCmd() {
    auto c = std::make_shared<Cmd>();
    c->mCmdRecipient = RecipientMode::LOCAL;
    return c;
}

TEST_P(ShortStorageAnswerTest, RejectedWithLengthCode) {
    // The guard must exist before make() runs, because the command's constructor reads the shared
    // settings and the inquiry's parser can write them.
    racetest::FotaSettingsGuard guard;
    auto cmd = GetParam().make();
    EXPECT_FALSE(cmd->respParser(GetParam().packet));
    EXPECT_EQ(cmd->mErrorCode, 34u);
    EXPECT_TRUE(cmd->mResults.empty());
}

// Each answer is one byte short. The inquiry has 10 of 11 body bytes, integrity 3 of 4, query
// state 2 of 3, the erase status head 12 of 13 and the erase echo 9 of 10. An off-by-one in a
// minimum length would therefore let one of them through.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, ShortStorageAnswerTest,
    ::testing::Values(ShortCase{"Inquiry", localCmd<RaceFotaInquiry>,
                                answer(kResp, 0x1C00, bytes("00 07 01 00 00 10 00 00 00 20"))},
                      ShortCase{"Integrity", localCmd<RaceCheckIntegrity>,
                                answer(kInd, 0x1C01, bytes("00 01 00"))},
                      ShortCase{"QueryState", localCmd<RaceFotaQueryState>,
                                answer(kResp, 0x1C04, bytes("00 11"))},
                      ShortCase{"EraseStatusHead", localCmd<RaceStorageGetPartitionErasedStatus>,
                                answer(kInd, 0x0433, bytes("00 00 00 00 00 00 00 00 00 00 00 00"))},
                      ShortCase{"EraseEcho", localCmd<RaceDiffFlashPartitionEraseStorage>,
                                answer(kInd, 0x0404, bytes("00 00 00 10 00 00 00 00 00"))}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

}  // namespace
