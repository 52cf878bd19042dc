#pragma once
// The control that updates the firmware of an earbud pair through its agent (target devices 4
// and 5): it reads both earbuds' update states, runs the resumable erase / program / verify chain
// for both (the partner's pages relay-wrapped through the agent), reports progress and outcome
// through the update-result callback, answers the device's cancel requests, paces its commands
// while the device is busy, pings the agent while the images wait for their commit, checks the
// battery before the commit, and reconnects to the pair after the commit has rebooted it.
// The machinery it shares with the single-device update is ZorvelUpdateControl's.

#include <cstdint>
#include <memory>
#include <optional>

#include "fota/zorvel_update_control.h"

class ZorvelRelayFotaControl : public ZorvelUpdateControl {
  public:
    explicit ZorvelRelayFotaControl(std::shared_ptr<GeneralHost> host,
                                    ControlCollaborators with = {});

    // --- Update operations (exports) -------------------------------------------------------------
    // requestDFUInfo (the agent's version), startDataTransfer (settings.agentFilePath and
    // settings.partnerFilePath) and setPingTimerFlag are ZorvelUpdateControl's.

    // Checks the agent's battery against batteryThrd, then commits both images; the pair
    // reboots and the control reconnects before reporting "Commit ok" or "Commit fail".
    void startCommitProcess(int32_t batteryThrd);

    // --- Flow steps ------------------------------------------------------------------------------

    // Completion callback of the state queries: decides what comes next from both states.
    void handleQueriedStates();
    // Builds and queues the sixteen-task chain with its skip lists.
    void startResumableEraseProgramFotaV2StorageExt();

  protected:
    TaskPtr makeVersionTask() override;
    TaskPtr makeStateQueryTask() override;
    TaskPtr makeReconnectQueryTask() override;
    void storeImagePaths(const DfuSettings& settings) override;
    // Erase, agent program, partner program and integrity stages, one after the other.
    std::optional<int32_t> overallProgress(const TaskPtr& task, int32_t sentCount,
                                           int32_t totalCount) override;
};
