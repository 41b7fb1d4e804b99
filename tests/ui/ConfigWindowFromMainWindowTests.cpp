// The configuration window as the main window opens it and follows its headset's return.
#include <algorithm>

#include "foundation/Message.h"
#include "platform/store/Localization.h"
#include "sim/SimulatedHeadset.h"
#include "tests/ui/MainWindowTest.h"
#include "tests/ui/WidgetInput.h"
#include "ui/config/ConfigViewController.h"
#include "ui_ConfigureWindow.h"

namespace {

using namespace testsupport;

class ConfigureFromMainWindowTest : public MainWindowTest {
  protected:
    void SetUp() override { ConfigViewController::Register(); }
    void TearDown() override {
        if (const auto open = ConfigViewController::Instance(); open && open->IsWindowLoaded())
            open->window()->hide();
        ConfigViewController::SetInstance(nullptr);
        ConfigurationWindow::SetFactory(nullptr);
        ConfigurationWindow::SetIsForceClose(false);
        MainWindowTest::TearDown();
    }

    // Selects the row and presses Configure: the window of its headset, shown; none when it is not.
    std::shared_ptr<ConfigViewController> Configure(int row) {
        controller_->tableView()->selectRow(row);
        Settle();
        if (SelectedIndex() != row || !controller_->btnConfigure()->isEnabled()) return nullptr;
        controller_->btnConfigure()->click();
        if (!world_->ServeUntil([] {
                const auto open = ConfigViewController::Instance();
                return open && open->IsWindowVisible();
            }))
            return nullptr;
        return ConfigViewController::Instance();
    }
};

TEST_F(ConfigureFromMainWindowTest, ConfigureShowsTheWindowOfTheSelectedHeadsetAndFollowsItsSave) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    const auto entry = Rows()[1]->Device;
    const auto other = Rows()[0]->Device;
    const auto window = Configure(1);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->CurrentDevice(), entry);
    EXPECT_TRUE(entry->isConfigFormOpened());
    EXPECT_FALSE(other->isConfigFormOpened());
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::DeviceConfiguration);

    // A save: the main window hands the returning headset to the window, which reports it.
    auto& ui = window->Outlets();
    Choose(ui.A2DPComboBox, ui.A2DPComboBox->currentIndex() == 0 ? 1 : 0);
    ASSERT_TRUE(ui.SaveButton->isEnabled());
    ui.SaveButton->click();
    ASSERT_TRUE(RunUntil([&] {
        return ui.ConfigurationPrompt->text().toStdString() ==
                   Language::Instance().GetMessage(MessageType::DeviceConfigurationSuccess).Main &&
               entry->SimpDevice()->CurrentState() == GlobalState::DeviceConfiguration;
    }));

    // Closed: the main window has its headset back.
    ui.CloseButton->click();
    ASSERT_TRUE(RunUntil(
        [&] { return !ConfigViewController::Instance() && controller_->btnConfigure()->isEnabled(); }));
    EXPECT_FALSE(entry->isConfigFormOpened());
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
}

// The headset unplugged while a save writes it: the main window closes the configuration window, and the
// user hears that only part of the settings reached the headset.
TEST_F(ConfigureFromMainWindowTest, AHeadsetUnpluggedMidSaveIsToldToHoldOnlyPartOfTheSettings) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    const auto headset = HeadsetAt(0);
    ASSERT_TRUE(headset);
    const auto window = Configure(0);
    ASSERT_TRUE(window);
    auto& ui = window->Outlets();
    // The commands of the A2DP write: the same write made directly.
    headset->ClearRequests();
    const auto a2dp = entry->SimpDevice()->A2DPOption();
    ASSERT_TRUE(entry->SimpDevice()->ApplyConfiguration(a2dp == UserYesNoChoice::Yes ? "A2DPOn" : "A2DPOff"));
    const int a2dpCommands = static_cast<int>(headset->Requests(sim::Operation::HciCommand).size());

    // A2DP and multipoint changed; the headset leaves as the multipoint write begins.
    Choose(ui.A2DPComboBox, ui.A2DPComboBox->currentIndex() == 0 ? 1 : 0);
    Choose(ui.MultipointComboBox, ui.MultipointComboBox->currentIndex() == 0 ? 1 : 0);
    world_->Fault(headset,
                  {.kind = sim::FaultKind::Unplug, .on = sim::Operation::HciCommand, .skip = a2dpCommands});
    ui.SaveButton->click();
    const std::string told = Message::Format(
        platform::store::LocalizedString("SaveCutShort", "ConfigureWindow"), {entry->SimpDevice()->Name()});
    ASSERT_TRUE(RunUntil([&] {
        const auto banners = world_->Banners();
        return !ConfigViewController::Instance() && std::count(banners.begin(), banners.end(), told) == 1;
    })) << "banners: "
        << world_->Banners().size();
    EXPECT_TRUE(Rows().empty());
}

}  // namespace
