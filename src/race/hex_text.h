#pragma once
// Bytes written as hexadecimal text ("5a0c00…"), as captures of the HID traffic store reports.
// Header-only: the replay (sim/) and the tool's decoder read the same text.

#include <cstdint>
#include <string>
#include <vector>

namespace race {

// Two digits per byte, either case; false (out cleared or partial) for an odd length or a
// character that is not a hex digit.
inline bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    out.clear();
    out.reserve(text.size() / 2);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

}  // namespace race
