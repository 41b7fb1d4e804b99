/*
 * Maps one headset's usage to its record keys and assembles such records from ready values. The
 * nested firmware updates are records with a table of their own, so a change to their keys belongs
 * there.
 */
#include "model/ZyrDeviceStatistics.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ZyrDeviceStatistics>& ZyrDeviceStatistics::Fields() {
    using S = ZyrDeviceStatistics;
    // Initialised once, on the first call; C++ makes concurrent first callers wait for it.
    static const platform::NoDestructor<FieldTable<S>> table{
        F("DeviceId", &S::DeviceId),
        F("FWVersion", &S::FWVersion),
        F("MultipointOption", &S::MultipointOption),
        F("A2DPOption", &S::A2DPOption),
        F("LastActivityDateTime", &S::LastActivityDateTime),
        F("DeviceModelId", &S::DeviceModelId),
        F("TalvoButtonId", &S::TalvoButtonId),
        F("FirmwareUpdates", &S::FirmwareUpdates),
    };
    return *table;
}

// The explicit instantiation needs the enumeration templates of RecordFieldsJson.h in view, so
// that include has to stay above it.
template class platform::record::Record<ZyrDeviceStatistics>;

// The two choices share a type, as do the two trailing ids, so swapped arguments would compile
// unnoticed.
std::shared_ptr<ZyrDeviceStatistics> ZyrDeviceStatistics::initWithDeviceId(
    std::optional<std::string> deviceId, std::shared_ptr<Version> fwVersion, UserYesNoChoice multipointOption,
    UserYesNoChoice a2dpOption, std::optional<platform::WallTime> lastActivityDateTime,
    std::int64_t deviceModelId, std::int64_t talvoButtonId,
    std::optional<std::vector<std::shared_ptr<ZyrFirmwareUpdateStatistics>>> firmwareUpdates) {
    auto statistics = std::make_shared<ZyrDeviceStatistics>();
    statistics->DeviceId = std::move(deviceId);
    statistics->FWVersion = std::move(fwVersion);
    statistics->MultipointOption = multipointOption;
    statistics->A2DPOption = a2dpOption;
    statistics->LastActivityDateTime = lastActivityDateTime;
    statistics->DeviceModelId = deviceModelId;
    statistics->TalvoButtonId = talvoButtonId;
    // Moves the list itself; the update records in it are not copied.
    statistics->FirmwareUpdates = std::move(firmwareUpdates);
    return statistics;
}
