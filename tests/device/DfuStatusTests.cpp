/*
 * Checks the firmware update status record: the values it starts with, the conversion of raw
 * numbers to its enumerations, and its creation from the three texts of a report. Raw values and
 * report numbers are separate numberings, and they treat unknown numbers differently: a raw value
 * without a case gives nothing, while a report still becomes a record.
 */
#include <gtest/gtest.h>

#include "device/DfuStatus.h"

namespace {

TEST(DfuStatusTest, ANewRecordHoldsItsInitialValues) {
    const DfuStatus status;
    EXPECT_EQ(status.BytesDone, 0);
    EXPECT_EQ(status.BytesTotal, 0);
    EXPECT_EQ(status.Code, ResultCode::Success);
    EXPECT_EQ(status.CurrentOperation, -1);
    EXPECT_EQ(status.Detail, std::optional<std::string>(""));
    EXPECT_EQ(status.Event, DfuEventType::Started);
    EXPECT_EQ(status.Percent, 0);
    EXPECT_EQ(status.State, DfuState::Idle);
}

TEST(DfuStatusTest, RawValuesOutsideTheEnumerationsGiveNoCase) {
    // 9 is just past the highest state checked here, 8.
    EXPECT_FALSE(DfuState::FromRawValue(9));
    EXPECT_FALSE(DfuEventType::FromRawValue(4));
    EXPECT_FALSE(ResultCode::FromRawValue(3));
    EXPECT_EQ(DfuState::FromRawValue(8), DfuState(DfuState::VerifyingExternalFlash));
    EXPECT_EQ(DfuState(DfuState::Downloading).rawValue(), 4);
}

TEST(DfuStatusTest, AReportBecomesARecord) {
    struct Case {
        const char* state;
        const char* event;
        const char* percent;
        DfuState::Value expectedState;
        DfuEventType::Value expectedEvent;
        std::int64_t expectedPercent;
    };
    // State "1" becomes Downloading, whose raw value is 4, so the report's number can't be passed
    // to FromRawValue. The unlisted state "7" falls back to Idle and the unlisted event "7" to
    // Error. A percent of -1 is kept as it is.
    const Case cases[] = {
        {"0", "0", "0", DfuState::Reconfiguring, DfuEventType::Started, 0},
        {"1", "3", "0", DfuState::Downloading, DfuEventType::Error, 0},
        {"2", "2", "99", DfuState::Verifying, DfuEventType::Completed, 99},
        {"3", "1", "-1", DfuState::ReconfiguringExternalFlash, DfuEventType::Progress, -1},
        {"4", "1", "50", DfuState::DownloadingExternalFlash, DfuEventType::Progress, 50},
        {"5", "7", "1", DfuState::VerifyingExternalFlash, DfuEventType::Error, 1},
        {"7", "1", "5", DfuState::Idle, DfuEventType::Progress, 5},
    };
    for (const auto& c : cases) {
        const auto status = DfuStatus::FromReport(c.state, c.event, c.percent);
        ASSERT_TRUE(status) << c.state;
        EXPECT_EQ(status->State, c.expectedState) << c.state;
        EXPECT_EQ(status->Event, c.expectedEvent) << c.event;
        EXPECT_EQ(status->Percent, c.expectedPercent) << c.percent;
        EXPECT_EQ(status->CurrentOperation, -1);
    }
}

// One missing or malformed text is enough to give no record. The whole text must be a number: "5%"
// is refused, not read as 5.
TEST(DfuStatusTest, AReportWithoutItsNumbersIsNotHandled) {
    EXPECT_FALSE(DfuStatus::FromReport(std::nullopt, "1", "0"));
    EXPECT_FALSE(DfuStatus::FromReport("1", "x", "0"));
    EXPECT_FALSE(DfuStatus::FromReport("1", "1", "5%"));
    EXPECT_FALSE(DfuStatus::FromReport("1", "1", ""));
}

}  // namespace
