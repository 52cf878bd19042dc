#pragma once
// What the library tells the tool, as one queue of events consumed by the command's thread.

#include <cstdint>
#include <string>

namespace zfota {

enum class EventKind {
    ApiResult,     // a Result through the API-result callback (queries)
    UpdateResult,  // (status, code, text) through the update-result callback
    Hint,          // a fact read from a library log line (stage of a progress figure, states)
    Signal,        // SIGINT or SIGTERM arrived
    Expired,       // the wait's own limit or the overall --timeout passed
};

enum class HintKind {
    None,
    Progress,        // stage name and percent of the next progress report
    HistoryState,    // update state the device reported (role -1 single, 0 agent, 1 partner)
    ProductName,     // the product name that the product-category query read
    FilePathNull,    // the update flow found no image path (the state probe of `commit`)
    PingStarted,     // the ping timer of a waiting image has been started
    ImageTooLarge,   // the partition inquiry refused the image size (role 0 agent, 1 partner)
    PackageDamaged,  // a package header entry does not fit the header (text: the log line)
};

struct LibraryEvent {
    EventKind kind = EventKind::Expired;
    int32_t status = 0;
    int32_t code = 0;
    double value1 = 0;
    double value2 = 0;
    std::string text;

    HintKind hint = HintKind::None;
    std::string stage;   // Progress: "erase", "program", "verify" or "other"
    int percent = 0;     // Progress
    int role = -1;       // HistoryState, ImageTooLarge
    int64_t number = 0;  // HistoryState: the state

    int signal = 0;               // Signal
    bool overallTimeout = false;  // Expired: the overall --timeout passed (not only the wait)
    int64_t atMs = 0;             // steady clock, when the event was queued
};

}  // namespace zfota
