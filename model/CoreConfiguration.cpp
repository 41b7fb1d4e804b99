/*
 * Describes a device's vendor id, product id and mode as a record, and picks the settings and the
 * ADK that fit a firmware version. Both searches walk the link lists, which have to be filled
 * before a lookup can find anything; an absent list gives null. The static overloads do the search
 * and accept a null configuration, while the member overloads run them on this object and add
 * their own log scope. Results are plain pointers that the caller does not own, so whoever keeps
 * one must also keep its owner alive.
 */
#include "model/CoreConfiguration.h"

#include "model/Adk.h"
#include "model/AdkVersionInterval.h"
#include "model/DeviceSettings.h"
#include "model/ModelLog.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

namespace {

// Dereferences fwVersion without a check, so the caller has to rule out null, as LogVersion does.
std::string VersionLine(const std::shared_ptr<Version>& fwVersion, bool isDisabledItemsAllowed) {
    return "fwVersion = " + fwVersion->StringVersion.value_or("") +
           ", isDisabledItemsAllowed = " + (isDisabledItemsAllowed ? "true" : "false");
}

void LogVersion(const ModelLog::Scope& scope, const std::shared_ptr<Version>& fwVersion,
                bool isDisabledItemsAllowed) {
    // Testing the level first avoids building the text when debug logging is off.
    if (fwVersion && Logger::IsEnabled(LogLevels::Debug))
        scope.Debug(VersionLine(fwVersion, isDisabledItemsAllowed));
}

// Absent text and text that cannot be read as hexadecimal both become 0, so a caller cannot tell
// them from a real 0. The text "0A12" gives 2578.
std::int64_t HexValue(const std::optional<std::string>& text) {
    if (!text) return 0;
    return RecordViews::ReadUnsigned(*text, 16).value_or(0);
}

}  // namespace

// Lists the id lists but not the links: DeviceModelsIds is a field of the record, DeviceModels is
// not. Links therefore have to be set again after a record is read.
const FieldTable<CoreConfiguration>& CoreConfiguration::Fields() {
    static const platform::NoDestructor<FieldTable<CoreConfiguration>> table{
        F("CoreConfigurationId", &CoreConfiguration::CoreConfigurationId),
        F("VendorId", &CoreConfiguration::VendorId),
        F("ProductId", &CoreConfiguration::ProductId),
        F("ModeInt", &CoreConfiguration::ModeInt),
        F("DeviceModelsIds", &CoreConfiguration::DeviceModelsIds),
        F("DeviceSettingsIds", &CoreConfiguration::DeviceSettingsIds),
        F("FirmwaresIds", &CoreConfiguration::FirmwaresIds),
        F("DriversIds", &CoreConfiguration::DriversIds),
        F("StatisticsRecordsIds", &CoreConfiguration::StatisticsRecordsIds),
        F("AdkVersionIntervalsIds", &CoreConfiguration::AdkVersionIntervalsIds),
    };
    return *table;
}

template class platform::record::Record<CoreConfiguration>;

std::shared_ptr<CoreConfiguration> CoreConfiguration::initWithCoreConfigurationId(
    std::int64_t coreConfigurationId, std::int64_t vendorId, std::int64_t productId, ModeType mode,
    Links<DeviceModel> deviceModels, Links<DeviceSettings> deviceSettingsData, Links<Firmware> firmwares,
    Links<Driver> drivers, Links<StatisticsRecord> statisticsRecords,
    Links<AdkVersionInterval> adkVersionIntervals) {
    // Sets the links directly and leaves the id lists at their defaults, so the ids of such a
    // record do not reflect what it is linked to.
    auto configuration = std::make_shared<CoreConfiguration>();
    configuration->CoreConfigurationId = coreConfigurationId;
    configuration->VendorId = vendorId;
    configuration->ProductId = productId;
    configuration->SetMode(mode);
    configuration->DeviceModels = std::move(deviceModels);
    configuration->DeviceSettingsData = std::move(deviceSettingsData);
    configuration->Firmwares = std::move(firmwares);
    configuration->Drivers = std::move(drivers);
    configuration->StatisticsRecords = std::move(statisticsRecords);
    configuration->AdkVersionIntervals = std::move(adkVersionIntervals);
    return configuration;
}

// ModeInt keeps its number even when this returns Unknown for it.
ModeType CoreConfiguration::Mode() const {
    return RecordViews::Enumeration(ModeInt, ModeType(ModeType::Unknown));
}

// Rendered from the number each time; the text given to the setter is not kept, so its spelling
// may differ from what is returned here.
std::string CoreConfiguration::ProductIdHex() const { return Int::ToHexString(ProductId, true, false); }
void CoreConfiguration::SetProductIdHex(const std::optional<std::string>& text) {
    ProductId = HexValue(text);
}
std::string CoreConfiguration::VendorIdHex() const { return Int::ToHexString(VendorId, true, false); }
void CoreConfiguration::SetVendorIdHex(const std::optional<std::string>& text) { VendorId = HexValue(text); }

std::string CoreConfiguration::ToString() const {
    return VendorIdHex() + " - " + ProductIdHex() + " - " + Mode().ToString();
}

// Searches twice, so that settings made for a version win over default ones wherever they stand in
// the list. Take a default entry, then A (disabled) and B (enabled), both covering version 2.0:
// the result for 2.0 is B, or A when disabled items are allowed. For a version that neither covers
// it is the default entry.
DeviceSettings* CoreConfiguration::GetDeviceSettings(const CoreConfiguration* coreConfiguration,
                                                     const std::shared_ptr<Version>& fwVersion,
                                                     bool isDisabledItemsAllowed) {
    ModelLog::Scope scope("CoreConfiguration GetDeviceSettings(coreConfiguration)");
    LogVersion(scope, fwVersion, isDisabledItemsAllowed);
    if (coreConfiguration != nullptr && coreConfiguration->DeviceSettingsData) {
        const auto& candidates = *coreConfiguration->DeviceSettingsData;
        // Also guards the null entries, so it must come first in both conditions below.
        auto usable = [&](const DeviceSettings* settings) {
            return settings != nullptr && (settings->IsEnabled || isDisabledItemsAllowed);
        };
        // Where intervals overlap, the first entry in list order wins.
        for (DeviceSettings* settings : candidates) {
            if (usable(settings) && !settings->IsDefaultSettings &&
                VersionInterval::IsVersionInIntervals(fwVersion, settings->VersionIntervals())) {
                scope.Debug("DeviceSettings found, return");
                return settings;
            }
        }
        // The version is not compared here: a usable default entry serves any version, including
        // one outside its own intervals.
        for (DeviceSettings* settings : candidates) {
            if (usable(settings) && settings->IsDefaultSettings) {
                scope.Debug("default DeviceSettings found, return");
                return settings;
            }
        }
    }
    scope.Debug("return null");
    return nullptr;
}

// The search logs the version again in its own scope, so a debug trace shows that line twice.
DeviceSettings* CoreConfiguration::GetDeviceSettings(const std::shared_ptr<Version>& fwVersion,
                                                     bool isDisabledItemsAllowed) const {
    ModelLog::Scope scope("CoreConfiguration GetDeviceSettings()");
    LogVersion(scope, fwVersion, isDisabledItemsAllowed);
    DeviceSettings* settings = GetDeviceSettings(this, fwVersion, isDisabledItemsAllowed);
    scope.Debug(settings ? "return DeviceSettings" : "not found, return null");
    return settings;
}

// Returns the ADK of the first interval that covers the version. Unlike the settings search it has
// no default to fall back on, so a version outside the intervals gives null.
Adk* CoreConfiguration::GetAdk(const CoreConfiguration* coreConfiguration,
                               const std::shared_ptr<Version>& fwVersion, bool isDisabledItemsAllowed) {
    ModelLog::Scope scope("CoreConfiguration GetAdk(coreConfiguration)");
    LogVersion(scope, fwVersion, isDisabledItemsAllowed);
    if (coreConfiguration != nullptr && coreConfiguration->AdkVersionIntervals) {
        for (const AdkVersionInterval* interval : *coreConfiguration->AdkVersionIntervals) {
            // The enabled flag tested is that of the ADK, not of the interval. A skipped interval
            // does not end the search: if a disabled ADK and a later enabled one both cover the
            // version, the later one is returned. ADKData is null for an interval that was never
            // linked to an ADK.
            if (interval == nullptr || interval->ADKData == nullptr ||
                !(interval->ADKData->IsEnabled || isDisabledItemsAllowed)) {
                continue;
            }
            if (!VersionInterval::IsVersionInInterval(fwVersion, interval->Interval())) continue;
            Adk* adk = interval->ADKData;
            // Guards the dereference of StringVersion for the log line; an ADK without a version
            // is still returned.
            if (auto version = adk->VersionData(); !Version::IsNullOrEmpty(version))
                scope.Debug("return Adk " + *version->StringVersion);
            return adk;
        }
    }
    scope.Debug("return null");
    return nullptr;
}

Adk* CoreConfiguration::GetAdk(const std::shared_ptr<Version>& fwVersion, bool isDisabledItemsAllowed) const {
    ModelLog::Scope scope("CoreConfiguration GetAdk()");
    LogVersion(scope, fwVersion, isDisabledItemsAllowed);
    Adk* adk = GetAdk(this, fwVersion, isDisabledItemsAllowed);
    // Tells a failed search from an ADK without a version, which is returned with no log line in
    // this scope.
    if (adk == nullptr) {
        scope.Debug("not found, return null");
    } else if (auto version = adk->VersionData(); !Version::IsNullOrEmpty(version)) {
        scope.Debug("return Adk " + *version->StringVersion);
    }
    return adk;
}
