#pragma once
// The image model of an update: an image file cut into 4 KB pages (PageList), the device's
// erase bitmap applied to them, the digest blocks of the pages already written, and the 256-byte
// program chunks grouped per program command. The pages' bytes come from their PageSource (the
// image), read when a digest or a chunk needs them; a read that fails leaves the source's
// readFailure() set, which the callers check before anything built from it is sent. Nothing
// here talks to the device; the update tasks build their commands from these results. No
// function throws; failures are logged with the tag the caller passes (its own name).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fota/partition_data.h"
#include "race/flash_rules.h"

// Which FotaSettings counters setImageCounters fills.
enum class ImageRole : uint8_t { Agent = 0, Partner = 1 };

// Size in bytes of the file at path (seek to the end), 0 when it cannot be opened.
uint64_t imageFileSize(const std::string& path);
// Program commands for a full write of pageCount pages: ceil(pageCount * 16 / pagesPerProgram)
// (a pagesPerProgram of 0 is taken as 1).
uint32_t programTotalFor(size_t pageCount, uint32_t pagesPerProgram);

// Sets the role's FotaSettings counters for an image of pageCount pages: agentPageCount /
// agentProgramTotal for Agent, partnerPageCount / partnerProgramTotal for Partner (0 and 0 for an
// image that could not be loaded). The caller resets the role's erased total itself.
void setImageCounters(ImageRole role, size_t pageCount);

// Marks page i erased when bit i of bitmap is set (MSB first in each byte), for i below
// bitCount; returns the number of pages marked erased. Bits beyond the bitmap count as not
// erased, and bits beyond the page list are ignored. Each page logs
// linePrefix + i + " isErased = " + 0/1 (the dual tasks pass their role text + " erase bit ").
uint32_t applyEraseBitmap(PageList& pageList, const std::vector<uint8_t>& bitmap, uint32_t bitCount,
                          const std::string& logTag = "",
                          const std::string& linePrefix = "partition ");

// A run of consecutive written pages whose digest is asked for in one query.
struct PartitionBlock {
    uint32_t mAddress = 0;              // the first page's address
    std::vector<size_t> mPageIndices;   // the block's pages, as indices into the page list
    uint32_t mLength = 0;               // sum of the pages' mLength
    std::array<uint8_t, 32> mSha256{};  // SHA-256 of the pages' 4096 bytes, concatenated
};

struct BlockPlan {
    // Index of the last page not reported erased, -1 when every page is erased (or none).
    int64_t lastWrittenIndex = -1;
    // Copy of that page (meaningful when lastWrittenIndex >= 0); compared by its own mSha256.
    PartitionData lastWritten;
    // Blocks of FotaSettings.digestBlockSize / 4096 pages covering the pages before the last
    // written one, from page 0 up to the first erased page (the block in progress is dropped).
    std::vector<PartitionBlock> blocks;
};

// Does not log: the callers log lastWrittenIndex in their own form ("theLastNotErasedIndex="
// for a single device, "theLastNotErasedIndex: " for the pair). wholeImage: every page counts
// as written whatever its erase mark (the read-back of the whole image). The block digests read
// the pages from source.
BlockPlan buildBlocks(const PageList& pageList, const PageSource& source, bool wholeImage = false);

// SHA-256 of pages [first, first + count) of source, their 4096 bytes each, concatenated.
std::array<uint8_t, 32> digestOfPages(const PageSource& source, size_t first, size_t count);

using ChunkGroup = std::vector<ProgramChunk>;

// Where a program chunk's bytes are: count bytes (1..256) of page `page` of a page list from
// offset, padded to 256 with 0xFF. A plan of them costs 8 bytes per chunk, not the chunk's 261.
struct ChunkRef {
    uint32_t page = 0;
    uint16_t offset = 0;
    uint16_t count = 0;
};
using ChunkRefGroup = std::vector<ChunkRef>;

// The chunks to program, grouped per program command in sending order: chunks[1..] in runs of
// perGroup, then chunks[0] alone (the image's first chunk goes last).
struct ChunkPlan {
    std::vector<ChunkRef> chunks;  // in address order
    size_t perGroup = 1;

    size_t groupCount() const;
    // Group g as [first, first + count) of chunks.
    void group(size_t g, size_t& first, size_t& count) const;
};

// The chunk a reference names, with its address and checksum, its bytes read from source; false
// when they cannot be read (the chunk is then all 0xFF).
bool chunkAt(const PageList& pageList, const PageSource& source, const ChunkRef& ref,
             ProgramChunk& chunk);

// The plan of buildProgramChunks (same order, same logs). Reads every page to write once, to
// leave out the chunks that are all 0xFF.
ChunkPlan planProgramChunks(const PageList& pageList, const PageSource& source, uint32_t chunkSize,
                            uint32_t pagesPerProgram, const std::string& logTag = "");

// Cuts the pages with mIsDiff into chunks of chunkSize bytes (1..256; other values are taken
// as 256) padded to 256 with 0xFF, skips chunks that are all 0xFF and those inside the 256-byte
// chunks a page's mHeldChunks marks as held by the device, and groups them by
// pagesPerProgram (0 is taken as 1) in address order, except that the very first chunk is held
// back and sent alone as the last group. No chunk at all gives no group.
std::vector<ChunkGroup> buildProgramChunks(const PageList& pageList, const PageSource& source,
                                           uint32_t chunkSize, uint32_t pagesPerProgram,
                                           const std::string& logTag = "");
