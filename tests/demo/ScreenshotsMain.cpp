// Starts the application as main() does and photographs its windows one after the other into the
// folder named on the command line. Run by scripts/screenshots under Xvfb, not by the tests.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "model/DeviceModel.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionCustomData.h"
#include "model/DeviceSettings.h"
#include "model/Firmware.h"
#include "model/TalvoButton.h"
#include "model/TalvoButtonCustomData.h"
#include "native/CRC.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/LoggerObjc.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/end/ProgramEnd.h"
#include "platform/store/Localization.h"
#include "service/FWServerData.h"
#include "ui/config/ConfigViewController.h"
#include "ui/config/ConfigWindowSupport.h"
#include "ui/dialogs/AboutViewController.h"
#include "ui/dialogs/CustomFirmwareController.h"
#include "ui/dialogs/CustomFirmwareLoader.h"
#include "ui/dialogs/DFUPromptViewController.h"
#include "ui/dialogs/FirmwareMessageAfterUpdateViewController.h"
#include "ui/dialogs/FirmwareMessageViewController.h"
#include "ui/dialogs/HelpViewController.h"
#include "ui/dialogs/SplashScreen.h"
#include "ui/dialogs/UpdateNotificationViewController.h"
#include "ui/main/DeviceTableView.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"
#include "ui_ConfigureWindow.h"
#include "ui_CustomFirmware.h"
#include "ui_MainMenu.h"

namespace {

QString outputFolder;
// What went wrong, a line each: a failure does not stop the scenes after it, and the run ends with the
// whole list.
std::vector<std::string> failures;

void Fail(const QString& name, const std::string& what) {
    const std::string line = name.toStdString() + ": " + what;
    std::fprintf(stderr, "screenshots: failed: %s\n", line.c_str());
    failures.push_back(line);
}

// The run's exit status, after the list of what went wrong.
int Outcome() {
    if (failures.empty()) return 0;
    std::fprintf(stderr, "screenshots: %zu failed:\n", failures.size());
    for (const std::string& line : failures)
        std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
}

// Tenths of a second: how long a loaded machine may take to map, list and paint a window.
constexpr int kPatience = 1200;

// What the main window's placeholder says in the state `kind` names; none for a kind it does not know.
std::optional<QString> PlaceholderWords(const std::string& kind) {
    const std::string product = GlobalInfo::SharedInstance().ProductName().value_or("");
    const auto words = [&](MessageType type, std::vector<std::string> arguments) {
        return QString::fromStdString(Message::Format(Language::Instance().GetMessage(type).Main, arguments));
    };
    if (kind == "config-set-aside")
        return words(MessageType::ConfigFileSetAside,
                     {product, GlobalInfo::SharedInstance().ConfigKeptAside().value_or("")});
    if (kind == "not-trusted") return words(MessageType::ServiceNotTrusted, {product});
    if (kind == "sent-elsewhere") return words(MessageType::ServiceSentElsewhere, {product});
    if (kind == "identifying") return words(MessageType::IdentifyingHeadset, {product});
    return std::nullopt;
}

// A custom-firmware package for a Kestrel 52 whose image is made for another device (1234:beef), in a
// folder that lasts as long as the program: its key file and its data file.
std::pair<QString, QString> WritePackageForAnotherDevice() {
    static QTemporaryDir folder;
    std::vector<std::uint8_t> image(1024);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The DFU file suffix: bcdDevice, idProduct, idVendor, bcdDFU, "UFD", bLength, then its CRC.
    const std::uint8_t suffix[] = {0xFF, 0xFF, 0xEF, 0xBE, 0x34, 0x12, 0x10, 0x01, 'U', 'F', 'D', 16};
    image.insert(image.end(), std::begin(suffix), std::end(suffix));
    const std::uint32_t crc = CRC::Compute(image);
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<std::uint8_t>(crc >> shift));
    std::string json = R"({"DeviceName": "Kestrel 52", "DFUFile": [)";
    for (std::size_t i = 0; i < image.size(); ++i)
        json += (i == 0 ? "" : ",") + std::to_string(image[i]);
    json += "]}";
    const std::string dataKey = "k3Yd4t4!";
    const auto write = [&](const QString& name, const std::string& text, const std::string& key) {
        const auto keyBytes = CustomFirmwareLoader::KeyBytes(key);
        const auto cipher =
            keyBytes ? CustomFirmwareLoader::Encrypt(text, *keyBytes, *keyBytes) : std::nullopt;
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(cipher.value_or("")));
        const QString path = folder.filePath(name);
        std::ofstream(path.toStdString(), std::ios::binary).write(bytes.data(), bytes.size());
        return path;
    };
    return {write("kestrel-52-other.key", dataKey, CustomFirmwareLoader::PackageKey()),
            write("kestrel-52-other.fw", json, dataKey)};
}

void Save(const QPixmap& picture, const QString& name) {
    const QString path = QDir(outputFolder).filePath(name + ".png");
    if (picture.isNull() || !picture.save(path)) {
        Fail(name, "could not write " + path.toStdString());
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

// Menus, tool tips and the banner are placed by the program itself: no window manager lists or
// frames them, and they lie above every window it does.
bool IsManaged(const QWidget* window) {
    const Qt::WindowType type = window->windowType();
    return type != Qt::Popup && type != Qt::ToolTip;
}

// The frame the window manager put around a window it manages, as it says (_NET_FRAME_EXTENTS);
// none before it has framed the window.
std::optional<QMargins> FrameExtents(WId window) {
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(window), "_NET_FRAME_EXTENTS"});
    if (!xprop.waitForFinished(5000) || xprop.exitCode() != 0) return std::nullopt;
    const QString text = QString::fromLocal8Bit(xprop.readAllStandardOutput());
    const QRegularExpressionMatch match =
        QRegularExpression(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))").match(text);
    if (!match.hasMatch()) return std::nullopt;
    // left, right, top, bottom
    return QMargins(match.captured(1).toInt(), match.captured(3).toInt(), match.captured(2).toInt(),
                    match.captured(4).toInt());
}

// A window with its frame and title bar, on the screen.
QRect FrameOf(QWidget* window) {
    if (!IsManaged(window)) return window->geometry();
    const std::optional<QMargins> frame = FrameExtents(window->winId());
    return frame ? window->geometry().marginsAdded(*frame) : window->frameGeometry();
}

// What the window system says of a window, for the line of a failure: its map state (xwininfo), and
// where the window manager stacks it against the main window.
std::string WindowSystemSays(QWidget* window) {
    std::string said = "map state ";
    QProcess xwininfo;
    xwininfo.start("xwininfo", {"-id", QString::number(window->winId())});
    const QRegularExpressionMatch state =
        QRegularExpression(R"(Map State: (\w+))")
            .match(xwininfo.waitForFinished(5000) ? QString::fromLocal8Bit(xwininfo.readAllStandardOutput())
                                                  : QString());
    said += state.hasMatch() ? state.captured(1).toStdString() : "unknown";
    const std::vector<WId> stacking = RootWindows("_NET_CLIENT_LIST_STACKING");
    const auto at = std::find(stacking.begin(), stacking.end(), window->winId());
    const auto main = theMainWindow == nullptr
                          ? stacking.end()
                          : std::find(stacking.begin(), stacking.end(), theMainWindow->internalWinId());
    if (at == stacking.end())
        said += ", not in the window manager's stacking";
    else if (main != stacking.end() && window != theMainWindow)
        said += at < main ? ", stacked below the main window" : ", stacked above the main window";
    return said;
}

// Waits until the window is on the screen as the user meets it: shown, and, unless the program places
// it itself, listed and framed by the window manager. A window is listed some time after it is shown,
// later the more the machine has to do. A window that does not get there fails the run once, with the
// step it stopped at; asked again, it is not waited for again.
bool WaitUntilManaged(QWidget* window, const QString& name) {
    static std::vector<const QWidget*> failed;
    if (std::find(failed.begin(), failed.end(), window) != failed.end()) return false;
    std::string missing;
    const bool shown = WaitFor(
        [window, &missing] {
            const QWindow* handle = window->windowHandle();
            if (!window->isVisible() || handle == nullptr) {
                missing = "the window is not shown";
            } else if (!handle->isExposed()) {
                missing = "the window is shown, but the window system has not put it on the screen";
            } else if (IsManaged(window)) {
                const std::vector<WId> listed = RootWindows("_NET_CLIENT_LIST");
                if (std::find(listed.begin(), listed.end(), window->winId()) == listed.end())
                    missing = "the window is on the screen, but the window manager does not list it";
                else if (!FrameExtents(window->winId()))
                    missing = "the window manager lists the window, but has not framed it";
                else
                    missing.clear();
            } else {
                missing.clear();
            }
            return missing.empty();
        },
        kPatience);
    if (!shown) {
        Fail(name, missing + " (" + WindowSystemSays(window) + ")");
        failed.push_back(window);
    }
    return shown;
}

// The part of a window that no other window of the program lies above, as the window manager stacks
// them (the bottom first); the windows the program places itself lie above all it manages.
QRegion Uncovered(QWidget* window) {
    QRegion region(window->geometry());
    const std::vector<WId> stacking = RootWindows("_NET_CLIENT_LIST_STACKING");
    const auto at = [&stacking](WId id) { return std::find(stacking.begin(), stacking.end(), id); };
    for (QWidget* other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible() || other->internalWinId() == 0) continue;
        bool above = !IsManaged(other);
        if (IsManaged(other) && IsManaged(window)) {
            const auto otherAt = at(other->internalWinId());
            above = otherAt != stacking.end() && otherAt > at(window->winId());
        }
        if (above) region -= FrameOf(other);
    }
    return region;
}

// A channel may differ this much between the screen and the window's own painting (the same pixels,
// drawn twice); and this share of a window's pixels may differ (a caret that blinks, a bar that moves
// on), of all of them and of those it draws on its background (text, lines, pictures). A frame whose
// contents were never painted shows what lay below it: most of what the window draws is not there,
// even where the window below has the same background.
constexpr int kChannelFuzz = 48;
constexpr double kMostUnlike = 0.02;

bool Differ(QRgb one, QRgb other) {
    return std::abs(qRed(one) - qRed(other)) > kChannelFuzz ||
           std::abs(qGreen(one) - qGreen(other)) > kChannelFuzz ||
           std::abs(qBlue(one) - qBlue(other)) > kChannelFuzz;
}

// How much of a window the screen shows otherwise than the window paints itself (QWidget::grab): the
// share of its uncovered pixels, and of those it draws on its background (its commonest colour); each
// 1 when there are none of them on the screen.
struct Unlikeness {
    double pixels = 1;
    double drawn = 1;
    bool Alike() const { return pixels <= kMostUnlike && drawn <= kMostUnlike; }
};

Unlikeness Unlike(QWidget* window, const QImage& screen, const QPoint& screenAt) {
    const QImage own = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QRegion uncovered = Uncovered(window)
                                  .intersected(QRect(screenAt, screen.size()))
                                  .translated(-window->geometry().topLeft());
    std::map<QRgb, long> colours;
    for (int y = 0; y < own.height(); ++y) {
        for (int x = 0; x < own.width(); ++x)
            ++colours[own.pixel(x, y)];
    }
    const auto commonest =
        std::max_element(colours.begin(), colours.end(),
                         [](const auto& one, const auto& other) { return one.second < other.second; });
    const QRgb background = commonest == colours.end() ? 0 : commonest->first;
    long compared = 0;
    long differ = 0;
    long drawn = 0;
    long drawnDiffer = 0;
    const QPoint ownToScreen = window->geometry().topLeft() - screenAt;
    for (const QRect& part : uncovered) {
        for (int y = part.top(); y <= part.bottom(); ++y) {
            for (int x = part.left(); x <= part.right(); ++x) {
                if (!own.valid(x, y)) continue;
                const QRgb painted = own.pixel(x, y);
                if (qAlpha(painted) < 255) continue;  // see-through corners show what lies below
                const bool differs = Differ(painted, screen.pixel(QPoint(x, y) + ownToScreen));
                ++compared;
                differ += differs ? 1 : 0;
                if (Differ(painted, background)) {
                    ++drawn;
                    drawnDiffer += differs ? 1 : 0;
                }
            }
        }
    }
    const auto share = [](long part, long whole) {
        return whole == 0 ? 1.0 : static_cast<double>(part) / static_cast<double>(whole);
    };
    return {share(differ, compared), drawn == 0 ? share(differ, compared) : share(drawnDiffer, drawn)};
}

// A window as the run's lines name it: its object name (or class) and its title.
QString NameOf(const QWidget* window) {
    if (window == theMainWindow) return "the main window";
    QString name = window->objectName().isEmpty() ? window->metaObject()->className() : window->objectName();
    if (!window->windowTitle().isEmpty()) name += " \"" + window->windowTitle() + "\"";
    return name;
}

// Photographs `area` once each of `shown` appears there as it paints itself; a window that is not
// painted yet is waited for (`patience` tenths of a second). One the screen still shows otherwise at the
// end of the wait (an empty frame, the window below it showing through) fails the run; its picture is
// kept to look at.
void SaveShowing(const QRect& area, const QString& name, const std::vector<QWidget*>& shown,
                 int patience = kPatience) {
    const QRect taken = area.intersected(QGuiApplication::primaryScreen()->geometry());
    QPixmap picture;
    std::vector<Unlikeness> unlike(shown.size());
    WaitFor(
        [&] {
            picture = Screen(taken);
            const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
            bool alike = true;
            for (std::size_t i = 0; i < shown.size(); ++i) {
                unlike[i] = shown[i]->isVisible() ? Unlike(shown[i], image, taken.topLeft()) : Unlikeness{};
                alike = alike && unlike[i].Alike();
            }
            return alike;
        },
        patience);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const QString window = NameOf(shown[i]);
        const QString figures = QString("%1 % of its pixels differ, %2 % of those it draws")
                                    .arg(unlike[i].pixels * 100, 0, 'f', 2)
                                    .arg(unlike[i].drawn * 100, 0, 'f', 2);
        if (!shown[i]->isVisible()) {
            Fail(name, window.toStdString() + " is not open");
        } else if (!unlike[i].Alike()) {
            Fail(name, QString("the screen does not show what %1 paints (an empty frame, or what lies below "
                               "it): %2")
                           .arg(window, figures)
                           .toStdString());
        } else {
            std::printf("screenshots: %s: %s shows what it paints (%s)\n", qPrintable(name),
                        qPrintable(window), qPrintable(figures));
        }
    }
    Save(picture, name);
}

// A window as the user meets it: with the window manager's frame and title, where it opened, beside
// the main window it belongs to.
void SaveOnScreen(QWidget* window, const QString& name) {
    // One that never got there is photographed as it is, without a second long wait.
    const bool managed = WaitUntilManaged(window, name);
    QRect area = FrameOf(window);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    std::printf("screenshots: %s: frame %dx%d at (%d,%d)%s\n", qPrintable(name), area.width(), area.height(),
                area.x(), area.y(), screen.contains(area) ? "" : ", not wholly on screen");
    if (!screen.contains(area)) Fail(name, "the window is not wholly on the screen");
    if (theMainWindow != nullptr && theMainWindow->isVisible() && window != theMainWindow)
        area = area.united(FrameOf(theMainWindow));
    SaveShowing(area.adjusted(-8, -8, 8, 8), name, {window}, managed ? kPatience : 0);
}

// Calls `then` with the modal window that opens next, once it is there; fails the run when none does.
void WhenModalOpens(const QString& name, std::function<void(QWidget*)> then) {
    auto* poll = new QTimer;
    poll->setInterval(100);
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, waited, name, then = std::move(then)] {
        QWidget* box = QApplication::activeModalWidget();
        if (box == nullptr && ++*waited < kPatience) return;
        // Stopped before `then` serves the events: it must not come again meanwhile.
        poll->stop();
        poll->deleteLater();
        if (box == nullptr)
            Fail(name, "no message box opened");
        else
            then(box);
    });
    poll->start();
}

// Photographs the next box that opens, then answers it with its last button (No, or its only one).
void SaveNextBox(const QString& name) {
    WhenModalOpens(name, [name](QWidget* opened) {
        auto* box = qobject_cast<QMessageBox*>(opened);
        if (box == nullptr) {
            Fail(name, "the window that opened is not a message box");
            return;
        }
        SaveOnScreen(box, name);
        if (box->buttons().isEmpty())
            box->close();
        else
            box->buttons().back()->click();
    });
}

ByteData Rtf(const char* text) {
    const std::string rtf = text;
    return ByteData(Bytes(rtf.begin(), rtf.end()));
}

// A point of the main window a click raises it at and does nothing else: its title bar, or a place
// of its contents without a control, not under another window of ours.
std::optional<QPoint> FreePointOnMainWindow() {
    const QRect frame = FrameOf(theMainWindow);
    const QRect client = theMainWindow->geometry();
    std::vector<QRect> others;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != theMainWindow && window->isVisible()) others.push_back(FrameOf(window));
    }
    const auto underAnother = [&others](const QPoint& point) {
        return std::any_of(others.begin(), others.end(),
                           [&point](const QRect& other) { return other.contains(point); });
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
    // Both must be the window manager's before a click can tell anything.
    if (!WaitUntilManaged(window, name) || !WaitUntilManaged(theMainWindow, name)) return;
    const std::optional<QPoint> point = FreePointOnMainWindow();
    if (!point) {
        Fail(name, "no free place of the main window to click");
        return;
    }
    const WId main = theMainWindow->winId();
    const WId above = window->winId();
    if (QProcess::execute("xdotool", {"mousemove", QString::number(point->x()), QString::number(point->y()),
                                      "click", "1"}) != 0) {
        Fail(name, "xdotool could not click the main window");
        return;
    }
    // The window manager focuses and raises the clicked window in one go: once the main window is
    // the active one, the stacking shows what the click did.
    if (!WaitFor([main] { return RootWindows("_NET_ACTIVE_WINDOW") == std::vector<WId>{main}; }, kPatience)) {
        Fail(name, "the main window did not become the active one when it was clicked");
        return;
    }
    const std::vector<WId> stacking = RootWindows("_NET_CLIENT_LIST_STACKING");
    const auto mainAt = std::find(stacking.begin(), stacking.end(), main);
    const auto windowAt = std::find(stacking.begin(), stacking.end(), above);
    if (mainAt == stacking.end() || windowAt == stacking.end()) {
        Fail(name, "the window manager's stacking leaves out the window or the main window");
    } else if (windowAt < mainAt) {
        Fail(name, "falls behind the main window when the main window is clicked");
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
            QCoreApplication::exit(0);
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

// The configuration window of the world's headset, opened by the main window's Configure command.
void AddConfigurationWindowScenes(Scenes& scenes, const std::string& name, ViewController& controller) {
    scenes.Add([&controller, name] {
        if (!WaitFor([&] { return !controller.Devices().empty(); }, kPatience)) {
            Fail(QString::fromStdString(name), "no headset was listed, so no configuration window opened");
            return;
        }
        controller.tableView()->selectRow(0);
        controller.ConfigureButtonCommand();
    });
    scenes.Add([name] {
        const auto window = ConfigViewController::Instance();
        if (!window) return Fail(QString::fromStdString(name), "the configuration window did not open");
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
        if (!window) return Fail(QString::fromStdString(name + "-saving"), "the configuration window closed");
        SaveOnScreen(window->window(), QString::fromStdString(name + "-saving"));
        CheckStaysAboveMainWindow(window->window(), QString::fromStdString(name));
        ConfigurationWindow::SetIsForceClose(true);
        window->MainWindow_CloseEvent();
        // The headset is handed back when the save has ended, and comes back from its reset.
        const bool back = WaitFor([] { return !ConfigViewController::Instance(); }, kPatience) &&
                          WaitFor(
                              [] {
                                  const auto listed = DeviceManager::SharedInstance().ZyrDevices();
                                  return !listed.empty() && listed.front()->SimpDevice() &&
                                         listed.front()->SimpDevice()->CurrentState() == GlobalState::Idle &&
                                         !listed.front()->SimpDevice()->Name().empty();
                              },
                              kPatience);
        if (!back) Fail(QString::fromStdString(name), "the headset did not come back from its save");
    });
    // Opened once more, as it stands after a restart back to HID mode that the headset refused: only
    // Close is offered. Then the box that tells of a headset that never came back from that restart.
    scenes.Add([&controller] {
        controller.tableView()->selectRow(0);
        controller.ConfigureButtonCommand();
    });
    scenes.Add([name] {
        const auto window = ConfigViewController::Instance();
        if (!window)
            return Fail(QString::fromStdString(name + "-restart-refused"), "the window did not open");
        window->SetDeviceState(GlobalState::Idle);
    });
    scenes.Add([name] {
        const auto window = ConfigViewController::Instance();
        if (!window) return Fail(QString::fromStdString(name + "-restart-refused"), "the window closed");
        SaveOnScreen(window->window(), QString::fromStdString(name + "-restart-refused"));
        const auto headset = window->CurrentHeadset();
        // The window goes first, then the box says why, over the main window.
        ConfigurationWindow::SetIsForceClose(true);
        window->MainWindow_CloseEvent();
        if (!WaitFor([] { return !ConfigViewController::Instance(); }, kPatience))
            return Fail(QString::fromStdString(name + "-restart-refused"), "the window did not close");
        SaveNextBox(QString::fromStdString(name + "-no-return"));
        GlobalInfo::SharedInstance().ShowMessageBox(
            Message::Format(platform::store::LocalizedString("HidModeNoReturnTitle", "ConfigureWindow"),
                            {headset ? headset->Name() : std::string()}),
            platform::store::LocalizedString("HidModeNoReturnMain", "ConfigureWindow"),
            std::vector<std::string>{Language::Instance().GetMessage(MessageType::Yes).Main});
    });
    // The other boxes the window leaves behind as it goes, over the main window, each as the window
    // words it: the restart back that the headset refused, the headset unplugged while it restarted,
    // and the headset unplugged while the window was open.
    const auto box =
        [name](const std::string& suffix,
               std::function<std::pair<std::string, std::string>(const std::string& headsetName)> texts) {
            return [name, suffix, texts] {
                const auto listed = DeviceManager::SharedInstance().ZyrDevices();
                const auto headset = listed.empty() ? nullptr : listed.front()->SimpDevice();
                const auto [title, main] = texts(headset ? headset->Name() : std::string());
                SaveNextBox(QString::fromStdString(name + suffix));
                GlobalInfo::SharedInstance().ShowMessageBox(
                    title, main,
                    std::vector<std::string>{Language::Instance().GetMessage(MessageType::Yes).Main});
            };
        };
    const auto windowText = [](const char* key) {
        return configwindow::WindowText(key, QString()).toStdString();
    };
    scenes.Add(box("-restart-refused-box", [](const std::string& headsetName) {
        const MessageType type = MessageType::UnableToResetTheDeviceAfterConfiguration;
        return std::pair{configwindow::TitleText(
                             type, {GlobalInfo::SharedInstance().ProductName().value_or(""), headsetName}),
                         configwindow::MainText(type)};
    }));
    scenes.Add(box("-restart-unplugged", [windowText](const std::string& headsetName) {
        return std::pair{Message::Format(windowText("HidModeUnpluggedTitle"), {headsetName}),
                         windowText("HidModeUnpluggedMain")};
    }));
    scenes.Add(box("-unplugged", [windowText](const std::string& headsetName) {
        return std::pair{Message::Format(windowText("UnpluggedTitle"), {headsetName}),
                         windowText("HidModeUnpluggedMain")};
    }));
}

// Answers the next box that opens with its first button (Yes).
void AnswerNextBoxYes(const QString& name) {
    WhenModalOpens(name, [name](QWidget* opened) {
        auto* box = qobject_cast<QMessageBox*>(opened);
        if (box == nullptr || box->buttons().isEmpty()) return Fail(name, "no question opened");
        box->buttons().front()->click();
    });
}

// Whether the configuration window shows that it waits for its headset: locked, the prompt line saying so.
bool ShowsItWaits(ConfigViewController& window) {
    const auto& ui = window.Outlets();
    const auto headset = window.CurrentHeadset();
    const std::string words =
        Message::Format(configwindow::WindowText("WaitingForHeadset", QString()).toStdString(),
                        {headset ? headset->Name() : std::string()});
    return ui.ConfigurationPrompt->isVisible() && ui.ConfigurationPrompt->text().toStdString() == words &&
           ui.ConfigProgressIndicator->isHidden() && !ui.SaveButton->isEnabled() &&
           !ui.CloseButton->isEnabled() && !ui.DefaultButton->isEnabled() &&
           !ui.ClearPairingMemoryButton->isEnabled();
}

// A Save, then a Clear pairing memory, each given while the headset is away from its port and back, its
// return still being settled: the window locked while it waits, saying that it waits for the headset, then
// the command done on the headset. The embedded world unplugs and plugs the headset when asked through the
// named pipe `replug`; the listener's settling of the port is kept open meanwhile, as a busy bus keeps it,
// so that the photograph finds the command waiting.
void AddWaitingSaveScenes(Scenes& scenes, const std::string& name, ViewController& controller,
                          const std::string& replug) {
    const QString title = QString::fromStdString(name);
    // Extends the listener's settling of the headset's port while it holds, as a further event there would.
    auto hold = std::make_shared<QTimer>();
    hold->setInterval(200);
    const auto ask = [replug, title](const char* step, const char* done) {
        std::error_code ignored;
        std::filesystem::remove(replug + done, ignored);
        std::ofstream(replug) << step << "\n";
        if (!WaitFor([&] { return std::filesystem::exists(replug + done); }, kPatience)) {
            Fail(title, std::string("the embedded world did not say the headset was ") + (done + 1));
            return false;
        }
        return true;
    };
    scenes.Add([&controller, title] {
        if (!WaitFor([&] { return !controller.Devices().empty(); }, kPatience))
            return Fail(title, "no headset was listed, so no configuration window opened");
        controller.tableView()->selectRow(0);
        controller.ConfigureButtonCommand();
    });
    scenes.Add([title, hold, ask] {
        const auto window = ConfigViewController::Instance();
        if (!window) return Fail(title, "the configuration window did not open");
        const auto entry = window->CurrentDevice();
        const auto location = entry->SimpDevice()->LocationId().value_or(0);
        QComboBox* a2dp = window->Outlets().A2DPComboBox;
        if (a2dp->isHidden() || !a2dp->isEnabled()) return Fail(title, "the window offers no A2DP choice");
        a2dp->setCurrentIndex(a2dp->currentIndex() == 0 ? 1 : 0);
        window->A2DPComboBox_SelectionChanged();
        QObject::connect(hold.get(), &QTimer::timeout, [location] {
            std::lock_guard guard(DeviceManager_objc::ListenerLock());
            const auto record =
                DeviceManager_objc::FindDevicePropertiesByLocationId(static_cast<std::int32_t>(location));
            const auto deadline = record ? record->HandleDeviceTimerDeadline() : std::nullopt;
            if (deadline && *deadline - platform::Now() < std::chrono::seconds(1))
                record->ContinueHandleDeviceTimer();
        });
        if (!ask("unplug", ".unplugged")) return;
        if (!WaitFor([&] { return DeviceManager::SharedInstance().IsRemovalKnown(entry); }, kPatience))
            return Fail(title, "the application did not see the headset leave");
        hold->start();
        if (!ask("plug", ".plugged")) return;
        window->Outlets().SaveButton->click();
    });
    scenes.Add([title, hold] {
        const auto window = ConfigViewController::Instance();
        if (!window) return Fail(title, "the configuration window closed");
        const auto& ui = window->Outlets();
        if (!WaitFor([&] { return ShowsItWaits(*window); }, kPatience))
            Fail(title, "the waiting Save does not show: the window is not locked saying that it waits");
        SaveOnScreen(window->window(), title);
        hold->stop();
        const std::string saved =
            Language::Instance().GetMessage(MessageType::DeviceConfigurationSuccess).Main;
        if (!WaitFor([&] { return ui.ConfigurationPrompt->text().toStdString() == saved; }, kPatience))
            Fail(title, "the Save did not write to the headset back at its port");
    });
    // Clear pairing memory, answered Yes as the headset is away and back: it waits the same way.
    const QString clearTitle = QString::fromStdString(name + "-clear");
    scenes.Add([clearTitle, hold, ask] {
        const auto window = ConfigViewController::Instance();
        if (!window) return Fail(clearTitle, "the configuration window closed");
        const auto entry = window->CurrentDevice();
        QPushButton* clear = window->Outlets().ClearPairingMemoryButton;
        if (!WaitFor([&] { return clear->isVisible() && clear->isEnabled(); }, kPatience))
            return Fail(clearTitle, "the window offers no Clear pairing memory");
        if (!ask("unplug", ".unplugged")) return;
        if (!WaitFor([&] { return DeviceManager::SharedInstance().IsRemovalKnown(entry); }, kPatience))
            return Fail(clearTitle, "the application did not see the headset leave");
        hold->start();
        if (!ask("plug", ".plugged")) return;
        AnswerNextBoxYes(clearTitle);
        clear->click();
    });
    scenes.Add([clearTitle, hold] {
        const auto window = ConfigViewController::Instance();
        if (!window) return Fail(clearTitle, "the configuration window closed");
        const auto& ui = window->Outlets();
        if (!WaitFor([&] { return ShowsItWaits(*window); }, kPatience))
            Fail(clearTitle,
                 "the waiting Clear does not show: the window is not locked saying that it waits");
        SaveOnScreen(window->window(), clearTitle);
        hold->stop();
        const std::string cleared =
            Language::Instance().GetMessage(MessageType::ClearPairingTableSuccess).Main;
        if (!WaitFor([&] { return ui.ConfigurationPrompt->text().toStdString() == cleared; }, kPatience))
            Fail(clearTitle, "the pairing memory of the headset back at its port was not cleared");
        ConfigurationWindow::SetIsForceClose(true);
        window->MainWindow_CloseEvent();
    });
}

// The application's end, as corvane-updater ends, with the run's failures in its status; the presenters
// go once nothing runs that may ask them. An end that runs out of time is a failure too.
int End(int status) {
    platform::EndSteps steps = CompositionRoot::EndSteps();
    steps.last.push_back({"the windows", [](std::chrono::milliseconds) {
                              GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
                              return true;
                          }});
    steps.statusWhenCut = 1;
    return platform::EndProgram(std::max(status, Outcome()), platform::EndBudget(CompositionRoot::kEndBudget),
                                steps);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: corvane-screenshots FOLDER [--configuration-window NAME | "
            "--unreachable-service NAME | --waiting-save NAME REPLUG_PIPE | --placeholder NAME KIND]\n");
        return 2;
    }
    // Another run photographs the configuration window alone, in the language of its environment; another
    // its Save as it waits for the headset, unplugged and plugged again through the embedded world's pipe.
    const bool configurationWindowOnly = argc >= 4 && std::string(argv[2]) == "--configuration-window";
    // Another, in a world whose service cannot be reached, the main window once its first read failed.
    const bool unreachableServiceOnly = argc >= 4 && std::string(argv[2]) == "--unreachable-service";
    const bool waitingSaveOnly = argc >= 5 && std::string(argv[2]) == "--waiting-save";
    // Another, the main window once its placeholder says what KIND names (PlaceholderWords).
    const bool placeholderOnly = argc >= 5 && std::string(argv[2]) == "--placeholder";
    // A line at a time, in order with the failures on standard error, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
    if (configurationWindowOnly || waitingSaveOnly) {
        scenes.Add([] {
            if (auto splash = SplashScreen::Instance()) splash->CloseTimer_Elapsed();
        });
        if (waitingSaveOnly) {
            AddWaitingSaveScenes(scenes, argv[3], mainWindow.Controller(), argv[4]);
        } else {
            AddConfigurationWindowScenes(scenes, argv[3], mainWindow.Controller());
        }
        scenes.Start();
        return End(QApplication::exec());
    }
    if (placeholderOnly) {
        scenes.Add([] {
            if (auto splash = SplashScreen::Instance()) splash->CloseTimer_Elapsed();
        });
        scenes.Add([&, name = QString::fromLocal8Bit(argv[3]), kind = std::string(argv[4])] {
            const QLabel* placeholder = mainWindow.Controller().lbNoDevice();
            const auto words = PlaceholderWords(kind);
            if (!words) return Fail(name, "no placeholder of the kind " + kind);
            if (!WaitFor([&] { return placeholder->isVisible() && placeholder->text() == *words; },
                         kPatience)) {
                Fail(name, "the main window's placeholder did not say: " + words->toStdString() +
                               " (it says: " + placeholder->text().toStdString() + ")");
                return;
            }
            SaveOnScreen(main, name);
        });
        scenes.Start();
        return End(QApplication::exec());
    }
    if (unreachableServiceOnly) {
        scenes.Add([] {
            if (auto splash = SplashScreen::Instance()) splash->CloseTimer_Elapsed();
        });
        scenes.Add([&, name = QString::fromLocal8Bit(argv[3])] {
            const QLabel* placeholder = mainWindow.Controller().lbNoDevice();
            const QString unreachable = QString::fromStdString(
                Message::Format(Language::Instance().GetMessage(MessageType::NoInternetConnection).Main,
                                {GlobalInfo::SharedInstance().ProductName().value_or("")}));
            if (!WaitFor([&] { return placeholder->text().startsWith(unreachable); }, kPatience)) {
                Fail(name, "the main window did not say that the service cannot be reached");
                return;
            }
            SaveOnScreen(main, name);
        });
        scenes.Start();
        return End(QApplication::exec());
    }
    // The splash, as the start left it: its close timer and the device core's work reach the windows
    // through the main run loop, which no event loop serves until the photographs are taken, however
    // long a loaded machine takes to put the windows on the screen.
    QtMainLoop::Uninstall();
    if (const auto splash = SplashScreen::Instance())
        SaveOnScreen(splash->window(), "splash");
    else
        Fail("splash", "the start did not show the splash");
    // The window before the device core has listed a headset.
    if (mainWindow.Controller().Devices().empty()) SaveOnScreen(main, "main-window-empty");
    QtMainLoop::Install();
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
        DeviceManager& manager = DeviceManager::SharedInstance();
        if (!WaitFor([&] { return !manager.ZyrDevices().empty(); }, kPatience)) {
            Fail("firmware-message", "no headset was listed, so the windows of a headset are left out");
            return;
        }
        headset = manager.ZyrDevices().front()->SimpDevice();
        // Opened by the device core when the catalogue has a connect message; else opened below.
        WaitFor([&] { return manager.FirmwareMessageController() != nullptr; }, 600);
        if (auto window = std::dynamic_pointer_cast<WindowController>(manager.FirmwareMessageController())) {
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
        const QRect area = FrameOf(main)
                               .united(menu.MenuItemOptions->geometry())
                               .united(menu.MenuItemFirmwareUpdateOption->geometry())
                               .adjusted(-8, -8, 8, 8);
        SaveShowing(area, "menu-options", {main, menu.MenuItemOptions, menu.MenuItemFirmwareUpdateOption});
        menu.MenuItemFirmwareUpdateOption->hide();
        menu.MenuItemOptions->hide();
        main->menuBar()->setActiveAction(menu.MainMenu->menuAction());
    });
    scenes.Add([&] {
        Ui::MainWindow& menu = delegate->Outlets();
        SaveShowing(FrameOf(main).united(menu.MainMenu->geometry()).adjusted(-8, -8, 8, 8),
                    "menu-application", {main, menu.MainMenu});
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
        const auto controller = CustomFirmwareController::Instance();
        if (!controller) return Fail("custom-firmware", "the custom firmware window did not open");
        SaveOnScreen(controller->window(), "custom-firmware");
        CheckStaysAboveMainWindow(controller->window(), "custom-firmware");
        // Files that are not there: the error box.
        SaveNextBox("custom-firmware-error");
        controller->OkAction();
        controller->CancelAction();
        delegate->Outlets().MenuItemCustomFirmwareAdd->trigger();
    });
    scenes.Add([&] {
        // A package whose image is made for another device: refused as it loads, saying so.
        const auto controller = CustomFirmwareController::Instance();
        if (!controller)
            return Fail("custom-firmware-other-device", "the custom firmware window did not open");
        const auto [key, data] = WritePackageForAnotherDevice();
        controller->Outlets().FirmwareKeyField->setText(key);
        controller->Outlets().FirmwareFild->setText(data);
        SaveNextBox("custom-firmware-other-device");
        controller->OkAction();
        controller->CancelAction();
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
            Fail("after-update-message", "the firmware messages did not open");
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
        if (!prompt->ShowForm(headset)) Fail("dfu-prompt", "the DFU prompt did not open");
        keep.push_back(message);
        keep.push_back(after);
        keep.push_back(prompt);
    });
    // The three open at one place, the last on top: each is photographed once those above it are gone.
    // The firmware message opens here only when the device core did not open it above.
    for (const char* name : {"dfu-prompt", "after-update-message", "firmware-message"}) {
        scenes.Add([&keep, &firmwareMessageSaved, name] {
            if (std::string(name) == "firmware-message" && firmwareMessageSaved) return;
            // Closed windows stay kept: their controllers live to the end, as the others' do.
            for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
                if (!(*it)->IsWindowVisible()) continue;
                SaveOnScreen((*it)->window(), name);
                CheckStaysAboveMainWindow((*it)->window(), name);
                (*it)->CloseWindow();
                return;
            }
            Fail(name, "the window is not open");
        });
    }
    AddConfigurationWindowScenes(scenes, "configuration-window", mainWindow.Controller());
    scenes.Add([&] {
        // The question before the application quits; closed, it keeps the application running.
        WhenModalOpens("message-box", [](QWidget* box) {
            SaveOnScreen(box, "message-box");
            box->close();
        });
        delegate->ExitApp();
    });
    scenes.Add([] {
        // Update's question for a headset known by its port alone, of ids several models share; No the
        // default.
        WhenModalOpens("update-question-model-untold", [](QWidget* box) {
            SaveOnScreen(box, "update-question-model-untold");
            box->close();
        });
        const auto& question = Language::Instance().GetMessage(MessageType::DFUQuestionModelUntold);
        mainwindow::AskYesNoDefaultNo(Message::Format(question.Title, {"Kestrel 52"}),
                                      Message::Format(question.Main, {"Kestrel 52", "1.3", "1.2", "1-2"}));
    });
    scenes.Add([] {
        // The same for a headset at another port than the one where its update was cut short: both named.
        WhenModalOpens("update-question-other-port", [](QWidget* box) {
            SaveOnScreen(box, "update-question-other-port");
            box->close();
        });
        const auto& question = Language::Instance().GetMessage(MessageType::DFUQuestionModelUntoldElsewhere);
        mainwindow::AskYesNoDefaultNo(
            Message::Format(question.Title, {"Kestrel 52"}),
            Message::Format(question.Main, {"Kestrel 52", "1.3", "1.2", "1-2", "1-3"}));
    });
    scenes.Add([&] {
        // An update refused because another application updates the headset.
        SaveNextBox("update-refused-elsewhere");
        mainwindow::ShowNotice(
            mainwindow::TitleText(MessageType::UpdatedElsewhere, headset ? headset->Name() : ""),
            mainwindow::MainText(MessageType::UpdatedElsewhere));
    });
    scenes.Add([&] {
        // An update refused because its record cannot be kept: the disk is full.
        SaveNextBox("update-refused-disk-full");
        mainwindow::ShowNotice(
            mainwindow::TitleText(MessageType::UpdateNotRecordedDiskFull, headset ? headset->Name() : ""),
            mainwindow::MainText(MessageType::UpdateNotRecordedDiskFull, UpdatesUnderWay::FilePath()));
    });
    scenes.Add([&] {
        // Quit while a headset restarts back from update mode after its configuration: the question that
        // waits for it, asked by the main window as it would be; No keeps the application running.
        const auto listed = DeviceManager::SharedInstance().ZyrDevices();
        if (listed.empty()) return Fail("quit-question-restart-wait", "no headset is listed");
        const auto entry = listed.front();
        if (!DeviceManager::SharedInstance().SetDeviceState(entry, GlobalState::DFUToHIDReboot))
            return Fail("quit-question-restart-wait", "the headset's state could not be set");
        SaveNextBox("quit-question-restart-wait");
        if (mainWindow.Controller().windowShouldClose())
            Fail("quit-question-restart-wait", "the main window would close without asking, or on No");
        DeviceManager::SharedInstance().SetDeviceState(entry, GlobalState::Idle);
    });
    scenes.Add([&] {
        delegate->ShowInAppBanner(GlobalInfo::SharedInstance().ProductName().value_or(""),
                                  "A new firmware version (1.3) is available for Kestrel 52.");
    });
    scenes.Add([&] {
        InAppBanner* banner = delegate->InAppBannerWindow();
        SaveShowing(FrameOf(main).united(banner->frameGeometry()).adjusted(-8, -8, 8, 8), "banner",
                    {main, banner});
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
        if (keep.empty() || !keep.back()->IsWindowVisible())
            return Fail("banner-beside-message", "the firmware message is not open");
        QWidget* message = keep.back()->window();
        WaitUntilManaged(message, "banner-beside-message");
        QRect area = FrameOf(main).united(FrameOf(message));
        std::vector<QWidget*> shown{main, message};
        if (banner->isVisible()) {
            area = area.united(banner->frameGeometry());
            shown.push_back(banner);
            if (banner->frameGeometry().intersects(FrameOf(message)))
                Fail("banner-beside-message", "the banner covers the firmware message");
        }
        SaveShowing(area.adjusted(-8, -8, 8, 8), "banner-beside-message", shown);
        banner->hide();
        keep.back()->CloseWindow();
    });
    // The main window with the world's two headsets, the first one in the middle of its update.
    bool updateStarted = false;
    scenes.Add([&] {
        ViewController& controller = mainWindow.Controller();
        if (!WaitFor([&] { return controller.Devices().size() >= 2; }, kPatience))
            return Fail("main-window-updating", "two headsets were not listed, so the update is left out");
        controller.SelectRow(0);
        if (!WaitFor([&] { return controller.btnUpdate()->isEnabled(); }, kPatience))
            return Fail("main-window-updating", "no firmware was offered, so the update is left out");
        controller.StartUpdate();
        updateStarted = true;
        if (!WaitFor(
                [&] {
                    return controller.progressLevel()->isVisible() &&
                           controller.progressLevel()->value() >= 30;
                },
                1200))
            Fail("main-window-updating", "the update did not get under way");
        SaveOnScreen(main, "main-window-updating");
    });
    // Quit while that update runs: the update's own question; No, and the update goes on.
    scenes.Add([&] {
        if (!updateStarted) return;  // said above
        if (!DeviceManager::SharedInstance().RunningUpdate())
            return Fail("quit-question-update", "the update ended before Quit was asked");
        SaveNextBox("quit-question-update");
        delegate->ExitApp();
    });
    // The same headset back with its new firmware, the completion in the form.
    scenes.Add([&] {
        ViewController& controller = mainWindow.Controller();
        if (!updateStarted) return;  // said above
        if (!WaitFor([&] { return controller.UpdatingDevice() == nullptr; }, 1800))
            return Fail("main-window-updated", "the update did not end");
        WaitFor([] { return false; }, 5);
        SaveOnScreen(main, "main-window-updated");
    });
    scenes.Start();
    return End(QApplication::exec());
}
