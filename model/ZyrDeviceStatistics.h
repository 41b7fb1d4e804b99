/*
 * Declares the per-headset usage record, which holds plain values next to shared objects. The
 * version and the update records are held through shared pointers, so copying the record copies
 * the pointers and both copies then refer to the same objects.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "foundation/Version.h"
#include "model/RecordFields.h"
#include "model/ZyrFirmwareUpdateStatistics.h"

// The usage of one headset by one user. The two choices travel as their integer values.
class ZyrDeviceStatistics final : public platform::record::Record<ZyrDeviceStatistics> {
  public:
    std::optional<std::string> DeviceId;
    // Null until a version is set, so test it before use.
    std::shared_ptr<Version> FWVersion;
    UserYesNoChoice MultipointOption = UserYesNoChoice::Undefined;
    UserYesNoChoice A2DPOption = UserYesNoChoice::Undefined;
    // Absent means no time was given, which no clock value has to stand for.
    std::optional<platform::WallTime> LastActivityDateTime;
    std::int64_t DeviceModelId = 0;
    std::int64_t TalvoButtonId = 0;
    // An absent list is distinct from an empty one, and its elements are shared with other holders
    // of the pointers.
    std::optional<std::vector<std::shared_ptr<ZyrFirmwareUpdateStatistics>>> FirmwareUpdates;

    static const platform::record::FieldTable<ZyrDeviceStatistics>& Fields();

    ZyrDeviceStatistics() = default;
    static std::shared_ptr<ZyrDeviceStatistics> initWithDeviceId(
        std::optional<std::string> deviceId, std::shared_ptr<Version> fwVersion,
        UserYesNoChoice multipointOption, UserYesNoChoice a2dpOption,
        std::optional<platform::WallTime> lastActivityDateTime, std::int64_t deviceModelId,
        std::int64_t talvoButtonId,
        std::optional<std::vector<std::shared_ptr<ZyrFirmwareUpdateStatistics>>> firmwareUpdates);
};
