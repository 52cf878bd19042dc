#pragma once
// One 4 KB page of a firmware image, as it will be written to the device.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "race/flash_rules.h"

struct PartitionData {
    uint32_t mAddress = 0;  // device address of the page's first byte
    uint32_t mLength = 0;   // meaningful bytes: always the page size
    std::array<uint8_t, kFlashPageSize> mData{};
    std::array<uint8_t, 32> mSha256{};  // SHA-256 of the first mLength bytes of mData
    bool mIsDiff = true;                // the page must be written
    bool mIsErased = false;             // the device reported the page as erased
    // Bit c set: the device already holds the image's bytes in 256-byte chunk c of the page,
    // and every chunk not held is still erased (a program that was cut short leaves a page so).
    // Such a page is programmed without an erase, its held chunks left out.
    uint16_t mHeldChunks = 0;

    PartitionData() = default;
    // Copies min(length, 4096) bytes of data and computes the digest.
    PartitionData(uint32_t address, const uint8_t* data, uint32_t length);
};

// Pages in file order, keyed by the hex form of their address.
using PageList = std::vector<std::pair<std::string, PartitionData>>;
