#include "fota/partition_model.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "fota/chunk_crc8.h"
#include "fota/firmware_image.h"
#include "fota/fota_settings.h"
#include "libLinker/common/sha256.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/race_wire.h"

using zorvel::hexAddress;

namespace {

void logLine(const std::string& tag, const std::string& message) {
    LogEnqueueHolder::instance()->log(tag, message);
}

}  // namespace

std::array<uint8_t, 32> digestOfPages(const PageSource& source, size_t first, size_t count) {
    zorvel::digest::Sha256Hasher hasher;
    PageBytes bytes;
    for (size_t index = first; index < first + count; ++index) {
        if (!source.readPage(index, bytes)) return {};
        hasher.update(bytes.data(), bytes.size());
    }
    return hasher.finish();
}

uint64_t imageFileSize(const std::string& path) { return FirmwareImage(path).fileSize(); }

// Rounds up: 3 pages are 48 chunks, and at 5 per command (48 + 4) / 5 gives 10. The sum is done in
// 64 bits so that adding perCommand - 1 cannot wrap.
uint32_t programTotalFor(size_t pageCount, uint32_t pagesPerProgram) {
    const uint64_t perCommand = std::max<uint32_t>(pagesPerProgram, 1);
    const uint64_t chunks = uint64_t{pageCount} * (kFlashPageSize / race::kChunkDataSize);
    return static_cast<uint32_t>((chunks + perCommand - 1) / perCommand);
}

void setImageCounters(ImageRole role, size_t pageCount) {
    FotaSettings& fs = fotaSettings();
    const uint32_t total = programTotalFor(pageCount, fs.pagesPerProgram.load());
    const auto pages = static_cast<uint32_t>(pageCount);
    if (role == ImageRole::Partner) {
        fs.partnerPageCount.store(pages);
        fs.partnerProgramTotal.store(total);
    } else {
        fs.agentPageCount.store(pages);
        fs.agentProgramTotal.store(total);
    }
}

uint32_t applyEraseBitmap(PageList& pageList, const std::vector<uint8_t>& bitmap, uint32_t bitCount,
                          const std::string& logTag, const std::string& linePrefix) {
    uint32_t erased = 0;
    // Pages past the reported bits keep the mark they had, which is false on a freshly loaded
    // list.
    const size_t usable = std::min<size_t>(bitCount, pageList.size());
    for (size_t i = 0; i < usable; ++i) {
        const size_t byte = i / 8;
        // Page 10 is read from byte 1, shifted right by 7 - 2 = 5, so its mask is 0x20.
        const bool set = byte < bitmap.size() && ((bitmap[byte] >> (7 - i % 8)) & 1) != 0;
        pageList[i].second.mIsErased = set;
        logLine(logTag, linePrefix + std::to_string(i) + " isErased = " + (set ? "1" : "0"));
        if (set) ++erased;
    }
    return erased;
}

BlockPlan buildBlocks(const PageList& pageList, const PageSource& source, bool wholeImage) {
    BlockPlan plan;
    for (size_t i = pageList.size(); i-- > 0;) {
        if (wholeImage || !pageList[i].second.mIsErased) {
            plan.lastWrittenIndex = static_cast<int64_t>(i);
            plan.lastWritten = pageList[i].second;
            break;
        }
    }
    if (plan.lastWrittenIndex <= 0) return plan;

    const size_t pagesPerBlock =
        std::max<size_t>(fotaSettings().digestBlockSize.load() / kFlashPageSize, 1);
    const size_t last = static_cast<size_t>(plan.lastWrittenIndex);
    PartitionBlock block;
    for (size_t i = 0; i < last; ++i) {
        const PartitionData& page = pageList[i].second;
        const size_t position = i % pagesPerBlock;
        if (position == 0) block = PartitionBlock{page.mAddress, {}, 0, {}};
        // Only a run of written pages can be compared as a whole.
        if (page.mIsErased && !wholeImage) break;
        block.mPageIndices.push_back(i);
        block.mLength += page.mLength;
        if (position == pagesPerBlock - 1 || i + 1 == last) {
            block.mSha256 =
                digestOfPages(source, block.mPageIndices.front(), block.mPageIndices.size());
            plan.blocks.push_back(std::move(block));
            block = PartitionBlock{};
        }
    }
    return plan;
}

namespace {

bool allErased(const uint8_t* data, uint32_t count) {
    return std::all_of(data, data + count, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

bool chunkAt(const PageList& pageList, const PageSource& source, const ChunkRef& ref,
             ProgramChunk& chunk) {
    chunk.mData.fill(0xFF);
    if (ref.page >= pageList.size()) return false;
    const PartitionData& page = pageList[ref.page].second;
    const uint32_t offset = std::min<uint32_t>(ref.offset, kFlashPageSize);
    const uint32_t count = std::min<uint32_t>(
        {ref.count, static_cast<uint32_t>(race::kChunkDataSize), kFlashPageSize - offset});
    PageBytes bytes;
    const bool read = source.readPage(ref.page, bytes);
    if (read) std::copy_n(bytes.begin() + offset, count, chunk.mData.begin());
    chunk.mCrc8 = chunkCrc8(chunk.mData.data(), chunk.mData.size());
    chunk.mAddress = page.mAddress + offset;
    return read;
}

size_t ChunkPlan::groupCount() const {
    if (chunks.empty()) return 0;
    const size_t per = std::max<size_t>(perGroup, 1);
    return (chunks.size() - 1 + per - 1) / per + 1;
}

void ChunkPlan::group(size_t g, size_t& first, size_t& count) const {
    const size_t per = std::max<size_t>(perGroup, 1);
    if (g + 1 >= groupCount()) {
        first = 0;
        count = chunks.empty() ? 0 : 1;
        return;
    }
    first = 1 + g * per;
    count = std::min(per, chunks.size() - first);
}

ChunkPlan planProgramChunks(const PageList& pageList, const PageSource& source, uint32_t chunkSize,
                            uint32_t pagesPerProgram, const std::string& logTag) {
    const uint32_t step = (chunkSize == 0 || chunkSize > race::kChunkDataSize)
                              ? static_cast<uint32_t>(race::kChunkDataSize)
                              : chunkSize;
    ChunkPlan plan;
    plan.perGroup = std::max<uint32_t>(pagesPerProgram, 1);

    logLine(logTag, "partition data list count=" + std::to_string(pageList.size()));
    std::vector<ChunkRef>& chunks = plan.chunks;
    PageBytes bytes;
    for (size_t index = 0; index < pageList.size(); ++index) {
        const PartitionData& page = pageList[index].second;
        logLine(logTag, std::string("partitionData.mIsDiff=") + zorvel::boolText(page.mIsDiff) +
                            ", addr=" + hexAddress(page.mAddress));
        if (!page.mIsDiff) continue;
        // A page that cannot be read is planned whole; the caller sees the source's failure.
        if (!source.readPage(index, bytes)) bytes.fill(0);
        const uint32_t length = std::min<uint32_t>(page.mLength, kFlashPageSize);
        for (uint32_t offset = 0; offset < length; offset += step) {
            // The device holds this chunk already (the rest of its page is erased).
            if ((page.mHeldChunks >> (offset / race::kChunkDataSize)) & 1U) continue;
            const uint32_t count = std::min(step, length - offset);
            // Erased flash already reads 0xFF: such a chunk needs no programming.
            if (allErased(bytes.data() + offset, count)) continue;
            chunks.push_back({static_cast<uint32_t>(index), static_cast<uint16_t>(offset),
                              static_cast<uint16_t>(count)});
        }
    }
    logLine(logTag, "pageDataLinkedList count=" + std::to_string(chunks.size()));
    chunks.shrink_to_fit();
    return plan;
}

std::vector<ChunkGroup> buildProgramChunks(const PageList& pageList, const PageSource& source,
                                           uint32_t chunkSize, uint32_t pagesPerProgram,
                                           const std::string& logTag) {
    const ChunkPlan plan = planProgramChunks(pageList, source, chunkSize, pagesPerProgram, logTag);
    std::vector<ChunkGroup> groups(plan.groupCount());
    for (size_t g = 0; g < groups.size(); ++g) {
        size_t first = 0, count = 0;
        plan.group(g, first, count);
        for (size_t i = first; i < first + count; ++i) {
            ProgramChunk chunk;
            (void)chunkAt(pageList, source, plan.chunks[i], chunk);
            groups[g].push_back(chunk);
        }
    }
    return groups;
}
