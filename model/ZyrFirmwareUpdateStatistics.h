/*
 * Declares the record that ZyrDeviceStatistics lists, one element for each pair of versions.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/RecordFields.h"

// The firmware updates of one headset from one version to another.
class ZyrFirmwareUpdateStatistics final : public platform::record::Record<ZyrFirmwareUpdateStatistics> {
  public:
    std::optional<std::string> OldFirmware;
    std::optional<std::string> NewFirmware;
    // Starts at 0, unlike StatisticsRecord::Count, which starts at 1; a default-built record
    // therefore stands for no update yet.
    std::int64_t Count = 0;
    // Absent when no list was given, as opposed to an empty list.
    std::optional<std::vector<platform::WallTime>> UpdatesDateTime;

    static const platform::record::FieldTable<ZyrFirmwareUpdateStatistics>& Fields();

    ZyrFirmwareUpdateStatistics() = default;
    static std::shared_ptr<ZyrFirmwareUpdateStatistics> initWithOldFirmware(
        std::optional<std::string> oldFirmware, std::optional<std::string> newFirmware, std::int64_t count,
        std::optional<std::vector<platform::WallTime>> updatesDateTime);
};
