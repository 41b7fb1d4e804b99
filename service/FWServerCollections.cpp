// The link-up of a read into the published catalogue, the running system's records, and the
// service's settings applied to the program.
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "platform/store/Places.h"
#include "service/FWServerData.h"

std::shared_ptr<Catalogue> FWServerData::CurrentCatalogue() const { return published_.Current(); }

std::vector<std::shared_ptr<DeviceModel>> FWServerData::DeviceModels() const {
    return published_.Current()->DeviceModels();
}

std::vector<std::shared_ptr<OS>> FWServerData::OSVersions() const {
    return published_.Current()->OSVersions();
}

// Returns a copy made under the lock, so a caller can walk it while another thread replaces the
// lists.
CatalogueLists FWServerData::Lists() const {
    std::lock_guard lock(listsMutex_);
    return lists_;
}

void FWServerData::SetLists(CatalogueLists lists) {
    std::lock_guard lock(listsMutex_);
    // The swap leaves the old lists in the parameter, which outlives the lock, so they are
    // released only after the mutex is free.
    std::swap(lists_, lists);
}

std::shared_ptr<ApplicationUpdateInfo> FWServerData::lastUpdate() const {
    std::lock_guard lock(listsMutex_);
    return lastUpdate_;
}

void FWServerData::SetLastUpdate(std::shared_ptr<ApplicationUpdateInfo> update) {
    std::lock_guard lock(listsMutex_);
    lastUpdate_.swap(update);
}

void FWServerData::UpdateDatabaseCollections() {
    // The entry and exit lines are the ones the link-up has always written.
    Logger::Trace("FWServerData ReadDatabase(): Entering..");
    // The owner lists are this read's own records: linking writes only them, never records that
    // readers reach through the snapshot published before.
    published_.Publish(Catalogue::Link(Lists()));
    // Has to follow the publication: the settings and the vendor and product pairs are both looked
    // up in the published catalogue.
    UpdateSettings();
    Logger::Debug("FWServerData ReadDatabase(): UpdateDatabaseCollections successful");
    Logger::Trace("FWServerData ReadDatabase(): Exiting.");
}

std::shared_ptr<OS> FWServerData::CurrentOperatingSystem() { return GetCurrentOS(); }

// Returns the first OSX record that has a name and the running major and minor version; nothing
// finer than the minor version is compared. The local `catalogue` keeps the search and the sharing
// of the result on one snapshot, even when a read publishes another meanwhile. Null when no record
// fits.
std::shared_ptr<OS> FWServerData::GetCurrentOS() const {
    TraceScope trace("FWServerData", "GetCurrentOS");
    const auto catalogue = published_.Current();
    auto& info = GlobalInfo::SharedInstance();
    const std::int64_t major = info.MajorVersion();
    const std::int64_t minor = info.MinorVersion();
    for (OS* system : catalogue->Records<OS>()) {
        if (system->OSType() == OSTypes::OSX && system->MajorVersion == major &&
            system->MinorVersion == minor && system->Name) {
            if (Logger::IsEnabled(LogLevels::Debug))
                Logger::Debug("FWServerData GetCurrentOS(): return " + *system->Name);
            return catalogue->Share(system);
        }
    }
    Logger::Debug("FWServerData GetCurrentOS(): return null");
    return nullptr;
}

std::shared_ptr<ApplicationSettings> FWServerData::CurrentApplicationSettings() const {
    return GetCurrentApplicationSettings();
}

// Picks the set for this system, edition and program version, and falls back to a default set
// built here when the system is unknown or no set fits. The result is therefore never null, and
// callers use it without a check.
std::shared_ptr<ApplicationSettings> FWServerData::GetCurrentApplicationSettings() const {
    TraceScope trace("FWServerData", "GetCurrentApplicationSettings");
    auto& info = GlobalInfo::SharedInstance();
    if (const auto system = GetCurrentOS(); system && system->ApplicationsSettings) {
        const bool allowDisabled = info.IsDisabledItemsAllowed();
        const auto edition = info.ProductVersionType();
        const auto version = info.ProductVersion();
        ApplicationSettings* best = nullptr;
        for (ApplicationSettings* settings : *system->ApplicationsSettings) {
            if (settings == nullptr || !(settings->IsEnabled || allowDisabled)) continue;
            if (settings->ProductVersionTypeInt != edition.rawValue()) continue;
            if (!VersionInterval::IsVersionInIntervals(version, settings->VersionIntervals())) continue;
            // The lowest Priority wins, and a tie keeps the earlier set: of priorities 5, 2 and 2
            // the second is returned.
            if (best == nullptr || settings->Priority < best->Priority) best = settings;
        }
        if (best != nullptr) {
            Logger::Debug("FWServerData GetCurrentApplicationSettings(): return applicationSettings");
            // `best` is a raw pointer out of the system's list, so it is handed out together with
            // the system it was found in.
            return HoldLinked(system, best);
        }
    }
    // The default set and its system are new records every time, owned by a snapshot of their own.
    CatalogueLists lists;
    // The list of settings passed here is empty but present, because the default set is appended
    // to it below.
    auto system = OS::initWithOSId(0, std::string(), info.MajorVersion(), info.MinorVersion(), OSTypes::OSX,
                                   std::nullopt, std::vector<ApplicationSettings*>(), std::nullopt);
    auto settings = ApplicationSettings::initWithApplicationSettingsId(
        0, std::string(), info.ProductVersionType(), true, 0, info.DatabaseCheckTimeout(), 3600, 86400, 3600,
        20, true, true, DisplayUpdatesNotificationsOptions::DisplayToolTip,
        std::vector<std::shared_ptr<VersionInterval>>{VersionInterval::initWithMinInterval("x", "x")},
        LogLevels::Info, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
        std::vector<OS*>{system.get()});
    // The system and the set refer to each other by raw pointers, so both must end up in the same
    // lists.
    system->ApplicationsSettings->push_back(settings.get());
    // Taken before the moves below, which leave `settings` empty.
    ApplicationSettings* defaultSet = settings.get();
    lists.operatingSystemsDto.push_back(std::move(system));
    lists.applicationSettingsDto.push_back(std::move(settings));
    Logger::Debug("FWServerData GetCurrentApplicationSettings(): return defaultSet");
    return Catalogue::Unlinked(std::move(lists))->Share(defaultSet);
}

DisplayUpdatesNotificationsOptions FWServerData::DisplayUpdatesNotificationsOption() {
    return GetCurrentApplicationSettings()->DisplayUpdatesNotificationsOption();
}

// Applies the settings in use to the logger, the global values, the two document files and the USB
// side. When no set of the catalogue fits, the values of the default set are applied in the same
// way.
void FWServerData::UpdateSettings() {
    TraceScope trace("FWServerData", "UpdateSettings");
    auto& info = GlobalInfo::SharedInstance();
    const auto settings = GetCurrentApplicationSettings();

    Logger::setLogLevel(settings->LogLevel());
    info.SetLogLevel(settings->LogLevel());
    Logger::SetIsLogEncrypted(settings->IsLogEncrypted);
    // Enciphered under a new salt each time: what the stored text says is what must differ.
    const std::string logEncrypted = Bool::ToString(settings->IsLogEncrypted);
    if (info.DecryptString(info.AppData().value_or("")) != logEncrypted)
        info.SetAppData(info.EncryptString(logEncrypted));

    // An interval of no time would re-read without pause: the current one stays.
    if (settings->DatabaseCheckOption > 0) {
        info.SetDatabaseCheckTimeout(settings->DatabaseCheckOption);
    } else {
        Logger::Warn("FWServerData UpdateSettings(): DatabaseCheckOption " +
                     std::to_string(settings->DatabaseCheckOption) + " ignored");
    }
    info.SetDriverUpdateCheckOption(settings->DriverUpdateCheckOption);
    info.RefreshNotifyMenu();

    // Without document bytes nothing is written, so a file from an earlier read stays as it is.
    // The same holds for the troubleshooting text.
    if (const auto readme = settings->ReadMeDocumentBytes()) {
        platform::store::WriteFileIfChanged(GlobalDefinitions::ReadmeFilePath(),
                                            std::string(readme->begin(), readme->end()));
    }
    if (const auto troubleshooting = settings->TroubleshootingDocumentBytes()) {
        platform::store::WriteFileIfChanged(GlobalDefinitions::TroubleshootingFilePath(),
                                            std::string(troubleshooting->begin(), troubleshooting->end()));
    }

    // One pair for each core configuration, in catalogue order; a pair that two models share
    // appears twice. The list goes out even when it is empty, and PublishVendorProducts keeps it
    // if no device hooks are set yet.
    std::vector<VendorProductPair> pairs;
    const auto catalogue = published_.Current();
    for (DeviceModel* model : catalogue->Records<DeviceModel>()) {
        if (!model->CoreConfigurations) continue;
        for (CoreConfiguration* configuration : *model->CoreConfigurations)
            pairs.push_back({configuration->VendorId, configuration->ProductId});
    }
    PublishVendorProducts(std::move(pairs));
}
