#include "relay/dual_fota_tasks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fota/fota_settings.h"
#include "fota/fota_tables.h"
#include "fota/partition_model.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/common/sha256.h"
#include "race/base_race_packet.h"
#include "race/dual_fota_commands.h"
#include "race/fota_storage_commands.h"
#include "race/race_test_helpers.h"
#include "race/race_wire.h"
#include "sdk/zorvel_sdk.h"

namespace {

// Different starts let an address in an expected command tell whose page is meant. In command
// names these two read 0x00001000 and 0x00003000.
constexpr uint32_t kAgentStart = 0x00100000;
constexpr uint32_t kPartnerStart = 0x00300000;

std::vector<uint8_t> imageBytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    // i * 13 repeats every 256 bytes, so without i >> 9 the 0x1000-byte pages of an image would be
    // identical. With it, byte 0 of page 0 is seed and byte 0 of page 1 is seed + 8.
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return v;
}

// An image in memory of n written pages from start, each to be written (mIsDiff) and not
// erased.
ImagePtr imageAt(uint32_t start, size_t n) {
    const auto data = imageBytes(kFlashPageSize, 3);
    PageBytes page;
    std::copy(data.begin(), data.end(), page.begin());
    return FirmwareImage::fromPages(start, std::vector<PageBytes>(n, page));
}

// The commands the task makes one at a time, all of them.
std::vector<RacePacketPtr> laterCommandsOf(ZorvelBaseTask& task) {
    std::vector<RacePacketPtr> cmds;
    while (task.mLaterCmds && task.mLaterCmds->left() > 0) cmds.push_back(task.mLaterCmds->next());
    return cmds;
}

class DualTasksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs.agentPartitionAddress = kAgentStart;
        fs.partnerPartitionAddress = kPartnerStart;
        fs.agentStorageType = 0;
        fs.partnerStorageType = 0;
        fs.eraseQueryLength = 0x80000;
        fs.pagesPerProgram = 3;
        fs.recipientMode = RecipientMode::LOCAL;
    }
    void TearDown() override {
        fs.agentImage.reset();
        fs.partnerImage.reset();
    }

    // Constructed with the fixture, before SetUp runs, and destroyed after TearDown, so it holds
    // the values from before the fixture's own changes.
    racetest::FotaSettingsGuard guard;
    FotaSettings& fs = fotaSettings();
};

// Hands every erase-status query of the task the bits its range would report: bit i of a role
// is taken from erased(role, i) for the pages the range covers (also beyond the image, as a
// device answers for the whole range).
void answerEraseStatus(DualGetPartitionErasedStatusTask& task,
                       const std::function<bool(uint8_t, size_t)>& erased,
                       std::optional<uint32_t> agentBitsOverride = std::nullopt) {
    FotaSettings& fs = fotaSettings();
    // Indexed by role and summed over the queries, because an image may be asked about in several
    // ranges while the settings keep one total per role.
    uint32_t totals[2] = {0, 0};
    for (const auto& packet : task.mCmdList) {
        auto cmd = std::dynamic_pointer_cast<RaceStorageGetPartitionErasedStatus>(packet);
        // A failed ASSERT returns from this void helper, not from the calling test, and leaves the
        // remaining queries unanswered.
        ASSERT_TRUE(cmd);
        const uint32_t start = cmd->mRole == 0 ? kAgentStart : kPartnerStart;
        // Page index within the role's image, not within the range: a query at kAgentStart +
        // 0x80000 has page 0x80 as its bit 0.
        const uint32_t firstPage = (cmd->mAddress - start) / kFlashPageSize;
        const uint32_t bits = cmd->mQueryLength / kFlashPageSize;
        auto result = std::make_shared<EraseStatusResult>();
        result->mRole = cmd->mRole;
        // Rounded up to whole bytes: 3 pages take 1 byte, 9 pages take 2.
        result->mBytes.assign((bits + 7) / 8, 0);
        for (uint32_t b = 0; b < bits; ++b) {
            // Highest bit first: page 0 is 0x80 of byte 0, page 9 is 0x40 of byte 1.
            if (erased(cmd->mRole, firstPage + b)) result->mBytes[b / 8] |= 0x80 >> (b % 8);
        }
        totals[cmd->mRole] += bits;
        task.setResults(cmd->mName, {result});
    }
    // The totals are set directly here, as no answer frame is parsed. The override lets a test
    // claim an agent total that does not fit the bits sent.
    fs.agentErasedTotal = agentBitsOverride.value_or(totals[0]);
    fs.partnerErasedTotal = totals[1];
}

TEST_F(DualTasksTest, EraseStatusQueriesEachImageInRangesNamedByRoleAndAddress) {
    racetest::TempFile agent(imageBytes(0x80000 + 0x10000, 1));
    racetest::TempFile partner(imageBytes(0x1800, 2));
    fs.agentImage = std::make_shared<FirmwareImage>(agent.path());
    fs.partnerImage = std::make_shared<FirmwareImage>(partner.path());

    DualGetPartitionErasedStatusTask task;
    task.genCmd();
    ASSERT_EQ(task.mCmdList.size(), 3u);
    struct Expected {
        const char* name;
        uint8_t role;
        uint32_t address, length;
    } expected[] = {
        {"AGENT_GET_PARTITION_ERASE_STATUS_0x00001000", 0, kAgentStart, 0x80000},
        {"AGENT_GET_PARTITION_ERASE_STATUS_0x00001800", 0, kAgentStart + 0x80000, 0x10000},
        {"CLIENT_GET_PARTITION_ERASE_STATUS_0x00003000", 1, kPartnerStart, 0x2000},
    };
    for (size_t i = 0; i < 3; ++i) {
        auto cmd = std::dynamic_pointer_cast<RaceStorageGetPartitionErasedStatus>(task.mCmdList[i]);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->mName, expected[i].name);
        EXPECT_EQ(cmd->mRole, expected[i].role);
        EXPECT_EQ(cmd->mAddress, expected[i].address);
        EXPECT_EQ(cmd->mQueryLength, expected[i].length);
        EXPECT_EQ(cmd->mPayload[1], expected[i].role) << "role byte on the wire";
    }
    EXPECT_EQ(fs.agentPageCount.load(), 0x90u);
    EXPECT_EQ(fs.partnerPageCount.load(), 2u);
    EXPECT_EQ(fs.partnerProgramTotal.load(), 11u);  // ceil(2 * 16 / 3)
}

TEST_F(DualTasksTest, EraseStatusSkipTypeComesFromBothImages) {
    struct Case {
        const char* what;
        size_t agentBytes, partnerBytes;  // 0: the image file does not exist
        std::function<bool(uint8_t, size_t)> erased;
        int32_t skip;
        uint32_t agentErased, partnerErased;
    } cases[] = {
        {"every page of both erased", 0x3000, 0x2000, [](uint8_t, size_t) { return true; },
         SkipType::CompareErase_stages, 3, 2},
        {"page 0 of both erased", 0x3000, 0x2000, [](uint8_t, size_t p) { return p == 0; },
         SkipType::Compare_stages, 1, 1},
        {"page 0 of the agent only", 0x3000, 0x2000,
         [](uint8_t role, size_t p) { return role == 0 && p == 0; }, SkipType::SkipNone, 1, 0},
        {"nothing erased", 0x3000, 0x2000, [](uint8_t, size_t) { return false; },
         SkipType::SkipNone, 0, 0},
        {"no partner image, agent erased", 0x3000, 0, [](uint8_t, size_t) { return true; },
         SkipType::CompareErase_stages, 3, 0},
        {"no partner image, agent page 0 erased", 0x3000, 0,
         [](uint8_t, size_t p) { return p == 0; }, SkipType::Compare_stages, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        racetest::TempFile agent(imageBytes(c.agentBytes, 1));
        racetest::TempFile partner(imageBytes(c.partnerBytes, 2));
        fs.agentImage = std::make_shared<FirmwareImage>(agent.path());
        fs.partnerImage = std::make_shared<FirmwareImage>(
            c.partnerBytes ? partner.path() : "/nonexistent/partner.bin");

        DualGetPartitionErasedStatusTask task;
        task.genCmd();
        answerEraseStatus(task, c.erased);
        task.getResult();
        EXPECT_EQ(task.mSkipType, c.skip);
        EXPECT_EQ(task.mAgentErasedCount, c.agentErased);
        EXPECT_EQ(task.mPartnerErasedCount, c.partnerErased);
    }
}

TEST_F(DualTasksTest, EraseBitTotalsThatDisagreeWithThePageListStayInsideIt) {
    racetest::TempFile agent(imageBytes(0x3000, 1));
    racetest::TempFile partner(imageBytes(0x1000, 2));
    fs.agentImage = std::make_shared<FirmwareImage>(agent.path());
    fs.partnerImage = std::make_shared<FirmwareImage>(partner.path());

    // A total far beyond the three agent pages: only the three are marked.
    {
        DualGetPartitionErasedStatusTask task;
        task.genCmd();
        answerEraseStatus(
            task, [](uint8_t, size_t) { return true; }, 4096);
        task.getResult();
        EXPECT_EQ(task.mAgentErasedCount, 3u);
        EXPECT_EQ(task.mSkipType, SkipType::CompareErase_stages);
    }
    // A total larger than the bitmap that came: the pages without a bit count as not erased.
    {
        DualGetPartitionErasedStatusTask task;
        task.genCmd();
        answerEraseStatus(task, [](uint8_t, size_t) { return true; });
        for (auto& entry : task.mResultMap) entry.second->mBytes.clear();
        fs.agentErasedTotal = 3;
        task.getResult();
        EXPECT_EQ(task.mAgentErasedCount, 0u);
        for (const auto& page : fs.agentImage->pages()) EXPECT_FALSE(page.second.mIsErased);
        EXPECT_EQ(task.mSkipType, SkipType::SkipNone);
    }
}

// Erase commands pair the agent's and the partner's page of the same index.
TEST_F(DualTasksTest, EraseWalksBothPageListsSideBySide) {
    fs.agentImage = imageAt(kAgentStart, 3);
    fs.agentImage->pages()[2].second.mIsDiff = false;  // already holds its image
    fs.partnerImage = imageAt(kPartnerStart, 5);
    fs.partnerImage->pages()[0].second.mIsErased = true;
    fs.partnerImage->pages()[1].second.mIsErased = true;
    fs.partnerImage->pages()[2].second.mIsErased = true;
    fs.agentStorageType = 2;
    fs.partnerStorageType = 3;

    DualDiffFlashPartitionEraseStorageTask task;
    task.genCmd();
    struct Expected {
        const char* name;
        uint32_t agentAddr, agentLength, partnerAddr, partnerLength;
    } expected[] = {
        {"PARTITION_ERASE_STORAGE_0x00001000_0x00000000", kAgentStart, 0x1000, 0, 0},
        {"PARTITION_ERASE_STORAGE_0x00101000_0x00000000", kAgentStart + 0x1000, 0x1000, 0, 0},
        {"PARTITION_ERASE_STORAGE_0x00000000_0x00303000", 0, 0, kPartnerStart + 0x3000, 0x1000},
        {"PARTITION_ERASE_STORAGE_0x00000000_0x00403000", 0, 0, kPartnerStart + 0x4000, 0x1000},
    };
    ASSERT_EQ(task.mCmdList.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        auto cmd = std::dynamic_pointer_cast<DualRaceDiffFlashPartitionErase>(task.mCmdList[i]);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->mName, expected[i].name);
        std::vector<uint8_t> payload{2};
        racetest::putLe32(payload, expected[i].agentLength);
        racetest::putLe32(payload, expected[i].agentAddr);
        payload.push_back(3);
        racetest::putLe32(payload, expected[i].partnerLength);
        racetest::putLe32(payload, expected[i].partnerAddr);
        EXPECT_EQ(cmd->mPayload, payload) << cmd->mName;
        EXPECT_EQ(cmd->mTimeoutMs, 9000u);
    }
}

TEST_F(DualTasksTest, PartnerPagesAreProgrammedRelayWrappedThroughTheAgent) {
    ZorvelSDK::getInstance()->facts().relayDstType = 0x05;
    ZorvelSDK::getInstance()->facts().relayDstId = 0x02;
    fs.agentImage = imageAt(kAgentStart, 1);
    fs.partnerImage = imageAt(kPartnerStart, 1);

    struct Case {
        int32_t mode;
        uint8_t recipientByte;
    } cases[] = {{RecipientMode::LOCAL, 0x00}, {RecipientMode::DONGLE, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs.recipientMode = c.mode;
        AgentProgramDiffFotaStorageTask agent;
        agent.genCmd();
        PartnerProgramDiffFotaStorageTask partner;
        partner.genCmd();
        // Program commands are made, and framed, when they go on the wire.
        ASSERT_TRUE(agent.mCmdList.empty());
        const std::vector<RacePacketPtr> agentCmds = laterCommandsOf(agent);
        const std::vector<RacePacketPtr> partnerCmds = laterCommandsOf(partner);
        ASSERT_EQ(agentCmds.size(), 6u);  // 16 chunks: 5 groups of 3, then the first alone
        ASSERT_EQ(partnerCmds.size(), 6u);

        const auto& a = agentCmds.front();
        const auto& p = partnerCmds.front();
        EXPECT_TRUE(a->mRawPacket.empty());
        Result failure;
        ASSERT_TRUE(a->frameForSending(failure));
        ASSERT_TRUE(p->frameForSending(failure));
        EXPECT_EQ(a->mName, "AGENT_STORAGE_PAGE_PROGRAM_0x00011000");
        EXPECT_EQ(a->mCmdRecipient, static_cast<uint32_t>(c.mode));
        EXPECT_EQ(a->mRawPacket[0], c.recipientByte);
        EXPECT_EQ(race::le16(&a->mRawPacket[5]), race::kIdPageProgram);

        EXPECT_EQ(p->mName, "CLIENT_STORAGE_PAGE_PROGRAM_0x00013000");
        EXPECT_EQ(p->mCmdRecipient, c.mode == RecipientMode::LOCAL ? RecipientMode::LOCAL_RELAY
                                                                   : RecipientMode::DONGLE_RELAY);
        EXPECT_EQ(p->mRawPacket[0], c.recipientByte);
        EXPECT_EQ(race::le16(&p->mRawPacket[5]), race::kIdRelay);
        EXPECT_EQ(p->mRawPacket[7], 0x05);
        EXPECT_EQ(p->mRawPacket[8], 0x02);
        EXPECT_EQ(race::le16(&p->mRawPacket[13]), race::kIdPageProgram);
        EXPECT_EQ(partnerCmds.back()->mName, "CLIENT_STORAGE_PAGE_PROGRAM_0x00003000");
    }
}

// Digest answers for the queries of a compare task: those named in `differ` report another
// digest than the image's.
void answerDigests(ZorvelBaseTask& task, const std::set<std::string>& differ) {
    FotaSettings& fs = fotaSettings();
    for (const auto& packet : task.mCmdList) {
        auto cmd = std::dynamic_pointer_cast<RaceGetStoragePartitionSHA256>(packet);
        ASSERT_TRUE(cmd);
        const ImagePtr image = cmd->mRole == 0 ? fs.agentImage.get() : fs.partnerImage.get();
        const uint32_t start = image->pages().front().second.mAddress;
        const size_t first = (cmd->mAddress - start) / kFlashPageSize;
        const size_t count = cmd->mQueryLength / kFlashPageSize;
        auto result = std::make_shared<GetStoragePartitionSHA256Result>();
        result->mAddress = cmd->mAddress;
        result->mDigest = digestOfPages(*image, first, count);
        if (differ.count(cmd->mName)) result->mDigest[0] ^= 0xFF;
        task.setResults(cmd->mName, {result});
    }
}

TEST_F(DualTasksTest, CompareDoesNotSkipTheEraseForWrittenPagesBehindAnErasedFirstPage) {
    // Agent: pages 0-1 written and matching, pages 2-3 erased: its own finding is Erase_stages.
    fs.agentImage = imageAt(kAgentStart, 4);
    fs.agentImage->pages()[2].second.mIsErased = true;
    fs.agentImage->pages()[3].second.mIsErased = true;
    // Partner: an erase that stopped after page 0; pages 1-2 still hold an older image.
    fs.partnerImage = imageAt(kPartnerStart, 3);
    fs.partnerImage->pages()[0].second.mIsErased = true;

    DualComparePartitionStorageTask task;
    task.genCmd();
    for (const auto& cmd : task.mCmdList)
        EXPECT_EQ(cmd->mName.rfind("AGENT_", 0), 0u) << cmd->mName;
    answerDigests(task, {});
    task.getResult();
    // Dropping the erase (Erase_stages) would program the partner's pages 1-2 over old data.
    EXPECT_EQ(task.mSkipType, SkipType::Sinlge_StateUpdate_stages);
    EXPECT_EQ(fotaSettings().partnerSkipType.load(), static_cast<uint32_t>(SkipType::SkipNone));

    DualDiffFlashPartitionEraseStorageTask erase;
    erase.genCmd();
    ASSERT_EQ(erase.mCmdList.size(), 2u);
    EXPECT_EQ(erase.mCmdList[0]->mName, "PARTITION_ERASE_STORAGE_0x00000000_0x00103000");
    EXPECT_EQ(erase.mCmdList[1]->mName, "PARTITION_ERASE_STORAGE_0x00000000_0x00203000");
}

TEST_F(DualTasksTest, CompareCombinesTheTwoEarbudsFindings) {
    struct Case {
        const char* what;
        size_t partnerPages;       // 0: no partner image
        size_t partnerErasedFrom;  // pages from here on are erased
        std::set<std::string> differ;
        int32_t skip;
    } cases[] = {
        {"both written and matching", 3, 3, {}, SkipType::All_stages},
        {"partner's last page differs",
         3,
         3,
         {"CLIENT_RaceGetStoragePartitionSHA256_2_0x00203000"},
         SkipType::Agent_Program_stages},
        {"partner half written", 4, 2, {}, SkipType::Client_Erase_stages},
        {"partner entirely erased", 3, 0, {}, SkipType::Client_Erase_stages},
        {"agent block differs",
         3,
         3,
         {"AGENT_RaceGetStoragePartitionSHA256_1_0x00001000"},
         SkipType::SkipNone},
        {"no partner image", 0, 0, {}, SkipType::All_stages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs.agentImage = imageAt(kAgentStart, 3);
        fs.partnerImage = imageAt(kPartnerStart, c.partnerPages);
        for (size_t i = c.partnerErasedFrom; i < c.partnerPages; ++i)
            fs.partnerImage->pages()[i].second.mIsErased = true;

        DualComparePartitionStorageTask task;
        task.genCmd();
        answerDigests(task, c.differ);
        task.getResult();
        EXPECT_EQ(task.mSkipType, c.skip);
    }
}

// The single-device compare and the pair's share their digest bookkeeping; each must keep its
// own query names and log lines.
TEST_F(DualTasksTest, SingleAndPairComparesKeepTheirOwnNamesAndLines) {
    using Lines = std::vector<std::string>;
    // The lines of one task (tag: message) logged while step runs.
    const auto linesOf = [](const ZorvelBaseTask& task, const std::function<void()>& step) {
        racetest::LogCapture logs;
        step();
        Lines own;
        const std::string tag = task.mName + ": ";
        for (const std::string& line : logs.all())
            if (line.rfind(tag, 0) == 0) own.push_back(line.substr(tag.size()));
        return own;
    };
    const auto namesOf = [](const ZorvelBaseTask& task) {
        Lines names;
        for (const auto& cmd : task.mCmdList) names.push_back(cmd->mName);
        return names;
    };
    const std::string none = skipTypeText(SkipType::SkipNone);
    const Lines singleTail = {"agentSkipType: " + none, "clientSkipType: All_stages"};
    const Lines pairTail = {"agentSkipType: " + none, "clientSkipType: All_stages",
                            "client SKIP All_stages, mProgressRoleIndex =  CLIENT",
                            "SKIP_TYPE: " + none};
    const auto with = [](Lines lines, const Lines& tail) {
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };

    // Three agent pages (0x00100000..0x00102000): the first block is pages 0-1, asked for as
    // page 0 and page 1; page 2 is the last written one. The pair has no partner image, so only
    // the agent is compared.
    struct Case {
        const char* what;
        const char* differing;  // the query whose digest differs, without the role prefix
        Lines single, pair;     // getResult's lines before the skip-type lines
    } cases[] = {
        {"page 0 differs",
         "RaceGetStoragePartitionSHA256_1_0x00001000",
         {"compare Sha 2 mk: 0x00201000", "mTargetSHA256_2_pd_0x00201000 mIsDiff=false",
          "compare Sha 1 mk: 0x00001000", "compare Sha 1 mk: 0x00101000",
          "mTargetSHA256_1_pds_0x00101000 mIsDiff=false"},
         {"compare Sha 2 mk: 0x00201000", "mTargetSHA256_2_pd_0x00201000 mIsDiff=false",
          "compare Sha 1 mk: 0x00001000", "mTargetSHA256_1_pds_0x00001000 mIsDiff=true",
          "compare Sha 1 mk: 0x00101000", "mTargetSHA256_1_pds_0x00101000 mIsDiff=false"}},
        {"last page differs",
         "RaceGetStoragePartitionSHA256_2_0x00201000",
         {"compare Sha 2 mk: 0x00201000", "compare Sha 1 mk: 0x00001000",
          "mTargetSHA256_1_pds_0x00001000 mIsDiff=false", "compare Sha 1 mk: 0x00101000",
          "mTargetSHA256_1_pds_0x00101000 mIsDiff=false"},
         {"compare Sha 2 mk: 0x00201000", "mTargetSHA256_2_pd_0x00201000 mIsDiff=true",
          "compare Sha 1 mk: 0x00001000", "mTargetSHA256_1_pds_0x00001000 mIsDiff=false",
          "compare Sha 1 mk: 0x00101000", "mTargetSHA256_1_pds_0x00101000 mIsDiff=false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs.partnerImage.reset();

        fs.agentImage = imageAt(kAgentStart, 3);
        ComparePartitionStorageTask single;
        EXPECT_EQ(linesOf(single, [&] { single.genCmd(); }), Lines{"theLastNotErasedIndex=2"});
        EXPECT_EQ(namesOf(single), (Lines{"RaceGetStoragePartitionSHA256_2_0x00201000",
                                          "RaceGetStoragePartitionSHA256_1_0x00001000",
                                          "RaceGetStoragePartitionSHA256_1_0x00101000"}));
        answerDigests(single, {c.differing});
        EXPECT_EQ(linesOf(single, [&] { single.getResult(); }), with(c.single, singleTail));

        fs.agentImage = imageAt(kAgentStart, 3);
        DualComparePartitionStorageTask pair;
        EXPECT_EQ(linesOf(pair, [&] { pair.genCmd(); }),
                  (Lines{"theLastNotErasedIndex: 2", "target role: AGENT"}));
        EXPECT_EQ(namesOf(pair), (Lines{"AGENT_RaceGetStoragePartitionSHA256_2_0x00201000",
                                        "AGENT_RaceGetStoragePartitionSHA256_1_0x00001000",
                                        "AGENT_RaceGetStoragePartitionSHA256_1_0x00101000"}));
        answerDigests(pair, {std::string("AGENT_") + c.differing});
        EXPECT_EQ(linesOf(pair, [&] { pair.getResult(); }), with(c.pair, pairTail));
    }
}

}  // namespace
