#include "update_lock.h"

#include <algorithm>
#include <cstdio>

namespace zfota {

std::string UpdateLock::storeOf(const std::string& path) {
    if (path.rfind("sim:", 0) != 0) return {};
    const auto q = path.find('?');
    if (q == std::string::npos) return {};
    size_t at = q + 1;
    while (at <= path.size()) {
        const auto end = std::min(path.find('&', at), path.size());
        const std::string knob = path.substr(at, end - at);
        if (knob.rfind("store=", 0) == 0 && knob.size() > 6) return knob.substr(6);
        at = end + 1;
    }
    return {};
}

std::string UpdateLock::identityOf(const std::string& path, const std::string& serial) {
    // A simulated device or a replay lives in its process (a store file is locked by its
    // absolute path, see storeOf).
    if (path.rfind("sim:", 0) == 0 || path.rfind("replay:", 0) == 0) return {};
    if (!serial.empty()) return "serial " + serial;
    return path.empty() ? std::string() : "path " + path;
}

std::string UpdateLock::fileNameOf(const std::string& identity) {
    std::string name;
    for (unsigned char c : identity) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            name += buf;
        }
    }
    if (name.size() <= 120) return name;
    // Long store paths: a prefix and a digest of the whole (FNV-1a, the same in every build).
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : identity) h = (h ^ c) * 1099511628211ull;
    char digest[20];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
    return name.substr(0, 100) + "-" + digest;
}

}  // namespace zfota
