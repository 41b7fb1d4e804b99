#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "foundation/UserAnnouncer.h"
#include "foundation/Version.h"
#include "platform/dispatch/Clock.h"
#include "platform/store/PropertyList.h"

class AvailableUpdate;
class Driver;
class ApplicationUpdate;
class ApplicationUpdateInfo;

// The process-wide settings and state object. Persistent settings are read from their store on every
// access and written at once; nothing is cached here. GlobalInfo is also a recursive lock (lock/unlock,
// or std::lock_guard<GlobalInfo>): the configuration property lists and every read-modify-write of a
// stored setting run under it.
class GlobalInfo {
  public:
    using WallTime = platform::WallTime;

    static GlobalInfo& SharedInstance();

    GlobalInfo(const GlobalInfo&) = delete;
    GlobalInfo& operator=(const GlobalInfo&) = delete;

    // The recursive lock.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    // Runs `closure` while holding `lockObject`.
    template <typename Lockable, typename Closure>
    static void synced(Lockable& lockObject, Closure&& closure) {
        std::lock_guard guard(lockObject);
        std::forward<Closure>(closure)();
    }

    // --- Hooks to the layers above, bound by the application.

    // The presenter of banners, message boxes and the menu's update items (the application delegate).
    std::shared_ptr<UserAnnouncer> appDelegate() const;
    void SetAppDelegate(std::shared_ptr<UserAnnouncer> announcer);
    std::shared_ptr<AvailableUpdateServices> UpdateServices() const;
    void SetUpdateServices(std::shared_ptr<AvailableUpdateServices> services);
    std::shared_ptr<DefaultBrowserSource> BrowserSource() const;
    void SetBrowserSource(std::shared_ptr<DefaultBrowserSource> source);

    // --- Announcements.

    // Shows `text` as a banner, as it stands.
    void ShowToolTipMessage(const std::string& text);
    // Shows a modal box and answers 1000 for its first button, 1001 for the second and so on. Without a
    // message text or a button list nothing is shown and the answer is 1000. From a thread other than
    // the main one, the call waits for the main thread to run the box and answer. While the program
    // ends no box is shown and the answer is the box's escape answer, its last button. Return presses
    // the button of index `defaultButton`.
    std::int64_t ShowMessageBox(const std::optional<std::string>& messageText,
                                const std::optional<std::string>& informativeText,
                                const std::optional<std::vector<std::string>>& buttons,
                                std::size_t defaultButton = 0);
    // The same box for a question whose answer is stored: none when the user gave no answer (nothing
    // shown, nobody to show it, or the program's end closed it), so that nothing is stored for them.
    std::optional<std::int64_t> AskMessageBox(const std::optional<std::string>& messageText,
                                              const std::optional<std::string>& informativeText,
                                              const std::optional<std::vector<std::string>>& buttons,
                                              std::size_t defaultButton = 0);
    void RefreshNotifyMenu();

    // --- The list of available updates.

    // The list of updates ready to be offered. These work on service records and are defined with
    // them, in model/GlobalInfoAvailableUpdates.cpp.
    std::vector<std::shared_ptr<AvailableUpdate>> AvailableUpdates() const;
    void SetAvailableUpdates(const std::optional<std::vector<std::shared_ptr<AvailableUpdate>>>& updates);
    void AddAvailableUpdate(const std::shared_ptr<AvailableUpdate>& update, bool flag = true);
    void AddAvailableUpdate(const std::shared_ptr<Driver>& driver);
    void AddAvailableUpdate(const std::shared_ptr<ApplicationUpdate>& applicationUpdate, bool isManually,
                            bool isSilent);
    void AddAvailableUpdate(const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                            bool isManuallyFlag, bool isSilentFlag);
    void RemoveAvailableUpdate(const std::shared_ptr<AvailableUpdate>& update);
    void ClearApplicationUpdateInfo();

    // The text stored under "AvailableUpdates": none when nothing, or something other than a text, is
    // stored. The record encoding lives with the records.
    std::optional<std::string> AvailableUpdatesText() const;
    void SetAvailableUpdatesText(const std::string& text);
    // Reads the stored text, lets `change` make the new one and stores it, all under the lock, so that
    // concurrent changes of the list lose nothing. `change` answering none leaves the store as it was.
    // Announce nothing from inside `change`: a message box waits for the main thread.
    void ModifyAvailableUpdatesText(
        const std::function<std::optional<std::string>(const std::optional<std::string>& stored)>& change);

    // --- State of this run (not stored).

    // The main window is open; the service client does not relink its lists meanwhile.
    bool IsUpdaterFormOpened() const { return isUpdaterFormOpened_.load(); }
    void SetIsUpdaterFormOpened(bool value) { isUpdaterFormOpened_.store(value); }
    // The running operating system's version.
    std::int64_t MajorVersion() const { return majorVersion_.load(); }
    void SetMajorVersion(std::int64_t value) { majorVersion_.store(value); }
    std::int64_t MinorVersion() const { return minorVersion_.load(); }
    void SetMinorVersion(std::int64_t value) { minorVersion_.store(value); }
    // The last external-flash partition written.
    std::optional<std::uint8_t> EFLastPartition() const;
    void SetEFLastPartition(std::optional<std::uint8_t> value);
    // True during the first launch after installation; set by SetIsFirstLaunch().
    bool IsFirstLaunch() const { return isFirstLaunch_.load(); }

    // --- Settings in the user defaults. A getter reads the store every time and gives the default
    // while nothing is stored; a setter writes at once.

    // The longest interval in seconds a setting may hold, whatever the file or the service says: a
    // longer one is taken as this one, so that every next date and timer stays within its clock's range.
    static constexpr std::int64_t kLongestInterval = 366LL * 24 * 3600;

    // Next-check dates; while absent they read as now (so the check is due). Setting none stores now.
    std::optional<WallTime> NextSoftwareUpdateCheckDate() const;
    void SetNextSoftwareUpdateCheckDate(const std::optional<WallTime>& value);
    std::optional<WallTime> NextSoftwareUpdateCheckCriticalDate() const;
    void SetNextSoftwareUpdateCheckCriticalDate(const std::optional<WallTime>& value);
    std::optional<WallTime> NextFirmwareCheckDate() const;
    void SetNextFirmwareCheckDate(const std::optional<WallTime>& value);
    std::optional<WallTime> NextDriverCheckDate() const;
    void SetNextDriverCheckDate(const std::optional<WallTime>& value);
    std::optional<WallTime> NextLastUpdateCheckDate() const;
    void SetNextLastUpdateCheckDate(const std::optional<WallTime>& value);

    // Back up the PS keys before a firmware update; default Yes.
    UserYesNoChoice BackupOption() const;
    void SetBackupOption(UserYesNoChoice value);
    // Check intervals in seconds, each at most kLongestInterval. SoftwareUpdateCheckOption: -1 off, 0
    // manual only; default 2419200. The options read 0 or less as off (kept as -1 or 0); the other
    // intervals read 0 or less as their default.
    std::int64_t SoftwareUpdateCheckOption() const;
    void SetSoftwareUpdateCheckOption(std::int64_t value);
    std::int64_t SoftwareUpdateCheckCriticalOption() const;  // default 3600
    void SetSoftwareUpdateCheckCriticalOption(std::int64_t value);
    std::int64_t SoftwareUpdateNextCheckCriticalOption() const;  // default 86400
    void SetSoftwareUpdateNextCheckCriticalOption(std::int64_t value);
    std::int64_t FirmwareUpdateCheckOption() const;  // default 604800; 0 manual only
    void SetFirmwareUpdateCheckOption(std::int64_t value);
    std::int64_t DriverUpdateCheckOption() const;  // default 3600
    void SetDriverUpdateCheckOption(std::int64_t value);
    bool RunOnStartupOption() const;  // default true
    void SetRunOnStartupOption(bool value);
    std::int64_t ExceptionCounter() const;  // default 0
    void SetExceptionCounter(std::int64_t value);
    ProductVersionTypes ProductVersionType() const;  // default Zyr_Updater_Mac_Online
    void SetProductVersionType(ProductVersionTypes value);

    // JSON-map settings: stored as the pretty-printed JSON text of an object; anything unreadable reads
    // as the empty map, setting none stores the empty text.
    std::map<std::string, std::string> DFUPaths() const;
    void SetDFUPaths(const std::optional<std::map<std::string, std::string>>& value);
    // Device name to whether its DFU prompt is shown.
    std::map<std::string, bool> IsShowDFUPrompt() const;
    void SetIsShowDFUPrompt(const std::optional<std::map<std::string, bool>>& value);
    // Driver name to its installed version; each version kept as its record's JSON text.
    std::map<std::string, std::shared_ptr<Version>> InstalledDriverVersions() const;
    void SetInstalledDriverVersions(
        const std::optional<std::map<std::string, std::shared_ptr<Version>>>& value);

    // The product's name, shown in banners and texts; default "Corvane Updater". Something other than
    // a text stored reads as none; setting none stores the empty text.
    std::optional<std::string> ProductName() const;
    void SetProductName(const std::optional<std::string>& value);
    // Names of the headsets seen on this computer.
    std::vector<std::string> UserHeadsets() const;
    void SetUserHeadsets(const std::optional<std::vector<std::string>>& value);

    // Bracket-text settings: "name[key:value,key:value];name[...]", nothing escaped.
    using LastFirmwareVersionMap = std::map<std::string, std::map<ModeType, std::shared_ptr<Version>>>;
    using PromptMap = std::map<std::string, std::map<std::string, bool>>;
    // Device name, then mode, to the last published firmware version seen. Rewritten whole.
    LastFirmwareVersionMap LastFirmwareVersions() const;
    void SetLastFirmwareVersions(const std::optional<LastFirmwareVersionMap>& value);
    // Firmware version, then device name, to whether the firmware message is shown before / after an
    // update. A write appends the whole map to what is stored; the later entries win on reading.
    // Setting none changes nothing.
    PromptMap IsShowMessagePromptConnect() const;
    void SetIsShowMessagePromptConnect(const std::optional<PromptMap>& value);
    PromptMap IsShowMessagePromptAfterUpdate() const;
    void SetIsShowMessagePromptAfterUpdate(const std::optional<PromptMap>& value);

    bool MultipleOption() const;  // default false
    void SetMultipleOption(bool value);
    // The application's own version; default "104.1.0". Stored as its text.
    std::shared_ptr<Version> ProductVersion() const;
    void SetProductVersion(const std::shared_ptr<Version>& value);
    std::int64_t DatabaseCheckTimeout() const;  // seconds, default 300
    void SetDatabaseCheckTimeout(std::int64_t value);
    std::int64_t DeleteFirmwaresTimeout() const;  // seconds, default 20
    void SetDeleteFirmwaresTimeout(std::int64_t value);
    LogLevels LogLevel() const;  // default Info
    void SetLogLevel(LogLevels value);
    // The log-encryption switch, enciphered; default "". Setting none stores the empty text.
    std::optional<std::string> AppData() const;
    void SetAppData(const std::optional<std::string>& value);

    // Read-modify-write of a structured setting under the lock, so that concurrent changes of the same
    // or of different settings lose nothing. `change` works on the value as read and must not announce
    // anything (a message box waits for the main thread).
    void ModifyDFUPaths(const std::function<void(std::map<std::string, std::string>&)>& change);
    void ModifyIsShowDFUPrompt(const std::function<void(std::map<std::string, bool>&)>& change);
    void ModifyInstalledDriverVersions(
        const std::function<void(std::map<std::string, std::shared_ptr<Version>>&)>& change);
    void ModifyUserHeadsets(const std::function<void(std::vector<std::string>&)>& change);
    void ModifyLastFirmwareVersions(const std::function<void(LastFirmwareVersionMap&)>& change);
    void ModifyIsShowMessagePromptConnect(const std::function<void(PromptMap&)>& change);
    void ModifyIsShowMessagePromptAfterUpdate(const std::function<void(PromptMap&)>& change);

    // --- Settings in config/Config.plist, read and written under the lock.

    bool IsDisabledItemsAllowed() const;  // default false
    void SetIsDisabledItemsAllowed(bool value);
    // The base address of the device storage service; default "".
    std::string ServerAddress() const;
    void SetServerAddress(const std::string& value);
    bool IsCollectStatistics() const;  // default true
    void SetIsCollectStatistics(bool value);
    std::string ClientType() const;  // default "0"
    void SetClientType(const std::string& value);
    bool UserForbidAppUpdate() const;  // default false
    void SetUserForbidAppUpdate(bool value);

    // --- The configuration property lists.

    // The value under `key` in the dictionary of the property list at `configPath`; none when the file
    // cannot be read as a dictionary or lacks the key.
    std::optional<platform::store::PlistValue> GetConfigValue(const std::string& key,
                                                              const std::string& configPath) const;
    // Puts `value` under `key`, keeping the other keys. A missing or unreadable file is left alone
    // (nothing is created). The file is replaced through a temporary file: never torn.
    void SetConfigValue(const platform::store::PlistValue& value, const std::string& key,
                        const std::string& configPath);
    // Copies the Config.plist template when the user has none, then takes its "IsFirstLaunch" mark:
    // IsFirstLaunch() turns true when it is set, and the mark is cleared. A Config.plist that is there
    // but holds no dictionary is kept aside first; the template that replaces it makes no first
    // launch. Answers whether this call found the mark.
    bool SetIsFirstLaunch();
    // Where the last SetIsFirstLaunch kept the user's Config.plist aside, as it held no dictionary; none
    // when it did not.
    std::optional<std::string> ConfigKeptAside() const;
    // The id the service gave this installation (GlobalConfig.plist "Id"); 0 when there is none. This
    // and SaveUserId keep a GlobalConfig.plist that holds no dictionary aside and start a new one.
    std::int64_t GetUserId();
    // Stores a non-zero id; 0 is not stored.
    void SaveUserId(std::int64_t userId);
    // The user's web browser, as told to the service; "" when unknown.
    std::string DefaultBrowserName() const;
    std::string DefaultBrowserVersion() const;

    // The string cipher of log lines and of the `AppData` setting.
    std::string EncryptString(const std::string& text) const;
    std::string DecryptString(const std::string& text) const;

    // The cipher's pass phrase, a setting whose default is the phrase the application always used.
    std::string StringCipherPassPhrase() const;
    void SetStringCipherPassPhrase(const std::string& passPhrase);

  private:
    GlobalInfo() = default;

    template <typename T, typename Getter, typename Setter>
    void Modify(Getter get, Setter set, const std::function<void(T&)>& change);
    PromptMap ReadPromptMap(const char* key) const;
    void AppendPromptMap(const char* key, const std::optional<PromptMap>& value);
    void EnsureFileFromTemplate(const std::string& path, const char* resource);
    // Keeps a configuration file that is there but holds no dictionary aside; true when the file was
    // damaged, with `keptAs` the copy's path when it could be moved.
    static bool KeepDamagedConfigAside(const std::string& path, std::optional<std::string>* keptAs = nullptr);

    mutable std::recursive_mutex mutex_;
    mutable std::mutex hooksMutex_;
    std::shared_ptr<UserAnnouncer> appDelegate_;
    std::shared_ptr<AvailableUpdateServices> updateServices_;
    std::shared_ptr<DefaultBrowserSource> browserSource_;

    std::atomic<bool> isUpdaterFormOpened_{false};
    std::atomic<std::int64_t> majorVersion_{0};
    std::atomic<std::int64_t> minorVersion_{0};
    std::atomic<int> efLastPartition_{-1};  // -1: none
    std::atomic<bool> isFirstLaunch_{false};
    std::optional<std::string> configKeptAside_;  // under mutex_
};
