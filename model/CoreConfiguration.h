#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "foundation/Version.h"
#include "model/RecordFields.h"

class Adk;
class AdkVersionInterval;
class DeviceModel;
class DeviceSettings;
class Driver;
class Firmware;
class StatisticsRecord;

// The USB identity of a headset model in one attachment mode (vendor id, product id, mode), with the
// device settings, firmware, drivers and ADKs that hang on it.
class CoreConfiguration final : public platform::record::Record<CoreConfiguration> {
  public:
    std::int64_t CoreConfigurationId = 0;
    std::int64_t VendorId = 0;
    std::int64_t ProductId = 0;
    std::int64_t ModeInt = 0;
    Links<DeviceModel> DeviceModels;
    Links<DeviceSettings> DeviceSettingsData;
    Links<Firmware> Firmwares;
    Links<Driver> Drivers;
    Links<StatisticsRecord> StatisticsRecords;  // never filled
    Links<AdkVersionInterval> AdkVersionIntervals;
    std::optional<std::vector<std::int64_t>> DeviceModelsIds;
    std::optional<std::vector<std::int64_t>> DeviceSettingsIds;
    std::optional<std::vector<std::int64_t>> FirmwaresIds;
    std::optional<std::vector<std::int64_t>> DriversIds;
    std::optional<std::vector<std::int64_t>> StatisticsRecordsIds;
    std::optional<std::vector<std::int64_t>> AdkVersionIntervalsIds;

    static const platform::record::FieldTable<CoreConfiguration>& Fields();

    CoreConfiguration() = default;
    static std::shared_ptr<CoreConfiguration> initWithCoreConfigurationId(
        std::int64_t coreConfigurationId, std::int64_t vendorId, std::int64_t productId, ModeType mode,
        Links<DeviceModel> deviceModels, Links<DeviceSettings> deviceSettingsData, Links<Firmware> firmwares,
        Links<Driver> drivers, Links<StatisticsRecord> statisticsRecords,
        Links<AdkVersionInterval> adkVersionIntervals);

    // Unknown for a `ModeInt` outside the enumeration.
    ModeType Mode() const;
    void SetMode(ModeType mode) { ModeInt = mode.rawValue(); }
    // Lowercase hexadecimal, at least 4 digits. Writing reads a hexadecimal number the way strtoul
    // does (blanks, "+", "0x", digits up to the first other character); absent, no digit, or a value
    // that does not fit a non-negative 64-bit integer stores 0.
    std::string ProductIdHex() const;
    void SetProductIdHex(const std::optional<std::string>& text);
    std::string VendorIdHex() const;
    void SetVendorIdHex(const std::optional<std::string>& text);

    // The device settings for a firmware version: the first usable non-default record whose intervals
    // hold the version, else the first usable default record. Usable: enabled, or disabled items are
    // allowed.
    static DeviceSettings* GetDeviceSettings(const CoreConfiguration* coreConfiguration,
                                             const std::shared_ptr<Version>& fwVersion,
                                             bool isDisabledItemsAllowed);
    DeviceSettings* GetDeviceSettings(const std::shared_ptr<Version>& fwVersion,
                                      bool isDisabledItemsAllowed) const;

    // The ADK of the first interval record whose ADK is usable and whose interval holds the version.
    static Adk* GetAdk(const CoreConfiguration* coreConfiguration, const std::shared_ptr<Version>& fwVersion,
                       bool isDisabledItemsAllowed);
    Adk* GetAdk(const std::shared_ptr<Version>& fwVersion, bool isDisabledItemsAllowed) const;

    // "0a12 - 0001 - USB_8670".
    std::string ToString() const;
};
