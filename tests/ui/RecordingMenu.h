/*
 * Keeps what is set on the application menu instead of showing it, so that a test can ask for it
 * afterwards. The boolean setters share one private helper, which files each value under a string
 * fixed for that setter; a test reads it back by the same string. The two recorded settings that
 * are not booleans have public fields of their own. The three actions are real QAction objects, so
 * triggering one emits its signal to whatever the window connected.
 */
#pragma once

#include <QAction>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialogs/ApplicationMenu.h"

// The application menu as a recorder: the last value each setter was given, in the order given.
class RecordingMenu final : public ApplicationMenu {
  public:
    void SetEnabledMenuItemOpenZyrUpdater(bool value) override { Set("OpenZyrUpdater", value); }
    void SetEnabledCheckCurrentVersion(bool value) override { Set("CheckCurrentVersion", value); }
    void SetEnabledCheckLatestVersion(bool value) override { Set("CheckLatestVersion", value); }
    // Visible and enabled are filed under separate strings, so neither overwrites the other.
    void SetCheckLatestVersionVisibility(bool value) override { Set("CheckLatestVersionVisible", value); }
    void SetEnabledConfigureButton(bool value) override { Set("ConfigureButton", value); }
    void SetEnabledFirmwareUpdateOption(bool value) override { Set("FirmwareUpdateOption", value); }
    void SetEnabledBackupOption(bool value) override { Set("BackupOption", value); }
    void SetEnabledCustomFirmwareOption(bool value) override { Set("CustomFirmwareOption", value); }
    void SetEnabledButtons(bool value) override { Set("Buttons", value); }
    void SetEnabledOptionsMenu(bool value) override { Set("OptionsMenu", value); }
    void SetFirmwareUpdateCheckOption(std::int64_t value) override { firmwareCheckOption = value; }
    // The choice itself; whether the item is enabled is filed apart, as "BackupOption" in the map.
    void SetBackupOption(UserYesNoChoice value) override { backupOption = value; }
    void SetEnabledMenuItemHelp(bool value) override { Set("Help", value); }
    void SetEnabledCustomFirmwareOptionVisability(bool value) override {
        Set("CustomFirmwareVisible", value);
    }
    void SetCheckUpdateVisibility(bool value) override { Set("CheckUpdateVisible", value); }
    void SetDownloadUpdateVisibility(bool value) override { Set("DownloadUpdateVisible", value); }
    void SetDownloadDriverUpdateVisibility(bool value) override { Set("DownloadDriverUpdateVisible", value); }
    // The value is dropped, so a test cannot read it back.
    void SetSoftwareUpdateCheckOption(std::int64_t) override {}
    void SetRunOnStartupOption(bool value) override { Set("RunOnStartup", value); }
    // The menu owns the action: the pointer is valid only while this object lives.
    QAction* MenuItemCustomFirmwareAdd() const override { return &add_; }
    QAction* MenuItemCustomFirmwareModify() const override { return &modify_; }
    QAction* MenuItemCustomFirmwareExit() const override { return &exit_; }

    // Empty means no setter filed a value under this string, which is not the same as a recorded
    // false; a misspelt string gives empty too.
    std::optional<bool> Value(const std::string& item) const {
        const auto found = values_.find(item);
        return found == values_.end() ? std::nullopt : std::optional<bool>(found->second);
    }

    std::optional<std::int64_t> firmwareCheckOption;
    std::optional<UserYesNoChoice> backupOption;

  private:
    void Set(const std::string& item, bool value) { values_[item] = value; }
    std::map<std::string, bool> values_;
    // Mutable because the const getters hand out non-const pointers to these members.
    mutable QAction add_;
    mutable QAction modify_;
    mutable QAction exit_;
};
