#pragma once
// Text forms used inside log messages and names.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvel {

// "0x" then two upper-case hex digits per byte, in byte order: 05 5A -> "0x055A".
std::string hexPrefixed(const uint8_t* data, size_t size);
inline std::string hexPrefixed(const std::vector<uint8_t>& v) {
    return hexPrefixed(v.data(), v.size());
}
// Two upper-case hex digits per byte, no prefix; empty input gives "".
std::string hexPlain(const uint8_t* data, size_t size);
inline std::string hexPlain(const std::vector<uint8_t>& v) { return hexPlain(v.data(), v.size()); }
// Prefixed form of a 32-bit address's four little-endian bytes: 0x00200000 -> "0x00002000".
std::string hexAddress(uint32_t address);
// Prefixed form of a 16-bit id's two bytes in wire order: 0x0D01 -> "0x010D".
std::string hexId16(uint16_t id);

// The system's numeric id of the calling thread, in decimal.
std::string threadIdString();
// Local date and time in strftime's "%c" form.
std::string localTimeString(std::chrono::system_clock::time_point t);
inline std::string localTimeNow() { return localTimeString(std::chrono::system_clock::now()); }

inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace zorvel
