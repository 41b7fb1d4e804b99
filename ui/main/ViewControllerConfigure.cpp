// ViewController: opening the configuration window for the selected headset, and its closing.
#include <algorithm>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionCustomData.h"
#include "model/DeviceSettings.h"
#include "model/DeviceSubOption.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ConfigurationWindow.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"

using mainwindow::Debug;
using mainwindow::MainText;

namespace {

using SubOptions = std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>;

// The first sub-option of `list` named like `selected`; absent names are equal to each other only.
std::shared_ptr<DeviceSubOption> SameNamed(const SubOptions& list,
                                           const std::shared_ptr<DeviceSubOption>& selected) {
    // With no list or nothing remembered there is no choice to carry over, so the caller's
    // selection becomes null. Null entries in the list are skipped, not matched.
    if (!list || !selected) return nullptr;
    const auto found = std::find_if(list->begin(), list->end(),
                                    [&](const auto& each) { return each && each->Name == selected->Name; });
    return found == list->end() ? nullptr : *found;
}

// The position of `selected` in `list`, compared by name and not by pointer. No list, an empty one
// or no selection gives -1; a selection whose name is missing from the list keeps `current`. For a
// list Low, Mid, High with Mid selected the result is 1.
std::int64_t SelectedIndex(const SubOptions& list, const std::shared_ptr<DeviceSubOption>& selected,
                           std::int64_t current) {
    if (!list || list->empty() || !selected) return -1;
    const auto found = std::find_if(list->begin(), list->end(),
                                    [&](const auto& each) { return each && each->Name == selected->Name; });
    return found == list->end() ? current : static_cast<std::int64_t>(found - list->begin());
}

}  // namespace

// Both the button and the menu entry come through here. OpenConfigForm repeats the selection check
// because Reattached also calls it directly.
void ViewController::ConfigureButtonCommand() {
    gui::AssertGuiThread("ViewController::ConfigureButtonCommand");
    TraceScope trace("ViewController", "ConfigureButtonCommand");
    Logger::Info("USER ACTION: Configure Button clicked");
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController ConfigureButtonCommand(): SelectedDeviceRow is null");
        return;
    }
    OpenConfigForm();
}

void ViewController::ConfigureButtonMenuCommand() { ConfigureButtonCommand(); }

// Refusals come first, then the mode decides. In a PSKeys mode the window opens at once. In
// HID_8670_Custom_Commands the headset is only asked to switch; when it comes back, Reattached
// calls this method again and the window opens on that second pass if the mode is then a PSKeys
// one.
void ViewController::OpenConfigForm() {
    gui::AssertGuiThread("ViewController::OpenConfigForm");
    TraceScope trace("ViewController", "OpenConfigForm");
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController OpenConfigForm(): SelectedDeviceRow is null");
        return;
    }
    const auto row = SelectedDevice();
    const auto entry = row->Device;
    const auto headset = entry->SimpDevice();
    if (DeviceManager::SharedInstance().IsUnidentifiedAtItsPort(entry)) {
        Logger::Warn("ViewController OpenConfigForm(): the device at the port of " + headset->Name() +
                     " could not be identified, nothing is configured");
        return;
    }
    // A missing firmware version stops the opening only if all four conditions hold. A headset in
    // HID_8670, or one whose previous mode was HID_8670_Custom_Commands, goes on without a
    // version. The custom firmware check stands last, so it runs only for a headset that has no
    // version to show.
    if (headset->Mode() != ModeType::HID_8670 &&
        headset->PreviousMode() != ModeType::HID_8670_Custom_Commands &&
        Version::IsNullOrEmpty(headset->FWVersion()) && !CheckCustomFirmwareForCurrentDevice(entry)) {
        Debug("ViewController OpenConfigForm(): show CorruptedCurrentFirmwareVersion message and return");
        const auto& message = Language::Instance().GetMessage(MessageType::CorruptedCurrentFirmwareVersion);
        mainwindow::ShowNotice(
            Message::Format(message.Title,
                            {GlobalInfo::SharedInstance().ProductName().value_or(""), headset->Name()}),
            Message::Format(message.Main, {headset->Name()}));
        return;
    }
    if (headset->IsPSKeysModeType()) {
        Debug("ViewController OpenConfigForm(): DFU_Utility OpenConfigForm(): start config");
        // The button choices the settings offer, with the headset's text, are the window's own copies
        // (the catalogue's are shared by every headset of the model); its options are the headset's.
        PrepareDeviceOptionsForConfigForm(entry);
        const auto window = ConfigurationWindow::Create();
        ConfigurationWindow::SetInstance(window);
        if (!window) {
            Logger::Warn("ViewController OpenConfigForm(): no configuration window");
            return;
        }
        window->ShowForm(entry, *this);
        // Set only after the window exists and is shown, so the return above leaves the flag
        // alone. Reattached reads it to choose how to carry on after a reset, and RemoveDeviceNow
        // reads it to know that a window has to be closed with the row.
        entry->setIsConfigFormOpened(true);
        // The device core makes it DeviceConfiguration and tells the service of the headset.
        DeviceManager::SharedInstance().OpenedForConfiguration(entry);
        // Redrawn last, so that the form shows the state the device core has just given the
        // headset.
        FillFormDevice(row, true, false);
        return;
    }
    if (headset->Mode() == ModeType::HID_8670_Custom_Commands) {
        // This state is the mark by which Reattached recognises the return of the headset and
        // reopens the form, so it is set before the switch is asked for. On success it stays in
        // place; on failure it goes back to Idle below, as otherwise a later return would open the
        // form unasked.
        SetDeviceState(GlobalState::HIDToDFUDeviceConfigurationReset);
        Debug("ViewController OpenConfigForm(): Call SwitchToClassicDFU");
        if (headset->SwitchToClassicDFU()) {
            ShowTitle(MainText(MessageType::DoNotDisconnectDevice));
        } else {
            mainwindow::ShowNotice(
                mainwindow::TitleText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed,
                                      headset->Name()),
                MainText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed));
            SetDeviceState(GlobalState::Idle);
        }
        return;
    }
    if (headset->Mode() == ModeType::HID_8670) Debug("ViewController OpenConfigForm(): Call HidRebootToDfu");
}

// Brings the headset's options in line with what its current settings offer, pairing them by
// DeviceOptionId. Without settings or offers, or outside a PSKeys mode, nothing is changed. It
// runs before the window opens and again from ConfigurationResetCompleted.
void ViewController::PrepareDeviceOptionsForConfigForm(const std::shared_ptr<ZyrDevice>& device) {
    Logger::Trace("ViewController PrepareDeviceOptionsForConfigForm(): Entering..");
    if (IsZyrDeviceNull(device)) return;
    const auto headset = device->SimpDevice();
    if (!headset->IsPSKeysModeType()) return;
    const auto settings = headset->CurrentDeviceSettings();
    const auto offers = settings ? settings->DeviceOptionsEnabled() : std::nullopt;
    if (!offers) return;
    for (const auto& option : headset->DeviceOptions()) {
        if (!option) continue;
        const auto offer = std::find_if(offers->begin(), offers->end(), [&](const auto& each) {
            return each && each->DeviceOptionId == option->DeviceOptionId;
        });
        if (offer != offers->end()) {
            const DeviceOptionCustomData& data = **offer;
            option->IsEnabled = data.IsEnabled;
            // An absent or empty text in the offer leaves the option its own description. The two
            // sub-option lists below follow the same rule: an empty offer does not wipe what the
            // option has.
            if (data.Description && !data.Description->empty()) option->Description = data.Description;
            if (const auto states = data.StateSubOptions(); states && !states->empty()) {
                // The choice is taken out before the list text is replaced, then looked up by name
                // in what StateSubOptions() gives afterwards, so the selection belongs to the new
                // choices. With On selected and new choices Off and On, the new On is selected; if
                // no choice has that name any more, the selection becomes null.
                const auto remembered = option->StateSubOptionSelected;
                option->StateSubOptionsString = data.StateSubOptionsString;
                option->StateSubOptionSelected = SameNamed(option->StateSubOptions(), remembered);
            }
            if (const auto values = data.ValueSubOptions(); values && !values->empty()) {
                const auto remembered = option->ValueSubOptionSelected;
                option->ValueSubOptionsString = data.ValueSubOptionsString;
                option->ValueSubOptionSelected = SameNamed(option->ValueSubOptions(), remembered);
            }
        }
        // Done for options without an offer too, since their index must also match their
        // selection. A selection that SameNamed could not find is null by now and gives -1.
        option->StateSubOptionSelectedIndex = SelectedIndex(
            option->StateSubOptions(), option->StateSubOptionSelected, option->StateSubOptionSelectedIndex);
        option->ValueSubOptionSelectedIndex = SelectedIndex(
            option->ValueSubOptions(), option->ValueSubOptionSelected, option->ValueSubOptionSelectedIndex);
    }
}

// Gives the headset back once its window closes. The work goes through Later, so the selection is
// read when it runs and may differ from the one at closing time; the captured pointer keeps the
// configured entry alive until then.
void ViewController::EnableConfig(const std::shared_ptr<ZyrDevice>& configured) {
    Later([configured](ViewController& self) {
        TraceScope trace("ViewController", "EnableConfig");
        Logger::Info("USER ACTION: close config form");
        const auto selected = self.IsSelectedDeviceRowNull() ? nullptr : self.SelectedDevice();
        // A null `configured` does not take this branch: the selected headset is then the one
        // given back, further down.
        if (configured && (!selected || selected->Device != configured)) {
            // Another headset is selected now: only the configured one is given back.
            configured->setIsConfigFormOpened(false);
            // A headset whose row has gone in the meantime has its flag cleared but gets no new
            // state. The device is passed explicitly because the selected row belongs to another
            // headset.
            if (self.RowOf(configured)) self.SetDeviceState(GlobalState::Idle, configured);
            if (selected) self.FillFormDevice(selected, true, false);
            return;
        }
        if (!selected) {
            Logger::Warn("ViewController EnableConfig(): SelectedDeviceRow is null");
            return;
        }
        selected->Device->setIsConfigFormOpened(false);
        self.SetDeviceState(GlobalState::Idle);
    });
}
