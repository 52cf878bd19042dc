#pragma once
// Small shared tables of the update flows and their log texts. The update states (FotaState)
// are wire values and live in race/race_wire.h (race::kState…).

#include <cstdint>
#include <string>

// What a finished task asks its control to drop from the queue (ZorvelBaseTask::mSkipType).
namespace SkipType {
enum : int32_t {
    All_stages = 0,
    Compare_stages = 1,
    Erase_stages = 2,
    Program_stages = 3,
    Agent_Program_stages = 4,
    CompareErase_stages = 5,
    Client_Erase_stages = 6,
    Sinlge_StateUpdate_stages = 7,
    WritePartnerStateCheckIntegrity_stages = 8,
    PEQ_UI = 9,
    SkipNone = 10,
    // Every block read back matched: the repair stages and the second read-back go.
    Verified_stages = 11,
    // The repaired image still differs: nothing may mark it ready or check it.
    VerifyFailed_stages = 12,
};
}  // namespace SkipType

// FotaSettings.dfuMode / effectiveDfuMode.
namespace FotaMode {
enum : int32_t { Adaptive = 0, Active = 1, Background = 2 };
}  // namespace FotaMode

// Status codes named in the single-device flow's reports (ResultCode numbers, own texts).
namespace FotaStatus {
enum : int32_t {
    STATUS_SUCCEED = 0,
    EXCEPTION = 1,
    INTERRUPTED = 2,
    ERROR_STATUS = 3,
    RESPONSE_TIMEOUT = 4,
    BATTERY_LOW = 5,
    WRONG_PARTITION_ADDR = 6,
    FOTA_BIN_FILE_NOT_FOUND = 7,
    ABNORMALLY_DISCONNECTED = 8,
    USER_CANCELLED = 9,
    DEVICE_CANCELLED = 10,
    DEVICE_CANCELLED_PARTNER_LOSS = 11,
    DEVICE_CANCELLED_FOTA_FAIL = 12,
    DEVICE_CANCELLED_FOTA_TIMEOUT = 13,
    DEVICE_CANCELLED_FOTA_NOT_ALLOWED = 14,
    DEVICE_CANCELLED_FOTA_SP_LOST = 15,
    DEVICE_CANCELLED_FOTA_AGENT_LOST = 16,
    DEVICE_CANCELLED_FOTA_BT_OFF = 17,
    DEVICE_CANCELLED_FOTA_UNEXPECTED_RHO_ONGOING = 18,
    DEVICE_CANCELLED_FOTA_UNEXPECTED_RHO_DONE = 19,
    DEVICE_CANCELLED_FOTA_UNKNOWN_REASON = 20,
    CONNECTION_ERROR = 21,
    FOTA_BIN_FILE_SIZE_TOO_LARGE = 22,
    PING_FAIL = 23,
    RHO_FAIL = 24,
    ERROR_SHA256 = 25,
    PARTNER_NOT_FOUND = 26,
    FILESYSTEM_SIZE_FAIL = 27,
    COMMIT_FAIL = 28,
    CMD_RETRY_FAIL = 29,
    FOTA_START_FAIL = 30,
    UNEXPECTED_RHO = 31,
    STATUS_UNKNOWN = 32,  // initial FotaSettings.lastFotaError
    STATUS_STARTED = 33,
    STATUS_REBOOT = 34,
    STATUS_AUTO_REBOOT = 35,
    STATUS_READY_TO_UPDATE_FILESYSTEM = 36,
};
}  // namespace FotaStatus

// FotaSettings.actingAction.
namespace FotaAction {
enum : int32_t {
    RestartFota = 0,
    NeedToUpdateReconnectNvKey = 1,
    StartFota = 2,
    RestoreOldFileSystem = 3,
    RestoreNewFileSystem = 4,
    RestartNvKeyUpdate = 5,
    Commit = 6,
    None = 7,  // no action chosen yet ("UNKNOWN")
};
}  // namespace FotaAction

// Pure functions; any value outside a table gets the table's fallback text ("SkipNone",
// "Adaptive", "STATUS_UNKNOWN", "UNKNOWN").
std::string skipTypeText(int32_t skipType);
std::string fotaModeText(int32_t mode);
std::string fotaStatusText(int32_t status);
std::string fotaActionText(int32_t action);
