/*
 * Describes one operating system and its relations to drivers, application settings and
 * application updates. Each relation is held twice: as ids, which travel in the JSON, and as
 * pointers, which the link-up of a catalogue fills in.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "model/RecordFields.h"

// Declarations are enough here because the links hold only pointers to these types.
class ApplicationSettings;
class ApplicationUpdate;
class Driver;

// An operating system with its drivers, application settings and application updates. The key
// `ApplicationsSettings` keeps the service's spelling.
class OS final : public platform::record::Record<OS> {
  public:
    std::int64_t OSId = 0;
    std::optional<std::string> Name;
    std::int64_t MajorVersion = 0;
    std::int64_t MinorVersion = 0;
    // Kept as the raw integer, so a number outside the enumeration is not lost when the record is
    // written again.
    std::int64_t OSTypeInt = 0;
    std::optional<std::vector<std::int64_t>> DriversIds;
    // Non-owning: the pointers are valid only as long as the catalogue's records live.
    Links<Driver> Drivers;
    std::optional<std::vector<std::int64_t>> ApplicationsSettingsIds;
    Links<ApplicationSettings> ApplicationsSettings;
    std::optional<std::vector<std::int64_t>> ApplicationUpdatesIds;
    Links<ApplicationUpdate> ApplicationUpdates;

    static const platform::record::FieldTable<OS>& Fields();

    OS() = default;
    static std::shared_ptr<OS> initWithOSId(std::int64_t osId, std::optional<std::string> name,
                                            std::int64_t majorVersion, std::int64_t minorVersion,
                                            OSTypes type, Links<Driver> drivers,
                                            Links<ApplicationSettings> applicationsSettings,
                                            Links<ApplicationUpdate> applicationUpdates);

    // Unknown for an `OSTypeInt` outside the enumeration.
    OSTypes OSType() const;
    void SetOSType(OSTypes type) { OSTypeInt = type.rawValue(); }
};
