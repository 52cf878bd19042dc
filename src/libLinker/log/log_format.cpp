/*
 * Turns bytes and integers into the upper-case hex text used in log messages.
 */
#include "libLinker/log/log_format.h"

namespace zorvel {
namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

void appendHex(std::string& out, const uint8_t* data, size_t size) {
    // Counts the text already in out, such as the "0x" prefix, so the loop does not reallocate.
    out.reserve(out.size() + 2 * size);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
}
}  // namespace

std::string hexPrefixed(const uint8_t* data, size_t size) {
    std::string s = "0x";
    appendHex(s, data, size);
    return s;
}

std::string hexPlain(const uint8_t* data, size_t size) {
    std::string s;
    appendHex(s, data, size);
    return s;
}

std::string hexAddress(uint32_t address) {
    // Shifting puts the low byte first whatever the machine's byte order: 0x12345678 gives
    // "0x78563412".
    const uint8_t b[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                          static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    return hexPrefixed(b, 4);
}

std::string hexId16(uint16_t id) {
    const uint8_t b[2] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    return hexPrefixed(b, 2);
}

}  // namespace zorvel
