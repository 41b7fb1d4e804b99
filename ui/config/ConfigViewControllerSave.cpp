// ConfigViewController: Save, and the background pass that writes the changed settings to the
// headset and resets it.
#include <QApplication>
#include <QComboBox>
#include <QWidget>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/DeviceOption.h"
#include "model/DeviceSubOption.h"
#include "model/TalvoButton.h"
#include "ui/config/ConfigViewController.h"
#include "ui/config/ConfigWindowSupport.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_ConfigureWindow.h"

using configwindow::ButtonNeedsWriting;
using configwindow::Debug;
using configwindow::MainText;
using configwindow::SubOptionKind;
using configwindow::WindowText;

// Compares the choices in the window with the values the headset holds, and on Save carries the
// differences to the headset. A click may first wait, in timed retries, until the headset at the
// port is settled; saveWaitsSince_ and saveSawLeave_ hold that wait. The changes are then copied
// on the GUI thread into a SaveWork, which a background pass applies setting by setting before
// asking the headset to reset. The outcome returns through the main queue: to AwaitReturn after an
// accepted reset, otherwise to SaveEndedWithoutReset, which puts the headset's values back for the
// settings that failed.
bool ConfigViewController::IsSaveButtonEnabled() {
    gui::AssertGuiThread("ConfigViewController::IsSaveButtonEnabled");
    const auto headset = CurrentHeadset();
    if (!headset) return false;
    auto& ui = *ui_;
    // A grid that is not visible is ignored here and in CollectSaveWork alike, so a choice left in
    // a hidden control neither enables Save nor gets written.
    if (IsGridVisible(ui.TalvoButtonsGrid)) {
        const auto current = headset->CurrentTalvoButton();
        for (const TalvoButton* row : talvoButtons_) {
            // A selected but disabled row does not enable Save, in line with CollectSaveWork,
            // which logs such a row instead of writing it.
            if (!row->IsSelected() || !row->IsEnabled) continue;
            if (ButtonNeedsWriting(*row, current)) {
                Debug("ConfigViewController IsSaveButtonEnabled(): return true for talvo button");
                return true;
            }
        }
    }
    if (IsGridVisible(ui.DeviceOptionsGrid) && !deviceOptions_.empty()) {
        for (const auto& option : deviceOptions_) {
            if (!option->IsEnabled) continue;
            for (const SubOptionKind kind : {SubOptionKind::State, SubOptionKind::Value}) {
                // Stricter than the change test: a headset value without a choice in the row counts.
                const auto& current = configwindow::OnHeadset(*option, kind);
                const auto chosen = configwindow::Chosen(*option, kind);
                // With a value on the headset, a missing choice or another name counts as a
                // difference. With none there, any chosen index does: index 0 against no value
                // differs, index -1 against no value does not.
                const bool differs = current ? !chosen || !configwindow::SameName(chosen->Name, current->Name)
                                             : configwindow::ChosenIndex(*option, kind) != -1;
                if (differs) {
                    Debug(kind == SubOptionKind::State
                              ? "ConfigViewController IsSaveButtonEnabled(): return true for "
                                "device state suboption"
                              : "ConfigViewController IsSaveButtonEnabled(): return true for "
                                "device value suboption");
                    return true;
                }
            }
        }
    }
    // Index -1 is a combo box without a selection. It is tested first, so that an empty box never
    // counts as a change the user made.
    const auto differs = [&](QComboBox* popUp, UserYesNoChoice onHeadset) {
        const int selected = popUp->currentIndex();
        return selected != -1 && selected != GetIndexFromYesNoChoice(onHeadset);
    };
    if (IsGridVisible(ui.A2DPGrid) && differs(ui.A2DPComboBox, headset->A2DPOption())) {
        Debug("ConfigViewController IsSaveButtonEnabled(): return true for a2dp");
        return true;
    }
    if (IsGridVisible(ui.MultipointGrid) && differs(ui.MultipointComboBox, headset->MultipointOption())) {
        Debug("ConfigViewController IsSaveButtonEnabled(): return true for multipoint");
        return true;
    }
    Debug("ConfigViewController IsSaveButtonEnabled(): return false");
    return false;
}

void ConfigViewController::MainWindow_SaveEvent() {
    gui::AssertGuiThread("ConfigViewController::MainWindow_SaveEvent");
    // A Save that waits for the headset's return is the one pressed.
    if (saveWaitsSince_) return;
    // The timed retries call SaveOnceSettled directly: the guard above would turn them away, since
    // saveWaitsSince_ is set for as long as they run.
    SaveOnceSettled();
}

// Runs once for the click and again after each kSettleInterval while the headset is unsettled. An
// empty saveWaitsSince_ marks the first pass; otherwise it holds the time the wait began. The
// exits that end a wait clear it together with saveSawLeave_, so that the next click starts
// afresh.
void ConfigViewController::SaveOnceSettled() {
    TraceScope trace("ConfigViewController", "MainWindow_SaveEvent");
    const auto headset = CurrentHeadset();
    if (!headset) {
        saveWaitsSince_.reset();
        saveSawLeave_.reset();
        HeadsetLeft();
        return;
    }
    // These checks belong to the first pass alone. On a retry saveWaitsSince_ is set, which makes
    // IsEditing() false, so repeating them would end the save's own wait.
    if (!saveWaitsSince_) {
        Debug("ConfigViewController MainWindow_SaveEvent(): currentDevice.Mode = " +
              headset->Mode().ToString());
        // Only the editing state saves: never while a save, a restore, a clear or a reboot is under way.
        if (!IsEditing()) {
            Logger::Warn("ConfigViewController MainWindow_SaveEvent(): the headset is busy (" +
                         headset->CurrentState().ToString() + "), nothing saved");
            return;
        }
        // A text still being edited reaches its record.
        if (QWidget* focused = window()->focusWidget()) focused->clearFocus();
    }
    // Written to the headset the window was opened for, or to none. Its leaving or its return still on its
    // way is waited for, the window locked as for its other work: that headset back at once is itself,
    // another one in its place is not. An open question of the window holds it too: its answer may be to
    // write nothing.
    const bool settled = IsSettledSince(saveSawLeave_);
    const bool waited = saveWaitsSince_.has_value();
    const auto now = platform::Now();
    // The deadline is looked at once per pass, so a wait ends on the first pass at or after its
    // start plus kSettleSeconds, not at that exact moment.
    const bool outOfTime = waited && now >= *saveWaitsSince_ + platform::Seconds(kSettleSeconds);
    // Being settled and running out of time both ask for the turn. That is why settled is tested
    // again after the switch: it separates a save that may write from one that has to be dropped.
    switch (TakeTurn(settled || outOfTime)) {
        case Turn::Wait:
            // The start is recorded on the first waiting pass only. Setting it on each retry would
            // push the deadline ahead forever.
            if (!waited) {
                saveWaitsSince_ = now;
                ShowWaiting(true);
            }
            // The retry holds the controller weakly and looks at closing_, so a pending wait
            // neither keeps a closed window alive nor starts a write after the close.
            platform::MainQueue().AsyncAfter(platform::Seconds(kSettleInterval), [weak = WeakSelf()] {
                if (const auto self = weak.lock(); self && !self->closing_) self->SaveOnceSettled();
            });
            return;
        // Nothing has been written at this point, so giving up needs no more than ending the wait
        // and unlocking the window.
        case Turn::GiveUp:
            saveWaitsSince_.reset();
            saveSawLeave_.reset();
            ShowWaiting(false);
            return;
        case Turn::Act:
            break;
    }
    // Cleared before the IsEditing() test further down, which is false as long as saveWaitsSince_
    // is set.
    saveWaitsSince_.reset();
    saveSawLeave_.reset();
    // Not known by then to be the headset the window was opened for: written to none.
    if (!settled || IsHeadsetGone()) {
        if (!settled)
            Logger::Warn("ConfigViewController MainWindow_SaveEvent(): what is at the port of " +
                         headset->Name() + " was not settled within " +
                         std::to_string(static_cast<int>(kSettleSeconds)) + " s, nothing saved");
        HeadsetLeft();
        return;
    }
    if (waited) {
        // The window shows the headset's state again; the write below locks it once more.
        ShowWaiting(false);
        // The headset's state may have changed during the wait, so the editing test of the first
        // pass is made again before anything is collected.
        if (!IsEditing()) return;
    }
    QueuePromptClear();

    if (IsGridVisible(ui_->TalvoButtonsGrid)) {
        const auto selected = std::find_if(talvoButtons_.begin(), talvoButtons_.end(),
                                           [](const TalvoButton* row) { return row->IsSelected(); });
        if (selected != talvoButtons_.end()) {
            const TalvoButton& row = **selected;
            // A selected button that needs a text but has none stops the whole save, device
            // options and combo boxes included. This comes before the state change, so the window
            // stays editable and the user can fill the text in.
            if (row.IsEnabled && row.IsSupportsTextField && (!row.TextField || row.TextField->empty())) {
                Debug("ConfigViewController MainWindow_SaveEvent(): Show TalvoTextFieldRequired messagebox");
                ShowBox(configwindow::TitleText(MessageType::TalvoTextFieldRequired, {row.Name.value_or("")}),
                        std::string(), {MainText(MessageType::Yes)});
                return;
            }
        }
    }

    // The result of an earlier save must not outlive it: windowShouldClose reads this flag to
    // decide whether to tell the user about a partial save.
    partlySaved_ = false;
    // What to write is taken now, before the state change disables the rows.
    SaveWork work = CollectSaveWork();
    // The headset takes the busy state at once, while the locking of the controls is queued. A
    // second click in between is therefore already refused by IsEditing().
    SetDeviceState(GlobalState::DeviceConfigurationReset);
    // The strong reference keeps the controller alive until the writes are done, even if the
    // window closes meanwhile. The work list is moved in, so the background pass reads its own
    // copy and not the rows or combo boxes.
    RunHeadsetWork([self = Self(), work = std::move(work)] { self->WriteDataThread(work); });
}

// Builds the list of settings that differ from the headset, reading rows and widgets and therefore
// bound to the GUI thread. Expects a current headset, which SaveOnceSettled has checked. An empty
// list is a valid result.
ConfigViewController::SaveWork ConfigViewController::CollectSaveWork() {
    gui::AssertGuiThread("ConfigViewController::CollectSaveWork");
    SaveWork work;
    const auto headset = CurrentHeadset();
    auto& ui = *ui_;
    if (IsGridVisible(ui.TalvoButtonsGrid)) {
        const auto selected = std::find_if(talvoButtons_.begin(), talvoButtons_.end(),
                                           [](const TalvoButton* row) { return row->IsSelected(); });
        if (selected != talvoButtons_.end()) {
            const TalvoButton& row = **selected;
            const auto current = headset->CurrentTalvoButton();
            if (!ButtonNeedsWriting(row, current)) {
                // Feeds nothing but a debug line in WriteDataThread; an empty string means there
                // is nothing to log.
                work.alreadyConfigured = current ? current->Name.value_or("") : std::string();
            } else if (!row.IsEnabled) {
                Logger::Warn("ConfigViewController WriteDataThread(): Talvo button " + row.Name.value_or("") +
                             " is not offered for this headset, not written");
            } else {
                work.writes.push_back(
                    {row.Name.value_or(""), row.TextField, "", "", SettingWrite::Kind::TalvoButton});
            }
        }
    }
    if (IsGridVisible(ui.DeviceOptionsGrid)) {
        for (const auto& option : deviceOptions_) {
            for (const SubOptionKind kind : {SubOptionKind::State, SubOptionKind::Value}) {
                const auto chosen = configwindow::ChangedSubOption(*option, kind);
                if (!chosen) continue;
                if (!option->IsEnabled) {
                    Logger::Warn("ConfigViewController WriteDataThread(): device option " +
                                 option->Name.value_or("") + " is not offered for this headset, not written");
                    continue;
                }
                // State and value are separate writes, state first. An option "X" whose state
                // becomes "Y" gives key "X", no text, subKey "Y" and subType "state"; if its value
                // changed too, a second entry follows with subType "value".
                work.writes.push_back({option->Name.value_or(""), std::nullopt, chosen->Name.value_or(""),
                                       kind == SubOptionKind::State ? "state" : "value",
                                       kind == SubOptionKind::State ? SettingWrite::Kind::StateSubOption
                                                                    : SettingWrite::Kind::ValueSubOption});
            }
        }
    }
    // The direction of the switch is part of the key, and the other fields stay empty. If the
    // headset holds No and the user picks Yes, the A2DP box yields "A2DPOn"; if both agree or
    // nothing is selected, no write is added.
    const auto onOff = [&](QComboBox* popUp, UserYesNoChoice onHeadset, const char* on, const char* off,
                           SettingWrite::Kind kind) {
        const int selected = popUp->currentIndex();
        if (selected == -1 || selected == GetIndexFromYesNoChoice(onHeadset)) return;
        work.writes.push_back({GetYesNoChoiceFromIndex(selected) == UserYesNoChoice::Yes ? on : off,
                               std::nullopt, "", "", kind});
    };
    if (IsGridVisible(ui.A2DPGrid))
        onOff(ui.A2DPComboBox, headset->A2DPOption(), "A2DPOn", "A2DPOff", SettingWrite::Kind::A2DP);
    if (IsGridVisible(ui.MultipointGrid))
        onOff(ui.MultipointComboBox, headset->MultipointOption(), "MultipointOn", "MultipointOff",
              SettingWrite::Kind::Multipoint);
    return work;
}

// Applies the collected writes in three groups: button and sub options, then A2DP, then
// multipoint. Afterwards it asks for one reset to cover them all. It touches no widget itself;
// what the window has to show goes through the main queue.
void ConfigViewController::WriteDataThread(const SaveWork& work) {
    TraceScope trace("ConfigViewController", "WriteDataThread");
    const auto headset = CurrentHeadset();
    if (!headset) return;
    // Progress is tied to the phases, not to the number of writes: steps 1 to 9 come before the
    // first group, 10 to 19 after it, 20 to 29 after A2DP, and 30 to 39 only once the reset was
    // accepted.
    for (int step = 1; step <= 9; ++step)
        ProgressStep(step);
    isErrorHappened_.store(false);

    std::vector<SettingWrite> failed;
    bool anyWritten = false;
    // Once the headset left, nothing more goes to whatever is at its port: the rest is not written.
    bool left = false;
    const auto apply = [&](const SettingWrite& write) {
        // Sticky on purpose: a headset that shows up again halfway gets none of the remaining
        // writes. If three writes are due and the headset is found gone at the second, the first
        // counts as written and the other two land in failed.
        left = left || IsHeadsetGone();
        const bool applied =
            !left && headset->ApplyConfiguration(write.key, write.textField, write.subKey, write.subType);
        if (applied) {
            anyWritten = true;
        } else {
            // A failed group was written back as it was: the headset keeps its value of it.
            isErrorHappened_.store(true);
            // Writes that were never sent are recorded like refused ones, so the window later
            // corrects its display for both.
            failed.push_back(write);
        }
        switch (write.kind) {
            case SettingWrite::Kind::TalvoButton:
                if (applied) {
                    Debug(
                        "ConfigViewController WriteDataThread(): ApplyConfiguration for talvoButton "
                        "successful");
                } else {
                    Logger::Warn("ConfigViewController WriteDataThread(): Talvo Button save error");
                }
                break;
            case SettingWrite::Kind::StateSubOption:
                if (applied) {
                    Debug(
                        "ConfigViewController WriteDataThread(): ApplyConfiguration for device sub option "
                        "successful");
                } else {
                    Logger::Warn("ConfigViewController WriteDataThread(): Device sub option save error");
                }
                break;
            case SettingWrite::Kind::ValueSubOption:
                if (applied) {
                    Debug("ApplyConfiguration for device sub option successful");
                } else {
                    Logger::Warn("Device sub option save error");
                }
                break;
            case SettingWrite::Kind::A2DP:
            case SettingWrite::Kind::Multipoint:
                Debug("ConfigViewController WriteDataThread(): ApplyConfiguration for " + write.key +
                      (applied ? " successful" : " failed"));
                break;
        }
    };
    // Writes go out in the order they have in work.writes. The list of kinds is a filter, and the
    // order within it has no effect.
    const auto applyAll = [&](std::initializer_list<SettingWrite::Kind> kinds) {
        for (const SettingWrite& write : work.writes)
            if (std::find(kinds.begin(), kinds.end(), write.kind) != kinds.end()) apply(write);
    };

    if (!work.alreadyConfigured.empty())
        Debug("ConfigViewController WriteDataThread(): Talvo button " + work.alreadyConfigured +
              " already configured");
    applyAll({SettingWrite::Kind::TalvoButton, SettingWrite::Kind::StateSubOption,
              SettingWrite::Kind::ValueSubOption});
    for (int step = 10; step <= 19; ++step)
        ProgressStep(step);
    applyAll({SettingWrite::Kind::A2DP});
    for (int step = 20; step <= 29; ++step)
        ProgressStep(step);
    applyAll({SettingWrite::Kind::Multipoint});

    // The reset makes the headset take the new settings; a group that failed was written back as it
    // was, so the headset comes back with whole settings only.
    bool reset = false;
    // Asked again because the headset can leave after the last write, and because with an empty
    // work list apply never ran and left was never updated. A headset that is still there is reset
    // even if no write succeeded.
    if (left || IsHeadsetGone()) {
        Logger::Warn(
            "ConfigViewController WriteDataThread(): the headset left, nothing more is written to it");
    } else {
        Debug("ConfigViewController WriteDataThread(): Call ResetDevice()");
        reset = headset->ResetDevice();
    }
    // The state stays DeviceConfigurationReset on this path, so the window remains locked while
    // AwaitReturn takes over with the list of failed writes.
    if (reset) {
        platform::MainQueue().Async([weak = WeakSelf(), failed] {
            if (auto self = weak.lock()) self->AwaitReturn(Awaiting::Save, failed);
        });
        for (int step = 30; step <= 39; ++step)
            ProgressStep(step);
        return;
    }
    platform::SleepFor(platform::Seconds(10 * MIN_SLEEP_INTERVAL));
    // Must come before the call queued below. The main queue then unlocks the rows first, and
    // SaveEndedWithoutReset finds the headset in the editing state that RefreshSaveAndDefault
    // requires.
    SetDeviceState(GlobalState::DeviceConfiguration);
    platform::MainQueue().Async([weak = WeakSelf(), failed, anyWritten] {
        if (auto self = weak.lock()) self->SaveEndedWithoutReset(failed, anyWritten);
    });
}

void ConfigViewController::SaveEndedWithoutReset(const std::vector<SettingWrite>& failed, bool anyWritten) {
    gui::AssertGuiThread("ConfigViewController::SaveEndedWithoutReset");
    // True only for a mixed result: two of three written sets it, none or all three written do
    // not. With the window still open the flag stays set, so that a later forced close can tell
    // the user.
    partlySaved_ = anyWritten && !failed.empty();
    if (closing_ || !IsWindowLoaded()) {
        // The window went while the save ran (the headset was unplugged, or the user closed it): the
        // user still learns that the settings are not all on the headset.
        if (partlySaved_) {
            TellPartlySaved();
        } else if (!anyWritten) {
            GlobalInfo::SharedInstance().ShowToolTipMessage(MainText(MessageType::DeviceConfigurationFailed));
        }
        return;
    }
    // The failed choices are put back before Save is refreshed, so the button is judged by what
    // the window shows afterwards. Settings that were written keep the user's choice.
    ShowHeadsetValuesFor(failed);
    SetPromptMessage(MainText(MessageType::DeviceConfigurationFailed));
    RefreshSaveAndDefault();
}

void ConfigViewController::TellPartlySaved() {
    // Cleared as the message goes out, so that a close that follows does not tell the user the
    // same thing again.
    partlySaved_ = false;
    const auto headset = CurrentHeadset();
    GlobalInfo::SharedInstance().ShowToolTipMessage(Message::Format(
        WindowText("SaveCutShort", QString()).toStdString(), {headset ? headset->Name() : std::string()}));
}

// Replaces the user's choice by the headset's present value, for the failed settings only. Without
// a headset there is nothing to read back, and the window is left as it is.
void ConfigViewController::ShowHeadsetValuesFor(const std::vector<SettingWrite>& failed) {
    gui::AssertGuiThread("ConfigViewController::ShowHeadsetValuesFor");
    const auto headset = CurrentHeadset();
    if (!headset) return;
    auto& ui = *ui_;
    for (const SettingWrite& write : failed) {
        switch (write.kind) {
            case SettingWrite::Kind::TalvoButton: {
                const auto current = headset->CurrentTalvoButton();
                const auto row =
                    std::find_if(talvoButtons_.begin(), talvoButtons_.end(), [&](const TalvoButton* each) {
                        // Without a current button on the headset no row matches, and the
                        // selection is cleared below. A match therefore implies that current is
                        // set, which the text field copy relies on.
                        return current && each->TalvoButtonId == current->TalvoButtonId;
                    });
                if (row != talvoButtons_.end()) {
                    if ((*row)->IsSupportsTextField) (*row)->TextField = current->TextField;
                    SelectTalvoButton(*row);
                } else {
                    SelectTalvoButton(nullptr);
                }
                break;
            }
            case SettingWrite::Kind::StateSubOption:
            case SettingWrite::Kind::ValueSubOption: {
                const SubOptionKind kind = write.kind == SettingWrite::Kind::StateSubOption
                                               ? SubOptionKind::State
                                               : SubOptionKind::Value;
                for (const auto& option : deviceOptions_) {
                    // A write carries the option's name and no pointer to its row, so the row is
                    // looked up by name. The loop does not stop at the first match: rows sharing a
                    // name are all corrected.
                    if (option->Name.value_or("") != write.key) continue;
                    const auto& onHeadset = configwindow::OnHeadset(*option, kind);
                    // Index -1 stands for no choice, used here when the headset holds no value of
                    // this kind.
                    const std::int64_t index =
                        onHeadset ? configwindow::IndexOf(*option, kind, onHeadset->Name) : -1;
                    (kind == SubOptionKind::State ? option->StateSubOptionSelectedIndex
                                                  : option->ValueSubOptionSelectedIndex) = index;
                }
                break;
            }
            case SettingWrite::Kind::A2DP:
                ui.A2DPComboBox->setCurrentIndex(
                    static_cast<int>(GetIndexFromYesNoChoice(headset->A2DPOption())));
                break;
            case SettingWrite::Kind::Multipoint:
                ui.MultipointComboBox->setCurrentIndex(
                    static_cast<int>(GetIndexFromYesNoChoice(headset->MultipointOption())));
                break;
        }
    }
    // The refresh tick reloads the tables once per tick while this counter is above zero, so
    // refilling it makes the restored values appear over the next ticks as well as through the
    // queued reload.
    initializeCounter_ = INITIALIZE_COUNTER_MAX;
    QueueReload();
}
