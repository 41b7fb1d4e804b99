// The user id and the statistics updates: one PUT each, every value one path segment.
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/DeviceModel.h"
#include "model/TalvoButton.h"
#include "platform/http/HttpClient.h"
#include "service/FWServerData.h"

namespace {

// Applies to the user id query and to the PUT behind each update alike, so a change here affects
// both.
constexpr std::int64_t kStatisticsTimeout = 20;

// Gives an absent text a segment of its own, the word "null", so that the values after it do not
// move up one place. A present but empty text passes unchanged.
std::string TextOrNull(const std::optional<std::string>& text) { return text.value_or("null"); }

}  // namespace

// Sends `values` after the operation's address, each percent-encoded as one segment, so that a blank
// or a "/" inside a value never changes the path's shape.
bool FWServerData::SendStatistics(const char* method, const std::vector<std::string>& values) {
    std::string address;
    // The first value is the operation's address and goes in as it stands, because encoding would
    // turn any "/" in it into data; the rest are encoded. For example {"op/a", "7", "x/y"} gives
    // "op/a/7/x%2Fy". An empty value still gets its slash, so {"op/a", "7", "", "3"} gives
    // "op/a/7//3" and the 3 keeps its place.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) address += "/";
        address += i == 0 ? values[0] : platform::http::EncodePathSegment(values[i]);
    }
    // The address travels in the second list with the first absent, the reverse of CheckUserId,
    // which fills the first and leaves the second empty.
    const bool sent =
        GetDto(std::nullopt, std::vector<std::string>{address}, kStatisticsTimeout, HttpMethod::PUT);
    Logger::Debug(std::string("FWServerData ") + method + "(): Update statistics " +
                  (sent ? "good" : "failed"));
    return sent;
}

// Calls GetDto directly instead of through InBackground, so the caller waits for the outcome. The
// id is not returned: the log line reads it back from GlobalInfo, where the user, device, firmware
// and MAC address updates also look it up, sending nothing while it is 0.
void FWServerData::CheckUserId() {
    TraceScope trace("FWServerData", "CheckUserId");
    auto& info = GlobalInfo::SharedInstance();
    if (!info.IsCollectStatistics()) return;
    if (GetDto(std::vector<std::string>{UpdateUserIdDtoAddress()}, std::vector<std::string>{},
               kStatisticsTimeout, HttpMethod::GET)) {
        Logger::Debug("FWServerData CheckUserId(): UserId is successfully updated to " +
                      std::to_string(info.GetUserId()));
    } else {
        Logger::Debug("FWServerData CheckUserId(): fail");
    }
}

// Reports a version change of one device configuration, without a user id. The lambda captures
// copies, so the work does not depend on the caller's references outliving the call, and the
// shared pointer keeps the device alive until then.
void FWServerData::UpdateStatistics(const std::shared_ptr<CoreConfiguration>& device,
                                    const std::optional<std::string>& oldVersion,
                                    const std::optional<std::string>& newVersion) {
    InBackground([device, oldVersion, newVersion](FWServerData& self) {
        TraceScope trace("FWServerData", "UpdateStatistics");
        // Must come before the log line and the request, which both dereference all three.
        if (!device || !oldVersion || !newVersion) return;
        Logger::Debug("FWServerData UpdateStatistics(): device = " + device->ToString() +
                      ", oldVersion = " + *oldVersion + ", newVersion = " + *newVersion);
        self.SendStatistics("UpdateStatistics",
                            {self.UpdateStatisticsDtoAddress(), std::to_string(device->CoreConfigurationId),
                             *oldVersion, *newVersion});
    });
}

// Takes no arguments: the values are read from GlobalInfo inside the background task, so they are
// those in force when it runs, not when it was queued.
void FWServerData::UpdateUserStatisticsAsync() {
    InBackground([](FWServerData& self) {
        TraceScope trace("FWServerData", "UpdateUserStatisticsAsync");
        auto& info = GlobalInfo::SharedInstance();
        const std::int64_t userId = info.GetUserId();
        if (!info.IsCollectStatistics() || userId == 0) return;
        const auto system = self.GetCurrentOS();
        const auto version = info.ProductVersion();
        // Eleven values follow the address, and their order is their meaning. An unknown system,
        // version or product name becomes an empty segment here, not the word "null" that the
        // other updates use, so the later values keep their positions.
        self.SendStatistics(
            "UpdateUserStatisticsAsync",
            {self.UpdateUserStatisticsDtoAddress(), std::to_string(userId),
             system ? std::to_string(system->OSId) : std::string(),
             std::to_string(info.ProductVersionType().rawValue()),
             version ? version->ToString() : std::string(), info.ProductName().value_or(""),
             std::to_string(info.BackupOption().rawValue()), Bool::ToString(info.RunOnStartupOption()),
             std::to_string(info.SoftwareUpdateCheckOption()),
             std::to_string(info.FirmwareUpdateCheckOption()), info.DefaultBrowserName(),
             info.DefaultBrowserVersion()});
    });
}

void FWServerData::UpdateDeviceStatisticsAsync(const std::shared_ptr<StatisticsDevice>& device,
                                               bool isSetCollectedFlag) {
    InBackground([device, isSetCollectedFlag](FWServerData& self) {
        TraceScope trace("FWServerData", "UpdateDeviceStatisticsAsync");
        auto& info = GlobalInfo::SharedInstance();
        const std::int64_t userId = info.GetUserId();
        // Leaving here also skips the mark at the end, so a device turned away for want of a user
        // id stays unmarked even when isSetCollectedFlag is set.
        if (!info.IsCollectStatistics() || userId == 0 || !device) return;
        // Each getter is called once and its result held, so that the null test and the read below
        // concern the same object.
        const auto version = device->FWVersion();
        const auto model = device->CurrentDeviceModel();
        const auto button = device->CurrentTalvoButton();
        // Missing parts get a stand-by value in place: "null" for the version, 0 for the model or
        // the button.
        self.SendStatistics(
            "UpdateDeviceStatisticsAsync",
            {self.UpdateDeviceStatisticsDtoAddress(), std::to_string(userId), device->DeviceIdString(),
             Version::IsNullOrEmpty(version) ? std::string("null") : version->ToString(),
             std::to_string(device->MultipointOption().rawValue()),
             std::to_string(device->A2DPOption().rawValue()),
             std::to_string(model ? model->DeviceModelId : 0),
             std::to_string(button ? button->TalvoButtonId : 0)});
        // Marked whatever came of the request: it is not sent again for this entry.
        if (isSetCollectedFlag) device->SetIsStatisticsCollected(true);
    });
}

// Takes plain values instead of a StatisticsDevice, so nothing is read from a device later. The
// model id is sent as given, 0 included.
void FWServerData::UpdateFirmwareStatisticsAsync(const std::optional<std::string>& device,
                                                 std::int64_t deviceModelId,
                                                 const std::optional<std::string>& oldVersion,
                                                 const std::optional<std::string>& newVersion) {
    InBackground([device, deviceModelId, oldVersion, newVersion](FWServerData& self) {
        TraceScope trace("FWServerData", "UpdateFirmwareStatisticsAsync");
        auto& info = GlobalInfo::SharedInstance();
        const std::int64_t userId = info.GetUserId();
        if (!info.IsCollectStatistics() || userId == 0 || GlobalDefinitions::IsNullOrEmpty(device)) return;
        // With device "D", model 5, no old version and new version "1.2", the path ends in
        // "/D/5/null/1.2", after the user id.
        self.SendStatistics("UpdateFirmwareStatisticsAsync",
                            {self.UpdateFirmwareStatisticsDtoAddress(), std::to_string(userId), *device,
                             std::to_string(deviceModelId), TextOrNull(oldVersion), TextOrNull(newVersion)});
    });
}

void FWServerData::UpdateMACAddressStatisticsAsync(const std::optional<std::string>& mac,
                                                   const std::optional<std::string>& deviceProductName) {
    InBackground([mac, deviceProductName](FWServerData& self) {
        TraceScope trace("FWServerData", "UpdateMACAddressStatisticsAsync");
        auto& info = GlobalInfo::SharedInstance();
        const std::int64_t userId = info.GetUserId();
        // An empty address is refused like an absent one, whereas a missing product name does not
        // stop the update and is sent as "null".
        if (!info.IsCollectStatistics() || userId == 0 || GlobalDefinitions::IsNullOrEmpty(mac)) return;
        self.SendStatistics("UpdateMACAddressStatisticsAsync",
                            {self.UpdateMACAddressStatisticsDtoAddress(), std::to_string(userId), *mac,
                             TextOrNull(deviceProductName)});
    });
}
