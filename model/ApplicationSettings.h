/*
 * Holds the settings in the form they are stored in and offers typed views over them. Numbers
 * stand for enumerations and text stands for lists; the getters convert on reading and the setters
 * on writing, so the stored field is the single source and no second copy has to be kept in step.
 * Fields() lists the stored members, while the links to operating systems live beside them and are
 * set by the factory or by Catalogue::LinkAll.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "foundation/FirmwareVersionFormat.h"
#include "foundation/VersionInterval.h"
#include "model/RecordFields.h"

// A declaration is enough, because the class is named here only as the argument of Links.
class OS;

// How the service tells a running application to behave: check intervals, download-error banners, the
// announcement of updates, log level and encryption, firmware version formats and documents.
class ApplicationSettings final : public platform::record::Record<ApplicationSettings> {
  public:
    using Intervals = std::optional<std::vector<std::shared_ptr<VersionInterval>>>;
    using Formats = std::optional<std::vector<std::shared_ptr<FirmwareVersionFormat>>>;

    std::int64_t ApplicationSettingsId = 0;
    std::optional<std::string> Name;
    // Kept as a plain number so that a value outside the enumeration can be held unchanged; read
    // it through ProductVersionType().
    std::int64_t ProductVersionTypeInt = 0;
    bool IsEnabled = false;
    std::int64_t Priority = 0;
    // The check options and the timeout are held as given, with no range applied here: zero and
    // negative numbers reach the code that reads them.
    std::int64_t DatabaseCheckOption = 0;
    std::int64_t SoftwareUpdateCheckCriticalOption = 0;
    std::int64_t SoftwareUpdateNextCheckCriticalOption = 0;
    std::int64_t DriverUpdateCheckOption = 0;
    std::int64_t DeleteFirmwaresTimeout = 0;
    bool IsShowFirmwareDownloadError = false;
    bool IsShowDriverDownloadError = false;
    std::int64_t DisplayUpdatesNotificationsOptionInt = 0;
    std::optional<std::string> VersionIntervalsString;
    // Starts at the number of Info rather than at 0, so a default-built record reads Info whatever
    // number that level has.
    std::int64_t LogLevelInt = LogLevels(LogLevels::Info).rawValue();
    std::optional<std::string> FirmwareVersionFormatsString;
    ByteData ReadMeDocument;
    std::optional<std::string> ReadMeDocumentName;
    ByteData TroubleshootingDocument;
    std::optional<std::string> TroubleshootingDocumentName;
    bool IsLogEncrypted = false;
    // The ids from which LinkAll fills OperatingSystems. An absent and an empty list both give no
    // links.
    std::optional<std::vector<std::int64_t>> OperatingSystemsIds;
    Links<OS> OperatingSystems;  // in memory only

    static const platform::record::FieldTable<ApplicationSettings>& Fields();

    ApplicationSettings() = default;
    // Every field but `OperatingSystemsIds`, enumerations as values and the text lists as lists.
    static std::shared_ptr<ApplicationSettings> initWithApplicationSettingsId(
        std::int64_t applicationSettingsId, std::optional<std::string> name,
        ProductVersionTypes productVersionType, bool isEnabled, std::int64_t priority,
        std::int64_t databaseCheckOption, std::int64_t softwareUpdateCheckCriticalOption,
        std::int64_t softwareUpdateNextCheckCriticalOption, std::int64_t driverUpdateCheckOption,
        std::int64_t deleteFirmwaresTimeout, bool isShowFirmwareDownloadError, bool isShowDriverDownloadError,
        DisplayUpdatesNotificationsOptions displayUpdatesNotificationsOption,
        const Intervals& versionIntervals, LogLevels logLevel, const Formats& firmwareVersionFormats,
        ByteData readMeDocument, std::optional<std::string> readMeDocumentName,
        ByteData troubleshootingDocument, std::optional<std::string> troubleshootingDocumentName,
        bool isLogEncrypted, Links<OS> operatingSystems);

    // Outside their ranges the enumerations read Unknown, Unknown and Info.
    ProductVersionTypes ProductVersionType() const;
    void SetProductVersionType(ProductVersionTypes value) { ProductVersionTypeInt = value.rawValue(); }
    DisplayUpdatesNotificationsOptions DisplayUpdatesNotificationsOption() const;
    void SetDisplayUpdatesNotificationsOption(DisplayUpdatesNotificationsOptions value) {
        DisplayUpdatesNotificationsOptionInt = value.rawValue();
    }
    LogLevels LogLevel() const;
    void SetLogLevel(LogLevels value) { LogLevelInt = value.rawValue(); }

    // The list is made from the text, so changing it does not change the record until it is handed
    // to SetVersionIntervals().
    Intervals VersionIntervals() const {
        return RecordViews::RecordList<VersionInterval>(VersionIntervalsString);
    }
    void SetVersionIntervals(const Intervals& list) {
        VersionIntervalsString = RecordViews::RecordListText(list);
    }
    // Follows the same rule as the intervals: an edited list has to go back through
    // SetFirmwareVersionFormats().
    Formats FirmwareVersionFormats() const {
        return RecordViews::RecordList<FirmwareVersionFormat>(FirmwareVersionFormatsString);
    }
    void SetFirmwareVersionFormats(const Formats& list) {
        FirmwareVersionFormatsString = RecordViews::RecordListText(list);
    }
    SharedBytes ReadMeDocumentBytes() const { return ReadMeDocument.Get(); }
    SharedBytes TroubleshootingDocumentBytes() const { return TroubleshootingDocument.Get(); }
};
