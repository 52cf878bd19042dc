/*
 * Builds a flat JSON object as text, one member at a time. Each value method first calls key(),
 * which adds the comma, the quoted name and the colon, and then appends exactly one value to the
 * shared body string; str() puts the braces around it. Member names and texts pass through
 * quote(), which relies on utf8SequenceLength() to decide which bytes may be copied as they are.
 * Nothing checks for repeated names, so a member written twice appears twice.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

namespace zfota {

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    // C0 and C1 are left out because they could only start overlong forms, and 80 to BF are
    // continuation bytes, which cannot start a sequence.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else
        return 0;
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}
}  // namespace

std::string JsonWriter::quote(const std::string& text) {
    std::string out = "\"";
    char buf[8];
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "\\\"";
            ++i;
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (c == '\n') {
            out += "\\n";
            ++i;
            continue;
        }
        if (c == '\r') {
            out += "\\r";
            ++i;
            continue;
        }
        if (c == '\t') {
            out += "\\t";
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Only bytes from 0x80 up get here. On a result of 0 just one byte is consumed, so
        // decoding picks up again at the very next byte.
        const size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            // A stray byte is shown as the code point of the same value rather than dropped.
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    out += "\"";
    return out;
}

void JsonWriter::key(const std::string& k) {
    // An empty body means the first member, which takes no comma.
    if (!mBody.empty()) mBody += ",";
    mBody += quote(k);
    mBody += ":";
}

JsonWriter& JsonWriter::field(const std::string& k, const std::string& value) {
    key(k);
    mBody += quote(value);
    return *this;
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the one to std::string. A null pointer is written as an empty
// string.
JsonWriter& JsonWriter::field(const std::string& k, const char* value) {
    return field(k, std::string(value ? value : ""));
}

JsonWriter& JsonWriter::field(const std::string& k, int64_t value) {
    key(k);
    mBody += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::field(const std::string& k, double value) {
    key(k);
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        mBody += "null";
    } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
        mBody += std::to_string(static_cast<int64_t>(value));
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6g", value);
        mBody += buf;
    }
    return *this;
}

JsonWriter& JsonWriter::field(const std::string& k, bool value) {
    key(k);
    mBody += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null(const std::string& k) {
    key(k);
    mBody += "null";
    return *this;
}

}  // namespace zfota
