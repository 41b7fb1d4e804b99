/*
 * Tests the application delegate from its first start to exit: folders and settings, console log,
 * menu state, message boxes, window placement, banners and the update items. The fixtures replace
 * login items, update services, process exit and banner output with recorders, so a test acts
 * through the delegate, GlobalInfo or a menu action and reads the effect back. Start creates the
 * delegate and Launch completes the launch; menu changes are queued, so Settle comes before the
 * menu is read. Message boxes block their caller, so whatever answers one has to be set up
 * beforehand.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/AppDelegate.h"
#include "app/InAppBanner.h"
#include "app/MainWindowShell.h"
#include "device/DeviceManager.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "model/OS.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/record/Record.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"
#include "platform/system/LoginItem.h"
#include "tests/model/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "ui/dialogs/AboutViewController.h"
#include "ui/dialogs/HelpViewController.h"
#include "ui/dialogs/SplashScreen.h"
#include "ui/dialogs/WindowPlacement.h"
#include "ui/main/DeviceTableView.h"
#include "ui/main/ViewController.h"
#include "ui_MainMenu.h"

using namespace std::chrono_literals;

namespace {

using testsupport::kPatience;

// Handed to the delegate as its own path, and so the entry expected among the login items.
constexpr char kApplication[] = "/opt/corvane/corvane-updater";

// Login items kept in memory. `changes` counts the calls of Add and Remove, also those that alter
// nothing, so that a test can notice a needless call.
class FakeLoginItems final : public platform::system::LoginItems {
  public:
    bool Contains(const std::string& application) override { return entries.count(application) != 0; }
    bool Add(const std::string& application) override {
        ++changes;
        entries.insert(application);
        return true;
    }
    bool Remove(const std::string& application) override {
        ++changes;
        entries.erase(application);
        return true;
    }
    std::set<std::string> entries;
    int changes = 0;
};

// The service's half of the available updates, as the tests set it.
class FakeUpdateServices final : public AvailableUpdateServices {
  public:
    std::shared_ptr<OS> CurrentOperatingSystem() override { return system; }
    DisplayUpdatesNotificationsOptions DisplayUpdatesNotificationsOption() override { return display; }
    void DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>&, bool) override {}
    void NewVersionDownloadThread(const std::shared_ptr<ApplicationUpdate>&,
                                  const std::shared_ptr<ApplicationUpdateInfo>&, bool) override {}

    // Null until a test sets it, which stands for a service that has no record of the running
    // system.
    std::shared_ptr<OS> system;
    DisplayUpdatesNotificationsOptions display = DisplayUpdatesNotificationsOptions::DisplayToolTip;
};

// Clicks the button titled `button` of the next message box that opens.
void AnswerNextBox(const QString& button, std::vector<QString>* asked = nullptr) {
    // The box runs its own event loop inside the call that opens it, so the answer has to come
    // from a timer started before that call. Ticks that find no message box open simply wait for
    // the next one.
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [poll, button, asked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        if (asked != nullptr) asked->push_back(box->text());
        // The title has to match exactly. If no button carries it, the timer still ends and the
        // box stays open, with the caller blocked in it.
        for (QAbstractButton* candidate : box->buttons())
            if (candidate->text() == button) candidate->click();
        poll->deleteLater();
        // deleteLater waits for an event loop to do its work; stopping the timer now keeps it from
        // ticking into the next box in the meantime.
        poll->stop();
    });
    poll->start(1);
}

// Fixture that runs an AppDelegate against recorders: created_ holds the services made, exits_ the
// exit statuses, banners_ the banners shown. SetUp creates no delegate, so a test calls Start
// itself, and Launch after it where the completed launch matters.
class AppDelegateTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        // Pins the language for the test, so that the texts do not depend on the machine; TearDown
        // lifts the override with nullopt.
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"en_US"});
        loginItems_ = std::make_shared<FakeLoginItems>();
        platform::system::SetLoginItems(loginItems_);
        DeviceManager::SetSharedInstanceForTesting(DeviceManager::Create());
    }
    void TearDown() override {
        if (delegate_) {
            GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
            delegate_.reset();
        }
        SplashScreen::SetInstance(nullptr);
        GlobalInfo::SharedInstance().SetUpdateServices(nullptr);
        platform::system::SetLoginItems(nullptr);
        DeviceManager::SetSharedInstanceForTesting(nullptr);
        platform::store::SetPreferredLanguagesForTesting(std::nullopt);
        CorvaneTest::TearDown();
    }

    // Creates a delegate and makes it the one GlobalInfo works with. It may be called again after
    // delegate_.reset(), which is how tests play a later start of the application on the same
    // stored settings.
    std::shared_ptr<AppDelegate> Start(bool redirectConsoleLog = false) {
        AppDelegate::Options options;
        options.redirectConsoleLog = redirectConsoleLog;
        options.applicationPath = kApplication;
        // Records the status instead of ending the process, which would take the test run with it.
        options.exit = [this](int status) { exits_.push_back(status); };
        // The services are stubs that note their name when they are created. The captured pointers
        // refer to string literals, so they stay valid for as long as the delegate keeps the
        // functions.
        for (const char* name :
             {"FWChecker", "FWServerData", "VersionChecker", "DriverChecker", "NotificationsClass"})
            options.services.emplace_back(name, [this, name] { created_.push_back(name); });
        options.banners = [this](const std::string& title, const std::string& text) {
            // Locked here and in Banners(), so a banner may be recorded from another thread while
            // a test reads the list.
            std::lock_guard guard(bannerMutex_);
            banners_.push_back(title + ": " + text);
        };
        delegate_ = AppDelegate::Create(std::move(options));
        GlobalInfo::SharedInstance().SetAppDelegate(delegate_);
        return delegate_;
    }
    // Needs a preceding Start, since it calls through delegate_. The run loop is served once
    // afterwards for the work that the launch has queued.
    void Launch() {
        delegate_->applicationDidFinishLaunching();
        platform::RunLoop::Main().RunPending();
    }
    // Serves the main run loop until the queued menu changes have all run.
    static void Settle() {
        for (int i = 0; i < 4; ++i)
            platform::RunLoop::Main().RunPending();
    }
    // The reference belongs to the current delegate and must not be kept across delegate_.reset().
    Ui::MainWindow& Menu() { return delegate_->Outlets(); }
    std::vector<std::string> Banners() {
        std::lock_guard guard(bannerMutex_);
        return banners_;
    }
    static std::string MainOf(MessageType type) { return Language::Instance().GetMessage(type).Main; }

    std::shared_ptr<AppDelegate> delegate_;
    std::shared_ptr<FakeLoginItems> loginItems_;
    std::vector<std::string> created_;
    std::vector<int> exits_;
    std::mutex bannerMutex_;
    std::vector<std::string> banners_;
};

TEST_F(AppDelegateTest, FirstStartOnAFreshDataFolderRunsTheStartUpInOrder) {
    // A setting left by an earlier installation goes with the first launch.
    platform::store::UserDefaults::Standard().Set("SoftwareUpdateCheckOption", std::int64_t{604800});
    LogCapture log;
    Start();

    for (const std::string& folder :
         {GlobalDefinitions::BrandFolderPath(), GlobalDefinitions::ProductFolderPath(),
          GlobalDefinitions::LogFolderPath(), GlobalDefinitions::ConfigFolderPath(),
          GlobalDefinitions::DocFolderPath(), GlobalDefinitions::GlobalConfigFolderPath()})
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    // The folder for new firmware is not one of those a start creates.
    EXPECT_FALSE(std::filesystem::exists(GlobalDefinitions::NewFirmwareFolderPath()));
    EXPECT_TRUE(std::filesystem::exists(GlobalDefinitions::ConfigFilePath()));
    GlobalInfo& info = GlobalInfo::SharedInstance();
    // 2419200 seconds are 28 days of 86400, the value that ticks the monthly item below. The
    // weekly 604800 stored above is gone, which shows the reset of a first launch.
    EXPECT_EQ(info.SoftwareUpdateCheckOption(), 2419200);
    const auto drivers = info.InstalledDriverVersions();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers.begin()->first, "Zyr Generic driver for El Capitan and later");
    EXPECT_EQ(drivers.begin()->second->ToString(), "2.9.2");
    ASSERT_TRUE(info.NextFirmwareCheckDate().has_value());
    // The first firmware check is due at once. The tolerance covers the time that passes between
    // the start and this reading of the clock.
    EXPECT_LT(std::chrono::abs(*info.NextFirmwareCheckDate() - platform::WallNow()), 1s);
    EXPECT_EQ(loginItems_->entries, std::set<std::string>{kApplication});
    ASSERT_NE(SplashScreen::Instance(), nullptr);
    // The splash screen is up as soon as Start returns, before the launch has been completed.
    EXPECT_TRUE(SplashScreen::Instance()->IsWindowVisible());
    EXPECT_FALSE(delegate_->isSplashScreenClosed());

    Settle();
    EXPECT_TRUE(Menu().MenuItemUpdateOptionOnceAMonth->isChecked());
    EXPECT_FALSE(Menu().MenuItemUpdateOptionOnceAWeek->isChecked());
    // With a monthly check the command for checking by hand is hidden, and the separator goes too,
    // as there is no command for it to set apart.
    EXPECT_FALSE(Menu().MenuItemCheckUpdate->isVisible());
    EXPECT_FALSE(Menu().CommandsSeparator->isVisible());
    EXPECT_TRUE(Menu().MenuItemRunOnStartupOn->isChecked());
    EXPECT_FALSE(Menu().MenuItemRunOnStartupOff->isChecked());

    Launch();
    EXPECT_TRUE(delegate_->isSplashScreenClosed());
    // By the end of the launch the services have been created in the order in which Start lists
    // them.
    EXPECT_EQ(created_, (std::vector<std::string>{"FWChecker", "FWServerData", "VersionChecker",
                                                  "DriverChecker", "NotificationsClass"}));
    Settle();
    // Nothing has enabled these commands yet. TheOtherSettersTickEnableAndHideTheirItems shows
    // SetEnabledButtons(true) enabling two of them, the configure button and the check of the
    // current version.
    for (QAction* item : {Menu().MenuItemCheckCurrentVersion, Menu().MenuItemCheckLatestVersion,
                          Menu().MenuItemConfigureButton, Menu().MenuItemBackupOptionOn,
                          Menu().MenuItemFirmwareUpdateOptionDaily, Menu().MenuItemCustomFirmwareAdd})
        EXPECT_FALSE(item->isEnabled()) << item->objectName().toStdString();
    EXPECT_FALSE(Menu().MenuItemCustomFirmwareExit->isVisible());
    EXPECT_FALSE(Menu().MenuItemCustomFirmwareModify->isVisible());
    EXPECT_TRUE(Menu().MenuItemCustomFirmwareAdd->isVisible());

    const auto texts = log.Texts();
    // The start-up block opens with a line of 58 asterisks, as wide as the title line under it.
    // The offsets 1, 5 and 6 count log lines from there, so a line added to the block moves them.
    const auto banner = std::find(texts.begin(), texts.end(), std::string(58, '*'));
    ASSERT_NE(banner, texts.end());
    EXPECT_EQ(*(banner + 1), "****** USER ACTION: START APPLICATION (10.11 and later) **");
    EXPECT_EQ(*(banner + 5), "ProductName = Corvane Updater");
    EXPECT_EQ(*(banner + 6), "ProductVersion = 104.1.0");
}

TEST_F(AppDelegateTest, ALaterStartKeepsTheSettingsAndTheDriverRecord) {
    Start();
    // Ends the first run. The settings outlive the delegate, so the changes below are what the
    // second start finds.
    delegate_.reset();
    GlobalInfo& info = GlobalInfo::SharedInstance();
    // 0 is the manual option: its item is ticked, and the check command shows together with the
    // separator.
    info.SetSoftwareUpdateCheckOption(0);
    info.SetRunOnStartupOption(false);
    info.SetInstalledDriverVersions(std::map<std::string, std::shared_ptr<Version>>{
        {"Zyr Generic driver for Yosemite and earlier", std::make_shared<Version>(std::string("2.0.0"))}});

    Start();
    EXPECT_EQ(info.SoftwareUpdateCheckOption(), 0) << "a later start resets nothing";
    // The start that follows leaves the existing driver record alone and does not put the generic
    // El Capitan entry in its place.
    EXPECT_EQ(info.InstalledDriverVersions().begin()->first, "Zyr Generic driver for Yosemite and earlier");
    EXPECT_TRUE(loginItems_->entries.empty()) << "run on startup off removes the entry";
    Settle();
    EXPECT_TRUE(Menu().MenuItemUpdateOptionManually->isChecked());
    EXPECT_TRUE(Menu().MenuItemCheckUpdate->isVisible());
    EXPECT_TRUE(Menu().CommandsSeparator->isVisible());
    EXPECT_TRUE(Menu().MenuItemRunOnStartupOff->isChecked());
}

TEST_F(AppDelegateTest, AStartKeepsDamagedFilesAsideAndTakesNoneForAFirstLaunch) {
    // The user's settings hold the pass phrase they set by hand; their Config.plist is a link to nowhere.
    auto& defaults = platform::store::UserDefaults::Standard();
    ASSERT_TRUE(defaults.Set("StringCipherPassPhrase", std::string("my own phrase")));
    GlobalDefinitions::CreateApplicationFolders();
    const std::string config = GlobalDefinitions::ConfigFilePath();
    // A link to nowhere is a trap: a test for existence that follows links says there is no file,
    // though the name is taken.
    std::filesystem::create_symlink(Root() + "/nowhere", config);
    LogCapture log;
    // Standard error is caught to keep the test's output readable; its text is not checked.
    testing::internal::CaptureStderr();
    Start();
    testing::internal::GetCapturedStderr();
    // A first launch resets stored settings, so the surviving pass phrase shows that the unusable
    // Config.plist was not taken for one.
    EXPECT_EQ(defaults.String("StringCipherPassPhrase"), "my own phrase") << "no first launch";
    EXPECT_TRUE(std::filesystem::is_regular_file(config)) << "the template in its place";
    int kept = 0;
    // symlink_status looks at the entry itself. Following the link would end at the missing target
    // and the kept link would not be counted.
    for (const auto& entry : std::filesystem::directory_iterator(GlobalDefinitions::ConfigFolderPath()))
        kept += std::filesystem::is_symlink(entry.symlink_status()) ? 1 : 0;
    EXPECT_EQ(kept, 1) << "the link, kept aside";
    // Looks for the path in quotation marks within a log line. The log is read afresh on each
    // call, so the same helper serves the second start as well.
    const auto named = [&](const std::string& path) {
        const auto texts = log.Texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& line) {
            return line.find("\"" + path + "\"") != std::string::npos;
        });
    };
    EXPECT_TRUE(named(config));

    // A settings file cut short at the next start: kept aside, the start goes on with the defaults.
    delegate_.reset();
    // The first 200 bytes of the real settings file stand for a write that was cut short. They are
    // kept for comparison with the copy set aside.
    const std::string bytes = testsupport::ReadText(defaults.Path()).substr(0, 200);
    std::ofstream(defaults.Path()) << bytes;
    testing::internal::CaptureStderr();
    // The shared defaults object outlives the delegate. Reopening it lets the next start meet the
    // file on disk as a new process would.
    defaults.Reopen();
    Start();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(named(defaults.Path()));
    EXPECT_EQ(defaults.String("StringCipherPassPhrase"), std::nullopt);
    EXPECT_EQ(GlobalInfo::SharedInstance().SoftwareUpdateCheckOption(), 2419200);
    // Counted by content, so the test does not depend on the name the copy is given.
    int copies = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(defaults.Path()).parent_path()))
        copies += testsupport::ReadText(entry.path()) == bytes ? 1 : 0;
    EXPECT_EQ(copies, 1) << "the old bytes, beside";
}

TEST_F(AppDelegateTest, TheConsoleLogIsAppendedToUpToOneMebibyteAndStartedAgainBeyond) {
    const std::string path = Root() + "/data/Corvane/Corvane Updater/log/console.log";
    // The two sizes lie on either side of the rule: a log of exactly the limit is kept and
    // appended to, one byte more and it is started again.
    for (const std::uintmax_t size : {AppDelegate::kConsoleLogLimit, AppDelegate::kConsoleLogLimit + 1}) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
        // Start(true) points descriptor 2 at the log file. The duplicate remembers where it led,
        // and dup2 puts it back before the checks, so that their failure messages reach the
        // console and not the log.
        const int saved = ::dup(STDERR_FILENO);
        Start(true);
        // stderr is unbuffered by default, so the line is in the file before the descriptor is put
        // back.
        std::fputs("written to standard error\n", stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::ifstream file(path, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // What the platform itself writes to standard error lands there as well.
        const std::string marker = "written to standard error\n";
        // Guards the subtraction below: sizes are unsigned, and with a shorter file the difference
        // would wrap round to a huge start position for substr.
        ASSERT_GE(content.size(), marker.size());
        EXPECT_EQ(content.substr(content.size() - marker.size()), marker);
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << "the user's alone, also when it was kept";
        if (size == AppDelegate::kConsoleLogLimit) {
            EXPECT_EQ(content.substr(0, size), std::string(size, 'x')) << "kept and appended to";
        } else {
            // Leaves room for the lines of the start itself, yet stays far below the size of the
            // file written before it.
            EXPECT_LT(content.size(), 4096u) << "removed and started again";
        }
        delegate_.reset();
    }
}

TEST_F(AppDelegateTest, AConsoleLogThatIsNoRegularFileIsLeftAndStandardErrorStaysWhereItWas) {
    const std::string path = Root() + "/data/Corvane/Corvane Updater/log/console.log";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Standard error is still the file it was before the start.
    const auto stays = [](const char* kind) {
        // Device and inode together identify an open file. The outer call takes them before the
        // start, the returned check compares them afterwards, so stays() has to be called ahead of
        // Start.
        struct stat before {};
        ::fstat(STDERR_FILENO, &before);
        return [before, kind] {
            struct stat after {};
            ::fstat(STDERR_FILENO, &after);
            EXPECT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino) << kind;
        };
    };
    // Opening a pipe for writing normally waits for a reader, and there is none here: a start that
    // treated it as a log file could hang.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto pipeStays = stays("a pipe");
    Start(true);
    pipeStays();
    EXPECT_TRUE(std::filesystem::is_fifo(path));
    delegate_.reset();

    // The same path is used again, now taken by a folder, which cannot be opened for writing at
    // all.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    const auto folderStays = stays("a folder");
    Start(true);
    folderStays();
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(AppDelegateTest, LaunchRemovesStaleFirmwareDownloadsAndChoosesTheLogForm) {
    const std::filesystem::path fresh = Root() + "/data/Corvane/Corvane Updater/new";
    std::filesystem::create_directories(fresh / "sub");
    std::filesystem::create_directories(fresh / "olddfu");
    // Two images at different depths, a folder named olddfu holding a file of another kind, and
    // two near misses. The checks at the end expect the images and the whole folder to go, and
    // a.DFU and a.dfu.tmp to stay: case counts, and so does what follows the ending.
    for (const char* file : {"a.dfu", "sub/b.dfu", "olddfu/inside.bin", "a.DFU", "a.dfu.tmp"})
        std::ofstream(fresh / file) << "image";
    struct Case {
        std::string appData;
        bool encrypted;
    };
    GlobalInfo& info = GlobalInfo::SharedInstance();
    Start();
    // The word false turns the encrypted form off, in lower or upper case. A trailing space
    // already makes it another word, so "false " keeps the log encrypted just as "true" does.
    const Case cases[] = {{"", true},
                          {info.EncryptString("false"), false},
                          {info.EncryptString("FALSE"), false},
                          {info.EncryptString("false "), true},
                          {info.EncryptString("true"), true}};
    for (const Case& c : cases) {
        info.SetAppData(c.appData);
        // Called directly and once per case, as the handler reads the stored data anew each time.
        // The firmware clean-up runs with it, so the later rounds meet an already cleaned folder.
        delegate_->applicationDidFinishLaunching();
        EXPECT_EQ(Logger::GetIsLogEncrypted(), c.encrypted) << c.appData;
    }
    // The flag is static and would carry over into later tests of the same process.
    Logger::SetIsLogEncrypted(false);
    EXPECT_FALSE(std::filesystem::exists(fresh / "a.dfu"));
    EXPECT_FALSE(std::filesystem::exists(fresh / "sub/b.dfu"));
    EXPECT_FALSE(std::filesystem::exists(fresh / "olddfu"));
    EXPECT_TRUE(std::filesystem::exists(fresh / "a.DFU"));
    EXPECT_TRUE(std::filesystem::exists(fresh / "a.dfu.tmp"));
}

TEST_F(AppDelegateTest, SoftwareUpdateOptionTicksAndTheSeparatorRule) {
    Start();
    Settle();
    GlobalInfo& info = GlobalInfo::SharedInstance();
    // Disabled: check and download hidden; the driver item keeps its visibility and decides the separator.
    for (const bool driverShown : {false, true}) {
        // The stored option and the menu are set separately: GlobalInfo keeps the value, the
        // delegate's setter brings ticks and visibility into line with it.
        info.SetSoftwareUpdateCheckOption(-1);
        // Shown on purpose beforehand, so that finding it hidden below is the work of the disabled
        // option.
        delegate_->SetDownloadUpdateVisibility(true);
        delegate_->SetDownloadDriverUpdateVisibility(driverShown);
        delegate_->SetSoftwareUpdateCheckOption(-1);
        Settle();
        EXPECT_TRUE(Menu().MenuItemUpdateOptionDisabled->isChecked());
        EXPECT_FALSE(Menu().MenuItemCheckUpdate->isVisible());
        EXPECT_FALSE(Menu().MenuItemDownloadUpdate->isVisible());
        EXPECT_EQ(Menu().MenuItemDownloadDriverUpdate->isVisible(), driverShown);
        // With checks disabled, the driver item alone decides: shown, it brings the separator with
        // it; hidden, the separator is hidden as well.
        EXPECT_EQ(Menu().CommandsSeparator->isVisible(), driverShown);
    }
    // Manual: the check command and the separator show, whatever the downloads show.
    info.SetSoftwareUpdateCheckOption(0);
    delegate_->SetDownloadDriverUpdateVisibility(false);
    delegate_->SetSoftwareUpdateCheckOption(0);
    Settle();
    EXPECT_TRUE(Menu().MenuItemCheckUpdate->isVisible());
    EXPECT_TRUE(Menu().CommandsSeparator->isVisible());
    // A value no item carries clears the ticks and leaves the commands.
    delegate_->SetSoftwareUpdateCheckOption(86400);
    Settle();
    for (QAction* item : {Menu().MenuItemUpdateOptionDisabled, Menu().MenuItemUpdateOptionManually,
                          Menu().MenuItemUpdateOptionOnceAMonth, Menu().MenuItemUpdateOptionOnceAWeek})
        EXPECT_FALSE(item->isChecked());
    // Still visible from the manual option set before; the unknown value 86400 has cleared the
    // ticks and nothing else.
    EXPECT_TRUE(Menu().MenuItemCheckUpdate->isVisible());

    // The menu actions store the option, and the weekly and monthly ones the next check date.
    Menu().MenuItemUpdateOptionOnceAWeek->trigger();
    Settle();
    EXPECT_EQ(info.SoftwareUpdateCheckOption(), 604800);
    ASSERT_TRUE(info.NextSoftwareUpdateCheckDate().has_value());
    // One week, 604800 seconds, from the click. The second of tolerance covers the time between
    // the click and this reading of the clock.
    EXPECT_LT(std::chrono::abs(*info.NextSoftwareUpdateCheckDate() - (platform::WallNow() + 604800s)), 1s);
    EXPECT_TRUE(Menu().MenuItemUpdateOptionOnceAWeek->isChecked());
    // Disabling stores -1 but leaves the date of the weekly choice standing, so the date by itself
    // does not tell whether checks are on.
    const auto before = info.NextSoftwareUpdateCheckDate();
    Menu().MenuItemUpdateOptionDisabled->trigger();
    Settle();
    EXPECT_EQ(info.SoftwareUpdateCheckOption(), -1);
    EXPECT_EQ(info.NextSoftwareUpdateCheckDate(), before);
}

TEST_F(AppDelegateTest, TheOtherSettersTickEnableAndHideTheirItems) {
    Start();
    Settle();
    LogCapture log;
    // The argument runs against what the name suggests: false shows the items for leaving and
    // modifying custom firmware, true hides them.
    delegate_->SetEnabledCustomFirmwareOptionVisability(false);
    Settle();
    EXPECT_TRUE(Menu().MenuItemCustomFirmwareExit->isVisible());
    EXPECT_TRUE(Menu().MenuItemCustomFirmwareModify->isVisible());
    delegate_->SetEnabledCustomFirmwareOptionVisability(true);
    Settle();
    EXPECT_FALSE(Menu().MenuItemCustomFirmwareExit->isVisible());
    EXPECT_FALSE(Menu().MenuItemCustomFirmwareModify->isVisible());

    delegate_->SetBackupOption(UserYesNoChoice::No);
    Settle();
    EXPECT_TRUE(Menu().MenuItemBackupOptionOff->isChecked());
    // Undefined is logged but moves no tick, so the No chosen before stays ticked.
    delegate_->SetBackupOption(UserYesNoChoice::Undefined);
    Settle();
    EXPECT_TRUE(Menu().MenuItemBackupOptionOff->isChecked());
    EXPECT_FALSE(Menu().MenuItemBackupOptionOn->isChecked());
    EXPECT_TRUE(log.Has(LogLevels::Debug, "AppDelegate SetBackupOption(): value = Undefined"));

    // 86400 seconds are one day and tick the daily item. 12345 belongs to no item, and the tick
    // goes.
    delegate_->SetFirmwareUpdateCheckOption(86400);
    Settle();
    EXPECT_TRUE(Menu().MenuItemFirmwareUpdateOptionDaily->isChecked());
    delegate_->SetFirmwareUpdateCheckOption(12345);
    Settle();
    EXPECT_FALSE(Menu().MenuItemFirmwareUpdateOptionDaily->isChecked());

    delegate_->SetEnabledButtons(true);
    delegate_->SetCheckLatestVersionVisibility(false);
    Settle();
    EXPECT_TRUE(Menu().MenuItemConfigureButton->isEnabled());
    EXPECT_TRUE(Menu().MenuItemCheckCurrentVersion->isEnabled());
    EXPECT_FALSE(Menu().MenuItemCheckLatestVersion->isVisible());
    EXPECT_TRUE(log.Has(LogLevels::Debug, "AppDelegate SetEnabledButtons(): value = true"));
}

TEST_F(AppDelegateTest, RunOnStartupStoresTheOptionAndTouchesTheLoginItemsOnlyWhenNeeded) {
    Start();
    Settle();
    // Taken after the start, which has already added the application, so the comparisons below
    // count the menu's own calls.
    const int changes = loginItems_->changes;
    Menu().MenuItemRunOnStartupOn->trigger();  // already in the login items
    EXPECT_EQ(loginItems_->changes, changes);
    Menu().MenuItemRunOnStartupOff->trigger();
    EXPECT_TRUE(loginItems_->entries.empty());
    EXPECT_FALSE(GlobalInfo::SharedInstance().RunOnStartupOption());
    Menu().MenuItemRunOnStartupOff->trigger();  // nothing there any more
    // Three clicks, one change: On finds the entry present, the first Off removes it, and the
    // second Off finds nothing to remove.
    EXPECT_EQ(loginItems_->changes, changes + 1);
    Settle();
    EXPECT_TRUE(Menu().MenuItemRunOnStartupOff->isChecked());
    EXPECT_FALSE(Menu().MenuItemRunOnStartupOn->isChecked());
}

TEST_F(AppDelegateTest, HelpAndAboutWaitForTheSplashAndOpenANewWindowEachTime) {
    Start();
    Launch();
    // Right after the launch the splash screen still stands in the way, and both calls return
    // without creating a window.
    delegate_->ShowHelpWindow();
    delegate_->ShowAboutWindow();
    EXPECT_EQ(delegate_->helpController(), nullptr);
    EXPECT_EQ(delegate_->aboutController(), nullptr);

    // The time limit runs on the test's clock. Moving the clock makes the timer due, and serving
    // the run loop then carries it out; it takes both steps to remove the splash screen.
    Clock().Advance(5s);
    platform::RunLoop::Main().RunPending();
    ASSERT_EQ(SplashScreen::Instance(), nullptr);
    Menu().MenuItemHelp->trigger();
    const auto first = delegate_->helpController();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsWindowVisible());
    Menu().MenuItemHelp->trigger();
    // Choosing Help again creates another controller although the first window is still open.
    EXPECT_NE(delegate_->helpController(), first);
    Menu().MenuItemAbout->trigger();
    ASSERT_NE(delegate_->aboutController(), nullptr);
    EXPECT_TRUE(delegate_->aboutController()->IsWindowVisible());
}

TEST_F(AppDelegateTest, ExitAsksFirstAndEndsOnlyOnTheFirstButton) {
    Start();
    Launch();
    const QString yes = QString::fromStdString(MainOf(MessageType::Yes));
    const QString no = QString::fromStdString(MainOf(MessageType::No));
    std::vector<QString> asked;
    // Set up before the trigger, because the menu action does not return until its box has been
    // answered.
    AnswerNextBox(no, &asked);
    Menu().MenuItemExit->trigger();
    EXPECT_TRUE(exits_.empty());
    AnswerNextBox(yes, &asked);
    Menu().MenuItemExit->trigger();
    // The first question, answered No, recorded no exit, so the single status 0 comes from the
    // second.
    EXPECT_EQ(exits_, std::vector<int>{0});
    ASSERT_EQ(asked.size(), 2u);
    // The question is the message's Title, which the box shows as its main text; AnswerNextBox
    // records exactly that text.
    EXPECT_EQ(asked[0].toStdString(), Language::Instance().GetMessage(MessageType::CloseAppQuestion).Title);
}

TEST_F(AppDelegateTest, MessageBoxesAnswerOneThousandPlusTheButtonIndexFromAnyThread) {
    Start();
    for (int pressed = 0; pressed < 3; ++pressed) {
        AnswerNextBox(QString("button %1").arg(pressed));
        std::int64_t result = 0;
        bool done = false;
        // A worker asks; the main thread runs the box.
        std::thread worker([&] {
            result = GlobalInfo::SharedInstance().ShowMessageBox(
                "Question", "Details", std::vector<std::string>{"button 0", "button 1", "button 2"});
            done = true;
        });
        // The main thread has to keep serving its run loop and Qt's events, since the box opens on
        // it. Joining the worker right away would block the very thread that the worker waits for.
        ASSERT_TRUE(RunMainUntil(
            [&] {
                QCoreApplication::processEvents();
                return done;
            },
            kPatience));
        worker.join();
        // The answer is 1000 plus the button's position, counted from 0: the third button gives
        // 1002.
        EXPECT_EQ(result, 1000 + pressed);
    }
}

// Return presses the button a question names as its default: the first, or No for a question that is to
// be answered No unless the user says otherwise.
TEST_F(AppDelegateTest, ReturnPressesTheButtonTheQuestionNamesItsDefault) {
    Start();
    for (std::size_t chosen : {0u, 1u}) {
        QString defaultText;
        auto* poll = new QTimer();
        QObject::connect(poll, &QTimer::timeout, [poll, &defaultText] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Without a default button the Return key has nothing to press, so the timer waits
            // until the box has one.
            if (box == nullptr || box->defaultButton() == nullptr) return;
            defaultText = box->defaultButton()->text();
            // Sent to the box rather than to a button, so that the dialog itself finds its default
            // button, as with a real key press.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(box, &press);
            poll->deleteLater();
            poll->stop();
        });
        poll->start(1);
        // Blocks until the box is closed, which keeps the defaultText captured by reference valid
        // while the timer uses it. With `chosen` 1 the default is No and the answer 1001.
        const std::int64_t answer = GlobalInfo::SharedInstance().ShowMessageBox(
            "Update?", "Details", std::vector<std::string>{"Yes", "No"}, chosen);
        EXPECT_EQ(defaultText.toStdString(), chosen == 0 ? "Yes" : "No");
        EXPECT_EQ(answer, 1000 + static_cast<std::int64_t>(chosen));
    }
}

TEST_F(AppDelegateTest, ABoxTheEndOfTheEventLoopsClosesIsNoAnswerOfTheUsers) {
    Start();
    // SIGTERM and Quit end every event loop, the open box's too, with no button pressed.
    QTimer serve;
    // Qt's loop is the one running in this test, so this timer serves the platform's run loop from
    // within it; the worker's questions arrive there.
    QObject::connect(&serve, &QTimer::timeout, [] { platform::RunLoop::Main().RunPending(); });
    serve.start(1);
    QTimer end;
    QObject::connect(&end, &QTimer::timeout, [] {
        // Fires once a box is open, so the loops are ended while a question is pending and no
        // button has been pressed.
        if (qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr)
            QCoreApplication::exit(0);
    });
    end.start(1);
    // If no box ever opens, this ends exec with 1, and the expectation of 0 fails instead of the
    // test hanging.
    QTimer::singleShot(kPatience, [] { QCoreApplication::exit(1); });
    // Starts with a value, so the nullopt expected at the end must have been put there by the
    // worker.
    std::optional<std::int64_t> asked = 0;
    std::int64_t shown = 0;
    std::thread worker([&] {
        asked = GlobalInfo::SharedInstance().AskMessageBox("Update?", "Details",
                                                           std::vector<std::string>{"Yes", "No"});
        shown = GlobalInfo::SharedInstance().ShowMessageBox("Update?", "Details",
                                                            std::vector<std::string>{"Yes", "No"});
    });
    // One run of the event loop for each box: ending the loops over the first box ends this exec
    // as well, and the second question needs another.
    EXPECT_EQ(QApplication::exec(), 0);
    ASSERT_EQ(QApplication::exec(), 0) << "the second box";
    worker.join();
    EXPECT_EQ(asked, std::nullopt);
    // ShowMessageBox cannot say that there was no answer. It returns 1000 + 1, the No button,
    // while AskMessageBox returns nullopt for the same event.
    EXPECT_EQ(shown, 1001) << "the escape answer, for the boxes whose answer is not stored";
}

TEST_F(AppDelegateTest, ReopenShowsTheMainWindowOnlyWhenNoneIsVisible) {
    Start();
    Launch();
    // Before the main window registered, a reopen only activates the application.
    EXPECT_TRUE(delegate_->applicationShouldHandleReopen(false));
    EXPECT_FALSE(delegate_->MainWindow()->isVisible());
    // Registers the main window; from here on a reopen without visible windows shows it.
    delegate_->SetWnd(delegate_->MainWindow());
    EXPECT_TRUE(delegate_->applicationShouldHandleReopen(false));
    EXPECT_TRUE(delegate_->MainWindow()->isVisible());

    testing::internal::CaptureStdout();
    delegate_->userNotificationCenterDidActivateNotification();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "clicked\n");
}

TEST_F(AppDelegateTest, TheStartUpsMainWindowIsTheHeadsetWindowAndItsMenuDrivesIt) {
    Start();
    Launch();
    // The shell fills the delegate's main window, so it comes after the start and the launch, as
    // in the application.
    MainWindowShell shell(delegate_);
    shell.Load();
    QMainWindow* main = delegate_->MainWindow();
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(shell.Controller().window(), main);
    EXPECT_EQ(static_cast<MainWindowHost&>(shell.Controller()).appDelegate(), delegate_.get());
    auto* table = main->findChild<DeviceTableView*>("tableView");
    ASSERT_NE(table, nullptr) << "the device table fills the window";
    EXPECT_EQ(table, shell.Controller().tableView());

    // The menu's options reach the window's commands (enabled as a selected headset enables them).
    delegate_->SetEnabledBackupOption(true);
    Settle();
    Menu().MenuItemBackupOptionOff->trigger();
    Settle();
    // The option is stored through the window's commands, so the stored value shows that the menu
    // action reached the window and not just its own tick.
    EXPECT_EQ(GlobalInfo::SharedInstance().BackupOption(), UserYesNoChoice::No);
    Menu().MenuItemBackupOptionOn->trigger();
    Settle();
    EXPECT_EQ(GlobalInfo::SharedInstance().BackupOption(), UserYesNoChoice::Yes);
    EXPECT_TRUE(Menu().MenuItemBackupOptionOn->isChecked());
    // Hidden so that it is not left on the screen for the next test.
    main->hide();
}

// --- Where windows and boxes open

QRect AvailableArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// The main window of a started application, shown where the case puts it.
QMainWindow* ShowMainWindowAt(AppDelegate& delegate, const QPoint& where) {
    QMainWindow* main = delegate.MainWindow();
    // Reopening and placement work with the registered window, so it is made known before it is
    // shown.
    delegate.SetWnd(main);
    main->move(where);
    main->show();
    // The frame and the native window can be relied on only after the window has really been
    // shown. EXPECT is used because the ASSERT macros return without a value, which a function
    // returning a pointer cannot do.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main));
    return main;
}

TEST_F(AppDelegateTest, SecondaryWindowsOpenCentredOnTheMainWindowAndWhollyOnScreen) {
    Start();
    Launch();
    // While the splash screen is up, ShowHelpWindow opens nothing and there would be no controller
    // to ask.
    Clock().Advance(5s);
    platform::RunLoop::Main().RunPending();
    const QRect available = AvailableArea();
    struct Case {
        const char* where;
        QPoint mainWindowAt;
    };
    // Subtracting (380, 240) from the centre would put a window of 760 by 480 in the middle of the
    // screen. The other two positions are near an edge, where plain centring could leave the
    // screen.
    const Case cases[] = {
        {"the middle of the screen", available.center() - QPoint(380, 240)},
        {"the bottom left corner, partly off screen",
         QPoint(available.left() - 100, available.bottom() - 120)},
        {"the top right corner", QPoint(available.right() - 200, available.top())},
    };
    for (const Case& c : cases) {
        QMainWindow* main = ShowMainWindowAt(*delegate_, c.mainWindowAt);
        delegate_->ShowHelpWindow();
        QWidget* help = delegate_->helpController()->window();
        ASSERT_TRUE(help->isVisible()) << c.where;
        ASSERT_NE(help->windowHandle(), nullptr);
        // The transient parent is what lets the window system keep the help window above the main
        // window.
        EXPECT_EQ(help->windowHandle()->transientParent(), main->windowHandle()) << c.where;
        EXPECT_TRUE(available.contains(help->frameGeometry())) << c.where;
        // Centred on the main window as far as the screen lets it be.
        const QRect mainFrame = main->frameGeometry();
        // Exact centring is expected just where the screen cannot interfere: the main window lies
        // wholly on it and is at least as large as the help window. The 2 pixels allow for
        // rounding by one in each direction.
        if (available.contains(mainFrame) && mainFrame.width() >= help->frameGeometry().width() &&
            mainFrame.height() >= help->frameGeometry().height()) {
            EXPECT_LE((help->frameGeometry().center() - mainFrame.center()).manhattanLength(), 2) << c.where;
        }
        // Closed in each round so that the next position is judged by a window opened there.
        delegate_->helpController()->CloseWindow();
        main->hide();
    }
}

TEST_F(AppDelegateTest, AReopenedMainWindowComesBackWhereItWasAndWhollyOnScreen) {
    Start();
    Launch();
    const QRect available = AvailableArea();
    struct Case {
        const char* what;
        QPoint closedAt;
        bool pushedUp;  // back with its bottom on the screen's bottom, else exactly where it was
    };
    // The first position lies well inside the screen and is to come back unchanged. The second
    // leaves about 100 pixels above the bottom edge, so a taller window has to move up while its
    // left edge stays.
    const Case cases[] = {
        {"where the user left it", available.topLeft() + QPoint(30, 20), false},
        {"left partly below the screen", QPoint(available.left() + 10, available.bottom() - 100), true},
    };
    for (const Case& c : cases) {
        QMainWindow* main = ShowMainWindowAt(*delegate_, c.closedAt);
        // Read before the window closes, as the position that the reopened one is measured
        // against.
        const QRect closed = main->frameGeometry();
        main->close();
        ASSERT_FALSE(main->isVisible());
        // Started again: the running application brings its main window back.
        delegate_->applicationShouldHandleReopen(false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
        const QRect back = main->frameGeometry();
        EXPECT_EQ(back.left(), closed.left()) << c.what;
        EXPECT_EQ(c.pushedUp ? back.bottom() : back.top(), c.pushedUp ? available.bottom() : closed.top())
            << c.what;
        EXPECT_TRUE(available.contains(back)) << c.what;
        main->hide();
    }
}

TEST_F(AppDelegateTest, ABoxBelongsToTheWindowThatAskedAndShowsItsTitleWhole) {
    Start();
    Launch();
    // Lets the splash screen go first, since the second half of the test needs the help window.
    Clock().Advance(5s);
    platform::RunLoop::Main().RunPending();
    QMainWindow* main = ShowMainWindowAt(*delegate_, AvailableArea().center() - QPoint(380, 240));
    struct Asked {
        QWidget* parent = nullptr;
        QRect frame;
        int width = 0;
        QString title;
    };
    // Opens a box with a single button, notes its parent, frame, width and title while it is on
    // the screen, and then presses the button. The notes are taken from inside the timer because
    // the box is no longer there once the question returns.
    const auto ask = [](const std::string& text) {
        Asked asked;
        auto* poll = new QTimer();
        QObject::connect(poll, &QTimer::timeout, [poll, &asked] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Being modal is not enough: the frame is read only after the box is visible, when it
            // has been placed.
            if (box == nullptr || !box->isVisible()) return;
            asked = {box->parentWidget(), box->frameGeometry(), box->width(), box->windowTitle()};
            box->buttons().front()->click();
            poll->deleteLater();
            poll->stop();
        });
        poll->start(1);
        GlobalInfo::SharedInstance().ShowMessageBox(text, std::string("Details"),
                                                    std::vector<std::string>{"OK"});
        return asked;
    };

    // Asked while the user is in the main window, and while in another window of ours.
    const Asked fromMain = ask("Quit?");
    EXPECT_EQ(fromMain.parent, main);
    delegate_->ShowHelpWindow();
    QWidget* help = delegate_->helpController()->window();
    help->activateWindow();
    // The box takes the window the user is in as its parent, so the question waits until the help
    // window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    const Asked fromHelp = ask("Quit?");
    EXPECT_EQ(fromHelp.parent, help) << "it stays above the window that asked";
    EXPECT_EQ(fromHelp.frame.center(), help->frameGeometry().center());

    for (const Asked& asked : {fromMain, fromHelp}) {
        EXPECT_EQ(asked.title, "Corvane Updater");
        EXPECT_GE(asked.width, QFontMetrics(QApplication::font()).horizontalAdvance(asked.title))
            << "the title is not cut short";
        // Stricter than the width of the text alone, since the title bar has to hold its buttons
        // beside the title.
        EXPECT_GE(asked.width, placement::WidthForTitle(asked.title)) << "room for a title bar's buttons too";
        EXPECT_TRUE(AvailableArea().contains(asked.frame));
    }
    delegate_->helpController()->CloseWindow();
    main->hide();
}

// Checks the calculation alone, on an invented screen of 1000 by 800, so the results do not depend
// on the machine's display or window system.
TEST(WindowPlacementTest, AFrameIsCentredOnItsParentAndKeptOnTheScreen) {
    const QRect screen(0, 0, 1000, 800);
    struct Case {
        const char* what;
        QSize frame;
        QRect parent;
        QRect expected;
    };
    // Half the difference in size is added to the parent's corner and the result is then held on
    // the screen. First case: 100 + (400 - 200) / 2 = 200 across and 100 + (300 - 100) / 2 = 200
    // down. Bottom left: -50 + 40 = -10 becomes 0, and 700 + 22 = 722 becomes 800 - 436 = 364. Top
    // right: 900 + 50 = 950 becomes 1000 - 300 = 700, and -20 - 50 = -70 becomes 0.
    const Case cases[] = {
        {"centred on the parent", {200, 100}, {100, 100, 400, 300}, {200, 200, 200, 100}},
        {"no parent: centred on the screen", {200, 100}, {}, {400, 350, 200, 100}},
        {"a parent at the bottom left", {680, 436}, {-50, 700, 760, 480}, {0, 364, 680, 436}},
        {"a parent at the top right", {300, 200}, {900, -20, 400, 100}, {700, 0, 300, 200}},
        {"larger than the screen: shrunk", {1200, 900}, {100, 100, 400, 300}, {0, 0, 1000, 800}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placement::CentredFrame(c.frame, c.parent, screen), c.expected) << c.what;
}

TEST_F(AppDelegateTest, UncaughtExceptionsAreLoggedAsTwoErrorLines) {
    LogCapture log;
    // A static function, so it works without a started application. The stack goes into one log
    // entry with its line break kept.
    AppDelegate::LogUncaughtException("std::bad_alloc", "frame 1\nframe 2");
    EXPECT_TRUE(log.Has(LogLevels::Error, "std::bad_alloc"));
    EXPECT_TRUE(log.Has(LogLevels::Error, "frame 1\nframe 2"));
}

TEST_F(AppDelegateTest, BannersCarryTheProductNameAndTheTextAsGiven) {
    Start();
    // The text contains %@ and a lone percent sign to show that it is passed on as it is and not
    // treated as a format.
    GlobalInfo::SharedInstance().ShowToolTipMessage("Firmware 2.1 is ready for %@ 100%");
    EXPECT_EQ(Banners(), std::vector<std::string>{"Corvane Updater: Firmware 2.1 is ready for %@ 100%"});

    delegate_->ShowInAppBanner("Corvane Updater", "Shown inside the application");
    ASSERT_NE(delegate_->InAppBannerWindow(), nullptr);
    EXPECT_TRUE(delegate_->InAppBannerWindow()->isVisible());
    EXPECT_EQ(delegate_->InAppBannerWindow()->Text(), "Shown inside the application");
    // Past the time for which the banner stays up. The window object remains afterwards and is
    // merely hidden, so it can still be asked.
    Clock().Advance(6s);
    platform::RunLoop::Main().RunPending();
    EXPECT_FALSE(delegate_->InAppBannerWindow()->isVisible());
}

TEST_F(AppDelegateTest, TheBannerInsideTheApplicationNeverCoversTheHeadsetTable) {
    Start();
    Launch();
    MainWindowShell shell(delegate_);
    shell.Load();
    QMainWindow* main = delegate_->MainWindow();
    main->move(AvailableArea().topLeft() + QPoint(40, 40));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    // The banner and the table are compared in screen coordinates, since positions relative to
    // different parents cannot be set against each other.
    const auto globalRect = [](const QWidget* widget) {
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    };
    struct Case {
        const char* what;
        int tableHeight;  // as more headsets are listed
    };
    const Case cases[] = {{"a short table", 99}, {"a table that fills the window", 340}};
    for (const Case& c : cases) {
        shell.Controller().scrollView()->setFixedHeight(c.tableHeight);
        // Applies the new table height at once. Otherwise minimumSizeHint could still answer for
        // the old height when the window is resized in the next step.
        main->layout()->activate();
        main->resize(main->minimumSizeHint());
        QCoreApplication::processEvents();
        // A condition of the test rather than its subject: the table must lie within the window,
        // or a banner that misses it would prove nothing. The shift turns the screen rectangle
        // into window coordinates.
        ASSERT_TRUE(main->rect().contains(
            globalRect(shell.Controller().scrollView()).translated(-main->mapToGlobal(QPoint(0, 0)))));
        delegate_->ShowInAppBanner("Corvane Updater",
                                   "A new firmware version (1.3) is available for Kestrel 52.");
        InAppBanner* banner = delegate_->InAppBannerWindow();
        ASSERT_TRUE(banner->isVisible()) << c.what;
        const QRect shown = globalRect(banner);
        EXPECT_FALSE(shown.intersects(globalRect(shell.Controller().scrollView()))) << c.what;
        EXPECT_FALSE(shown.intersects(globalRect(shell.Controller().btnUpdate()))) << c.what;
        EXPECT_TRUE(AvailableArea().contains(shown)) << c.what;
        // Lets the banner run out before the next table height, so that the next round shows it
        // anew.
        Clock().Advance(6s);
        platform::RunLoop::Main().RunPending();
        EXPECT_FALSE(banner->isVisible()) << c.what;
    }
    main->hide();
}

// --- The update items of the menu

std::shared_ptr<Driver> DriverRecord(std::int64_t id, const char* name, const char* version,
                                     bool enabled = true) {
    auto driver = std::make_shared<Driver>();
    driver->DriverId = id;
    driver->Name = name;
    driver->VersionString = version;
    driver->IsEnabled = enabled;
    return driver;
}

// The cases below weigh this version against the running 104.1.0: 105.0.0 counts as an update,
// 104.1.0 and 104.0.0 do not.
std::shared_ptr<ApplicationUpdate> ApplicationRecord(std::int64_t id, const char* version,
                                                     bool enabled = true) {
    auto update = std::make_shared<ApplicationUpdate>();
    update->ApplicationUpdateId = id;
    update->VersionString = version;
    update->IsEnabled = enabled;
    return update;
}

// Fixture for the update items. Offer sets what the service's record of the system contains, List
// sets the stored updates, and RefreshNotifyMenu then weighs one against the other; ListedTypes
// shows what is left. The application is already started when a test begins.
class UpdateItemsTest : public AppDelegateTest {
  protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        services_ = std::make_shared<FakeUpdateServices>();
        services_->system = std::make_shared<OS>();
        GlobalInfo::SharedInstance().SetUpdateServices(services_);
        Start();
        Settle();
        // Set after Start, because a start on a fresh data folder writes a driver record of its
        // own. Version 3.0.0 is the one that offered drivers are compared with.
        GlobalInfo::SharedInstance().SetInstalledDriverVersions(
            std::map<std::string, std::shared_ptr<Version>>{
                {"ZyrUSBDriver", std::make_shared<Version>(std::string("3.0.0"))}});
    }
    // The catalogue's records of the running system.
    void Offer(std::vector<std::shared_ptr<Driver>> drivers,
               std::vector<std::shared_ptr<ApplicationUpdate>> updates) {
        // The system's lists hold bare pointers, so these members own the records until the next
        // Offer replaces both.
        drivers_ = std::move(drivers);
        updates_ = std::move(updates);
        services_->system->Drivers.emplace();
        for (const auto& driver : drivers_)
            services_->system->Drivers->push_back(driver.get());
        services_->system->ApplicationUpdates.emplace();
        for (const auto& update : updates_)
            services_->system->ApplicationUpdates->push_back(update.get());
    }
    // The list is stored as JSON text, so the objects passed in are not the ones that ListedTypes
    // later reads back.
    static void List(const std::vector<std::shared_ptr<AvailableUpdate>>& updates) {
        GlobalInfo::SharedInstance().SetAvailableUpdatesText(
            platform::record::ListToJsonText(updates, false));
    }
    // Returns the types in stored order: 3 is a driver update, 1 an application update and 0 an
    // unknown one.
    static std::vector<std::int64_t> ListedTypes() {
        std::vector<std::int64_t> types;
        for (const auto& update :
             AvailableUpdate::ListFromJsonText(GlobalInfo::SharedInstance().AvailableUpdatesText()))
            types.push_back(update->TypeInt);
        return types;
    }
    static std::shared_ptr<AvailableUpdate> DriverUpdate(std::shared_ptr<Driver> driver) {
        return AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate, std::move(driver), nullptr,
                                             nullptr);
    }
    static std::shared_ptr<AvailableUpdate> ApplicationUpdateOf(std::shared_ptr<ApplicationUpdate> update) {
        return AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr,
                                             std::move(update), nullptr);
    }

    std::shared_ptr<FakeUpdateServices> services_;
    std::vector<std::shared_ptr<Driver>> drivers_;
    std::vector<std::shared_ptr<ApplicationUpdate>> updates_;
};

TEST_F(UpdateItemsTest, UpdatesThatStillApplyShowTheirItemsAndAreAnnouncedOncePerRun) {
    Offer({DriverRecord(1, "ZyrUSBDriver", "3.1.0")}, {ApplicationRecord(5, "105.0.0")});
    // Separate objects with the same ids, names and versions as the offered ones: what counts is
    // the content, not the identity of a record.
    List({DriverUpdate(DriverRecord(1, "ZyrUSBDriver", "3.1.0")),
          ApplicationUpdateOf(ApplicationRecord(5, "105.0.0")),
          AvailableUpdate::initWithType(AvailableUpdateType::Unknown, nullptr, nullptr, nullptr)});
    delegate_->RefreshNotifyMenu();
    Settle();
    // The entry of unknown type stays in the list too, though it has neither an item nor a banner.
    EXPECT_EQ(ListedTypes(), (std::vector<std::int64_t>{3, 1, 0}));
    EXPECT_TRUE(Menu().MenuItemDownloadUpdate->isVisible());
    EXPECT_TRUE(Menu().MenuItemDownloadDriverUpdate->isVisible());
    EXPECT_TRUE(Menu().CommandsSeparator->isVisible());
    // The application is announced before the driver, although the driver comes first in the list.
    EXPECT_EQ(Banners(),
              (std::vector<std::string>{
                  "Corvane Updater: " +
                      Message::Format(MainOf(MessageType::ApplicationUpdateIsAvailable), {"Corvane Updater"}),
                  "Corvane Updater: " +
                      Message::Format(MainOf(MessageType::DriverUpdateIsAvailable), {"Corvane Updater"})}));
    EXPECT_EQ(delegate_->elapsedCount(), 1);
    EXPECT_TRUE(delegate_->IsCheckTimerArmed());

    // The 60 s timer runs the handler again; it never announces twice.
    Clock().Advance(60s);
    platform::RunLoop::Main().RunPending();
    Settle();
    // Still the two banners of the first run, although both updates continue to apply and the
    // timer has been armed again.
    EXPECT_EQ(Banners().size(), 2u);
    EXPECT_TRUE(delegate_->IsCheckTimerArmed());
}

TEST_F(UpdateItemsTest, UpdatesThatNoLongerApplyLeaveTheListAndHideTheirItems) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<Driver>> drivers;
        std::vector<std::shared_ptr<ApplicationUpdate>> offered;
        std::vector<std::shared_ptr<AvailableUpdate>> listed;
        // The types expected to remain in the list, in order; the two flags after it say which
        // menu items are then visible.
        std::vector<std::int64_t> left;
        bool applicationItem;
        bool driverItem;
    };
    // The record itself, 100.0.0, is older than the running 104.1.0, but its update info names
    // 110.0.0. That is enough to keep the entry and show the application item.
    auto info = std::make_shared<ApplicationUpdateInfo>();
    info->VersionString = "110.0.0";
    info->IsEnabled = true;
    auto infoOnly = AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr,
                                                  ApplicationRecord(6, "100.0.0"), info);
    // The last case removes entries around one that stays: application 104.0.0 is older than
    // 104.1.0, driver 2 is not offered, and driver 1 at 3.1.0 is newer than the installed 3.0.0. A
    // removal that lost its place after the first drop would not leave exactly {3}.
    const Case cases[] = {
        {"driver the system no longer lists",
         {},
         {},
         {DriverUpdate(DriverRecord(1, "ZyrUSBDriver", "3.1.0"))},
         {},
         false,
         false},
        {"driver listed disabled",
         {DriverRecord(1, "ZyrUSBDriver", "3.1.0", false)},
         {},
         {DriverUpdate(DriverRecord(1, "ZyrUSBDriver", "3.1.0"))},
         {},
         false,
         false},
        {"driver already installed",
         {DriverRecord(1, "ZyrUSBDriver", "3.0.0")},
         {},
         {DriverUpdate(DriverRecord(1, "ZyrUSBDriver", "3.0.0"))},
         {},
         false,
         false},
        {"application not newer",
         {},
         {ApplicationRecord(5, "104.1.0")},
         {ApplicationUpdateOf(ApplicationRecord(5, "104.1.0"))},
         {},
         false,
         false},
        {"application not newer but its newer update info",
         {},
         {ApplicationRecord(6, "100.0.0")},
         {infoOnly},
         {1},
         true,
         false},
        {"drops at 0 and 2 leave 1",
         {DriverRecord(1, "ZyrUSBDriver", "3.1.0")},
         {ApplicationRecord(5, "104.0.0")},
         {ApplicationUpdateOf(ApplicationRecord(5, "104.0.0")),
          DriverUpdate(DriverRecord(1, "ZyrUSBDriver", "3.1.0")),
          DriverUpdate(DriverRecord(2, "Other", "1.0.0"))},
         {3},
         false,
         true},
    };
    // The cases share one running application, so a refresh also has to hide what an earlier case
    // showed: the application item of the fifth case must be gone again in the sixth.
    for (const Case& c : cases) {
        Offer(c.drivers, c.offered);
        List(c.listed);
        delegate_->RefreshNotifyMenu();
        Settle();
        EXPECT_EQ(ListedTypes(), c.left) << c.name;
        EXPECT_EQ(Menu().MenuItemDownloadUpdate->isVisible(), c.applicationItem) << c.name;
        EXPECT_EQ(Menu().MenuItemDownloadDriverUpdate->isVisible(), c.driverItem) << c.name;
    }
}

TEST_F(UpdateItemsTest, WithoutTheSystemRecordListedUpdatesStayButShowNoItem) {
    // With no record of the system there is nothing to check the entries against, so they are kept
    // for a later refresh, while the menu and the banners stay silent.
    services_->system = nullptr;
    List({DriverUpdate(DriverRecord(1, "ZyrUSBDriver", "3.1.0")),
          ApplicationUpdateOf(ApplicationRecord(5, "105.0.0"))});
    delegate_->RefreshNotifyMenu();
    Settle();
    EXPECT_EQ(ListedTypes(), (std::vector<std::int64_t>{3, 1}));
    EXPECT_FALSE(Menu().MenuItemDownloadUpdate->isVisible());
    EXPECT_FALSE(Menu().MenuItemDownloadDriverUpdate->isVisible());
    EXPECT_TRUE(Banners().empty());
}

}  // namespace
