#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"

class AvailableUpdate;
class ApplicationUpdate;
class ApplicationUpdateInfo;
class OS;

// How the application shows things to the user: banners, modal message boxes and the menu's update
// items. The application binds its windows (GlobalInfo::SetAppDelegate); tests bind a scripted one.
// Texts arrive as plain text, never as formats.
class UserAnnouncer {
  public:
    virtual ~UserAnnouncer() = default;

    // Queues a banner; called from any thread.
    virtual void ShowNotification(const std::string& text) = 0;
    // Brings the menu's update items in line with GlobalInfo::AvailableUpdates; called from any thread.
    virtual void RefreshNotifyMenu() = 0;
    // Runs a modal message box; called on the main thread only. Return presses the button of index
    // `defaultButton`. Answers the index of the pressed button in `buttons` (0 for the first), or
    // buttons.size() when the box closed with none pressed: the program's end closed it, and the user
    // gave no answer.
    virtual std::size_t RunMessageBox(const std::string& messageText,
                                      const std::optional<std::string>& informativeText,
                                      const std::vector<std::string>& buttons, std::size_t defaultButton) = 0;
};

// What the list of available updates asks of the service client and the update checkers, which sit
// above this layer. The application binds them (GlobalInfo::SetUpdateServices).
class AvailableUpdateServices {
  public:
    virtual ~AvailableUpdateServices() = default;

    // The service record of the running operating system; none while the service has not been read
    // or lists no such system.
    virtual std::shared_ptr<OS> CurrentOperatingSystem() = 0;
    // How the service's current application settings want updates announced.
    virtual DisplayUpdatesNotificationsOptions DisplayUpdatesNotificationsOption() = 0;
    // Offers a driver update through the update notice window.
    virtual void DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                                      bool isOpenManually) = 0;
    // Offers an application update through the update notice window; returns at once.
    virtual void NewVersionDownloadThread(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                          const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                          bool isManually) = 0;
};

// Facts about the user's desktop that the service is told with the user record.
class DefaultBrowserSource {
  public:
    virtual ~DefaultBrowserSource() = default;
    // The name and the version of the application that opens web addresses; "" when unknown.
    virtual std::string DefaultBrowserName() = 0;
    virtual std::string DefaultBrowserVersion() = 0;
};
