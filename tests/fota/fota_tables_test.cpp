/*
 * Checks the lookups that turn a skip type, FOTA mode, status or action number into text. Plain
 * integers and enumerators go through the same functions, and a number without an entry gives a
 * default text, not an error.
 */
#include "fota/fota_tables.h"

#include <gtest/gtest.h>

namespace {

TEST(FotaTables, SkipTypeTextsAndFallback) {
    EXPECT_EQ(skipTypeText(SkipType::All_stages), "All_stages");
    EXPECT_EQ(skipTypeText(SkipType::CompareErase_stages), "CompareErase_stages");
    EXPECT_EQ(skipTypeText(7), "Sinlge_StateUpdate_stages");
    EXPECT_EQ(skipTypeText(SkipType::PEQ_UI), "PEQ_UI");
    EXPECT_EQ(skipTypeText(SkipType::SkipNone), "SkipNone");
    EXPECT_EQ(skipTypeText(-1), "SkipNone");
}

// Modes 0 to 2 have their own texts; 3 and -1 lie just outside that range and fall back to the
// text of mode 0.
TEST(FotaTables, ModeTextsDefaultToAdaptive) {
    EXPECT_EQ(fotaModeText(0), "Adaptive");
    EXPECT_EQ(fotaModeText(1), "Active");
    EXPECT_EQ(fotaModeText(2), "Background");
    EXPECT_EQ(fotaModeText(3), "Adaptive");
    EXPECT_EQ(fotaModeText(-1), "Adaptive");
}

// 31 and 33 have texts of their own on either side of the gap, while 37 and -1 show that numbers
// past both ends read as unknown.
TEST(FotaTables, StatusTextsHaveAGapAt32) {
    EXPECT_EQ(fotaStatusText(0), "STATUS_SUCCEED");
    EXPECT_EQ(fotaStatusText(9), "USER_CANCELLED");
    EXPECT_EQ(fotaStatusText(18), "DEVICE_CANCELLED_FOTA_UNEXPECTED_RHO_ONGOING");
    EXPECT_EQ(fotaStatusText(31), "UNEXPECTED_RHO");
    EXPECT_EQ(fotaStatusText(FotaStatus::STATUS_UNKNOWN), "STATUS_UNKNOWN");
    EXPECT_EQ(fotaStatusText(33), "STATUS_STARTED");
    EXPECT_EQ(fotaStatusText(36), "STATUS_READY_TO_UPDATE_FILESYSTEM");
    EXPECT_EQ(fotaStatusText(37), "STATUS_UNKNOWN");
    EXPECT_EQ(fotaStatusText(-1), "STATUS_UNKNOWN");
}

TEST(FotaTables, ActionTexts) {
    EXPECT_EQ(fotaActionText(FotaAction::RestartFota), "RestartFota");
    EXPECT_EQ(fotaActionText(FotaAction::StartFota), "StartFota");
    EXPECT_EQ(fotaActionText(FotaAction::Commit), "Commit");
    EXPECT_EQ(fotaActionText(FotaAction::None), "UNKNOWN");
    EXPECT_EQ(fotaActionText(-3), "UNKNOWN");
}

}  // namespace
