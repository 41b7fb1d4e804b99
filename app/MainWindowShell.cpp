#include "app/MainWindowShell.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>

#include "app/AppDelegate.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/CustomFirmwareModel.h"
#include "platform/dispatch/Queue.h"
#include "ui/dialogs/CustomFirmwareController.h"
#include "ui_MainMenu.h"

MainWindowShell::MainWindowShell(std::shared_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {
    Ui::MainWindow& menu = delegate_->Outlets();
    QMainWindow* main = delegate_->MainWindow();
    QObject::connect(menu.MenuItemCustomFirmwareAdd, &QAction::triggered, main, [this] { CFAddAction(); });
    QObject::connect(menu.MenuItemCustomFirmwareModify, &QAction::triggered, main,
                     [this] { CFModifyAction(); });
    QObject::connect(menu.MenuItemCustomFirmwareExit, &QAction::triggered, main, [this] { CFExitAction(); });

    // Until a headset is listed, the window says what to do.
    auto* layout = new QVBoxLayout(menu.centralWidget);
    auto* hint = new QLabel(QObject::tr("Connect a headset with its USB cable."), menu.centralWidget);
    hint->setObjectName("NoHeadsetHint");
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet("color: #666; font-size: 14pt;");
    layout->addWidget(hint);
}

MainWindowShell::~MainWindowShell() = default;

void MainWindowShell::Load() {
    QMainWindow* main = delegate_->MainWindow();
    main->setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    delegate_->SetWnd(main);
    main->show();
}

ApplicationMenu* MainWindowShell::appDelegate() { return delegate_.get(); }

QWidget* MainWindowShell::window() { return delegate_->MainWindow(); }

void MainWindowShell::FillFormDeviceFromLastRow() {
    // No device rows in this window yet.
    Logger::Debug("ViewController FillFormDevice(): device is null");
}

void MainWindowShell::CFAddAction() {
    auto controller = CustomFirmwareController::Create();
    CustomFirmwareController::SetInstance(controller);
    controller->ShowForm(this);
}

void MainWindowShell::CFModifyAction() {
    auto controller = CustomFirmwareController::Create();
    CustomFirmwareController::SetInstance(controller);
    controller->ShowForm(this);
}

void MainWindowShell::CFExitAction() {
    CustomFirmwareModel::SetInstance(nullptr);
    window()->setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    delegate_->MenuItemCustomFirmwareExit()->setVisible(false);
    delegate_->MenuItemCustomFirmwareModify()->setVisible(false);
    delegate_->MenuItemCustomFirmwareAdd()->setVisible(true);
    platform::MainQueue().Async([this] { FillFormDeviceFromLastRow(); });
}
