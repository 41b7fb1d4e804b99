// ViewController: the firmware's after-update message, and custom-firmware mode.
#include <QAction>
#include <QMainWindow>

#include "device/DeviceCoreHooks.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/VersionInterval.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "service/FWServerData.h"
#include "ui/dialogs/ApplicationMenu.h"
#include "ui/dialogs/CustomFirmwareController.h"
#include "ui/dialogs/FirmwareMessageAfterUpdateViewController.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"

using mainwindow::Debug;

// Decides whether the message is due for this headset and firmware. Once the document and version
// conditions hold, the answer is true by default; only a stored false for this firmware version
// and device name suppresses it.
bool ViewController::IsShowMessageAfterUpdatePromptFunc(const std::shared_ptr<SimpleDevice>& device,
                                                        const std::shared_ptr<Firmware>& firmware) const {
    Logger::Trace("ViewController IsShowMessageAfterUpdatePromptFunc(): Entering..");
    if (!device || !device->FWVersion() || !firmware || !firmware->MessageHelpDocumentAfterUpdate.IsPresent())
        return false;
    const auto intervals = firmware->MessageVersionIntervals();
    // The headset's own version must lie within the firmware's message intervals. Missing
    // intervals mean no message, not a message for every version.
    if (!intervals || !VersionInterval::IsVersionInIntervals(device->FWVersion(), intervals)) return false;
    Debug("ViewController IsShowMessageAfterUpdatePromptFunc(): deviceName = " + device->Name());
    // Stored choices are keyed by version text, so without one no earlier choice can be found and
    // the message is shown.
    if (!firmware->VersionString) return true;
    // The outer key is the firmware version and the inner key the device name. With "2.0" holding
    // false for "A", device "A" gets no message, while device "B" on 2.0 still does. The map is
    // held in a local, which keeps the iterators below valid.
    const auto choices = GlobalInfo::SharedInstance().IsShowMessagePromptAfterUpdate();
    const auto version = choices.find(*firmware->VersionString);
    if (version == choices.end()) return true;
    Logger::Trace("ViewController IsShowMessageAfterUpdatePromptFunc(): Found version");
    const auto entry = version->second.find(device->Name());
    bool show = true;
    if (entry == version->second.end()) {
        Logger::Trace(
            "ViewController IsShowMessageAfterUpdatePromptFunc(): entry for device was not found. return "
            "true");
    } else {
        show = entry->second;
        Logger::Trace(show ? "ViewController IsShowMessageAfterUpdatePromptFunc(): return true"
                           : "ViewController IsShowMessageAfterUpdatePromptFunc(): return false");
    }
    Logger::Trace("ViewController IsShowMessageAfterUpdatePromptFunc(): Exiting");
    return show;
}

// Blocks its caller until no other after-update message is open, then queues the new window on the
// main thread. ImportantInfoButton therefore calls it from a background job.
void ViewController::ShowMessageAfterUpdateWindow(const std::shared_ptr<SimpleDevice>& device,
                                                  const std::shared_ptr<Firmware>& firmware,
                                                  bool showDontShowPrompt) {
    TraceScope trace("ViewController", "ShowMessageAfterUpdateWindow");
    // The open window belongs to the main thread; it is looked at there.
    struct Open {
        std::shared_ptr<SimpleDevice> device;
        std::shared_ptr<Firmware> firmware;
    };
    const auto open = [] {
        Open now;
        // Sync makes the caller wait until the window's device and firmware have been copied into
        // now, which the lambda captures by reference. Without a window both stay null.
        platform::MainQueue().Sync([&] {
            if (const auto window = FirmwareMessageAfterUpdateViewController::Instance()) {
                now.device = window->currentDevice();
                now.firmware = window->currentFirmware();
            }
        });
        return now;
    };
    if (device) {
        const Open now = open();
        const auto versionOf = [](const std::shared_ptr<Firmware>& each) {
            return each ? each->VersionString : std::nullopt;
        };
        // A repeated request for the same device name and firmware version is dropped instead of
        // waiting to show the same message twice. Two missing version texts count as equal.
        if (now.device && now.device->Name() == device->Name() &&
            versionOf(now.firmware) == versionOf(firmware)) {
            Debug(
                "ViewController ShowMessageAfterUpdateWindow(): FirmwareMessageAfterUpdate is already "
                "displayed for "
                "device " +
                device->Name() + ", return");
            return;
        }
    }
    // Each pass asks the main thread afresh, so a closed window is noticed within about a second.
    // The shutdown check keeps this wait from holding up the end of the application; the message
    // is then dropped.
    while (open().device) {
        if (platform::IsShuttingDown()) return;
        platform::SleepFor(platform::Seconds(1.0));
    }
    // The lambda shares ownership of device and firmware, since it may run after this method has
    // returned.
    platform::MainQueue().Async([device, firmware, showDontShowPrompt] {
        const auto window = FirmwareMessageAfterUpdateViewController::Create();
        // The window is registered before it is shown and removed again if ShowForm fails.
        // Otherwise a window that never appeared could keep later messages waiting in the loop
        // above.
        FirmwareMessageAfterUpdateViewController::SetInstance(window);
        if (!window->ShowForm(device, firmware, showDontShowPrompt))
            FirmwareMessageAfterUpdateViewController::SetInstance(nullptr);
    });
}

void ViewController::ImportantInfoButton() {
    gui::AssertGuiThread("ViewController::ImportantInfoButton");
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController ImportantInfoButton(): SelectedDeviceRow is null");
        Logger::Trace("ViewController ImportantInfoButton(): Exiting.");
        return;
    }
    const auto device = SelectedDevice()->Device;
    const auto checks = Checks();
    // Without a checks object there is no firmware, and the button then does nothing more than
    // write its trace line.
    const auto firmware = checks ? checks->GetFirmwareVersion(device) : nullptr;
    const auto headset = device->SimpDevice();
    if (headset && firmware) {
        // It waits while another after-update message is open: not on the main thread.
        GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this(), headset, firmware] {
            // A controller already gone cancels the job. Once locked, the reference keeps it alive
            // for the whole call, including the wait. The last argument leaves out the prompt for
            // not showing the message again.
            if (const auto self = weak.lock()) self->ShowMessageAfterUpdateWindow(headset, firmware, false);
        });
    }
    Logger::Trace("ViewController ImportantInfoButton(): Exiting.");
}

// --- Custom-firmware mode.

bool ViewController::CheckCustomFirmwareForCurrentDevice(
    const std::shared_ptr<const CustomFirmwareModel>& package, const std::shared_ptr<ZyrDevice>& device) {
    return UpdateSession::IsCustomFirmwareFor(package, device);
}

// Uses the custom package currently set. After CFExitAction has cleared it, this overload passes a
// null package on.
bool ViewController::CheckCustomFirmwareForCurrentDevice(const std::shared_ptr<ZyrDevice>& device) const {
    return CheckCustomFirmwareForCurrentDevice(CustomFirmwareModel::Instance(), device);
}

void ViewController::CFAddAction() {
    Later([](ViewController& self) {
        auto controller = CustomFirmwareController::Create();
        // The controller is registered before its form is shown, so code reached from ShowForm can
        // already find it through the instance.
        CustomFirmwareController::SetInstance(controller);
        controller->ShowForm(&self);
    });
}

// Modifying opens the same form as adding; there is no separate path for an existing package.
void ViewController::CFModifyAction() { CFAddAction(); }

std::shared_ptr<Catalogue> ViewController::ServiceCatalogue() const {
    const auto service = DeviceManager::SharedInstance().ServiceClient();
    // There may be no service client, so callers must be ready for a null catalogue.
    return service ? service->CurrentCatalogue() : nullptr;
}

void ViewController::CFExitAction() {
    Later([](ViewController& self) {
        // The package has to be cleared before the form is refilled at the end. The fill asks for
        // the current package and would otherwise show "Custom" again.
        CustomFirmwareModel::SetInstance(nullptr);
        self.window()->setWindowTitle(
            QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or(std::string())));
        if (ApplicationMenu* menu = self.appDelegate()) {
            // The menu returns to its state without a package: adding is offered, while modifying
            // and leaving are hidden.
            menu->MenuItemCustomFirmwareExit()->setVisible(false);
            menu->MenuItemCustomFirmwareModify()->setVisible(false);
            menu->MenuItemCustomFirmwareAdd()->setVisible(true);
        }
        self.FillFormDeviceFromLastRow();
    });
}

void ViewController::FillFormDeviceFromLastRow() {
    // The last row in the table is used, not the selected one. An empty table yields a null row,
    // which FillFormDeviceNow logs and ignores.
    FillFormDevice(devices_.empty() ? nullptr : devices_.back(), true, false);
}
