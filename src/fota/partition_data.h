#pragma once
// One 4 KB page of a firmware image, as it will be written to the device: where it goes, the
// digest of its bytes and the update's marks. The bytes themselves stay with the image
// (PageSource), which reads them when a digest over several pages, a program command or the
// read-back needs them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "race/flash_rules.h"

using PageBytes = std::array<uint8_t, kFlashPageSize>;

struct PartitionData {
    uint32_t mAddress = 0;              // device address of the page's first byte
    uint32_t mLength = 0;               // meaningful bytes: always the page size
    std::array<uint8_t, 32> mSha256{};  // SHA-256 of the page's mLength bytes, taken at the load
    bool mIsDiff = true;                // the page must be written
    bool mIsErased = false;             // the device reported the page as erased
    // Bit c set: the device already holds the image's bytes in 256-byte chunk c of the page,
    // and every chunk not held is still erased (a program that was cut short leaves a page so).
    // Such a page is programmed without an erase, its held chunks left out.
    uint16_t mHeldChunks = 0;

    PartitionData() = default;
    // The page at address whose bytes are the first min(length, 4096) of data: its digest.
    PartitionData(uint32_t address, const uint8_t* data, uint32_t length);
};

// Pages in file order, keyed by the hex form of their address.
using PageList = std::vector<std::pair<std::string, PartitionData>>;

// The bytes behind a page list. A read that fails, or finds bytes other than those the page's
// digest was taken of, fails for good: every later read fails too and readFailure() says why,
// so that nothing more of the image is written.
class PageSource {
  public:
    virtual ~PageSource() = default;
    // Copies page index's 4096 bytes (0xFF past the image's end) into out.
    virtual bool readPage(size_t index, PageBytes& out) const = 0;
    // Empty while every read succeeded.
    virtual std::string readFailure() const = 0;
};
