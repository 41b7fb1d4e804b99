/*
 * Runs a desktop updater's application life cycle: start-up, menu bar, update reminders,
 * notifications and the exit question. Create builds the delegate and calls init, which prepares
 * logging and settings and puts up the splash screen; applicationDidFinishLaunching later creates
 * the services and opens the gate for the main window. Menu actions store the user's choice in
 * GlobalInfo and then call setters, which post each menu change to the main queue through Queue. A
 * self-renewing timer prunes the stored list of available updates and shows or hides the download
 * items to match. Queued work, timer and banner callbacks hold the delegate weakly, so it has to
 * live in a shared_ptr.
 */
#include "app/AppDelegate.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>

#include "app/InAppBanner.h"
#include "app/NotificationsClass.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "model/OS.h"
#include "native/DeviceManager_objc.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/log/LogFramework.h"
#include "platform/record/Record.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"
#include "platform/system/LoginItem.h"
#include "service/FWServerData.h"
#include "ui/dialogs/AboutViewController.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/dialogs/HelpViewController.h"
#include "ui/dialogs/MessageBox.h"
#include "ui/dialogs/SplashScreen.h"
#include "ui/dialogs/UpdateNotificationViewController.h"
#include "ui/dialogs/WindowPlacement.h"
#include "ui_MainMenu.h"
#include "updates/DriverChecker.h"
#include "updates/FWChecker.h"
#include "updates/VersionChecker.h"

namespace {

// Seeded by init when no driver version is stored yet, as the version later driver offers are
// compared with.
constexpr char kDefaultDriverVersion[] = "2.9.2";

std::string Decimal(std::int64_t value) { return std::to_string(value); }

// The level check covers only the write; callers have already built the text by the time it runs.
void Debug(const std::string& text) {
    if (Logger::IsEnabled(LogLevels::Debug)) Logger::Debug(text);
}

const Message& MessageOf(MessageType type) { return Language::Instance().GetMessage(type); }

// A missing product name becomes an empty string, so titles and messages can still be formatted.
std::string ProductName() { return GlobalInfo::SharedInstance().ProductName().value_or(""); }

void SetChecked(QAction* item, bool on) {
    if (item != nullptr) item->setChecked(on);
}

// Installed as the terminate handler, which may not return: it logs what it can about the failure
// and then aborts. With no exception in flight, or one not derived from std::exception, the
// description stays "unknown exception".
[[noreturn]] void TerminateWithLog() {
    std::string description = "unknown exception";
    if (auto current = std::current_exception()) {
        // An exception_ptr can't be inspected directly; rethrowing it is the way to reach what()
        // through a typed handler.
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            description = error.what();
        } catch (...) {
        }
    }
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::string stack;
    // The symbol call returns null when it can't allocate, and the stack text then stays empty. On
    // success the strings share one block with the pointer array, so a single free of the outer
    // pointer releases them all.
    if (char** symbols = ::backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) {
            if (i > 0) stack += '\n';
            stack += symbols[i];
        }
        std::free(symbols);
    }
    AppDelegate::LogUncaughtException(description, stack);
    // Flushed by hand because abort ends the process without running the normal exit steps, and
    // lines still held in the log framework could be lost.
    platform::log::Framework::Flush();
    std::abort();
}

}  // namespace

// Construction and init are two steps because init queues menu changes through weak_from_this,
// which yields an empty pointer until a shared_ptr owns the object. Called from the constructor,
// those changes would be dropped without a sign.
std::shared_ptr<AppDelegate> AppDelegate::Create(Options options) {
    std::shared_ptr<AppDelegate> delegate(new AppDelegate(std::move(options)));
    delegate->init();
    return delegate;
}

// Builds the window, menu and action wiring only. Nothing here may call a menu setter, since Queue
// needs the shared_ptr that Create makes afterwards.
AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)), ui_(std::make_unique<Ui::MainWindow>()) {
    // Loading the main interface file makes the main window, its menu and the delegate's outlets.
    mainWindow_ = new QMainWindow();
    ui_->setupUi(mainWindow_);
    // Each option group reads as a choice of one; the setters still tick none for a value no item has.
    for (const auto& group :
         {std::vector<QAction*>{ui_->MenuItemUpdateOptionOnceAWeek, ui_->MenuItemUpdateOptionOnceAMonth,
                                ui_->MenuItemUpdateOptionManually, ui_->MenuItemUpdateOptionDisabled},
          std::vector<QAction*>{
              ui_->MenuItemFirmwareUpdateOptionDaily, ui_->MenuItemFirmwareUpdateOptionOnceAWeek,
              ui_->MenuItemFirmwareUpdateOptionOnceAMonth, ui_->MenuItemFirmwareUpdateOptionManually},
          std::vector<QAction*>{ui_->MenuItemBackupOptionOn, ui_->MenuItemBackupOptionOff},
          std::vector<QAction*>{ui_->MenuItemRunOnStartupOn, ui_->MenuItemRunOnStartupOff}}) {
        auto* choices = new QActionGroup(mainWindow_);
        // ExclusiveOptional also lets a click untick the item already chosen. For the software
        // update and startup items the click handler then queues its setter, which puts the tick
        // back.
        choices->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        for (QAction* item : group)
            choices->addAction(item);
    }
    ConnectActions();
}

AppDelegate::~AppDelegate() {
    {
        // Takes the same mutex as a timer pass, so the timer isn't torn down while another thread
        // is replacing it.
        std::lock_guard guard(checkTimerMutex_);
        _CheckTimer.reset();
    }
    // Deleting the window also ends the menu connections, which use it as their context object.
    // That happens while the delegate's members still exist, so no click can reach a
    // half-destroyed delegate.
    delete mainWindow_;
}

// Binds menu items to member functions without arguments. The window serves as the connection
// context, so the captured this is not used once the window is gone.
void AppDelegate::ConnectActions() {
    auto on = [this](QAction* item, void (AppDelegate::*action)()) {
        QObject::connect(item, &QAction::triggered, mainWindow_, [this, action] { (this->*action)(); });
    };
    on(ui_->MenuItemOpenZyrUpdater, &AppDelegate::ShowMainWindow);
    on(ui_->MenuItemHelp, &AppDelegate::ShowHelpWindow);
    on(ui_->MenuItemAbout, &AppDelegate::ShowAboutWindow);
    on(ui_->MenuItemExit, &AppDelegate::ExitApp);
    on(ui_->MenuItemUpdateOptionOnceAWeek, &AppDelegate::SoftwareUpdateOptionOnceAWeek);
    on(ui_->MenuItemUpdateOptionOnceAMonth, &AppDelegate::SoftwareUpdateOptionOnceAMonth);
    on(ui_->MenuItemUpdateOptionManually, &AppDelegate::SoftwareUpdateOptionManually);
    on(ui_->MenuItemUpdateOptionDisabled, &AppDelegate::SoftwareUpdateOptionDisabled);
    on(ui_->MenuItemRunOnStartupOn, &AppDelegate::RunOnStartupOn);
    on(ui_->MenuItemRunOnStartupOff, &AppDelegate::RunOnStartupOff);
    on(ui_->MenuItemCheckUpdate, &AppDelegate::CheckSoftwareUpdate);
    on(ui_->MenuItemDownloadUpdate, &AppDelegate::DownloadSoftwareUpdate);
    on(ui_->MenuItemDownloadDriverUpdate, &AppDelegate::DownloadDriverUpdate);
}

// --- Start-up

void AppDelegate::init() {
    GlobalInfo& info = GlobalInfo::SharedInstance();
    // RedirectConsoleLog opens its file inside the log folder, so the folders have to be there
    // before it runs.
    GlobalDefinitions::CreateApplicationFolders();
    // The level stored before the first-launch reset below.
    Logger::setLogLevel(info.LogLevel());
    Logger::SharedInstance().AddLoger();
    isSplashScreenClosed_ = false;
    if (options_.redirectConsoleLog) RedirectConsoleLog();
    // Until this pointer is set to a window, OpenMainWindow returns without doing anything.
    wnd_ = nullptr;

    // This start's own reading of the mark decides: the settings object keeps its flag for the process.
    if (info.SetIsFirstLaunch()) platform::store::UserDefaults::Standard().RemoveAll();

    // The device manager, and with it its observers, exists from here on; the composition root binds it.
    DeviceManager& manager = DeviceManager::SharedInstance();
    info.SetMajorVersion(manager.DeviceManagerObjC().getMajorVersion());
    info.SetMinorVersion(manager.DeviceManagerObjC().getMinorVersion());

    // An empty map would make the update pass count every matching driver offer as newer. With
    // 2.9.2 seeded for the generic driver, an offer of 2.9.2 or lower under that name is dropped
    // from the list, while 3.0.0 would be offered.
    if (info.InstalledDriverVersions().empty()) {
        // Every system this application runs on takes the newer systems' side: one generic driver.
        info.SetInstalledDriverVersions(std::map<std::string, std::shared_ptr<Version>>{
            {GlobalDefinitions::DriverNameElCapitanAndLater,
             std::make_shared<Version>(std::string(kDefaultDriverVersion))}});
    }
    // Clears the firmware check date at each start, so a date from an earlier run doesn't carry
    // over.
    info.SetNextFirmwareCheckDate(std::nullopt);
    FillSoftwareSettings();

    SplashScreen::SetInstance(SplashScreen::Create());
    SplashScreen::Instance()->ShowSplashScreen();
}

// Sends standard error to console.log in the log folder. On any failure it returns and leaves
// standard error where it was, so start-up goes on without the file.
void AppDelegate::RedirectConsoleLog() {
    const std::string path = GlobalDefinitions::LogFolderPath() + "/console.log";
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        const auto size = std::filesystem::file_size(path, error);
        // The file is not trimmed: once it is larger than the limit it is deleted and begun again
        // at the open below. A file of exactly the limit is kept.
        if (!error && size > kConsoleLogLimit) std::filesystem::remove(path, error);
    }
    // Opened as "a+" would, but the user's alone, and never through a link. Only a regular file: a pipe
    // there would hold every later line of standard error once its buffer is full.
    const int console =
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (console < 0) return;
    struct stat kind {};
    if (::fstat(console, &kind) != 0 || !S_ISREG(kind.st_mode)) {
        ::close(console);
        return;
    }
    ::fchmod(console, 0600);
    // Text still buffered belongs to the old target, so it is written out before the descriptor
    // changes.
    std::fflush(stderr);
    const bool redirected = ::dup2(console, STDERR_FILENO) >= 0;
    ::close(console);
    if (redirected) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// Brings the menu in line with the stored options. The startup option goes through the same
// handlers as a click, so the login item is corrected too: if the option is on but the entry has
// been removed from the system, it is added again.
void AppDelegate::FillSoftwareSettings() {
    GlobalInfo& info = GlobalInfo::SharedInstance();
    const std::int64_t option = info.SoftwareUpdateCheckOption();
    SetSoftwareUpdateCheckOption(option);
    Debug("AppDelegate FillSoftwareSettings(): set SetSoftwareUpdateCheckOption to " + Decimal(option));
    if (info.RunOnStartupOption()) {
        Debug("AppDelegate FillSoftwareSettings(): set RunOnStartup to true");
        RunOnStartupOn();
    } else {
        Debug("AppDelegate FillSoftwareSettings(): set RunOnStartup to false");
        RunOnStartupOff();
    }
}

void AppDelegate::LogUncaughtException(const std::string& description, const std::string& callStack) {
    Logger::Error(description);
    Logger::Error(callStack);
}

// Second stage of start-up: installs the terminate handler, logs the product and system details,
// sets log encryption, clears old firmware, and only then creates the services. Until its last
// line the menu can't open the main window.
void AppDelegate::applicationDidFinishLaunching() {
    std::set_terminate(TerminateWithLog);
    GlobalInfo& info = GlobalInfo::SharedInstance();
    // The version numbers logged below were read from the device manager in init, which therefore
    // has to run first.
    const std::string stars(58, '*');
    const std::string dashes(41, '-');
    Logger::Info(stars);
    // Every system this builds for takes the branch of the newer systems.
    Logger::Info("****** USER ACTION: START APPLICATION (10.11 and later) **");
    Logger::Info(stars);
    Logger::Info(dashes);
    Logger::Info("APPLICATION DETAILS:");
    Logger::Info("ProductName = " + ProductName());
    const auto version = info.ProductVersion();
    Logger::Info("ProductVersion = " + (version ? version->ToString() : std::string()));
    Logger::Info("ProductVersionType = " + info.ProductVersionType().ToString());
    Logger::Info("OS DETAILS:");
    Logger::Info("Major = " + Decimal(info.MajorVersion()));
    Logger::Info("Minor = " + Decimal(info.MinorVersion()));
    Logger::Info(dashes);

    // Encryption is on by default: only the decrypted text "false", in any letter case, turns it
    // off, and any other result leaves it on.
    Logger::SetIsLogEncrypted(String::ToLower(info.DecryptString(info.AppData().value_or(""))) != "false");
    RemoveStaleFirmware();

    // Creators run in list order, so a service that depends on another must stand after it. An
    // entry with an empty function is logged and skipped.
    for (const auto& [name, create] : options_.services) {
        Debug("AppDelegate applicationDidFinishLaunching(): create " + name);
        if (create) create();
    }

    // Device-related items start disabled. These calls only queue the change, so the menu is
    // updated when the main queue gets to them, not by the time this method returns.
    SetEnabledButtons(false);
    SetEnabledBackupOption(false);
    SetEnabledFirmwareUpdateOption(false);
    SetEnabledCustomFirmwareOption(false);
    // True hides the modify and exit items here.
    SetEnabledCustomFirmwareOptionVisability(true);
    // Opens the gate that ShowMainWindow checks; a click on that item before this point is
    // ignored.
    isSplashScreenClosed_ = true;
}

// Deletes everything under the new-firmware folder whose relative path ends in "dfu", directories
// included. The test looks at three characters without a dot, so both "a/unit.dfu" and a folder
// named "olddfu" match. A missing or unreadable folder sets the error code and nothing is removed.
void AppDelegate::RemoveStaleFirmware() {
    const std::filesystem::path folder = GlobalDefinitions::NewFirmwareFolderPath();
    std::error_code error;
    // Matches are collected first and deleted after the walk, because removing entries under a
    // running recursive iterator could break its next step.
    std::vector<std::filesystem::path> stale;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = it->path().lexically_relative(folder).string();
        // The length test comes first because size() is unsigned: for a two-character name the
        // subtraction would wrap round to a huge position and compare would throw.
        if (relative.size() >= 3 && relative.compare(relative.size() - 3, 3, "dfu") == 0)
            stale.push_back(relative);
    }
    // A match inside a matching directory may already be gone when its turn comes. remove_all
    // treats a missing path as nothing to delete, so the order of the list doesn't matter.
    for (const auto& relative : stale)
        std::filesystem::remove_all(folder / relative, error);
}

// Opens the main window when nothing is visible, otherwise raises it if it is showing. The result
// is true in both cases.
bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) {
        OpenMainWindow();
    } else if (wnd_ != nullptr && wnd_->isVisible()) {
        // What the desktop does with a reopened application that shows windows: bring them forward.
        wnd_->raise();
        wnd_->activateWindow();
    }
    return true;
}

void AppDelegate::userNotificationCenterDidActivateNotification() { std::cout << "clicked" << std::endl; }

// Must run on the GUI thread. Shared by the menu item and the reopen event; it does nothing while
// no window has been set.
void AppDelegate::OpenMainWindow() {
    gui::AssertGuiThread("AppDelegate::OpenMainWindow");
    if (wnd_ == nullptr) return;
    // Position is restored only for a hidden window, so one the user has placed and can see
    // doesn't jump.
    if (!wnd_->isVisible()) placement::RestoreOnScreen(*wnd_);
    wnd_->show();
    wnd_->raise();
    wnd_->activateWindow();
}

// --- Menu actions

void AppDelegate::ShowMainWindow() {
    if (isSplashScreenClosed_) OpenMainWindow();
}

// Ignored while a splash screen instance exists. Each call makes a new controller, and storing it
// in the member lets go of the previous one.
void AppDelegate::ShowHelpWindow() {
    if (SplashScreen::Instance()) return;
    helpController_ = HelpViewController::Create();
    helpController_->ShowWindow();
}

void AppDelegate::ShowAboutWindow() {
    if (SplashScreen::Instance()) return;
    aboutController_ = AboutViewController::Create();
    aboutController_->ShowWindow();
}

// Asks before leaving, with a different question while a device update is running. Only the answer
// 1000 leads on, and the actual exit is left to the callback in the options; without one, nothing
// happens.
void AppDelegate::ExitApp() {
    // The end gives a running update up: that is what the question is about then.
    const bool updating = DeviceManager::SharedInstance().RunningUpdate() != nullptr;
    const Message& question = MessageOf(updating ? MessageType::DFUExit : MessageType::CloseAppQuestion);
    const std::int64_t answer = GlobalInfo::SharedInstance().ShowMessageBox(
        question.Title, Message::Format(question.Main, {ProductName()}),
        std::vector<std::string>{MessageOf(MessageType::Yes).Main, MessageOf(MessageType::No).Main});
    if (answer == 1000 && options_.exit) options_.exit(0);
}

// Stores the interval first, since the next check date is worked out from the stored value, and
// updates the menu last. 604800 seconds is 7 x 24 x 3600, one week.
void AppDelegate::SoftwareUpdateOptionOnceAWeek() {
    Debug("AppDelegate SoftwareUpdateOptionOnceAWeek(): Set SoftwareUpdateCheckOption to 604800 (week)");
    GlobalInfo& info = GlobalInfo::SharedInstance();
    info.SetSoftwareUpdateCheckOption(604800);
    const auto next = FWChecker::GetNextScheduledDate(info.SoftwareUpdateCheckOption());
    info.SetNextSoftwareUpdateCheckDate(next);
    Debug("AppDelegate SoftwareUpdateOptionOnceAWeek(): Set NextSoftwareUpdateCheckDate to " +
          GlobalDefinitions::DateText(next));
    SetSoftwareUpdateCheckOption(info.SoftwareUpdateCheckOption());
}

// Same steps as the weekly choice. The month is a fixed four weeks: 2419200 seconds is 28 x 86400,
// so the checks don't follow calendar months.
void AppDelegate::SoftwareUpdateOptionOnceAMonth() {
    Debug("AppDelegate SoftwareUpdateOptionOnceAMonth(): Set SoftwareUpdateCheckOption to 2419200 (month)");
    GlobalInfo& info = GlobalInfo::SharedInstance();
    info.SetSoftwareUpdateCheckOption(2419200);
    const auto next = FWChecker::GetNextScheduledDate(info.SoftwareUpdateCheckOption());
    info.SetNextSoftwareUpdateCheckDate(next);
    Debug("AppDelegate SoftwareUpdateOptionOnceAMonth(): Set NextSoftwareUpdateCheckDate to " +
          GlobalDefinitions::DateText(next));
    SetSoftwareUpdateCheckOption(info.SoftwareUpdateCheckOption());
}

// Zero stands for checks on request only. The next check date is left untouched; the setter shows
// the "check update" item, which the other choices hide.
void AppDelegate::SoftwareUpdateOptionManually() {
    Debug("AppDelegate SoftwareUpdateOptionManually(): Set SoftwareUpdateCheckOption to 0 (Manually)");
    GlobalInfo::SharedInstance().SetSoftwareUpdateCheckOption(0);
    SetSoftwareUpdateCheckOption(GlobalInfo::SharedInstance().SoftwareUpdateCheckOption());
}

// Minus one stands for no checks. Besides ticking its item, the setter hides both the check item
// and the application download item.
void AppDelegate::SoftwareUpdateOptionDisabled() {
    Debug("AppDelegate SoftwareUpdateOptionDisabled(): Set SoftwareUpdateCheckOption to -1 (Disabled)");
    GlobalInfo::SharedInstance().SetSoftwareUpdateCheckOption(-1);
    SetSoftwareUpdateCheckOption(GlobalInfo::SharedInstance().SoftwareUpdateCheckOption());
}

// --- Run on startup

std::string AppDelegate::ApplicationPath() const {
    if (!options_.applicationPath.empty()) return options_.applicationPath;
    return QCoreApplication::applicationFilePath().toStdString();
}

bool AppDelegate::ApplicationIsInStartUpItems() {
    return platform::system::GetLoginItems()->Contains(ApplicationPath());
}

// Flips the current state, so it isn't safe to call twice for one request. RunOnStartupOn and
// RunOnStartupOff look first and call it only when the entry is in the wrong state.
void AppDelegate::ToggleLaunchAtStartup() {
    auto items = platform::system::GetLoginItems();
    const std::string application = ApplicationPath();
    if (items->Contains(application)) {
        items->Remove(application);
    } else {
        items->Add(application);
    }
}

// Can be repeated without harm: the option is stored again, but the login item is added only if it
// is missing. Start-up relies on this when it replays the stored option.
void AppDelegate::RunOnStartupOn() {
    Debug("AppDelegate RunOnStartupOn(): Set RunOnStartup to true");
    GlobalInfo::SharedInstance().SetRunOnStartupOption(true);
    if (!ApplicationIsInStartUpItems()) ToggleLaunchAtStartup();
    SetRunOnStartupOption(true);
}

void AppDelegate::RunOnStartupOff() {
    Debug("AppDelegate RunOnStartupOff(): Set RunOnStartup to false");
    GlobalInfo::SharedInstance().SetRunOnStartupOption(false);
    if (ApplicationIsInStartUpItems()) ToggleLaunchAtStartup();
    SetRunOnStartupOption(false);
}

// --- Menu setters

void AppDelegate::Queue(const char* setter, const std::string& value,
                        std::function<void(AppDelegate&)> change) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The weak pointer keeps waiting changes from prolonging the delegate's life; the lock inside
    // then holds it for the length of the change.
    platform::MainQueue().Async([weak, setter, value, change = std::move(change)] {
        gui::AssertGuiThread(setter);
        auto self = weak.lock();
        if (!self) return;
        Debug(std::string("AppDelegate ") + setter + "(): value = " + value);
        change(*self);
    });
}

void AppDelegate::SetEnabledMenuItemOpenZyrUpdater(bool value) {
    Queue("SetEnabledMenuItemOpenZyrUpdater", Bool::ToString(value),
          [value](AppDelegate& self) { self.ui_->MenuItemOpenZyrUpdater->setEnabled(value); });
}

void AppDelegate::SetEnabledMenuItemHelp(bool value) {
    Queue("SetEnabledMenuItemHelp", Bool::ToString(value),
          [value](AppDelegate& self) { self.ui_->MenuItemHelp->setEnabled(value); });
}

void AppDelegate::SetEnabledCheckCurrentVersion(bool value) {
    Queue("SetEnabledCheckCurrentVersion", Bool::ToString(value),
          [value](AppDelegate& self) { self.ui_->MenuItemCheckCurrentVersion->setEnabled(value); });
}

void AppDelegate::SetEnabledCheckLatestVersion(bool value) {
    Queue("SetEnabledCheckLatestVersion", Bool::ToString(value),
          [value](AppDelegate& self) { self.ui_->MenuItemCheckLatestVersion->setEnabled(value); });
}

void AppDelegate::SetCheckLatestVersionVisibility(bool value) {
    Queue("SetCheckLatestVersionVisibility", Bool::ToString(value),
          [value](AppDelegate& self) { self.ui_->MenuItemCheckLatestVersion->setVisible(value); });
}

void AppDelegate::SetEnabledConfigureButton(bool value) {
    Queue("SetEnabledConfigureButton", Bool::ToString(value),
          [value](AppDelegate& self) { self.ui_->MenuItemConfigureButton->setEnabled(value); });
}

// Disables the submenu's own entry as well as its four choices, so the choices are off even where
// they are reached without opening the submenu.
void AppDelegate::SetEnabledFirmwareUpdateOption(bool value) {
    Queue("SetEnabledFirmwareUpdateOption", Bool::ToString(value), [value](AppDelegate& self) {
        Ui::MainWindow& menu = *self.ui_;
        menu.MenuItemFirmwareUpdateOption->menuAction()->setEnabled(value);
        for (QAction* item :
             {menu.MenuItemFirmwareUpdateOptionDaily, menu.MenuItemFirmwareUpdateOptionManually,
              menu.MenuItemFirmwareUpdateOptionOnceAMonth, menu.MenuItemFirmwareUpdateOptionOnceAWeek})
            item->setEnabled(value);
    });
}

void AppDelegate::SetEnabledBackupOption(bool value) {
    Queue("SetEnabledBackupOption", Bool::ToString(value), [value](AppDelegate& self) {
        Ui::MainWindow& menu = *self.ui_;
        menu.MenuItemBackupOption->menuAction()->setEnabled(value);
        menu.MenuItemBackupOptionOn->setEnabled(value);
        menu.MenuItemBackupOptionOff->setEnabled(value);
    });
}

void AppDelegate::SetEnabledCustomFirmwareOptionVisability(bool value) {
    // True hides, the reverse of the other visibility setters.
    Queue("SetEnabledCustomFirmwareOptionVisability", Bool::ToString(value), [value](AppDelegate& self) {
        self.ui_->MenuItemCustomFirmwareExit->setVisible(!value);
        self.ui_->MenuItemCustomFirmwareModify->setVisible(!value);
    });
}

void AppDelegate::SetEnabledCustomFirmwareOption(bool value) {
    Queue("SetEnabledCustomFirmwareOption", Bool::ToString(value), [value](AppDelegate& self) {
        Ui::MainWindow& menu = *self.ui_;
        menu.MenuItemCustomFirmware->menuAction()->setEnabled(value);
        for (QAction* item : {menu.MenuItemCustomFirmwareExit, menu.MenuItemCustomFirmwareAdd,
                              menu.MenuItemCustomFirmwareModify})
            item->setEnabled(value);
    });
}

// The separator is hidden only when no command would stand beside it. The stored option takes the
// place of the check item's visibility, as that item is shown only for option 0. With 604800
// stored and neither download item visible it disappears; with 0 it stays. It touches widgets, so
// call it only from inside a queued change.
void AppDelegate::ApplySeparatorRule() {
    const bool hidden = GlobalInfo::SharedInstance().SoftwareUpdateCheckOption() != 0 &&
                        !ui_->MenuItemDownloadUpdate->isVisible() &&
                        !ui_->MenuItemDownloadDriverUpdate->isVisible();
    ui_->CommandsSeparator->setVisible(!hidden);
}

void AppDelegate::SetCheckUpdateVisibility(bool value) {
    Queue("SetCheckUpdateVisibility", Bool::ToString(value), [value](AppDelegate& self) {
        self.ui_->MenuItemCheckUpdate->setVisible(value);
        // Reapplied after each visibility change, because the rule depends on several items and a
        // change to one can make the separator appear or vanish.
        self.ApplySeparatorRule();
    });
}

void AppDelegate::SetDownloadUpdateVisibility(bool value) {
    Queue("SetDownloadUpdateVisibility", Bool::ToString(value), [value](AppDelegate& self) {
        self.ui_->MenuItemDownloadUpdate->setVisible(value);
        self.ApplySeparatorRule();
    });
}

void AppDelegate::SetDownloadDriverUpdateVisibility(bool value) {
    Queue("SetDownloadDriverUpdateVisibility", Bool::ToString(value), [value](AppDelegate& self) {
        self.ui_->MenuItemDownloadDriverUpdate->setVisible(value);
        self.ApplySeparatorRule();
    });
}

// Queues a change that queues three more. Their effect therefore comes after anything already
// waiting on the main queue, not in the same step.
void AppDelegate::SetEnabledButtons(bool value) {
    Queue("SetEnabledButtons", Bool::ToString(value), [value](AppDelegate& self) {
        self.SetEnabledCheckCurrentVersion(value);
        self.SetEnabledCheckLatestVersion(value);
        self.SetEnabledConfigureButton(value);
    });
}

void AppDelegate::SetEnabledOptionsMenu(bool value) {
    Queue("SetEnabledOptionsMenu", Bool::ToString(value),
          [value](AppDelegate& self) { self.ui_->MenuItemOptions->menuAction()->setEnabled(value); });
}

// Unticks all four choices before ticking one, so a value outside 0, 86400 (a day), 604800 and
// 2419200 leaves the group with no tick.
void AppDelegate::SetFirmwareUpdateCheckOption(std::int64_t value) {
    Queue("SetFirmwareUpdateCheckOption", Decimal(value), [value](AppDelegate& self) {
        Ui::MainWindow& menu = *self.ui_;
        for (QAction* item :
             {menu.MenuItemFirmwareUpdateOptionDaily, menu.MenuItemFirmwareUpdateOptionManually,
              menu.MenuItemFirmwareUpdateOptionOnceAMonth, menu.MenuItemFirmwareUpdateOptionOnceAWeek})
            item->setChecked(false);
        switch (value) {
            case 0:
                SetChecked(menu.MenuItemFirmwareUpdateOptionManually, true);
                break;
            case 86400:
                SetChecked(menu.MenuItemFirmwareUpdateOptionDaily, true);
                break;
            case 604800:
                SetChecked(menu.MenuItemFirmwareUpdateOptionOnceAWeek, true);
                break;
            case 2419200:
                SetChecked(menu.MenuItemFirmwareUpdateOptionOnceAMonth, true);
                break;
            default:
                break;
        }
    });
}

// Changes the ticks and item visibility only; storing the option is the caller's job. That must
// happen first, because the separator rule run by the nested setters reads the stored option, not
// this value.
void AppDelegate::SetSoftwareUpdateCheckOption(std::int64_t value) {
    Queue("SetSoftwareUpdateCheckOption", Decimal(value), [value](AppDelegate& self) {
        Ui::MainWindow& menu = *self.ui_;
        for (QAction* item : {menu.MenuItemUpdateOptionDisabled, menu.MenuItemUpdateOptionManually,
                              menu.MenuItemUpdateOptionOnceAMonth, menu.MenuItemUpdateOptionOnceAWeek})
            item->setChecked(false);
        switch (value) {
            case 0:
                SetChecked(menu.MenuItemUpdateOptionManually, true);
                self.SetCheckUpdateVisibility(true);
                break;
            case 604800:
                SetChecked(menu.MenuItemUpdateOptionOnceAWeek, true);
                self.SetCheckUpdateVisibility(false);
                break;
            case 2419200:
                SetChecked(menu.MenuItemUpdateOptionOnceAMonth, true);
                self.SetCheckUpdateVisibility(false);
                break;
            case -1:
                SetChecked(menu.MenuItemUpdateOptionDisabled, true);
                self.SetCheckUpdateVisibility(false);
                // Turning checks off also withdraws an application download already on offer. The
                // driver download item is left as it is.
                self.SetDownloadUpdateVisibility(false);
                break;
            // An unknown value leaves all ticks off and the visibility of the commands unchanged.
            default:
                break;
        }
    });
}

// A value other than Yes or No leaves both ticks as they were, unlike the update options, which
// are cleared first.
void AppDelegate::SetBackupOption(UserYesNoChoice value) {
    Queue("SetBackupOption", value.ToString(), [value](AppDelegate& self) {
        if (value == UserYesNoChoice::Yes) {
            self.ui_->MenuItemBackupOptionOn->setChecked(true);
            self.ui_->MenuItemBackupOptionOff->setChecked(false);
        } else if (value == UserYesNoChoice::No) {
            self.ui_->MenuItemBackupOptionOn->setChecked(false);
            self.ui_->MenuItemBackupOptionOff->setChecked(true);
        }
    });
}

void AppDelegate::SetRunOnStartupOption(bool value) {
    Queue("SetRunOnStartupOption", Bool::ToString(value), [value](AppDelegate& self) {
        self.ui_->MenuItemRunOnStartupOn->setChecked(value);
        self.ui_->MenuItemRunOnStartupOff->setChecked(!value);
    });
}

QAction* AppDelegate::MenuItemCustomFirmwareAdd() const { return ui_->MenuItemCustomFirmwareAdd; }
QAction* AppDelegate::MenuItemCustomFirmwareModify() const { return ui_->MenuItemCustomFirmwareModify; }
QAction* AppDelegate::MenuItemCustomFirmwareExit() const { return ui_->MenuItemCustomFirmwareExit; }

// --- The update items

void AppDelegate::RefreshNotifyMenu() { _CheckTimer_Elapsed(); }

bool AppDelegate::IsCheckTimerArmed() const {
    std::lock_guard guard(checkTimerMutex_);
    return _CheckTimer && _CheckTimer->IsActive();
}

// One update pass: drops stored updates that are installed, withdrawn or disabled, shows the
// download items for what is left, and arms the timer again. The mutex is held to the end, so
// another thread calling IsCheckTimerArmed waits and never sees the gap between the old timer and
// the new one.
void AppDelegate::_CheckTimer_Elapsed() {
    // Runs on the caller's thread (the service client's reads call it); one run at a time.
    std::lock_guard guard(checkTimerMutex_);
    if (_CheckTimer) _CheckTimer->Stop();
    _CheckTimer.reset();

    GlobalInfo& info = GlobalInfo::SharedInstance();
    // Without a stored list there is nothing to judge: the menu keeps its state and only the timer
    // is renewed.
    if (info.AvailableUpdatesText()) {
        const auto services = info.UpdateServices();
        // The service client is asked before the settings lock is taken.
        const std::shared_ptr<OS> system = services ? services->CurrentOperatingSystem() : nullptr;
        // Taken before the locked step below, which then works on these copies alone. The allowed
        // flag lets entries marked as disabled count as offered.
        const bool allowed = info.IsDisabledItemsAllowed();
        const auto productVersion = info.ProductVersion();
        const auto installed = info.InstalledDriverVersions();
        std::shared_ptr<Version> applicationVersion;
        std::shared_ptr<Version> driverVersion;

        // Decided and removed in one step under the settings lock: updates the checkers add meanwhile
        // are kept.
        info.ModifyAvailableUpdatesText(
            [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
                if (!stored) return std::nullopt;
                auto listed = AvailableUpdate::ListFromJsonText(stored);
                // Cleared on entry so that the versions found describe exactly the list handed to
                // this call.
                applicationVersion.reset();
                driverVersion.reset();
                std::vector<std::shared_ptr<AvailableUpdate>> kept;
                for (const auto& update : listed) {
                    // Updates are kept unless a rule speaks against them, so types not handled
                    // below pass through untouched.
                    bool keep = true;
                    const AvailableUpdateType type = update->Type();
                    if (type == AvailableUpdateType::DriverUpdate) {
                        const Driver* offered = nullptr;
                        if (!update->DriverData) {
                            keep = false;
                        } else if (system) {
                            if (system->Drivers) {
                                for (const Driver* driver : *system->Drivers)
                                    if (driver != nullptr &&
                                        driver->DriverId == update->DriverData->DriverId &&
                                        (driver->IsEnabled || allowed))
                                        offered = driver;
                            }
                            // The server data no longer lists this driver, or lists it as
                            // disabled, so the stored offer is dropped.
                            if (offered == nullptr) {
                                keep = false;
                            } else {
                                auto found = installed.find(offered->Name.value_or(""));
                                const auto current = found != installed.end() ? found->second : nullptr;
                                // Compares the installed version under the same driver name with
                                // the offered one. With 2.9.2 installed, an offer of 2.9.2 is
                                // dropped, while 3.0.0 is kept and makes the driver download item
                                // visible. An empty map skips the comparison and accepts the
                                // offer.
                                if (!installed.empty() &&
                                    Version::IsGreaterOrEqual(current, offered->VersionData())) {
                                    keep = false;
                                } else {
                                    driverVersion = offered->VersionData();
                                }
                            }
                        }
                    } else if (type == AvailableUpdateType::ApplicationUpdate ||
                               type == AvailableUpdateType::ApplicationUpdateCritical) {
                        const ApplicationUpdate* offered = nullptr;
                        if (update->ApplicationUpdateData && system && system->ApplicationUpdates) {
                            for (const ApplicationUpdate* candidate : *system->ApplicationUpdates)
                                if (candidate != nullptr &&
                                    candidate->ApplicationUpdateId ==
                                        update->ApplicationUpdateData->ApplicationUpdateId)
                                    offered = candidate;
                        }
                        // The version in the server's current entry outranks the copy stored with
                        // the update, which is used only when no entry with the same id is found.
                        const auto stated = offered != nullptr ? offered->VersionData()
                                            : update->ApplicationUpdateData
                                                ? update->ApplicationUpdateData->VersionData()
                                                : nullptr;
                        if (update->ApplicationUpdateData && Version::IsGreater(stated, productVersion)) {
                            // With system data the entry must still be listed and either enabled
                            // or allowed. Without it the update is kept undecided and sets no
                            // version, as with drivers.
                            if (system) {
                                if (offered == nullptr || !(offered->IsEnabled || allowed)) {
                                    keep = false;
                                } else {
                                    applicationVersion = stated;
                                }
                            }
                        } else if (const auto& updateInfo = update->ApplicationUpdateInfoData) {
                            if (updateInfo->IsEnabled &&
                                Version::IsGreater(updateInfo->VersionData(), productVersion)) {
                                applicationVersion = updateInfo->VersionData();
                            } else {
                                keep = false;
                            }
                        } else {
                            keep = false;
                        }
                    }
                    if (keep) kept.push_back(update);
                }
                // Entries are only ever dropped here, so equal sizes mean the list is the same and
                // no new text is handed back.
                if (kept.size() == listed.size()) return std::nullopt;
                return platform::record::ListToJsonText(kept, false);
            });

        // A version was noted only for an update that was both kept and confirmed, so an entry
        // kept for lack of data doesn't offer a download.
        SetDownloadUpdateVisibility(applicationVersion != nullptr);
        SetDownloadDriverUpdateVisibility(driverVersion != nullptr);

        // The exchange gives 0 only until a pass has been here, so the tool tips don't come back
        // with each timer round. It stands first in the condition, so the pass is counted whatever
        // the later tests say.
        if (elapsedCount_.exchange(1) == 0 && services &&
            services->DisplayUpdatesNotificationsOption() ==
                DisplayUpdatesNotificationsOptions::DisplayToolTip) {
            if (!Version::IsNullOrEmpty(applicationVersion))
                info.ShowToolTipMessage(Message::Format(
                    MessageOf(MessageType::ApplicationUpdateIsAvailable).Main, {ProductName()}));
            if (!Version::IsNullOrEmpty(driverVersion))
                info.ShowToolTipMessage(
                    Message::Format(MessageOf(MessageType::DriverUpdateIsAvailable).Main, {ProductName()}));
        }
    }
    // Always on the main run loop: a background thread's loop may never be served.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Each pass arms a fresh timer at its end, so the wait runs from the end of one pass to the
    // start of the next and passes don't pile up. The weak pointer lets the delegate go away while
    // a timer is pending.
    _CheckTimer = std::make_unique<platform::Timer>(platform::RunLoop::Main(),
                                                    platform::Seconds(kCheckTimerSeconds), false, [weak] {
                                                        if (auto self = weak.lock())
                                                            self->_CheckTimer_Elapsed();
                                                    });
    _CheckTimer->Start();
}

void AppDelegate::CheckSoftwareUpdate() {
    Logger::Info("USER ACTION: Check software update clicked");
    VersionChecker::SharedInstance().CompareVersionAsync();
}

// Shared guard of both download actions. It stops at the first busy device, tells the user which
// one it is and returns true, on which the caller gives up. Entries without a device are passed
// over.
bool AppDelegate::IsAnyHeadsetBusy() {
    for (const auto& entry : DeviceManager::SharedInstance().ZyrDevices()) {
        const auto device = entry ? entry->SimpDevice() : nullptr;
        if (!device) continue;
        std::optional<MessageType> busy;
        // Tested before the general state, so a device being updated gets the update message
        // whatever state it reports.
        if (device->IsUpdateProcess()) {
            busy = MessageType::NotificationUpdateProcessCheck;
        } else if (device->CurrentState() != GlobalState::Idle) {
            busy = MessageType::NotificationDeviceConfigurationCheck;
        }
        if (!busy) continue;
        Debug("AppDelegate DownloadSoftwareUpdate(): show NotificationUpdateProcessCheck and return");
        const Message& message = MessageOf(*busy);
        GlobalInfo::SharedInstance().ShowMessageBox(
            Message::Format(message.Title, {device->Name()}), message.Main,
            std::vector<std::string>{MessageOf(MessageType::Yes).Main});
        return true;
    }
    return false;
}

// Hands the stored application updates to the version checker, skipping driver updates. Full
// update data is preferred, and the info record is used only when that is absent; an entry with
// neither is skipped.
void AppDelegate::DownloadSoftwareUpdate() {
    Logger::Info("USER ACTION: Download software update clicked");
    if (IsAnyHeadsetBusy()) return;
    for (const auto& update : GlobalInfo::SharedInstance().AvailableUpdates()) {
        const AvailableUpdateType type = update->Type();
        if (type != AvailableUpdateType::ApplicationUpdate &&
            type != AvailableUpdateType::ApplicationUpdateCritical)
            continue;
        if (const auto& application = update->ApplicationUpdateData) {
            const auto version = application->VersionData();
            Debug("AppDelegate DownloadSoftwareUpdate(): Call NewVersionDownload for ApplicationUpdate " +
                  (version ? version->StringVersion.value_or("") : std::string()));
            VersionChecker::SharedInstance().NewVersionDownload(application, nullptr, true);
        } else if (const auto& info = update->ApplicationUpdateInfoData) {
            const auto version = info->VersionData();
            Debug("AppDelegate DownloadSoftwareUpdate(): Call NewVersionDownload for ApplicationUpdateInfo " +
                  (version ? version->StringVersion.value_or("") : std::string()));
            VersionChecker::SharedInstance().NewVersionDownload(nullptr, info, true);
        }
    }
}

// The busy check comes first, on the calling thread, because it may show a message box; only the
// download itself goes to the background.
void AppDelegate::DownloadDriverUpdate() {
    if (IsAnyHeadsetBusy()) return;
    GlobalDefinitions::RunInBackground(
        0.0, [] { DriverChecker::Instance().DownloadDriverPackageViaNotification(nullptr, true); });
}

// --- Presenters

void AppDelegate::ShowNotification(const std::string& text) {
    if (options_.banners) {
        options_.banners(ProductName(), text);
        return;
    }
    NotificationsClass::SharedInstance().AddNotification(Banner{ProductName(), text});
}

std::size_t AppDelegate::RunMessageBox(const std::string& messageText,
                                       const std::optional<std::string>& informativeText,
                                       const std::vector<std::string>& buttons, std::size_t defaultButton) {
    // The leading :: picks the free function; without it the name would find this member, which
    // hides it.
    return ::RunMessageBox(QString::fromStdString(ProductName()), messageText, informativeText, buttons,
                           defaultButton);
}

// Needs the GUI thread and, unlike the menu setters, doesn't move there by itself. The banner is
// created on first use and reused afterwards, with the main window passed anew each time because
// it may have been set since.
void AppDelegate::ShowInAppBanner(const std::string& title, const std::string& text) {
    gui::AssertGuiThread("AppDelegate::ShowInAppBanner");
    if (!inAppBanner_) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        // The banner belongs to the delegate, so a strong pointer in its click callback would form
        // a cycle and neither would be freed.
        inAppBanner_ = std::make_unique<InAppBanner>([weak] {
            if (auto self = weak.lock()) self->userNotificationCenterDidActivateNotification();
        });
    }
    inAppBanner_->ShowBanner(Banner{title, text}, wnd_);
}
