#pragma once
// The control that updates the firmware of one device (a headset, or one device behind a
// dongle): it reads the device's update state, runs the resumable erase / program / verify
// chain, reports progress and outcome through the update-result callback, answers the device's
// cancel requests, paces its commands while the device is busy, pings the device while the
// image waits for its commit, and reconnects to the device after the commit has rebooted it.
// The machinery it shares with the earbud-pair update is ZorvelUpdateControl's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fota/zorvel_update_control.h"

struct PackageHeader;

class ZorvelFotaControl : public ZorvelUpdateControl {
  public:
    explicit ZorvelFotaControl(std::shared_ptr<GeneralHost> host, ControlCollaborators with = {});

    // --- Update operations (exports) -------------------------------------------------------------
    // requestDFUInfo, startDataTransfer (the image of settings.agentFilePath) and
    // setPingTimerFlag are ZorvelUpdateControl's.

    // Commits the image that is complete on the device; the device then reboots and the
    // control reconnects to it before reporting "Commit ok".
    void startCommitProcess(int32_t batteryThrd);
    // The header of a firmware package file (zeroed when the file cannot be read).
    PackageHeader readPackageHeader(const std::string& path);
    // Fills info (at least 156 bytes) with the package's three texts and returns its kind:
    // 2 dongle, 1 earbuds, 0 headset, -1 unknown or unreadable.
    int32_t getDfuBinPackageInfo(const std::string& path, char* info);

    // --- Flow steps ------------------------------------------------------------------------------

    // Completion callback of the state queries: decides what comes next from the device's state.
    void handleQueriedStates();
    // Builds and queues the twelve-task chain with its skip lists.
    void startResumableEraseProgramFotaV2StorageExt();
    // The device reports a waiting image this run has not read back: reads it back (inquiry,
    // then the digests); the file's image is reported ready, any other is updated.
    void verifyWaitingImage();
    // A missing or empty image: logged and reported (FOTA_BIN_FILE_NOT_FOUND); true then.
    bool imageMissing();
    // "Commit ok" only for the committed state; "Commit fail" for an image still waiting;
    // "Commit outcome unknown: state 0x…" otherwise.
    void reportCommitOutcome(uint32_t state);

  protected:
    TaskPtr makeVersionTask() override;
    TaskPtr makeStateQueryTask() override;
    // Erase, program and integrity stages; the erase counts only above 20 commands.
    std::optional<int32_t> overallProgress(const TaskPtr& task, int32_t sentCount,
                                           int32_t totalCount) override;
};
