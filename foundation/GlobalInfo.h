#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/UserAnnouncer.h"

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
    // the main one, the call waits for the main thread to run the box and answer.
    std::int64_t ShowMessageBox(const std::optional<std::string>& messageText,
                                const std::optional<std::string>& informativeText,
                                const std::optional<std::vector<std::string>>& buttons);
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

    // --- Settings.

    // The product's name, shown in banners and texts; default "Corvane Updater".
    std::optional<std::string> ProductName() const;
    void SetProductName(const std::optional<std::string>& value);

    // The string cipher of log lines and of the `AppData` setting.
    std::string EncryptString(const std::string& text) const;
    std::string DecryptString(const std::string& text) const;

    // The cipher's pass phrase, a setting whose default is the phrase the application always used.
    std::string StringCipherPassPhrase() const;
    void SetStringCipherPassPhrase(const std::string& passPhrase);

  private:
    GlobalInfo() = default;

    mutable std::recursive_mutex mutex_;
    mutable std::mutex hooksMutex_;
    std::shared_ptr<UserAnnouncer> appDelegate_;
    std::shared_ptr<AvailableUpdateServices> updateServices_;
    std::shared_ptr<DefaultBrowserSource> browserSource_;
};
