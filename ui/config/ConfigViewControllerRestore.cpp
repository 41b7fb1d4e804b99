// ConfigViewController: Default, Clear pairing memory, Restore, and the headset's return after the
// window reset it.
#include <QComboBox>
#include <QPushButton>

#include <algorithm>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/DeviceSubOption.h"
#include "model/TalvoButton.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "ui/config/ConfigViewController.h"
#include "ui/config/ConfigWindowSupport.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_ConfigureWindow.h"

using configwindow::Debug;
using configwindow::MainText;
using configwindow::WindowText;

namespace {

// The position of the first default sub-option; none without a list or a default.
std::optional<std::int64_t> DefaultPosition(const DeviceOption::SubOptions& list) {
    if (!list) return std::nullopt;
    const auto found =
        std::find_if(list->begin(), list->end(), [](const auto& sub) { return sub && sub->IsDefault; });
    if (found == list->end()) return std::nullopt;
    return static_cast<std::int64_t>(found - list->begin());
}

}  // namespace

void ConfigViewController::MainWindow_SetDefaultEvent() {
    gui::AssertGuiThread("ConfigViewController::MainWindow_SetDefaultEvent");
    TraceScope trace("ConfigViewController", "MainWindow_SetDefaultEvent");
    if (!IsEditing()) return;
    auto& ui = *ui_;
    if (IsGridVisible(ui.TalvoButtonsGrid)) {
        const auto found =
            std::find_if(talvoButtons_.begin(), talvoButtons_.end(),
                         [](const TalvoButton* row) { return row->IsDefault && row->IsEnabled; });
        if (found != talvoButtons_.end()) SelectTalvoButton(*found);
    }
    const auto settings = CurrentSettings();
    if (settings && IsGridVisible(ui.A2DPGrid))
        ui.A2DPComboBox->setCurrentIndex(
            static_cast<int>(GetIndexFromYesNoChoice(settings->DefaultA2DPChoice())));
    if (settings && IsGridVisible(ui.MultipointGrid))
        ui.MultipointComboBox->setCurrentIndex(
            static_cast<int>(GetIndexFromYesNoChoice(settings->DefaultMultipointChoice())));
    if (IsGridVisible(ui.DeviceOptionsGrid)) {
        for (const auto& option : deviceOptions_) {
            if (!option->IsEnabled) continue;
            if (const auto state = DefaultPosition(option->StateSubOptions()))
                option->StateSubOptionSelectedIndex = *state;
            if (const auto value = DefaultPosition(option->ValueSubOptions()))
                option->ValueSubOptionSelectedIndex = *value;
        }
    }
    initializeCounter_ = INITIALIZE_COUNTER_MAX;
    // After the row bookkeeping that selecting the default choice queued, which would enable Default.
    platform::MainQueue().Async([weak = WeakSelf()] {
        const auto self = weak.lock();
        if (!self || !self->IsEditing()) return;
        self->ui_->DefaultButton->setEnabled(false);
        self->ui_->SaveButton->setEnabled(self->IsSaveButtonEnabled());
    });
    QueueReload();
}

void ConfigViewController::MainWindow_ClearPairingMemoryEvent() {
    TraceScope trace("ConfigViewController", "MainWindow_ClearPairingMemoryEvent");
    const auto headset = CurrentHeadset();
    if (!headset || !IsEditing()) return;
    RunHeadsetWork([self = Self(), headset] { self->ClearPairingMemoryWork(headset); });
}

void ConfigViewController::ClearPairingMemoryWork(const std::shared_ptr<SimpleDevice>& asked) {
    SetPromptMessage(std::string());
    if (!AskYesNo(MessageType::ClearPairingTableQuestion, asked->Name())) return;
    Debug("ConfigViewController MainWindow_ClearPairingMemoryEvent(): Result Yes");
    // The answer is for the headset asked about, never for another one at its port now; that headset back
    // is itself, as its entry holds it now.
    const Settling settling = AwaitSettled();
    if (settling == Settling::GivenUp) return;
    const auto headset = settling == Settling::Settled && !IsHeadsetGone() ? CurrentHeadset() : nullptr;
    if (!headset) {
        PostHeadsetLeft();
        return;
    }
    // The window stays locked while the headset's pairing list is written.
    SetDeviceState(GlobalState::ClearPairingTable);
    const bool cleared = headset->ApplyConfiguration(
        ConfigurationType(ConfigurationType::ClearPairingMemory).ToString(), std::nullopt, "", "");
    Debug(cleared ? "ConfigViewController MainWindow_ClearPairingMemoryEvent(): ApplyConfiguration successful"
                  : "ConfigViewController MainWindow_ClearPairingMemoryEvent(): ApplyConfiguration failed");
    SetDeviceState(GlobalState::DeviceConfiguration);
    SetPromptMessage(
        MainText(cleared ? MessageType::ClearPairingTableSuccess : MessageType::ClearPairingTableFail));
}

void ConfigViewController::MainWindow_RestoreEvent() {
    TraceScope trace("ConfigViewController", "MainWindow_RestoreEvent");
    const auto headset = CurrentHeadset();
    if (!headset || !IsEditing()) return;
    RunHeadsetWork([self = Self(), headset] { self->RestoreWork(headset); });
}

void ConfigViewController::RestoreWork(const std::shared_ptr<SimpleDevice>& asked) {
    SetPromptMessage(std::string());
    Debug("ConfigViewController MainWindow_RestoreEvent(): Show RestoreQuestion");
    if (!AskYesNo(MessageType::RestoreQuestion, asked->Name())) return;
    const Settling settling = AwaitSettled();
    if (settling == Settling::GivenUp) return;
    const auto headset = settling == Settling::Settled && !IsHeadsetGone() ? CurrentHeadset() : nullptr;
    if (!headset) {
        PostHeadsetLeft();
        return;
    }
    // The very backup the Restore button was offered for.
    const auto backup = DeviceManager::SharedInstance().RestorableBackup(*headset);
    if (!backup) {
        Logger::Warn("ConfigViewController MainWindow_RestoreEvent(): no backup of this headset to restore");
        return;
    }
    SetDeviceState(GlobalState::Restore);
    for (int step = 1; step <= 29; ++step)
        ProgressStep(step);
    const auto failed = [&] {
        platform::SleepFor(platform::Seconds(10 * MIN_SLEEP_INTERVAL));
        SetDeviceState(GlobalState::DeviceConfiguration);
        SetPromptMessage(MainText(MessageType::RestoreFail));
        // Some keys may have been written: the window shows what the headset holds now.
        ShowStoredSettings();
    };
    if (!headset->Restore(backup)) {
        Debug("ConfigViewController MainWindow_RestoreEvent(): Restore failed");
        failed();
        return;
    }
    Debug("ConfigViewController MainWindow_RestoreEvent(): Restore successful");
    for (int step = 30; step <= 39; ++step)
        ProgressStep(step);
    // A reset is a command too: none for whatever took the headset's port meanwhile.
    if (IsHeadsetGone() || !headset->ResetDevice()) {
        failed();
        return;
    }
    platform::MainQueue().Async([weak = WeakSelf()] {
        if (auto self = weak.lock()) self->AwaitReturn(Awaiting::Restore);
    });
    for (int step = 40; step <= 59; ++step)
        ProgressStep(step);
}

// --- The headset's return

void ConfigViewController::AwaitReturn(Awaiting what, std::vector<SettingWrite> failed) {
    gui::AssertGuiThread("ConfigViewController::AwaitReturn");
    if (closing_) return;
    awaiting_ = what;
    notTaken_ = std::move(failed);
    if (ResetReturnTimer_) ResetReturnTimer_->Stop();
    ResetReturnTimer_ =
        StartTimer(kResetReturnSeconds, false, &ConfigViewController::ResetReturnTimer_Elapsed);
    // The device core keeps a headset that left in the middle of a restart for its return; the window
    // that told the user not to disconnect it does not wait for one that was unplugged.
    if (what == Awaiting::HidMode && !DepartureWatchTimer_)
        DepartureWatchTimer_ =
            StartTimer(kDepartureWatchInterval, true, &ConfigViewController::DepartureWatchTimer_Elapsed);
}

void ConfigViewController::StopAwaitingReturn() {
    awaiting_ = Awaiting::Nothing;
    notTaken_.clear();
    // The timers are let go after their handlers have returned.
    for (auto* timer : {&ResetReturnTimer_, &DepartureWatchTimer_}) {
        if (!*timer) continue;
        (*timer)->Stop();
        platform::MainQueue().Async([let = std::shared_ptr<platform::Timer>(std::move(*timer))] {});
    }
}

void ConfigViewController::ResetReturnTimer_Elapsed() {
    gui::AssertGuiThread("ConfigViewController::ResetReturnTimer_Elapsed");
    const Awaiting what = awaiting_;
    const auto failed = notTaken_;
    StopAwaitingReturn();
    const auto headset = CurrentHeadset();
    if (closing_ || !headset || what == Awaiting::Nothing) return;
    const GlobalState state = headset->CurrentState();
    if (what == Awaiting::HidMode) {
        if (state != GlobalState::DFUToHIDReboot) return;
        // The headset took the restart but never came back: the window the user closed goes now, and
        // the headset is the main window's again.
        Logger::Warn("ConfigViewController ResetReturnTimer_Elapsed(): " + headset->Name() +
                     " did not come back in HID mode within " +
                     std::to_string(static_cast<int>(kResetReturnSeconds)) + " s of its restart");
        EndWindow();
        CloseWindow();
        ShowBox(
            Message::Format(WindowText("HidModeNoReturnTitle", QString()).toStdString(), {headset->Name()}),
            WindowText("HidModeNoReturnMain", QString()).toStdString(), {MainText(MessageType::Yes)});
        return;
    }
    if (state != GlobalState::DeviceConfigurationReset && state != GlobalState::Restore) return;
    // The headset took the reset command but neither restarted nor left: what was written sits in its
    // store, not in effect. The window is the user's again.
    Logger::Warn("ConfigViewController ResetReturnTimer_Elapsed(): " + headset->Name() +
                 " did not come back within " + std::to_string(static_cast<int>(kResetReturnSeconds)) +
                 " s of its reset");
    std::string prompt =
        Message::Format(WindowText("ResetNoReturn", QString()).toStdString(), {headset->Name()});
    if (what == Awaiting::Save) {
        ShowHeadsetValuesFor(failed);
        if (isErrorHappened_.exchange(false))
            prompt = MainText(MessageType::DeviceConfigurationFailed) + " " + prompt;
    }
    SetDeviceState(GlobalState::DeviceConfiguration);
    SetPromptMessage(prompt);
    if (what == Awaiting::Restore) ShowStoredSettings();
}

void ConfigViewController::DepartureWatchTimer_Elapsed() {
    gui::AssertGuiThread("ConfigViewController::DepartureWatchTimer_Elapsed");
    const auto entry = CurrentDevice();
    const auto headset = CurrentHeadset();
    if (closing_ || awaiting_ != Awaiting::HidMode || !headset) return;
    if (headset->CurrentState() != GlobalState::DFUToHIDReboot || !headset->IsDisconnectLastReceived())
        return;
    // Off the bus as the restart takes it: unplugged only when it stays away longer than a restart takes.
    // The device core keeps it listed for kDisconnectTimeout from when it saw it leave.
    if (const auto deadline = entry->DisconnectDeadline();
        deadline && platform::Now() < *deadline - platform::Seconds(ZyrDevice::kDisconnectTimeout) +
                                          platform::Seconds(kRestartAwaySeconds))
        return;
    Logger::Warn("ConfigViewController DepartureWatchTimer_Elapsed(): " + headset->Name() +
                 " was disconnected before it came back in HID mode");
    StopAwaitingReturn();
    EndWindow();
    CloseWindow();
    // The device core gives a headset that left while restarting its time to come back; this one was
    // unplugged, and its row goes now rather than offer commands for a headset that is not there.
    if (const auto entry = CurrentDevice()) entry->DeviceDisconnectTimer_Elapsed();
    ShowBox(Message::Format(WindowText("HidModeUnpluggedTitle", QString()).toStdString(), {headset->Name()}),
            WindowText("HidModeUnpluggedMain", QString()).toStdString(), {MainText(MessageType::Yes)});
}

bool ConfigViewController::IsHeadsetGone() const {
    const auto entry = CurrentDevice();
    return !entry || DeviceManager::SharedInstance().IsRemovalKnown(entry) || IsAnotherHeadset();
}

bool ConfigViewController::IsAnotherHeadset() const {
    const auto entry = CurrentDevice();
    const auto headset = entry ? entry->SimpDevice() : nullptr;
    // What the device core could not identify at its port is not one the window can tell is its own.
    if (!headset || DeviceManager::SharedInstance().IsUnidentifiedAtItsPort(entry)) return true;
    const auto seen = headset->AsSeen();
    // In its update mode a chip may show a boot loader's serial number, which tells nothing. A headset
    // that shows a serial number of its own is never one that showed none.
    const bool serialTells = !seen.serialNumber || seen.ownSerialNumber;
    if (serialTells && (openedSerial_ ? seen.serialNumber != openedSerial_ : seen.ownSerialNumber))
        return true;
    const auto address = headset->DeviceIdString();
    return openedAddress_ && !address.empty() && address != *openedAddress_;
}

bool ConfigViewController::IsGoneForGood() const {
    const auto entry = CurrentDevice();
    const auto& manager = DeviceManager::SharedInstance();
    const auto listed = manager.ZyrDevices();
    return !entry || std::find(listed.begin(), listed.end(), entry) == listed.end() ||
           manager.IsDeparted(entry);
}

bool ConfigViewController::IsSettled() const {
    const auto entry = CurrentDevice();
    if (!entry || DeviceManager::SharedInstance().IsRemovalKnown(entry)) return false;
    if (IsAnotherHeadset()) return true;
    const auto headset = entry->SimpDevice();
    std::lock_guard guard(deviceMutex_);
    return headset && shownForWork_.lock() == headset;
}

bool ConfigViewController::IsSettledSince(std::shared_ptr<SimpleDevice>& left) const {
    if (IsGoneForGood()) return true;
    const auto entry = CurrentDevice();
    if (!left && DeviceManager::SharedInstance().IsRemovalKnown(entry)) left = entry->SimpDevice();
    return IsSettled() && (!left || IsAnotherHeadset() || entry->SimpDevice() != left);
}

ConfigViewController::Settling ConfigViewController::AwaitSettled() {
    // Back at once, or another headset put in its place: the device core and the window tell which.
    const auto deadline = platform::Now() + platform::Seconds(kSettleSeconds);
    std::shared_ptr<SimpleDevice> left;
    bool shown = false;
    while (true) {
        const bool settled = IsSettledSince(left);
        switch (TakeTurn(settled || platform::Now() >= deadline)) {
            case Turn::Act:
                if (shown) PostWaiting(false);
                return settled ? Settling::Settled : Settling::NotSettled;
            case Turn::GiveUp:
                if (shown) PostWaiting(false);
                return Settling::GivenUp;
            case Turn::Wait:
                break;
        }
        if (!shown) PostWaiting(true);
        shown = true;
        platform::SleepFor(platform::Seconds(kSettleInterval));
    }
}

ConfigViewController::Turn ConfigViewController::TakeTurn(bool mayAct) {
    std::lock_guard guard(waitMutex_);
    if (waitGivenUp_) return Turn::GiveUp;
    commandWaits_ = !mayAct || questionOpen_;
    return commandWaits_ ? Turn::Wait : Turn::Act;
}

void ConfigViewController::ShowWaiting(bool waiting) {
    gui::AssertGuiThread("ConfigViewController::ShowWaiting");
    if (waitShown_ == waiting || closing_ || !IsWindowLoaded()) return;
    waitShown_ = waiting;
    const auto headset = CurrentHeadset();
    ApplyDeviceState(headset ? headset->CurrentState() : GlobalState(GlobalState::DeviceConfiguration));
    if (waiting) {
        ApplyPrompt(Message::Format(WindowText("WaitingForHeadset", QString()).toStdString(),
                                    {shownHeadset_ ? shownHeadset_->Name() : std::string()}));
        return;
    }
    // The words go with the wait: what the command does next tells its own.
    if (PromptShowTimer_) {
        PromptShowTimer_->Stop();
        platform::MainQueue().Async([let = std::shared_ptr<platform::Timer>(std::move(PromptShowTimer_))] {});
    }
    ApplyPrompt(std::string());
}

void ConfigViewController::PostWaiting(bool waiting) {
    platform::MainQueue().Async([weak = WeakSelf(), waiting] {
        if (const auto self = weak.lock()) self->ShowWaiting(waiting);
    });
}

void ConfigViewController::HeadsetLeft() {
    gui::AssertGuiThread("ConfigViewController::HeadsetLeft");
    // Told once. A command that waited for the headset is told about also when the main window closed the
    // window as the headset left; a window the user closed says nothing more.
    if (leftTold_ || !IsWindowLoaded() || (closing_ && !closedAsGone_)) return;
    leftTold_ = true;
    const std::string name = shownHeadset_ ? shownHeadset_->Name() : std::string();
    Logger::Warn("ConfigViewController HeadsetLeft(): " + name +
                 " was disconnected: nothing is written to whatever is at its port, and the window goes");
    if (!closing_) {
        StopAwaitingReturn();
        EndWindow();
        CloseWindow();
    }
    // Its picks go with it: they were for that headset.
    ShowBox(Message::Format(WindowText("UnpluggedTitle", QString()).toStdString(), {name}),
            WindowText("HidModeUnpluggedMain", QString()).toStdString(), {MainText(MessageType::Yes)});
}

void ConfigViewController::PostHeadsetLeft() {
    platform::MainQueue().Async([weak = WeakSelf()] {
        if (auto self = weak.lock()) self->HeadsetLeft();
    });
}

void ConfigViewController::ShowStoredSettings() {
    RunHeadsetWork([self = Self()] {
        const auto headset = self->CurrentHeadset();
        if (!headset) return;
        auto stored = headset->ReadStoredSettings();
        if (!stored) return;  // out of reach: the window keeps what it knows
        auto held = std::make_shared<SimpleDevice::Settings>(std::move(*stored));
        platform::MainQueue().Async([weak = self->WeakSelf(), headset, held] {
            const auto self = weak.lock();
            if (!self || self->closing_ || !self->IsWindowLoaded() || self->CurrentHeadset() != headset)
                return;
            auto& ui = *self->ui_;
            if (self->IsGridVisible(ui.TalvoButtonsGrid)) {
                const auto row = std::find_if(
                    self->talvoButtons_.begin(), self->talvoButtons_.end(), [&](const TalvoButton* each) {
                        return held->Button && each->TalvoButtonId == held->Button->TalvoButtonId;
                    });
                if (row != self->talvoButtons_.end()) {
                    if ((*row)->IsSupportsTextField) (*row)->TextField = held->Button->TextField;
                    self->SelectTalvoButton(*row);
                } else {
                    self->SelectTalvoButton(nullptr);
                }
            }
            for (const auto& option : self->deviceOptions_) {
                for (const auto& stored : held->Options) {
                    if (!stored || stored->DeviceOptionId != option->DeviceOptionId) continue;
                    option->StateSubOptionSelectedIndex = stored->StateSubOptionSelectedIndex;
                    option->ValueSubOptionSelectedIndex = stored->ValueSubOptionSelectedIndex;
                }
            }
            if (self->IsGridVisible(ui.A2DPGrid))
                ui.A2DPComboBox->setCurrentIndex(static_cast<int>(GetIndexFromYesNoChoice(held->A2DP)));
            if (self->IsGridVisible(ui.MultipointGrid))
                ui.MultipointComboBox->setCurrentIndex(
                    static_cast<int>(GetIndexFromYesNoChoice(held->Multipoint)));
            self->initializeCounter_ = INITIALIZE_COUNTER_MAX;
            self->QueueReload();
            self->RefreshSaveAndDefault();
        });
    });
}

bool ConfigViewController::IsRestoreAvailable(const std::shared_ptr<ZyrDevice>& device) const {
    const auto headset = device ? device->SimpDevice() : nullptr;
    if (headset && DeviceManager::SharedInstance().RestorableBackup(*headset)) {
        Debug("ConfigViewController IsRestoreAvailable(): return true");
        return true;
    }
    Debug("ConfigViewController IsRestoreAvailable(): return false");
    return false;
}

void ConfigViewController::Ramp(double start, double limit) {
    for (double value = start + 1; value < limit; ++value)
        ProgressStep(value);
}

void ConfigViewController::UpdaterProgressIndicator() {
    gui::AssertGuiThread("ConfigViewController::UpdaterProgressIndicator");
    TraceScope trace("ConfigViewController", "UpdaterProgressIndicator");
    // Back, but to be switched once more: it is on its way again.
    if (awaiting_ != Awaiting::Nothing) AwaitReturn(awaiting_, notTaken_);
    const double start = ui_->ConfigProgressIndicator->value();
    GlobalDefinitions::RunInBackground(0.0, [self = Self(), start] { self->Ramp(start, 70); });
}

void ConfigViewController::ResetSuccessful(const std::shared_ptr<ZyrDevice>& device) {
    gui::AssertGuiThread("ConfigViewController::ResetSuccessful");
    Logger::Trace("ConfigViewController ResetSuccessful(): Entering..");
    // What came back to its port is another headset (or it left again): not this window's. Back in its usual
    // mode from the restart that closes the window, it may show another serial number; the window goes
    // then anyway, and writes nothing.
    const auto returned = CurrentHeadset();
    const bool closes = returned && returned->CurrentState() == GlobalState::DFUToHIDReboot;
    if (!closes && IsHeadsetGone()) {
        HeadsetLeft();
        Logger::Trace("ConfigViewController ResetSuccessful(): Exiting.");
        return;
    }
    if (!closing_ && returned && returned->CurrentState() == GlobalState::DeviceConfiguration &&
        awaiting_ == Awaiting::Nothing) {
        KeepPicksForReturnedHeadset();
        Logger::Trace("ConfigViewController ResetSuccessful(): Exiting.");
        return;
    }
    StopAwaitingReturn();
    partlySaved_ = false;
    const double start = ui_->ConfigProgressIndicator->value();
    GlobalDefinitions::RunInBackground(
        0.0,
        [self = Self(), start] {
            self->Ramp(start, 99);
            platform::SleepFor(platform::Seconds(10 * MIN_SLEEP_INTERVAL));
        },
        [weak = WeakSelf(), device] {
            const auto self = weak.lock();
            if (!self || self->closing_) return;
            self->SetCurrentDevice(device);
            self->SetDevice();
            const auto headset = self->CurrentHeadset();
            const GlobalState state = headset ? headset->CurrentState() : GlobalState(GlobalState::Idle);
            const auto commonEnd = [&] {
                self->isErrorHappened_.store(false);
                self->SetDeviceState(GlobalState::DeviceConfiguration);
            };
            switch (state) {
                case GlobalState::DeviceConfigurationReset:
                    self->SetPromptMessage(MainText(self->isErrorHappened_.load()
                                                        ? MessageType::DeviceConfigurationFailed
                                                        : MessageType::DeviceConfigurationSuccess));
                    commonEnd();
                    break;
                case GlobalState::Restore:
                    self->SetPromptMessage(MainText(MessageType::RestoreSuccess));
                    commonEnd();
                    break;
                case GlobalState::DFUToHIDReboot:
                    // The headset is back in HID mode: the window that waited for it closes now.
                    SetIsForceClose(true);
                    if (self->windowShouldClose()) self->CloseWindow();
                    break;
                default:
                    commonEnd();
                    break;
            }
            Logger::Trace("ConfigViewController ResetSuccessful(): Exiting.");
        });
}
