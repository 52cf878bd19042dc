#include "custom/zorvel_custom_program_control.h"

#include "custom/custom_program_tasks.h"
#include "fota/fota_settings.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "race/result_code.h"

namespace {
// Before every pass of the state poll, and after every answer of the MCU: the MCU is busy
// rewriting itself and is given time between questions.
constexpr double kStatePassWaitMs = 5000;
constexpr double kStateAnswerWaitMs = 3000;
constexpr uint32_t kProgramChunkSize = 256;
}  // namespace

ZorvelCustomProgramControl::ZorvelCustomProgramControl(std::shared_ptr<GeneralHost> host,
                                                       ControlCollaborators with)
    : ZorvelCommonControl(std::move(host), std::move(with)) {
    mName = "ZorvelCustomProgramControl";
    mKey = "CustomProgramControlKey";
}

ZorvelCustomProgramControl::~ZorvelCustomProgramControl() = default;

void ZorvelCustomProgramControl::programCustomPartition(const std::string& binPath,
                                                        uint32_t partitionAddress,
                                                        uint8_t storageType,
                                                        uint8_t recipientMode) {
    try {
        log("programCustomPartition");
        mPollWait.reset();
        fotaSettings().reconnectCount = 0;
        // A run starts without knowing the MCU's state: an earlier run's "done" must not end this
        // run's poll before the MCU was asked even once.
        mMcuUpdateOk = false;

        auto program = std::make_shared<CustomProgramTask>(binPath, partitionAddress, storageType,
                                                           recipientMode, kProgramChunkSize);
        auto check = std::make_shared<CheckMcuIntegrityTask>(binPath, partitionAddress, storageType,
                                                             recipientMode);
        check->mCallback = [this] { commitMcuFirmware(); };
        check->mReportResult = true;
        addTask(program);
        addTask(check);
    } catch (const std::exception& e) {
        // Left half started, the request would have nobody to end it.
        endRequestOnException(e);
    }
}

void ZorvelCustomProgramControl::abandonWaits() { mPollWait.abandon(); }

bool ZorvelCustomProgramControl::pollWait(double ms) {
    if (mPollWait.waitMs(ms)) return true;
    log("MCU state poll abandoned");
    return false;
}

void ZorvelCustomProgramControl::commitMcuFirmware() {
    log("commitMcuFirmware()");
    auto commit = std::make_shared<McuFwCommitTask>([this] { waitMcuState(); });
    commit->mReportResult = true;
    addTask(commit);
}

void ZorvelCustomProgramControl::waitMcuState() {
    log("waitMcuState()");
    if (!pollWait(kStatePassWaitMs)) return;
    // Counted before the limit test: with the default limit of 20, passes 1 to 20 go on, and pass
    // 21 reports REBOOT_FAIL and logs 20.
    const uint32_t count = ++fotaSettings().reconnectCount;
    log("CounterOfReconnect=" + std::to_string(count));
    if (count > mMaxStateChecks) {
        log("Error, check state count = " + std::to_string(count - 1) + " is out of expectation");
        reportResult(MsgId::MCU_STATE_20002, StatusCode::STATUS_FAIL, "%s", "REBOOT_FAIL");
        return;
    }
    // Set by the answer to an earlier pass's query, so success is reported one full pass after the
    // MCU said it was done.
    if (mMcuUpdateOk) {
        reportResult(MsgId::MCU_STATE_20003, StatusCode::STATUS_SUCCESS, "%s", "MCU Update OK");
        return;
    }
    runCheckMcuState();
}

void ZorvelCustomProgramControl::runCheckMcuState() {
    log("runCheckMcuState()");
    addTask(std::make_shared<CheckMcuUpdateState>([this](uint8_t state) { checkMcuState(state); }));
    reportResult(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Check MCU state %u...",
                 static_cast<unsigned>(fotaSettings().reconnectCount.load()));
}

// States 0 and 1 both lead to another pass and differ only in the flag they leave for it; any
// other state reports the failure and ends the poll here.
void ZorvelCustomProgramControl::checkMcuState(uint8_t state) {
    log("checkMcuState()");
    switch (state) {
        case 0:
            log("MCU update OK");
            mMcuUpdateOk = true;
            break;
        case 1:
            mMcuUpdateOk = false;
            break;
        default:
            reportResult(MsgId::MCU_STATE_20002, StatusCode::STATUS_FAIL, "%s", "Update MCU fail");
            return;
    }
    // Adds to the wait at the start of the next pass, so an answer and the following query are 3 +
    // 5 = 8 seconds apart.
    if (!pollWait(kStateAnswerWaitMs)) return;
    waitMcuState();
}
