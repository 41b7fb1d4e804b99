#pragma once

#include <memory>

class AppDelegate;
class ViewController;

// The main window as the application shell sets it up: the window of the main interface file with
// its menu, registered with the application delegate, its central area filled by the main window's
// controller, and the menu's headset commands and options bound to that controller.
class MainWindowShell final {
  public:
    explicit MainWindowShell(std::shared_ptr<AppDelegate> delegate);
    ~MainWindowShell();
    MainWindowShell(const MainWindowShell&) = delete;
    MainWindowShell& operator=(const MainWindowShell&) = delete;

    // Registers the window with the delegate and shows it.
    void Load();
    ViewController& Controller() const { return *controller_; }

  private:
    std::shared_ptr<AppDelegate> delegate_;
    std::shared_ptr<ViewController> controller_;
};
