#pragma once

#include <cstdint>

#include "foundation/Enumerations.h"

class QAction;

// The application menu as the windows see it: the application delegate's setters, each of which
// only queues its change on the main queue (any thread may call them), and the custom-firmware items
// that the custom-firmware window and the main window show and hide directly.
class ApplicationMenu {
  public:
    virtual ~ApplicationMenu() = default;

    virtual void SetEnabledMenuItemOpenZyrUpdater(bool value) = 0;
    virtual void SetEnabledMenuItemHelp(bool value) = 0;
    virtual void SetEnabledCheckCurrentVersion(bool value) = 0;
    virtual void SetEnabledCheckLatestVersion(bool value) = 0;
    virtual void SetCheckLatestVersionVisibility(bool value) = 0;
    virtual void SetEnabledConfigureButton(bool value) = 0;
    virtual void SetEnabledFirmwareUpdateOption(bool value) = 0;
    virtual void SetEnabledBackupOption(bool value) = 0;
    virtual void SetEnabledCustomFirmwareOptionVisability(bool value) = 0;
    virtual void SetEnabledCustomFirmwareOption(bool value) = 0;
    virtual void SetCheckUpdateVisibility(bool value) = 0;
    virtual void SetDownloadUpdateVisibility(bool value) = 0;
    virtual void SetDownloadDriverUpdateVisibility(bool value) = 0;
    virtual void SetEnabledButtons(bool value) = 0;
    virtual void SetEnabledOptionsMenu(bool value) = 0;
    virtual void SetFirmwareUpdateCheckOption(std::int64_t value) = 0;
    virtual void SetSoftwareUpdateCheckOption(std::int64_t value) = 0;
    virtual void SetBackupOption(UserYesNoChoice value) = 0;
    virtual void SetRunOnStartupOption(bool value) = 0;

    virtual QAction* MenuItemCustomFirmwareAdd() const = 0;
    virtual QAction* MenuItemCustomFirmwareModify() const = 0;
    virtual QAction* MenuItemCustomFirmwareExit() const = 0;
};
