// ViewController: the menu's options, the release note, and closing the window.
#include <QMainWindow>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/Firmware.h"
#include "platform/store/Localization.h"
#include "platform/system/WebAddress.h"
#include "ui/dialogs/ApplicationMenu.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ConfigurationWindow.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"
#include "updates/FWChecker.h"

using mainwindow::Debug;

namespace {

// The four interval commands share this body. The method name goes only to the trace and the
// option name only to the log; the seconds alone decide what is stored.
void IntervalAction(ViewController& controller, const char* method, const char* name, std::int64_t seconds) {
    TraceScope trace("ViewController", method);
    Logger::Info(std::string("USER ACTION: Change FirmwareUpdateOption to ") + name);
    controller.ManuallyUpdateFWOptionChanged(seconds);
}

}  // namespace

void ViewController::FirmwareUpdateOptionOnceAWeek() {
    // The interval is in seconds: 7 times 86400 gives 604800.
    IntervalAction(*this, "FirmwareUpdateOptionOnceAWeek", "OnceAWeek", 604800);
}
void ViewController::FirmwareUpdateOptionOnceAMonth() {
    // A month is counted as four weeks: 28 times 86400 gives 2419200, whatever the length of the
    // calendar month.
    IntervalAction(*this, "FirmwareUpdateOptionOnceAMonth", "OnceAMonth", 2419200);
}
void ViewController::FirmwareUpdateOptionDaily() {
    IntervalAction(*this, "FirmwareUpdateOptionDaily", "Daily", 86400);
}
void ViewController::FirmwareUpdateOptionManually() {
    // Zero is the value for manual checking. It sets no next date and makes the check command
    // visible.
    IntervalAction(*this, "FirmwareUpdateOptionManually", "Manually", 0);
}

void ViewController::ManuallyUpdateFWOptionChanged(std::int64_t seconds) {
    auto& info = GlobalInfo::SharedInstance();
    Debug("ViewController ManuallyUpdateFWOptionChanged(): Set FirmwareUpdateCheckOption to " +
          std::to_string(seconds));
    info.SetFirmwareUpdateCheckOption(seconds);
    // Only a real interval gets a next check date. With 0 the stored date stays unchanged, so the
    // option itself must be read to know that checks are manual.
    if (seconds > 1) {
        info.SetNextFirmwareCheckDate(FWChecker::GetNextScheduledDate(seconds));
        Debug("ViewController ManuallyUpdateFWOptionChanged(): Set NextFirmwareCheckDate to " +
              GlobalDefinitions::DateText(info.NextFirmwareCheckDate()));
    }
    // The menu is given the value read back from GlobalInfo, so it shows what was stored and not
    // merely what was asked for.
    if (ApplicationMenu* menu = appDelegate())
        menu->SetFirmwareUpdateCheckOption(info.FirmwareUpdateCheckOption());
    // The rows and the menu follow at once, without waiting for the next fill of the form.
    SetVisibilityCheckLatestVersionItem(seconds == 0);
}

void ViewController::BackupOn() {
    TraceScope trace("ViewController", "BackupOn");
    Logger::Info("USER ACTION: Change Backup to Yes");
    // The choice is stored first and then copied to the menu. FillFormCommonNow later reads the
    // stored value, so without this line the menu would fall back to the old choice.
    GlobalInfo::SharedInstance().SetBackupOption(UserYesNoChoice::Yes);
    if (ApplicationMenu* menu = appDelegate()) menu->SetBackupOption(UserYesNoChoice::Yes);
}

void ViewController::BackupOff() {
    TraceScope trace("ViewController", "BackupOff");
    Logger::Info("USER ACTION: Change Backup to No");
    // This mirrors BackupOn: the stored choice and the menu's mark have to change together, and
    // the choice is kept even when there is no menu.
    GlobalInfo::SharedInstance().SetBackupOption(UserYesNoChoice::No);
    if (ApplicationMenu* menu = appDelegate()) menu->SetBackupOption(UserYesNoChoice::No);
}

void ViewController::ReleaseNoteCommand() {
    gui::AssertGuiThread("ViewController::ReleaseNoteCommand");
    Logger::Info("USER ACTION: Release Note clicked");
    TraceScope trace("ViewController", "ReleaseNoteCommand");
    // The command can arrive with no usable row selected, so this check must come before
    // SelectedDevice is dereferenced below.
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController ReleaseNoteCommand(): SelectedDeviceRow is null");
        return;
    }
    const auto firmware = SelectedDevice()->Device->SimpDevice()->CurrentFirmware();
    // Missing firmware and a missing link both become an empty text, so they pass through the same
    // address check as a malformed link.
    const std::string address =
        firmware && firmware->URLReleaseNote ? *firmware->URLReleaseNote : std::string();
    Debug("ViewController ReleaseNoteCommand(): urlReleaseNote = " + address);
    // Only a web address is handed to the desktop: anything else from the service could start a
    // program or open a local file.
    if (!platform::system::IsWebAddress(address)) {
        Debug("ViewController ReleaseNoteCommand(): Show ReleaseNoteLinkIsIncorrect message");
        mainwindow::ShowNotice(mainwindow::TitleText(MessageType::ReleaseNoteLinkIsIncorrect),
                               mainwindow::MainText(MessageType::ReleaseNoteLinkIsIncorrect));
        return;
    }
    // A failure to open is reported as a missing default browser, and the notice includes the
    // address so that the user still has it.
    if (!platform::system::OpenWebAddress(address)) {
        Debug(
            "ViewController ReleaseNoteCommand(): ViewController ReleaseNoteCommand(): Show "
            "NoDefaultBrowserFound "
            "message");
        mainwindow::ShowNotice(mainwindow::TitleText(MessageType::NoDefaultBrowserFound),
                               mainwindow::MainText(MessageType::NoDefaultBrowserFound, address));
    }
}

// The rows are visited in order. Running updates and harmless idle rows are passed over; the first
// row that needs a refusal or a question settles the result, and later rows are not examined. An
// empty table lets the window close.
bool ViewController::windowShouldClose() {
    for (const auto& row : devices_) {
        // A row without a device or headset has no state to protect, and the calls below would
        // dereference null.
        if (!row->Device || !row->Device->SimpDevice()) continue;
        const auto headset = row->Device->SimpDevice();
        // Closing the window ends no update: it goes on, and the application's end asks about it.
        if (headset->IsUpdateProcess() || DeviceManager::SharedInstance().RunningUpdate(row->Device)) {
            Debug("ViewController windowShouldClose(): the update of " + headset->Name() + " goes on");
            continue;
        }
        const GlobalState state = headset->CurrentState();
        switch (state) {
            case GlobalState::Idle:
                // An idle headset blocks closing only if it is a HID device, a configuration
                // window exists and this device's form is open. The user gets a notice, not a
                // choice.
                if (headset->IsHIDDevice() && ConfigurationWindow::Instance() &&
                    row->Device->isConfigFormOpened()) {
                    mainwindow::ShowNotice(mainwindow::MainText(MessageType::CloseMainWindowForHIDDevice),
                                           "");
                    Debug("ViewController windowShouldClose(): return false");
                    Logger::Trace("ViewController windowShouldClose(): Exiting.");
                    return false;
                }
                continue;
            case GlobalState::DFUToHIDReboot: {
                // Nothing is written any more: the headset restarts back into its usual mode, and the
                // question says so.
                const auto text = [](const char* key) {
                    return platform::store::LocalizedString(key, "ConfigureWindow");
                };
                // AskYesNo returning 1000 is taken as Yes here and below; any other result keeps
                // the window open.
                if (mainwindow::AskYesNo(Message::Format(text("HidModeWaitExitTitle"), {headset->Name()}),
                                         text("HidModeWaitExitMain")) == 1000) {
                    Debug("ViewController windowShouldClose(): User says Yes for the restart into HID mode");
                    return true;
                }
                Debug("ViewController windowShouldClose(): User says No for the restart into HID mode");
                return false;
            }
            // Any other state without a running update is treated as a configuration in progress,
            // so the user has to confirm closing.
            default:
                if (mainwindow::AskYesNo(mainwindow::TitleText(MessageType::PSKeyExit),
                                         mainwindow::MainText(MessageType::PSKeyExit, headset->Name())) ==
                    1000) {
                    Debug("ViewController windowShouldClose(): User says Yes for pskeys config");
                    return true;
                }
                Debug("ViewController windowShouldClose(): User says No for pskeys config");
                return false;
        }
    }
    return true;
}

void ViewController::windowWillClose() {
    gui::AssertGuiThread("ViewController::windowWillClose");
    // The flag is cleared before the menu is looked up, so it is correct even when there is no
    // menu.
    GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
    ApplicationMenu* menu = appDelegate();
    if (!menu) return;
    // With the window gone the menu must offer to open it again, while the commands that act on
    // the window's contents are disabled. FillFormCommonNow sets the opposite when the form is
    // filled.
    menu->SetEnabledMenuItemOpenZyrUpdater(true);
    menu->SetEnabledButtons(false);
    menu->SetEnabledFirmwareUpdateOption(false);
    menu->SetEnabledBackupOption(false);
    menu->SetEnabledCustomFirmwareOption(false);
}
