#pragma once
// Bounds-checked reads from a frame the device sent: every field is read through here, so a
// length or index chosen by the device can never take a read past the end of the bytes received.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class ByteReader {
  public:
    ByteReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    explicit ByteReader(const std::vector<uint8_t>& v) : mData(v.data()), mSize(v.size()) {}

    size_t size() const { return mSize; }
    bool has(size_t offset, size_t count) const {
        return offset <= mSize && count <= mSize - offset;
    }
    std::optional<uint8_t> u8(size_t offset) const {
        if (!has(offset, 1)) return std::nullopt;
        return mData[offset];
    }
    std::optional<uint16_t> le16(size_t offset) const {
        if (!has(offset, 2)) return std::nullopt;
        return static_cast<uint16_t>(mData[offset] | (mData[offset + 1] << 8));
    }
    std::optional<uint32_t> le32(size_t offset) const {
        if (!has(offset, 4)) return std::nullopt;
        return static_cast<uint32_t>(mData[offset]) |
               (static_cast<uint32_t>(mData[offset + 1]) << 8) |
               (static_cast<uint32_t>(mData[offset + 2]) << 16) |
               (static_cast<uint32_t>(mData[offset + 3]) << 24);
    }
    // count bytes from offset, or nullopt when they are not all there.
    std::optional<std::vector<uint8_t>> bytes(size_t offset, size_t count) const {
        if (!has(offset, count)) return std::nullopt;
        return std::vector<uint8_t>(mData + offset, mData + offset + count);
    }
    // Everything from offset to the end (empty when offset is at or past the end).
    std::vector<uint8_t> tail(size_t offset) const {
        if (offset >= mSize) return {};
        return std::vector<uint8_t>(mData + offset, mData + mSize);
    }

  private:
    const uint8_t* mData;
    size_t mSize;
};
