#include "sdk/result_code.h"

#include <gtest/gtest.h>

namespace {

// The comparison is exact, so irregular spelling and mixed case count as part of the text, as in
// the one for 20.
TEST(ResultCodeText, NamedValues) {
    EXPECT_EQ(resultCodeText(0), "SUCCESS");
    EXPECT_EQ(resultCodeText(4), "RESPONSE_TIMEOUT");
    EXPECT_EQ(resultCodeText(15), "RESERVED_0");
    EXPECT_EQ(resultCodeText(20), "FotaCanceled_ByDevice_UnKnownReason");
    EXPECT_EQ(resultCodeText(34), "UNEXPECTED_RESPONSE_RACE_LENGTH");
    EXPECT_EQ(resultCodeText(35), "REBOOT_FAIL");
}

TEST(ResultCodeText, UnnamedValuesReadAsErrorStatus) {
    // 36 is one past REBOOT_FAIL (35). The fallback is also the text of
    // ZORVEL_RESULT_ERROR_STATUS, so the text alone cannot tell that code from an unnamed number.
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
    // 8 is ZORVEL_STATUS_DISCONNECTED, which has a number but no text of its own; 10 is one past
    // the last named status, 9.
    for (int32_t status : {8, -1, 10})
        EXPECT_EQ(statusCodeText(status), "STATUS_UNKNOWN") << status;
}

}  // namespace
