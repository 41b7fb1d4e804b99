// ConfigViewController: the window's device state, its prompt line, the refresh tick and closing.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/Adk.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/TalvoButton.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "ui/config/ConfigViewController.h"
#include "ui/config/ConfigWindowHost.h"
#include "ui/config/ConfigWindowSupport.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_ConfigureWindow.h"

using configwindow::Debug;
using configwindow::MainText;

namespace {

// The states in which the window writes to the headset and a close must ask first.
bool IsWriting(GlobalState state) {
    return state == GlobalState::DeviceConfigurationReset || state == GlobalState::Restore ||
           state == GlobalState::ClearPairingTable;
}

// The states the window puts its headset in; closing hands the headset back idle.
bool IsConfigurationState(GlobalState state) {
    return state == GlobalState::DeviceConfiguration || IsWriting(state) ||
           state == GlobalState::DFUToHIDReboot;
}

}  // namespace

bool ConfigViewController::IsEditing() const {
    const auto headset = CurrentHeadset();
    return headset && !closing_ && !saveWaitsSince_ && !waitShown_ && workUnderWay_.load() == 0 &&
           headset->CurrentState() == GlobalState::DeviceConfiguration;
}

void ConfigViewController::RefreshSaveAndDefault() {
    gui::AssertGuiThread("ConfigViewController::RefreshSaveAndDefault");
    if (!IsEditing()) return;
    ui_->SaveButton->setEnabled(IsSaveButtonEnabled());
    ui_->DefaultButton->setEnabled(true);
}

void ConfigViewController::SetDeviceState(GlobalState state) {
    Logger::Trace("ConfigViewController SetDeviceState(): Entering..");
    // The headset carries its state at once, so that a click or a close that follows sees it; the
    // window's controls follow on the main queue, in the order of the calls.
    if (const auto entry = CurrentDevice()) DeviceManager::SharedInstance().SetDeviceState(entry, state);
    platform::MainQueue().Async([weak = WeakSelf(), state] {
        if (auto self = weak.lock()) self->ApplyDeviceState(state);
        Logger::Trace("ConfigViewController SetDeviceState(): Exiting.");
    });
}

void ConfigViewController::ApplyDeviceState(GlobalState state) {
    gui::AssertGuiThread("ConfigViewController::ApplyDeviceState");
    if (closing_ || !IsWindowLoaded()) return;
    Debug("ConfigViewController SetDeviceState(): state = " + state.ToString());
    auto& ui = *ui_;
    // A command that waits for the headset keeps the window locked, whatever the headset's state; nothing
    // progresses meanwhile.
    const bool editing = state == GlobalState::DeviceConfiguration && !waitShown_;
    const bool progress =
        !waitShown_ && (state == GlobalState::DeviceConfigurationReset || state == GlobalState::Restore);
    const auto headset = CurrentHeadset();
    const auto settings = headset ? headset->CurrentDeviceSettings() : nullptr;
    const auto adk = headset ? headset->CurrentADK() : nullptr;

    if (progress) {
        if (ui.ConfigProgressIndicator->isHidden()) {
            ui.ConfigProgressIndicator->setValue(0);
            ui.ConfigProgressIndicator->setHidden(false);
        }
    } else {
        ui.ConfigProgressIndicator->setHidden(true);
    }
    ui.DefaultButton->setEnabled(editing);
    // Idle follows a restart back to HID mode that the headset refused: the Close button, as the close
    // box, tries it again.
    ui.CloseButton->setEnabled(editing || state == GlobalState::Idle);

    const bool buttonRows = IsGridVisible(ui.TalvoButtonsGrid) && !talvoButtons_.empty();
    if (buttonRows) {
        ui.TalvoButtonsTableView->setEnabled(editing);
        if (editing) {
            // The rows get back what the lock took from them: enabled as the headset's settings offer
            // them, unless the headset's rules lack them.
            std::vector<std::shared_ptr<TalvoButton>> offered;
            if (adk && settings && settings->TalvoButtons && !settings->TalvoButtons->empty())
                offered = settings->OfferedTalvoButtons();
            for (TalvoButton* row : talvoButtons_) {
                if (const auto kept = lockedButtons_.find(row); kept != lockedButtons_.end())
                    row->IsEnabled = kept->second;
                if (!offered.empty()) {
                    const auto offer = std::find_if(offered.begin(), offered.end(), [&](const auto& each) {
                        return each->TalvoButtonId == row->TalvoButtonId;
                    });
                    if (offer != offered.end()) row->IsEnabled = (*offer)->IsEnabled;
                    if (!adk->IsConfigurationsContainKey(row->Name, std::string(), std::string()))
                        row->IsEnabled = false;
                }
                row->IsTextFieldEnabled = row->IsSelected() && row->IsEnabled;
            }
            lockedButtons_.clear();
        } else {
            for (TalvoButton* row : talvoButtons_) {
                lockedButtons_.emplace(row, row->IsEnabled);
                row->IsEnabled = false;
                row->IsTextFieldEnabled = false;
            }
        }
    }
    if (IsGridVisible(ui.DeviceOptionsGrid) && !deviceOptions_.empty()) {
        ui.DeviceOptionsTableView->setEnabled(editing);
        if (editing) {
            for (const auto& option : deviceOptions_)
                if (const auto kept = lockedOptions_.find(option.get()); kept != lockedOptions_.end())
                    option->IsEnabled = kept->second;
            lockedOptions_.clear();
        } else {
            for (const auto& option : deviceOptions_) {
                lockedOptions_.emplace(option.get(), option->IsEnabled);
                option->IsEnabled = false;
            }
        }
    }
    if (!editing || buttonRows) initializeCounter_ = INITIALIZE_COUNTER_MAX;

    const auto enable = [&](QWidget* grid, QWidget* control, bool offered) {
        if (!IsGridVisible(grid)) return;
        if (!editing) {
            control->setEnabled(false);
        } else if (offered) {
            control->setEnabled(true);
        }
    };
    enable(ui.A2DPGrid, ui.A2DPComboBox, settings && settings->HasA2DPCfg);
    enable(ui.MultipointGrid, ui.MultipointComboBox, settings && settings->HasMultipointCfg);
    enable(ui.ClearPairingMemoryGrid, ui.ClearPairingMemoryButton,
           settings && settings->HasClearPairingMemory);
    if (IsGridVisible(ui.RestoreGrid)) {
        if (!editing) {
            ui.RestoreButton->setEnabled(false);
        } else if (settings && settings->HasBackupRestore) {
            ui.RestoreButton->setEnabled(IsRestoreAvailable(CurrentDevice()));
        }
    }
    ui.SaveButton->setEnabled(editing && IsEditing() && IsSaveButtonEnabled());
    QueueReload();
}

void ConfigViewController::SetPromptMessage(const std::optional<std::string>& text) {
    platform::MainQueue().Async([weak = WeakSelf(), text] {
        if (auto self = weak.lock()) self->ApplyPrompt(text);
    });
}

void ConfigViewController::ApplyPrompt(const std::optional<std::string>& text) {
    gui::AssertGuiThread("ConfigViewController::ApplyPrompt");
    if (closing_ || !IsWindowLoaded()) return;
    TraceScope trace("ConfigViewController", "SetPromptMessage");
    auto& ui = *ui_;
    if (GlobalDefinitions::IsNullOrEmpty(text)) {
        // A prompt stays at least its second; a hide request before then is dropped.
        if (!PromptShowTimer_) {
            Debug("ConfigViewController SetPromptMessage(): Hide ConfigurationPrompt");
            ui.ConfigurationPrompt->setText(QString());
            ui.ConfigurationPrompt->setHidden(true);
        }
        return;
    }
    Debug("ConfigViewController SetPromptMessage(): message = " + *text);
    ui.ConfigProgressIndicator->setHidden(true);
    ui.ConfigurationPrompt->setText(QString::fromStdString(*text));
    ui.ConfigurationPrompt->setHidden(false);
    if (PromptShowTimer_) PromptShowTimer_->Stop();
    PromptShowTimer_ =
        StartTimer(kPromptMinimumSeconds, false, &ConfigViewController::PromptShowTimer_Elapsed);
}

void ConfigViewController::RefreshDataTimer_Elapsed() {
    gui::AssertGuiThread("ConfigViewController::RefreshDataTimer_Elapsed");
    if (closing_) return;
    if (initializeCounter_ > 0) {
        --initializeCounter_;
        ReloadTablesData();
    }
    // Save and the prompts follow the choices only while the user can edit them.
    if (!IsEditing()) return;
    if (IsDeviceOptionsStateValueComboBoxSelectionChange()) {
        ComboBox_SelectionChanged();
        ShowStateValueUserPrompt();
    } else {
        ui_->SaveButton->setEnabled(IsSaveButtonEnabled());
    }
}

void ConfigViewController::StartPreventRefreshScrollTimer() {
    if (PreventRefreshScrollTimer_) PreventRefreshScrollTimer_->Stop();
    isAllowRefreshScroll_ = false;
    PreventRefreshScrollTimer_ = StartTimer(kPreventRefreshScrollSeconds, false,
                                            &ConfigViewController::PreventRefreshScrollTimer_Elapsed);
}

void ConfigViewController::RefreshScrollTimer_Elapsed() {
    gui::AssertGuiThread("ConfigViewController::RefreshScrollTimer_Elapsed");
    if (!isAllowRefreshScroll_) return;
    const auto open = Instance();
    if (!open || !open->IsWindowLoaded()) return;
    QScrollArea* scroll = open->ui_->MainScrollView;
    QScrollBar* bar = scroll->verticalScrollBar();
    const double fraction = bar->maximum() > 0 ? static_cast<double>(bar->value()) / bar->maximum() : 0.0;
    const int target = static_cast<int>(scroll->height() * fraction);
    if (target != bar->value()) bar->setValue(target);
}

// --- Closing

bool ConfigViewController::windowShouldClose() {
    gui::AssertGuiThread("ConfigViewController::windowShouldClose");
    Logger::Trace("ConfigViewController windowShouldClose(): Entering..");
    const auto refuse = [] {
        Logger::Trace("ConfigViewController windowShouldClose(): Exiting.");
        SetIsForceClose(false);
        return false;
    };
    const auto entry = CurrentDevice();
    const auto headset = CurrentHeadset();
    bool isLastStateReset = false;
    if (!entry || !headset || !isFormOpened() || isForceClose()) {
        Logger::Warn("ConfigViewController windowShouldClose(): CurrentDevice is null, or force close");
        closedAsGone_ = true;
        // Closed because the headset left, with part of a save on it: the window's line goes with it.
        if (partlySaved_) TellPartlySaved();
        // A Save that waited for the headset: the user hears why nothing was saved, once the main window
        // has let the headset go.
        if (saveWaitsSince_) PostHeadsetLeft();
    } else {
        const GlobalState state = headset->CurrentState();
        if (state == GlobalState::DFUToHIDReboot) {
            Debug(
                "ConfigViewController windowShouldClose(): Window is already closing, state = "
                "DFUToHIDReboot");
            return refuse();
        }
        // While the question is open, a command that waits for the headset waits for the answer too: Yes
        // closes the window without it, No lets it go on. Whether one waits, and that the question holds it,
        // are settled together.
        bool commandWaits = false;
        {
            std::lock_guard guard(waitMutex_);
            commandWaits = commandWaits_;
            questionOpen_ =
                commandWaits || IsWriting(state) || workUnderWay_.load() > 0 || ui_->SaveButton->isEnabled();
        }
        const auto ask = [&](const std::string& messageText, const std::string& informativeText) {
            const auto answer = GlobalInfo::SharedInstance().ShowMessageBox(
                messageText, informativeText,
                std::vector<std::string>{MainText(MessageType::Yes), MainText(MessageType::No)});
            Debug(answer == 1001 ? "ConfigViewController windowShouldClose(): User selects No"
                                 : "ConfigViewController windowShouldClose(): User selects Yes");
            std::lock_guard guard(waitMutex_);
            questionOpen_ = false;
            if (answer != 1001) waitGivenUp_ = true;
            return answer != 1001;
        };
        if (!commandWaits && (IsWriting(state) || workUnderWay_.load() > 0)) {
            Debug("ConfigViewController windowShouldClose(): Show PSKeyExit messagebox");
            if (!ask(configwindow::TitleText(MessageType::PSKeyExit),
                     MainText(MessageType::PSKeyExit, {headset->Name()})))
                return refuse();
            isLastStateReset = true;
        } else if (commandWaits || ui_->SaveButton->isEnabled()) {
            // A command that waits for the headset has written nothing yet: what the user gives up is what it
            // was to write.
            Debug(commandWaits
                      ? "ConfigViewController windowShouldClose(): a command waits for the headset, show "
                        "DeviceConfigurationExitSaveQuestion messagebox"
                      : "ConfigViewController windowShouldClose(): Show DeviceConfigurationExitSaveQuestion "
                        "messagebox");
            if (!ask(configwindow::TitleText(MessageType::DeviceConfigurationExitSaveQuestion,
                                             {headset->Name()}),
                     MainText(MessageType::DeviceConfigurationExitSaveQuestion)))
                return refuse();
        }
        const ModeType mode = headset->Mode();
        if (mode == ModeType::USB_DFU_8670 || mode == ModeType::USB_DFU_8670_Custom_Commands) {
            // The main window switched the headset out of HID mode for this window: it goes back.
            SetDeviceState(GlobalState::DFUToHIDReboot);
            RunHeadsetWork([self = Self(), isLastStateReset] { self->RebootToHIDMode(isLastStateReset); });
            if (!isLastStateReset) {
                Debug("ConfigViewController windowShouldClose(): !isLastStateReset");
                return refuse();
            }
        }
    }
    Logger::Trace("ConfigViewController windowShouldClose(): Exiting.");
    SetIsForceClose(false);
    Debug("ConfigViewController windowShouldClose(): Talvo Button Window is closed");
    EndWindow();
    return true;
}

void ConfigViewController::EndWindow() {
    closing_ = true;
    StopTimers();
    RunHeadsetWork([self = Self()] { self->FinishWindowClose(); });
}

void ConfigViewController::RebootToHIDMode(bool isLastStateReset) {
    const auto headset = CurrentHeadset();
    if (!headset) return;
    if (headset->ResetDevice()) {
        SetPromptMessage(MainText(MessageType::DoNotDisconnectDevice));
        // The window that waits for the headset waits a bounded time.
        if (!isLastStateReset)
            platform::MainQueue().Async([weak = WeakSelf()] {
                if (auto self = weak.lock()) self->AwaitReturn(Awaiting::HidMode);
            });
        return;
    }
    SetDeviceState(GlobalState::Idle);
    if (isLastStateReset) return;
    ShowBox(
        configwindow::TitleText(MessageType::UnableToResetTheDeviceAfterConfiguration,
                                {GlobalInfo::SharedInstance().ProductName().value_or(""), headset->Name()}),
        MainText(MessageType::UnableToResetTheDeviceAfterConfiguration), {MainText(MessageType::Yes)});
}

void ConfigViewController::FinishWindowClose() {
    // The configured headset, not whichever row the main window has selected now.
    const auto entry = CurrentDevice();
    if (entry) {
        entry->setIsConfigFormOpened(false);
        if (const auto headset = entry->SimpDevice();
            headset && IsConfigurationState(headset->CurrentState()))
            DeviceManager::SharedInstance().SetDeviceState(entry, GlobalState::Idle);
    }
    if (mainViewController_) mainViewController_->EnableConfig(entry);
    platform::MainQueue().Async([self = Self()] { Closed(*self); });
}

void ConfigViewController::MainWindow_CloseEvent() {
    gui::AssertGuiThread("ConfigViewController::MainWindow_CloseEvent");
    TraceScope trace("ConfigViewController", "MainWindow_CloseEvent");
    if (!windowShouldClose()) return;
    if (RefreshDataTimer_) RefreshDataTimer_->Stop();
    CloseWindow();
}

void ConfigViewController::MainWindow_CloseEvent(ViewController&) { MainWindow_CloseEvent(); }

void ConfigViewController::windowWillClose() {
    closing_ = true;
    StopTimers();
}

void ConfigViewController::StopTimers() {
    // Whichever way the window closes, its timers end with it.
    if (RefreshDataTimer_) RefreshDataTimer_->Stop();
    if (PromptShowTimer_) PromptShowTimer_->Stop();
    if (PreventRefreshScrollTimer_) PreventRefreshScrollTimer_->Stop();
    if (ResetReturnTimer_) ResetReturnTimer_->Stop();
    if (DepartureWatchTimer_) DepartureWatchTimer_->Stop();
}
