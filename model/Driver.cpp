/*
 * Binds the stored fields of a driver package to their names and builds filled records. Archive
 * and release note are ByteData members handled like the other fields, while the version is kept
 * as text and converted by SetVersionData.
 */
#include "model/Driver.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

// The links to core configurations and operating systems are not in the table; their id lists
// stand in for them.
const FieldTable<Driver>& Driver::Fields() {
    static const platform::NoDestructor<FieldTable<Driver>> table{
        F("DriverId", &Driver::DriverId),
        F("Name", &Driver::Name),
        F("Is64BitDriver", &Driver::Is64BitDriver),
        F("IsEnabled", &Driver::IsEnabled),
        F("DriverArchive", &Driver::DriverArchive),
        F("DriverArchiveName", &Driver::DriverArchiveName),
        F("ReleaseNoteDocument", &Driver::ReleaseNoteDocument),
        F("ReleaseNoteDocumentName", &Driver::ReleaseNoteDocumentName),
        F("VersionString", &Driver::VersionString),
        F("CoreConfigurationsIds", &Driver::CoreConfigurationsIds),
        F("OperatingSystemsIds", &Driver::OperatingSystemsIds),
    };
    return *table;
}

template class platform::record::Record<Driver>;

// The record is filled completely before its pointer is returned, so no other thread can see it
// half set. Both id lists stay absent, even when links are given.
std::shared_ptr<Driver> Driver::initWithDriverId(
    std::int64_t driverId, std::optional<std::string> name, bool is64BitDriver, bool isEnabled,
    ByteData driverArchive, std::optional<std::string> driverArchiveName, ByteData releaseNoteDocument,
    std::optional<std::string> releaseNoteDocumentName, const std::shared_ptr<Version>& versionData,
    Links<CoreConfiguration> coreConfigurations, Links<OS> operatingSystems) {
    auto driver = std::make_shared<Driver>();
    driver->DriverId = driverId;
    driver->Name = std::move(name);
    driver->Is64BitDriver = is64BitDriver;
    driver->IsEnabled = isEnabled;
    driver->DriverArchive = std::move(driverArchive);
    driver->DriverArchiveName = std::move(driverArchiveName);
    driver->ReleaseNoteDocument = std::move(releaseNoteDocument);
    driver->ReleaseNoteDocumentName = std::move(releaseNoteDocumentName);
    // Goes through the setter because the record stores VersionString and not the Version object;
    // later changes to that object do not reach the driver.
    driver->SetVersionData(versionData);
    driver->CoreConfigurations = std::move(coreConfigurations);
    driver->OperatingSystems = std::move(operatingSystems);
    return driver;
}
