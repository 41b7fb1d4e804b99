#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "updates/UpdateNotificationWindow.h"

class AvailableUpdate;
class Driver;
class FWServerData;
class OS;
namespace CheckerSupport {
class CheckTimer;
class NoticeSlot;
}  // namespace CheckerSupport

// Keeps the driver host current: finds newer published drivers of the running system, offers them,
// shows the driver update notice, and downloads, unpacks and installs a driver with administrator
// rights through the fixed helper program. Its 60 s check timer runs on the run loop of the thread
// that creates it, in the online edition only.
class DriverChecker : public std::enable_shared_from_this<DriverChecker> {
  public:
    // The process's checker, created on first use (by the start-up, on the main thread).
    static DriverChecker& Instance();
    static void Run();
    // A checker of its own for tests and tools; none uses the service client singleton.
    static std::shared_ptr<DriverChecker> Create(std::shared_ptr<FWServerData> service);
    ~DriverChecker();
    DriverChecker(const DriverChecker&) = delete;
    DriverChecker& operator=(const DriverChecker&) = delete;

    // The check timer's handler.
    void _CheckTimer_Elapsed();
    // (-1, -1): offers every published driver newer than the installed one of its name. Two ids: finds
    // the newest driver for that device and installs it at once. False when a device's driver was not
    // installed.
    bool CompareDriver(std::int64_t productId = -1, std::int64_t vendorId = -1);
    bool DownloadDriverPackage(const std::shared_ptr<Driver>& driver);
    bool UnpackAndInstallDriver(const std::shared_ptr<Driver>& driver);
    // `path` is the unpack folder, ending in "/".
    bool InstallDriver(const std::shared_ptr<Driver>& driver, const std::string& path);

    // Restarts the installed driver host through the helper (with administrator rights); true when it
    // runs again. What the device core asks for when a headset arrives without its driver.
    bool ReinstallDriver();

    void DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update = nullptr,
                                              bool isOpenManually = true);
    void ShowUpdateNotification(const std::shared_ptr<AvailableUpdate>& update, bool isOpenManually,
                                bool isNullPassed);
    void UpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                    const std::optional<std::string>& selected, bool isNullPassed);
    void DownloadDriverPackageViaNotificationContinue(const std::shared_ptr<AvailableUpdate>& update,
                                                      const std::optional<std::string>& result,
                                                      bool isNullPassed);

    // Driver name to installed version: the settings' record, with the driver that the system driver
    // folder holds as current over it (that folder is shared by every user of the computer).
    std::map<std::string, std::shared_ptr<Version>> InstalledDriverVersions() const;

    // Whether a notice is open.
    bool IsNoticeOpen() const;

    // --- Bindings.

    // The update notice windows; without a factory no notice opens.
    void SetUpdateNotificationFactory(UpdateNotificationFactory factory);
    // The root below which the system driver folder lies: "/" unless a test moves it.
    void SetSystemRoot(std::string root);

  private:
    explicit DriverChecker(std::shared_ptr<FWServerData> service);
    void Start();
    std::shared_ptr<FWServerData> Service() const;
    std::string SystemRoot() const;
    // Whether the installed-driver record holds the driver's name at its version or a newer one.
    bool IsInstalled(const Driver& driver) const;
    bool CompareAllDrivers(const std::vector<Driver*>& drivers, const std::shared_ptr<OS>& system);
    // None when no driver fits the device.
    std::optional<bool> CompareDeviceDriver(const std::vector<Driver*>& drivers,
                                            const std::shared_ptr<OS>& system, std::int64_t productId,
                                            std::int64_t vendorId);

    std::shared_ptr<FWServerData> service_;
    std::unique_ptr<CheckerSupport::CheckTimer> checkTimer_;

    std::unique_ptr<CheckerSupport::NoticeSlot> wnd_;
    mutable std::mutex mutex_;
    std::string systemRoot_ = "/";

    // One download, unpack and installation at a time: they share folders and the host.
    std::mutex installMutex_;
};
