/*
 * Tests the steps that turn a firmware file into flash work: loading it into padded 4096-byte
 * pages, checking it against its partition, marking erased pages from a device bitmap, planning
 * digest blocks and cutting pages into 256-byte program chunks. The steps share state through the
 * page list: the mIsErased, mIsDiff and mHeldChunks marks set on a page decide what the later
 * planners leave out. The planners also take the image itself, which supplies the bytes behind
 * those pages. Group sizes and page counters live in the shared settings, so a test sets the
 * former before it calls the code that reads them. Most expected digests are worked out here from
 * plain byte vectors, apart from the code under test.
 */
#include "fota/partition_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "fota/chunk_crc8.h"
#include "fota/firmware_image.h"
#include "fota/single_fota_tasks.h"
#include "libLinker/common/sha256.h"
#include "race/race_test_helpers.h"

namespace {

// Tests write through fs into the same settings object the tested functions use: buildBlocks, for
// one, takes no block size as an argument and follows fs.digestBlockSize.
class PartitionModelTest : public ::testing::Test {
  protected:
    racetest::FotaSettingsGuard guard;
    FotaSettings& fs = fotaSettings();
};

// Because 7 is odd, the pattern runs through all 256 byte values and repeats every 256 bytes. No
// 256-byte chunk of it can therefore look erased, and the byte at offset 4096 is 1 again.
std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// The bytes of n pages, page i filled with seed + i.
std::vector<PageBytes> bytesOf(size_t n, uint8_t seed = 1) {
    // The fill value wraps at 256, so a page with seed + i equal to 255 would look erased and be
    // skipped by the chunk builder. With seed 1 and the at most 16 pages used here the values stay
    // between 1 and 16.
    std::vector<PageBytes> pages(n);
    for (size_t i = 0; i < n; ++i) pages[i].fill(static_cast<uint8_t>(seed + i));
    return pages;
}

// Those pages written at 0x00100000, as an image in memory (none erased, all to be written).
ImagePtr imageOf(std::vector<PageBytes> bytes) {
    return FirmwareImage::fromPages(0x00100000, std::move(bytes));
}
ImagePtr imageOf(size_t n) { return imageOf(bytesOf(n)); }

// The padded bytes of a loaded page, as the file holds them.
PageBytes paddedPage(const std::vector<uint8_t>& file, size_t index) {
    // The end of the copy is clamped to the file's size. For 4097 bytes and index 1 it copies the
    // single byte at 4096 and leaves the other 4095 at 0xFF. The index must be that of a page the
    // file reaches, or the source range would start past its end.
    PageBytes page;
    page.fill(0xFF);
    const size_t from = index * kFlashPageSize;
    std::copy(
        file.begin() + static_cast<std::ptrdiff_t>(from),
        file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), from + kFlashPageSize)),
        page.begin());
    return page;
}

// An image file loaded as the update loads it, and the counters the flow sets from it.
size_t loadWithCounters(FirmwareImage& image, uint32_t startAddress, ImageRole role,
                        const std::string& logTag = "") {
    // The partition length of 0 makes load skip the size check. A failed load still goes on to
    // setImageCounters with 0 pages, so the counts of an earlier image do not survive it.
    const bool loaded =
        image.load(startAddress, 0, role == ImageRole::Partner ? "partner" : "agent", logTag);
    const size_t pages = loaded ? image.pages().size() : 0;
    setImageCounters(role, pages);
    return pages;
}

TEST_F(PartitionModelTest, WholePageFileHasNoPadding) {
    const auto content = counting(4096);
    racetest::TempFile file(content);
    FirmwareImage image(file.path());
    EXPECT_EQ(loadWithCounters(image, 0x00200000, ImageRole::Agent), 1u);
    const PageList& pages = image.pages();
    ASSERT_EQ(pages.size(), 1u);
    // The key is the page address with its four bytes in reverse order: 0x00200000 is stored low
    // byte first as 00 00 20 00.
    EXPECT_EQ(pages[0].first, "0x00002000");
    EXPECT_EQ(pages[0].second.mAddress, 0x00200000u);
    EXPECT_EQ(pages[0].second.mLength, 4096u);
    EXPECT_EQ(pages[0].second.mSha256, zorvel::digest::sha256(content.data(), content.size()));
}

TEST_F(PartitionModelTest, PartialLastPageIsPaddedWithErasedBytes) {
    // The setting counts 256-byte chunks per command, not flash pages. Two pages make 2 * 16 = 32
    // chunks, and at three to a command the last command carries only two.
    fs.pagesPerProgram = 3;
    const auto content = counting(4097);
    racetest::TempFile file(content);
    FirmwareImage image(file.path());
    EXPECT_EQ(loadWithCounters(image, 0x00200000, ImageRole::Agent), 2u);
    const PageList& pages = image.pages();
    ASSERT_EQ(pages.size(), 2u);
    const PartitionData& last = pages[1].second;
    EXPECT_EQ(last.mAddress, 0x00201000u);
    EXPECT_EQ(pages[1].first, "0x00102000");
    const PageBytes padded = paddedPage(content, 1);
    EXPECT_EQ(padded[0], content[4096]);
    EXPECT_EQ(last.mSha256, zorvel::digest::sha256(padded.data(), padded.size()));
    EXPECT_EQ(fs.agentPageCount.load(), 2u);
    EXPECT_EQ(fs.agentProgramTotal.load(), 11u);  // ceil(32 / 3)
}

TEST_F(PartitionModelTest, PartnerImageSetsOnlyPartnerCounters) {
    // The agent counters start at values that differ from the partner's results, so a write to the
    // wrong role would show. Three pages give 48 chunks and, at three each, exactly 16 commands.
    fs.pagesPerProgram = 3;
    fs.agentPageCount = 7;
    fs.agentProgramTotal = 38;
    racetest::TempFile file(counting(3 * 4096));
    FirmwareImage image(file.path());
    EXPECT_EQ(loadWithCounters(image, 0, ImageRole::Partner), 3u);
    EXPECT_EQ(fs.partnerPageCount.load(), 3u);
    EXPECT_EQ(fs.partnerProgramTotal.load(), 16u);
    EXPECT_EQ(fs.agentPageCount.load(), 7u);
    EXPECT_EQ(fs.agentProgramTotal.load(), 38u);
}

TEST_F(PartitionModelTest, UnreadableImageGivesEmptyList) {
    racetest::LogCapture logs;
    // A count left from an earlier image, so that the zero expected below proves a reset and not
    // merely an untouched default.
    fs.agentPageCount = 2;
    FirmwareImage image("/nonexistent/zorvel/fw.bin");
    EXPECT_EQ(loadWithCounters(image, 0, ImageRole::Agent, "Task"), 0u);
    EXPECT_TRUE(image.pages().empty());
    EXPECT_EQ(fs.agentPageCount.load(), 0u);
    EXPECT_EQ(fs.agentProgramTotal.load(), 0u);
    EXPECT_TRUE(logs.contains("Task: /nonexistent/zorvel/fw.bin open fail."));
}

TEST(ImageSizeRule, RoundsUpToPagesAndKeepsLastPageFree) {
    struct Case {
        uint32_t address;
        uint32_t length;
        uint64_t size;
        PartitionFit fit;
    };
    // An image fits when its size, rounded up to pages, plus one free page is at most the
    // partition length. So 10000 bytes round to 12288 and need 16384. Faults of the partition
    // itself come first: a one-page partition is TooShort even for an empty image. A partition may
    // end exactly at 4 GiB (0xFFFFE000 + 0x2000) but not beyond. The last two rows need 64-bit
    // sums: in 32 bits, 0xFFFFF000 + 0x1000 would wrap to 0, and a size of 2^40 would be cut to 0.
    const Case cases[] = {
        {0x100000, 0x2000, 0, PartitionFit::Fits},
        {0x100000, 0x200000, 3, PartitionFit::Fits},
        {0x100000, 0x2000, 4096, PartitionFit::Fits},
        {0x100000, 0x2000, 4097, PartitionFit::ImageTooLarge},
        {0x100000, 12288, 10000, PartitionFit::ImageTooLarge},
        {0x100000, 16384, 10000, PartitionFit::Fits},
        // A 64 KiB image on a one-page partition once passed as "no check".
        {0x100000, 0x1000, 0x10000, PartitionFit::TooShort},
        {0x100000, 0, 0x10000, PartitionFit::TooShort},  // once read as unlimited
        {0x100000, 0, 0, PartitionFit::TooShort},
        {0x100800, 0x10000, 4096, PartitionFit::Misaligned},
        {0x100000, 0x10800, 4096, PartitionFit::Misaligned},
        {0xFFFFF000, 0x2000, 4096, PartitionFit::WrapsAddress},
        {0xFFFFE000, 0x2000, 4096, PartitionFit::Fits},
        {0, 0xFFFFF000, 0xFFFFE000, PartitionFit::Fits},
        {0, 0xFFFFF000, 0xFFFFE001, PartitionFit::ImageTooLarge},
        {0x100000, 0x200000, uint64_t{1} << 40, PartitionFit::ImageTooLarge},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkPartitionFit(c.address, c.length, c.size), c.fit)
            << c.size << " in " << c.address << ":" << c.length;
    }
    EXPECT_EQ(alignToPage(10000, 4096), 12288u);
    EXPECT_EQ(alignToPage(0, 4096), 0u);
}

// Over random partitions and sizes the check agrees with the rule stated in whole pages, worked
// out in 64-bit arithmetic: nothing it lets through is written past the partition's end or the
// address space, and it refuses nothing that fits.
TEST(ImageSizeRule, AgreesWithThePageRuleOverRandomPartitionsAndSizes) {
    // The fixed seed gives the same sequence on every run, so a failing combination can be
    // reproduced.
    std::mt19937_64 random(20261224);
    auto pick = [&](uint64_t limit) { return random() % (limit + 1); };
    for (int i = 0; i < 200000; ++i) {
        // Odd rounds stay at 0 to 8 pages, close to the two-page minimum; even rounds range up to
        // 0xFFFFF pages. Even with 4095 added, the largest length is 0xFFFFFFFF and does not
        // overflow.
        const uint32_t pagesIn = static_cast<uint32_t>(pick(i % 2 ? 8 : 0xFFFFF));
        const bool aligned = pick(7) != 0;
        const uint32_t length =
            pagesIn * 4096u + (aligned ? 0u : static_cast<uint32_t>(pick(4095)));
        const uint32_t address = static_cast<uint32_t>(pick(0xFFFFF)) * 4096u +
                                 (pick(7) != 0 ? 0u : static_cast<uint32_t>(pick(4095)));
        // About a quarter of the sizes range up to 8 GiB, past what 32 bits hold. The rest end at
        // most two pages beyond the partition length, so they fall on both sides of the limit.
        const uint64_t size =
            pick(3) == 0 ? pick(uint64_t{1} << 33) : pick(uint64_t{length} + 8192);

        const PartitionFit fit = checkPartitionFit(address, length, size);
        // Worked out again from the numbers, because the random offset of a partition meant to be
        // misaligned can itself be 0.
        const bool alignedBoth = address % 4096 == 0 && length % 4096 == 0;
        const uint64_t imagePages = (size + 4095) / 4096;
        const bool expectFits = alignedBoth && length >= 8192 &&
                                uint64_t{address} + length <= (uint64_t{1} << 32) &&
                                (imagePages + 1) * 4096 <= length;
        ASSERT_EQ(fit == PartitionFit::Fits, expectFits)
            << size << " in " << address << ":" << length << " gave " << partitionFitText(fit);
        if (fit == PartitionFit::Fits) {
            // Every page the image takes, and the reserve, lies inside the partition.
            ASSERT_LE(uint64_t{address} + alignToPage(size, 4096) + 4096,
                      uint64_t{address} + length);
        }
        // With a sound partition only the image's size is left to object to, so any other refusal
        // would blame the wrong thing.
        if (alignedBoth && length >= 8192 && uint64_t{address} + length <= (uint64_t{1} << 32)) {
            ASSERT_TRUE(fit == PartitionFit::Fits || fit == PartitionFit::ImageTooLarge);
        }
    }
}

TEST_F(PartitionModelTest, BitmapIsReadMostSignificantBitFirst) {
    racetest::LogCapture logs;
    // The list is copied because the image made here is a temporary; the planner tests further
    // down keep theirs in a variable and work on its own list.
    PageList pages = imageOf(10)->pages();
    // In the second byte 0x40 is the second bit from the top, so it stands for page 8 + 1 = 9. The
    // result is the number of pages marked erased.
    EXPECT_EQ(applyEraseBitmap(pages, {0x80, 0x40}, 10, "Task"), 2u);
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(pages[i].second.mIsErased, i == 0 || i == 9) << i;
    EXPECT_TRUE(logs.contains("Task: partition 0 isErased = 1"));
    EXPECT_TRUE(logs.contains("Task: partition 1 isErased = 0"));

    // The last argument replaces the default "partition " wording in front of the bit number. With
    // a bit count of 1, only page 0 is touched.
    applyEraseBitmap(pages, {0x00}, 1, "Task", "AGENT erase bit ");
    EXPECT_TRUE(logs.contains("Task: AGENT erase bit 0 isErased = 0"));
}

TEST_F(PartitionModelTest, BitCountBeyondBitmapOrPagesReadsNothingExtra) {
    PageList pages = imageOf(16)->pages();
    // All marks start set, so the check below shows that pages 8 to 15 are actively cleared and
    // not just left alone.
    for (auto& p : pages) p.second.mIsErased = true;
    // 16 bits announced, one bitmap byte received: the missing bits count as not erased.
    EXPECT_EQ(applyEraseBitmap(pages, {0xFF}, 16), 8u);
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].second.mIsErased, i < 8) << i;

    // More bits than pages: the 13 surplus ones are ignored, and the result counts pages, not set
    // bits.
    PageList three = imageOf(3)->pages();
    EXPECT_EQ(applyEraseBitmap(three, {0xFF, 0xFF}, 16), 3u);
    EXPECT_EQ(applyEraseBitmap(three, {}, 0), 0u);
    EXPECT_TRUE(three[2].second.mIsErased);  // a bit count of 0 marks nothing
}

// Hashes the pages as one joined run of bytes, the way a block's digest covers its pages. The
// range first to first + count must lie inside the list.
std::array<uint8_t, 32> digestOf(const std::vector<PageBytes>& pages, size_t first, size_t count) {
    std::vector<uint8_t> all;
    for (size_t i = first; i < first + count; ++i)
        all.insert(all.end(), pages[i].begin(), pages[i].end());
    return zorvel::digest::sha256(all.data(), all.size());
}

// The last page that is not erased is taken out of the blocks and reported on its own. Of ten
// pages, 0 to 8 are left to be grouped by four, which gives blocks of 4, 4 and 1 pages.
TEST_F(PartitionModelTest, BlocksCoverWrittenPagesBeforeTheLastOne) {
    fs.digestBlockSize = 4 * 4096;  // 4 pages per block keeps the fixture small
    const ImagePtr image = imageOf(10);
    PageList& pages = image->pages();
    const BlockPlan plan = buildBlocks(pages, *image);
    EXPECT_EQ(plan.lastWrittenIndex, 9);
    EXPECT_EQ(plan.lastWritten.mAddress, pages[9].second.mAddress);
    ASSERT_EQ(plan.blocks.size(), 3u);
    EXPECT_EQ(plan.blocks[0].mAddress, 0x00100000u);
    EXPECT_EQ(plan.blocks[1].mAddress, 0x00104000u);
    EXPECT_EQ(plan.blocks[2].mAddress, 0x00108000u);
    EXPECT_EQ(plan.blocks[0].mLength, 4u * 4096u);
    EXPECT_EQ(plan.blocks[2].mLength, 4096u);  // page 8 alone: page 9 is compared by itself
    EXPECT_EQ(plan.blocks[1].mPageIndices, (std::vector<size_t>{4, 5, 6, 7}));
    EXPECT_EQ(plan.blocks[0].mSha256, digestOf(bytesOf(10), 0, 4));
    EXPECT_EQ(plan.blocks[2].mSha256, digestOf(bytesOf(10), 8, 1));
}

TEST_F(PartitionModelTest, BlocksStopAtFirstErasedPage) {
    fs.digestBlockSize = 4 * 4096;
    const ImagePtr image = imageOf(10);
    PageList& pages = image->pages();
    pages[5].second.mIsErased = true;
    const BlockPlan plan = buildBlocks(pages, *image);
    // The last written page is still 9, since an erased page in the middle does not move it. The
    // blocks do stop there: pages 4, 6, 7 and 8 end up in no block, although they are not erased.
    EXPECT_EQ(plan.lastWrittenIndex, 9);
    ASSERT_EQ(plan.blocks.size(), 1u);  // the block holding page 5 is dropped
    EXPECT_EQ(plan.blocks[0].mPageIndices, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST_F(PartitionModelTest, BlocksEndBeforeTrailingErasedPages) {
    fs.digestBlockSize = 4 * 4096;
    const ImagePtr image = imageOf(10);
    PageList& pages = image->pages();
    // Erased pages at the end move the last written page back to 6. The second block is then
    // merely shortened to pages 4 and 5, not dropped as with an erased page in the middle.
    for (size_t i = 7; i < 10; ++i) pages[i].second.mIsErased = true;
    const BlockPlan plan = buildBlocks(pages, *image);
    EXPECT_EQ(plan.lastWrittenIndex, 6);
    ASSERT_EQ(plan.blocks.size(), 2u);
    EXPECT_EQ(plan.blocks[1].mPageIndices, (std::vector<size_t>{4, 5}));
    EXPECT_EQ(plan.blocks[1].mLength, 2u * 4096u);
}

TEST_F(PartitionModelTest, NoBlocksWithoutWrittenPagesBeforeTheLast) {
    const ImagePtr image = imageOf(3);
    PageList& pages = image->pages();
    for (auto& p : pages) p.second.mIsErased = true;
    // The index is signed so that -1 can say that no page is written; an empty list gives the same
    // answer.
    EXPECT_EQ(buildBlocks(pages, *image).lastWrittenIndex, -1);
    EXPECT_TRUE(buildBlocks(pages, *image).blocks.empty());
    EXPECT_EQ(buildBlocks(PageList{}, *image).lastWrittenIndex, -1);

    // A single written page is itself the last one, so nothing before it is left to form a block.
    pages[0].second.mIsErased = false;
    const BlockPlan first = buildBlocks(pages, *image);
    EXPECT_EQ(first.lastWrittenIndex, 0);
    EXPECT_TRUE(first.blocks.empty());
}

std::vector<uint32_t> addressesOf(const ChunkGroup& group) {
    std::vector<uint32_t> out;
    for (const auto& c : group) out.push_back(c.mAddress);
    return out;
}

// Numbers run from 1 to 16 here, while the bits of mHeldChunks count from 0: bit 9 of the mask is
// chunkAddress(10).
uint32_t chunkAddress(int numberFromOne) { return 0x00100000 + (numberFromOne - 1) * 256; }

TEST_F(PartitionModelTest, FirstChunkIsProgrammedLast) {
    const ImagePtr image = imageOf(1);
    const auto groups = buildProgramChunks(image->pages(), *image, 256, 3);
    // Chunks 2 to 16 fill five commands of three, and chunk 1 follows alone as the sixth.
    ASSERT_EQ(groups.size(), 6u);
    for (int g = 0; g < 5; ++g)
        EXPECT_EQ(addressesOf(groups[g]),
                  (std::vector<uint32_t>{chunkAddress(2 + 3 * g), chunkAddress(3 + 3 * g),
                                         chunkAddress(4 + 3 * g)}))
            << g;
    EXPECT_EQ(addressesOf(groups[5]), std::vector<uint32_t>{chunkAddress(1)});
    const ProgramChunk& c = groups[0][0];
    EXPECT_EQ(c.mCrc8, chunkCrc8(c.mData.data(), c.mData.size()));
    EXPECT_EQ(c.mData[0], bytesOf(1)[0][256]);
}

TEST_F(PartitionModelTest, ErasedLookingChunksAndUnchangedPagesAreSkipped) {
    std::vector<PageBytes> bytes = bytesOf(3);
    // Page 0 loses its upper half, chunks 9 to 16, because it holds only 0xFF; page 2 drops out
    // whole for the same reason, and page 1 because it is marked as unchanged.
    std::fill(bytes[0].begin() + 2048, bytes[0].end(), 0xFF);
    bytes[2].fill(0xFF);
    const ImagePtr image = imageOf(bytes);
    image->pages()[1].second.mIsDiff = false;
    const auto groups = buildProgramChunks(image->pages(), *image, 256, 3);
    // Page 0 keeps its first 8 chunks: 2-4, 5-7, 8, then 1.
    ASSERT_EQ(groups.size(), 4u);
    // Chunk 8 goes alone although its command has room for two more: the first chunk is not used
    // to fill it up.
    EXPECT_EQ(addressesOf(groups[2]), std::vector<uint32_t>{chunkAddress(8)});
    EXPECT_EQ(addressesOf(groups[3]), std::vector<uint32_t>{chunkAddress(1)});
}

TEST_F(PartitionModelTest, NothingToWriteGivesNoGroup) {
    std::vector<PageBytes> bytes = bytesOf(2);
    bytes[1].fill(0xFF);
    const ImagePtr image = imageOf(bytes);
    // One page is unchanged and the other looks erased. The result must have no groups at all, not
    // an empty group or one kept for a page's first chunk.
    image->pages()[0].second.mIsDiff = false;
    EXPECT_TRUE(buildProgramChunks(image->pages(), *image, 256, 3).empty());
    EXPECT_TRUE(buildProgramChunks(PageList{}, *image, 256, 3).empty());
}

TEST_F(PartitionModelTest, ZeroChunksPerCommandStillGroupsOneByOne) {
    const ImagePtr image = imageOf(1);
    // A setting of 0 counts as 1, so one page still yields all its 16 chunks. programTotalFor must
    // apply the same rule, or the announced total would differ from the number of commands.
    const auto groups = buildProgramChunks(image->pages(), *image, 256, 0);
    EXPECT_EQ(groups.size(), 16u);
    EXPECT_EQ(programTotalFor(1, 0), 16u);
}

TEST_F(PartitionModelTest, ChunksTheDeviceHoldsAreLeftOut) {
    const ImagePtr image = imageOf(1);
    // Bit 0 is clear, so the page's first chunk is still to be programmed, and still comes last.
    image->pages()[0].second.mHeldChunks = 0x03FE;  // chunks 1-9 (numbered from 0)
    const auto groups = buildProgramChunks(image->pages(), *image, 256, 3);
    // Chunks 10-15 in two commands, then the page's first chunk alone.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(addressesOf(groups[0]),
              (std::vector<uint32_t>{chunkAddress(11), chunkAddress(12), chunkAddress(13)}));
    EXPECT_EQ(addressesOf(groups[1]),
              (std::vector<uint32_t>{chunkAddress(14), chunkAddress(15), chunkAddress(16)}));
    EXPECT_EQ(addressesOf(groups[2]), std::vector<uint32_t>{chunkAddress(1)});
}

// What a device page holds after a program was cut short is read off its one digest: the
// written chunks up to some point, with or without the first (programmed last), the rest erased.
// Anything else is a page to erase (0).
TEST_F(PartitionModelTest, HeldChunksAreFoundFromThePageDigest) {
    auto data = counting(kFlashPageSize);
    std::fill(data.begin() + 3 * 256, data.begin() + 4 * 256, 0xFF);  // chunk 3 is erased bytes
    PageBytes page;
    std::copy(data.begin(), data.end(), page.begin());
    // Builds the page a device would hold with just the chunks in mask written and 0xFF elsewhere,
    // and returns its digest. spoilAt flips one bit of that byte; the default lies beyond the page
    // and spoils nothing.
    const auto digestHolding = [&](uint16_t mask, size_t spoilAt = SIZE_MAX) {
        std::vector<uint8_t> held(kFlashPageSize, 0xFF);
        for (size_t c = 0; c < 16; ++c) {
            if ((mask >> c) & 1U) std::copy_n(data.begin() + c * 256, 256, held.begin() + c * 256);
        }
        if (spoilAt < held.size()) held[spoilAt] ^= 0x01;
        return zorvel::digest::sha256(held.data(), held.size());
    };
    // Chunk 3 is 0xFF in the image, so its digest is the same written or not. It therefore makes
    // no hole in 0x0036 and is left out of the answer for 0xFFFE, which becomes 0xFFF6. Chunk 1
    // missing in 0x0005 is a real hole, and offset 300 spoils a byte in chunk 1. An answer of 0
    // covers a complete page, an erased one and one that matches no pattern alike.
    const struct {
        const char* what;
        std::array<uint8_t, 32> device;
        uint16_t held;
    } cases[] = {
        {"chunks 0-2", digestHolding(0x0007), 0x0007},
        {"chunks 1-2 and 4-5 (past the erased one), not the first", digestHolding(0x0036), 0x0036},
        {"all but the first (chunk 3 is 0xFF in the image: never written)", digestHolding(0xFFFE),
         0xFFF6},
        {"the first chunk alone", digestHolding(0x0001), 0x0001},
        {"the whole page: nothing to program", digestHolding(0xFFFF), 0},
        {"erased", digestHolding(0x0000), 0},
        {"a hole: chunks 0 and 2", digestHolding(0x0005), 0},
        {"chunks 0-2 with a wrong byte", digestHolding(0x0007, 300), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(zorvel::heldChunksFor(page, c.device), c.held) << c.what;
}

// The chunk test above computes its expected checksum with chunkCrc8 itself, so these fixed values
// are what would reveal a change in the algorithm. The last input is a whole erased chunk.
TEST(ChunkCrc8, CheckValues) {
    const char* digits = "123456789";
    EXPECT_EQ(chunkCrc8(reinterpret_cast<const uint8_t*>(digits), 9), 0x45);
    EXPECT_EQ(chunkCrc8(reinterpret_cast<const uint8_t*>("abc"), 3), 0x95);
    const std::vector<uint8_t> erased(256, 0xFF);
    EXPECT_EQ(chunkCrc8(erased.data(), erased.size()), 0xB4);
}

}  // namespace
