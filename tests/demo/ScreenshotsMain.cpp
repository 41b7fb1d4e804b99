// Starts the application as main() does and photographs its windows one after the other into the
// folder named on the command line. Run by scripts/screenshots under Xvfb, not by the tests.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/AppDelegate.h"
#include "app/CompositionRoot.h"
#include "app/InAppBanner.h"
#include "app/MainWindowShell.h"
#include "app/NotificationsClass.h"
#include "app/PlatformBindings.h"
#include "app/QtMainLoop.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "model/AvailableUpdate.h"
#include "model/DeviceModel.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionCustomData.h"
#include "model/DeviceSettings.h"
#include "model/Firmware.h"
#include "model/TalvoButton.h"
#include "model/TalvoButtonCustomData.h"
#include "native/LoggerObjc.h"
#include "platform/dispatch/RunLoop.h"
#include "service/FWServerData.h"
#include "ui/config/ConfigViewController.h"
#include "ui/dialogs/AboutViewController.h"
#include "ui/dialogs/CustomFirmwareController.h"
#include "ui/dialogs/DFUPromptViewController.h"
#include "ui/dialogs/FirmwareMessageAfterUpdateViewController.h"
#include "ui/dialogs/FirmwareMessageViewController.h"
#include "ui/dialogs/HelpViewController.h"
#include "ui/dialogs/SplashScreen.h"
#include "ui/dialogs/UpdateNotificationViewController.h"
#include "ui/main/DeviceTableView.h"
#include "ui/main/ViewController.h"
#include "ui_ConfigureWindow.h"
#include "ui_CustomFirmware.h"
#include "ui_MainMenu.h"

namespace {

QString outputFolder;
int failures = 0;

void Save(const QPixmap& picture, const QString& name) {
    const QString path = QDir(outputFolder).filePath(name + ".png");
    if (picture.isNull() || !picture.save(path)) {
        std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("screenshots: %s\n", qPrintable(path));
}

// What the screen shows in the rectangle around the given windows (menus and banners included),
// as far as the screen reaches: a window that leaves the screen shows cut off.
QPixmap Screen(const QRect& area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect shown = area.intersected(screen->geometry());
    return screen->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height());
}

QWidget* theMainWindow = nullptr;

// A window as the user meets it: with the window manager's frame and title, where it opened, beside
// the main window it belongs to.
void SaveOnScreen(QWidget* window, const QString& name) {
    QRect area = window->frameGeometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    std::printf("screenshots: %s: frame %dx%d at (%d,%d)%s\n", qPrintable(name), area.width(), area.height(),
                area.x(), area.y(), screen.contains(area) ? "" : ", not wholly on screen");
    if (!screen.contains(area)) ++failures;
    if (theMainWindow != nullptr && theMainWindow->isVisible())
        area = area.united(theMainWindow->frameGeometry());
    Save(Screen(area.adjusted(-8, -8, 8, 8)), name);
}

// Photographs the next box that opens, then answers it with its last button (No, or its only one).
void SaveNextBox(const QString& name) {
    QTimer::singleShot(600, [name] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            SaveOnScreen(box, name);
            if (box->buttons().isEmpty())
                box->close();
            else
                box->buttons().back()->click();
        }
    });
}

ByteData Rtf(const char* text) {
    const std::string rtf = text;
    return ByteData(Bytes(rtf.begin(), rtf.end()));
}

// Serves the events until `done` holds or `tenths` tenths of a second have passed; whether it holds.
bool WaitFor(const std::function<bool()>& done, int tenths) {
    for (int waited = 0; waited < tenths && !done(); ++waited) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(100);
    }
    return done();
}

// The windows a property of the root window names (xprop), in its order: the stacking list runs
// from the bottom to the top.
std::vector<WId> RootWindows(const char* property) {
    QProcess xprop;
    xprop.start("xprop", {"-root", property});
    std::vector<WId> windows;
    if (!xprop.waitForFinished(5000) || xprop.exitCode() != 0) return windows;
    const QString text = QString::fromLocal8Bit(xprop.readAllStandardOutput());
    const qsizetype ids = text.indexOf('#');
    if (ids < 0) return windows;
    QRegularExpressionMatchIterator matches = QRegularExpression("0x[0-9a-fA-F]+").globalMatch(text.mid(ids));
    while (matches.hasNext())
        windows.push_back(static_cast<WId>(matches.next().captured().toULongLong(nullptr, 0)));
    return windows;
}

// A point of the main window a click raises it at and does nothing else: its title bar, or a place
// of its contents without a control, not under another window of ours.
std::optional<QPoint> FreePointOnMainWindow() {
    const QRect frame = theMainWindow->frameGeometry();
    const QRect client = theMainWindow->geometry();
    const auto underAnother = [](const QPoint& point) {
        for (const QWidget* window : QApplication::topLevelWidgets()) {
            if (window != theMainWindow && window->isVisible() && window->frameGeometry().contains(point))
                return true;
        }
        return false;
    };
    // Clear of the title bar's icon at its left and its buttons at its right.
    const int titleY = (frame.top() + client.top()) / 2;
    for (int x = frame.left() + 48; client.top() > frame.top() && x < frame.right() - 120; x += 8) {
        if (!underAnother(QPoint(x, titleY))) return QPoint(x, titleY);
    }
    for (int y = client.top() + 4; y < client.bottom(); y += 8) {
        for (int x = client.left() + 4; x < client.right(); x += 8) {
            const QPoint point(x, y);
            if (underAnother(point)) continue;
            bool control = false;
            for (QWidget* under = theMainWindow->childAt(theMainWindow->mapFromGlobal(point));
                 under != nullptr; under = under->parentWidget()) {
                if (qobject_cast<QAbstractButton*>(under) != nullptr ||
                    qobject_cast<QAbstractItemView*>(under) != nullptr ||
                    qobject_cast<QComboBox*>(under) != nullptr || qobject_cast<QMenuBar*>(under) != nullptr)
                    control = true;
            }
            if (!control) return point;
        }
    }
    return std::nullopt;
}

// Clicks the main window, as the user does, and checks with the window manager that `window` stays
// above it, the window it belongs to.
void CheckStaysAboveMainWindow(QWidget* window, const QString& name) {
    if (theMainWindow == nullptr || !theMainWindow->isVisible() || !window->isVisible()) return;
    const std::optional<QPoint> point = FreePointOnMainWindow();
    if (!point) {
        std::fprintf(stderr, "screenshots: %s: no free place of the main window to click\n",
                     qPrintable(name));
        ++failures;
        return;
    }
    const WId main = theMainWindow->winId();
    const WId above = window->winId();
    if (QProcess::execute("xdotool", {"mousemove", QString::number(point->x()), QString::number(point->y()),
                                      "click", "1"}) != 0) {
        std::fprintf(stderr, "screenshots: %s: xdotool could not click the main window\n", qPrintable(name));
        ++failures;
        return;
    }
    // The window manager focuses and raises the clicked window in one go: once the main window is
    // the active one, the stacking shows what the click did.
    WaitFor([main] { return RootWindows("_NET_ACTIVE_WINDOW") == std::vector<WId>{main}; }, 50);
    const std::vector<WId> stacking = RootWindows("_NET_CLIENT_LIST_STACKING");
    const auto mainAt = std::find(stacking.begin(), stacking.end(), main);
    const auto windowAt = std::find(stacking.begin(), stacking.end(), above);
    if (mainAt == stacking.end() || windowAt == stacking.end()) {
        std::fprintf(stderr, "screenshots: %s: the window manager does not list it or the main window\n",
                     qPrintable(name));
        ++failures;
    } else if (windowAt < mainAt) {
        std::fprintf(stderr,
                     "screenshots: %s: falls behind the main window when the main window is clicked\n",
                     qPrintable(name));
        ++failures;
    } else {
        std::printf("screenshots: %s: stays above the main window when the main window is clicked\n",
                    qPrintable(name));
    }
}

// Runs the scenes one after the other, each a little after the one before so windows are painted.
class Scenes {
  public:
    void Add(std::function<void()> scene) { scenes_.push_back(std::move(scene)); }
    void Start() { Next(); }

  private:
    void Next() {
        if (index_ >= scenes_.size()) {
            QCoreApplication::exit(failures == 0 ? 0 : 1);
            return;
        }
        QTimer::singleShot(600, [this] {
            scenes_[index_++]();
            Next();
        });
    }
    std::vector<std::function<void()>> scenes_;
    std::size_t index_ = 0;
};

void WaitFor(const std::function<bool()>& done) {
    for (int waited = 0; waited < 600 && !done(); ++waited) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(100);
    }
}

// The configuration window of the world's headset, opened by the main window's Configure command.
void AddConfigurationWindowScenes(Scenes& scenes, const std::string& name, ViewController& controller) {
    scenes.Add([&controller] {
        WaitFor([&] { return !controller.Devices().empty(); });
        if (controller.Devices().empty()) {
            std::fprintf(stderr, "screenshots: no headset was listed; no configuration window\n");
            ++failures;
            return;
        }
        controller.tableView()->selectRow(0);
        controller.ConfigureButtonCommand();
    });
    scenes.Add([name] {
        const auto window = ConfigViewController::Instance();
        if (!window) return;
        SaveOnScreen(window->window(), QString::fromStdString(name));
        // A save under way: A2DP the other way round, written to the headset.
        QComboBox* a2dp = window->Outlets().A2DPComboBox;
        if (a2dp->isHidden() || !a2dp->isEnabled()) return;
        a2dp->setCurrentIndex(a2dp->currentIndex() == 0 ? 1 : 0);
        window->A2DPComboBox_SelectionChanged();
        // Closing with the change unsaved asks first, above the configuration window; No keeps it.
        window->window()->activateWindow();
        SaveNextBox(QString::fromStdString(name + "-question"));
        window->window()->close();
        window->MainWindow_SaveEvent();
    });
    scenes.Add([name] {
        const auto window = ConfigViewController::Instance();
        if (!window) return;
        SaveOnScreen(window->window(), QString::fromStdString(name + "-saving"));
        CheckStaysAboveMainWindow(window->window(), QString::fromStdString(name));
        ConfigurationWindow::SetIsForceClose(true);
        window->MainWindow_CloseEvent();
        // The headset is handed back when the save has ended, and comes back from its reset.
        WaitFor([] { return !ConfigViewController::Instance(); });
        WaitFor([] {
            const auto listed = DeviceManager::SharedInstance().ZyrDevices();
            return !listed.empty() && listed.front()->SimpDevice() &&
                   listed.front()->SimpDevice()->CurrentState() == GlobalState::Idle &&
                   !listed.front()->SimpDevice()->Name().empty();
        });
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvane-screenshots FOLDER [--configuration-window NAME]\n");
        return 2;
    }
    // Another run photographs the configuration window alone, in the language of its environment.
    const bool configurationWindowOnly = argc >= 4 && std::string(argv[2]) == "--configuration-window";
    platform::RunLoop::BindMainThread();
    QApplication application(argc, argv);
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    QtMainLoop::Install();
    LoggerObjc::Install();
    BindPlatform();

    AppDelegate::Options options;
    options.exit = [](int) {};
    options.redirectConsoleLog = false;
    CompositionRoot root;
    options.services = root.Starts();
    options.banners = [](const std::string&, const std::string&) {};
    auto delegate = AppDelegate::Create(std::move(options));
    GlobalInfo::SharedInstance().SetAppDelegate(delegate);
    delegate->applicationDidFinishLaunching();
    MainWindowShell mainWindow(delegate);
    root.HandTo(mainWindow.Controller());
    mainWindow.Load();
    QMainWindow* main = delegate->MainWindow();
    main->move(40, 40);
    theMainWindow = main;

    std::vector<std::shared_ptr<WindowController>> keep;
    Scenes scenes;
    if (configurationWindowOnly) {
        scenes.Add([] {
            if (auto splash = SplashScreen::Instance()) splash->CloseTimer_Elapsed();
        });
        AddConfigurationWindowScenes(scenes, argv[3], mainWindow.Controller());
        scenes.Start();
        const int status = QApplication::exec();
        CompositionRoot::Stop(std::chrono::milliseconds(1500));
        GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
        return status;
    }
    scenes.Add([&] {
        auto splash = SplashScreen::Instance();
        if (splash) SaveOnScreen(splash->window(), "splash");
        // The window before the device core has listed a headset.
        if (mainWindow.Controller().Devices().empty()) SaveOnScreen(main, "main-window-empty");
    });
    scenes.Add([&] {
        if (auto splash = SplashScreen::Instance()) splash->CloseTimer_Elapsed();
        // A headset selected: the menu's headset items as the main window enables them.
        delegate->SetEnabledButtons(true);
        delegate->SetEnabledCustomFirmwareOption(true);
        delegate->SetEnabledFirmwareUpdateOption(true);
        delegate->SetFirmwareUpdateCheckOption(GlobalInfo::SharedInstance().FirmwareUpdateCheckOption());
        delegate->SetEnabledBackupOption(true);
        delegate->SetBackupOption(GlobalInfo::SharedInstance().BackupOption());
        delegate->SetDownloadDriverUpdateVisibility(true);
    });
    // The headset of the world, once the device core has listed it, and the firmware message the
    // device core opened for it with the catalogue's connect message.
    std::shared_ptr<SimpleDevice> headset;
    std::shared_ptr<Firmware> messageFirmware;  // the firmware messages', kept for the banner's scene
    bool firmwareMessageSaved = false;
    scenes.Add([&] {
        const auto waitFor = [](const std::function<bool()>& done) { WaitFor(done, 600); };
        DeviceManager& manager = DeviceManager::SharedInstance();
        waitFor([&] { return !manager.ZyrDevices().empty(); });
        const auto listed = manager.ZyrDevices();
        if (listed.empty()) {
            std::fprintf(stderr, "screenshots: no headset was listed; its windows are left out\n");
            return;
        }
        headset = listed.front()->SimpDevice();
        waitFor([&] { return manager.FirmwareMessageController() != nullptr; });
        if (auto window = std::dynamic_pointer_cast<WindowController>(manager.FirmwareMessageController())) {
            WaitFor([] { return false; }, 3);  // painted
            SaveOnScreen(window->window(), "firmware-message");
            CheckStaysAboveMainWindow(window->window(), "firmware-message");
            firmwareMessageSaved = true;
            window->CloseWindow();
        }
    });
    scenes.Add([&] { SaveOnScreen(main, "main-window"); });
    scenes.Add([&] {
        Ui::MainWindow& menu = delegate->Outlets();
        main->menuBar()->setActiveAction(menu.MenuItemOptions->menuAction());
    });
    scenes.Add([&] {
        Ui::MainWindow& menu = delegate->Outlets();
        QMenu* options = menu.MenuItemOptions;
        options->setActiveAction(menu.MenuItemFirmwareUpdateOption->menuAction());
        menu.MenuItemFirmwareUpdateOption->popup(options->mapToGlobal(
            options->actionGeometry(menu.MenuItemFirmwareUpdateOption->menuAction()).topRight()));
    });
    scenes.Add([&] {
        Ui::MainWindow& menu = delegate->Outlets();
        const QRect area = main->frameGeometry()
                               .united(menu.MenuItemOptions->geometry())
                               .united(menu.MenuItemFirmwareUpdateOption->geometry())
                               .adjusted(-8, -8, 8, 8);
        Save(Screen(area), "menu-options");
        menu.MenuItemFirmwareUpdateOption->hide();
        menu.MenuItemOptions->hide();
        main->menuBar()->setActiveAction(menu.MainMenu->menuAction());
    });
    scenes.Add([&] {
        Ui::MainWindow& menu = delegate->Outlets();
        Save(Screen(main->frameGeometry().united(menu.MainMenu->geometry()).adjusted(-8, -8, 8, 8)),
             "menu-application");
        menu.MainMenu->hide();
    });
    scenes.Add([&] { delegate->ShowHelpWindow(); });
    scenes.Add([&] {
        SaveOnScreen(delegate->helpController()->window(), "help");
        CheckStaysAboveMainWindow(delegate->helpController()->window(), "help");
        delegate->helpController()->CloseWindow();
        delegate->ShowAboutWindow();
    });
    scenes.Add([&] {
        SaveOnScreen(delegate->aboutController()->window(), "about");
        CheckStaysAboveMainWindow(delegate->aboutController()->window(), "about");
        delegate->aboutController()->CloseWindow();
        auto update = std::make_shared<ApplicationUpdate>();
        update->VersionString = "105.0.0";
        update->ReleaseNoteDocument = Rtf(
            "{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss DejaVu Sans;}}\\f0\\fs24{\\b What is new in 105.0}\\par"
            "\\pard\\li360\\fi-240\\bullet\\tab Firmware updates resume after the headset was unplugged.\\par"
            "\\bullet\\tab Banners appear as desktop notifications.\\par"
            "\\bullet\\tab The configuration window remembers its place.\\par}");
        auto notice = UpdateNotificationViewController::Create();
        notice->UpdateNotification(
            AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr, update, nullptr),
            true, true);
        keep.push_back(notice);
    });
    scenes.Add([&] {
        SaveOnScreen(keep.back()->window(), "update-notice-application");
        CheckStaysAboveMainWindow(keep.back()->window(), "update-notice-application");
        keep.back()->CloseWindow();
        auto driver = std::make_shared<Driver>();
        driver->Name = "ZyrUSBDriver";
        driver->VersionString = "3.1.0";
        auto notice = UpdateNotificationViewController::Create();
        notice->UpdateNotification(
            AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate, driver, nullptr, nullptr), false,
            false);
        keep.push_back(notice);
    });
    scenes.Add([&] {
        SaveOnScreen(keep.back()->window(), "update-notice-driver");
        CheckStaysAboveMainWindow(keep.back()->window(), "update-notice-driver");
        keep.back()->CloseWindow();
        delegate->Outlets().MenuItemCustomFirmwareAdd->trigger();
    });
    scenes.Add([&] {
        auto controller = CustomFirmwareController::Instance();
        if (!controller) return;
        controller->Outlets().FirmwareKeyField->setText("/media/service/kestrel-52-2.3.key");
        controller->Outlets().FirmwareFild->setText("/media/service/kestrel-52-2.3.fw");
    });
    scenes.Add([&] {
        if (auto controller = CustomFirmwareController::Instance()) {
            SaveOnScreen(controller->window(), "custom-firmware");
            CheckStaysAboveMainWindow(controller->window(), "custom-firmware");
            // Files that are not there: the error box.
            SaveNextBox("custom-firmware-error");
            controller->OkAction();
            controller->CancelAction();
        }
    });
    scenes.Add([&] {
        if (!headset) return;
        auto firmware = std::make_shared<Firmware>();
        firmware->VersionString = "1.3";
        firmware->MessageHelpDocumentConnect = Rtf(
            "{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss DejaVu Sans;}}\\f0\\fs24{\\b Before you update}\\par "
            "Charge the headset to at least half and keep it connected until it restarts by itself.\\par}");
        firmware->NameMessageHelpDocumentConnect = "Kestrel52-1.3.rtf";
        firmware->MessageHelpDocumentAfterUpdate =
            Rtf("{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss DejaVu Sans;}}\\f0\\fs24{\\b Firmware 1.3 is "
                "installed}\\par "
                "Pair the headset with your phone again: the update cleared its pairing list.\\par}");
        firmware->NameMessageHelpDocumentAfterUpdate = "Kestrel52-1.3-after.rtf";
        messageFirmware = firmware;
        auto message = FirmwareMessageViewController::Create();
        auto after = FirmwareMessageAfterUpdateViewController::Create();
        if ((!firmwareMessageSaved && !message->ShowForm(headset, firmware)) ||
            !after->ShowForm(headset, firmware, true))
            std::fprintf(stderr, "screenshots: the firmware messages did not open\n");
        if (auto model = headset->CurrentDeviceModel()) {
            model->DFUHelpDocument =
                Rtf("{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss DejaVu Sans;}}\\f0\\fs24{\\b Put the headset into "
                    "update mode}"
                    "\\par\\pard\\li360\\fi-240 1.\\tab Switch the headset off.\\par "
                    "2.\\tab Hold the call and volume-up buttons together.\\par "
                    "3.\\tab Connect the USB cable while you hold them, until the light flashes red and "
                    "blue.\\par}");
            model->DFUHelpDocumentName = "Kestrel52-dfu.rtf";
        }
        auto prompt = DFUPromptViewController::Create();
        if (!prompt->ShowForm(headset)) std::fprintf(stderr, "screenshots: the DFU prompt did not open\n");
        keep.push_back(message);
        keep.push_back(after);
        keep.push_back(prompt);
    });
    // The three open at one place, the last on top: each is photographed once those above it are gone.
    for (const char* name : {"dfu-prompt", "after-update-message", "firmware-message"}) {
        scenes.Add([&keep, name] {
            // Closed windows stay kept: their controllers live to the end, as the others' do.
            for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
                if (!(*it)->IsWindowVisible()) continue;
                SaveOnScreen((*it)->window(), name);
                CheckStaysAboveMainWindow((*it)->window(), name);
                (*it)->CloseWindow();
                return;
            }
        });
    }
    AddConfigurationWindowScenes(scenes, "configuration-window", mainWindow.Controller());
    scenes.Add([&] {
        QTimer::singleShot(600, [] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                SaveOnScreen(box, "message-box");
                box->close();
            }
        });
        delegate->ExitApp();
    });
    scenes.Add([&] {
        delegate->ShowInAppBanner(GlobalInfo::SharedInstance().ProductName().value_or(""),
                                  "A new firmware version (1.3) is available for Kestrel 52.");
    });
    scenes.Add([&] {
        InAppBanner* banner = delegate->InAppBannerWindow();
        Save(Screen(main->frameGeometry().united(banner->frameGeometry()).adjusted(-8, -8, 8, 8)), "banner");
        banner->hide();
        // A message open over the banner's place at the main window's foot, its OK button there.
        if (!headset || !messageFirmware) return;
        auto message = FirmwareMessageViewController::Create();
        if (!message->ShowForm(headset, messageFirmware)) return;
        const QRect band = banner->frameGeometry();
        QWidget* window = message->window();
        window->move(window->pos() + (band.center() - window->frameGeometry().center()) +
                     QPoint(0, 30 - window->frameGeometry().height() / 2));
        keep.push_back(message);
    });
    scenes.Add([&] {
        delegate->ShowInAppBanner(GlobalInfo::SharedInstance().ProductName().value_or(""),
                                  "A new firmware version (1.3) is available for Kestrel 52.");
    });
    scenes.Add([&] {
        InAppBanner* banner = delegate->InAppBannerWindow();
        if (keep.empty() || !keep.back()->IsWindowVisible()) return;
        QWidget* message = keep.back()->window();
        QRect area = main->frameGeometry().united(message->frameGeometry());
        if (banner->isVisible()) {
            area = area.united(banner->frameGeometry());
            if (banner->frameGeometry().intersects(message->frameGeometry())) {
                std::fprintf(stderr, "screenshots: the banner covers the firmware message\n");
                ++failures;
            }
        }
        Save(Screen(area.adjusted(-8, -8, 8, 8)), "banner-beside-message");
        banner->hide();
        keep.back()->CloseWindow();
    });
    // The main window with the world's two headsets, the first one in the middle of its update.
    scenes.Add([&] {
        ViewController& controller = mainWindow.Controller();
        if (!WaitFor([&] { return controller.Devices().size() >= 2; }, 300)) {
            std::fprintf(stderr, "screenshots: two headsets were not listed; the update is left out\n");
            return;
        }
        controller.SelectRow(0);
        if (!WaitFor([&] { return controller.btnUpdate()->isEnabled(); }, 300)) {
            std::fprintf(stderr, "screenshots: no firmware was offered; the update is left out\n");
            return;
        }
        controller.StartUpdate();
        if (!WaitFor(
                [&] {
                    return controller.progressLevel()->isVisible() &&
                           controller.progressLevel()->value() >= 30;
                },
                1200)) {
            std::fprintf(stderr, "screenshots: the update did not get under way\n");
            ++failures;
        }
        SaveOnScreen(main, "main-window-updating");
    });
    // The same headset back with its new firmware, the completion in the form.
    scenes.Add([&] {
        ViewController& controller = mainWindow.Controller();
        if (!controller.UpdatingDevice()) return;
        if (!WaitFor([&] { return controller.UpdatingDevice() == nullptr; }, 1800)) {
            std::fprintf(stderr, "screenshots: the update did not end\n");
            ++failures;
            return;
        }
        WaitFor([] { return false; }, 5);
        SaveOnScreen(main, "main-window-updated");
    });
    scenes.Start();
    const int status = QApplication::exec();
    CompositionRoot::Stop(std::chrono::milliseconds(1500));
    GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
    return status;
}
