#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "model/RecordFields.h"

class CoreConfiguration;
class OS;

// A kernel-driver package: its archive (stored later by the driver download, while other threads read
// the record), release note, version, and the core configurations and operating systems it serves.
class Driver final : public platform::record::Record<Driver> {
  public:
    std::int64_t DriverId = 0;
    std::optional<std::string> Name;
    bool Is64BitDriver = false;
    bool IsEnabled = false;
    ByteData DriverArchive;
    std::optional<std::string> DriverArchiveName;
    ByteData ReleaseNoteDocument;
    std::optional<std::string> ReleaseNoteDocumentName;
    std::optional<std::string> VersionString;
    std::optional<std::vector<std::int64_t>> CoreConfigurationsIds;
    Links<CoreConfiguration> CoreConfigurations;
    std::optional<std::vector<std::int64_t>> OperatingSystemsIds;
    Links<OS> OperatingSystems;

    static const platform::record::FieldTable<Driver>& Fields();

    Driver() = default;
    static std::shared_ptr<Driver> initWithDriverId(
        std::int64_t driverId, std::optional<std::string> name, bool is64BitDriver, bool isEnabled,
        ByteData driverArchive, std::optional<std::string> driverArchiveName, ByteData releaseNoteDocument,
        std::optional<std::string> releaseNoteDocumentName, const std::shared_ptr<Version>& versionData,
        Links<CoreConfiguration> coreConfigurations, Links<OS> operatingSystems);

    SharedBytes DriverArchiveBytes() const { return DriverArchive.Get(); }
    // Null makes the archive absent; an empty block is a present, empty archive.
    void SetDriverArchiveBytes(SharedBytes bytes) { DriverArchive.Set(std::move(bytes)); }
    SharedBytes ReleaseNoteDocumentBytes() const { return ReleaseNoteDocument.Get(); }
    std::shared_ptr<Version> VersionData() const { return RecordViews::VersionFromText(VersionString); }
    void SetVersionData(const std::shared_ptr<Version>& version) {
        VersionString = RecordViews::VersionToText(version);
    }
};
