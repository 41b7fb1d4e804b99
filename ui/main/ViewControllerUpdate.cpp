// ViewController: the firmware update command and the update's progress, step by step.
#include <QFrame>
#include <QLabel>
#include <QProgressBar>

#include "device/Backup.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/ApplicationUpdate.h"
#include "model/CustomFirmwareModel.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "platform/dispatch/Clock.h"
#include "service/FWServerData.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"
#include "updates/VersionChecker.h"

using mainwindow::Debug;
using mainwindow::MainText;

namespace {

// After this many starts of the external-flash reconfigure step that found the headset not back yet,
// the step is given up.
constexpr int kExternalFlashStartRetries = 7;

void PostStatus(int state, int event, int percent) {
    // Posted from the global queue: the observer runs on the posting thread.
    GlobalDefinitions::RunInBackground(0.0, [state, event, percent] {
        platform::NotificationCenter::Default().Post("UpgradeStatusNotification",
                                                     {{"state", std::to_string(state)},
                                                      {"event", std::to_string(event)},
                                                      {"percent", std::to_string(percent)}});
    });
}

// The backups of the headset with this Bluetooth address whose model is `model` or whose firmware
// version is `version`; other headsets' backups are never touched.
bool IsOwnBackup(const Backup& backup, const std::string& deviceId, const std::optional<std::string>& model,
                 const std::optional<std::string>& version) {
    if (backup.DeviceIdString() != deviceId) return false;
    const bool sameModel = model && backup.DeviceInternalName() == model;
    const bool sameVersion = version && backup.FWVersion() && backup.FWVersion()->ToString() == *version;
    return sameModel || sameVersion;
}

}  // namespace

std::shared_ptr<ZyrDevice> ViewController::UpdatingDevice() const {
    std::lock_guard guard(updateMutex_);
    return updatingDevice_;
}

void ViewController::SetUpdatingDevice(const std::shared_ptr<ZyrDevice>& device) {
    std::lock_guard guard(updateMutex_);
    if (updatingDevice_ != device) dfuModeResets_ = 0;
    updatingDevice_ = device;
}

void ViewController::ForgetUpdate(const std::shared_ptr<ZyrDevice>& device) {
    std::lock_guard guard(updateMutex_);
    if (!updatingDevice_) return;
    const auto location = mainwindow::LocationOf(device);
    if (updatingDevice_ == device || (location && mainwindow::LocationOf(updatingDevice_) == location))
        updatingDevice_.reset();
}

std::shared_ptr<HeadsetTableItem> ViewController::UpdateRow() const { return RowOf(UpdatingDevice()); }

void ViewController::SetUpdateState(const std::shared_ptr<HeadsetTableItem>& row, GlobalState state,
                                    bool fillForm) {
    if (row == SelectedDevice()) {
        SetDeviceState(state, nullptr, !fillForm);
    } else {
        SetDeviceState(state, row->Device);
    }
}

void ViewController::ShowWarning(const std::shared_ptr<HeadsetTableItem>& row) {
    lbWarning()->setText(QString::fromStdString(MainText(MessageType::Warning, row->Name.value_or(""))));
    lbWarning()->setVisible(true);
}

void ViewController::UpdateCommand() {
    Later([](ViewController& self) { self.UpdateCommandNow(); });
}

void ViewController::UpdateCommandNow() {
    Logger::Trace("ViewController UpdateCommand(): Entering..");
    Logger::Info("USER ACTION: Update button clicked");
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController UpdateCommand(): SelectedDeviceRow is null");
        Logger::Trace("ViewController UpdateCommand(): Exiting.");
        return;
    }
    auto& info = GlobalInfo::SharedInstance();
    const auto row = SelectedDevice();
    const auto headset = row->Device->SimpDevice();
    if (const auto update = Versions()->GetNewVersion(false)) {
        // The application comes first; the firmware is offered at the next press.
        Debug("ViewController UpdateCommand(): show NewProductVersionAvailableQuestion");
        const auto& message =
            Language::Instance().GetMessage(MessageType::NewProductVersionAvailableQuestion);
        const auto version = update->VersionData();
        const std::int64_t answer = mainwindow::AskYesNo(
            Message::Format(message.Title,
                            {info.ProductName().value_or(""), version ? version->ToString() : ""}),
            message.Main);
        if (answer == 1000) {
            Debug("ViewController UpdateCommand(): Yes install new version");
            info.AddAvailableUpdate(update, true, false);
        } else {
            info.AddAvailableUpdate(update, false, true);
            BlankForm(false);
            Debug("ViewController UpdateCommand(): No install new version");
        }
        return;
    }
    const std::string name = row->Name.value_or("");
    std::int64_t answer;
    if (headset->Mode() == ModeType::HID_8670 && row->Version == HeadsetTableItem::kNotAvailable) {
        Debug("ViewController UpdateCommand(): show CheckCurrentVersionQuestion");
        answer =
            mainwindow::AskYesNo(mainwindow::TitleText(MessageType::CheckCurrentVersionQuestion, name), "");
    } else {
        Debug("ViewController UpdateCommand(): show DFUQuestion");
        answer = mainwindow::AskYesNo(mainwindow::TitleText(MessageType::DFUQuestion),
                                      MainText(MessageType::DFUQuestion, name));
    }
    if (answer == 1001) {
        BlankForm(false);
        Debug("ViewController UpdateCommand(): No");
        return;
    }
    Debug("ViewController UpdateCommand(): Yes, start update");
    headset->ClearAbortUpdateFlag();
    switch (headset->Mode()) {
        case ModeType::HID_8670:
            break;
        case ModeType::HID_8670_Custom_Commands:
            SetDeviceState(GlobalState::ResetUpdate);
            SetUpdatingDevice(row->Device);
            Debug("ViewController UpdateCommand(): call SwitchToClassicDFU() and return");
            if (headset->SwitchToClassicDFU()) {
                ShowWarning(row);
                ShowTitle(MainText(MessageType::Wait));
            } else {
                ForgetUpdate(row->Device);
                SetDeviceState(GlobalState::Idle);
                mainwindow::ShowNotice(
                    mainwindow::TitleText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed,
                                          headset->Name()),
                    MainText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed));
            }
            break;
        default:
            ShowWarning(row);
            StartUpdate();
            break;
    }
    Logger::Trace("ViewController UpdateCommand(): Exiting.");
}

void ViewController::StartUpdate() {
    Later([](ViewController& self) { self.StartUpdateNow(); });
}

void ViewController::StartUpdateNow() {
    TraceScope trace("ViewController", "StartUpdate");
    if (IsSelectedDeviceRowNull()) return;
    const auto row = SelectedDevice();
    const auto headset = row->Device->SimpDevice();
    SetUpdatingDevice(row->Device);
    ShowTitle("111Update started ...");

    auto& manager = DeviceManager::SharedInstance();
    const auto backupsBefore = manager.BackupList();
    const auto model = headset->CurrentDeviceModel();
    const std::optional<std::string> modelName = model ? model->Name : std::nullopt;
    const std::string deviceId = headset->DeviceIdString();
    const auto prune = [&](std::vector<std::shared_ptr<Backup>> list) {
        std::erase_if(list, [&](const auto& backup) {
            return !backup || IsOwnBackup(*backup, deviceId, modelName, row->LatestVersion());
        });
        return list;
    };
    const bool backup = GlobalInfo::SharedInstance().BackupOption() == UserYesNoChoice::Yes &&
                        headset->Mode() != ModeType::DFU_8670;
    if (!backup) {
        Debug("ViewController StartUpdate(): don't create backup");
        if (!backupsBefore.empty()) manager.SetBackupList(prune(backupsBefore));
    } else {
        Debug("ViewController StartUpdate(): call CreateBackup()");
        if (const auto made = headset->CreateBackup(Version::initWithVersion(row->LatestVersion()))) {
            auto list = backupsBefore.empty() ? backupsBefore : prune(backupsBefore);
            std::erase_if(list, [&](const auto& other) {
                return other->DeviceIdString() == made->DeviceIdString() &&
                       other->DeviceInternalName() == made->DeviceInternalName() &&
                       Version::IsVersionsEqual(other->FWVersion(), made->FWVersion());
            });
            list.push_back(made);
            if (Logger::IsEnabled(LogLevels::Debug))
                for (const auto& each : list)
                    Logger::Debug(
                        "ViewController StartUpdate(): backup = " + each->DeviceInternalName().value_or("") +
                        ", " + (each->FWVersion() ? each->FWVersion()->ToString() : std::string()));
            manager.SetBackupList(std::move(list));
        }
    }

    const bool isCustom = CheckCustomFirmwareForCurrentDevice(CustomFirmwareModel::Instance(), row->Device);
    // The headset is Reconfiguring before the step can report or re-enumerate it.
    SetDeviceState(GlobalState::Reconfiguring);
    const DFUResult result = headset->StartReconfiguring(isCustom);
    Debug("ViewController StartUpdate(): result = " + result.ToString());
    if (result == DFUResult::Success) {
        ShowTitle(MainText(MessageType::Wait));
        return;
    }
    // A start that failed leaves the backups as they were before it.
    manager.SetBackupList(backupsBefore);
    StartFailed(row, result);
}

void ViewController::StartFailed(const std::shared_ptr<HeadsetTableItem>& row, DFUResult result) {
    std::optional<MessageType> description;
    switch (result) {
        case DFUResult::Device_Unknown:
            description = MessageType::DevUnknown;
            break;
        case DFUResult::NewFWBad:
            description = MessageType::NewFWBad;
            break;
        case DFUResult::NewFWNotFound:
            description = MessageType::NewFWNotFound;
            break;
        case DFUResult::Error:
            description = MessageType::Error;
            break;
        default:
            break;
    }
    if (description) lbDfuStatusDescription()->setText(QString::fromStdString(MainText(*description)));
    ForgetUpdate(row->Device);
    SetUpdateState(row, GlobalState::Idle, true);
    ShowTitle(MainText(MessageType::Fail));
    lbDfuStatusDescription()->setVisible(true);
}

void ViewController::StartUpdateEF() {
    Later([](ViewController& self) { self.StartUpdateEFNow(); });
}

void ViewController::StartUpdateEFNow() {
    Logger::Trace("ViewController StartUpdateEF(): Entering..");
    const auto row = UpdateRow();
    if (IsDeviceRowNull(row)) return;
    const auto headset = row->Device->SimpDevice();
    const GlobalState state = headset->CurrentState();
    if (state == GlobalState::ResetReconfiguringExternalFlash) {
        // Not back from its reset yet: ask again shortly, a few times, then give the step up.
        if (resertReconfiguringExternalFlashCount_ >= kExternalFlashStartRetries) {
            PostStatus(3, 3, 0);
        } else {
            PostStatus(3, 1, -1);
        }
        ++resertReconfiguringExternalFlashCount_;
        return;
    }
    if (state != GlobalState::ReadyReconfiguringExternalFlash) return;
    SetUpdateState(row, GlobalState::ReconfiguringExternalFlash, true);
    resertReconfiguringExternalFlashCount_ = 0;
    const DFUResult result = headset->StartReconfiguringEF();
    Debug("ViewController StartUpdate(): result = " + result.ToString());
    if (result != DFUResult::Success) {
        StartFailed(row, result);
    } else {
        ShowTitle(MainText(MessageType::Wait));
    }
    Logger::Trace("ViewController StartUpdateEF(): Exiting.");
}

// --- Progress.

void ViewController::UpgradeStatusNotification(const platform::Notification& notification) {
    // A report without its three decimal texts is none of the update steps'.
    if (const auto status = DfuStatus::FromNotification(notification)) CurrentDevice_StatusUpdate(*status);
}

void ViewController::CurrentDevice_StatusUpdate(const DfuStatus& status) {
    Later([status](ViewController& self) { self.ApplyStatus(status); });
}

void ViewController::ShowProgressBar(bool visible) {
    progressLevel()->setVisible(visible);
    progressLevelLine1()->setVisible(visible);
    progressLevelLine2()->setVisible(visible);
}

void ViewController::ApplyStatus(const DfuStatus& status) {
    // A report belongs to the headset whose update this window runs, whichever row is selected; the
    // form shows it while that headset is the selected one.
    const auto row = UpdateRow();
    const bool shown = row && row == SelectedDevice();
    if (IsDeviceRowNull(row) || !IsUpdateProcess(row)) {
        ShowProgressBar(false);
        return;
    }
    const auto headset = row->Device->SimpDevice();
    const GlobalState state = headset->CurrentState();
    const std::string name = row->Name.value_or("");
    if (shown) ShowProgressBar(true);

    if (status.State == DfuState::ReconfiguringExternalFlash && status.Event != DfuEventType::Error &&
        (state == GlobalState::ResetReconfiguringExternalFlash ||
         state == GlobalState::ReadyReconfiguringExternalFlash)) {
        if (shown) {
            lbDfuStatusDescription()->setText(
                QString::fromStdString(MainText(MessageType::StatusReconfiguringEF)));
            ShowWarning(row);
            ShowTitle(MainText(MessageType::Wait));
            progressLevel()->setVisible(false);
            progressLevelLine1()->setVisible(true);
            progressLevelLine2()->setVisible(true);
            lbDfuStatusDescription()->setVisible(true);
            progressLevel()->setValue(0);
        }
        // Half a second for the headset to settle, waited off the main thread.
        GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this()] {
            platform::SleepFor(platform::Seconds(0.5));
            if (const auto self = weak.lock()) self->StartUpdateEF();
        });
        return;
    }

    switch (status.Event) {
        case DfuEventType::Started:
        case DfuEventType::Progress:
            ShowStepProgress(row, status);
            return;
        case DfuEventType::Completed:
            if (shown) progressLevel()->setValue(static_cast<int>(status.Percent));
            StepCompleted(row, status);
            return;
        case DfuEventType::Error:
            Debug("ViewController CurrentDevice_StatusUpdate(): update failed, " + name);
            ForgetUpdate(row->Device);
            SetUpdateState(row, GlobalState::Idle, false);
            ShowTitle(MainText(MessageType::DFUNoConnect, name));
            RemoveDeviceFailUpgrade(row->Device);
            return;
    }
}

void ViewController::ShowStepProgress(const std::shared_ptr<HeadsetTableItem>& row, const DfuStatus& status) {
    const bool shown = row == SelectedDevice();
    const auto headset = row->Device->SimpDevice();
    if (shown) {
        progressLevel()->setValue(static_cast<int>(std::clamp<std::int64_t>(status.Percent, 0, 100)));
        std::optional<MessageType> description;
        switch (status.State) {
            case DfuState::Reconfiguring:
                description = MessageType::StatusReconfiguring;
                break;
            case DfuState::Downloading:
                description = MessageType::StatusDownloading;
                break;
            case DfuState::Verifying:
                description = MessageType::StatusVerifying;
                break;
            case DfuState::ReconfiguringExternalFlash:
                description = MessageType::StatusReconfiguringEF;
                break;
            case DfuState::DownloadingExternalFlash:
                description = MessageType::StatusDownloadingEF;
                break;
            case DfuState::VerifyingExternalFlash:
                description = MessageType::StatusVerifyingEF;
                break;
            default:
                break;
        }
        if (description) lbDfuStatusDescription()->setText(QString::fromStdString(MainText(*description)));
        ShowWarning(row);
        ShowTitle(MainText(MessageType::Wait));
        ShowProgressBar(true);
        lbDfuStatusDescription()->setVisible(true);
    }
    if (status.State == DfuState::Downloading && status.Percent >= 98) {
        if (shown) {
            lbBytes()->setText(QString::fromStdString(MainText(MessageType::DFUVerifying)));
            lbBytes()->setVisible(true);
        }
        if (headset->CurrentState() != GlobalState::DownloadingVerifying)
            SetUpdateState(row, GlobalState::DownloadingVerifying, true);
    } else if (status.State == DfuState::Verifying || status.State == DfuState::VerifyingExternalFlash) {
        if (shown) {
            lbBytes()->setText(QString::fromStdString(MainText(MessageType::DevReset)));
            lbBytes()->setVisible(true);
        }
    } else if (shown) {
        lbBytes()->setVisible(false);
    }
}

void ViewController::StepCompleted(const std::shared_ptr<HeadsetTableItem>& row, const DfuStatus& status) {
    const auto headset = row->Device->SimpDevice();
    const GlobalState state = headset->CurrentState();
    const auto package = CustomFirmwareModel::Instance();
    switch (status.State) {
        case DfuState::Reconfiguring:
            if (state != GlobalState::Reconfiguring) return;
            SetUpdateState(row, GlobalState::Downloading, true);
            if (CheckCustomFirmwareForCurrentDevice(package, row->Device) && package &&
                package->IsEnabled()) {
                headset->StartDownloading(package->DFUFileBytes(), package->EraseFileBytes());
            } else {
                headset->StartDownloading();
            }
            return;
        case DfuState::Downloading:
            if (state != GlobalState::Downloading && state != GlobalState::DownloadingVerifying) return;
            SetUpdateState(row, GlobalState::Verifying, true);
            headset->StartVerifying();
            if (GlobalInfo::SharedInstance().ProductVersionType() ==
                ProductVersionTypes::Zyr_Updater_Mac_Online) {
                if (const auto service = DeviceManager::SharedInstance().ServiceClient()) {
                    const auto model = headset->CurrentDeviceModel();
                    const auto firmware = headset->CurrentFirmware();
                    const auto version = firmware ? firmware->VersionData() : nullptr;
                    service->UpdateFirmwareStatisticsAsync(headset->DeviceIdString(),
                                                           model ? model->DeviceModelId : 0, row->Version,
                                                           version ? version->StringVersion : std::nullopt);
                }
            }
            return;
        case DfuState::Verifying:
            if (state != GlobalState::Verifying && state != GlobalState::UpgradeCompleted) return;
            VerifyCompleted(row);
            return;
        case DfuState::ReconfiguringExternalFlash:
            if (state != GlobalState::ReconfiguringExternalFlash) return;
            SetUpdateState(row, GlobalState::DownloadingExternalFlash, true);
            headset->StartDownloadingEF(package ? package->EFFileBytes() : nullptr);
            return;
        case DfuState::DownloadingExternalFlash:
            if (state != GlobalState::DownloadingExternalFlash) return;
            SetUpdateState(row, GlobalState::VerifyingExternalFlash, true);
            headset->StartVerifyingEF();
            return;
        default:
            return;
    }
}

void ViewController::VerifyCompleted(const std::shared_ptr<HeadsetTableItem>& row) {
    const auto headset = row->Device->SimpDevice();
    const auto package = CustomFirmwareModel::Instance();
    const bool custom = CheckCustomFirmwareForCurrentDevice(package, row->Device) && package;
    std::optional<std::int64_t> supportKey;
    bool externalFlash = false;
    if (custom) {
        if (!package->IsEnabledEF()) return StartFinishWait();
        externalFlash = true;
        if (package->IsPSKeyEFVersionConfigured && package->IsPSKeyEFConfigured)
            supportKey = package->PSKeyEF;
    } else {
        const auto firmware = headset->CurrentFirmware();
        const ExternalFlashFirmware* part = nullptr;
        if (firmware && firmware->ExternalFlashFirmwareData && !firmware->ExternalFlashFirmwareData->empty())
            part = firmware->ExternalFlashFirmwareData->front();
        if (!part || !part->IsEnabled) return StartFinishWait();
        externalFlash = true;
        if (part->IsPSKeyEFConfigured && part->IsPSKeyEFVersionConfigured) supportKey = part->PSKeyEF;
    }
    if (!externalFlash) return StartFinishWait();
    if (!supportKey) return ResetForExternalFlash(row, custom);
    // The support test reads the headset's PS key: off the main thread, then back here.
    GlobalInfo::SharedInstance().SetEFLastPartition(std::nullopt);
    GlobalDefinitions::RunInBackground(
        0.0, [weak = weak_from_this(), device = row->Device, key = *supportKey, custom] {
            const auto self = weak.lock();
            if (!self) return;
            const bool supported = self->CheckEFIsSupported(device, 1, key);
            self->Later([device, supported, custom](ViewController& self) {
                const auto row = self.UpdateRow();
                if (!row || row->Device != device) return;
                if (!supported) return self.StartFinishWait();
                self.ResetForExternalFlash(row, custom);
            });
        });
}

void ViewController::ResetForExternalFlash(const std::shared_ptr<HeadsetTableItem>& row, bool custom) {
    SetUpdateState(row, GlobalState::ResetReconfiguringExternalFlash, true);
    ShowWarning(row);
    if (custom && row == SelectedDevice()) {
        ShowTitle(MainText(MessageType::Wait));
        ShowProgressBar(true);
        lbDfuStatusDescription()->setVisible(true);
    }
    GlobalDefinitions::RunInBackground(0.0, [device = row->Device] {
        if (const auto headset = device->SimpDevice()) headset->ResetDevice();
    });
}

void ViewController::StartFinishWait() {
    GlobalDefinitions::RunInBackground(0.0, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->FinishUpgradeThread();
    });
}
