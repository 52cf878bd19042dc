#pragma once
// What the device's flash imposes on an image, shared by the commands that carry or check it
// and by the image model (fota/): the 4 KB page, the program chunk as a program command carries
// it, and the room an image may take in its partition.

#include <array>
#include <cstdint>
#include <vector>

#include "race/race_wire.h"

constexpr uint32_t kFlashPageSize = 4096;

// 256 bytes of a page as a program command carries them (261 bytes on the wire).
struct ProgramChunk {
    uint8_t mCrc8 = 0;
    uint32_t mAddress = 0;
    std::array<uint8_t, race::kChunkDataSize> mData{};

    // Appends mCrc8, mAddress (LE) and mData.
    void appendTo(std::vector<uint8_t>& out) const {
        out.push_back(mCrc8);
        race::putLe32(out, mAddress);
        out.insert(out.end(), mData.begin(), mData.end());
    }
};

// size rounded up to a multiple of pageSize (a pageSize of 0 is taken as 4096).
inline uint64_t alignToPage(uint64_t size, uint32_t pageSize) {
    const uint64_t page = pageSize == 0 ? kFlashPageSize : pageSize;
    if (size % page == 0) return size;
    return (size / page + 1) * page;
}

// The image size rule: an aligned size fits when it is not larger than partitionLength - 4096
// (unsigned 32-bit difference); a difference of 0 (a 4096-byte partition) disables the check.
inline bool imageFitsPartition(uint64_t alignedSize, uint32_t partitionLength) {
    const uint32_t limit = partitionLength - kFlashPageSize;
    return limit == 0 || alignedSize <= limit;
}
