#pragma once
// The update as the library runs it, seen from the callbacks: version query, transfer (the
// library's resumable chain decides what to erase and program), the device's integrity check,
// commit, reboot and reconnection, and "Commit ok". The runner follows the reports in order,
// shows progress, and tells how much of the image was already on the device.

#include <cstdint>
#include <optional>
#include <string>

#include "failure.h"
#include "json_writer.h"
#include "library_event.h"
#include "progress_meter.h"
#include "reconnect_wait.h"
#include "tool_options.h"

namespace zfota {

class Console;
class DeviceLink;

class UpdateRunner {
  public:
    // imagePath may be empty (the state probe of `commit`).
    UpdateRunner(DeviceLink& link, Console& console, std::string imagePath, uint64_t imageBytes,
                 uint64_t partnerBytes);

    // The device's firmware version (requestDFUInfo); the target must be selected.
    std::optional<Failure> queryVersion();
    // startDataTransfer, then follow the chain until the device reports the image verified.
    // With an empty image path this is the state probe of `commit`: it fails when no verified
    // image is waiting.
    std::optional<Failure> transfer(bool probeOnly);
    // applyNewFirmware, the reboot and the reconnection, until "Commit ok".
    std::optional<Failure> commit(int batteryThreshold, bool pingEnabled);

    const std::string& versionBefore() const { return mVersionBefore; }
    const std::string& versionAfter() const { return mVersionAfter; }
    bool alreadyComplete() const { return mAlreadyComplete; }
    std::optional<int64_t> alreadyBytes() const { return mAlreadyBytes; }
    int progressPercent() const { return mMeter.percent(); }
    // "Commit ok: …" with the version after the commit (both earbuds' for a pair, as far as the
    // library reports them).
    std::string committedLine() const;
    // Adds what the run learned to a JSON result.
    void addResultFields(JsonWriter& j) const;

  private:
    enum class Phase {
        Idle,
        Starting,
        Deciding,
        Transferring,
        Finishing,
        Verified,
        Committing,
        Done
    };

    // A failure for a report in the current phase, or nothing when the report is not one.
    std::optional<Failure> failureFor(const LibraryEvent& e) const;
    void onProgress(const LibraryEvent& e);
    void onHistoryState(const LibraryEvent& e);
    void reportResume();
    // The refusal of `commit` when no verified image waits: says what the device holds instead.
    Failure probeFailure(const std::string& noImage) const;
    std::string doing() const;
    static std::string stateText(int64_t state);

    DeviceLink& mLink;
    Console& mConsole;
    ProgressMeter mMeter;
    std::string mImagePath;
    uint64_t mImageBytes;
    uint64_t mPartnerBytes;
    Phase mPhase = Phase::Idle;
    // The device is back after the commit's reboot: losing the link now is a failure.
    bool mBackAfterReboot = false;
    int mStatusReports = 0;
    std::string mPendingStage = "program";
    int mEraseShare = 0;  // highest erase-stage figure: the erase share of the total
    int mFirstProgramPercent = -1;
    bool mSawVerifyStage = false;
    bool mAlreadyComplete = false;
    bool mProbeOnly = false;
    std::optional<int64_t> mInitialState[3];  // index role + 1
    std::optional<int64_t> mLastState[3];
    std::string mMode;
    std::string mVersionBefore;
    std::string mVersionAfter;
    std::optional<int64_t> mAlreadyBytes;  // lower bound of what the device held; none if unknown
};

}  // namespace zfota
