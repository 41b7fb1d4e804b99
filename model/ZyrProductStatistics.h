/*
 * Holds the settings and activity times of one product installation as public members with
 * defaults, so a fresh record is usable before anything is assigned. Fields() returns the table
 * that describes the members to the record base, and ZyrUser converts lists of these records to
 * text and back.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Enumerations.h"
#include "foundation/Version.h"
#include "model/RecordFields.h"

// The product settings of one installation. The enumerations travel as their integer values, the
// version as a nested object.
class ZyrProductStatistics final : public platform::record::Record<ZyrProductStatistics> {
  public:
    ProductVersionTypes ProductVersionType = ProductVersionTypes::Unknown;
    // Null until a version is assigned, so check it before use.
    std::shared_ptr<Version> ProductVersion;
    std::optional<std::string> ProductName;
    UserYesNoChoice BackupOption = UserYesNoChoice::Undefined;
    bool RunOnStartupOption = true;
    std::int64_t SoftwareUpdateCheckOption = 0;
    std::int64_t FirmwareUpdateCheckOption = 0;
    std::optional<platform::WallTime> FirstActivityDateTime;
    std::optional<platform::WallTime> LastActivityDateTime;

    static const platform::record::FieldTable<ZyrProductStatistics>& Fields();

    ZyrProductStatistics() = default;
    // The two update-check options are neighbours of the same integer type, as are the two times:
    // swapped arguments still compile.
    static std::shared_ptr<ZyrProductStatistics> initWithProductVersionType(
        ProductVersionTypes productVersionType, std::shared_ptr<Version> productVersion,
        std::optional<std::string> productName, UserYesNoChoice backupOption, bool runOnStartupOption,
        std::int64_t softwareUpdateCheckOption, std::int64_t firmwareUpdateCheckOption,
        std::optional<platform::WallTime> firstActivityDateTime,
        std::optional<platform::WallTime> lastActivityDateTime);
};
