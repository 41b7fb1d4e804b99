/*
 * Connects the window's menu to its controller, then shows the window. The constructor creates the
 * controller on the delegate's main window and binds the menu actions, so the delegate must
 * already have its window and outlets. Load is a separate, later step, so the window appears with
 * its menu already working.
 */
#include "app/MainWindowShell.h"

#include <QAction>
#include <QMainWindow>

#include "app/AppDelegate.h"
#include "foundation/GlobalInfo.h"
#include "ui/config/ConfigViewController.h"
#include "ui/main/ViewController.h"
#include "ui_MainMenu.h"

// The member delegate_ is declared before controller_ and so is initialised first; the
// controller's initialiser reads the member because the parameter has been moved from by then.
MainWindowShell::MainWindowShell(std::shared_ptr<AppDelegate> delegate)
    : delegate_(std::move(delegate)), controller_(ViewController::Create(delegate_->MainWindow())) {
    ConfigViewController::Register();
    Ui::MainWindow& menu = delegate_->Outlets();
    QMainWindow* main = delegate_->MainWindow();
    ViewController* controller = controller_.get();
    // The inner lambda copies the controller pointer and the command, since it outlives this
    // constructor. That pointer owns nothing: controller_ keeps the controller alive. With the
    // window as context, a connection ends when the window is destroyed.
    const auto on = [&](QAction* item, void (ViewController::*command)()) {
        QObject::connect(item, &QAction::triggered, main,
                         [controller, command] { (controller->*command)(); });
    };
    on(menu.MenuItemCheckCurrentVersion, &ViewController::CheckCurrentVersionCommand);
    on(menu.MenuItemCheckLatestVersion, &ViewController::CheckLatestVersionCommand);
    on(menu.MenuItemConfigureButton, &ViewController::ConfigureButtonMenuCommand);
    on(menu.MenuItemFirmwareUpdateOptionDaily, &ViewController::FirmwareUpdateOptionDaily);
    on(menu.MenuItemFirmwareUpdateOptionOnceAWeek, &ViewController::FirmwareUpdateOptionOnceAWeek);
    on(menu.MenuItemFirmwareUpdateOptionOnceAMonth, &ViewController::FirmwareUpdateOptionOnceAMonth);
    on(menu.MenuItemFirmwareUpdateOptionManually, &ViewController::FirmwareUpdateOptionManually);
    on(menu.MenuItemBackupOptionOn, &ViewController::BackupOn);
    on(menu.MenuItemBackupOptionOff, &ViewController::BackupOff);
    on(menu.MenuItemCustomFirmwareAdd, &ViewController::CFAddAction);
    on(menu.MenuItemCustomFirmwareModify, &ViewController::CFModifyAction);
    on(menu.MenuItemCustomFirmwareExit, &ViewController::CFExitAction);
}

MainWindowShell::~MainWindowShell() = default;

void MainWindowShell::Load() {
    QMainWindow* main = delegate_->MainWindow();
    main->setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    delegate_->SetWnd(main);
    main->show();
}
