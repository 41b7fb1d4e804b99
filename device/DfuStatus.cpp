/*
 * Turns the texts of an update report into a typed DfuStatus and answers two questions about it.
 * FromNotification takes the texts out of the notification and leaves the parsing to FromReport,
 * then adds the reason. A report that does not parse yields nothing, so callers never see a
 * half-filled record.
 */
#include "device/DfuStatus.h"

#include <charconv>

#include "native/DFULoader.h"
#include "platform/notify/NotificationCenter.h"

namespace {

// The whole text must be one number: "42" gives 42, while "42%" stops before its end and gives
// nothing, as does a value too large for 64 bits.
std::optional<std::int64_t> Decimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DfuStatus> DfuStatus::FromReport(const std::optional<std::string>& state,
                                               const std::optional<std::string>& event,
                                               const std::optional<std::string>& percent) {
    const auto stateNumber = Decimal(state);
    const auto eventNumber = Decimal(event);
    const auto percentNumber = Decimal(percent);
    if (!stateNumber || !eventNumber || !percentNumber) return std::nullopt;

    DfuStatus status;
    status.Percent = *percentNumber;
    // The report's numbers are not DfuState's own values, so a cast would be wrong: 1 means
    // Downloading here, but the enumerator Downloading is 4.
    switch (*stateNumber) {
        case 0:
            status.State = DfuState::Reconfiguring;
            break;
        case 1:
            status.State = DfuState::Downloading;
            break;
        case 2:
            status.State = DfuState::Verifying;
            break;
        case 3:
            status.State = DfuState::ReconfiguringExternalFlash;
            break;
        case 4:
            status.State = DfuState::DownloadingExternalFlash;
            break;
        case 5:
            status.State = DfuState::VerifyingExternalFlash;
            break;
        default:
            break;
    }
    switch (*eventNumber) {
        case 0:
            status.Event = DfuEventType::Started;
            break;
        case 1:
            status.Event = DfuEventType::Progress;
            break;
        case 2:
            status.Event = DfuEventType::Completed;
            break;
        default:
            status.Event = DfuEventType::Error;
            break;
    }
    return status;
}

std::optional<DfuStatus> DfuStatus::FromNotification(const platform::Notification& notification) {
    auto status =
        FromReport(notification.Text("state"), notification.Text("event"), notification.Text("percent"));
    if (status) {
        // Without a reason, Detail keeps the empty string it starts with.
        if (auto reason = notification.Text(DFULoader::kUpgradeReasonKey)) status->Detail = std::move(reason);
    }
    return status;
}

bool DfuStatus::IsDriverHostUnreachable() const {
    return Event == DfuEventType::Error && Detail == DFULoader::kReasonDriverHostUnreachable;
}

bool DfuStatus::SaysImageWritten() const {
    // The percent counts only together with Downloading and Progress; the same number in another
    // step or event says nothing about the image.
    return State == DfuState::Downloading && Event == DfuEventType::Progress &&
           Percent == DFULoader::kPercentImageWritten;
}
