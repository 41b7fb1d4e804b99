// ViewController: the form of the selected headset and which commands it offers.
#include <QFrame>
#include <QLabel>
#include <QProgressBar>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/DeviceModel.h"
#include "model/DeviceSettings.h"
#include "model/Firmware.h"
#include "platform/dispatch/Timer.h"
#include "ui/dialogs/ApplicationMenu.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"

using mainwindow::BoolText;
using mainwindow::Debug;

namespace {

// Three rules in this file depend on the offline product type. It hides the release note, keeps
// the latest-version check visible whatever the check interval, and stops a two-step update from
// showing a version the headset already has.
bool IsOffline() {
    return GlobalInfo::SharedInstance().ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Offline;
}

}  // namespace

// A given device only has its state passed to DeviceManager, and isIgnoreFillForm plays no part.
// Without a device the selected row is meant, and the form is refilled for it unless
// isIgnoreFillForm is set.
void ViewController::SetDeviceState(GlobalState state, const std::shared_ptr<ZyrDevice>& device,
                                    bool isIgnoreFillForm) {
    if (device) {
        // A non-null pointer is not enough here: IsZyrDeviceNull can still reject the device, and
        // its state then stays as it was.
        if (IsZyrDeviceNull(device)) {
            Logger::Warn("ViewController SetDeviceState(): ZyrDevice is Null");
            return;
        }
        Debug("ViewController SetDeviceState(): Change ZyrDevice state to " + state.ToString());
        DeviceManager::SharedInstance().SetDeviceState(device, state);
        return;
    }
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController SetDeviceState(): Selected Device Row is Null");
        return;
    }
    Debug("ViewController SetDeviceState(): Change selected device state to " + state.ToString());
    // The row is held in a local so that the state change and the refill concern the same row,
    // even if the selection changes in between.
    const auto row = SelectedDevice();
    DeviceManager::SharedInstance().SetDeviceState(row->Device, state);
    if (!isIgnoreFillForm) FillFormDevice(row, true, false);
}

void ViewController::BlankForm(bool isIgnoreBlankForm) {
    // The public form methods wrap their work in Later and leave it to a matching Now method. The
    // flag is captured by value, so the lambda needs nothing from this call's stack.
    Later([isIgnoreBlankForm](ViewController& self) { self.BlankFormNow(isIgnoreBlankForm); });
}

void ViewController::BlankFormNow(bool isIgnoreBlankForm) {
    // The flag spares the title alone; the other labels and the progress parts are hidden either
    // way.
    if (!isIgnoreBlankForm) lbTitle()->setVisible(false);
    lbBytes()->setVisible(false);
    lbWarning()->setVisible(false);
    lbDfuStatusDescription()->setVisible(false);
    progressLevel()->setVisible(false);
    progressLevelLine1()->setVisible(false);
    progressLevelLine2()->setVisible(false);
}

void ViewController::FillFormCommon() {
    Later([](ViewController& self) { self.FillFormCommonNow(); });
}

void ViewController::FillFormCommonNow() {
    auto& info = GlobalInfo::SharedInstance();
    // An interval of 0 means checks are started by hand, so only then does the menu show the check
    // command. The call also disables the command, and filling a selected row decides whether it
    // is enabled again.
    SetVisibilityCheckLatestVersionToolStripItem(info.FirmwareUpdateCheckOption() == 0);
    ApplicationMenu* menu = appDelegate();
    // The application menu may be absent, so each use of it in this class is guarded. Everything
    // below concerns the menu alone.
    if (!menu) return;
    menu->SetBackupOption(info.BackupOption());
    menu->SetFirmwareUpdateCheckOption(info.FirmwareUpdateCheckOption());
    menu->SetEnabledBackupOption(true);
    menu->SetEnabledFirmwareUpdateOption(true);
    menu->SetEnabledCustomFirmwareOption(true);
    // The window is already open, so the command that opens it is turned off. windowWillClose
    // reverses this and disables the backup, interval and custom-firmware options enabled here.
    menu->SetEnabledMenuItemOpenZyrUpdater(false);
    menu->SetEnabledOptionsMenu(true);
}

// The row is taken by value and moved into the lambda, which therefore shares ownership and keeps
// the row alive even if it leaves the table first.
void ViewController::FillFormDevice(std::shared_ptr<HeadsetTableItem> row, bool isSelect,
                                    bool isIgnoreBlankForm) {
    Later([row = std::move(row), isSelect, isIgnoreBlankForm](ViewController& self) {
        self.FillFormDeviceNow(row, isSelect, isIgnoreBlankForm);
    });
}

void ViewController::FillFormDeviceNow(const std::shared_ptr<HeadsetTableItem>& row, bool isSelect,
                                       bool isIgnoreBlankForm) {
    // FillFormDeviceFromLastRow passes a null row when the table is empty, and this check ends
    // that call with a warning.
    if (IsDeviceRowNull(row)) {
        Logger::Warn("ViewController FillFormDevice(): device is null");
        return;
    }
    const bool custom = CheckCustomFirmwareForCurrentDevice(row->Device);
    Debug(std::string("ViewController FillFormDevice(): isSelect = ") + BoolText(isSelect));
    // A call without isSelect ends here, before any row, label or menu entry is changed.
    if (!isSelect) return;

    // Commands are first withdrawn from all rows and only later granted to the selected one. These
    // setters also write to the one shared application menu, so the selected row's calls must come
    // after this loop or the menu would end up disabled.
    for (const auto& each : devices_) {
        SetEnabledCheckVersionItems(each, false);
        SetEnabledConfigureItem(each, false);
        SetEnabledUpdateButton(each, false, true);
        each->CanViewNote = false;
    }
    SaveCurrentVersion();
    const auto headset = row->Device->SimpDevice();
    // The icon depends on the headset's model; while that is unknown the row keeps the image it
    // has.
    if (headset->CurrentDeviceModel()) row->Image = mainwindow::DeviceIcon(*headset);
    ReloadTablePreserverFocus();
    row->Name = headset->Name();

    auto& info = GlobalInfo::SharedInstance();
    // A custom package replaces the published version: the row reads "Custom", has no release
    // note, and starts neither the new-firmware message nor the version timer.
    if (custom) {
        row->SetLatestVersion(std::string("Custom"));
        row->IsHiddenViewNote = true;
    } else {
        const auto firmware = headset->CurrentFirmware();
        const auto published = firmware ? firmware->VersionData() : nullptr;
        // A version is shown if the firmware passes IsFirmwareNull, or if it equals the headset's
        // own version with MultipleOption off and no offline two-step update. Say the firmware
        // counts as null and 2.0 is published: a headset on 2.0 shows "2.0", one on 1.0 shows N/A.
        const bool known =
            firmware && !Version::IsNullOrEmpty(published) &&
            (!Firmware::IsFirmwareNull(firmware) ||
             (Version::IsVersionsEqual(published, headset->FWVersion()) && !info.MultipleOption() &&
              !(IsOffline() && Is2StepDFUProcess(headset, firmware))));
        if (known) {
            const std::string text = published->ToString();
            // This must be read before the new text is stored. If a row on 1.0 goes from N/A to
            // 2.0, the message can appear; on the next refill the text is already 2.0, so the user
            // is not told again.
            const bool shown = row->LatestVersion() == text;
            row->SetLatestVersion(text);
            Debug("ViewController FillFormDevice(): LatestVersion_Text = " + text);
            if (!shown && row->Version != row->LatestVersion() &&
                Version::IsVersionUpdated(row->Version, row->LatestVersion())) {
                Debug("ViewController FillFormDevice(): Show NewFirmwareIsAvailableFor message");
                info.ShowToolTipMessage(
                    mainwindow::MainText(MessageType::NewFirmwareIsAvailableFor, headset->Name()));
            }
        } else {
            row->SetLatestVersion(std::string(HeadsetTableItem::kNotAvailable));
            Debug("ViewController FillFormDevice(): set LatestVersion_Text to N/A");
            const bool online = info.ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Online;
            // The first row without a known version starts the timer in any product type. Once a
            // timer object exists, only the online type starts another, and only when the former
            // is no longer active.
            if (!updateLatestVersionTimer_ || (!IsLatestVersionTimerRunning() && online))
                StartLatestVersionTimer("TIMERS - Start updateLatestVersionTimer");
        }
        const auto& latest = row->LatestVersion();
        row->IsHiddenViewNote = !latest || latest->empty() || !firmware || !firmware->URLReleaseNote ||
                                firmware->URLReleaseNote->empty() || IsOffline();
    }
    // The update button is worked out from the row's latest version, so this call belongs after
    // the version text has been set above.
    SetEnabledUpdateButton(row, true, true);

    const GlobalState state = headset->CurrentState();
    // ResetUpdate is kept out of the update display even if the row still counts as updating. It
    // goes to the other branch, which shows title and warning but hides the byte count and
    // progress.
    const bool updating = IsUpdateProcess(row) && state != GlobalState::ResetUpdate;
    if (updating) {
        lbTitle()->setVisible(true);
        lbWarning()->setVisible(true);
        // The byte count is shown in these three states only; in the other updating states the
        // title and warning stand alone. The progress bar is left as it is here.
        lbBytes()->setVisible(state == GlobalState::DownloadingVerifying || state == GlobalState::Verifying ||
                              state == GlobalState::UpgradeCompleted);
    } else {
        lbTitle()->setVisible(isIgnoreBlankForm || state == GlobalState::ResetUpdate);
        lbWarning()->setVisible(state == GlobalState::ResetUpdate);
        lbBytes()->setVisible(false);
        lbDfuStatusDescription()->setVisible(false);
        progressLevel()->setVisible(false);
        progressLevelLine1()->setVisible(false);
        progressLevelLine2()->setVisible(false);
    }

    // The check command is visible for manual checking and for the offline type. With a daily
    // interval, 86400, it is hidden unless the product is offline.
    SetVisibilityCheckLatestVersionItem(info.FirmwareUpdateCheckOption() == 0 || IsOffline());
    const bool idle = state == GlobalState::Idle;
    if (headset->IsSettingsEnabledModeType() && idle) {
        Debug("ViewController FillFormDevice(): SettingsEnabledModeType");
        SetEnabledCheckCurrentVersionItem(row, true);
        SetEnabledConfigureItem(row, true);
    } else {
        SetEnabledCheckCurrentVersionItem(row, false);
        SetEnabledConfigureItem(row, false);
    }
    SetEnabledCheckLatestVersionItem(row, idle);
    // A headset found in this mode without a running update gets the DFU message as its title. It
    // has to follow the visibility choices above, which may just have hidden the title.
    if (headset->Mode() == ModeType::DFU_8670 && !IsUpdateProcess(row)) {
        Debug("DFU_8670");
        if (!isIgnoreBlankForm) {
            Debug(
                "ViewController FillFormDevice(): DFU_Utility FillFormDevice(): device in DFU mode, so "
                "display "
                "MessageType.DFUMode");
            ShowTitle(mainwindow::MainText(MessageType::DFUMode));
        }
    }
    // The table is accessible only while the selected headset is idle.
    SetTableAccess(idle);
    ShowCommands();
}

void ViewController::StartLatestVersionTimer(const char* logLine) {
    Debug(logLine);
    // The timer holds only a weak reference, so it does not keep the controller alive. If the
    // controller is gone when the timer fires, lock returns null and nothing happens.
    auto timer = std::make_unique<platform::Timer>(platform::RunLoop::Main(), platform::Seconds(10.0), false,
                                                   [weak = weak_from_this()] {
                                                       if (const auto self = weak.lock())
                                                           self->UpdateLatestVersionTimer_Tick();
                                                   });
    timer->Start();
    // The assignment destroys any earlier timer object, so the controller owns one at most.
    updateLatestVersionTimer_ = std::move(timer);
}

bool ViewController::IsLatestVersionTimerRunning() const {
    return updateLatestVersionTimer_ && updateLatestVersionTimer_->IsActive();
}

void ViewController::SetEnabledCheckVersionItems(const std::shared_ptr<HeadsetTableItem>& row,
                                                 bool isEnabled) {
    SetEnabledCheckCurrentVersionItem(row, isEnabled);
    SetEnabledCheckLatestVersionItem(row, isEnabled);
}

void ViewController::SetEnabledCheckCurrentVersionItem(std::shared_ptr<HeadsetTableItem> row,
                                                       bool isEnabled) {
    Later([row = std::move(row), isEnabled](ViewController& self) {
        // The row is checked inside the lambda, where it is used, so the check reflects its
        // condition at that moment.
        if (self.IsDeviceRowNull(row)) {
            Logger::Warn("ViewController SetEnabledCheckCurrentVersionItem(): ZyrDeviceRow is nil");
            return;
        }
        if (ApplicationMenu* menu = self.appDelegate()) menu->SetEnabledCheckCurrentVersion(isEnabled);
        row->CanCheckCurrentVersion = isEnabled;
        // The device keeps its own copy of this flag beside the row's; both must change together.
        row->Device->setIsCheckCurrentVersionEnabled(isEnabled);
        self.ShowCommands();
    });
}

void ViewController::SetEnabledCheckLatestVersionItem(std::shared_ptr<HeadsetTableItem> row, bool isEnabled) {
    Later([row = std::move(row), isEnabled](ViewController& self) {
        if (self.IsDeviceRowNull(row)) {
            Logger::Warn("ViewController SetEnabledCheckLatestVersionItem(): ZyrDeviceRow is null");
            return;
        }
        if (ApplicationMenu* menu = self.appDelegate()) menu->SetEnabledCheckLatestVersion(isEnabled);
        row->CanCheckLastVersion = isEnabled;
        self.ShowCommands();
    });
}

void ViewController::SetVisibilityCheckLatestVersionItem(bool visible) {
    Later([visible](ViewController& self) { self.SetVisibilityCheckLatestVersionItemNow(visible); });
}

void ViewController::SetVisibilityCheckLatestVersionItemNow(bool visible) {
    // The hidden flag is set on every row, not just the selected one, and the table is reloaded
    // afterwards so that the change shows.
    for (const auto& row : devices_)
        row->IsCheckLastVersionHidden = !visible;
    if (ApplicationMenu* menu = appDelegate()) menu->SetCheckLatestVersionVisibility(visible);
    ShowCommands();
    ReloadTablePreserverFocus();
}

// Unlike SetVisibilityCheckLatestVersionItem this touches the menu only, leaving the rows alone,
// and it always disables the command.
void ViewController::SetVisibilityCheckLatestVersionToolStripItem(bool visible) {
    Later([visible](ViewController& self) {
        if (ApplicationMenu* menu = self.appDelegate()) {
            menu->SetCheckLatestVersionVisibility(visible);
            menu->SetEnabledCheckLatestVersion(false);
        }
    });
}

void ViewController::SetEnabledConfigureItem(std::shared_ptr<HeadsetTableItem> row, bool isEnabled) {
    Later([row = std::move(row), isEnabled](ViewController& self) {
        self.SetEnabledConfigureItemNow(row, isEnabled);
    });
}

void ViewController::SetEnabledConfigureItemNow(const std::shared_ptr<HeadsetTableItem>& row,
                                                bool isEnabled) {
    if (IsDeviceRowNull(row)) {
        Logger::Warn("ViewController SetEnabledConfigureItem(): ZyrDeviceRow is null");
        return;
    }
    // Starting from false means that a disabled call, an unidentified device and missing settings
    // all end the same way, with row and menu both turned off.
    bool available = false;
    // A device the device core could not identify at the row's port may not be its headset: the window
    // would show another headset's values.
    if (isEnabled && !DeviceManager::SharedInstance().IsUnidentifiedAtItsPort(row->Device)) {
        // Without a settings record there is nothing to configure.
        const auto settings = row->Device->SimpDevice()->CurrentDeviceSettings();
        // One configurable feature is enough. An empty button list with HasBackupRestore set
        // enables the command; an empty list with all four flags false does not.
        available = settings && ((settings->TalvoButtons && !settings->TalvoButtons->empty()) ||
                                 settings->HasA2DPCfg || settings->HasMultipointCfg ||
                                 settings->HasClearPairingMemory || settings->HasBackupRestore);
    }
    row->CanStartConfig = available;
    if (ApplicationMenu* menu = appDelegate()) menu->SetEnabledConfigureButton(available);
    ShowCommands();
}

void ViewController::SetEnabledUpdateButton(std::shared_ptr<HeadsetTableItem> row, bool isEnabled,
                                            bool isShowLog) {
    Later([row = std::move(row), isEnabled, isShowLog](ViewController& self) {
        self.SetEnabledUpdateButtonNow(row, isEnabled, isShowLog);
    });
}

void ViewController::SetEnabledUpdateButtonNow(const std::shared_ptr<HeadsetTableItem>& row, bool isEnabled,
                                               bool isShowLog) {
    if (IsDeviceRowNull(row)) {
        if (isShowLog) Logger::Warn("ViewController SetEnabledUpdateButton(): ZyrDeviceRow is null");
        return;
    }
    const auto selected = SelectedDevice();
    const bool match = selected && CheckCustomFirmwareForCurrentDevice(selected->Device);
    // A custom package for the selected headset makes the update available on its own, so passing
    // isEnabled as false does not withdraw it. The idle check further down still applies.
    bool available = match;
    const auto headset = row->Device->SimpDevice();
    const GlobalState state = headset->CurrentState();
    // The ordinary path needs usable firmware, a known latest version, a closed configuration form
    // and an idle headset. Equal versions block it unless MultipleOption is on: 2.0 against 2.0 is
    // refused, 1.0 against 2.0 goes on to the mode check.
    if (isEnabled && !Firmware::IsFirmwareNull(headset->CurrentFirmware()) &&
        row->LatestVersion() != HeadsetTableItem::kNotAvailable && !row->Device->isConfigFormOpened() &&
        state == GlobalState::Idle &&
        (GlobalInfo::SharedInstance().MultipleOption() ||
         !Version::IsVersionsEqual(row->Version, row->LatestVersion()))) {
        const ModeType mode = headset->Mode();
        // Without a selected row a HID headset's current version is as unknown as "N/A".
        const bool selectedVersionUnknown = !selected || selected->Version == HeadsetTableItem::kNotAvailable;
        // In these cases only a custom package can make the update available. A HID_8670 headset
        // whose selected row reads N/A depends on match, while one whose row reads 1.0 is offered
        // the update.
        if (mode == ModeType::HID_8670_Prompt || (mode == ModeType::HID_8670 && selectedVersionUnknown)) {
            available = match;
        } else {
            available = true;
        }
    }
    // Idle is required again because the custom-package path skips the condition above. Row and
    // device receive the same result.
    const bool offered = available && state == GlobalState::Idle;
    row->CanStartUpgrade = offered;
    row->Device->setIsUpdateButtonEnabled(offered);
    ShowCommands();
}
