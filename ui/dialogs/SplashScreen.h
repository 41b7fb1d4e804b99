#pragma once

#include <memory>

#include "ui/dialogs/WindowController.h"

namespace Ui {
class SplashScreen;
}
namespace platform {
class Timer;
}

// The window shown for 5 s at start-up, above every other window. While it is on screen
// (SplashScreen::Instance() is set) the application's Help and About commands do nothing.
class SplashScreen final : public WindowController {
  public:
    // A splash of the interface file "SplashScreen".
    static std::shared_ptr<SplashScreen> Create();
    // The splash on screen; none once it has closed. Main thread.
    static std::shared_ptr<SplashScreen> Instance();
    static void SetInstance(std::shared_ptr<SplashScreen> splash);

    ~SplashScreen() override;

    // Starts the 5 s close timer on the main run loop, then shows the window.
    void ShowSplashScreen();
    // Closes the window and clears Instance.
    void CloseTimer_Elapsed();
    bool IsCloseTimerArmed() const { return CloseTimer != nullptr; }

    static constexpr double kShowSeconds = 5.0;

  protected:
    void LoadInterface(QWidget& window) override;

  private:
    SplashScreen();
    std::unique_ptr<Ui::SplashScreen> ui_;
    std::unique_ptr<platform::Timer> CloseTimer;
};
