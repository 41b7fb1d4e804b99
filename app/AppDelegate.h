#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/UserAnnouncer.h"
#include "ui/dialogs/ApplicationMenu.h"

class AboutViewController;
class HelpViewController;
class InAppBanner;
class QMainWindow;
class QWidget;
namespace Ui {
class MainWindow;
}
namespace platform {
class Timer;
}

// The application delegate: the start-up and its order, the application menu with its options and
// update items, run on startup, help, about, reopen and exit. It is also the presenter behind
// GlobalInfo: banners (through the banner queue), modal message boxes and the menu's update items.
class AppDelegate final : public UserAnnouncer,
                          public ApplicationMenu,
                          public std::enable_shared_from_this<AppDelegate> {
  public:
    // What the start-up does beyond the delegate's own work, and where it may be replaced in tests.
    struct Options {
        // Standard error goes to the console log.
        bool redirectConsoleLog = true;
        // The program the login item starts; the running executable when empty.
        std::string applicationPath;
        // Ends the process with a status (ExitApp).
        std::function<void(int)> exit;
        // The long-lived services, created in this order when launching has finished.
        std::vector<std::pair<std::string, std::function<void()>>> services;
        // Where banners are queued; the application's banner queue when empty.
        std::function<void(const std::string& title, const std::string& text)> banners;
    };

    // Loads the main interface file (the main window with the application menu) and runs the
    // start-up of the delegate's initialiser. Main thread, QApplication made.
    static std::shared_ptr<AppDelegate> Create(Options options);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    // The user started the application again; true always.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // A banner was clicked.
    void userNotificationCenterDidActivateNotification();

    // --- The main window.
    QMainWindow* MainWindow() const { return mainWindow_; }
    // The main window, registered by the main window's controller when it loads.
    QWidget* wnd() const { return wnd_; }
    void SetWnd(QWidget* window) { wnd_ = window; }
    void OpenMainWindow();
    bool isSplashScreenClosed() const { return isSplashScreenClosed_; }
    Ui::MainWindow& Outlets() { return *ui_; }

    // --- Menu actions.
    void ShowMainWindow();
    void ShowHelpWindow();
    void ShowAboutWindow();
    void ExitApp();
    void SoftwareUpdateOptionOnceAWeek();
    void SoftwareUpdateOptionOnceAMonth();
    void SoftwareUpdateOptionDisabled();
    void SoftwareUpdateOptionManually();
    void RunOnStartupOn();
    void RunOnStartupOff();
    void CheckSoftwareUpdate();
    void DownloadSoftwareUpdate();
    void DownloadDriverUpdate();

    // --- Run on startup.
    bool ApplicationIsInStartUpItems();
    void ToggleLaunchAtStartup();
    void FillSoftwareSettings();

    // --- The menu setters: each queues its change on the main queue.
    void SetEnabledMenuItemOpenZyrUpdater(bool value) override;
    void SetEnabledMenuItemHelp(bool value) override;
    void SetEnabledCheckCurrentVersion(bool value) override;
    void SetEnabledCheckLatestVersion(bool value) override;
    void SetCheckLatestVersionVisibility(bool value) override;
    void SetEnabledConfigureButton(bool value) override;
    void SetEnabledFirmwareUpdateOption(bool value) override;
    void SetEnabledBackupOption(bool value) override;
    void SetEnabledCustomFirmwareOptionVisability(bool value) override;
    void SetEnabledCustomFirmwareOption(bool value) override;
    void SetCheckUpdateVisibility(bool value) override;
    void SetDownloadUpdateVisibility(bool value) override;
    void SetDownloadDriverUpdateVisibility(bool value) override;
    void SetEnabledButtons(bool value) override;
    void SetEnabledOptionsMenu(bool value) override;
    void SetFirmwareUpdateCheckOption(std::int64_t value) override;
    void SetSoftwareUpdateCheckOption(std::int64_t value) override;
    void SetBackupOption(UserYesNoChoice value) override;
    void SetRunOnStartupOption(bool value) override;
    QAction* MenuItemCustomFirmwareAdd() const override;
    QAction* MenuItemCustomFirmwareModify() const override;
    QAction* MenuItemCustomFirmwareExit() const override;

    // --- The update items' 60 s timer.
    void RefreshNotifyMenu() override;
    void _CheckTimer_Elapsed();
    std::int64_t elapsedCount() const { return elapsedCount_.load(); }
    bool IsCheckTimerArmed() const;
    static constexpr double kCheckTimerSeconds = 60.0;

    // --- Presenters.
    void ShowNotification(const std::string& text) override;
    std::size_t RunMessageBox(const std::string& messageText,
                              const std::optional<std::string>& informativeText,
                              const std::vector<std::string>& buttons, std::size_t defaultButton) override;
    // The banner inside the application, for desktops without a notification service.
    void ShowInAppBanner(const std::string& title, const std::string& text);
    InAppBanner* InAppBannerWindow() const { return inAppBanner_.get(); }

    std::shared_ptr<HelpViewController> helpController() const { return helpController_; }
    std::shared_ptr<AboutViewController> aboutController() const { return aboutController_; }

    // The two Error lines written for an exception nothing caught.
    static void LogUncaughtException(const std::string& description, const std::string& callStack);

    static constexpr std::uintmax_t kConsoleLogLimit = 1048576;

  private:
    explicit AppDelegate(Options options);
    void init();
    void ConnectActions();
    void RedirectConsoleLog();
    // The guard of the download actions: a listed headset that is updating or busy is told of in a
    // message box, and nothing is downloaded.
    bool IsAnyHeadsetBusy();
    void RemoveStaleFirmware();
    std::string ApplicationPath() const;
    // Queues `change` on the main queue with its Debug line.
    void Queue(const char* setter, const std::string& value, std::function<void(AppDelegate&)> change);
    void ApplySeparatorRule();

    Options options_;
    std::unique_ptr<Ui::MainWindow> ui_;
    QMainWindow* mainWindow_ = nullptr;
    QWidget* wnd_ = nullptr;
    bool isSplashScreenClosed_ = false;
    std::atomic<std::int64_t> elapsedCount_{0};
    mutable std::mutex checkTimerMutex_;
    std::unique_ptr<platform::Timer> _CheckTimer;
    std::shared_ptr<HelpViewController> helpController_;
    std::shared_ptr<AboutViewController> aboutController_;
    std::unique_ptr<InAppBanner> inAppBanner_;
};
