#include "run_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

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

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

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

std::string sentImageSha256(const RunRecord& run, int role) {
    const std::string loaded = LibrarySession::instance().loadedImageSha256(role);
    if (!loaded.empty()) return loaded;
    return fileSha256(role == 0 ? run.image : run.partnerImage);
}

std::string imageChangeWarning(const RunRecord& run) {
    std::string warning;
    const std::pair<const std::string*, int> images[] = {{&run.image, 0}, {&run.partnerImage, 1}};
    for (const auto& [path, role] : images) {
        if (path->empty()) continue;
        const std::string sent = LibrarySession::instance().loadedImageSha256(role);
        if (sent.empty() || fileSha256(*path) == sent) continue;
        if (!warning.empty()) warning += "; ";
        warning += "the image file '" + *path +
                   "' changed during the run: the device was sent the bytes of sha256 " + sent;
    }
    return warning;
}

namespace {
std::string utcMs(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
    return buf;
}

int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// 128 random bits as a UUID (version 4).
std::string newRunId() {
    std::random_device random;
    unsigned char b[16];
    for (size_t i = 0; i < sizeof b; i += 4) {
        const unsigned v = random();
        for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// Seconds per stage (a stage entered twice counts both times), up to end.
std::map<std::string, double> stageSeconds(const RunRecord& run, int64_t end) {
    std::map<std::string, double> out;
    for (size_t i = 0; i < run.stages.size(); ++i) {
        const int64_t stop = i + 1 < run.stages.size() ? run.stages[i + 1].second : end;
        out[run.stages[i].first] += static_cast<double>(stop - run.stages[i].second) / 1000.0;
    }
    return out;
}

uint64_t bytesSent(const RunRecord& run) {
    return std::min<uint64_t>(run.imageBytes, static_cast<uint64_t>(run.programCommands) * 768);
}
}  // namespace

HistoryRow historyRowOf(const RunRecord& run, const std::string& serial, int exitCode,
                        const std::string& exitClass) {
    const int64_t end = LibrarySession::nowMs();
    const int64_t endWall = wallMs();
    HistoryRow row;
    row.runId = newRunId();
    row.startedAt = utcMs(run.startWallMs ? run.startWallMs : endWall - (end - run.startMs));
    row.endedAt = utcMs(endWall);
    row.command = run.command;
    row.serial = serial;
    row.device = run.device;
    row.product = run.product;
    row.target = run.target;
    row.versionBefore = run.versionBefore;
    row.versionAfter = run.versionAfter;
    row.partnerVersionBefore = run.partnerVersionBefore;
    row.partnerVersionAfter = run.partnerVersionAfter;
    row.image = baseName(run.image);
    row.imageSha256 = sentImageSha256(run, 0);
    row.partnerImage = baseName(run.partnerImage);
    row.partnerImageSha256 = sentImageSha256(run, 1);
    row.bytesSent = static_cast<int64_t>(bytesSent(run));
    row.bytesKept = run.alreadyBytes;
    nlohmann::json stages = nlohmann::json::object();
    for (const auto& [name, seconds] : stageSeconds(run, end)) stages[name] = seconds;
    row.stages = stages.dump();
    row.verdict = exitCode == 0                        ? "ok"
                  : exitCode == 130 || exitCode == 143 ? "interrupted"
                                                       : "failed";
    row.exitCode = exitCode;
    row.exitClass = exitClass;
    row.reason = exitCode == 0 ? "" : run.failure;
    row.toolVersion = ZORVEL_FOTA_VERSION;
    row.libraryVersion = loadedLibraryVersion();
    return row;
}

RunRecord& RunRecord::instance() {
    static RunRecord record;
    return record;
}

void RunRecord::stage(const std::string& name) {
    // Naming the current stage again keeps its first start time. A stage that comes back after
    // another one gets a second entry.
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
    // What the device was sent, not what the file holds now: a file replaced during the run is
    // reported as changed.
    j["image_sha256"] = sentImageSha256(run, 0);
    if (!run.partnerImage.empty()) {
        j["partner_image"] = baseName(run.partnerImage);
        j["partner_image_sha256"] = sentImageSha256(run, 1);
    }
    j["image_changed"] = !imageChangeWarning(run).empty();
    j["version_before"] = run.versionBefore.empty() ? json() : json(run.versionBefore);
    j["version_after"] = run.versionAfter.empty() ? json() : json(run.versionAfter);
    j["verdict"] = exitCode == 0 ? "ok" : "failed";
    j["exit_code"] = exitCode;
    j["exit_class"] = exitClass;
    j["duration_s"] = static_cast<double>(end - run.startMs) / 1000.0;
    // One flat key per stage ("stage_transfer_s"), so that the lines read as table rows.
    for (const auto& [name, seconds] : stageSeconds(run, end)) j["stage_" + name + "_s"] = seconds;
    j["bytes_sent"] = bytesSent(run);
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
