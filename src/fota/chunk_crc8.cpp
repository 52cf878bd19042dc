/*
 * Computes the chunk checksum one byte at a time through a table built at compile time, then
 * mirrors the result's bits.
 */
#include "fota/chunk_crc8.h"

#include <array>

namespace {
constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        // The cast drops the bit shifted out: entry 1 reaches 0x80 after seven shifts, and the
        // eighth leaves 0x31.
        for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x31 : c << 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint8_t, 256> kTable = makeTable();

uint8_t reflect8(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((v >> i) & 1) << (7 - i)));
    return r;
}
}  // namespace

uint8_t chunkCrc8(const uint8_t* bytes, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) crc = kTable[crc ^ bytes[i]];
    return reflect8(crc);
}
