#pragma once
// The station's update history: one row per update, commit or partition programming (each device
// of a many-device update too), kept in a SQLite file of the station or on a PostgreSQL server
// that the stations of a line share. history_sqlite.* and history_postgres.* are the two stores;
// history_recorder.* decides where a finished run's row goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zfota {

struct HistoryRow {
    std::string runId;      // unique over every station (random, 128 bits)
    std::string startedAt;  // UTC, "2027-01-02T03:04:05.678Z"
    std::string endedAt;
    std::string command;  // update, commit, program-partition
    std::string serial;
    std::string device;   // the interface path as given
    std::string usbPort;  // "1-4.2" for a hidraw node, else empty
    std::string product;
    std::string target;
    std::string versionBefore;
    std::string versionAfter;
    std::string partnerVersionBefore;  // the partner earbud's, when the run learned them
    std::string partnerVersionAfter;
    std::string image;  // the file's name
    std::string imageSha256;
    std::string partnerImage;
    std::string partnerImageSha256;
    int64_t bytesSent = 0;
    std::optional<int64_t> bytesKept;  // found already written on the device
    std::string stages;                // JSON object: stage name -> seconds
    std::string verdict;               // ok, failed, interrupted
    int exitCode = 0;
    std::string exitClass;
    std::string reason;  // the failure's message, empty on success
    std::string station;
    std::string toolVersion;
    std::string libraryVersion;
};

// What `history` and the dashboard ask for; empty fields do not filter.
struct HistoryFilter {
    std::string serial;
    std::string since;  // normalised UTC times (normaliseHistoryTime)
    std::string until;
    std::string verdict;
    std::string imageSha256;
    int limit = 0;  // 0: every row
};

class HistoryStore {
  public:
    virtual ~HistoryStore() = default;
    // Stores the rows in one transaction; a row whose run id is already there is skipped.
    virtual bool append(const std::vector<HistoryRow>& rows, std::string& why) = 0;
    // The rows that fit, newest first.
    virtual bool query(const HistoryFilter& filter, std::vector<HistoryRow>& rows,
                       std::string& why) = 0;
};

// The version of the history schema this tool writes; a store with a newer one is refused.
constexpr int kHistorySchemaVersion = 2;

// "2027-01-02", "2027-01-02T03:04", "2027-01-02 03:04:05", with an optional "Z", in UTC, as
// the stored form; nothing when the text is not such a time. An --until of a day alone means
// the end of that day.
std::optional<std::string> normaliseHistoryTime(const std::string& text, bool endOfDay);

// True for the verdicts rows carry.
bool isHistoryVerdict(const std::string& verdict);

// The URL without its password (for messages): "postgresql://line:***@host/db".
std::string redactedUrl(const std::string& url);
bool isPostgresUrl(const std::string& where);

// The station's default database: $XDG_DATA_HOME or ~/.local/share, then zorvel-fota/history.db.
std::string defaultHistoryPath();

}  // namespace zfota
