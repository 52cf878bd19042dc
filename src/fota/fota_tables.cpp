/*
 * Turns the numeric codes of the update flows into log texts. Three of the four functions index a
 * local array through textAt, so the position of each string is its code and the arrays must keep
 * the order of the enums in the header; the mode text comes from a switch instead.
 */
#include "fota/fota_tables.h"

#include <iterator>

namespace {

// N is deduced from the array itself, so the bound follows when a table grows.
template <size_t N>
std::string textAt(const char* const (&table)[N], int32_t value, const char* fallback) {
    // The range tests have to precede the table access; a null slot marks a code inside the range
    // that gets the fallback too.
    if (value < 0 || static_cast<size_t>(value) >= N || table[value] == nullptr) return fallback;
    return table[value];
}

}  // namespace

std::string skipTypeText(int32_t skipType) {
    // Codes 11 and 12 are answered ahead of the table, which stops at 9; SkipNone (10) lies just
    // past its end and gets its text as the fallback.
    if (skipType == SkipType::Verified_stages) return "Verified_stages";
    if (skipType == SkipType::VerifyFailed_stages) return "VerifyFailed_stages";
    static const char* const kTexts[] = {
        "All_stages",
        "Compare_stages",
        "Erase_stages",
        "Program_stages",
        "Agent_Program_stages",
        "CompareErase_stages",
        "Client_Erase_stages",
        "Sinlge_StateUpdate_stages",
        "WritePartnerStateCheckIntegrity_stages",
        "PEQ_UI",
    };
    return textAt(kTexts, skipType, "SkipNone");
}

std::string fotaModeText(int32_t mode) {
    switch (mode) {
        case FotaMode::Active:
            return "Active";
        case FotaMode::Background:
            return "Background";
        // Covers FotaMode::Adaptive (0) as well as unknown values.
        default:
            return "Adaptive";
    }
}

std::string fotaStatusText(int32_t status) {
    // The null slot keeps the later texts in place: without it STATUS_STARTED would move from 33
    // to 32 and each text after it would be off by one.
    static const char* const kTexts[] = {
        "STATUS_SUCCEED",
        "EXCEPTION",
        "INTERRUPTED",
        "ERROR_STATUS",
        "RESPONSE_TIMEOUT",
        "BATTERY_LOW",
        "WRONG_PARTITION_ADDR",
        "FOTA_BIN_FILE_NOT_FOUND",
        "ABNORMALLY_DISCONNECTED",
        "USER_CANCELLED",
        "DEVICE_CANCELLED",
        "DEVICE_CANCELLED_PARTNER_LOSS",
        "DEVICE_CANCELLED_FOTA_FAIL",
        "DEVICE_CANCELLED_FOTA_TIMEOUT",
        "DEVICE_CANCELLED_FOTA_NOT_ALLOWED",
        "DEVICE_CANCELLED_FOTA_SP_LOST",
        "DEVICE_CANCELLED_FOTA_AGENT_LOST",
        "DEVICE_CANCELLED_FOTA_BT_OFF",
        "DEVICE_CANCELLED_FOTA_UNEXPECTED_RHO_ONGOING",
        "DEVICE_CANCELLED_FOTA_UNEXPECTED_RHO_DONE",
        "DEVICE_CANCELLED_FOTA_UNKNOWN_REASON",
        "CONNECTION_ERROR",
        "FOTA_BIN_FILE_SIZE_TOO_LARGE",
        "PING_FAIL",
        "RHO_FAIL",
        "ERROR_SHA256",
        "PARTNER_NOT_FOUND",
        "FILESYSTEM_SIZE_FAIL",
        "COMMIT_FAIL",
        "CMD_RETRY_FAIL",
        "FOTA_START_FAIL",
        "UNEXPECTED_RHO",
        nullptr,  // 32 has no text of its own
        "STATUS_STARTED",
        "STATUS_REBOOT",
        "STATUS_AUTO_REBOOT",
        "STATUS_READY_TO_UPDATE_FILESYSTEM",
    };
    return textAt(kTexts, status, "STATUS_UNKNOWN");
}

std::string fotaActionText(int32_t action) {
    // Seven texts for codes 0 to 6, so FotaAction::None (7) falls through to the fallback.
    static const char* const kTexts[] = {
        "RestartFota",          "NeedToUpdateReconnectNvKey", "StartFota", "RestoreOldFileSystem",
        "RestoreNewFileSystem", "RestartNvKeyUpdate",         "Commit",
    };
    return textAt(kTexts, action, "UNKNOWN");
}
