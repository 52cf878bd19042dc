#include "run_record.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/sha256.h"
#include "library_session.h"
#include "tool_platform.h"

namespace zfota {

namespace {
std::string utcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// SHA-256 of a file in hexadecimal, or empty when it cannot be read.
std::string fileSha256(const std::string& path) {
    if (path.empty()) return {};
    std::FILE* f = openFile(path, "rb");
    if (!f) return {};
    zorvel::digest::Sha256Hasher hasher;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) hasher.update(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    const zorvel::digest::Sha256 digest = hasher.finish();
    if (!ok) return {};
    std::string hex;
    char two[3];
    for (const unsigned char byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

RunRecord& RunRecord::instance() {
    static RunRecord record;
    return record;
}

void RunRecord::stage(const std::string& name) {
    if (!stages.empty() && stages.back().first == name) return;
    stages.emplace_back(name, LibrarySession::nowMs());
}

bool appendReport(const std::string& path, const RunRecord& run, const std::string& serial,
                  int exitCode, const std::string& exitClass, std::string* error) {
    using nlohmann::json;
    const int64_t end = LibrarySession::nowMs();
    json j;
    j["time"] = utcNow();
    j["tool_version"] = ZORVEL_FOTA_VERSION;
    j["library_version"] = loadedLibraryVersion();
    j["command"] = run.command;
    j["device"] = run.device;
    j["serial"] = serial;
    j["target"] = run.target;
    j["image"] = baseName(run.image);
    j["image_sha256"] = fileSha256(run.image);
    if (!run.partnerImage.empty()) {
        j["partner_image"] = baseName(run.partnerImage);
        j["partner_image_sha256"] = fileSha256(run.partnerImage);
    }
    j["version_before"] = run.versionBefore.empty() ? json() : json(run.versionBefore);
    j["version_after"] = run.versionAfter.empty() ? json() : json(run.versionAfter);
    j["verdict"] = exitCode == 0 ? "ok" : "failed";
    j["exit_code"] = exitCode;
    j["exit_class"] = exitClass;
    j["duration_s"] = static_cast<double>(end - run.startMs) / 1000.0;
    // One flat key per stage ("stage_transfer_s"), so that the lines read as table rows.
    for (size_t i = 0; i < run.stages.size(); ++i) {
        const int64_t stop = i + 1 < run.stages.size() ? run.stages[i + 1].second : end;
        const std::string key = "stage_" + run.stages[i].first + "_s";
        j[key] = j.value(key, 0.0) + static_cast<double>(stop - run.stages[i].second) / 1000.0;
    }
    const uint64_t sent =
        std::min<uint64_t>(run.imageBytes, static_cast<uint64_t>(run.programCommands) * 768);
    j["bytes_sent"] = sent;
    j["bytes_already_written"] = run.alreadyBytes ? json(*run.alreadyBytes) : json();

    std::FILE* f = openFile(path, "a");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    const bool flushed = std::fflush(f) == 0;
    const int err = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !flushed || !closed) {
        *error = std::strerror(err ? err : EIO);
        return false;
    }
    return true;
}

}  // namespace zfota
