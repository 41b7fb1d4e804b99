// ViewController: the current and latest firmware versions of the rows, and the external-flash
// partition record.
#include <algorithm>

#include "device/DeviceCoreHooks.h"
#include "device/ExternalFlashPartition.h"
#include "device/FirmwareForDownload.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/Firmware.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"
#include "updates/FWChecker.h"

using mainwindow::Debug;

namespace {

// Keeps the current and latest version texts of the headset rows in step with what is read from
// the headsets and what firmware is found for them. Slow reads run in the background and
// notifications may come on another thread; both hand their results over through Later, and the
// methods ending in Now then change the rows. A found firmware is matched to its rows, stored on
// the headset and shown, or the row is set to N/A; the timer tick later retries the rows still at
// N/A. The partition functions at the end keep no state here and forward to
// ExternalFlashPartition.
bool IsOnline() {
    return GlobalInfo::SharedInstance().ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Online;
}

}  // namespace

// A missing device is passed on as a null version, so FWChecker alone decides what an unknown
// current version means.
bool ViewController::Is2StepDFUProcess(const std::shared_ptr<SimpleDevice>& device,
                                       const std::shared_ptr<Firmware>& firmware) const {
    return FWChecker::Is2StepDFUProcess(device ? device->FWVersion() : nullptr, firmware, true);
}

void ViewController::CheckCurrentVersionCommand() {
    gui::AssertGuiThread("ViewController::CheckCurrentVersionCommand");
    Logger::Info("USER ACTION: Check Current Version clicked");
    // The unchecked dereferences of the row, its device and its headset below depend on this test.
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController CheckCurrentVersionCommand(): SelectedDeviceRow is null");
        return;
    }
    const auto row = SelectedDevice();
    const auto headset = row->Device->SimpDevice();
    if (headset->Mode() == ModeType::HID_8670)
        Debug("ViewController CheckCurrentVersionCommand(): call HidRebootToDfu()");
    // A headset in another mode ends here, before any background work is started.
    if (!headset->IsPSKeysModeType()) return;
    Debug("ViewController CheckCurrentVersionCommand(): start CheckCurrentVersion thread");
    // The row is taken here, on the main thread; the background work only talks to its headset.
    GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this(), device = row->Device] {
        // The headset is fetched again from the device and tested for null, because this runs
        // later than the checks made on the main thread.
        const auto headset = device->SimpDevice();
        if (!headset) return;
        // The mode is asked a second time, since it may have changed after the command tested it;
        // in another mode the instances are listed instead of the version being read.
        if (headset->IsPSKeysModeType()) {
            headset->CheckVersion();
        } else {
            headset->GetAllInstances(false);
        }
        // Locked only after the slow read, so the background work does not keep the controller
        // alive meanwhile. If the controller is gone by then, nothing is shown or compared.
        const auto self = weak.lock();
        if (!self) return;
        // This only queues the row change, so the comparison on the next line may start before the
        // row shows the version just read.
        self->SaveCurrentVersion();
        if (const auto checks = self->Checks()) checks->CompareVersionAsync(device, true);
    });
}

void ViewController::SaveCurrentVersion() {
    Later([](ViewController& self) { self.SaveCurrentVersionNow(); });
}

// Works on the row selected when it runs, which is looked up here and not handed over by the
// caller.
void ViewController::SaveCurrentVersionNow() {
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController SaveCurrentVersion(): SelectedDeviceRow is null");
        return;
    }
    const auto row = SelectedDevice();
    // While the row is being updated its version text, its button and the table are all left as
    // they are.
    if (IsUpdateProcess(row)) return;
    Debug("ViewController SaveCurrentVersion(): !IsUpdateProcess");
    const auto version = row->Device->SimpDevice()->FWVersion();
    const bool custom = CheckCustomFirmwareForCurrentDevice(row->Device);
    // There are three outcomes. No version and no custom firmware gives N/A; a version with a text
    // gives that text; custom firmware with a null version matches neither branch, and the row
    // keeps the text it had.
    if (Version::IsNullOrEmpty(version) && !custom) {
        // A text that came from an update outlives an empty read; it is not overwritten with N/A.
        if (!row->IsVersionFromUpdate) {
            Debug("ViewController SaveCurrentVersion(): Set CurrentVersion_Text to N/A");
            row->Version = HeadsetTableItem::kNotAvailable;
        }
    } else if (version && version->StringVersion) {
        // The text now comes from the headset itself, so a later empty read may set it to N/A
        // again.
        row->IsVersionFromUpdate = false;
        row->Version = version->ToString();
        Debug("ViewController SaveCurrentVersion(): Set CurrentVersion_Text to " + version->ToString());
    }
    SetEnabledUpdateButton(row, true, true);
    ReloadTablePreserverFocus();
}

void ViewController::CheckLatestVersionCommand() {
    gui::AssertGuiThread("ViewController::CheckLatestVersionCommand");
    if (!IsOnline()) return;
    Logger::Info("USER ACTION: Check Latest Version clicked");
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController CheckLatestVersionCommand(): SelectedDeviceRow is null");
        return;
    }
    const auto row = SelectedDevice();
    // A press is ignored while a timer started by an earlier press is still valid, which limits
    // how often a comparison is requested.
    if (IsCheckLatestVersionTimerEnabled(row)) {
        Debug("ViewController CheckLatestVersionCommand(): checkLatestVersionTimer enabled, so return");
        return;
    }
    if (const auto checks = Checks()) checks->CompareVersionAsync(row->Device, true);
    row->Device->StartCheckLatestVersionTimer();
}

bool ViewController::IsCheckLatestVersionTimerEnabled(const std::shared_ptr<HeadsetTableItem>& row) const {
    if (IsDeviceRowNull(row)) return false;
    const std::string name = row->Name.value_or("");
    const bool enabled = std::any_of(devices_.begin(), devices_.end(), [&](const auto& other) {
        if (IsDeviceRowNull(other) || !other->Device->IsCheckLatestVersionTimerValid()) return false;
        // The row's name has to contain the other's name, not equal it. With a valid timer on
        // "Alpha", a row named "Alpha 2" is held back too, but a timer on "Alpha 2" does not hold
        // back "Alpha". An empty name is found in every name.
        return name.find(other->Name.value_or("")) != std::string::npos;
    });
    Debug(enabled ? "ViewController IsCheckLatestVersionTimerEnabled(): return true"
                  : "ViewController IsCheckLatestVersionTimerEnabled(): return false");
    return enabled;
}

void ViewController::Instance_AnyFWVersionDetected(const platform::Notification& notification) {
    // The record is taken on the posting thread; only the rows are touched on the main queue.
    const auto* entry = notification.Get<std::shared_ptr<FirmwareForDownload>>("firmware");
    // Covers both a notification without a "firmware" entry and an entry that holds a null
    // pointer.
    if (!entry || !*entry) return;
    const auto firmware = (*entry)->CurrentFirmware;
    auto devices = (*entry)->AppropriateDevices();
    Later([firmware, devices = std::move(devices)](ViewController& self) {
        self.AnyFWVersionDetectedNow(firmware, devices);
    });
}

void ViewController::AnyFWVersionDetectedNow(const std::shared_ptr<Firmware>& firmware,
                                             const std::vector<std::shared_ptr<ZyrDevice>>& devices) {
    const auto selected = SelectedDevice();
    // The selected row decides for the whole report: with no selection, or with custom firmware on
    // the selected headset, no row is changed.
    if (!selected || !selected->Device || CheckCustomFirmwareForCurrentDevice(selected->Device)) return;
    // Shared by all rows of this report, so two headsets of the same name give one tooltip.
    std::vector<std::string> tooltips;
    for (const auto& row : devices_) {
        for (const auto& device : devices) {
            // Devices are matched by pointer, and a null firmware is dropped here because
            // ShowFoundFirmware dereferences it without a test.
            if (IsDeviceRowNull(row) || row->Device != device || !firmware) continue;
            if (!row->Device->SimpDevice()->WhyNotItsFirmware(*firmware).empty()) continue;
            ShowFoundFirmware(row, firmware, tooltips);
        }
        ReloadTablePreserverFocus();
    }
}

void ViewController::ShowFoundFirmware(const std::shared_ptr<HeadsetTableItem>& row,
                                       const std::shared_ptr<Firmware>& firmware,
                                       std::vector<std::string>& tooltips) {
    auto& info = GlobalInfo::SharedInstance();
    const auto headset = row->Device->SimpDevice();
    // A firmware that counts as null is still accepted when it carries the version the headset
    // runs and MultipleOption is off. With 1.2 on the headset, such an entry for 1.2 is shown,
    // while one for 1.3 gives N/A.
    const bool unusableOnline =
        IsOnline() && Firmware::IsFirmwareNull(firmware) &&
        (!Version::IsVersionsEqual(firmware->VersionData(), headset->FWVersion()) || info.MultipleOption());
    // In the offline edition a two-step update also needs its erase file; without it the firmware
    // is not offered.
    const bool unusableOffline = info.ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Offline &&
                                 Is2StepDFUProcess(headset, firmware) && !firmware->EraseFile.IsPresent();
    if (unusableOnline || unusableOffline) {
        Debug("ViewController Instance_AnyFWVersionDetected(): Set LatestVersion_Text to N/A");
        // Returning from this branch skips SetCurrentFirmware, so the headset keeps whatever
        // firmware it held before.
        row->SetLatestVersion(std::string(HeadsetTableItem::kNotAvailable));
        SetEnabledUpdateButton(row, false, true);
        row->IsHiddenViewNote = true;
        return;
    }
    headset->SetCurrentFirmware(firmware);
    const auto published = firmware->VersionData();
    const std::string text = published ? published->ToString() : std::string();
    // Compared before the text is overwritten; afterwards it would always be true and no tooltip
    // would appear.
    const bool shown = row->LatestVersion() == text;
    row->SetLatestVersion(text);
    if (firmware->URLReleaseNote && !firmware->URLReleaseNote->empty()) row->IsHiddenViewNote = false;
    const auto selected = SelectedDevice();
    if (row != selected) row->CanViewNote = false;
    Debug("ViewController Instance_AnyFWVersionDetected(): Set LatestVersion_Text to " + text);
    // Compared by location and not by row, and only the selected headset's button is refreshed.
    if (selected && mainwindow::LocationOf(row->Device) == mainwindow::LocationOf(selected->Device))
        SetEnabledUpdateButton(row, true, true);
    if (!shown) NewFirmwareTooltip(*row, "ViewController Instance_AnyFWVersionDetected()", tooltips);
}

void ViewController::NewFirmwareTooltip(const HeadsetTableItem& row, const char* operation,
                                        std::vector<std::string>& tooltips) {
    const std::string name = row.Device && row.Device->SimpDevice() ? row.Device->SimpDevice()->Name() : "";
    if (std::find(tooltips.begin(), tooltips.end(), name) != tooltips.end()) return;
    if (row.Version == row.LatestVersion() || !Version::IsVersionUpdated(row.Version, row.LatestVersion()))
        return;
    Debug(std::string(operation) + ": Show NewFirmwareIsAvailableFor message");
    GlobalInfo::SharedInstance().ShowToolTipMessage(
        mainwindow::MainText(MessageType::NewFirmwareIsAvailableFor, name));
    // Noted only once a tooltip was shown. If the first of two headsets with one name is up to
    // date, the second can still announce its update.
    tooltips.push_back(name);
}

void ViewController::UpdateLatestVersionTimer_Tick() {
    Later([](ViewController& self) { self.UpdateLatestVersionTimerTickNow(); });
}

void ViewController::UpdateLatestVersionTimerTickNow() {
    Debug("TIMERS - Stop updateLatestVersionTimer");
    std::vector<std::string> tooltips;
    for (const auto& row : devices_) {
        if (IsDeviceRowNull(row) || row->LatestVersion() != HeadsetTableItem::kNotAvailable) continue;
        Debug("ViewController UpdateLatestVersionTimer_Tick(): Latest version is N/A, try to update it");
        const auto headset = row->Device->SimpDevice();
        const auto firmware = headset->CurrentFirmware();
        if (!firmware) continue;
        const auto published = firmware->VersionData();
        // The reverse of the online test in ShowFoundFirmware, applied here in every edition: a
        // real firmware, or a null one of the same version with MultipleOption off.
        const bool usable = !Firmware::IsFirmwareNull(firmware) ||
                            (Version::IsVersionsEqual(published, headset->FWVersion()) &&
                             !GlobalInfo::SharedInstance().MultipleOption());
        // The row stays at N/A, so a later tick tries it again.
        if (!usable || Version::IsNullOrEmpty(published)) continue;
        const std::string text = published->ToString();
        const bool same = row->LatestVersion() == text;
        row->SetLatestVersion(text);
        if (firmware->URLReleaseNote && !firmware->URLReleaseNote->empty()) row->IsHiddenViewNote = false;
        if (!same) NewFirmwareTooltip(*row, "ViewController UpdateLatestVersionTimer_Tick()", tooltips);
        Debug("ViewController UpdateLatestVersionTimer_Tick(): Latest version for " + headset->Name() +
              " is updated to " + text);
    }
    ShowCommands();
    ReloadTablePreserverFocus();
}

// --- The external-flash partition record.

std::optional<std::uint8_t> ViewController::GetEFPSkeyATSpecificKeyHighBytesHex(
    const std::shared_ptr<ZyrDevice>& device, int index, std::int64_t psKey) {
    // The answer is returned unchanged, so an empty optional reaches the caller, who must test it.
    return ExternalFlashPartition::GetEFPSkeyATSpecificKeyHighBytesHex(device, index, psKey);
}

std::optional<std::uint8_t> ViewController::GetEFPSkeyATSpecificKeyLowBytesHex(
    const std::shared_ptr<ZyrDevice>& device, int index, std::int64_t psKey) {
    return ExternalFlashPartition::GetEFPSkeyATSpecificKeyLowBytesHex(device, index, psKey);
}

std::optional<std::uint8_t> ViewController::GetLastPartition(std::int64_t psKey,
                                                             const std::shared_ptr<ZyrDevice>& device) {
    return ExternalFlashPartition::GetLastPartition(psKey, device);
}

// The partition and the value to write have the same type, so swapping them compiles without an
// error; keep the order.
bool ViewController::WriteLastPartition(std::int64_t psKey, std::uint8_t lastPartition,
                                        const std::shared_ptr<ZyrDevice>& device, std::uint8_t valueToWrite) {
    return ExternalFlashPartition::WriteLastPartition(psKey, lastPartition, device, valueToWrite);
}

bool ViewController::SetLastPartition(const std::shared_ptr<ZyrDevice>& device, std::int64_t psKey,
                                      std::uint8_t valueToWrite) {
    return ExternalFlashPartition::SetLastPartition(device, psKey, valueToWrite);
}

// Both numbers are integers that convert silently: the key block comes first, then the key.
bool ViewController::CheckEFIsSupported(const std::shared_ptr<ZyrDevice>& device, int keyBlock,
                                        std::int64_t psKey) {
    return ExternalFlashPartition::CheckEFIsSupported(device, keyBlock, psKey);
}
