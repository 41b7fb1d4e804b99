#pragma once

#include <functional>
#include <memory>

class AvailableUpdate;

// The update notice window (interface file "UpdateNotificationWindow"), as the checkers see it. The
// dialogs bind the real window; tests bind a recording one.
class UpdateNotificationWindow {
  public:
    virtual ~UpdateNotificationWindow() = default;

    // Fills the notice from `update` and shows it; callable from any thread, returns at once.
    // Whichever way the window closes, it reports the user's choice (the chosen option's text, or
    // none) to the checker that opened it: VersionChecker::UpdateNotificationIsClosed for an
    // application update, DriverChecker::UpdateNotificationIsClosed (with `isNullPassed`) for a
    // driver update, each with the `update` object it was given. A checker takes only the first report
    // of the notice it has open.
    virtual void UpdateNotification(const std::shared_ptr<AvailableUpdate>& update, bool isOpenManually,
                                    bool isNullPassed) = 0;
};

// Creates one notice window controller per notice; called on the checker's thread, often a
// background one, so a window made on the main thread must be reached from here.
using UpdateNotificationFactory = std::function<std::shared_ptr<UpdateNotificationWindow>()>;
