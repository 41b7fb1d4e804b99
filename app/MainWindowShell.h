#pragma once

#include <memory>

#include "ui/dialogs/MainWindowHost.h"

class AppDelegate;

// The main window as the application shell sets it up: the window of the main interface file with
// its menu, registered with the application delegate, and the custom-firmware commands of its menu.
// The device table and form fill its central area.
class MainWindowShell final : public MainWindowHost {
  public:
    explicit MainWindowShell(std::shared_ptr<AppDelegate> delegate);
    ~MainWindowShell() override;

    // Registers the window with the delegate and shows it.
    void Load();

    ApplicationMenu* appDelegate() override;
    QWidget* window() override;
    void FillFormDeviceFromLastRow() override;

    void CFAddAction();
    void CFModifyAction();
    void CFExitAction();

  private:
    std::shared_ptr<AppDelegate> delegate_;
};
