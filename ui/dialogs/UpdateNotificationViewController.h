#pragma once

#include <memory>
#include <string>

#include "ui/dialogs/WindowController.h"
#include "updates/UpdateNotificationWindow.h"

class AvailableUpdate;
namespace Ui {
class UpdateNotificationWindow;
}

// The notice of an available application or driver update: its description, its release note, and a
// choice of downloading now or being reminded later. When the window closes, the choice is reported
// once to the checker that opened it: VersionChecker for an application update, DriverChecker for a
// driver update.
class UpdateNotificationViewController final : public WindowController, public UpdateNotificationWindow {
  public:
    // Where the user's choice goes instead of the checkers (tests); called on a background thread,
    // once per window.
    class Listener {
      public:
        virtual ~Listener() = default;
        virtual void ApplicationUpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                                           const std::string& selected) = 0;
        virtual void DriverUpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                                      const std::string& selected, bool isNullPassed) = 0;
    };
    static void SetListener(std::shared_ptr<Listener> listener);

    // A new controller of the interface file "UpdateNotificationWindow"; any thread.
    static std::shared_ptr<UpdateNotificationViewController> Create();
    ~UpdateNotificationViewController() override;

    // Shows the notice for `update`; any thread, the work runs on the main queue. Once per controller.
    void UpdateNotification(const std::shared_ptr<AvailableUpdate>& update, bool isOpenManually,
                            bool isNullPassed) override;
    // What the checkers open their notices with.
    static std::shared_ptr<UpdateNotificationWindow> CreateForChecker() { return Create(); }

    void OKButton_Click();
    void CancelButton_Click();
    void ReturnSelectedValue();
    void SwithToNotManuallyState();
    void SwitchToMinimizedState();
    void SwitchToMaximizedState();

    // What the window shows and will report (main thread).
    Ui::UpdateNotificationWindow& Outlets() { return *ui_; }
    const std::string& Selected() const { return selected; }

    static constexpr int kWidth = 455;
    static constexpr int kMinimizedHeight = 150;
    static constexpr int kMaximizedHeight = 367;
    static constexpr int kComboWidth = 237;
    static constexpr int kComboWidthNotManually = 327;

  protected:
    void LoadInterface(QWidget& window) override;
    void windowWillClose() override;

  private:
    UpdateNotificationViewController();
    void awakeFromNib();
    void FillWindow();
    void SetFrame(int height);

    std::unique_ptr<Ui::UpdateNotificationWindow> ui_;
    std::shared_ptr<AvailableUpdate> update;
    bool isNullPassed = true;
    bool isOpenManually = true;
    std::string selected;
    bool reported_ = false;
};
