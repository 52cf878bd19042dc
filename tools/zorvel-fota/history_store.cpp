#include "history_store.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zfota {

std::optional<std::string> normaliseHistoryTime(const std::string& text, bool endOfDay) {
    std::string s = text;
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
    // YYYY-MM-DD, then optionally [T ]HH:MM and :SS, each part at its fixed place.
    if (s.size() != 10 && s.size() != 16 && s.size() != 19) return std::nullopt;
    const auto number = [&](size_t at, size_t digits, int& out) {
        out = 0;
        for (size_t i = at; i < at + digits; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!number(0, 4, y) || s[4] != '-' || !number(5, 2, mo) || s[7] != '-' || !number(8, 2, d))
        return std::nullopt;
    const bool dayOnly = s.size() == 10;
    if (!dayOnly && ((s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !number(11, 2, h) ||
                     s[13] != ':' || !number(14, 2, mi)))
        return std::nullopt;
    if (s.size() == 19 && (s[16] != ':' || !number(17, 2, sec))) return std::nullopt;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    if (dayOnly && endOfDay) {
        h = 23;
        mi = 59;
        sec = 59;
    }
    const bool wholeSecond = endOfDay && (dayOnly || s.size() == 19);
    const bool wholeMinute = endOfDay && s.size() == 16;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%sZ", y, mo, d, h, mi,
                  wholeMinute ? 59 : sec, wholeSecond || wholeMinute ? "999" : "000");
    return std::string(buf);
}

bool isHistoryVerdict(const std::string& verdict) {
    return verdict == "ok" || verdict == "failed" || verdict == "interrupted";
}

bool isPostgresUrl(const std::string& where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::string redactedUrl(const std::string& url) {
    std::string out = url;
    const size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const size_t start = scheme + 3;
        const size_t at = out.find('@', start);
        const size_t slash = out.find('/', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            const size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=… among the parameters after '?'
    for (size_t p = out.find("password="); p != std::string::npos;
         p = out.find("password=", p + 1)) {
        if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
        const size_t value = p + 9;
        const size_t end = out.find('&', value);
        out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
    }
    return out;
}

std::string defaultHistoryPath() {
    std::string base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
        base = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return base + "/zorvel-fota/history.db";
}

}  // namespace zfota
