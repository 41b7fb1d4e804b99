// ConfigViewController: the headset's button choice, device options, A2DP and multipoint in the
// window, the user's edits of them and the sub-options' user prompts.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>

#include <algorithm>

#include "device/DeviceInfoData.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/Adk.h"
#include "model/DeviceOption.h"
#include "model/DeviceSubOption.h"
#include "model/TalvoButton.h"
#include "platform/system/Beep.h"
#include "ui/config/ConfigViewController.h"
#include "ui/config/ConfigWindowSupport.h"
#include "ui/config/DeviceOptionsTableModel.h"
#include "ui/config/OnlyIntegerValueFormatter.h"
#include "ui/config/TalvoButtonsTableModel.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_ConfigureWindow.h"

using configwindow::ButtonNeedsWriting;
using configwindow::Debug;
using configwindow::MainText;
using configwindow::SubOptionKind;
using configwindow::WindowText;

namespace {

// Compares code units with ASCII 0 to 9 on purpose: QChar::isDigit would also accept the decimal
// digits of other scripts, which a numbers-only field must not keep.
bool IsDecimalDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

}  // namespace

// Fills the window from the headset its entry holds now: first the button choice, then the option
// rows, then the pop-ups and command buttons, with one table reload queued at the end. Picks the
// user has not saved are overwritten, so a caller that wants to keep them has to collect them
// first, as KeepPicksForReturnedHeadset does. Without a headset it returns before touching
// anything, and the window goes on showing the earlier values.
void ConfigViewController::SetDevice() {
    gui::AssertGuiThread("ConfigViewController::SetDevice");
    TraceScope trace("ConfigViewController", "SetDevice");
    const auto headset = CurrentHeadset();
    if (!headset) {
        Logger::Warn("ConfigViewController SetDevice(): currentDevice is null");
        return;
    }
    auto& ui = *ui_;
    // This and the weak handle below name the same headset. This one is for the main thread and
    // needs no lock; other threads read the weak one under deviceMutex_. Set one without the other
    // only with care: KeepPicksForReturnedHeadset does so to hold back a waiting command.
    shownHeadset_ = headset;
    {
        std::lock_guard guard(deviceMutex_);
        shownForWork_ = headset;
    }
    if (Logger::IsEnabled(LogLevels::Debug)) {
        Debug("ConfigViewController SetDevice(): currentDevice = " + headset->Name() +
              ", location = " + std::to_string(headset->LocationId().value_or(0)));
        Debug("ConfigViewController SetDevice(): currentDevice.Mode = " + headset->Mode().ToString());
    }

    // The button choice the headset has.
    if (const auto current = headset->CurrentTalvoButton()) {
        // Matched by id, not by pointer: the rows are the window's own copies, so the headset's
        // record is not one of them.
        const auto found = std::find_if(
            talvoButtons_.begin(), talvoButtons_.end(),
            [&](const TalvoButton* row) { return row->TalvoButtonId == current->TalvoButtonId; });
        if (found != talvoButtons_.end()) {
            SelectTalvoButton(*found);
        } else {
            Logger::Warn("ConfigViewController SetDevice(): Talvo button is null");
            SelectTalvoButton(nullptr);
        }
    } else {
        SelectTalvoButton(nullptr);
        Logger::Warn("ConfigViewController SetDevice(): CurrentTalvoButton is null");
    }

    // Its device options: the headset's own records become the rows.
    auto options = headset->DeviceOptions();
    if (options.empty()) {
        Debug("ConfigViewController SetDevice(): Device Options list is empty");
        // Hiding the grid also switches off the option logic elsewhere: the change test and the
        // user prompts return early when the grid is not visible.
        ui.DeviceOptionsGrid->setHidden(true);
        deviceOptions_.clear();
        deviceOptionsModel_->SetRows({});
    } else {
        const auto adk = headset->CurrentADK();
        for (const auto& option : options) {
            // Null entries are only skipped here; they are erased after the loop, before the list
            // becomes the rows.
            if (!option) continue;
            option->NameLocalized = GetLocalizedDeviceOptionName(option.get());
            option->DescriptionLocalized = GetLocalizedDeviceOptionDescription(option.get());
            // A sub-option the ADK has no rules for cannot be written: the whole option is disabled.
            for (const auto& [kind, type] :
                 {std::pair{SubOptionKind::State, "state"}, std::pair{SubOptionKind::Value, "value"}}) {
                const auto list = configwindow::SubOptions(*option, kind);
                if (!list) continue;
                for (const auto& sub : *list) {
                    // Without an ADK, or for a null sub-option, this is false as well, so an
                    // option with at least one sub-option ends up disabled. One sub-option without
                    // a rule is enough. The loop only ever lowers IsEnabled; an option already
                    // disabled stays so.
                    const bool ruled =
                        adk && sub && adk->IsConfigurationsContainKey(option->Name, sub->Name, type);
                    if (!ruled) option->IsEnabled = false;
                }
            }
        }
        // The rows must hold no null entry: the loops over deviceOptions_ here and in the other
        // methods dereference each one unchecked.
        options.erase(std::remove(options.begin(), options.end(), nullptr), options.end());
        ui.DeviceOptionsGrid->setHidden(false);
        deviceOptions_ = options;
        // The map is keyed by the address of the row records. With new rows in place, the
        // remembered IsEnabled values belong to records the window no longer shows, so they must
        // not be put back later.
        lockedOptions_.clear();
        deviceOptionsModel_->SetRows(deviceOptions_);
        // Without a value sub-option in any row the descriptions follow the state pop-ups.
        ui.DeviceOptionsTableView->setColumnHidden(
            DeviceOptionsTableModel::ValueColumn,
            std::all_of(deviceOptions_.begin(), deviceOptions_.end(),
                        [](const auto& option) { return option->IsValueSubOptionsComboBoxHidden(); }));
        Debug("ConfigViewController SetDevice(): Device Options list:");
        for (const auto& option : deviceOptions_)
            Debug("ConfigViewController SetDevice(): item: " + option->Name.value_or(""));
    }
    initializeCounter_ = INITIALIZE_COUNTER_MAX;

    // A value that matches neither rule is shown as such ("Other"), not as the pop-up's first item: Save
    // then writes it only when the user picks On or Off.
    if (IsGridVisible(ui.A2DPGrid))
        ui.A2DPComboBox->setCurrentIndex(static_cast<int>(GetIndexFromYesNoChoice(headset->A2DPOption())));
    if (IsGridVisible(ui.MultipointGrid))
        ui.MultipointComboBox->setCurrentIndex(
            static_cast<int>(GetIndexFromYesNoChoice(headset->MultipointOption())));
    if (IsGridVisible(ui.ClearPairingMemoryGrid)) ui.ClearPairingMemoryButton->setEnabled(true);
    if (IsGridVisible(ui.RestoreGrid)) ui.RestoreButton->setEnabled(IsRestoreAvailable(CurrentDevice()));
    QueueReload();
}

// Works in three steps whose order matters: collect what differs from the headset as it was, let
// SetDevice load the returned headset, then put the picks back. SetDevice replaces shownHeadset_,
// the option rows, the button selection and the pop-up values, so nothing could be told apart as a
// pick after it.
void ConfigViewController::KeepPicksForReturnedHeadset() {
    gui::AssertGuiThread("ConfigViewController::KeepPicksForReturnedHeadset");
    TraceScope trace("ConfigViewController", "KeepPicksForReturnedHeadset");
    auto& ui = *ui_;
    // This copy keeps the earlier headset record alive once SetDevice has pointed shownHeadset_ at
    // the new one; it is still needed below for shownForWork_.
    const auto before = shownHeadset_;
    // The picks: what the window shows otherwise than the headset had it before it left.
    TalvoButton* pickedButton = nullptr;
    if (before && IsGridVisible(ui.TalvoButtonsGrid)) {
        // A selected row counts as a pick only if it would need writing to the headset as it was.
        // The pointer stays usable after SetDevice, which reselects among the button rows but does
        // not replace them.
        for (TalvoButton* row : talvoButtons_)
            if (row->IsSelected() && ButtonNeedsWriting(*row, before->CurrentTalvoButton()))
                pickedButton = row;
    }
    struct PickedSubOption {
        // Option id and sub-option name are kept instead of a row pointer and an index, because
        // the rows become the returned headset's own records, where the same name may sit at
        // another index.
        std::int64_t option;
        SubOptionKind kind;
        std::optional<std::string> name;
    };
    std::vector<PickedSubOption> pickedSubOptions;
    for (const auto& option : deviceOptions_)
        for (const SubOptionKind kind : {SubOptionKind::State, SubOptionKind::Value})
            if (const auto chosen = configwindow::ChangedSubOption(*option, kind))
                pickedSubOptions.push_back({option->DeviceOptionId, kind, chosen->Name});
    // Gives the index to put back, or -1 for no pick. If the headset had index 1 and the pop-up
    // shows 0, the result is 0; if it shows 1, or no item, the result is -1. A headset value of
    // Undefined maps to -1, so any item shown then counts as a pick.
    const auto picked = [](const QComboBox* popUp, UserYesNoChoice had) {
        const int index = popUp->currentIndex();
        return index != -1 && index != GetIndexFromYesNoChoice(had) ? index : -1;
    };
    const int a2dp = before ? picked(ui.A2DPComboBox, before->A2DPOption()) : -1;
    const int multipoint = before ? picked(ui.MultipointComboBox, before->MultipointOption()) : -1;

    // The headset's values as it came back, its option records the rows, then the picks on them.
    SetDevice();
    // It is taken back once the picks are on it again: a Save that waits for it writes them.
    {
        std::lock_guard guard(deviceMutex_);
        shownForWork_ = before;
    }
    // After the exclusivity of the row the headset's choice selected, which is queued.
    if (pickedButton != nullptr)
        platform::MainQueue().Async([weak = WeakSelf(), pickedButton] {
            if (const auto self = weak.lock(); self && !self->closing_) self->SelectTalvoButton(pickedButton);
        });
    // Posted after the button pick, so it runs after it on the main queue. By then the sub-option
    // and pop-up picks below are set too, since this call holds the main thread until they are.
    // Only then does shownForWork_ name the returned headset.
    platform::MainQueue().Async([weak = WeakSelf(), returned = shownHeadset_] {
        if (const auto self = weak.lock()) {
            std::lock_guard guard(self->deviceMutex_);
            self->shownForWork_ = returned;
        }
    });
    for (const auto& pick : pickedSubOptions) {
        for (const auto& option : deviceOptions_) {
            if (option->DeviceOptionId != pick.option) continue;
            const std::int64_t index = configwindow::IndexOf(*option, pick.kind, pick.name);
            // The returned headset may not offer the picked sub-option; its own value then stays
            // selected.
            if (index == -1) continue;
            (pick.kind == SubOptionKind::State ? option->StateSubOptionSelectedIndex
                                               : option->ValueSubOptionSelectedIndex) = index;
        }
    }
    // The -1 test matters here: setting index -1 would blank the pop-up that SetDevice has just
    // filled.
    if (a2dp != -1) ui.A2DPComboBox->setCurrentIndex(a2dp);
    if (multipoint != -1) ui.MultipointComboBox->setCurrentIndex(multipoint);
    // A command that waits for it keeps the window locked: the new values' controls too.
    if (const auto headset = CurrentHeadset(); waitShown_ && headset)
        ApplyDeviceState(headset->CurrentState());
    QueueReload();
    // The sub-option picks were written straight into the records, so Save and Default are brought
    // up to date explicitly.
    RefreshSaveAndDefault();
}

// Rows are compared by id, so any record carrying the id will do, the headset's own included.
// Every row is cleared on the way, which leaves none selected when the id matches no row or the
// argument is null.
void ConfigViewController::SelectTalvoButton(const TalvoButton* button) {
    if (button != nullptr) {
        const std::int64_t id = button->TalvoButtonId;
        for (TalvoButton* row : talvoButtons_) {
            row->SetIsSelected(false);
            row->IsTextFieldEnabled = false;
            if (row->TalvoButtonId == id) {
                row->SetIsSelected(true);
                // A disabled row can still be selected, since it may be what the headset holds,
                // but its text stays closed to editing.
                if (row->IsEnabled) row->IsTextFieldEnabled = true;
            }
        }
    } else {
        for (TalvoButton* row : talvoButtons_) {
            row->SetIsSelected(false);
            row->IsTextFieldEnabled = false;
        }
        Logger::Warn("ConfigViewController SelectTalvoButton(): Talvo button is null");
    }
    QueueReload();
}

// Only selects the clicked row. Clearing the others is left to RadioIsSelected_Checked, which runs
// later from the main queue.
void ConfigViewController::TalvoButtonChosen(int row) {
    gui::AssertGuiThread("ConfigViewController::TalvoButtonChosen");
    TalvoButton* chosen = talvoButtonsModel_->Row(row);
    if (chosen == nullptr) return;
    // The record tells the window whose row it is: this one.
    chosen->SetIsSelected(true);
}

void ConfigViewController::RadioIsSelected_Checked(std::int64_t talvoButtonId) {
    platform::MainQueue().Async([weak = WeakSelf(), talvoButtonId] {
        const auto self = weak.lock();
        if (!self || self->closing_) return;
        for (TalvoButton* row : self->talvoButtons_) {
            // This only deselects; it relies on the row of talvoButtonId having been selected
            // before the block was queued. It is also why a pick made while such a block is
            // pending gets cleared, and why KeepPicksForReturnedHeadset queues its pick behind it.
            if (row->TalvoButtonId != talvoButtonId) row->SetIsSelected(false);
            // Recomputed for each row, so the text field open before closes as the newly selected
            // one opens.
            row->IsTextFieldEnabled = row->IsSelected() && row->IsEnabled;
        }
        self->initializeCounter_ = INITIALIZE_COUNTER_MAX;
        self->RefreshSaveAndDefault();
        self->QueuePromptClear();
        self->QueueReload();
    });
}

void ConfigViewController::SubOptionPicked(int row, int column, int index) {
    gui::AssertGuiThread("ConfigViewController::SubOptionPicked");
    const auto option = deviceOptionsModel_->Row(row);
    if (!option) return;
    // The refresh tick notices the new choice, enables Save and shows its prompt.
    if (column == DeviceOptionsTableModel::StateColumn) option->StateSubOptionSelectedIndex = index;
    if (column == DeviceOptionsTableModel::ValueColumn) option->ValueSubOptionSelectedIndex = index;
}

// QComboBox takes -1 as no current item, so Undefined shows an empty pop-up instead of one of the
// two choices.
std::int64_t ConfigViewController::GetIndexFromYesNoChoice(UserYesNoChoice choice) {
    return choice == UserYesNoChoice::Undefined ? -1 : choice.rawValue();
}

// An index that matches no choice comes back as Undefined, not as an error.
UserYesNoChoice ConfigViewController::GetYesNoChoiceFromIndex(std::int64_t index) {
    return UserYesNoChoice::FromRawValue(index).value_or(UserYesNoChoice::Undefined);
}

void ConfigViewController::A2DPComboBox_SelectionChanged() { ComboBox_SelectionChanged(); }

void ConfigViewController::MultipointComboBox_SelectionChanged() { ComboBox_SelectionChanged(); }

// Stores nothing: the pop-up itself holds the choice until it is read from there, so only the
// buttons and the prompt line need to follow.
void ConfigViewController::ComboBox_SelectionChanged() {
    RefreshSaveAndDefault();
    QueuePromptClear();
}

// Stops at the first sub-option that differs. A hidden grid counts as unchanged whatever its
// records say.
bool ConfigViewController::IsDeviceOptionsStateValueComboBoxSelectionChange() {
    gui::AssertGuiThread("ConfigViewController::IsDeviceOptionsStateValueComboBoxSelectionChange");
    if (!IsGridVisible(ui_->DeviceOptionsGrid) || deviceOptions_.empty()) return false;
    for (const auto& option : deviceOptions_) {
        for (const SubOptionKind kind : {SubOptionKind::State, SubOptionKind::Value})
            if (configwindow::ChangedSubOption(*option, kind)) return true;
    }
    return false;
}

// Shows the prompt of each changed sub-option once, remembered by option id and sub-option name,
// with states and values kept apart. Since ids and names are the key, replacing the rows does not
// bring a prompt back. For example, picking On in option 7 shows its box and records On; the next
// call finds the name and skips it, while a later Off shows a prompt of its own.
void ConfigViewController::ShowStateValueUserPrompt() {
    gui::AssertGuiThread("ConfigViewController::ShowStateValueUserPrompt");
    // The lock is recursive: a call that arrives on this same thread while a box is open can enter
    // again instead of blocking itself.
    synced(LockObj, [this] {
        if (!IsGridVisible(ui_->DeviceOptionsGrid) || deviceOptions_.empty()) return;
        // The rows may be replaced while a box waits for its answer.
        const auto options = deviceOptions_;
        for (const auto& option : options) {
            for (const SubOptionKind kind : {SubOptionKind::State, SubOptionKind::Value}) {
                const auto chosen = configwindow::ChangedSubOption(*option, kind);
                if (!chosen || !chosen->UserPrompt || chosen->UserPrompt->empty()) continue;
                auto& shown = kind == SubOptionKind::State ? StatesUserPrompts_ : ValuesUserPrompts_;
                auto& names = shown[option->DeviceOptionId];
                const std::string name = chosen->Name.value_or("");
                if (std::find(names.begin(), names.end(), name) != names.end()) continue;
                // Recorded before the box opens, so that a call coming in while it waits for its
                // answer does not open the same box twice.
                names.push_back(name);
                ShowBox(option->Name.value_or(""), *chosen->UserPrompt, {MainText(MessageType::Yes)});
            }
        }
    });
}

// Filters the text of the selected row, stores it in the row's record, then refreshes the buttons
// and the prompt line. With a null field, or one that belongs to no row, only the refresh happens.
// Text in a row that is not selected is neither filtered nor stored.
void ConfigViewController::controlTextDidChanged(QLineEdit* field) {
    gui::AssertGuiThread("ConfigViewController::controlTextDidChanged");
    // The field the user is typing into: a numbers-only row keeps its digits, at most as many as the
    // field holds, and the caret stays after what was typed.
    if (field != nullptr) {
        TalvoButton* row = nullptr;
        // The record is found through the table: the field is compared by address with the widget
        // shown in each row's text column.
        for (int i = 0; i < talvoButtonsModel_->rowCount(); ++i) {
            if (ui_->TalvoButtonsTableView->indexWidget(
                    talvoButtonsModel_->index(i, TalvoButtonsTableModel::TextColumn)) == field) {
                row = talvoButtonsModel_->Row(i);
                break;
            }
        }
        if (row != nullptr && row->IsSelected()) {
            if (!row->IsOnlyNumbersTextField) {
                // A free text keeps what the headset can hold, before anything is written.
                QString text = field->text();
                int caret = field->cursorPosition();
                if (KeepHoldableText(text, caret)) {
                    // setText emits textChanged, which must not report this correction as another
                    // edit.
                    const QSignalBlocker quiet(field);
                    field->setText(text);
                    // Has to follow setText, which moves the caret to the end.
                    field->setCursorPosition(caret);
                    platform::system::Beep();
                    SetPromptMessage(Message::Format(WindowText("TextFieldRefused", QString()).toStdString(),
                                                     {std::to_string(PSKeyText::kMaxTextFieldCharacters)}));
                }
            } else {
                const QString text = field->text();
                const int caret = std::clamp(field->cursorPosition(), 0, static_cast<int>(text.size()));
                QString digits;
                // Counts the kept digits left of the caret, so the caret can stay at the same
                // place once other characters are gone: for 12a3 with the caret after the a,
                // digits becomes 123 and this becomes 2.
                int caretDigits = 0;
                for (int i = 0; i < text.size(); ++i) {
                    if (!IsDecimalDigit(text[i])) continue;
                    digits.push_back(text[i]);
                    if (i < caret) ++caretDigits;
                }
                const int excess = static_cast<int>(digits.size()) - OnlyIntegerValueFormatter::kMaxDigits;
                if (excess > 0) {
                    // What was just typed or pasted sits before the caret: that is what goes.
                    const int removed = std::min(excess, caretDigits);
                    // With an assumed limit of 5, 1234567 with the caret after the 4 has an excess
                    // of 2: positions 2 and 3 go, leaving 12567 and the caret after the 2.
                    digits.remove(caretDigits - removed, removed);
                    caretDigits -= removed;
                    // Does something only when fewer digits stood before the caret than had to go;
                    // the rest is then cut from the end.
                    digits.truncate(OnlyIntegerValueFormatter::kMaxDigits);
                }
                // A text that needed no correction is left alone, since setText would also clear
                // the field's undo history.
                if (digits != text) {
                    const QSignalBlocker quiet(field);
                    field->setText(digits);
                    field->setCursorPosition(std::min(caretDigits, static_cast<int>(digits.size())));
                }
            }
            // Read back from the field after the filtering, so the record holds the corrected text
            // and not what was typed.
            row->TextField = field->text().toStdString();
        }
    }
    RefreshSaveAndDefault();
    QueuePromptClear();
}

// Drops the characters the headset cannot hold, then shortens the rest to the limit, and moves the
// caret along. Both the test and the limit work on UTF-16 units, so a character made of a
// surrogate pair is judged as two. On false the text is untouched, though the caret may have been
// clamped into it.
bool ConfigViewController::KeepHoldableText(QString& text, int& caret) {
    caret = std::clamp(caret, 0, static_cast<int>(text.size()));
    QString kept;
    int caretKept = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (!PSKeyText::IsHoldableTextCharacter(text[i].unicode())) continue;
        kept.push_back(text[i]);
        if (i < caret) ++caretKept;
    }
    const int excess = static_cast<int>(kept.size()) - static_cast<int>(PSKeyText::kMaxTextFieldCharacters);
    if (excess > 0) {
        // What was just typed or pasted sits before the caret: that is what goes.
        const int removed = std::min(excess, caretKept);
        // With an assumed limit of 10, pasting XYZ after abc in abcdefgh gives 11 characters with
        // the caret at 6. The excess is 1, so the Z at position 5 goes: abcXYdefgh, caret at 5.
        // The text that was there before the paste survives.
        kept.remove(caretKept - removed, removed);
        caretKept -= removed;
        kept.truncate(static_cast<int>(PSKeyText::kMaxTextFieldCharacters));
    }
    // Equal means nothing was refused, so the caller neither beeps nor rewrites the field.
    if (kept == text) return false;
    text = kept;
    caret = std::min(caretKept, static_cast<int>(kept.size()));
    return true;
}

// Digits only: a plus sign, a space or a hyphen makes it false. An empty text gives true, as
// all_of does on an empty range, so a caller that needs a number must test for emptiness itself.
bool ConfigViewController::IsPhoneNumber(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void ConfigViewController::ReloadTablesData() { QueueReload(); }

void ConfigViewController::MainViewScrolled() { QueueReload(); }

// The reload is posted, not run at once, so it shows the records as they stand after the calling
// method has finished its changes. Callers may therefore queue it before their last edit. Each
// call posts its own reload.
void ConfigViewController::QueueReload() {
    platform::MainQueue().Async([weak = WeakSelf()] {
        if (auto self = weak.lock()) self->ReloadTablesNow();
    });
}

void ConfigViewController::ReloadTablesNow() {
    gui::AssertGuiThread("ConfigViewController::ReloadTablesNow");
    // A posted reload may run at a time when the window is not loaded; the models are used only
    // past this test.
    if (!IsWindowLoaded()) return;
    deviceOptionsModel_->Reload();
    talvoButtonsModel_->Reload();
}

// Posted, so the prompt is cleared after the edit handler that asked for it has returned. The weak
// reference lets the window go away in the meantime.
void ConfigViewController::QueuePromptClear() {
    platform::MainQueue().Async([weak = WeakSelf()] {
        if (auto self = weak.lock()) self->SetPromptMessage(std::string());
    });
}
