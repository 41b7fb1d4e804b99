// The configuration window on the headset test world: what it shows of the headset, the user's
// edits, Default, the prompt line and closing.
#include <QSignalSpy>
#include <QTest>

#include <thread>

#include "foundation/Message.h"
#include "model/Adk.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/DeviceSubOption.h"
#include "model/TalvoButton.h"
#include "model/TalvoButtonCustomData.h"
#include "tests/ui/ConfigWindowTest.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Everything is read after Open, which offers the device's options, shows the form and runs the
// queued work. The same values are checked in the window's records and in its widgets, so a record
// that never reached its control shows up too.
TEST_F(ConfigWindowTest, OpensWithTheGroupsTheHeadsetsSettingsOfferAndItsValues) {
    Make();
    Open();
    auto& ui = Ui();
    EXPECT_EQ(ConfigViewController::Instance(), window_);
    EXPECT_TRUE(ConfigViewController::isFormOpened());
    EXPECT_TRUE(window_->IsWindowVisible());
    EXPECT_EQ(Device()->CurrentState(), GlobalState::DeviceConfiguration);

    // The fixture's settings: both button choices, the voice-prompt option, A2DP, multipoint and the
    // pairing memory; no backup and restore.
    ASSERT_EQ(window_->TalvoButtons().size(), 2u);
    EXPECT_FALSE(ui.TalvoButtonsGrid->isHidden());
    EXPECT_FALSE(ui.DeviceOptionsGrid->isHidden());
    EXPECT_FALSE(ui.A2DPGrid->isHidden());
    EXPECT_FALSE(ui.MultipointGrid->isHidden());
    EXPECT_FALSE(ui.SeparatorGrid->isHidden());
    EXPECT_FALSE(ui.ClearPairingMemoryGrid->isHidden());
    EXPECT_TRUE(ui.RestoreGrid->isHidden());
    // A hidden group also gives up its height: the constraint goes to 0, so the group adds nothing
    // to the content height checked at the end.
    EXPECT_EQ(window_->RestoreGridHeight.constant(), 0);
    EXPECT_EQ(ui.A2DPOptionDescription->text().toStdString(), MainOf(MessageType::A2DPOptionDescription))
        << "the settings have no text of their own";

    // The headset's values: button "Redial", voice prompts "On", A2DP off, multipoint on.
    const int redial = RowOf("Redial");
    const int mute = RowOf("Mute");
    // RowOf gives -1 for a name it does not find, so the test stops here before either value is
    // used as an index.
    ASSERT_GE(redial, 0);
    ASSERT_GE(mute, 0);
    EXPECT_TRUE(window_->TalvoButtons()[redial]->IsSelected());
    EXPECT_FALSE(window_->TalvoButtons()[mute]->IsSelected());
    ASSERT_NE(Choice(redial), nullptr);
    EXPECT_TRUE(Choice(redial)->isChecked());
    EXPECT_FALSE(Choice(mute)->isChecked());
    EXPECT_EQ(Choice(redial)->text(), "Redial");
    ASSERT_EQ(window_->DeviceOptions().size(), 1u);
    ASSERT_NE(StatePopUp(0), nullptr);
    EXPECT_EQ(StatePopUp(0)->currentText(), "On");
    // Controls a row has no use for stay hidden once the table has laid its rows out: the fixture's
    // choices take no text, its option has no value sub-options.
    QTest::qWait(0);
    EXPECT_TRUE(window_->TalvoButtonsTableView()->isVisible());
    EXPECT_FALSE(ChoiceText(redial)->isVisible());
    EXPECT_FALSE(ChoiceText(mute)->isVisible());
    EXPECT_TRUE(StatePopUp(0)->isVisible());
    EXPECT_FALSE(ValuePopUp(0)->isVisible());
    // Index 0 is on and 1 is off in both pop-ups, so A2DP off reads 1 and multipoint on reads 0.
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 1);
    EXPECT_EQ(ui.MultipointComboBox->currentIndex(), 0);

    // Save is off because nothing in the window differs from the headset yet, while Default is on
    // because the headset's values are not the defaults.
    EXPECT_FALSE(ui.SaveButton->isEnabled());
    EXPECT_TRUE(ui.DefaultButton->isEnabled());
    EXPECT_TRUE(ui.CloseButton->isEnabled());
    EXPECT_TRUE(ui.ClearPairingMemoryButton->isEnabled());
    EXPECT_TRUE(ui.ConfigProgressIndicator->isHidden());
    EXPECT_TRUE(window_->IsRefreshDataTimerRunning());

    // Sized to its content: 680 wide, the rows' heights, the prompt and button rows below.
    EXPECT_EQ(window_->TalvoButtonsGridHeight.constant(), 2 * 30);
    // Each row is 30 high: the two button choices make 60, the single option 30.
    EXPECT_EQ(window_->DeviceOptionsGridHeight.constant(), 30);
    EXPECT_EQ(window_->window()->width(), ConfigViewController::kWindowWidth);
    const double content = window_->MainScrollViewViewHeight.constant();
    // The sums hold while the content is lower than 338. Content of 300, for example, gives a
    // scroll view of 302 and a window of 300 + 2 + 30 + 48 + 20 = 400. For higher content nothing
    // is checked here.
    if (content < 338) {
        EXPECT_EQ(window_->MainScrollViewHeight.constant(), content + 2);
        EXPECT_EQ(window_->window()->height(), static_cast<int>(content) + 2 + 30 + 48 + 20);
    }
}

TEST_F(ConfigWindowTest, GroupsWithoutTheirRulesAreCollapsed) {
    Make();
    // An ADK that has "A2DPOn" but not "A2DPOff", and no rules for "Mute".
    const auto adk = Device()->CurrentADK();
    ASSERT_NE(adk, nullptr);
    auto containers = adk->Configurations();
    ASSERT_TRUE(containers);
    // Two kinds of container go: those whose type is A2DPOff, and those that name "Mute". The
    // A2DPOn container stays, so the A2DP group is left with half of its pair, and that alone has
    // to collapse it.
    std::erase_if(*containers, [](const auto& container) {
        return container->Type == ConfigurationType(ConfigurationType::A2DPOff).rawValue() ||
               container->TalvoButtonName == std::optional<std::string>("Mute");
    });
    // The string is taken before SetConfigurations replaces the rules and is put back right after
    // Open. The trimmed rules have to be in place before the window is built, because the window
    // decides then which groups and choices to offer.
    const auto kept = adk->ConfigurationsString;
    adk->SetConfigurations(containers);
    Open();
    adk->ConfigurationsString = kept;

    EXPECT_TRUE(Ui().A2DPGrid->isHidden());
    EXPECT_EQ(window_->A2DPGridHeight.constant(), 0);
    EXPECT_FALSE(Ui().SeparatorGrid->isHidden()) << "multipoint is still there";
    // A choice without rules is treated differently from a group without them: its row stays,
    // disabled, in the record and in the radio button, where the A2DP group disappears altogether.
    const int mute = RowOf("Mute");
    ASSERT_GE(mute, 0) << "the choice stays in the table";
    EXPECT_FALSE(window_->TalvoButtons()[mute]->IsEnabled);
    EXPECT_FALSE(Choice(mute)->isEnabled());
    // This loop reads the settings' own choices, not the window's rows. Mute is disabled in the
    // row above and still enabled here, which can hold only if the window works on records of its
    // own.
    for (const TalvoButton* choice : *Device()->CurrentDeviceSettings()->TalvoButtons)
        EXPECT_TRUE(choice->IsEnabled) << "the catalogue's choices stay as delivered";
}

// The rows are the choices as the headset's settings offer them, also after the window was locked and
// given back; the catalogue's choices stay as delivered, whatever the offers say.
TEST_F(ConfigWindowTest, TheRowsAreTheSettingsOffersOfTheCataloguesChoices) {
    using Offers = std::optional<std::vector<std::shared_ptr<TalvoButtonCustomData>>>;
    // Each case gives the offers and what the two rows must then show. No list and an empty list
    // both leave the choices as the catalogue has them. In the last case the offer for id 1
    // disables Mute and describes it, and the offer for id 2 keeps Redial enabled but limits it to
    // digits.
    const struct {
        const char* name;
        Offers offers;
        bool muteEnabled;
        std::optional<std::string> muteDescription;
        bool redialDigitsOnly;
    } cases[] = {
        {"no list of offers", std::nullopt, true, std::nullopt, false},
        {"an empty list", Offers(std::in_place), true, std::nullopt, false},
        {"Mute not offered, Redial offered with digits only",
         Offers(std::vector{TalvoButtonCustomData::initWithTalvoButtonId(1, false, "Mutes the call", false),
                            TalvoButtonCustomData::initWithTalvoButtonId(2, true, "", true)}),
         false, "Mutes the call", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        const auto settings = Device()->CurrentDeviceSettings();
        // The settings' string is kept before the case's offers replace it and is put back at the
        // end of the round, so the settings are left as they were found.
        const auto kept = settings->TalvoButtonsEnabledString;
        settings->SetTalvoButtonsEnabled(c.offers);
        Open();
        // The same checks run twice, after opening and after the lock is lifted. The rows are
        // looked up by name on each run, so no reference to a row is carried across the state
        // changes.
        const auto check = [&] {
            const TalvoButton& mute = *window_->TalvoButtons()[RowOf("Mute")];
            const TalvoButton& redial = *window_->TalvoButtons()[RowOf("Redial")];
            EXPECT_EQ(mute.IsEnabled, c.muteEnabled);
            EXPECT_EQ(Choice(RowOf("Mute"))->isEnabled(), c.muteEnabled);
            EXPECT_EQ(mute.Description, c.muteDescription);
            EXPECT_TRUE(redial.IsEnabled);
            EXPECT_EQ(redial.IsOnlyNumbersTextField, c.redialDigitsOnly);
        };
        check();
        // Locking disables the rows whatever their offers say, so unlocking has to bring back the
        // offered value and not simply true. In the last case Mute must come back disabled and
        // Redial enabled.
        window_->SetDeviceState(GlobalState::DeviceConfigurationReset);
        Settle();
        EXPECT_FALSE(window_->TalvoButtons()[RowOf("Redial")]->IsEnabled) << "locked";
        window_->SetDeviceState(GlobalState::DeviceConfiguration);
        Settle();
        check();
        for (const TalvoButton* choice : *settings->TalvoButtons) {
            EXPECT_TRUE(choice->IsEnabled) << "the catalogue's choices stay as delivered";
            EXPECT_FALSE(choice->IsOnlyNumbersTextField);
            EXPECT_FALSE(choice->Description);
        }
        settings->TalvoButtonsEnabledString = kept;
        // Called by hand so that the next case's Make and Open start without a window or a world.
        // The framework calls it once more after the last case, which does no harm: the window and
        // world pointers are null by then, and resetting them again does nothing.
        TearDown();
    }
}

TEST_F(ConfigWindowTest, SaveFollowsEveryDifferenceFromTheHeadset) {
    Make();
    Open();
    auto& ui = Ui();
    ASSERT_FALSE(ui.SaveButton->isEnabled());

    // Each on/off pop-up, chosen through its list: away from the headset's value, then back to it.
    const struct {
        QComboBox* popUp;
        int headsets;  // the index of the headset's value: 0 on, 1 off
    } popUps[] = {{ui.A2DPComboBox, 1}, {ui.MultipointComboBox, 0}};
    // 1 - headsets is the other index: A2DP goes from 1 to 0 and back, multipoint from 0 to 1 and
    // back. Save goes off again on the way back, so it follows the comparison with the headset and
    // not the fact that something was edited.
    for (const auto& [popUp, headsets] : popUps) {
        SCOPED_TRACE(popUp->objectName().toStdString());
        ASSERT_EQ(popUp->currentIndex(), headsets);
        Choose(popUp, 1 - headsets);
        EXPECT_TRUE(ui.SaveButton->isEnabled());
        Choose(popUp, headsets);
        EXPECT_FALSE(ui.SaveButton->isEnabled());
    }

    // Another button choice, by a click on its row.
    const int mute = RowOf("Mute");
    ClickChoice(mute);
    Settle();
    EXPECT_TRUE(window_->TalvoButtons()[mute]->IsSelected());
    EXPECT_FALSE(window_->TalvoButtons()[RowOf("Redial")]->IsSelected()) << "one choice at a time";
    EXPECT_FALSE(Choice(RowOf("Redial"))->isChecked());
    EXPECT_TRUE(ui.SaveButton->isEnabled());
    // Going back to the headset's own choice removes the last difference, and Save goes off
    // without anything having been written.
    ClickChoice(RowOf("Redial"));
    Settle();
    EXPECT_FALSE(ui.SaveButton->isEnabled());

    // A sub-option: the pop-ups tell nobody, the refresh tick notices.
    Choose(StatePopUp(0), 1);
    // The record and the change flag follow the pop-up at once, but Save does not until a tick has
    // passed. RunFor moves the simulated clock by 600 ms, which is enough for the refresh timer to
    // fire.
    EXPECT_EQ(window_->DeviceOptions()[0]->StateSubOptionSelectedIndex, 1);
    EXPECT_TRUE(window_->IsDeviceOptionsStateValueComboBoxSelectionChange());
    RunFor(600ms);
    EXPECT_TRUE(ui.SaveButton->isEnabled());
    Choose(StatePopUp(0), 0);
    EXPECT_FALSE(window_->IsDeviceOptionsStateValueComboBoxSelectionChange());
    RunFor(600ms);
    EXPECT_FALSE(ui.SaveButton->isEnabled());
}

TEST_F(ConfigWindowTest, DefaultPutsTheSettingsDefaultsInTheWindowOnly) {
    Make();
    Open();
    auto& ui = Ui();
    // The headset's keys are noted before the click and compared at the end, because Default may
    // change what the window shows but must not write to the headset.
    const auto before = headset_->PsKeys();
    ui.DefaultButton->click();
    Settle();
    // "Mute" is the default choice; A2DP Yes, multipoint No; voice prompts "On" (as now).
    EXPECT_TRUE(window_->TalvoButtons()[RowOf("Mute")]->IsSelected());
    EXPECT_FALSE(window_->TalvoButtons()[RowOf("Redial")]->IsSelected());
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 0);
    EXPECT_EQ(ui.MultipointComboBox->currentIndex(), 1);
    EXPECT_EQ(window_->DeviceOptions()[0]->StateSubOptionSelectedIndex, 0);
    // With the defaults showing, Default has nothing left to do and goes off. Save comes on
    // because the button choice, A2DP and multipoint now differ from the headset; the voice
    // prompts already had their default.
    EXPECT_FALSE(ui.DefaultButton->isEnabled());
    EXPECT_TRUE(ui.SaveButton->isEnabled());
    EXPECT_EQ(headset_->PsKeys(), before) << "nothing written";
}

TEST_F(ConfigWindowTest, ARequiredTextStopsTheSave) {
    Make();
    const auto settings = Device()->CurrentDeviceSettings();
    TalvoButton* mute = nullptr;
    // The search runs over the settings' choices, since the flag has to be set there before Open
    // for the window's row to take it over. The pointer stays null if there is no "Mute", which
    // the assertion catches.
    for (TalvoButton* choice : *settings->TalvoButtons)
        if (choice->Name == "Mute") mute = choice;
    ASSERT_NE(mute, nullptr);
    mute->IsSupportsTextField = true;
    Open();
    // Choosing Mute makes a difference from the headset, so Save is enabled. Without that the
    // click below would do nothing, and the missing text would never be noticed.
    ClickChoice(RowOf("Mute"));
    Settle();
    ASSERT_TRUE(Ui().SaveButton->isEnabled());
    const auto before = headset_->PsKeys();
    Ui().SaveButton->click();
    Settle();
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{Message::Format(
                  Language::Instance().GetMessage(MessageType::TalvoTextFieldRequired).Title, {"Mute"})});
    // A refused save leaves no trace: the device is still in the editing state, no headset work
    // has been started and the keys are unchanged.
    EXPECT_EQ(Device()->CurrentState(), GlobalState::DeviceConfiguration);
    EXPECT_EQ(window_->HeadsetWorkUnderWay(), 0);
    EXPECT_EQ(headset_->PsKeys(), before);
    mute->IsSupportsTextField = false;
}

TEST_F(ConfigWindowTest, ANumbersOnlyRowKeepsItsDigitsAndNoMoreThanItHolds) {
    Make();
    const auto settings = Device()->CurrentDeviceSettings();
    TalvoButton* mute = nullptr;
    for (TalvoButton* choice : *settings->TalvoButtons)
        if (choice->Name == "Mute") mute = choice;
    mute->IsSupportsTextField = true;
    // The first flag gives the row a text field and the second limits it to digits. Both are set
    // before Open, because the window's rows are made from these choices.
    mute->IsOnlyNumbersTextField = true;
    Open();
    const int row = RowOf("Mute");
    ClickChoice(row);
    Settle();
    QLineEdit* field = ChoiceText(row);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->isEnabled());

    // A row holds 15 digits. Letters are dropped from a paste and the rest is kept: "55a12"
    // becomes "5512" with the caret at 4. A 16th digit is refused without pushing out the last
    // one, and the caret stays at 5. The long paste after "12" has 17 digits, of which the first
    // 13 fit.
    const TextEdit cases[] = {
        {"a digit", "12", 2, "3", "123", 3},
        {"a letter", "12", 1, "x", "12", 1},
        {"a pasted text with a letter", "", 0, "55a12", "5512", 4},
        {"a 16th digit", "123456789012345", 5, "9", "123456789012345", 5},
        {"a long pasted number", "12", 2, "34567890123456789", "123456789012345", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's text is passed by reference, so CheckTextEdit compares the value it has after
        // the insert. A copy taken at the call would still hold the text of the case before.
        CheckTextEdit(field, c, window_->TalvoButtons()[row]->TextField);
    }
    EXPECT_FALSE(mute->TextField) << "the text is the window's, not the catalogue's";
    mute->IsSupportsTextField = false;
    mute->IsOnlyNumbersTextField = false;
}

TEST_F(ConfigWindowTest, AUserPromptIsShownOncePerSubOption) {
    Make();
    // The headset's own option record: "Off" asks the user to confirm.
    const auto option = Device()->DeviceOptions().front();
    auto states = option->StateSubOptions();
    // Both states must be there because "Off" is reached by its index, 1. The changed list is then
    // set on the option before Open, so the window finds the prompt when it first reads the
    // option.
    ASSERT_TRUE(states && states->size() == 2);
    (*states)[1]->UserPrompt = "The headset stays silent.";
    option->SetStateSubOptions(states);
    Open();

    // A tick must pass after each choice, because the window notices a sub-option change on the
    // tick. Without the wait, going to "On" and back to "Off" could pass unseen and the test would
    // not show that the second prompt was held back.
    const auto pick = [&](int index) {
        Choose(StatePopUp(0), index);
        RunFor(600ms);
    };
    pick(1);
    // The box's message is the option's name, and the sub-option's own prompt goes into the
    // informative text.
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Voice prompts"});
    EXPECT_EQ(world_->Presenter().Boxes()[0].informativeText, "The headset stays silent.");
    pick(0);
    pick(1);
    EXPECT_EQ(BoxTexts().size(), 1u) << "shown once for the life of the window";
    // The prompts already shown are kept under the option's id, by sub-option name. "Off" was
    // picked twice and is listed once.
    EXPECT_EQ(window_->StatesUserPrompts().at(option->DeviceOptionId), std::vector<std::string>{"Off"});
}

TEST_F(ConfigWindowTest, APromptStaysASecondAtLeast) {
    Make();
    Open();
    auto& ui = Ui();
    window_->SetPromptMessage(std::string("Saved."));
    Settle();
    EXPECT_FALSE(ui.ConfigurationPrompt->isHidden());
    EXPECT_EQ(Prompt(), "Saved.");
    RunFor(500ms);
    // An empty string asks for the prompt to be hidden, just as nullopt does below. At half a
    // second the request comes too early and the text stays.
    window_->SetPromptMessage(std::string());
    Settle();
    EXPECT_EQ(Prompt(), "Saved.") << "too young to hide";
    // A second prompt restarts the second.
    window_->SetPromptMessage(std::string("Cleared."));
    Settle();
    // Now 1.2 s have passed since "Saved." but only 0.7 s since "Cleared.", so hiding is still
    // refused. Had the second not been restarted, the prompt would go here. The next 500 ms bring
    // it to 1.2 s, and the same request succeeds.
    RunFor(700ms);
    window_->SetPromptMessage(std::nullopt);
    Settle();
    EXPECT_EQ(Prompt(), "Cleared.");
    RunFor(500ms);
    window_->SetPromptMessage(std::nullopt);
    Settle();
    EXPECT_TRUE(ui.ConfigurationPrompt->isHidden());
    EXPECT_EQ(Prompt(), "");
}

TEST_F(ConfigWindowTest, StatesLockTheWindowAndEditingUnlocksItAsItWas) {
    Make();
    Open();
    auto& ui = Ui();
    const int redial = RowOf("Redial");
    // Each round goes from editing to the locked state and back, so every state is entered from an
    // unlocked window and a row that failed to come back would show in that same round.
    for (const GlobalState state : {GlobalState::DeviceConfigurationReset, GlobalState::Restore,
                                    GlobalState::ClearPairingTable, GlobalState::DFUToHIDReboot}) {
        SCOPED_TRACE(state.ToString());
        window_->SetDeviceState(state);
        Settle();
        EXPECT_EQ(Device()->CurrentState(), state);
        EXPECT_FALSE(ui.SaveButton->isEnabled());
        EXPECT_FALSE(ui.DefaultButton->isEnabled());
        EXPECT_FALSE(ui.CloseButton->isEnabled());
        EXPECT_FALSE(ui.TalvoButtonsTableView->isEnabled());
        EXPECT_FALSE(ui.DeviceOptionsTableView->isEnabled());
        EXPECT_FALSE(ui.A2DPComboBox->isEnabled());
        EXPECT_FALSE(ui.ClearPairingMemoryButton->isEnabled());
        EXPECT_FALSE(window_->TalvoButtons()[redial]->IsEnabled);
        EXPECT_FALSE(window_->DeviceOptions()[0]->IsEnabled);
        // Two of the four states show the progress indicator, the reset and the restore. The other
        // two lock the window without it.
        const bool progress = state == GlobalState::DeviceConfigurationReset || state == GlobalState::Restore;
        EXPECT_EQ(ui.ConfigProgressIndicator->isHidden(), !progress);
        // The refresh tick does not give Save back.
        ui.A2DPComboBox->setCurrentIndex(0);
        // A2DP has just been set to index 0 while the headset's value is 1. The tick therefore
        // finds a real difference and would have a reason to enable Save if the state did not
        // forbid it.
        RunFor(600ms);
        EXPECT_FALSE(ui.SaveButton->isEnabled());
        // The headset's value goes back in before unlocking, so no unsaved edit is carried into
        // the next state.
        ui.A2DPComboBox->setCurrentIndex(1);

        window_->SetDeviceState(GlobalState::DeviceConfiguration);
        Settle();
        EXPECT_TRUE(ui.TalvoButtonsTableView->isEnabled());
        EXPECT_TRUE(ui.DeviceOptionsTableView->isEnabled());
        EXPECT_TRUE(window_->TalvoButtons()[redial]->IsEnabled) << "the rows are as they were";
        EXPECT_TRUE(window_->DeviceOptions()[0]->IsEnabled);
        EXPECT_TRUE(ui.CloseButton->isEnabled());
        EXPECT_TRUE(ui.A2DPComboBox->isEnabled());
    }
}

TEST_F(ConfigWindowTest, SaveIsRefusedOutsideTheEditingState) {
    Make();
    Open();
    auto& ui = Ui();
    Choose(ui.A2DPComboBox, 0);
    ASSERT_TRUE(ui.SaveButton->isEnabled());
    // A restore under way: the action itself checks, whatever the button shows.
    const auto written = HeadsetWorld::PsKeysWritten(*headset_);
    // The state is set on the device and not through the window's SetDeviceState, which would
    // disable Save. A click on a disabled button does nothing, so the check inside the save action
    // would never be reached.
    Device()->SetDeviceState(GlobalState::Restore);
    ui.SaveButton->click();
    Settle();
    EXPECT_EQ(Device()->CurrentState(), GlobalState::Restore);
    EXPECT_EQ(window_->HeadsetWorkUnderWay(), 0);
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_), written);
}

TEST_F(ConfigWindowTest, ClosingWithUnsavedEditsAsksAndHandsTheHeadsetBack) {
    Make();
    Open();
    auto& ui = Ui();
    Choose(ui.A2DPComboBox, 0);
    ASSERT_TRUE(ui.SaveButton->isEnabled());

    // No: the window stays, its tick goes on.
    world_->Presenter().Answer(1);
    ui.CloseButton->click();
    Settle();
    EXPECT_TRUE(window_->IsWindowVisible());
    EXPECT_TRUE(window_->IsRefreshDataTimerRunning());
    // One box has been shown so far, with the headset's name filled into the question.
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{Message::Format(
                  Language::Instance().GetMessage(MessageType::DeviceConfigurationExitSaveQuestion).Title,
                  {Device()->Name()})});

    // Yes: closed; the headset goes back to the main window, idle.
    world_->Presenter().Answer(0);
    ui.CloseButton->click();
    // The close finishes in queued work, so the test waits for both ends of it: the host has been
    // given the headset back and the shared instance is gone. The fixture's own pointer keeps the
    // controller alive for the checks that follow.
    ASSERT_TRUE(RunUntil([&] { return host_->enabled.load() == 1 && !ConfigViewController::Instance(); }));
    EXPECT_FALSE(window_->IsWindowVisible());
    EXPECT_FALSE(window_->IsRefreshDataTimerRunning());
    EXPECT_FALSE(entry_->isConfigFormOpened());
    EXPECT_EQ(Device()->CurrentState(), GlobalState::Idle);
}

TEST_F(ConfigWindowTest, EveryClosePathStopsTheRefreshTick) {
    Make();
    // The close box, unasked (nothing to save).
    Open();
    ASSERT_TRUE(window_->IsRefreshDataTimerRunning());
    window_->window()->close();
    Settle();
    EXPECT_FALSE(window_->IsWindowVisible());
    EXPECT_FALSE(window_->IsRefreshDataTimerRunning());
    // The first window must have given up the shared instance before Open makes another one for
    // the same headset.
    ASSERT_TRUE(RunUntil([&] { return !ConfigViewController::Instance(); }));
    EXPECT_TRUE(BoxTexts().empty());

    // Forced by the main window (the headset left): no question even with unsaved edits.
    Open();
    Choose(Ui().A2DPComboBox, 0);
    // The flag is set before the close event because the handler reads it there. The unsaved A2DP
    // edit would otherwise bring up the question.
    ConfigViewController::SetIsForceClose(true);
    window_->MainWindow_CloseEvent();
    Settle();
    EXPECT_FALSE(window_->IsWindowVisible());
    EXPECT_FALSE(window_->IsRefreshDataTimerRunning());
    EXPECT_FALSE(ConfigViewController::isForceClose()) << "the flag is used up";
    // Both windows were opened on the same world, so an empty list here means that neither close
    // asked anything.
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ConfigWindowTest, AClickHandlerCalledOffTheGuiThreadStopsADebugBuild) {
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "the check is a debug build's";
#else
    // The child that must die runs this test anew from the start: a fork of a process with the device
    // core's threads running could hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Make();
    Open();
    // An edit enables Save and gives the action something to write, so the call from the worker
    // thread is one that would otherwise go ahead.
    Choose(Ui().A2DPComboBox, 0);
    ASSERT_TRUE(Ui().SaveButton->isEnabled());
    // Save as a worker thread would call it, with an edit to write.
    EXPECT_DEATH(std::thread([this] { window_->MainWindow_SaveEvent(); }).join(),
                 "ConfigViewController::MainWindow_SaveEvent.*called off the GUI thread");
    // The call that dies runs in the child process. This process never makes it, so its own device
    // must still be in the editing state.
    EXPECT_EQ(Device()->CurrentState(), GlobalState::DeviceConfiguration) << "nothing saved here";
#endif
}

}  // namespace
