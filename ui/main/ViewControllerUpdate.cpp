// ViewController: the firmware update command, and what the window shows of an update the device core
// runs (UpdateSession): its steps' progress, its questions and its end.
#include <QFrame>
#include <QLabel>
#include <QProgressBar>

#include "device/Backup.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/ApplicationUpdate.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionChinese.h"
#include "model/Localization.h"
#include "platform/store/Localization.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"
#include "updates/VersionChecker.h"

using mainwindow::Debug;
using mainwindow::MainText;

std::shared_ptr<ZyrDevice> ViewController::UpdatingDevice() const {
    std::lock_guard guard(updateMutex_);
    return updatingDevice_;
}

void ViewController::SetUpdatingDevice(const std::shared_ptr<ZyrDevice>& device) {
    if (device) UpdateOf(device);
    std::lock_guard guard(updateMutex_);
    updatingDevice_ = device;
}

std::shared_ptr<UpdateSession> ViewController::UpdateOf(const std::shared_ptr<ZyrDevice>& device) const {
    if (!device) return nullptr;
    return DeviceManager::SharedInstance().UpdateSessionFor(device);
}

std::shared_ptr<UpdateSession> ViewController::ShownUpdate() const {
    const auto device = UpdatingDevice();
    return device ? DeviceManager::SharedInstance().UpdateOf(device) : nullptr;
}

void ViewController::ForgetUpdate(const std::shared_ptr<ZyrDevice>& device) {
    std::lock_guard guard(updateMutex_);
    if (!updatingDevice_) return;
    const auto location = mainwindow::LocationOf(device);
    if (updatingDevice_ == device || (location && mainwindow::LocationOf(updatingDevice_) == location))
        updatingDevice_.reset();
}

void ViewController::ShowWarning(const std::shared_ptr<HeadsetTableItem>& row) {
    lbWarning()->setText(QString::fromStdString(MainText(MessageType::Warning, row->Name.value_or(""))));
    lbWarning()->setVisible(true);
}

UpdateSession::Options ViewController::UpdateOptions(const HeadsetTableItem& row) {
    return {.currentVersion = row.Version, .latestVersion = row.LatestVersion()};
}

// --- The command.

namespace {

// The row of the headset a question was asked about, as the device core lists it now: its entry still
// listed, no removal of it known (handled or not: the listener may still be settling an unplug), and the
// headset it holds the one asked about, whether the entry and its device are those of the question or made
// anew when it came back. None when it is not there.
std::shared_ptr<HeadsetTableItem> RowOfHeadset(const std::vector<std::shared_ptr<HeadsetTableItem>>& rows,
                                               const SimpleDevice::Seen& asked) {
    const auto& manager = DeviceManager::SharedInstance();
    for (const auto& row : rows) {
        const auto headset = row && row->Device ? row->Device->SimpDevice() : nullptr;
        if (!headset || manager.IsRemovalKnown(row->Device)) continue;
        if (asked.IsSameHeadset(headset->AsSeen())) return row;
    }
    return nullptr;
}

}  // namespace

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
    const auto versions = Versions();
    if (const auto update = versions ? versions->GetNewVersion(false) : nullptr) {
        // A newer application comes first, by design: while one is published, every press asks about it
        // and stops there, whatever the answer; the firmware is updated once the application is.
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
    // The headset the question is about: the answer may come after it left, came back or gave its port to
    // another chip.
    const SimpleDevice::Seen asked = headset->AsSeen();
    std::int64_t answer;
    if (headset->Mode() == ModeType::HID_8670 && row->Version == HeadsetTableItem::kNotAvailable) {
        Debug("ViewController UpdateCommand(): show CheckCurrentVersionQuestion");
        answer =
            mainwindow::AskYesNo(mainwindow::TitleText(MessageType::CheckCurrentVersionQuestion, name), "");
    } else if (const auto cut = headset->InterruptedUpdate();
               cut && (headset->IsInterruptedModelUntold() || headset->IsInterruptedElsewhere())) {
        // Only the user can tell which headset this is: the question says so, and No stands unless they
        // choose Yes.
        const bool elsewhere = headset->IsInterruptedElsewhere();
        const MessageType type =
            elsewhere ? MessageType::DFUQuestionModelUntoldElsewhere : MessageType::DFUQuestionModelUntold;
        Debug(elsewhere ? "ViewController UpdateCommand(): show DFUQuestionModelUntoldElsewhere"
                        : "ViewController UpdateCommand(): show DFUQuestionModelUntold");
        const auto& message = Language::Instance().GetMessage(type);
        const std::string firmware =
            cut->IsCustomFirmware ? MainText(MessageType::Custom) : cut->FirmwareVersion.value_or("");
        std::vector<std::string> arguments{cut->DeviceModelName, firmware,
                                           cut->FromVersion.value_or(HeadsetTableItem::kNotAvailable),
                                           UpdatesUnderWay::PortName(cut->LocationId)};
        if (elsewhere) arguments.push_back(UpdatesUnderWay::PortName(asked.location.value_or(0)));
        const bool yes = mainwindow::AskYesNoDefaultNo(Message::Format(message.Title, {cut->DeviceModelName}),
                                                       Message::Format(message.Main, arguments));
        answer = yes ? 1000 : 1001;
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
    const auto now = RowOfHeadset(devices_, asked);
    if (!now) {
        // It left while the question was open: nothing is done to it, nor to whatever took its place.
        Logger::Warn("ViewController UpdateCommand(): the headset asked about is not listed any more");
        ShowTitle(MainText(MessageType::DevUnplug, name));
        Logger::Trace("ViewController UpdateCommand(): Exiting.");
        return;
    }
    Debug("ViewController UpdateCommand(): Yes, start update");
    if (const auto session = UpdateOf(now->Device)) {
        SetUpdatingDevice(now->Device);
        session->Start(UpdateOptions(*now));
    } else {
        Logger::Warn("ViewController UpdateCommand(): another headset's update runs");
    }
    Logger::Trace("ViewController UpdateCommand(): Exiting.");
}

// --- The update's further entry points: each passes the call on to the device core's session of the
// headset the window updates (StartUpdate: of the selected headset, which it then updates).

void ViewController::StartUpdate() {
    Later([](ViewController& self) {
        if (self.IsSelectedDeviceRowNull()) return;
        const auto row = self.SelectedDevice();
        if (const auto session = self.UpdateOf(row->Device)) {
            self.SetUpdatingDevice(row->Device);
            session->StartUpdate(UpdateOptions(*row));
        }
    });
}

void ViewController::StartUpdateEF() {
    if (const auto session = ShownUpdate()) session->StartUpdateEF();
}

void ViewController::UpgradeStatusNotification(const platform::Notification& notification) {
    // A report without its three decimal texts is none of the update steps'.
    if (const auto status = DfuStatus::FromNotification(notification)) CurrentDevice_StatusUpdate(*status);
}

void ViewController::CurrentDevice_StatusUpdate(const DfuStatus& status) {
    if (const auto session = ShownUpdate()) session->CurrentDevice_StatusUpdate(status);
}

void ViewController::FinishUpgradeThread() {
    if (const auto session = ShownUpdate()) session->FinishUpgradeThread();
}

void ViewController::FinishUpgrade() {
    if (const auto session = ShownUpdate()) session->FinishUpgrade();
}

// --- What the window shows of an update.

namespace {

// A text of the configuration window's string table, where the settings have the names the user knows.
std::string ConfigureWindowText(const std::string& key, const std::string& fallback) {
    const std::string text = platform::store::LocalizedString(key, "ConfigureWindow");
    return text == key ? fallback : text;
}

// The settings the backup of the headset's update misses, named as the configuration window names them;
// empty when it misses none.
std::string MissingSettings(const std::shared_ptr<ZyrDevice>& device) {
    const auto session = DeviceManager::SharedInstance().UpdateOf(device);
    const auto backup = session ? session->TakenBackup() : nullptr;
    const auto headset = device ? device->SimpDevice() : nullptr;
    if (!backup || !headset || backup->IsComplete()) return {};
    using Kind = SimpleDevice::SettingInKeys::Kind;
    std::vector<std::string> names;
    for (const auto& setting : headset->SettingsInPSKeys(backup->MissingPSKeys())) {
        switch (setting.kind) {
            case Kind::TalvoButton:
                names.push_back(ConfigureWindowText("TalvoButtonsTitle", "Programmable button"));
                break;
            case Kind::DeviceOption: {
                std::string name = setting.option->Name.value_or("");
                if (IsChineseLocalization() && setting.option->DeviceOptionChineseData) {
                    for (const DeviceOptionChinese* chinese : *setting.option->DeviceOptionChineseData) {
                        if (chinese && chinese->NameChinese && !chinese->NameChinese->empty()) {
                            name = *chinese->NameChinese;
                            break;
                        }
                    }
                }
                names.push_back(name);
                break;
            }
            case Kind::A2DP:
                names.push_back(ConfigureWindowText("A2DPTitle", "High-quality audio (A2DP)"));
                break;
            case Kind::Multipoint:
                names.push_back(ConfigureWindowText("MultipointTitle", "Multipoint"));
                break;
            case Kind::PairingMemory:
                names.push_back(ConfigureWindowText("PairingMemory", "Pairing memory"));
                break;
            case Kind::PSKey:
                names.push_back(Message::Format(ConfigureWindowText("PSKeyNumber", "PS key %@"),
                                                {std::to_string(setting.psKey)}));
                break;
        }
    }
    const std::string separator = ConfigureWindowText("ListSeparator", ", ");
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : separator) + name;
    return text;
}

}  // namespace

void ViewController::UpdateReported(const std::shared_ptr<ZyrDevice>& device, const UpdateReport& report) {
    if (report.kind == UpdateReport::Kind::BackupIncomplete) {
        // Named now, while the headset is still the one the backup was taken of, before the update goes on.
        const std::string settings = MissingSettings(device);
        if (settings.empty()) return;
        Later([device, settings](ViewController& self) {
            if (const auto row = self.RowOf(device); !self.IsDeviceRowNull(row))
                self.TellIncompleteBackup(row, settings);
        });
        return;
    }
    Later([device, report](ViewController& self) { self.ShowUpdateReport(device, report); });
}

void ViewController::TellIncompleteBackup(const std::shared_ptr<HeadsetTableItem>& row,
                                          const std::string& settings) {
    Logger::Warn("ViewController StartUpdate(): the backup misses " + settings);
    mainwindow::ShowNotice(
        Message::Format(
            ConfigureWindowText("BackupIncompleteTitle", "Not every setting of %@ could be backed up."),
            {row->Name.value_or("")}),
        Message::Format(
            ConfigureWindowText("BackupIncompleteMain",
                                "Restore settings will not bring these back after the update: %@."),
            {settings}));
}

void ViewController::ShowProgressBar(bool visible) {
    progressLevel()->setVisible(visible);
    progressLevelLine1()->setVisible(visible);
    progressLevelLine2()->setVisible(visible);
}

void ViewController::ShowUpdateReport(const std::shared_ptr<ZyrDevice>& device, const UpdateReport& report) {
    using Kind = UpdateReport::Kind;
    // The window shows the update it started; a report of another hides the bar.
    if (device != UpdatingDevice()) {
        if (report.kind != Kind::Ended && report.kind != Kind::StateChanged) ShowProgressBar(false);
        return;
    }
    // The row at the headset's port may hold another headset by now (it left and another came, or it came
    // back as a new entry): that one is not this update's.
    auto row = RowOf(device);
    if (row && row->Device != device) row = nullptr;
    if (report.kind == Kind::Ended) {
        ForgetUpdate(device);
        // A headset that left may have lost its row already.
        if (report.outcome == UpdateOutcome::Unplugged) {
            const auto headset = device->SimpDevice();
            ShowTitle(MainText(MessageType::DevUnplug, row       ? row->Name.value_or("")
                                                       : headset ? headset->Name()
                                                                 : ""));
            if (row) RemoveDeviceFailUpgrade(device);
            return;
        }
        if (!IsDeviceRowNull(row)) UpdateEnded(row, report);
        return;
    }
    if (IsDeviceRowNull(row)) {
        ShowProgressBar(false);
        return;
    }
    // The form shows it while that headset is the selected one.
    const bool shown = row == SelectedDevice();
    switch (report.kind) {
        case Kind::Started:
            ShowWarning(row);
            ShowTitle("111Update started ...");
            return;
        case Kind::Waiting:
            ShowWarning(row);
            ShowTitle(MainText(MessageType::Wait));
            return;
        case Kind::StateChanged:
            if (shown) FillFormDevice(row, true, false);
            return;
        case Kind::Dropped:
            ShowProgressBar(false);
            return;
        case Kind::Progress:
            if (shown) ShowStepProgress(row, report.status);
            return;
        case Kind::StepCompleted:
            if (shown) {
                ShowProgressBar(true);
                progressLevel()->setValue(static_cast<int>(report.status.Percent));
            }
            return;
        case Kind::ExternalFlashStarting:
            if (!shown) return;
            lbDfuStatusDescription()->setText(
                QString::fromStdString(MainText(MessageType::StatusReconfiguringEF)));
            ShowWarning(row);
            ShowTitle(MainText(MessageType::Wait));
            progressLevel()->setVisible(false);
            progressLevelLine1()->setVisible(true);
            progressLevelLine2()->setVisible(true);
            lbDfuStatusDescription()->setVisible(true);
            progressLevel()->setValue(0);
            return;
        case Kind::ExternalFlashReset:
            ShowWarning(row);
            if (report.custom && shown) {
                ShowTitle(MainText(MessageType::Wait));
                ShowProgressBar(true);
                lbDfuStatusDescription()->setVisible(true);
            }
            return;
        case Kind::Ended:
        case Kind::BackupIncomplete:
            return;
    }
}

void ViewController::ShowStepProgress(const std::shared_ptr<HeadsetTableItem>& row, const DfuStatus& status) {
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
    if (status.State == DfuState::Downloading && status.Percent >= 98) {
        lbBytes()->setText(QString::fromStdString(MainText(MessageType::DFUVerifying)));
        lbBytes()->setVisible(true);
    } else if (status.State == DfuState::Verifying || status.State == DfuState::VerifyingExternalFlash) {
        lbBytes()->setText(QString::fromStdString(MainText(MessageType::DevReset)));
        lbBytes()->setVisible(true);
    } else {
        lbBytes()->setVisible(false);
    }
}

void ViewController::UpdateEnded(const std::shared_ptr<HeadsetTableItem>& row, const UpdateReport& report) {
    const bool shown = row == SelectedDevice();
    const std::string name = row->Name.value_or("");
    switch (report.outcome) {
        case UpdateOutcome::Succeeded:
            return Completed(row);
        case UpdateOutcome::Failed:
        case UpdateOutcome::NotComeBack:
            // The headset did not fail: its step could not reach the driver host, and the device core
            // tells the user so.
            if (report.status.IsDriverHostUnreachable()) {
                ShowTitle(MainText(MessageType::Fail));
            } else {
                ShowTitle(MainText(MessageType::DFUNoConnect, name));
            }
            if (report.outcome == UpdateOutcome::NotComeBack && shown) FillFormDevice(row, true, true);
            return RemoveDeviceFailUpgrade(row->Device);
        case UpdateOutcome::NotStarted:
            return StartFailed(row, report.result);
        case UpdateOutcome::SwitchFailed:
            if (shown) FillFormDevice(row, true, false);
            return mainwindow::ShowNotice(
                mainwindow::TitleText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed, name),
                MainText(MessageType::SwitchToClassicDFUDeviceConfigurationFailed));
        case UpdateOutcome::ExternalFlashFailed: {
            if (shown) FillFormDevice(row, true, false);
            const auto& message = Language::Instance().GetMessage(MessageType::EFErrorLastPartition);
            mainwindow::ShowNotice(
                Message::Format(message.Title,
                                {GlobalInfo::SharedInstance().ProductName().value_or(""), name}),
                message.Main);
            return FillFormDevice(SelectedDevice(), true, false);
        }
        case UpdateOutcome::ResetsFailed:
            if (shown) FillFormDevice(row, true, false);
            return ShowTitle(MainText(MessageType::Fail));
        case UpdateOutcome::CameBack:
            // Listed as it is: the device core reads it again, and its row shows what it runs. The title
            // says what happened.
            ShowTitle(MainText(MessageType::DevUnplug, name));
            if (shown) FillFormDevice(row, true, true);
            return;
        case UpdateOutcome::NotTaken:
        case UpdateOutcome::FailedHere:
            // Listed as it is, with the firmware it runs, and offered the update again.
            ShowTitle(MainText(MessageType::Fail));
            if (shown) FillFormDevice(row, true, true);
            return;
        case UpdateOutcome::HeldElsewhere:
            if (shown) FillFormDevice(row, true, false);
            return mainwindow::ShowNotice(mainwindow::TitleText(MessageType::UpdatedElsewhere, name),
                                          MainText(MessageType::UpdatedElsewhere));
        case UpdateOutcome::NotRecorded: {
            if (shown) FillFormDevice(row, true, false);
            const MessageType type =
                report.diskFull ? MessageType::UpdateNotRecordedDiskFull : MessageType::UpdateNotRecorded;
            return mainwindow::ShowNotice(mainwindow::TitleText(type, name),
                                          MainText(type, UpdatesUnderWay::FilePath()));
        }
        case UpdateOutcome::Unplugged:
        case UpdateOutcome::GivenUp:
        case UpdateOutcome::Running:
            if (shown) FillFormDevice(row, true, false);
            return;
    }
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
    if (row == SelectedDevice()) FillFormDevice(row, true, false);
    ShowTitle(MainText(MessageType::Fail));
    lbDfuStatusDescription()->setVisible(true);
}
