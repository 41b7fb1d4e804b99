#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CoreConfiguration;
class Firmware;

// How often one core configuration was updated from one version to another. A plain object without a
// JSON form; it refers to its core configuration and firmware without owning them.
class StatisticsRecord {
  public:
    std::int64_t StatisticsRecordId = 0;
    std::optional<std::string> OldVersion;
    std::optional<std::string> NewVersion;
    std::int64_t Count = 1;
    CoreConfiguration* CoreConfigurationData = nullptr;
    Firmware* OldFirmware = nullptr;
    Firmware* NewFirmware = nullptr;
    std::optional<std::string> DeviceModelName;

    // Adds one; the count stays at the largest value once it gets there.
    void Increment();
};
