#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Enumerations.h"

namespace platform {
struct Notification;
}

// The step an update report is about.
// clang-format off
class DfuState {
public:
    enum Value : std::int64_t {
        Inactive, Idle, Reconfiguring, Uploading, Downloading, Verifying, ReconfiguringExternalFlash,
        DownloadingExternalFlash, VerifyingExternalFlash,
    };
    CORVANE_ENUMERATION(DfuState)
    CORVANE_RAW_VALUE(DfuState, 9)
};

// What an update report says.
class DfuEventType {
public:
    enum Value : std::int64_t { Started, Progress, Completed, Error };
    CORVANE_ENUMERATION(DfuEventType)
    CORVANE_RAW_VALUE(DfuEventType, 4)
};

class ResultCode {
public:
    enum Value : std::int64_t { Success, Fail1, Fail2 };
    CORVANE_ENUMERATION(ResultCode)
    CORVANE_RAW_VALUE(ResultCode, 3)
};
// clang-format on

// One progress report of a firmware update, as the main window reads "UpgradeStatusNotification".
struct DfuStatus {
    std::int64_t BytesDone = 0;
    std::int64_t BytesTotal = 0;
    ResultCode Code = ResultCode::Success;
    std::int64_t CurrentOperation = -1;  // -1: none
    std::optional<std::string> Detail = std::string();
    DfuEventType Event = DfuEventType::Started;
    std::int64_t Percent = 0;
    DfuState State = DfuState::Idle;

    // The record of a report's "state", "event" and "percent" texts; none when one of them is missing
    // or is no decimal number. An unknown state leaves Idle; every event but 0, 1 and 2 is an Error.
    static std::optional<DfuStatus> FromReport(const std::optional<std::string>& state,
                                               const std::optional<std::string>& event,
                                               const std::optional<std::string>& percent);
    // The same from the notification's texts; `Detail` holds its "reason" when it has one.
    static std::optional<DfuStatus> FromNotification(const platform::Notification& notification);

    // A failure of a step that could not reach the driver host when it started: it sent the headset
    // nothing.
    bool IsDriverHostUnreachable() const;
    // A download's progress that says the chip took the whole image: it runs it once restarted.
    bool SaysImageWritten() const;
};
