/*
 * Collects the paths of a key file and a data file in a window and, on OK, hands them to the
 * loader. A failed load leaves the window open with its texts; a successful one switches the menu
 * items and the main window's title, then closes. LoadInterface builds the widgets and wires the
 * buttons before the fields are filled. OK and Cancel both close by way of windowShouldClose,
 * which queues the release of the shared instance instead of dropping it in the middle of a click.
 */
#include "ui/dialogs/CustomFirmwareController.h"

#include <QAction>
#include <QFileDialog>
#include <QWidget>

#include <mutex>

#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "platform/dispatch/Queue.h"
#include "ui/dialogs/ApplicationMenu.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/dialogs/MainWindowHost.h"
#include "ui_CustomFirmware.h"

namespace {

// The holder is never deleted, so process exit does not run the destructor of a controller that is
// still registered.
std::shared_ptr<CustomFirmwareController>& OpenController() {
    static auto* controller = new std::shared_ptr<CustomFirmwareController>();
    return *controller;
}

std::mutex panelMutex;
CustomFirmwareController::OpenPanel& Panel() {
    static auto* panel = new CustomFirmwareController::OpenPanel();
    return *panel;
}

std::optional<QString> RunOpenPanel(QWidget* parent) {
    CustomFirmwareController::OpenPanel panel;
    {
        // The function is copied under the lock and called after its release: a chooser can stay
        // open for long, and one that called SetOpenPanel itself would otherwise lock the same
        // mutex twice.
        std::lock_guard guard(panelMutex);
        panel = Panel();
    }
    if (panel) return panel(parent);
    QFileDialog dialog(parent, "Choosefile");
    dialog.setFileMode(QFileDialog::ExistingFile);
    // An accepted dialog with nothing selected counts as a cancel, so front() below has an element
    // to return.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front();
}

}  // namespace

std::shared_ptr<CustomFirmwareController> CustomFirmwareController::Create() {
    return std::shared_ptr<CustomFirmwareController>(new CustomFirmwareController());
}

std::shared_ptr<CustomFirmwareController> CustomFirmwareController::Instance() { return OpenController(); }

void CustomFirmwareController::SetInstance(std::shared_ptr<CustomFirmwareController> controller) {
    OpenController() = std::move(controller);
}

void CustomFirmwareController::SetOpenPanel(OpenPanel panel) {
    std::lock_guard guard(panelMutex);
    Panel() = std::move(panel);
}

CustomFirmwareController::CustomFirmwareController() : ui_(std::make_unique<Ui::CustomFirmware>()) {}

// Defined here because the header only declares Ui::CustomFirmware, and unique_ptr needs the
// complete type to delete it.
CustomFirmwareController::~CustomFirmwareController() = default;

void CustomFirmwareController::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("CustomFirmwareController::LoadInterface");
    ui_->setupUi(&window);
    // setupUi has to run first, as it sets the button pointers read here. The window is the
    // context object of each connection, so destroying it ends them; the lambdas hold only a plain
    // this.
    QObject::connect(ui_->BrowseFile, &QPushButton::clicked, &window, [this] { BrowseFileDialog(); });
    QObject::connect(ui_->BrowseKey, &QPushButton::clicked, &window, [this] { BrowseKeyDialog(); });
    QObject::connect(ui_->OK, &QPushButton::clicked, &window, [this] { OkAction(); });
    QObject::connect(ui_->Cancel, &QPushButton::clicked, &window, [this] { CancelAction(); });
    awakeFromNib();
}

void CustomFirmwareController::awakeFromNib() {
    gui::AssertGuiThread("CustomFirmwareController::awakeFromNib");
    TraceScope trace("CustomFirmwareController", "awakeFromNib");
    const auto active = CustomFirmwareModel::Instance();
    // The fields are filled only when both paths are known, so they show the active package's pair
    // or stay as the interface file has them.
    if (active && active->FirmwarePath && active->KeyPath) {
        ui_->FirmwareFild->setText(QString::fromStdString(*active->FirmwarePath));
        ui_->FirmwareKeyField->setText(QString::fromStdString(*active->KeyPath));
    }
}

void CustomFirmwareController::ShowForm(MainWindowHost* mainViewController) {
    gui::AssertGuiThread("CustomFirmwareController::ShowForm");
    // Stored before the window shows, because OkAction and the close read it. It is a plain
    // pointer, so the host must outlive its use here. With null, OK still loads, but without a
    // catalogue and without touching menu or title.
    MainViewController = mainViewController;
    ShowWindow();
}

void CustomFirmwareController::BrowseFileDialog() {
    gui::AssertGuiThread("CustomFirmwareController::BrowseFileDialog");
    if (auto path = RunOpenPanel(window())) ui_->FirmwareFild->setText(*path);
}

void CustomFirmwareController::BrowseKeyDialog() {
    gui::AssertGuiThread("CustomFirmwareController::BrowseKeyDialog");
    if (auto path = RunOpenPanel(window())) ui_->FirmwareKeyField->setText(*path);
}

void CustomFirmwareController::OkAction() {
    gui::AssertGuiThread("CustomFirmwareController::OkAction");
    // The package is for the headsets the catalogue knows now.
    const auto catalogue = MainViewController != nullptr ? MainViewController->ServiceCatalogue() : nullptr;
    // The loader shows its own message box on failure, so returning here just keeps the window
    // open for another try. The local catalogue stays in scope for the whole call, as the loader
    // gets only a raw pointer.
    if (!loader_.Load(ui_->FirmwareKeyField->text().toStdString(), ui_->FirmwareFild->text().toStdString(),
                      catalogue.get()))
        return;
    if (MainViewController != nullptr) {
        if (ApplicationMenu* menu = MainViewController->appDelegate()) {
            if (QAction* exit = menu->MenuItemCustomFirmwareExit()) exit->setVisible(true);
            if (QAction* modify = menu->MenuItemCustomFirmwareModify()) modify->setVisible(false);
            if (QAction* add = menu->MenuItemCustomFirmwareAdd()) add->setVisible(false);
        }
        if (QWidget* mainWindow = MainViewController->window())
            mainWindow->setWindowTitle(
                QString::fromStdString(Language::Instance().GetMessage(MessageType::CFMode).Main));
    }
    MainWindow_CloseEvent();
}

void CustomFirmwareController::CancelAction() {
    gui::AssertGuiThread("CustomFirmwareController::CancelAction");
    TraceScope trace("CustomFirmwareController", "CancelAction");
    // The result is not needed, as it is always true; the call is made for the release it queues.
    windowShouldClose();
    CloseWindow();
}

bool CustomFirmwareController::windowShouldClose() {
    ScheduleInstanceRelease();
    return true;
}

void CustomFirmwareController::ScheduleInstanceRelease() {
    // Only this window's own reference is cleared, on the main queue where windows are opened: a
    // window opened meanwhile stays registered.
    std::weak_ptr<WindowController> weak = weak_from_this();
    platform::MainQueue().Async([weak] {
        // The job holds no strong reference, so a controller already gone needs nothing. Otherwise
        // self keeps it alive to the end of the job, even when SetInstance drops the registered
        // reference.
        auto self = weak.lock();
        if (self && Instance() == self) SetInstance(nullptr);
    });
}

void CustomFirmwareController::MainWindow_CloseEvent() {
    gui::AssertGuiThread("CustomFirmwareController::MainWindow_CloseEvent");
    TraceScope trace("ConfigViewController", "MainWindow_CloseEvent");
    if (windowShouldClose()) CloseWindow();
    if (MainViewController == nullptr) {
        Logger::Error("ConfigViewController MainWindow_CloseEvent(): MainViewController is nil.");
        return;
    }
    MainViewController->FillFormDeviceFromLastRow();
}
