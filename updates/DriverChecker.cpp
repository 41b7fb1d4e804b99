/*
 * Compares the drivers published for the running system with those installed here, and brings a
 * chosen one onto the computer. The timer or a caller enters CompareDriver, which either lists
 * newer drivers as available updates or, for one device, goes straight on through
 * DownloadDriverPackage, UnpackAndInstallDriver and InstallDriver. A listed update takes the same
 * path later, when its notice closes with the download choice. IsInstalled is asked before the
 * download and again under installMutex_, because several callers can want the same driver at
 * once. The other lock, mutex_, guards just the system root.
 */
#include "updates/DriverChecker.h"

#include <filesystem>

#include "device/DriverHostStatus.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "model/Catalogue.h"
#include "model/CoreConfiguration.h"
#include "model/Driver.h"
#include "model/OS.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "platform/store/Places.h"
#include "platform/system/PrivilegedRunner.h"
#include "service/FWServerData.h"
#include "service/ServiceFileNames.h"
#include "updates/CheckerSupport.h"
#include "updates/FWChecker.h"
#include "updates/helper/DriverArchive.h"
#include "updates/helper/DriverFolder.h"
#include "updates/helper/Sha256.h"

namespace {

using CheckerSupport::IsOnline;
using CheckerSupport::VersionText;

// Seconds between two looks at the stored next-check date. How often drivers are really compared
// is set by DriverUpdateCheckOption, so this number only bounds how late a due comparison starts.
constexpr double kDriverCheckInterval = 60.0;
// Seconds InstallDriver waits between its progress banner and the start of the helper.
constexpr double kInstallPause = 2.0;
// Drivers up to this version cannot serve the headsets.
constexpr const char* kLastUnusableVersion = "2.9.1";

using CheckerSupport::Text;

void Banner(const std::string& text) { GlobalInfo::SharedInstance().ShowToolTipMessage(text); }

// Falls back to an empty text, so the banners can be formatted even when no product name is known.
std::string ProductName() { return GlobalInfo::SharedInstance().ProductName().value_or(""); }

// Two banners: the failure itself, then a second text that names the drivers folder.
void ShowInstallDriversFailed() {
    Banner(Message::Format(Text(MessageType::InstallDriversFailed).Main, {ProductName()}));
    Banner(Message::Format(Text(MessageType::InstallDriversFailed).MainPart,
                           {GlobalDefinitions::DriversFolderDisplayPath()}));
}

// The driver of an available update, when it is one.
std::shared_ptr<Driver> DriverOf(const std::shared_ptr<AvailableUpdate>& update) {
    // Null both for a missing update and for an update of another type, so callers can walk the
    // mixed list of available updates and skip whatever gives null.
    return update && update->Type() == AvailableUpdateType::DriverUpdate ? update->DriverData : nullptr;
}

// Tolerates a null update and an update without a driver; either is logged with empty name and
// version.
void LogUpdate(const char* prefix, const std::shared_ptr<AvailableUpdate>& update) {
    const auto driver = update ? update->DriverData : nullptr;
    Logger::Debug(std::string(prefix) + "update = " + (driver ? driver->Name.value_or("") : "") +
                  ", version = " + (driver ? VersionText(driver->VersionData()) : ""));
}

}  // namespace

// --- Creation

DriverChecker& DriverChecker::Instance() {
    return CheckerSupport::ProcessInstance<DriverChecker>([] { return Create(nullptr); });
}

// Fetching the instance is the whole effect: the first call creates the checker, and its Start
// arms the timer.
void DriverChecker::Run() { Instance(); }

std::shared_ptr<DriverChecker> DriverChecker::Create(std::shared_ptr<FWServerData> service) {
    // The constructor is private, so make_shared cannot reach it and the object is made with new.
    std::shared_ptr<DriverChecker> checker(new DriverChecker(std::move(service)));
    // Start takes a weak pointer to the checker, which exists only once a shared_ptr owns it. That
    // is why this work is not done in the constructor.
    checker->Start();
    return checker;
}

DriverChecker::DriverChecker(std::shared_ptr<FWServerData> service)
    : service_(std::move(service)), wnd_(std::make_unique<CheckerSupport::NoticeSlot>()) {}

// Defined here, where the timer and notice types are complete; the header only declares them, and
// their unique_ptr members could not be destroyed there.
DriverChecker::~DriverChecker() = default;

void DriverChecker::Start() {
    TraceScope trace("DriverChecker", "init");
    if (IsOnline()) {
        // The checker owns the timer and the timer owns this callback. A shared pointer in the
        // callback would close a cycle and the checker would never be destroyed.
        std::weak_ptr<DriverChecker> weak = weak_from_this();
        checkTimer_ = std::make_unique<CheckerSupport::CheckTimer>([weak] {
            if (auto self = weak.lock()) self->_CheckTimer_Elapsed();
        });
        checkTimer_->Arm(kDriverCheckInterval);
    }
    // From here on the method only writes the installed versions to the log; nothing later depends
    // on it.
    const auto installed = InstalledDriverVersions();
    if (installed.empty()) {
        Logger::Debug("DriverChecker init():InstalledDriverVersions is empty");
        return;
    }
    Logger::Debug("DriverChecker init():InstalledDriverVersions dictionary:");
    for (const auto& [name, version] : installed)
        Logger::Debug("DriverChecker init():key = " + name + ", value = " + VersionText(version));
}

std::shared_ptr<FWServerData> DriverChecker::Service() const { return CheckerSupport::ServiceOf(service_); }

std::string DriverChecker::SystemRoot() const {
    // Returns a copy made under the lock, so a reader on another thread never sees a half-replaced
    // root.
    std::lock_guard lock(mutex_);
    return systemRoot_;
}

void DriverChecker::SetSystemRoot(std::string root) {
    std::lock_guard lock(mutex_);
    systemRoot_ = std::move(root);
}

void DriverChecker::SetUpdateNotificationFactory(UpdateNotificationFactory factory) {
    wnd_->SetFactory(std::move(factory));
}

bool DriverChecker::IsNoticeOpen() const { return wnd_->IsOpen(); }

std::map<std::string, std::shared_ptr<Version>> DriverChecker::InstalledDriverVersions() const {
    // This is a local copy. Laying the system folder's driver over it changes what callers see,
    // not the settings' record.
    auto installed = GlobalInfo::SharedInstance().InstalledDriverVersions();
    // The folder wins over the record for its own name. With a record of 3.0.0 and a folder that
    // holds 3.1.0, the map says 3.1.0; names the folder does not mention keep their recorded
    // version.
    if (const auto current = DriverFolder::ReadCurrent(SystemRoot()))
        installed[current->name] = Version::initWithVersion(current->version);
    return installed;
}

// A driver without a name, or one whose installed version is empty, counts as not installed. The
// test is "published is not greater than installed": with 3.1.0 installed, 3.0.5 and 3.1.0 give
// true and 3.2.0 gives false.
bool DriverChecker::IsInstalled(const Driver& driver) const {
    if (!driver.Name) return false;
    const auto installed = InstalledDriverVersions();
    const auto found = installed.find(*driver.Name);
    return found != installed.end() && !Version::IsNullOrEmpty(found->second) &&
           !Version::IsGreater(driver.VersionData(), found->second);
}

// --- The scheduled check

void DriverChecker::_CheckTimer_Elapsed() {
    TraceScope trace("DriverChecker", "_CheckTimer_Elapsed");
    auto& info = GlobalInfo::SharedInstance();
    // The option is the interval in seconds; zero or a negative number switches the scheduled
    // comparison off, though the timer goes on.
    const std::int64_t option = info.DriverUpdateCheckOption();
    Logger::Debug("DriverChecker _CheckTimer_Elapsed(): DriverUpdateCheckOption = " + std::to_string(option));
    if (option > 0) {
        // Without a stored date nothing is compared and no date is set here, so the schedule waits
        // until something else stores one.
        const auto next = info.NextDriverCheckDate();
        if (!next) {
            Logger::Warn("DriverChecker _CheckTimer_Elapsed(): NextDriverCheckDate is null");
        } else {
            Logger::Debug("DriverChecker _CheckTimer_Elapsed(): NextDriverCheckDate = " +
                          GlobalDefinitions::DateText(next));
            if (CheckerSupport::IsDue(*next)) {
                Logger::Debug("DriverChecker _CheckTimer_Elapsed(): Call CompareDriver");
                // The two -1 values ask for all drivers. The result is not used: the date below
                // moves on whatever the comparison found.
                CompareDriver(-1, -1);
                // Counted from now, not from the date that was missed, so a computer that was off
                // for several intervals makes one comparison and not one for each. The option is
                // read again because it may have changed during the comparison.
                const auto date = FWChecker::GetNextScheduledDate(info.DriverUpdateCheckOption());
                info.SetNextDriverCheckDate(date);
                Logger::Debug("DriverChecker _CheckTimer_Elapsed(): NextDriverCheckDate = " +
                              GlobalDefinitions::DateText(date));
            }
        }
    }
    // Reached on every branch, so a later change of the option or date is noticed at the next
    // tick. The timer is null in the offline edition, where this public handler can still be
    // called.
    if (checkTimer_) checkTimer_->Arm(kDriverCheckInterval);
}

// --- The driver decision

bool DriverChecker::CompareDriver(std::int64_t productId, std::int64_t vendorId) {
    // Drops unusable records, then picks the route by the ids. Two real ids go to
    // CompareDeviceDriver, two -1 values to CompareAllDrivers; where neither gives an answer,
    // endRule decides the result.
    TraceScope trace("DriverChecker", "CompareDriver");
    Logger::Debug("DriverChecker CompareDriver(): productId = " + std::to_string(productId) +
                  ", vendorId = " + std::to_string(vendorId));
    // Each way out passes through this, so the log always shows the result that was returned.
    const auto finish = [](bool result) {
        Logger::Debug(result ? "DriverChecker CompareDriver(): return true"
                             : "DriverChecker CompareDriver(): return false");
        return result;
    };
    // The common end when nothing could be compared or found. Without a concrete device that is no
    // failure and the answer is true; with two real ids a headset is waiting for its driver, so
    // the user is told and the answer is false.
    const auto endRule = [&] {
        if (productId == -1 || vendorId == -1) return finish(true);
        Logger::Debug(
            "DriverChecker CompareDriver(): Driver not installed for pid/vid, show UnableToFindTheDriver");
        Banner(Message::Format(Text(MessageType::UnableToFindTheDriver).Main, {ProductName()}));
        return finish(false);
    };

    if (!IsOnline()) return endRule();
    // The drivers below are raw pointers into the catalogue. The system is held for the whole
    // method, and HoldLinked joins it to a driver that has to outlive the call.
    const auto system = Service()->CurrentOperatingSystem();
    if (!system) {
        Logger::Warn("DriverChecker CompareDriver(): Current OS is null");
        return endRule();
    }
    Logger::Debug("DriverChecker CompareDriver(): currentOS = " + system->Name.value_or(""));
    if (!system->Drivers) {
        Logger::Warn("DriverChecker CompareDriver(): Database don't have appropriate drivers");
        return endRule();
    }
    // With this setting on, records marked as not enabled take part like the others.
    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
    std::vector<Driver*> kept;
    for (Driver* driver : *system->Drivers) {
        // A record without a version cannot be compared; one without a name cannot be recorded.
        if (driver != nullptr && (driver->IsEnabled || allowDisabled) &&
            !Version::IsNullOrEmpty(driver->VersionData()))
            kept.push_back(driver);
    }

    if (productId == -1 && vendorId == -1) return finish(CompareAllDrivers(kept, system));
    if (productId != -1 && vendorId != -1) {
        // An empty optional means that no driver matches and the user has not been told yet, so
        // endRule does it. A false inside the optional was already explained by a banner and must
        // not get a second one.
        if (auto result = CompareDeviceDriver(kept, system, productId, vendorId)) return finish(*result);
        return endRule();
    }
    // Reached when just one of the ids is -1. Such a pair names no device, so endRule answers true
    // without a banner.
    Logger::Warn("DriverChecker CompareDriver(): Driver not found for pid/vid");
    return endRule();
}

bool DriverChecker::CompareAllDrivers(const std::vector<Driver*>& drivers,
                                      const std::shared_ptr<OS>& system) {
    // Read once before the loop, so all records are measured against the same state and the system
    // folder is not read for each of them.
    const auto installed = InstalledDriverVersions();
    std::map<std::string, Driver*> maxDriverDictionary;
    for (Driver* driver : drivers) {
        if (GlobalDefinitions::IsNullOrEmpty(driver->Name)) continue;
        const std::string& name = *driver->Name;
        const auto version = driver->VersionData();
        // A name that is not installed at all skips this test and is offered in whatever version
        // is the newest.
        if (const auto found = installed.find(name); found != installed.end()) {
            Logger::Debug("DriverChecker CompareDriver(): InstalledDriverVersions contains key " + name);
            Logger::Debug("DriverChecker CompareDriver(): driver.Version = " + VersionText(version) +
                          ", InstalledDriverVersion = " + VersionText(found->second));
            // Has to come before the map is touched: the lookup below inserts a null entry, and
            // leaving after it would hand a null driver to the final loop.
            if (!Version::IsGreater(version, found->second)) continue;
        }
        // The lookup creates the entry when the name is new, and the null it holds then marks it
        // as unfilled. With 3.0.0 installed and 2.9.5, 3.1.0 and 3.2.0 published, 2.9.5 never gets
        // here, 3.1.0 fills the entry and 3.2.0 replaces it.
        auto& stored = maxDriverDictionary[name];
        if (stored == nullptr) {
            Logger::Debug("DriverChecker CompareDriver(): Add driver " + name + " to maxDriverDictionary");
            stored = driver;
            continue;
        }
        Logger::Debug("DriverChecker CompareDriver(): maxDriverDictionary contains key " + name);
        Logger::Debug("DriverChecker CompareDriver(): driver.Version = " + VersionText(version) +
                      ", maxDriverDictionary.Version = " + VersionText(stored->VersionData()));
        // Strictly greater: of two records with the same version the first one stays.
        if (Version::IsGreater(version, stored->VersionData())) {
            Logger::Debug("DriverChecker CompareDriver(): Add driver " + name + " to maxDriverDictionary");
            stored = driver;
        }
    }
    Logger::Debug("DriverChecker CompareDriver(): Download drivers, count = " +
                  std::to_string(maxDriverDictionary.size()));
    // The map holds one driver for each name, so a name adds one update at most, however many
    // versions are published.
    for (const auto& [name, driver] : maxDriverDictionary)
        GlobalInfo::SharedInstance().AddAvailableUpdate(HoldLinked(system, driver));
    // Offering nothing is a success too; the answer only says that the comparison was made.
    return true;
}

std::optional<bool> DriverChecker::CompareDeviceDriver(const std::vector<Driver*>& drivers,
                                                       const std::shared_ptr<OS>& system,
                                                       std::int64_t productId, std::int64_t vendorId) {
    // Finds the newest of the drivers that list the device, then decides whether installing it can
    // help. Banners are shown for the refusals made here, while the "no driver matches" case is
    // left to the caller.
    Driver* best = nullptr;
    for (Driver* driver : drivers) {
        if (!driver->CoreConfigurations) continue;
        // Both ids have to match within one configuration. A product id from one and a vendor id
        // from another do not count.
        for (const CoreConfiguration* configuration : *driver->CoreConfigurations) {
            if (configuration == nullptr || configuration->ProductId != productId ||
                configuration->VendorId != vendorId)
                continue;
            if (best == nullptr || Version::IsGreater(driver->VersionData(), best->VersionData()))
                best = driver;
            // Leaves only the loop over configurations: one match settles this driver, and the
            // next driver is still looked at.
            break;
        }
    }
    if (best == nullptr) {
        Logger::Warn("DriverChecker CompareDriver(): Driver not found for pid/vid");
        return std::nullopt;
    }
    // Its false becomes a filled optional, which tells CompareDriver that the user has been
    // informed.
    const auto loadFailed = [](const std::string& why) {
        Logger::Debug("DriverChecker CompareDriver(): " + why + ", show DriverLoadFailed");
        Banner(Text(MessageType::DriverLoadFailed).Main);
        Banner(Text(MessageType::DriverLoadFailed).MainPart);
        return false;
    };
    // The newest match decides for all: if it is no later than 2.9.1, no other match is. 2.9.1
    // itself is refused and 2.9.2 passes.
    if (!Version::IsGreater(best->VersionData(), Version::initWithVersion(kLastUnusableVersion)))
        return loadFailed("Driver not installed for pid/vid");
    // This version or a newer one of its name is in place, and still no instance serves the headset:
    // installing it again would only ask for an administrator's password once more.
    if (IsInstalled(*best))
        return loadFailed("Driver " + best->Name.value_or("") + " " + VersionText(best->VersionData()) +
                          " is installed already for pid/vid");
    Logger::Debug("DriverChecker CompareDriver(): Driver found for pid/vid, download it");
    return DownloadDriverPackage(HoldLinked(system, best));
}

// --- Download, unpacking and installation

bool DriverChecker::DownloadDriverPackage(const std::shared_ptr<Driver>& driver) {
    // Returns whether the driver is in place afterwards, not whether a download took place: a
    // driver that is installed already gives true without any request.
    TraceScope trace("DriverChecker", "DownloadDriverPackage");
    if (!driver) return false;
    if (IsInstalled(*driver)) {
        Logger::Debug("DriverChecker DownloadDriverPackage(): " + driver->Name.value_or("") + " " +
                      VersionText(driver->VersionData()) + " is installed already");
        Logger::Debug("DriverChecker DownloadDriverPackage(): return isSucceed = true");
        return true;
    }
    // The old archive goes first, so the driver does not hold stale bytes while the request runs.
    // What is tested below is what this request returned.
    driver->SetDriverArchiveBytes(nullptr);
    driver->SetDriverArchiveBytes(Service()->GetDriverContent(driver));
    if (!driver->DriverArchive.IsPresent()) {
        Logger::Warn("DriverChecker DownloadDriverPackage(): Download driver archive failed");
        Logger::Debug("DriverChecker DownloadDriverPackage(): return false");
        return false;
    }
    // Runs on the calling thread and returns only after the helper has finished, so this call can
    // take long.
    const bool installed = UnpackAndInstallDriver(driver);
    Logger::Debug("DriverChecker DownloadDriverPackage(): return isSucceed = " + Bool::ToString(installed));
    return installed;
}

// Prepares an empty folder for this name and version, writes the archive into it, unpacks it and
// calls InstallDriver. All of that happens under installMutex_, and each way out goes through the
// logged finish.
bool DriverChecker::UnpackAndInstallDriver(const std::shared_ptr<Driver>& driver) {
    TraceScope trace("DriverChecker", "UnpackAndInstallDriver");
    const auto finish = [](bool installed) {
        Logger::Debug("DriverChecker UnpackAndInstallDriver(): return isInstalled " +
                      Bool::ToString(installed));
        return installed;
    };
    const auto archive = driver ? driver->DriverArchiveBytes() : nullptr;
    if (!archive) return finish(false);
    // The name and the version come from the service and become folder names: plain names only.
    const std::string version = VersionText(driver->VersionData());
    // The order matters: the first test takes the optional name itself, and only after it passed
    // is the name dereferenced by the second.
    if (!ServiceFileNames::IsPlainFileName(driver->Name) || !DriverFolder::IsSafeDriverName(*driver->Name) ||
        !DriverFolder::IsSafeVersion(version)) {
        Logger::Warn(
            "DriverChecker UnpackAndInstallDriver(): refused the driver's name or version as a folder name");
        return finish(false);
    }
    // Held until the method returns, through the helper's run as well. The mutex is not recursive,
    // so nothing called from here may enter this method again; InstallDriver takes no lock of its
    // own.
    std::lock_guard installing(installMutex_);
    // Another arrival or the notice may have installed it while this one downloaded.
    if (IsInstalled(*driver)) {
        Logger::Debug("DriverChecker UnpackAndInstallDriver(): " + *driver->Name + " " + version +
                      " is installed already");
        return finish(true);
    }

    // The base path has to end in "/", since the parts are simply joined. A driver "Abc" at 3.1.0
    // gets the base path followed by "Abc/3.1.0/", so versions never share a folder.
    const std::string folder =
        GlobalDefinitions::DownloadedDriverUpdatesFolderPath() + *driver->Name + "/" + version + "/";
    std::error_code error;
    // A failure is only logged at this point. If the folder really is missing, the directory
    // iterator below fails on it and the method ends with false.
    std::filesystem::create_directories(folder, error);
    if (error) Logger::Warn("DriverChecker UnpackAndInstallDriver(): " + error.message());

    // Content left from an earlier archive must not mix with this one.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        // The error is tested before the iterator moves on, because increment writes to the same
        // variable and would cover up a failed removal.
        std::filesystem::remove_all(entry->path(), error);
        if (error) break;
    }
    if (error) {
        Logger::Warn("DriverChecker UnpackAndInstallDriver(): Can't clear directory");
        return finish(false);
    }

    // Written after the clearing, which would otherwise delete it. InstallDriver looks for the
    // archive under exactly this name.
    const std::string zipPath = folder + "driver.zip";
    // Mode 0600 lets only the current user read and write the archive while it waits for the
    // helper.
    if (!platform::store::WriteFileAtomically(zipPath, std::string(archive->begin(), archive->end()), 0600)) {
        Logger::Warn("DriverChecker UnpackAndInstallDriver(): Can't write driver.zip");
        return finish(false);
    }
    std::string reason;
    // The folder is passed without its last character, the "/", so "Abc/3.1.0/" becomes
    // "Abc/3.1.0".
    const auto unpacked = DriverArchive::Unpack(zipPath, folder.substr(0, folder.size() - 1), reason);
    bool installed = false;
    if (unpacked == DriverArchive::Result::Unpacked) {
        // InstallDriver shows its own banners for success and failure; only the unpacking failures
        // in the other branch are announced by this method.
        installed = InstallDriver(driver, folder);
    } else {
        Logger::Warn(
            std::string("DriverChecker UnpackAndInstallDriver(): ") +
            (unpacked == DriverArchive::Result::Refused ? "archive refused: " : "archive not unpacked: ") +
            reason);
        Logger::Debug("DriverChecker UnpackAndInstallDriver(): Show InstallDriversFailed");
        ShowInstallDriversFailed();
    }
    // The archive has to stay until here, as the helper installs from this file. A failed removal
    // is logged and does not change the result, and the next run for this version clears the
    // folder anyway.
    if (!std::filesystem::remove(zipPath, error) || error)
        Logger::Warn("DriverChecker UnpackAndInstallDriver(): Can't delete driver.zip");
    return finish(installed);
}

// True needs three things in turn: the helper reports success, the system driver folder holds this
// name and version, and the driver host can be reached. A failure of the first two leaves the
// installed-driver record as it was.
bool DriverChecker::InstallDriver(const std::shared_ptr<Driver>& driver, const std::string& path) {
    TraceScope trace("DriverChecker", "InstallDriver");
    if (!driver) return false;
    const std::string name = driver->Name.value_or("");
    const auto version = driver->VersionData();
    Logger::Debug("DriverChecker InstallDriver(): driver = " + name + ", path = " + path);
    Logger::Debug("DriverChecker InstallDriver(): Show InstallDriversInProgress");
    Banner(Message::Format(Text(MessageType::InstallDriversInProgress).Main, {ProductName()}));
    // Blocks the calling thread, and through UnpackAndInstallDriver also everyone waiting for
    // installMutex_.
    platform::SleepFor(platform::Seconds(kInstallPause));

    // The fixed helper, with arguments: no shell text and no script file is ever run. It takes the
    // archive itself, no link on its way, and installs it only when it still has the digest of what was
    // downloaded.
    const auto archive = driver->DriverArchiveBytes();
    std::error_code error;
    // canonical needs an existing file, so a missing archive is reported through the error and
    // ends in the failure branch without starting the helper.
    const auto archivePath = std::filesystem::canonical(path + "driver.zip", error);
    platform::system::PrivilegedRunResult result;
    if (!archive || error) {
        result.errorInfo["message"] = "the downloaded archive is missing";
    } else {
        // The helper reads these by position: action, archive, name, version, digest. The digest
        // is taken from the bytes in memory and not from the file, so a file changed on disk since
        // then no longer matches it.
        const std::vector<std::string> arguments{"install", archivePath.string(), name, VersionText(version),
                                                 Sha256::Of(archive->data(), archive->size())};
        // Text for the log alone. The helper receives the separate arguments, so the quotes added
        // here never reach it.
        std::string shown = DriverFolder::kHelperProgram;
        for (const auto& argument : arguments)
            shown += " '" + argument + "'";
        Logger::Debug("DriverChecker InstallDriver(): runPrivileged: " + shown);
        result = platform::system::GetPrivilegedRunner()->Run(DriverFolder::kHelperProgram, arguments);
    }
    if (result.succeeded) {
        // The helper's word is checked against what the system driver folder now holds.
        const auto current = DriverFolder::ReadCurrent(SystemRoot());
        // Versions are compared as text, so the folder has to spell the version just as
        // VersionText does.
        if (!current || current->name != name || current->version != VersionText(version)) {
            // Turned into an ordinary failure, so it is logged and announced by the same branch as
            // an error of the helper itself.
            result.succeeded = false;
            result.errorInfo["message"] = "the system driver folder does not hold the new version";
        }
    }
    if (!result.succeeded) {
        for (const auto& [key, value] : result.errorInfo)
            Logger::Debug("DriverChecker InstallDriver(): key: " + key + ", value = " + value);
        // Its prompt went with the application: nobody is there to be told.
        if (platform::IsShuttingDown()) {
            Logger::Debug("DriverChecker InstallDriver(): the program ends, return false");
            return false;
        }
        Logger::Debug("DriverChecker InstallDriver(): Show InstallDriversFailed");
        ShowInstallDriversFailed();
        Logger::Debug("DriverChecker InstallDriver(): return false");
        return false;
    }

    auto& info = GlobalInfo::SharedInstance();
    // Read only to log the version being replaced.
    const auto stored = info.InstalledDriverVersions();
    if (const auto old = stored.find(name); old != stored.end())
        Logger::Debug("DriverChecker InstallDriver(): InstalledDriverVersions contains key " + name +
                      ", old version is " + VersionText(old->second));
    Logger::Debug("DriverChecker InstallDriver(): Set InstalledDriverVersion to " + VersionText(version));
    // Changes the one entry in place. Writing back the copy read above could lose an entry stored
    // by someone else in the meantime.
    info.ModifyInstalledDriverVersions([&](auto& map) { map[name] = version; });
    // The helper saw the new host report ready; this user may still not reach it.
    if (const DriverHostState host = DriverHostStatus::Ask(); host != DriverHostState::Reachable) {
        Logger::Warn(
            "DriverChecker InstallDriver(): the driver is in place, but the driver host cannot be reached");
        Banner(DriverHostStatus::Why(host));
        Logger::Debug("DriverChecker InstallDriver(): return false");
        // False although the version is already recorded. A later IsInstalled therefore answers
        // true, and the same driver is not downloaded and installed again.
        return false;
    }
    Logger::Debug("DriverChecker InstallDriver(): Show InstallDriversSuccessfulReboot");
    Banner(Text(MessageType::InstallDriversSuccessfulReboot).Main);
    Banner(Text(MessageType::InstallDriversSuccessfulReboot).MainPart);
    Logger::Debug("DriverChecker InstallDriver(): return true");
    return true;
}

// Downloads and replaces nothing: the helper is only asked to restart the host that is there.
// Unlike InstallDriver it shows no banner on failure, so telling the user is left to the caller.
bool DriverChecker::ReinstallDriver() {
    TraceScope trace("DriverChecker", "ReinstallDriver");
    // Nothing installed to restart: no authorisation is asked for in vain.
    if (!DriverFolder::HasHost(SystemRoot())) return false;
    const std::vector<std::string> arguments{"restart"};
    Logger::Debug(std::string("DriverChecker ReinstallDriver(): runPrivileged: ") +
                  DriverFolder::kHelperProgram + " 'restart'");
    auto result = platform::system::GetPrivilegedRunner()->Run(DriverFolder::kHelperProgram, arguments);
    // The helper's success is not enough; the host has to answer this user as well, otherwise the
    // restart counts as failed.
    if (result.succeeded && DriverHostStatus::Ask() != DriverHostState::Reachable) {
        result.succeeded = false;
        result.errorInfo["message"] = "the driver host cannot be reached after its restart";
    }
    if (!result.succeeded) {
        for (const auto& [key, value] : result.errorInfo)
            Logger::Debug("DriverChecker ReinstallDriver(): key: " + key + ", value = " + value);
        Logger::Debug("DriverChecker ReinstallDriver(): return false");
        return false;
    }
    Logger::Debug("DriverChecker ReinstallDriver(): Show InstallDriversSuccessfulReboot");
    Banner(Text(MessageType::InstallDriversSuccessfulReboot).Main);
    Banner(Text(MessageType::InstallDriversSuccessfulReboot).MainPart);
    Logger::Debug("DriverChecker ReinstallDriver(): return true");
    return true;
}

// --- The driver update notice

void DriverChecker::DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                                         bool isOpenManually) {
    TraceScope trace("DriverChecker", "DownloadDriverPackageViaNotification");
    std::shared_ptr<AvailableUpdate> first = update;
    // Remembered because the first update found takes the place of the null. The flag travels with
    // the notice and makes its closing open the next one.
    const bool isNullPassed = update == nullptr;
    if (isNullPassed) {
        // Takes the first driver update in the list and passes over updates of other kinds.
        for (const auto& listed : GlobalInfo::SharedInstance().AvailableUpdates()) {
            if (DriverOf(listed)) {
                first = listed;
                break;
            }
        }
    }
    // Nothing was given and no driver update is listed, so no notice opens.
    if (!first) return;
    LogUpdate("DriverChecker DownloadDriverPackageViaNotification(): ", first);
    Logger::Debug("DriverChecker DownloadDriverPackageViaNotification(): ShowUpdateNotification");
    ShowUpdateNotification(first, isOpenManually, isNullPassed);
}

void DriverChecker::ShowUpdateNotification(const std::shared_ptr<AvailableUpdate>& update,
                                           bool isOpenManually, bool isNullPassed) {
    TraceScope trace("DriverChecker", "ShowUpdateNotification");
    // Nothing happens when the slot returns no window, as is the case without a factory.
    if (auto window = wnd_->Open(update)) window->UpdateNotification(update, isOpenManually, isNullPassed);
}

void DriverChecker::UpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                               const std::optional<std::string>& selected,
                                               bool isNullPassed) {
    TraceScope trace("DriverChecker", "UpdateNotificationIsClosed");
    // A window may report its closing twice; only the first report of the open notice counts, so a
    // choice never starts a second installation.
    if (!wnd_->Close(update)) {
        Logger::Debug("DriverChecker UpdateNotificationIsClosed(): not the open notice, ignored");
        return;
    }
    const std::string selection = selected.value_or("");
    Logger::Debug("DriverChecker UpdateNotificationIsClosed(): User selected " + selection);
    // Only some choices carry a reminder time. For those the next scheduled comparison moves to
    // that many seconds from now; a choice of 3600 seconds asks again in about an hour.
    if (const auto reminder = CheckerSupport::ReminderSeconds(selection, true)) {
        const auto date = FWChecker::GetNextScheduledDate(*reminder);
        GlobalInfo::SharedInstance().SetNextDriverCheckDate(date);
        Logger::Debug("DriverChecker UpdateNotificationIsClosed(): Set NextDriverCheckDate to " +
                      GlobalDefinitions::DateText(date));
    }
    // Called for every choice, a reminder included, because it is also what leads on to the next
    // notice.
    DownloadDriverPackageViaNotificationContinue(update, selected, isNullPassed);
}

void DriverChecker::DownloadDriverPackageViaNotificationContinue(
    const std::shared_ptr<AvailableUpdate>& update, const std::optional<std::string>& result,
    bool isNullPassed) {
    TraceScope trace("DriverChecker", "DownloadDriverPackageViaNotificationContinue");
    constexpr const char* kPrefix = "DriverChecker DownloadDriverPackageViaNotificationContinue(): ";
    LogUpdate(kPrefix, update);
    // Null for an update of another type, which makes the download step below do nothing.
    const auto driver = DriverOf(update);
    if (driver && CheckerSupport::IsDownloadNow(result)) {
        Logger::Debug(std::string(kPrefix) + "User selected DownloadUpdateNow");
        // Also true when the driver was installed already, so an outdated offer leaves the list
        // too. After a failure the update stays listed and can be offered again.
        if (DownloadDriverPackage(driver)) {
            Logger::Debug(std::string(kPrefix) + "Driver installed successfully");
            GlobalInfo::SharedInstance().RemoveAvailableUpdate(update);
        } else {
            Logger::Debug(std::string(kPrefix) + "Driver install failed");
        }
    }
    // A notice opened for one particular update ends here; only those opened from the list go on
    // to another.
    if (!isNullPassed) return;
    // -1 stands for "no driver was shown" in the comparison with the listed ids.
    const std::int64_t shownId = driver ? driver->DriverId : -1;
    for (const auto& listed : GlobalInfo::SharedInstance().AvailableUpdates()) {
        const auto next = DriverOf(listed);
        // The driver just shown can still be listed after a refusal or a failure, and skipping its
        // id keeps the same notice from opening again at once.
        if (!next || next->DriverId == shownId) continue;
        LogUpdate(kPrefix, listed);
        Logger::Debug(std::string(kPrefix) + "ShowUpdateNotification");
        // Passes true for isNullPassed, so the closing of this notice continues through the list
        // in the same way.
        ShowUpdateNotification(listed, true, true);
        // One notice at a time: the others wait until this one is closed.
        return;
    }
}
