/*
 * Names three independent sets of numbers and declares text lookups for the first two. The enums
 * are unscoped with an int32_t base, so a value converts to int32_t without a cast and the
 * compiler does not notice one set used in place of another. The namespace prefix at the point of
 * use is what keeps them apart.
 */
#pragma once
// Result codes (why a command or an update failed), status codes (what kind of report a Result
// carries) and the message identifiers placed in Result.code.

#include <cstdint>
#include <string>

namespace ResultCode {
// Values are written out and the run has gaps (15 to 19, 21, 25 to 27), so a new entry needs its
// own number.
enum : int32_t {
    SUCCESS = 0,
    EXCEPTION = 1,
    INTERRUPTED = 2,
    ERROR_STATUS = 3,
    RESPONSE_TIMEOUT = 4,
    BATTERY_LEVEL_LOW = 5,
    WRONG_PARTITION_ADDR = 6,
    FOTA_BIN_FILE_NOT_FOUND = 7,
    ABNORMALLY_DISCONNECTED = 8,
    USER_CANCELED = 9,
    DEVICE_CANCELLED = 10,
    Device_Cancelled_PartnerLoss = 11,
    Device_Cancelled_FOTA_FAIL = 12,
    Device_Cancelled_FOTA_TIMEOUT = 13,
    Device_Cancelled_FOTA_NOT_ALLOWED = 14,
    FotaCanceled_ByDevice_UnKnownReason = 20,
    FOTA_BIN_FILE_SIZE_TOO_LARGE = 22,
    PING_FAIL = 23,
    RHO_FAIL = 24,
    COMMIT_FAIL = 28,
    CMD_RETRY_FAIL = 29,
    FOTA_START_FAIL = 30,
    UNEXPECTED_RHO = 31,
    UNEXPECTED_RESPONSE_RACE_TYPE = 32,
    UNEXPECTED_RESPONSE_RACE_ID = 33,
    UNEXPECTED_RESPONSE_RACE_LENGTH = 34,
    REBOOT_FAIL = 35,
};
}  // namespace ResultCode

namespace StatusCode {
enum : int32_t {
    STATUS_UNKNOWN = -1,
    STATUS_SUCCESS = 0,
    STATUS_DFU_SUCCESS = 1,
    STATUS_TIMEOUT = 2,
    STATUS_CANCEL = 3,
    STATUS_FAIL = 4,
    STATUS_REBOOT = 5,
    STATUS_RECONNECT = 6,
    STATUS_CONNECT = 7,
    STATUS_DISCONNECTED = 8,  // link lost; its text is "STATUS_UNKNOWN"
    STATUS_NOTIFY = 9,
};
}  // namespace StatusCode

// Identifiers carried in Result.code.
namespace MsgId {
enum : int32_t {
    // Same number as StatusCode::STATUS_UNKNOWN: a bare -1 means something only together with the
    // field that carries it.
    RETRY_FAIL = -1,
    TWS_CONNECT_STATUS = 1009,
    BATTERY_INFO = 1013,
    SIDETONE_LEVEL = 1503,
    MMI_STATE_CHECK = 5002,
    PRODUCT_CATEGORY = 9001,
    DEVICE_TYPE = 9002,
    AGENT_CHANNEL = 9003,
    FOTA_PROGRESS = 10000,
    NOTIFY = 10001,
    FW_VERSION = 10002,
    DUAL_INFO = 10003,
    DEVICE_CANCEL = 10004,
    PING_FAILURE = 10005,
    RECONNECTING = 10006,
    RECONNECTED = 10007,
    COMMIT = 10008,
    FOTA_MODE_STATE = 10009,
    FOTA_STATE_10010 = 10010,
    FOTA_STATE_10011 = 10011,
    DUAL_FOTA_STATE = 10012,
    MCU_COMMIT = 20000,
    MCU_INTEGRITY = 20001,
    MCU_STATE_20002 = 20002,
    MCU_STATE_20003 = 20003,
    FACTORY_RESET = 20004,
};
}  // namespace MsgId

// The caller picks the lookup that fits the number: 2 is INTERRUPTED as a result code but
// STATUS_TIMEOUT as a status.
std::string resultCodeText(int32_t code);
std::string statusCodeText(int32_t status);
