// ViewController: a headset coming back after a reset, and the end of an update.
#include <QLabel>
#include <QProgressBar>

#include <charconv>

#include "device/DeviceCoreHooks.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "model/DeviceSettings.h"
#include "model/Firmware.h"
#include "model/TalvoButton.h"
#include "platform/dispatch/Clock.h"
#include "service/FWServerData.h"
#include "ui/main/ConfigurationWindow.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"

using mainwindow::Debug;
using mainwindow::MainText;

namespace {

// A headset that keeps coming back in a DFU mode is reset this many times; then its update ends there.
constexpr int kDfuModeResets = 3;
constexpr int kExternalFlashResets = 7;

bool IsDfuModeName(ModeType mode) { return mode.ToString().find("USB_DFU") != std::string::npos; }

void ReportDevice(const std::shared_ptr<ZyrDevice>& device) {
    if (const auto service = DeviceManager::SharedInstance().ServiceClient())
        service->UpdateDeviceStatisticsAsync(device, true);
}

// The partition value of a chip version text: the hexadecimal number after its two-character prefix.
std::optional<std::uint8_t> ChipPartitionValue(const std::optional<std::string>& chipVersion) {
    if (!chipVersion || chipVersion->size() <= 2) return std::nullopt;
    const std::string_view digits = std::string_view(*chipVersion).substr(2);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// --- The headset came back.

void ViewController::Reattached(const std::shared_ptr<ZyrDevice>& device) {
    // The headset is found by its location: a return never lands on whichever row is selected.
    const auto row = RowOf(device);
    if (!row) {
        Debug("ViewController DeviceChanged(): no row for the headset, return");
        return;
    }
    row->Device = device;
    const auto headset = device->SimpDevice();
    Debug("ViewController DeviceChanged(): Mode = " + headset->Mode().ToString());
    Debug("ViewController DeviceChanged(): CurrentState = " + headset->CurrentState().ToString());
    const GlobalState state = headset->CurrentState();
    const bool configOpen = device->isConfigFormOpened();
    if (state == GlobalState::Verifying) {
        Debug("ViewController DeviceChanged(): EventType != UpgradeCompleted");
        SetUpdateState(row, GlobalState::UpgradeCompleted, true);
    } else if (state == GlobalState::UpgradeCompleted) {
        FinishUpgrade();
    } else if (configOpen && (headset->IsPSKeysModeType() || state == GlobalState::DFUToHIDReboot)) {
        ConfigurationResetCompleted(row);
    } else if (configOpen) {
        ConfigurationModeSwitchContinued(row);
    } else if (state == GlobalState::HIDToDFUDeviceConfigurationReset) {
        if (row != SelectedDevice()) SelectRow(RowIndex(row));
        OpenConfigForm();
    } else if (state == GlobalState::ResetUpdateExternalFlash ||
               state == GlobalState::VerifyingExternalFlash) {
        // Back from writing the external flash (a headset that comes back in its run-time mode is not
        // marked ResetUpdateExternalFlash by the device core, and would otherwise wait forever).
        ExternalFlashFinished(row);
    } else if (state == GlobalState::ResetUpdate) {
        if (row != SelectedDevice()) SelectRow(RowIndex(row));
        StartUpdate();
    } else {
        FillFormDevice(SelectedDevice(), true, false);
    }
}

int ViewController::RowIndex(const std::shared_ptr<HeadsetTableItem>& row) const {
    const auto found = std::find(devices_.begin(), devices_.end(), row);
    return found == devices_.end() ? -1 : static_cast<int>(found - devices_.begin());
}

void ViewController::ConfigurationResetCompleted(const std::shared_ptr<HeadsetTableItem>& row) {
    const auto headset = row->Device->SimpDevice();
    const auto settings = headset->CurrentDeviceSettings();
    if (settings && settings->TalvoButtons) {
        if (const auto offers = settings->TalvoButtonsEnabled()) {
            for (TalvoButton* choice : *settings->TalvoButtons) {
                if (!choice) continue;
                const auto offer = std::find_if(offers->begin(), offers->end(), [&](const auto& each) {
                    return each && each->TalvoButtonId == choice->TalvoButtonId;
                });
                if (offer != offers->end()) choice->IsEnabled = (*offer)->IsEnabled;
            }
        }
    }
    if (!headset->DeviceIdString().empty() && headset->CurrentState() != GlobalState::DFUToHIDReboot)
        ReportDevice(row->Device);
    PrepareDeviceOptionsForConfigForm(row->Device);
    if (const auto window = ConfigurationWindow::Instance()) window->ResetSuccessful(row->Device);
}

void ViewController::ConfigurationModeSwitchContinued(const std::shared_ptr<HeadsetTableItem>& row) {
    if (const auto window = ConfigurationWindow::Instance()) window->UpdaterProgressIndicator();
    const auto headset = row->Device->SimpDevice();
    switch (headset->Mode()) {
        case ModeType::HID_8670_Custom_Commands:
            Debug("ViewController DeviceChanged(): Call SwitchToClassicDFU");
            if (!headset->SwitchToClassicDFU()) {
                mainwindow::ShowNotice(
                    mainwindow::TitleText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed,
                                          headset->Name()),
                    MainText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed));
                SetUpdateState(row, GlobalState::Idle, true);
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

void ViewController::ExternalFlashFinished(const std::shared_ptr<HeadsetTableItem>& row) {
    const auto device = row->Device;
    const auto headset = device->SimpDevice();
    if (!headset->DeviceIdString().empty() && headset->IsPSKeysModeType()) ReportDevice(device);

    struct Source {
        std::int64_t key = 0;
        std::optional<std::string> chipVersion;
        bool custom = false;
    };
    std::optional<Source> source;
    const auto package = CustomFirmwareModel::Instance();
    if (CheckCustomFirmwareForCurrentDevice(package, device) && package && package->IsEnabledEF()) {
        if (package->IsPSKeyEFVersionConfigured && package->IsPSKeyEFConfigured &&
            headset->Mode() != ModeType::HID_8670_Custom_Commands)
            source = Source{package->PSKeyEF, package->efChipVersion, true};
    } else if (const auto firmware = headset->CurrentFirmware();
               firmware && firmware->ExternalFlashFirmwareData &&
               !firmware->ExternalFlashFirmwareData->empty()) {
        const ExternalFlashFirmware* part = firmware->ExternalFlashFirmwareData->front();
        if (part && part->IsEnabled && part->IsPSKeyEFConfigured && part->IsPSKeyEFVersionConfigured)
            source = Source{part->PSKeyEF, part->EFChipVersion, false};
    }

    // The partition record and the resets talk to the headset and wait: all of it off the main thread.
    GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this(), device, source] {
        const auto self = weak.lock();
        if (!self) return;
        if (source) {
            const char* prefix =
                source->custom ? "ViewController DeviceChanged(): CF " : "ViewController DeviceChanged(): ";
            auto& info = GlobalInfo::SharedInstance();
            const auto partition = self->GetLastPartition(source->key, device);
            const auto before = info.EFLastPartition();
            bool failed = false;
            if (partition && before && *partition == *before) {
                Debug(std::string(prefix) + "EF not loaded");
                failed = true;
            } else {
                info.SetEFLastPartition(std::nullopt);
                Debug(std::string(prefix) + "Starting SetLastPartition");
                const auto headset = device->SimpDevice();
                const auto value = ChipPartitionValue(source->chipVersion);
                const bool written =
                    value && headset &&
                    !(source->custom && headset->Mode() == ModeType::HID_8670_Custom_Commands) &&
                    self->SetLastPartition(device, source->key, *value);
                if (!written) {
                    Debug(std::string(prefix) + "Error SetLastPartition");
                    failed = true;
                }
            }
            if (failed) {
                self->Later([device](ViewController& self) { self.ExternalFlashFailed(device); });
                return;
            }
        }
        self->ResetAfterExternalFlash(device);
    });
}

void ViewController::ExternalFlashFailed(const std::shared_ptr<ZyrDevice>& device) {
    const auto row = RowOf(device);
    if (!row) return;
    ForgetUpdate(device);
    SetUpdateState(row, GlobalState::Idle, false);
    const auto& message = Language::Instance().GetMessage(MessageType::EFErrorLastPartition);
    mainwindow::ShowNotice(
        Message::Format(message.Title, {GlobalInfo::SharedInstance().ProductName().value_or(""),
                                        device->SimpDevice()->Name()}),
        message.Main);
    FillFormDevice(SelectedDevice(), true, false);
}

void ViewController::ResetAfterExternalFlash(const std::shared_ptr<ZyrDevice>& device) {
    if (const auto headset = device->SimpDevice()) headset->SetDeviceState(GlobalState::UpgradeCompleted);
    Later([device](ViewController& self) {
        if (const auto row = self.RowOf(device); row && row == self.SelectedDevice())
            self.FillFormDevice(row, true, false);
    });
    for (int attempt = 0; attempt < kExternalFlashResets; ++attempt) {
        platform::SleepFor(platform::Seconds(3.0));
        const auto headset = device->SimpDevice();
        if (headset && headset->ResetDevice()) {
            Debug("ViewController DeviceChanged(): Reset successful, return");
            return;
        }
    }
    const auto headset = device->SimpDevice();
    if (headset && headset->Mode() == ModeType::HID_8670_Custom_Commands) {
        Debug("ViewController DeviceChanged(): EF FinishUpgrade(), return");
        FinishUpgrade();
        return;
    }
    // The headset would otherwise stay in UpgradeCompleted with its row locked: the user is told and
    // the row is usable again.
    Debug("ViewController DeviceChanged(): Reset failed, return");
    Later([device](ViewController& self) {
        const auto row = self.RowOf(device);
        if (!row) return;
        self.ForgetUpdate(device);
        self.SetUpdateState(row, GlobalState::Idle, true);
        self.ShowTitle(MainText(MessageType::Fail));
    });
}

// --- The end of an update.

void ViewController::FinishUpgradeThread() {
    TraceScope trace("ViewController", "FinishUpgradeThread");
    // The headset this window updates, taken once: the selection belongs to the main thread.
    const auto device = UpdatingDevice();
    const auto listed = [&] {
        const auto devices = DeviceManager::SharedInstance().ZyrDevices();
        return std::find(devices.begin(), devices.end(), device) != devices.end();
    };
    if (!device || !device->SimpDevice() || !listed()) {
        Logger::Warn("ViewController FinishUpgradeThread(): SelectedDeviceRow is null");
        return;
    }
    Debug("ViewController FinishUpgradeThread(): CurrentState = " +
          device->SimpDevice()->CurrentState().ToString());
    int reads = 1;
    bool paused = false;
    bool back = false;
    for (;;) {
        const auto headset = device->SimpDevice();
        if (!headset || !listed() || UpdatingDevice() != device) {
            Logger::Warn("ViewController FinishUpgradeThread(): SelectedDeviceRow is null");
            return;
        }
        const GlobalState state = headset->CurrentState();
        if (state == GlobalState::UpgradeCompleted) {
            back = true;
            break;
        }
        if (state == GlobalState::Verifying) {
            platform::SleepFor(platform::Seconds(1.0));
            paused = true;
            if (reads == 29) break;
            ++reads;
        } else if (++reads == 30) {
            break;
        }
    }
    const auto headset = device->SimpDevice();
    if (!back) {
        if (!headset->IsDisconnectLastReceived() && !paused) return;
        Debug(
            "ViewController FinishUpgradeThread(): timeout expired, device is not connected, so show "
            "DFUNoConnect and return");
        ForgetUpdate(device);
        SetDeviceState(GlobalState::Idle, device);
        Later([device](ViewController& self) {
            const auto row = self.RowOf(device);
            self.ShowTitle(MainText(MessageType::DFUNoConnect,
                                    row ? row->Name.value_or("") : device->SimpDevice()->Name()));
            if (row == self.SelectedDevice()) self.FillFormDevice(row, true, true);
        });
        RemoveDeviceFailUpgrade(device);
        return;
    }
    if (IsDfuModeName(headset->Mode())) {
        platform::SleepFor(platform::Seconds(1.0));
        const auto fresh =
            SimpleDevice::initWithProperty(headset->DeviceProperties(), headset->ServiceClient());
        if (fresh && !fresh->Name().empty()) {
            headset->SetFWVersion(fresh->FWVersion());
            headset->SetA2DPOption(fresh->A2DPOption());
            headset->SetMultipointOption(fresh->MultipointOption());
            headset->SetCurrentTalvoButton(fresh->CurrentTalvoButton());
            if (!headset->DeviceIdString().empty()) ReportDevice(device);
            platform::SleepFor(platform::Seconds(1.0));
        }
    }
    Debug(
        "ViewController FinishUpgradeThread(): CurrentState changed to UpgradeCompleted, FinishUpgrade and "
        "return");
    FinishUpgrade();
}

void ViewController::FinishUpgrade() {
    Later([](ViewController& self) { self.FinishUpgradeNow(); });
}

void ViewController::FinishUpgradeNow() {
    TraceScope trace("ViewController", "FinishUpgrade");
    const auto row = UpdateRow();
    if (IsDeviceRowNull(row) || row->Device->SimpDevice()->CurrentState() == GlobalState::Idle) {
        Debug("ViewController FinishUpgrade(): Selected device row is null");
        return;
    }
    const auto headset = row->Device->SimpDevice();
    Debug("ViewController FinishUpgrade(): Mode = " + headset->Mode().ToString());
    if (IsDfuModeName(headset->Mode())) {
        bool again = false;
        {
            std::lock_guard guard(updateMutex_);
            if (dfuModeResets_ < kDfuModeResets) {
                ++dfuModeResets_;
                again = true;
            }
        }
        if (again) {
            // The reset talks to the headset: off the main thread. Its return finishes the update.
            GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this(), device = row->Device] {
                const auto headset = device->SimpDevice();
                const bool reset = headset && headset->ResetDevice();
                const auto self = weak.lock();
                if (!self) return;
                if (reset) {
                    Debug("ViewController FinishUpgrade(): Reset successful, return");
                    return;
                }
                self->Later([device](ViewController& self) {
                    if (const auto row = self.UpdateRow(); row && row->Device == device) self.Completed(row);
                });
            });
            return;
        }
        Debug("ViewController FinishUpgrade(): the headset keeps coming back in update mode, finish");
    }
    Completed(row);
}

void ViewController::Completed(const std::shared_ptr<HeadsetTableItem>& row) {
    const auto headset = row->Device->SimpDevice();
    if (row->Version && !row->Version->empty())
        Debug("ViewController FinishUpgrade(): Upgraded, CurrentVersion_Text = " + *row->Version);
    if (row->LatestVersion() && !row->LatestVersion()->empty())
        Debug("Upgraded, LatestVersion_Text = " + *row->LatestVersion());
    const auto version = headset->FWVersion();
    if (!Version::IsNullOrEmpty(version)) row->Version = version->ToString();
    if (!row->Version || row->Version->empty()) row->Version = HeadsetTableItem::kNotAvailable;
    // The steps report 99 at their ends; the bar reads full once the headset is back updated.
    if (row == SelectedDevice()) progressLevel()->setValue(100);
    ForgetUpdate(row->Device);
    SetUpdateState(row, GlobalState::Idle, true);
    if (Version::IsNullOrEmpty(version) && !CheckCustomFirmwareForCurrentDevice(row->Device)) {
        row->Version = row->LatestVersion();
        row->IsVersionFromUpdate = true;
    }

    if (headset->Mode() == ModeType::HID_8670_Prompt) {
        ShowTitle(MainText(MessageType::DFUSuccess) + " " +
                  MainText(MessageType::PutDFUManuallyUpgradePrompt, headset->Name()));
    } else {
        ShowTitle(MainText(MessageType::DFUSuccess));
        const auto checks = Checks();
        const auto firmware = checks ? checks->GetFirmwareVersion(row->Device) : nullptr;
        if (firmware && row->IsShowMessage && IsShowMessageAfterUpdatePromptFunc(headset, firmware)) {
            GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this(), headset, firmware] {
                if (const auto self = weak.lock())
                    self->ShowMessageAfterUpdateWindow(headset, firmware, true);
            });
        }
    }
    if (!headset->DeviceIdString().empty() && headset->IsPSKeysModeType()) ReportDevice(row->Device);
    ReloadTablePreserverFocus();
}
