/*
 * Maps the usage and settings of one installed product to record keys and builds filled instances.
 * Values pass from the factory's parameters straight into the members, and Fields names the
 * members that have a key.
 */
#include "model/ZyrProductStatistics.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ZyrProductStatistics>& ZyrProductStatistics::Fields() {
    using S = ZyrProductStatistics;
    // Built on the first call and returned by reference afterwards, so callers share one table.
    static const platform::NoDestructor<FieldTable<S>> table{
        F("ProductVersionType", &S::ProductVersionType),
        F("ProductVersion", &S::ProductVersion),
        F("ProductName", &S::ProductName),
        F("BackupOption", &S::BackupOption),
        F("RunOnStartupOption", &S::RunOnStartupOption),
        F("SoftwareUpdateCheckOption", &S::SoftwareUpdateCheckOption),
        F("FirmwareUpdateCheckOption", &S::FirmwareUpdateCheckOption),
        F("FirstActivityDateTime", &S::FirstActivityDateTime),
        F("LastActivityDateTime", &S::LastActivityDateTime),
    };
    return *table;
}

// Keep this the program's single explicit instantiation of the base.
template class platform::record::Record<ZyrProductStatistics>;

// The two check options are neighbouring integers and the two times neighbouring optionals, so
// callers must mind the order: software before firmware, first before last.
std::shared_ptr<ZyrProductStatistics> ZyrProductStatistics::initWithProductVersionType(
    ProductVersionTypes productVersionType, std::shared_ptr<Version> productVersion,
    std::optional<std::string> productName, UserYesNoChoice backupOption, bool runOnStartupOption,
    std::int64_t softwareUpdateCheckOption, std::int64_t firmwareUpdateCheckOption,
    std::optional<platform::WallTime> firstActivityDateTime,
    std::optional<platform::WallTime> lastActivityDateTime) {
    auto statistics = std::make_shared<ZyrProductStatistics>();
    statistics->ProductVersionType = productVersionType;
    // Takes over the caller's pointer, not a copy of the version; other holders still share the
    // object.
    statistics->ProductVersion = std::move(productVersion);
    statistics->ProductName = std::move(productName);
    statistics->BackupOption = backupOption;
    statistics->RunOnStartupOption = runOnStartupOption;
    // Both check options are stored as plain integers, with no range check here.
    statistics->SoftwareUpdateCheckOption = softwareUpdateCheckOption;
    statistics->FirmwareUpdateCheckOption = firmwareUpdateCheckOption;
    statistics->FirstActivityDateTime = firstActivityDateTime;
    statistics->LastActivityDateTime = lastActivityDateTime;
    return statistics;
}
