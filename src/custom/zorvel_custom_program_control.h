#pragma once
// The control that writes an image file into a partition named by address, checks the written
// range by SHA-256 against the file, commits it to the device's MCU and then polls the MCU until
// it reports its update done. Every outcome reaches the application through the update-result
// callback: "Check Integrity fail" (20001), "Commit Ok" (20000), "Check MCU state N..." (10006,
// notify), "MCU Update OK" (20003), "Update MCU fail" / "REBOOT_FAIL" (20002, fail), or the
// control's timeout result when a command stays unanswered.
//
// Threads: programCustomPartition is called on an application thread and returns at once; the
// chain then runs on the receive thread (the task callbacks run from getResult there), and the
// poll's waits (5 s before each pass, 3 s after each answer) block that thread, holding mMutex;
// abandonWaits ends them without it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "task/abandonable_wait.h"
#include "task/zorvel_common_control.h"

class ZorvelCustomProgramControl : public ZorvelCommonControl {
  public:
    explicit ZorvelCustomProgramControl(std::shared_ptr<GeneralHost> host,
                                        ControlCollaborators with = {});
    ~ZorvelCustomProgramControl() override;

    // Starts a run: queues the programming task and the integrity check (whose success commits).
    // recipientMode is a RecipientMode for the programming and the digest query; the commit and
    // the state queries go to FotaSettings.recipientMode.
    void programCustomPartition(const std::string& binPath, uint32_t partitionAddress,
                                uint8_t storageType, uint8_t recipientMode);
    // Ends the MCU state poll at once, in whichever of its waits it is, without a further query
    // or report ("MCU state poll abandoned" is logged); a poll that comes later ends the same
    // way, until the next programCustomPartition. Any thread; never takes mMutex, which the poll
    // holds through its waits: called before anything that waits for the poll (closing the link).
    void abandonWaits();

    // Completion callbacks of the chain (receive thread).
    void commitMcuFirmware();
    // One pass of the state poll: waits, counts the pass, then ends the poll or queries again.
    void waitMcuState();
    void runCheckMcuState();
    void checkMcuState(uint8_t state);

    uint32_t mMaxStateChecks = 20;
    std::atomic<bool> mMcuUpdateOk{false};

  private:
    // One wait of the poll: false, with "MCU state poll abandoned" logged, once abandonWaits has
    // been called.
    bool pollWait(double ms);

    zorvel::AbandonableWait mPollWait;
};
