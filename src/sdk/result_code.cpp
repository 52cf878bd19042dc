#include "sdk/result_code.h"

std::string resultCodeText(int32_t code) {
    static const char* const kTexts[] = {
        "SUCCESS",
        "EXCEPTION",
        "INTERRUPTED",
        nullptr,  // 3 has no name of its own
        "RESPONSE_TIMEOUT",
        "BATTERY_LEVEL_LOW",
        "WRONG_PARTITION_ADDR",
        "FOTA_BIN_FILE_NOT_FOUND",
        "ABNORMALLY_DISCONNECTED",
        "USER_CANCELED",
        "DEVICE_CANCELLED",
        "Device_Cancelled_PartnerLoss",
        "Device_Cancelled_FOTA_FAIL",
        "Device_Cancelled_FOTA_TIMEOUT",
        "Device_Cancelled_FOTA_NOT_ALLOWED",
        "RESERVED_0",
        "RESERVED_1",
        "RESERVED_2",
        "RESERVED_3",
        "RESERVED_4",
        "FotaCanceled_ByDevice_UnKnownReason",
        "RESERVED_5",
        "FOTA_BIN_FILE_SIZE_TOO_LARGE",
        "PING_FAIL",
        "RHO_FAIL",
        "RESERVED_6",
        "RESERVED_7",
        "RESERVED_8",
        "COMMIT_FAIL",
        "CMD_RETRY_FAIL",
        "FOTA_START_FAIL",
        "UNEXPECTED_RHO",
        "UNEXPECTED_RESPONSE_RACE_TYPE",
        "UNEXPECTED_RESPONSE_RACE_ID",
        "UNEXPECTED_RESPONSE_RACE_LENGTH",
        "REBOOT_FAIL",
    };
    constexpr int32_t kCount = static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0]);
    if (code < 0 || code >= kCount || kTexts[code] == nullptr) return "ERROR_STATUS";
    return kTexts[code];
}

std::string statusCodeText(int32_t status) {
    switch (status) {
        case 0:
            return "STATUS_SUCCESS";
        case 1:
            return "STATUS_DFU_SUCCESS";
        case 2:
            return "STATUS_TIMEOUT";
        case 3:
            return "STATUS_CANCEL";
        case 4:
            return "STATUS_FAIL";
        case 5:
            return "STATUS_REBOOT";
        case 6:
            return "STATUS_RECONNECT";
        case 7:
            return "STATUS_CONNECT";
        case 9:
            return "STATUS_NOTIFY";
        default:
            return "STATUS_UNKNOWN";
    }
}
