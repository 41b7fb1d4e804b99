// Opening the configuration window from the main window, and its closing.
#include "foundation/Message.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionCustomData.h"
#include "model/DeviceSettings.h"
#include "model/DeviceSubOption.h"
#include "model/TalvoButton.h"
#include "service/FWServerData.h"
#include "tests/ui/MainWindowTest.h"
#include "ui/main/ConfigurationWindow.h"

namespace {

using namespace testsupport;

// The configuration window as a recorder.
class RecordingConfigurationWindow final : public ConfigurationWindow {
  public:
    // Records the device and opens nothing, so the tests can check which headset the window was
    // asked to show.
    void ShowForm(const std::shared_ptr<ZyrDevice>& device, ViewController&) override {
        shown.push_back(device);
    }
    void ResetSuccessful(const std::shared_ptr<ZyrDevice>& device) override { resets.push_back(device); }
    void UpdaterProgressIndicator() override { ++progress; }
    // The force flag is a static of the base class and TearDown resets it, so its value is copied
    // here, while the close is being handled.
    void MainWindow_CloseEvent(ViewController&) override {
        closedForced = ConfigurationWindow::isForceClose();
        ++closes;
    }
    // The last device shown counts as the current one; before the first ShowForm there is none and
    // the result is null.
    std::shared_ptr<ZyrDevice> CurrentDevice() const override {
        return shown.empty() ? nullptr : shown.back();
    }
    std::vector<std::shared_ptr<ZyrDevice>> shown;
    std::vector<std::shared_ptr<ZyrDevice>> resets;
    int progress = 0;
    int closes = 0;
    bool closedForced = false;
};

// Puts recorders in place of real configuration windows. The factory adds each window it makes to
// made_, so the size of made_ tells how many windows were asked for.
class ConfigureTest : public MainWindowTest {
  protected:
    void SetUp() override {
        // The lambda captures this fixture, so it must not stay installed once the test object is
        // gone.
        ConfigurationWindow::SetFactory([this] {
            made_.push_back(std::make_shared<RecordingConfigurationWindow>());
            return made_.back();
        });
    }
    // Instance, factory and force flag are statics that would otherwise carry over into the next
    // test. They are reset before the base fixture takes its own things down.
    void TearDown() override {
        ConfigurationWindow::SetInstance(nullptr);
        ConfigurationWindow::SetFactory(nullptr);
        ConfigurationWindow::SetIsForceClose(false);
        MainWindowTest::TearDown();
    }
    // Shared ownership keeps a recorder readable after the application has let go of its window.
    std::vector<std::shared_ptr<RecordingConfigurationWindow>> made_;
};

TEST_F(ConfigureTest, ConfigureOpensTheWindowForTheSelectedHeadsetAndItsClosingFreesIt) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    ASSERT_TRUE(controller_->btnConfigure()->isEnabled());
    GlobalInfo::SharedInstance().SaveUserId(57);
    // Earlier work with the service must end before the requests are cleared, or a late request
    // would be counted with those of the click.
    ASSERT_TRUE(RunUntil([&] { return world_->Service().ActiveWork() == 0; }));
    world_->Server().ClearRequests();
    controller_->btnConfigure()->click();
    Settle();
    // The click's own request may still be under way after Settle, so wait for it before counting.
    ASSERT_TRUE(RunUntil([&] { return world_->Service().ActiveWork() == 0; }));
    EXPECT_EQ(
        world_->Server().PathsStartingWith(std::string(world::kServicePrefix) + "UpdateDeviceDataDto").size(),
        1u)
        << "the service hears of the headset being configured";
    // Stops the test here if no window was made, since the next lines index made_[0].
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(ConfigurationWindow::Instance(), made_[0]);
    EXPECT_EQ(made_[0]->shown, std::vector<std::shared_ptr<ZyrDevice>>{entry});
    EXPECT_TRUE(entry->isConfigFormOpened());
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::DeviceConfiguration);
    EXPECT_FALSE(controller_->btnUpdate()->isEnabled());
    EXPECT_FALSE(controller_->btnConfigure()->isEnabled()) << "busy: no command";
    EXPECT_FALSE(controller_->tableView()->isEnabled());

    // The recorder has no form that could be closed and report back, so the test makes the closing
    // call itself. Given no headset, the call still has to free the one being configured.
    controller_->EnableConfig();
    Settle();
    EXPECT_FALSE(entry->isConfigFormOpened());
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
    EXPECT_TRUE(controller_->btnConfigure()->isEnabled());
    EXPECT_TRUE(controller_->tableView()->isEnabled());
}

TEST_F(ConfigureTest, ClosingGivesBackTheConfiguredHeadsetNotWhicheverRowIsSelectedNow) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    controller_->tableView()->selectRow(0);
    Settle();
    const auto configured = Rows()[0]->Device;
    const auto other = Rows()[1]->Device;
    controller_->btnConfigure()->click();
    Settle();
    ASSERT_EQ(made_.size(), 1u);
    ASSERT_TRUE(configured->isConfigFormOpened());
    // Meanwhile the selection moved to a headset that is busy with something else.
    controller_->tableView()->selectRow(1);
    Settle();
    // Without this the test would prove nothing: with row 0 still selected, freeing the selected
    // headset and freeing the configured one would look the same.
    ASSERT_EQ(SelectedIndex(), 1);
    // Downloading differs from both Idle and DeviceConfiguration, so a release that hits the wrong
    // headset shows up as a change of this state.
    other->SimpDevice()->SetDeviceState(GlobalState::Downloading);

    controller_->EnableConfig(configured);
    Settle();
    EXPECT_FALSE(configured->isConfigFormOpened());
    EXPECT_EQ(configured->SimpDevice()->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(other->SimpDevice()->CurrentState(), GlobalState::Downloading)
        << "the selected headset is left alone";
    // The state was set by hand and no download is there to end it, so the test puts it back.
    other->SimpDevice()->SetDeviceState(GlobalState::Idle);
}

TEST_F(ConfigureTest, AHeadsetWithoutAFirmwareVersionIsNotConfigured) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = Rows()[0]->Device->SimpDevice();
    // A null version stands for a headset whose current firmware could not be told.
    headset->SetFWVersion(nullptr);
    controller_->btnConfigure()->click();
    Settle();
    // An empty list means the factory was not even called: the refusal comes before any window is
    // made.
    EXPECT_TRUE(made_.empty());
    const auto boxes = world_->Presenter().Boxes();
    ASSERT_FALSE(boxes.empty());
    const auto& message = Language::Instance().GetMessage(MessageType::CorruptedCurrentFirmwareVersion);
    EXPECT_EQ(boxes.back().messageText,
              Message::Format(message.Title, {"Corvane Updater", std::string(world::kModelName)}));
    EXPECT_EQ(headset->CurrentState(), GlobalState::Idle);
}

TEST_F(ConfigureTest, TheHeadsetsOptionsGetTheSettingsOffersAndKeepTheirSelectionByName) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    const auto settings = entry->SimpDevice()->CurrentDeviceSettings();
    const auto options = entry->SimpDevice()->DeviceOptions();
    ASSERT_TRUE(settings);
    ASSERT_FALSE(options.empty());
    const auto& option = options.front();  // "Voice prompts", on in the headset
    // The selection is dereferenced on the next line, so the test cannot go on without one.
    ASSERT_TRUE(option->StateSubOptionSelected);
    // Held as a copy, because the offers below replace the selected sub-option.
    const auto selected = option->StateSubOptionSelected->Name;
    // Builds sub-options that carry a name and nothing else, so a match between lists can rest on
    // the name alone. The names are taken by value so that each can be moved into its sub-option.
    const auto named = [](std::vector<std::string> names) {
        std::vector<std::shared_ptr<DeviceSubOption>> list;
        for (auto& name : names) {
            list.push_back(std::make_shared<DeviceSubOption>());
            list.back()->Name = std::move(name);
        }
        return std::optional(list);
    };
    // Replaces the settings' offers with a single one for this option, disabled, with a new
    // description, the given states and no value list, then has the controller apply it to the
    // headset's options.
    const auto offer = [&](std::vector<std::string> states) {
        settings->SetDeviceOptionsEnabled(std::vector{DeviceOptionCustomData::initWithDeviceOptionId(
            option->DeviceOptionId, false, "Spoken prompts", named(std::move(states)), std::nullopt)});
        controller_->PrepareDeviceOptionsForConfigForm(entry);
    };

    // The offer's list in its own order: the headset's choice is found in it by name.
    offer({"Quiet", *selected, "Loud"});
    EXPECT_FALSE(option->IsEnabled);
    EXPECT_EQ(option->Description, "Spoken prompts");
    ASSERT_TRUE(option->StateSubOptionSelected);
    EXPECT_EQ(option->StateSubOptionSelected->Name, selected);
    // In the offered list "Quiet" is 0, the headset's choice 1 and "Loud" 2.
    EXPECT_EQ(option->StateSubOptionSelectedIndex, 1);
    EXPECT_EQ(option->ValueSubOptionSelectedIndex, -1) << "it has no value sub-options";

    // A list without the headset's choice: nothing selected.
    offer({"Quiet", "Loud"});
    EXPECT_EQ(option->StateSubOptionSelected, nullptr);
    // -1 stands for no selection, and it has to change together with the pointer: the index 1 of
    // the former list would be "Loud" in this one.
    EXPECT_EQ(option->StateSubOptionSelectedIndex, -1);
    settings->SetDeviceOptionsEnabled(std::nullopt);
}

TEST_F(ConfigureTest, TheConfiguredHeadsetLeavingClosesItsWindowWithoutQuestions) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    controller_->btnConfigure()->click();
    Settle();
    ASSERT_EQ(made_.size(), 1u);
    // The headset goes away while its window is open, with no call from the test to close it.
    world_->Unplug(world_->Headset(0));
    ASSERT_TRUE(WaitRows(0));
    EXPECT_EQ(made_[0]->closes, 1);
    // The recorder read the flag during the close call, so this shows it was set before the window
    // was told to close, not afterwards.
    EXPECT_TRUE(made_[0]->closedForced);
}

}  // namespace
