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

// What is wrong with a partition a device reported for an image, if anything.
enum class PartitionFit : uint8_t {
    Fits,
    Misaligned,     // address or length not a whole number of 4 KB pages
    TooShort,       // fewer than two pages
    WrapsAddress,   // address + length passes the end of the 32-bit address space
    ImageTooLarge,  // the image plus the 4096-byte reserve at the partition's end do not fit
};

// Checks a reported partition before anything is erased in it: page-aligned, at least two pages
// long, inside the 32-bit address space, and room for imageSize (rounded up to whole pages) plus
// the last page, which stays free. Every length counts, none means "unlimited".
inline PartitionFit checkPartitionFit(uint32_t address, uint32_t length, uint64_t imageSize) {
    if (address % kFlashPageSize != 0 || length % kFlashPageSize != 0)
        return PartitionFit::Misaligned;
    if (length < 2 * kFlashPageSize) return PartitionFit::TooShort;
    if (uint64_t{address} + length > (uint64_t{1} << 32)) return PartitionFit::WrapsAddress;
    // 64-bit arithmetic: neither the rounding nor the reserve may wrap.
    if (alignToPage(imageSize, kFlashPageSize) + kFlashPageSize > length)
        return PartitionFit::ImageTooLarge;
    return PartitionFit::Fits;
}

// One line for the log: "fits", "partition not page-aligned", …
inline const char* partitionFitText(PartitionFit fit) {
    switch (fit) {
        case PartitionFit::Fits:
            return "fits";
        case PartitionFit::Misaligned:
            return "partition not page-aligned";
        case PartitionFit::TooShort:
            return "partition shorter than two pages";
        case PartitionFit::WrapsAddress:
            return "partition passes the end of the address space";
        case PartitionFit::ImageTooLarge:
            return "image too large for the partition";
    }
    return "unknown";
}
