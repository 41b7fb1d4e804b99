// The configuration window writing to the simulated headset through the real device core: Save and
// the headset's return, a rule group that fails part-way, clearing the pairing memory, restoring the
// backup of an update, and closing while a save still writes.
#include <QTest>

#include "device/Backup.h"
#include "device/DeviceManager.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/Adk.h"
#include "model/CustomFirmwareModel.h"
#include "model/DeviceModel.h"
#include "model/DeviceSettings.h"
#include "model/TalvoButton.h"
#include "model/WordData.h"
#include "platform/system/Beep.h"
#include "service/FWServerData.h"
#include "tests/support/UpdateWatch.h"
#include "tests/ui/ConfigWindowTest.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Words = std::vector<std::uint16_t>;

bool A2dpOn(const sim::SimulatedHeadset& headset) {
    const auto words = headset.PsKey(world::kA2dpKey);
    return words && !words->empty() && ((*words)[0] & 1) != 0;
}

// Keys of the fixture ADK's "Speed dial" button: its text, and the text's length in word 1.
constexpr std::uint16_t kSpeedDialTextKey = 654;
constexpr std::uint16_t kSpeedDialLengthKey = 655;

// A text of the window's own string table, its placeholder filled.
std::string WindowTextOf(const char* key, const std::string& argument = {}) {
    return Message::Format(platform::store::LocalizedString(key, "ConfigureWindow"), {argument});
}

class ConfigWindowWriteTest : public ConfigWindowTest {
  protected:
    // The window is back in its editing state with this prompt, and its refresh has come round since:
    // Save follows the choices on that refresh when the state came back while the work was ending.
    bool Ended(MessageType prompt) { return EndedWith(MainOf(prompt)); }
    bool EndedWith(const std::string& prompt) {
        const auto back = [&] {
            return Prompt() == prompt && Device()->CurrentState() == GlobalState::DeviceConfiguration &&
                   Ui().CloseButton->isEnabled() && window_->HeadsetWorkUnderWay() == 0;
        };
        if (!RunUntil(back)) return false;
        RunFor(platform::Seconds(ConfigViewController::kRefreshInterval));
        return back();
    }

    // A button choice of the test's own in the settings' list (the fixture's ADK has rules for it).
    TalvoButton& AddChoice(std::int64_t id, const std::string& name) {
        auto& choice = *extraChoices_.emplace_back(std::make_unique<TalvoButton>());
        choice.TalvoButtonId = id;
        choice.Name = name;
        choice.IsEnabled = true;
        Device()->CurrentDeviceSettings()->TalvoButtons->push_back(&choice);
        return choice;
    }

    // How many HCI commands `work` sends to the headset (a write made directly sends what the same
    // write of a save or a restore sends).
    int HciCommandsOf(const std::function<void()>& work) {
        headset_->ClearRequests();
        work();
        return static_cast<int>(headset_->Requests(sim::Operation::HciCommand).size());
    }

    // The headset leaves and comes back, and is identified again.
    void ReIdentify() {
        const auto before = Device();
        world_->ReEnumerate(headset_);
        ASSERT_TRUE(RunUntil([&] {
            const auto entry = world_->DeviceOf(*headset_);
            return entry && entry->SimpDevice() && entry->SimpDevice() != before && world_->PassEnded();
        }));
        entry_ = world_->DeviceOf(*headset_);
    }

    // A backup of the headset as it is now, the one Restore offers, then the factory's values (button
    // "Redial", A2DP off, voice prompts on) on the headset, identified with them.
    std::shared_ptr<Backup> BackUpThenFactoryValues() {
        Device()->CurrentDeviceSettings()->HasBackupRestore = true;
        auto backup = Device()->CreateBackup(Device()->FWVersion());
        EXPECT_TRUE(backup && backup->IsComplete());
        world_->Manager().SetBackupList({backup});
        headset_->SetPsKey(world::kButtonKey, {0x0002});
        headset_->SetPsKey(world::kA2dpKey, {0x0000});
        headset_->SetPsKey(world::kVoicePromptsKey, {0x0001});
        ReIdentify();
        return backup;
    }

    // Outlives the world, whose settings list points at them.
    std::vector<std::unique_ptr<TalvoButton>> extraChoices_;
};

// The headset unplugged and another one of its model plugged into its port at once: the device core takes
// the other one for the headset back at its port, and the window's entry holds it now. The window knows its
// headset by its serial number: Save writes neither the pick nor the A2DP value the window still shows of
// the first headset to the other one, says the first one was disconnected and goes.
TEST_F(ConfigWindowWriteTest, SaveWritesNothingToAnotherHeadsetItsEntryHoldsNow) {
    Make();
    Open();
    const auto opened = Device();
    ClickChoice(RowOf("Mute"));
    ASSERT_TRUE(Ui().SaveButton->isEnabled());
    world_->Unplug(headset_);
    const auto other = world_->PlugIntoPortOf(*headset_, HeadsetSpec().Key(world::kA2dpKey, {0x0001}));
    ASSERT_TRUE(RunUntil([&] { return Device() != opened && world_->PassEnded(); }));
    Settle();
    ASSERT_EQ(world_->DeviceOf(*other), entry_) << "taken for the headset back at its port";
    const auto keys = other->PsKeys();
    other->ClearRequests();

    world_->Presenter().Answer(0);
    Ui().SaveButton->click();
    ASSERT_TRUE(RunUntil([&] { return window_->HeadsetWorkUnderWay() == 0 && world_->PassEnded(); }));
    Settle();
    EXPECT_TRUE(HeadsetWorld::PsKeysWritten(*other).empty());
    EXPECT_EQ(other->PsKeys(), keys);
    EXPECT_FALSE(window_->IsWindowVisible());
    ASSERT_FALSE(world_->Presenter().Boxes().empty());
    EXPECT_EQ(world_->Presenter().Boxes().back().messageText,
              WindowTextOf("UnpluggedTitle", world::kModelName));
}

TEST_F(ConfigWindowWriteTest, SaveWritesEachChangedKeyOnceResetsAndShowsTheHeadsetsNewValues) {
    Make();
    Open();
    FollowReturns();
    auto& ui = Ui();
    // Button "Mute" (Redial now), voice prompts "Off" (On), A2DP on (off).
    ClickChoice(RowOf("Mute"));
    Choose(StatePopUp(0), 1);
    Choose(ui.A2DPComboBox, 0);
    RunFor(600ms);
    ASSERT_TRUE(ui.SaveButton->isEnabled());
    const auto identified = Device();
    headset_->ClearRequests();
    GlobalInfo::SharedInstance().SaveUserId(57);
    world_->Server().ClearRequests();

    ui.SaveButton->click();
    Settle();
    EXPECT_EQ(Device()->CurrentState(), GlobalState::DeviceConfigurationReset);
    EXPECT_FALSE(ui.ConfigProgressIndicator->isHidden());
    EXPECT_FALSE(ui.SaveButton->isEnabled());
    EXPECT_FALSE(ui.CloseButton->isEnabled());
    EXPECT_FALSE(ui.TalvoButtonsTableView->isEnabled());

    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationSuccess));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_),
              (Words{world::kButtonKey, world::kVoicePromptsKey, world::kA2dpKey}))
        << "each changed key once, nothing else";
    EXPECT_EQ(headset_->PsKey(world::kButtonKey), Words{0x0001});
    EXPECT_EQ(headset_->PsKey(world::kVoicePromptsKey), Words{0x0000});
    EXPECT_TRUE(A2dpOn(*headset_));
    EXPECT_NE(Device(), identified) << "the headset was reset and identified again";
    ASSERT_TRUE(RunUntil([&] { return world_->Service().ActiveWork() == 0; }));
    EXPECT_EQ(
        world_->Server().PathsStartingWith(std::string(world::kServicePrefix) + "UpdateDeviceDataDto").size(),
        1u)
        << "the service hears of the headset back with its new settings, once";

    // The window shows what the returned headset holds.
    EXPECT_TRUE(window_->TalvoButtons()[RowOf("Mute")]->IsSelected());
    EXPECT_TRUE(Choice(RowOf("Mute"))->isChecked());
    EXPECT_FALSE(Choice(RowOf("Redial"))->isChecked());
    ASSERT_EQ(window_->DeviceOptions().size(), 1u);
    EXPECT_EQ(window_->DeviceOptions()[0], Device()->DeviceOptions()[0]) << "the new headset's records";
    EXPECT_EQ(StatePopUp(0)->currentText(), "Off");
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 0);
    EXPECT_FALSE(ui.SaveButton->isEnabled()) << "nothing differs from the headset any more";
    EXPECT_TRUE(ui.TalvoButtonsTableView->isEnabled());
    EXPECT_FALSE(window_->isErrorHappened());
}

TEST_F(ConfigWindowWriteTest, AGroupThatFailsPartWayLeavesTheStoreAsItWasAndTellsTheUser) {
    Make();
    // Its rules write 646 and 647, then fail at key 699, which the headset does not have.
    AddChoice(99, "Half written");
    Open();
    FollowReturns();
    const auto before = headset_->PsKeys();
    headset_->ClearRequests();
    ClickChoice(RowOf("Half written"));
    ASSERT_TRUE(Ui().SaveButton->isEnabled());
    Ui().SaveButton->click();

    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationFailed));
    EXPECT_EQ(headset_->PsKeys(), before) << "the headset came back with its settings whole";
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_),
              (Words{world::kMultipointKey, world::kA2dpKey, world::kA2dpKey, world::kMultipointKey}));
    EXPECT_TRUE(window_->TalvoButtons()[RowOf("Redial")]->IsSelected()) << "the headset's choice again";
    EXPECT_FALSE(window_->isErrorHappened()) << "told once, then cleared";
}

TEST_F(ConfigWindowWriteTest, AChoiceTheHeadsetIsNotOfferedIsNotWritten) {
    Make();
    Open();
    FollowReturns();
    // The option is not offered (as its settings may say) while its row shows another sub-option.
    Device()->DeviceOptions()[0]->IsEnabled = false;
    Device()->DeviceOptions()[0]->StateSubOptionSelectedIndex = 1;
    Choose(Ui().A2DPComboBox, 0);
    ASSERT_TRUE(Ui().SaveButton->isEnabled());
    headset_->ClearRequests();
    Ui().SaveButton->click();
    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationSuccess));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_), Words{world::kA2dpKey});
}

TEST_F(ConfigWindowWriteTest, ClearPairingMemoryAsksErasesTheListAndTellsTheOutcome) {
    Make(HeadsetSpec().Key(world::kClearPairingKey, {0x1234, 0x5678}));
    Open();
    auto& ui = Ui();
    const auto identified = Device();
    const auto clear = [&](std::size_t answer) {
        world_->Presenter().Answer(answer);
        ui.ClearPairingMemoryButton->click();
    };

    // No: nothing happens.
    clear(1);
    ASSERT_TRUE(RunUntil([&] { return window_->HeadsetWorkUnderWay() == 0; }));
    EXPECT_EQ(BoxTexts().size(), 1u);
    EXPECT_TRUE(headset_->PsKey(world::kClearPairingKey));
    EXPECT_EQ(Device()->CurrentState(), GlobalState::DeviceConfiguration);

    // The headset refuses: the user is told, the list stays.
    world_->Fault(headset_, {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .times = -1});
    clear(0);
    ASSERT_TRUE(Ended(MessageType::ClearPairingTableFail));
    headset_->ClearFaults();
    EXPECT_TRUE(headset_->PsKey(world::kClearPairingKey));

    // Yes: the list is erased, the headset is not reset, the window is editable again.
    clear(0);
    ASSERT_TRUE(Ended(MessageType::ClearPairingTableSuccess));
    EXPECT_FALSE(headset_->PsKey(world::kClearPairingKey));
    EXPECT_EQ(Device(), identified);
    EXPECT_TRUE(ui.ClearPairingMemoryButton->isEnabled());
    EXPECT_TRUE(ui.TalvoButtonsTableView->isEnabled());
}

TEST_F(ConfigWindowWriteTest, RestorePutsTheUpdatesBackupBackAndResetsTheHeadset) {
    // Mute and A2DP on before the update; the new firmware brings the factory values.
    Make(HeadsetSpec().Key(world::kButtonKey, {0x0001}).Key(world::kA2dpKey, {0x0001}));
    entry_->SimpDevice()->SetCurrentFirmware(world_->LoadFirmware(3, HeadsetWorld::FirmwareImage(20 * 1023)));
    std::shared_ptr<Backup> backup;
    {
        UpdateWatch watch(*world_, entry_);
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded);
        backup = watch.Session()->TakenBackup();
    }
    ASSERT_TRUE(backup);
    entry_ = world_->DeviceOf(*headset_);
    ASSERT_TRUE(entry_);
    ASSERT_EQ(headset_->PsKey(world::kButtonKey), Words{0x0002});
    ASSERT_FALSE(A2dpOn(*headset_));

    // An older backup of the same model and version, no longer restorable, comes first in the list:
    // the one the Restore button was offered for is the one restored.
    const auto stale = Backup::initWithBackupPSKeys(
        std::vector<BackupPSKey>{{world::kButtonKey, Words{0x0002}}}, backup->DeviceInternalName(),
        backup->FWVersion(), backup->DeviceIdString());
    stale->DeleteBackupTimer_Elapsed();
    world_->Manager().SetBackupList({stale, backup});
    Device()->CurrentDeviceSettings()->HasBackupRestore = true;
    Open();
    FollowReturns();
    auto& ui = Ui();
    ASSERT_FALSE(ui.RestoreGrid->isHidden());
    ASSERT_TRUE(ui.RestoreButton->isEnabled());
    EXPECT_TRUE(window_->TalvoButtons()[RowOf("Redial")]->IsSelected());

    // A write the headset refuses: the user is told, the headset is not reset, Restore stays offered.
    const auto identified = Device();
    world_->Fault(headset_, {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .times = -1});
    world_->Presenter().Answer(0);
    ui.RestoreButton->click();
    ASSERT_TRUE(Ended(MessageType::RestoreFail));
    headset_->ClearFaults();
    EXPECT_EQ(Device(), identified);
    EXPECT_TRUE(ui.RestoreButton->isEnabled());

    headset_->ClearRequests();
    world_->Presenter().Answer(0);
    ui.RestoreButton->click();
    // Once answered, the window is locked with its progress shown while the keys go back.
    ASSERT_TRUE(world_->ServeUntil([&] { return !ui.ConfigProgressIndicator->isHidden(); }));
    EXPECT_EQ(Device()->CurrentState(), GlobalState::Restore);
    EXPECT_FALSE(ui.CloseButton->isEnabled());
    EXPECT_FALSE(ui.RestoreButton->isEnabled());
    ASSERT_TRUE(Ended(MessageType::RestoreSuccess));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_),
              (Words{world::kMultipointKey, world::kA2dpKey, world::kButtonKey, world::kVoicePromptsKey}))
        << "each backed-up key once";
    EXPECT_EQ(headset_->PsKey(world::kButtonKey), Words{0x0001});
    EXPECT_TRUE(A2dpOn(*headset_));
    EXPECT_NE(Device(), identified) << "reset and identified again";
    EXPECT_TRUE(window_->TalvoButtons()[RowOf("Mute")]->IsSelected());
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 0);
}

// After an update with custom firmware, whose version only the returning headset tells, the window offers
// the update's backup and restores it.
TEST_F(ConfigWindowWriteTest, RestoreIsOfferedAfterACustomFirmwareUpdateAndPutsItsBackupBack) {
    Make(HeadsetSpec().Key(world::kButtonKey, {0x0001}).Key(world::kA2dpKey, {0x0001}));
    // The world knows this image as firmware 3's: a headset that runs it reports 1.3.
    const auto file = HeadsetWorld::FirmwareImage(20 * 1023, 21);
    world_->LoadFirmware(3, file);
    const LoadedCustomFirmware package(file);
    GlobalInfo::SharedInstance().SetBackupOption(UserYesNoChoice::Yes);
    {
        UpdateWatch watch(*world_, entry_);
        watch.Session()->Start({.currentVersion = "1.1", .latestVersion = "Custom"});
        ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();
        ASSERT_TRUE(watch.Session()->TakenBackup());
    }
    entry_ = world_->DeviceOf(*headset_);
    ASSERT_TRUE(entry_);
    ASSERT_EQ(headset_->PsKey(world::kButtonKey), Words{0x0002});

    Device()->CurrentDeviceSettings()->HasBackupRestore = true;
    Open();
    FollowReturns();
    auto& ui = Ui();
    ASSERT_FALSE(ui.RestoreGrid->isHidden());
    ASSERT_TRUE(ui.RestoreButton->isEnabled());
    headset_->ClearRequests();
    world_->Presenter().Answer(0);
    ui.RestoreButton->click();
    ASSERT_TRUE(Ended(MessageType::RestoreSuccess));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_),
              (Words{world::kMultipointKey, world::kA2dpKey, world::kButtonKey, world::kVoicePromptsKey}));
    EXPECT_EQ(headset_->PsKey(world::kButtonKey), Words{0x0001});
    EXPECT_TRUE(A2dpOn(*headset_));
}

// A backup that misses keys the headset did not give when it was taken: Restore writes the keys it has
// and tells that the settings could not be restored, without resetting the headset.
TEST_F(ConfigWindowWriteTest, RestoreOfAnIncompleteBackupWritesWhatItHasAndTellsItFailed) {
    struct Case {
        const char* name;
        // Each key's read is three HCI commands: key 3's size, then its own size and words.
        sim::Fault fault;
        Words written;
    };
    const Case cases[] = {
        {"one key unreadable",
         {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .skip = 5},
         {world::kMultipointKey, world::kButtonKey, world::kVoicePromptsKey}},
        {"every read failed",
         {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .times = -1},
         {}},
    };
    // Mute and A2DP on: the user's; the factory's are Redial and A2DP off.
    Make(HeadsetSpec().Key(world::kButtonKey, {0x0001}).Key(world::kA2dpKey, {0x0001}));
    Device()->CurrentDeviceSettings()->HasBackupRestore = true;
    std::vector<std::shared_ptr<Backup>> backups;
    for (const auto& c : cases) {
        world_->Fault(headset_, c.fault);
        backups.push_back(Device()->CreateBackup(Device()->FWVersion()));
        headset_->ClearFaults();
        ASSERT_TRUE(backups.back());
        ASSERT_FALSE(backups.back()->IsComplete());
    }
    world_->Manager().SetBackupList({backups.front()});
    Open();
    FollowReturns();
    auto& ui = Ui();
    const auto identified = Device();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        world_->Manager().SetBackupList({backups[i]});
        headset_->SetPsKey(world::kButtonKey, {0x0002});
        headset_->SetPsKey(world::kA2dpKey, {0x0000});
        headset_->ClearRequests();
        ASSERT_TRUE(ui.RestoreButton->isEnabled());
        world_->Presenter().Answer(0);
        ui.RestoreButton->click();
        ASSERT_TRUE(Ended(MessageType::RestoreFail));
        EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_), cases[i].written);
        EXPECT_EQ(headset_->PsKey(world::kButtonKey), (i == 0 ? Words{0x0001} : Words{0x0002}));
        EXPECT_EQ(headset_->PsKey(world::kA2dpKey), Words{0x0000}) << "never read, left as it is";
        EXPECT_EQ(Device(), identified) << "not reset";
    }
}

TEST_F(ConfigWindowWriteTest, AResetTheHeadsetRefusesIsToldAsAFailureAndLeavesTheWindowUsable) {
    Make();
    Open();
    FollowReturns();
    auto& ui = Ui();
    // A first save of A2DP on counts the commands a save sends: its writes, then the warm reset.
    Choose(ui.A2DPComboBox, 0);
    headset_->ClearRequests();
    ui.SaveButton->click();
    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationSuccess));
    int before = 0;  // the commands sent before the warm reset
    bool reset = false;
    for (const auto& request : headset_->Requests()) {
        if (request.operation != sim::Operation::HciCommand) continue;
        const auto& bytes = request.dataOut;
        if (bytes.size() >= 12 && bytes[10] == (sim::kVarWarmReset & 0xFF) &&
            bytes[11] == sim::kVarWarmReset >> 8) {
            reset = true;
            break;
        }
        ++before;
    }
    ASSERT_TRUE(reset);
    ASSERT_GT(before, 0);

    // A2DP off: the headset takes the writes and refuses the reset that follows them.
    Choose(ui.A2DPComboBox, 1);
    ASSERT_TRUE(ui.SaveButton->isEnabled());
    const auto identified = Device();
    world_->Fault(
        headset_,
        {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .skip = before, .times = -1});
    ui.SaveButton->click();
    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationFailed));
    headset_->ClearFaults();
    EXPECT_EQ(Device(), identified) << "the headset did not leave";
    EXPECT_EQ(world_->DeviceOf(*headset_), entry_);
    EXPECT_TRUE(ui.ConfigProgressIndicator->isHidden());
    EXPECT_TRUE(ui.TalvoButtonsTableView->isEnabled());
    EXPECT_TRUE(ui.A2DPComboBox->isEnabled());
    EXPECT_TRUE(ui.DefaultButton->isEnabled());
    EXPECT_TRUE(ui.SaveButton->isEnabled()) << "the change is not in effect yet: it can be saved again";
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 1) << "the user's choice stays";

    // Saved again, the headset resets and comes back with the choice.
    ui.SaveButton->click();
    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationSuccess));
    EXPECT_NE(Device(), identified);
    EXPECT_FALSE(A2dpOn(*headset_));
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 1);
    EXPECT_FALSE(ui.SaveButton->isEnabled());
}

TEST_F(ConfigWindowWriteTest, ClosingDuringASaveHandsTheHeadsetBackOnlyWhenItsWritesHaveEnded) {
    Make();
    Open();
    FollowReturns();
    Choose(Ui().A2DPComboBox, 0);
    headset_->ClearRequests();
    Words writtenWhenHandedBack;
    host_->onEnable = [&] { writtenWhenHandedBack = HeadsetWorld::PsKeysWritten(*headset_); };
    Ui().SaveButton->click();
    Settle();
    ASSERT_EQ(Device()->CurrentState(), GlobalState::DeviceConfigurationReset);

    // The close box (the Close button is locked): asked, Yes, the window goes at once.
    world_->Presenter().Answer(0);
    window_->window()->close();
    Settle();
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{Language::Instance().GetMessage(MessageType::PSKeyExit).Title});
    EXPECT_FALSE(window_->IsWindowVisible());
    EXPECT_FALSE(window_->IsRefreshDataTimerRunning());
    EXPECT_EQ(host_->enabled.load(), 0) << "the save still writes";

    ASSERT_TRUE(RunUntil([&] { return host_->enabled.load() == 1 && !ConfigViewController::Instance(); }));
    EXPECT_EQ(writtenWhenHandedBack, Words{world::kA2dpKey});
    EXPECT_FALSE(entry_->isConfigFormOpened());
    // The headset comes back from the save's reset to the main window, idle, with its new setting.
    ASSERT_TRUE(RunUntil([&] {
        const auto entry = world_->DeviceOf(*headset_);
        return entry && entry->SimpDevice() && entry->SimpDevice()->CurrentState() == GlobalState::Idle &&
               world_->PassEnded();
    }));
    EXPECT_TRUE(A2dpOn(*headset_));
}

TEST_F(ConfigWindowWriteTest, ClosingAHeadsetSwitchedForConfigurationWaitsForItsReturnToHidMode) {
    Make();
    Open();
    FollowReturns();
    // The main window switched the headset out of its HID mode to configure it.
    Device()->SetMode(ModeType::USB_DFU_8670);
    const auto identified = Device();
    Ui().CloseButton->click();
    Settle();
    EXPECT_TRUE(window_->IsWindowVisible()) << "it waits, locked, for the headset";
    EXPECT_EQ(Device()->CurrentState(), GlobalState::DFUToHIDReboot);
    EXPECT_FALSE(Ui().CloseButton->isEnabled());
    EXPECT_FALSE(Ui().TalvoButtonsTableView->isEnabled());
    window_->window()->close();
    Settle();
    EXPECT_TRUE(window_->IsWindowVisible()) << "a close request while it reboots is refused";

    ASSERT_TRUE(RunUntil([&] { return host_->enabled.load() == 1 && !ConfigViewController::Instance(); }));
    EXPECT_FALSE(window_->IsWindowVisible());
    EXPECT_FALSE(window_->IsRefreshDataTimerRunning());
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(Device(), identified) << "the device core refreshed it in place";
    EXPECT_EQ(Device()->CurrentState(), GlobalState::Idle);
    EXPECT_FALSE(entry_->isConfigFormOpened());
}

// A headset that takes the reset command but neither restarts nor answers it (the transfer times out,
// or meets a bus error): the window waits for its return as long as an update waits, then says so and
// is the user's again, showing what the headset holds.
TEST_F(ConfigWindowWriteTest, AResetThatNeverEndsIsToldAfterItsWaitAndLeavesTheWindowUsable) {
    // Mute and A2DP on: the user's, backed up; then the factory's.
    Make(HeadsetSpec().Key(world::kButtonKey, {0x0001}).Key(world::kA2dpKey, {0x0001}));
    const auto backup = BackUpThenFactoryValues();
    Open();
    FollowReturns();
    auto& ui = Ui();
    ASSERT_TRUE(ui.RestoreButton->isEnabled());
    const auto identified = Device();
    const std::string noReturn = WindowTextOf("ResetNoReturn", Device()->Name());
    // The commands a save of A2DP sends before its reset: those of the same write made directly.
    const int save = HciCommandsOf([&] { EXPECT_TRUE(Device()->ApplyConfiguration("A2DPOff")); });
    const int perKey = HciCommandsOf([&] { Device()->WritePSKey(world::kMultipointKey, Words{0x0001}); });
    const int restore = perKey * static_cast<int>(backup->BackupPSKeys()->size());

    const auto wait = [&](sim::FaultKind fault, int before, const std::function<void()>& start) {
        world_->Fault(headset_, {.kind = fault, .on = sim::Operation::HciCommand, .skip = before});
        const auto sent = world_->Clock().Now();
        start();
        // Still waiting well into the wait, locked as while the headset restarts.
        RunFor(platform::Seconds(ConfigViewController::kResetReturnSeconds - 5));
        EXPECT_FALSE(ui.ConfigProgressIndicator->isHidden());
        EXPECT_FALSE(ui.CloseButton->isEnabled());
        EXPECT_TRUE(window_->IsAwaitingReturn());
        ASSERT_TRUE(EndedWith(noReturn));
        headset_->ClearFaults();
        EXPECT_GE(world_->Clock().Now() - sent, platform::Seconds(ConfigViewController::kResetReturnSeconds));
        EXPECT_FALSE(window_->IsAwaitingReturn());
        EXPECT_EQ(Device(), identified) << "it never left";
        EXPECT_TRUE(ui.ConfigProgressIndicator->isHidden());
        EXPECT_TRUE(ui.CloseButton->isEnabled());
        EXPECT_TRUE(ui.DefaultButton->isEnabled());
        EXPECT_TRUE(ui.TalvoButtonsTableView->isEnabled());
        EXPECT_TRUE(ui.A2DPComboBox->isEnabled());
    };

    {
        SCOPED_TRACE("a save whose reset times out");
        Choose(ui.A2DPComboBox, 0);
        wait(sim::FaultKind::Timeout, save, [&] { ui.SaveButton->click(); });
        EXPECT_TRUE(A2dpOn(*headset_)) << "written, not in effect";
        EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 0);
        EXPECT_TRUE(ui.SaveButton->isEnabled()) << "it can be saved again, for the headset to restart";
    }
    {
        SCOPED_TRACE("a restore whose reset meets a bus error");
        world_->Presenter().Answer(0);
        wait(sim::FaultKind::Error, restore, [&] { ui.RestoreButton->click(); });
        EXPECT_EQ(headset_->PsKey(world::kButtonKey), Words{0x0001});
        // What the headset holds now, read from it: the backup's values.
        EXPECT_TRUE(window_->TalvoButtons()[RowOf("Mute")]->IsSelected());
        EXPECT_TRUE(Choice(RowOf("Mute"))->isChecked());
        EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 0);
        EXPECT_TRUE(ui.RestoreButton->isEnabled());
    }
}

// A free text of a button row keeps what the headset can hold, as a numbers-only row keeps its digits:
// a word holds a character's UTF-16 unit and gives back its low byte as UTF-8, one write 119 words.
TEST_F(ConfigWindowWriteTest, AButtonTextKeepsWhatTheHeadsetHoldsAndIsSavedAsShown) {
    Make(HeadsetSpec().Key(kSpeedDialTextKey, {0x0058}).Key(kSpeedDialLengthKey, {0x00AA, 0x0000}));
    TalvoButton& speedDial = AddChoice(98, "Speed dial");
    speedDial.IsSupportsTextField = true;
    int beeps = 0;
    platform::system::SetBeeper([&beeps] { ++beeps; });
    Open();
    FollowReturns();
    const int row = RowOf("Speed dial");
    ClickChoice(row);
    QLineEdit* field = ChoiceText(row);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->isEnabled());

    const QString full(119, QChar('x'));
    const TextEdit cases[] = {
        {"plain text", "Call", 4, " 911", "Call 911", 8},
        {"an accented letter", "Caf", 3, QString::fromUtf8("\u00e9"), "Caf", 3},
        {"a pasted text with Chinese and an emoji", "", 0,
         QString::fromUtf8("Home \u4e2d \u9759\u97f3 \U0001F600 1"), "Home    1", 9},
        {"a 120th character", full, 5, "y", full, 5},
        {"a long paste", "ab", 2, QString(130, QChar('c')), "ab" + QString(117, QChar('c')), 119},
    };
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckTextEdit(field, c, window_->TalvoButtons()[row]->TextField);
        Settle();
        if (c.start + c.typed != c.text) {
            EXPECT_EQ(beeps, ++refused);
            EXPECT_EQ(Prompt(), WindowTextOf("TextFieldRefused", "119"));
        }
    }
    platform::system::SetBeeper(nullptr);

    // Saved, the headset gives the text back as the field shows it.
    field->setText(QString());
    field->insert("Call 911");
    RunFor(1500ms);
    ASSERT_TRUE(Ui().SaveButton->isEnabled());
    Ui().SaveButton->click();
    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationSuccess));
    EXPECT_EQ(headset_->PsKey(kSpeedDialTextKey),
              (Words{0x0043, 0x0061, 0x006C, 0x006C, 0x0020, 0x0039, 0x0031, 0x0031}));
    EXPECT_EQ(headset_->PsKey(kSpeedDialLengthKey), (Words{0x00AA, 0x000A}));
    ASSERT_TRUE(Device()->CurrentTalvoButton());
    EXPECT_EQ(Device()->CurrentTalvoButton()->TextField, "Call 911");
    EXPECT_EQ(field->text(), "Call 911");
    EXPECT_FALSE(speedDial.TextField) << "the text is the window's, not the catalogue's";
}

// Multipoint or A2DP holding a value that neither of its rules names is shown as such, and written only
// when the user picks On or Off.
TEST_F(ConfigWindowWriteTest, AnOnOffValueNoRuleNamesIsShownAsOtherAndWrittenOnlyWhenChosen) {
    // Multipoint 9: neither 1 (on) nor 0 (off).
    Make(HeadsetSpec().Key(world::kMultipointKey, {0x0009}));
    Open();
    FollowReturns();
    auto& ui = Ui();
    ASSERT_EQ(Device()->MultipointOption(), UserYesNoChoice::Undefined);
    EXPECT_EQ(ui.MultipointComboBox->currentIndex(), -1);
    EXPECT_EQ(ui.MultipointComboBox->placeholderText().toStdString(), WindowTextOf("ChoiceOther"));
    RunFor(600ms);
    EXPECT_FALSE(ui.SaveButton->isEnabled()) << "nothing was edited";

    // Only A2DP changed: only A2DP is written.
    Choose(ui.A2DPComboBox, 0);
    headset_->ClearRequests();
    ui.SaveButton->click();
    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationSuccess));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_), Words{world::kA2dpKey});
    EXPECT_EQ(headset_->PsKey(world::kMultipointKey), Words{0x0009});
    EXPECT_EQ(ui.MultipointComboBox->currentIndex(), -1) << "as the returned headset has it";

    // Rules the key cannot be set by: words that are no hexadecimal numbers, and a bit mask longer than
    // the key's word, whose digits beyond its 16 bits are never laid over it. The headset's 1 is
    // neither, and On, once chosen, is refused rather than written as another value or as the old one.
    const struct {
        const char* name;
        ConfigurationType on;
        ConfigurationType off;
        std::uint16_t key;
        std::string onWord;
        std::string offWord;
        bool bits;
        QComboBox* popUp;
    } rules[] = {
        {"words", ConfigurationType::MultipointOn, ConfigurationType::MultipointOff, world::kMultipointKey,
         "ON", "OFF", false, ui.MultipointComboBox},
        {"a bit mask of 41 digits", ConfigurationType::A2DPOn, ConfigurationType::A2DPOff, world::kA2dpKey,
         std::string(40, 'x') + "1", std::string(40, 'x') + "0", true, ui.A2DPComboBox},
    };
    const auto adk = Device()->CurrentADK();
    const auto kept = adk->ConfigurationsString;
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        headset_->SetPsKey(rule.key, {0x0001});
        auto containers = adk->Configurations();
        ASSERT_TRUE(containers);
        for (const auto& container : *containers) {
            const bool on = container->Type == rule.on.rawValue();
            const bool off = container->Type == rule.off.rawValue();
            if ((on || off) && container->Configurations)
                for (const auto& each : *container->Configurations)
                    each->WordValue = WordData::initWithWord(on ? rule.onWord : rule.offWord, rule.bits);
        }
        adk->SetConfigurations(containers);
        ReIdentify();  // the window is handed the returned headset, as after a reset
        ASSERT_TRUE(RunUntil([&] {
            return window_->CurrentHeadset() == Device() &&
                   Device()->CurrentState() == GlobalState::DeviceConfiguration &&
                   Ui().CloseButton->isEnabled();
        }));
        RunFor(1500ms);
        EXPECT_EQ(rule.popUp->currentIndex(), -1);
        EXPECT_FALSE(ui.SaveButton->isEnabled());
        Choose(rule.popUp, 0);
        ASSERT_TRUE(ui.SaveButton->isEnabled());
        headset_->ClearRequests();
        ui.SaveButton->click();
        ASSERT_TRUE(Ended(MessageType::DeviceConfigurationFailed));
        EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_), Words{}) << "nothing written";
        EXPECT_EQ(headset_->PsKey(rule.key), Words{0x0001});
        EXPECT_EQ(rule.popUp->currentIndex(), -1) << "as the returned headset has it";
    }
    adk->ConfigurationsString = kept;
}

// A restore of which some keys were written and one was not leaves the headset unreset: the window then
// shows what the headset holds, read from it.
TEST_F(ConfigWindowWriteTest, AfterAPartialRestoreTheWindowShowsWhatTheHeadsetHolds) {
    // Mute, A2DP on, voice prompts off: the user's, backed up; then the factory's.
    Make(HeadsetSpec()
             .Key(world::kButtonKey, {0x0001})
             .Key(world::kA2dpKey, {0x0001})
             .Key(world::kVoicePromptsKey, {0x0000}));
    BackUpThenFactoryValues();
    Open();
    FollowReturns();
    auto& ui = Ui();
    ASSERT_TRUE(window_->TalvoButtons()[RowOf("Redial")]->IsSelected());
    ASSERT_EQ(ui.A2DPComboBox->currentIndex(), 1);
    const auto identified = Device();
    // Keys 646, 647 and 648 are written; the headset refuses 649, the voice prompts.
    const int perKey = HciCommandsOf([&] { Device()->WritePSKey(world::kMultipointKey, Words{0x0001}); });
    world_->Fault(headset_,
                  {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .skip = 3 * perKey});
    world_->Presenter().Answer(0);
    ui.RestoreButton->click();
    ASSERT_TRUE(Ended(MessageType::RestoreFail));
    EXPECT_EQ(Device(), identified) << "not reset";
    EXPECT_EQ(headset_->PsKey(world::kButtonKey), Words{0x0001});
    EXPECT_EQ(headset_->PsKey(world::kVoicePromptsKey), Words{0x0001});
    EXPECT_TRUE(window_->TalvoButtons()[RowOf("Mute")]->IsSelected());
    EXPECT_TRUE(Choice(RowOf("Mute"))->isChecked());
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 0);
    EXPECT_EQ(StatePopUp(0)->currentText(), "On") << "not written: as it was";
    EXPECT_TRUE(ui.SaveButton->isEnabled()) << "held, not in effect: a save restarts the headset with it";
}

// A save that the headset stops answering after its first write (as when the driver host goes away):
// the window shows what the headset holds, the write it took and the one it did not.
TEST_F(ConfigWindowWriteTest, ASaveCutOffPartWayShowsWhatTheHeadsetHolds) {
    Make();
    Open();
    FollowReturns();
    auto& ui = Ui();
    const int a2dp = HciCommandsOf([&] { EXPECT_TRUE(Device()->ApplyConfiguration("A2DPOff")); });
    // A2DP on (off now), multipoint off (on now).
    Choose(ui.A2DPComboBox, 0);
    Choose(ui.MultipointComboBox, 1);
    world_->Fault(
        headset_,
        {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .skip = a2dp, .times = -1});
    ui.SaveButton->click();
    ASSERT_TRUE(Ended(MessageType::DeviceConfigurationFailed));
    headset_->ClearFaults();
    EXPECT_TRUE(A2dpOn(*headset_));
    EXPECT_EQ(headset_->PsKey(world::kMultipointKey), Words{0x0001});
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), 0) << "written";
    EXPECT_EQ(ui.MultipointComboBox->currentIndex(), 0) << "not written: the headset's own";
}

}  // namespace
