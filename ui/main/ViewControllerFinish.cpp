// ViewController: a headset coming back after a reset, and what the window shows at the end of an update.
#include <QLabel>
#include <QProgressBar>

#include "device/DeviceCoreHooks.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/Firmware.h"
#include "ui/main/ConfigurationWindow.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"

using mainwindow::Debug;
using mainwindow::MainText;

// --- The headset came back.

void ViewController::Reattached(const std::shared_ptr<ZyrDevice>& device) {
    // The headset is found by its location: a return never lands on whichever row is selected.
    const auto row = RowOf(device);
    // A headset that never got a row, for example one kept out by Arrived, is ignored here.
    if (!row) {
        Debug("ViewController DeviceChanged(): no row for the headset, return");
        return;
    }
    // The return may come with a new entry. The row has to hold it, since RemoveDeviceNow finds
    // rows by comparing the entry itself and not its location.
    row->Device = device;
    const auto headset = device->SimpDevice();
    Debug("ViewController DeviceChanged(): Mode = " + headset->Mode().ToString());
    Debug("ViewController DeviceChanged(): CurrentState = " + headset->CurrentState().ToString());
    const GlobalState state = headset->CurrentState();
    const bool configOpen = device->isConfigFormOpened();
    // The order of the branches decides. A running update comes first, even if a configuration
    // window is open. Then an open window is either finished, with the headset in a PSKeys mode or
    // in state DFUToHIDReboot, or still between modes. Last comes a headset that OpenConfigForm
    // had sent to switch before any window was opened.
    if (DeviceManager::SharedInstance().RunningUpdate(device)) {
        // The device core follows its update through the return; the form shows where it is.
        FillFormDevice(SelectedDevice(), true, false);
    } else if (configOpen && (headset->IsPSKeysModeType() || state == GlobalState::DFUToHIDReboot)) {
        ConfigurationResetCompleted(row);
    } else if (configOpen) {
        ConfigurationModeSwitchContinued(row);
    } else if (state == GlobalState::HIDToDFUDeviceConfigurationReset) {
        // OpenConfigForm works on the selected row, so the returning headset has to be selected
        // first; otherwise the form would open for another one.
        if (row != SelectedDevice()) SelectRow(RowIndex(row));
        OpenConfigForm();
    } else {
        FillFormDevice(SelectedDevice(), true, false);
    }
}

// Gives -1 for a row that is not in the table.
int ViewController::RowIndex(const std::shared_ptr<HeadsetTableItem>& row) const {
    const auto found = std::find(devices_.begin(), devices_.end(), row);
    return found == devices_.end() ? -1 : static_cast<int>(found - devices_.begin());
}

// After a return in DFUToHIDReboot outside a PSKeys mode the preparation changes nothing, and the
// window is simply told of the success. If the window is gone, only the options are refreshed.
void ViewController::ConfigurationResetCompleted(const std::shared_ptr<HeadsetTableItem>& row) {
    // The window gives its own button choices back as the settings offer them when it unlocks.
    PrepareDeviceOptionsForConfigForm(row->Device);
    if (const auto window = ConfigurationWindow::Of(row->Device)) window->ResetSuccessful(row->Device);
}

// The window is open but the headset is not yet in a mode it can be configured in. From
// HID_8670_Custom_Commands it is asked to switch, and its next return comes through Reattached
// again. In HID_8670_Prompt nothing is sent to it; the user gets a message instead.
void ViewController::ConfigurationModeSwitchContinued(const std::shared_ptr<HeadsetTableItem>& row) {
    if (const auto window = ConfigurationWindow::Of(row->Device)) window->UpdaterProgressIndicator();
    const auto headset = row->Device->SimpDevice();
    switch (headset->Mode()) {
        case ModeType::HID_8670_Custom_Commands:
            Debug("ViewController DeviceChanged(): Call SwitchToClassicDFU");
            if (!headset->SwitchToClassicDFU()) {
                mainwindow::ShowNotice(
                    mainwindow::TitleText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed,
                                          headset->Name()),
                    MainText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed));
                // The device is named because this row need not be the selected one; for the same
                // reason the form is redrawn only if it is.
                SetDeviceState(GlobalState::Idle, row->Device);
                if (row == SelectedDevice()) FillFormDevice(row, true, false);
            }
            return;
        case ModeType::HID_8670:
            Debug("ViewController DeviceChanged(): Call HidRebootToDfu");
            return;
        case ModeType::HID_8670_Prompt:
            GlobalInfo::SharedInstance().ShowToolTipMessage(
                MainText(MessageType::PutDFUManuallyPrompt, headset->Name()));
            return;
        default:
            return;
    }
}

void ViewController::Completed(const std::shared_ptr<HeadsetTableItem>& row) {
    const auto headset = row->Device->SimpDevice();
    const auto version = headset->FWVersion();
    // An unreadable version leaves the text the row had; only a row without any text is marked as
    // not available.
    if (!Version::IsNullOrEmpty(version)) row->Version = version->ToString();
    if (!row->Version || row->Version->empty()) row->Version = HeadsetTableItem::kNotAvailable;
    // The steps report 99 at their ends; the bar reads full once the headset is back updated.
    if (row == SelectedDevice()) {
        progressLevel()->setValue(100);
        FillFormDevice(row, true, false);
    }
    // When the headset reports no version and no custom firmware explains it, the row takes over
    // the version that was on offer: with 3.0.2 as latest it now shows 3.0.2, and
    // IsVersionFromUpdate records that the text was not read from the headset.
    if (Version::IsNullOrEmpty(version) && !CheckCustomFirmwareForCurrentDevice(row->Device)) {
        row->Version = row->LatestVersion();
        row->IsVersionFromUpdate = true;
    }

    // A headset that ends in this mode gets the manual instruction added to the success title, and
    // the message window of the other branch is not considered.
    if (headset->Mode() == ModeType::HID_8670_Prompt) {
        ShowTitle(MainText(MessageType::DFUSuccess) + " " +
                  MainText(MessageType::PutDFUManuallyUpgradePrompt, headset->Name()));
    } else {
        ShowTitle(MainText(MessageType::DFUSuccess));
        const auto checks = Checks();
        const auto firmware = checks ? checks->GetFirmwareVersion(row->Device) : nullptr;
        if (firmware && row->IsShowMessage && IsShowMessageAfterUpdatePromptFunc(headset, firmware)) {
            // The closure holds the controller weakly, so a pending task does not keep it alive
            // and does nothing once it has gone. Headset and firmware are held by the closure
            // itself.
            GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this(), headset, firmware] {
                if (const auto self = weak.lock())
                    self->ShowMessageAfterUpdateWindow(headset, firmware, true);
            });
        }
    }
    // Comes last, so the table picks up the version texts changed above.
    ReloadTablePreserverFocus();
}
