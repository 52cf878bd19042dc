#pragma once
// What one run of an update, commit or partition programming did, for the traceability record of
// --report: one JSON line appended per run (a production line keeps the file per station).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history_store.h"

namespace zfota {

struct RunRecord {
    static RunRecord& instance();

    std::string command;
    std::string device;  // the path as given ("test" for the search)
    std::string target;
    std::string image;
    std::string partnerImage;
    std::string versionBefore;
    std::string versionAfter;
    std::optional<int64_t> alreadyBytes;  // found already written (a lower bound)
    uint64_t imageBytes = 0;
    int programCommands = 0;  // program commands the library started (up to 768 bytes each)
    int64_t startMs = 0;
    int64_t startWallMs = 0;  // the same moment in UTC (ms since 1970), for the history
    std::string product;      // the product name the device gave
    std::string partnerVersionBefore;
    std::string partnerVersionAfter;
    std::string failure;  // the message of the failure the run ended with
    // Stages in the order they began, with their start (steady ms).
    std::vector<std::pair<std::string, int64_t>> stages;

    void stage(const std::string& name);
};

// SHA-256 of a file in hexadecimal, or empty when it cannot be read.
std::string fileSha256(const std::string& path);

// The digest of what the run sent of an image (role 0 agent, 1 partner): the library's reading
// of it; the file's as it is now when the library read nothing (and sent nothing of it).
std::string sentImageSha256(const RunRecord& run, int role);
// A warning when an image file no longer holds what the run sent (it was replaced or changed
// during the run); empty otherwise. Reads the files again.
std::string imageChangeWarning(const RunRecord& run);

// Appends the record of the finished run to path: false with a reason when it cannot be written.
bool appendReport(const std::string& path, const RunRecord& run, const std::string& serial,
                  int exitCode, const std::string& exitClass, std::string* error);

// The history row of the finished run (a fresh run id, the end time now).
HistoryRow historyRowOf(const RunRecord& run, const std::string& serial, int exitCode,
                        const std::string& exitClass);

}  // namespace zfota
