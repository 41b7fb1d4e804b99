/*
 * Implements the application settings record: the table of its stored fields, a factory that fills
 * a record from typed values, and the readers that turn stored integers back into enumerations.
 * Enumerations are kept as integers and the interval and format lists as text, so the factory uses
 * setters for these and assigns the rest directly. The links to operating systems are not in the
 * table; Catalogue::LinkAll fills them from OperatingSystemsIds.
 */
#include "model/ApplicationSettings.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

// Pairs a text name with a member for each stored field. The names are literals, so renaming a
// member in C++ leaves its field name as it was, and a new stored field needs an entry here.
const FieldTable<ApplicationSettings>& ApplicationSettings::Fields() {
    using S = ApplicationSettings;
    // A function-local static is built on the first call, and the language makes that step
    // thread-safe; later calls return the same table.
    static const platform::NoDestructor<FieldTable<S>> table{
        F("ApplicationSettingsId", &S::ApplicationSettingsId),
        F("Name", &S::Name),
        F("ProductVersionTypeInt", &S::ProductVersionTypeInt),
        F("IsEnabled", &S::IsEnabled),
        F("Priority", &S::Priority),
        F("DatabaseCheckOption", &S::DatabaseCheckOption),
        F("SoftwareUpdateCheckCriticalOption", &S::SoftwareUpdateCheckCriticalOption),
        F("SoftwareUpdateNextCheckCriticalOption", &S::SoftwareUpdateNextCheckCriticalOption),
        F("DriverUpdateCheckOption", &S::DriverUpdateCheckOption),
        F("DeleteFirmwaresTimeout", &S::DeleteFirmwaresTimeout),
        F("IsShowFirmwareDownloadError", &S::IsShowFirmwareDownloadError),
        F("IsShowDriverDownloadError", &S::IsShowDriverDownloadError),
        F("DisplayUpdatesNotificationsOptionInt", &S::DisplayUpdatesNotificationsOptionInt),
        F("VersionIntervalsString", &S::VersionIntervalsString),
        F("LogLevelInt", &S::LogLevelInt),
        F("FirmwareVersionFormatsString", &S::FirmwareVersionFormatsString),
        F("ReadMeDocument", &S::ReadMeDocument),
        F("ReadMeDocumentName", &S::ReadMeDocumentName),
        F("TroubleshootingDocument", &S::TroubleshootingDocument),
        F("TroubleshootingDocumentName", &S::TroubleshootingDocumentName),
        F("IsLogEncrypted", &S::IsLogEncrypted),
        F("OperatingSystemsIds", &S::OperatingSystemsIds),
    };
    return *table;
}

// Explicit instantiation: the members of the record base are compiled for this type here, where
// RecordFieldsJson.h is included.
template class platform::record::Record<ApplicationSettings>;

std::shared_ptr<ApplicationSettings> ApplicationSettings::initWithApplicationSettingsId(
    std::int64_t applicationSettingsId, std::optional<std::string> name,
    ProductVersionTypes productVersionType, bool isEnabled, std::int64_t priority,
    std::int64_t databaseCheckOption, std::int64_t softwareUpdateCheckCriticalOption,
    std::int64_t softwareUpdateNextCheckCriticalOption, std::int64_t driverUpdateCheckOption,
    std::int64_t deleteFirmwaresTimeout, bool isShowFirmwareDownloadError, bool isShowDriverDownloadError,
    DisplayUpdatesNotificationsOptions displayUpdatesNotificationsOption, const Intervals& versionIntervals,
    LogLevels logLevel, const Formats& firmwareVersionFormats, ByteData readMeDocument,
    std::optional<std::string> readMeDocumentName, ByteData troubleshootingDocument,
    std::optional<std::string> troubleshootingDocumentName, bool isLogEncrypted, Links<OS> operatingSystems) {
    auto settings = std::make_shared<ApplicationSettings>();
    settings->ApplicationSettingsId = applicationSettingsId;
    settings->Name = std::move(name);
    // Goes through the setter because the record holds the enumeration's number, not the
    // enumeration itself.
    settings->SetProductVersionType(productVersionType);
    settings->IsEnabled = isEnabled;
    settings->Priority = priority;
    settings->DatabaseCheckOption = databaseCheckOption;
    settings->SoftwareUpdateCheckCriticalOption = softwareUpdateCheckCriticalOption;
    settings->SoftwareUpdateNextCheckCriticalOption = softwareUpdateNextCheckCriticalOption;
    settings->DriverUpdateCheckOption = driverUpdateCheckOption;
    settings->DeleteFirmwaresTimeout = deleteFirmwaresTimeout;
    settings->IsShowFirmwareDownloadError = isShowFirmwareDownloadError;
    settings->IsShowDriverDownloadError = isShowDriverDownloadError;
    settings->SetDisplayUpdatesNotificationsOption(displayUpdatesNotificationsOption);
    // What is kept is the text made from the list, so later changes to the caller's interval
    // objects do not reach the record.
    settings->SetVersionIntervals(versionIntervals);
    settings->SetLogLevel(logLevel);
    settings->SetFirmwareVersionFormats(firmwareVersionFormats);
    settings->ReadMeDocument = std::move(readMeDocument);
    settings->ReadMeDocumentName = std::move(readMeDocumentName);
    settings->TroubleshootingDocument = std::move(troubleshootingDocument);
    settings->TroubleshootingDocumentName = std::move(troubleshootingDocumentName);
    settings->IsLogEncrypted = isLogEncrypted;
    // These links have no ids behind them. LinkAll would replace them with what
    // OperatingSystemsIds names, which is nothing while that list is absent.
    settings->OperatingSystems = std::move(operatingSystems);
    return settings;
}

// A number without a matching enumerator reads as Unknown, while ProductVersionTypeInt itself
// keeps that number.
ProductVersionTypes ApplicationSettings::ProductVersionType() const {
    return RecordViews::Enumeration(ProductVersionTypeInt, ProductVersionTypes(ProductVersionTypes::Unknown));
}

DisplayUpdatesNotificationsOptions ApplicationSettings::DisplayUpdatesNotificationsOption() const {
    return RecordViews::Enumeration(
        DisplayUpdatesNotificationsOptionInt,
        DisplayUpdatesNotificationsOptions(DisplayUpdatesNotificationsOptions::Unknown));
}

// The fallback is the level a new record starts with, so an unknown number and a record left at
// its defaults behave alike.
LogLevels ApplicationSettings::LogLevel() const {
    return RecordViews::Enumeration(LogLevelInt, LogLevels(LogLevels::Info));
}
