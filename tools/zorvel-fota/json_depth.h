#pragma once
// Nesting limit of the JSON files the tool reads (captures, tray files). nlohmann::json copies,
// compares and prints a document by recursion, so a hostile file nested a hundred thousand deep
// would overflow the stack; what the tool reads is a few levels deep, and a text nested deeper
// than kMaxJsonDepth is refused before it is parsed.

#include <cstddef>
#include <string>

namespace zfota {

constexpr size_t kMaxJsonDepth = 64;

// True when no array or object of text (outside its strings) is nested deeper than maxDepth.
// Only counts brackets: whether text is valid JSON is the parser's business.
inline bool jsonDepthWithin(const std::string& text, size_t maxDepth = kMaxJsonDepth) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

inline std::string jsonTooDeepText() {
    return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace zfota
