#include "race/result_code.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(ResultCodeText, NamedValues) {
    EXPECT_EQ(resultCodeText(0), "SUCCESS");
    EXPECT_EQ(resultCodeText(4), "RESPONSE_TIMEOUT");
    EXPECT_EQ(resultCodeText(15), "RESERVED_0");
    EXPECT_EQ(resultCodeText(20), "FotaCanceled_ByDevice_UnKnownReason");
    EXPECT_EQ(resultCodeText(34), "UNEXPECTED_RESPONSE_RACE_LENGTH");
    EXPECT_EQ(resultCodeText(35), "REBOOT_FAIL");
}

TEST(ResultCodeText, UnnamedValuesReadAsErrorStatus) {
    for (int32_t code : {3, 36, -1, 1000}) EXPECT_EQ(resultCodeText(code), "ERROR_STATUS") << code;
}

TEST(ResultCodeText, CancelSpellingsDiffer) {
    EXPECT_EQ(resultCodeText(ResultCode::USER_CANCELED), "USER_CANCELED");
    EXPECT_EQ(resultCodeText(ResultCode::DEVICE_CANCELLED), "DEVICE_CANCELLED");
}

TEST(StatusCodeText, KnownAndUnknownStatuses) {
    EXPECT_EQ(statusCodeText(0), "STATUS_SUCCESS");
    EXPECT_EQ(statusCodeText(7), "STATUS_CONNECT");
    EXPECT_EQ(statusCodeText(9), "STATUS_NOTIFY");
    for (int32_t status : {8, -1, 10})
        EXPECT_EQ(statusCodeText(status), "STATUS_UNKNOWN") << status;
}

// The numbers are part of what applications compile against (ZorvelHidCoreLibCodes.h), and the
// library's own names take them from there: a changed number changes the reports on the wire.
TEST(PublicCodes, KeepTheirNumbers) {
    const std::pair<int32_t, int32_t> cases[] = {
        {ZORVEL_STATUS_UNKNOWN, -1},
        {ZORVEL_STATUS_SUCCESS, 0},
        {ZORVEL_STATUS_DFU_SUCCESS, 1},
        {ZORVEL_STATUS_TIMEOUT, 2},
        {ZORVEL_STATUS_CANCEL, 3},
        {ZORVEL_STATUS_FAIL, 4},
        {ZORVEL_STATUS_REBOOT, 5},
        {ZORVEL_STATUS_RECONNECT, 6},
        {ZORVEL_STATUS_CONNECT, 7},
        {ZORVEL_STATUS_DISCONNECTED, 8},
        {ZORVEL_STATUS_NOTIFY, 9},
        {ZORVEL_CODE_RETRY_FAIL, -1},
        {ZORVEL_CODE_TWS_CONNECT_STATUS, 1009},
        {ZORVEL_CODE_BATTERY_INFO, 1013},
        {ZORVEL_CODE_SIDETONE_LEVEL, 1503},
        {ZORVEL_CODE_MMI_STATE_CHECK, 5002},
        {ZORVEL_CODE_PRODUCT_CATEGORY, 9001},
        {ZORVEL_CODE_DEVICE_TYPE, 9002},
        {ZORVEL_CODE_AGENT_CHANNEL, 9003},
        {ZORVEL_CODE_FOTA_PROGRESS, 10000},
        {ZORVEL_CODE_NOTIFY, 10001},
        {ZORVEL_CODE_FW_VERSION, 10002},
        {ZORVEL_CODE_DUAL_INFO, 10003},
        {ZORVEL_CODE_DEVICE_CANCEL, 10004},
        {ZORVEL_CODE_PING_FAILURE, 10005},
        {ZORVEL_CODE_RECONNECTING, 10006},
        {ZORVEL_CODE_RECONNECTED, 10007},
        {ZORVEL_CODE_COMMIT, 10008},
        {ZORVEL_CODE_FOTA_MODE_STATE, 10009},
        {ZORVEL_CODE_FOTA_IMAGE_STATE, 10010},
        {ZORVEL_CODE_FOTA_COMMIT_STATE, 10011},
        {ZORVEL_CODE_DUAL_FOTA_STATE, 10012},
        {ZORVEL_CODE_MCU_COMMIT, 20000},
        {ZORVEL_CODE_MCU_INTEGRITY, 20001},
        {ZORVEL_CODE_MCU_UPDATE_STATE, 20002},
        {ZORVEL_CODE_MCU_UPDATE_DONE, 20003},
        {ZORVEL_CODE_FACTORY_RESET, 20004},
        {ZORVEL_RESULT_SUCCESS, 0},
        {ZORVEL_RESULT_RESPONSE_TIMEOUT, 4},
        {ZORVEL_RESULT_BATTERY_LEVEL_LOW, 5},
        {ZORVEL_RESULT_DEVICE_CANCELLED_FOTA_NOT_ALLOWED, 14},
        {ZORVEL_RESULT_FOTA_CANCELED_BY_DEVICE_UNKNOWN_REASON, 20},
        {ZORVEL_RESULT_FOTA_BIN_FILE_SIZE_TOO_LARGE, 22},
        {ZORVEL_RESULT_COMMIT_FAIL, 28},
        {ZORVEL_RESULT_UNEXPECTED_RHO, 31},
        {ZORVEL_RESULT_REBOOT_FAIL, 35},
    };
    for (const auto& [value, number] : cases) EXPECT_EQ(number, value);
}

// Every named result code's text is the name the library reports for it.
TEST(PublicCodes, ResultTextsNameTheirCodes) {
    const std::pair<int32_t, const char*> cases[] = {
        {ZORVEL_RESULT_ABNORMALLY_DISCONNECTED, "ABNORMALLY_DISCONNECTED"},
        {ZORVEL_RESULT_DEVICE_CANCELLED_PARTNER_LOSS, "Device_Cancelled_PartnerLoss"},
        {ZORVEL_RESULT_DEVICE_CANCELLED_FOTA_TIMEOUT, "Device_Cancelled_FOTA_TIMEOUT"},
        {ZORVEL_RESULT_PING_FAIL, "PING_FAIL"},
        {ZORVEL_RESULT_CMD_RETRY_FAIL, "CMD_RETRY_FAIL"},
        {ZORVEL_RESULT_UNEXPECTED_RESPONSE_RACE_ID, "UNEXPECTED_RESPONSE_RACE_ID"},
        {ZORVEL_RESULT_ERROR_STATUS, "ERROR_STATUS"},
    };
    for (const auto& [code, text] : cases) EXPECT_STREQ(text, zorvelResultCodeText(code)) << code;
    EXPECT_STREQ("STATUS_UNKNOWN", zorvelStatusCodeText(ZORVEL_STATUS_DISCONNECTED));
}

}  // namespace
