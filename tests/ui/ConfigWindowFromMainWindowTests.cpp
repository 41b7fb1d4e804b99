// The configuration window as the main window opens it and follows its headset's return.
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "device/Backup.h"
#include "foundation/Message.h"
#include "model/DeviceSettings.h"
#include "model/TalvoButton.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/Localization.h"
#include "sim/SimulatedHeadset.h"
#include "tests/ui/MainWindowTest.h"
#include "tests/ui/WidgetInput.h"
#include "ui/config/ConfigViewController.h"
#include "ui/config/TalvoButtonsTableModel.h"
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

    // A row of a table of cases ends its window and world before the next row makes its own.
    void EndRow() {
        ConfigViewController::SetInstance(nullptr);
        controller_->window()->hide();
        controller_.reset();
        world_.reset();
    }

    // The row that lists the headset; -1 when none does.
    int RowOf(const std::shared_ptr<ZyrDevice>& entry) const {
        const auto rows = Rows();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->Device == entry) return static_cast<int>(i);
        return -1;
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

    // Headsets of one model whose settings offer a choice that takes a text ("Speed dial", which the
    // fixture's ADK has rules for) besides "Mute" and "Redial"; no list of offers, as the fixture's.
    void MakeWithATextChoice(int headsets) {
        Make(0, testsupport::WorldOptions().NoMainWindow().CatalogueLater());
        const std::string service = world::kServicePrefix;
        world_->Server().Route(
            service + "GetTalvoButtonDto",
            {200, HeadsetWorld::ChangedFixture("GetTalvoButtonDto", "\"GetTalvoButtonDtoResult\": [",
                                               "\"GetTalvoButtonDtoResult\": [{\"TalvoButtonId\": 3, "
                                               "\"Name\": \"Speed dial\", \"IsSupportsTextField\": true, "
                                               "\"IsEnabled\": true, \"DeviceSettingsIds\": [1]},")});
        world_->Server().Route(
            service + "GetDeviceSettingsDto",
            {200, HeadsetWorld::ChangedFixture("GetDeviceSettingsDto", "\"TalvoButtonIds\": [",
                                               "\"TalvoButtonIds\": [3, ")});
        ASSERT_TRUE(world_->ReadCatalogue());
        for (int i = 0; i < headsets; ++i)
            world_->Plug();
        ASSERT_TRUE(WaitRows(static_cast<std::size_t>(headsets)));
    }

    // The row of the button choice `name` in the window; -1 when it has none.
    static int ChoiceRow(const ConfigViewController& window, const std::string& name) {
        const auto& rows = window.TalvoButtons();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->Name == name) return static_cast<int>(i);
        return -1;
    }
    static QWidget* RowControl(const ConfigViewController& window, const std::string& name, int column) {
        auto* table = window.TalvoButtonsTableView();
        return table->indexWidget(table->model()->index(ChoiceRow(window, name), column));
    }
    static QRadioButton* Choice(const ConfigViewController& window, const std::string& name) {
        return qobject_cast<QRadioButton*>(RowControl(window, name, TalvoButtonsTableModel::ChoiceColumn));
    }
    static QLineEdit* ChoiceText(const ConfigViewController& window, const std::string& name) {
        return qobject_cast<QLineEdit*>(RowControl(window, name, TalvoButtonsTableModel::TextColumn));
    }
    // A click on the row's radio button, where a radio button takes clicks: its indicator.
    void ClickChoice(const ConfigViewController& window, const std::string& name) {
        QRadioButton* radio = Choice(window, name);
        ASSERT_NE(radio, nullptr) << name;
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
        Settle();
    }
    // The choice the window shows picked; empty when none is.
    static std::string Picked(const ConfigViewController& window) {
        for (const TalvoButton* row : window.TalvoButtons())
            if (row->IsSelected()) return row->Name.value_or("");
        return {};
    }
    // The choices the window offers as the user sees them: the rows whose radio button takes a click.
    static std::vector<std::string> Offered(const ConfigViewController& window) {
        std::vector<std::string> names;
        for (const TalvoButton* row : window.TalvoButtons()) {
            const QRadioButton* radio = Choice(window, row->Name.value_or(""));
            if (row->IsEnabled && radio && radio->isEnabled()) names.push_back(row->Name.value_or(""));
        }
        return names;
    }
    // A world with one headset listed, and its window open.
    struct Opened {
        std::shared_ptr<ZyrDevice> entry;
        std::shared_ptr<SimpleDevice> device;  // what the entry held when the window opened
        std::shared_ptr<sim::SimulatedHeadset> headset;
        std::shared_ptr<ConfigViewController> window;
    };
    Opened OpenTheOnlyHeadset(HeadsetSpec spec = {}) {
        Make(0);
        const auto headset = world_->Plug(std::move(spec));
        if (!WaitRows(1)) return {};
        const auto entry = Rows()[0]->Device;
        return {entry, entry->SimpDevice(), headset, Configure(0)};
    }
    // A headset that shows no serial number.
    static HeadsetSpec SerialLess() {
        return HeadsetSpec().Edit([](sim::HeadsetConfig& config) { config.serialNumber.clear(); });
    }
    // The box of a window whose headset left.
    static std::string UnpluggedTitle() {
        return Message::Format(platform::store::LocalizedString("UnpluggedTitle", "ConfigureWindow"),
                               {world::kModelName});
    }
    std::size_t Told(std::size_t boxesBefore) const {
        const auto boxes = world_->Presenter().Boxes();
        return static_cast<std::size_t>(
            std::count_if(boxes.begin() + static_cast<std::ptrdiff_t>(boxesBefore), boxes.end(),
                          [](const auto& box) { return box.messageText == UnpluggedTitle(); }));
    }
    // The settings keys written to the headset: what identifying a headset writes (its product string)
    // left out.
    static std::vector<std::uint16_t> SettingsWritten(const sim::SimulatedHeadset& headset) {
        auto keys = HeadsetWorld::PsKeysWritten(headset);
        std::erase(keys, world::kProductKey);
        return keys;
    }
    // Presses Save where the window still offers it.
    static void SaveIfOffered(ConfigViewController& window) {
        if (window.IsWindowVisible() && window.Outlets().SaveButton->isEnabled())
            window.Outlets().SaveButton->click();
    }
    static std::string Prompt(ConfigViewController& window) {
        return window.Outlets().ConfigurationPrompt->text().toStdString();
    }
    // Whether the window takes no click: every control it shows that acts or changes a choice is disabled.
    static bool Locked(ConfigViewController& window) {
        const auto& ui = window.Outlets();
        for (const QWidget* control :
             {static_cast<const QWidget*>(ui.SaveButton), static_cast<const QWidget*>(ui.DefaultButton),
              static_cast<const QWidget*>(ui.CloseButton),
              static_cast<const QWidget*>(ui.TalvoButtonsTableView),
              static_cast<const QWidget*>(ui.A2DPComboBox),
              static_cast<const QWidget*>(ui.MultipointComboBox),
              static_cast<const QWidget*>(ui.ClearPairingMemoryButton),
              static_cast<const QWidget*>(ui.RestoreButton)})
            if (control->isVisibleTo(window.window()) && control->isEnabled()) return false;
        return true;
    }
    // The save ended, and the headset it wrote to is back.
    bool Saved(ConfigViewController& window) {
        return RunUntil([&] {
            const auto headset = window.CurrentHeadset();
            return window.Outlets().ConfigurationPrompt->text().toStdString() ==
                       MainOf(MessageType::DeviceConfigurationSuccess) &&
                   headset && headset->CurrentState() == GlobalState::DeviceConfiguration &&
                   window.HeadsetWorkUnderWay() == 0;
        });
    }
};

// Two headsets of one model, a window each: the model's button choices are the catalogue's, but what a
// window shows, keeps and writes of them is its own headset's.
TEST_F(ConfigureFromMainWindowTest, TwoWindowsOfOneModelKeepPickAndSaveTheirOwnChoices) {
    MakeWithATextChoice(2);
    const auto entryA = Rows()[0]->Device;
    const auto entryB = Rows()[1]->Device;
    const auto headsetA = HeadsetAt(0);
    const auto headsetB = HeadsetAt(1);
    ASSERT_TRUE(headsetA && headsetB);
    ASSERT_EQ(headsetA->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0002}) << "both on Redial";
    ASSERT_EQ(headsetB->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0002});

    // A: "Speed dial" picked and a number typed, not saved.
    const auto a = Configure(0);
    ASSERT_TRUE(a);
    ClickChoice(*a, "Speed dial");
    QLineEdit* textA = ChoiceText(*a, "Speed dial");
    ASSERT_TRUE(textA && textA->isEnabled());
    textA->insert("111");
    Settle();

    // B opened beside it: B shows its own headset's choice, A keeps its pick and text.
    const auto b = Configure(1);
    ASSERT_TRUE(b);
    ASSERT_NE(a, b);
    EXPECT_EQ(Picked(*b), "Redial");
    EXPECT_EQ(ChoiceText(*b, "Speed dial")->text(), "");
    EXPECT_EQ(Picked(*a), "Speed dial") << "the second window kept the first one's pick";
    EXPECT_EQ(textA->text(), "111");
    EXPECT_TRUE(a->Outlets().SaveButton->isEnabled());

    // Texts in B stay B's.
    ClickChoice(*b, "Speed dial");
    ChoiceText(*b, "Speed dial")->insert("222");
    Settle();
    EXPECT_EQ(textA->text(), "111");
    EXPECT_EQ(a->TalvoButtons()[ChoiceRow(*a, "Speed dial")]->TextField, "111");

    // A goes back to its headset's choice, then B picks another: the pick stays B's.
    ClickChoice(*a, "Redial");
    ClickChoice(*b, "Mute");
    EXPECT_EQ(Picked(*b), "Mute");
    EXPECT_EQ(Picked(*a), "Redial") << "a pick in the second window showed in the first";
    EXPECT_TRUE(Choice(*a, "Redial")->isChecked());
    EXPECT_FALSE(Choice(*a, "Mute")->isChecked());
    EXPECT_EQ(ChoiceText(*a, "Speed dial")->text(), "111") << "a window keeps the text of a choice left";

    // A changes A2DP only: its save writes A2DP only, to A.
    auto& uiA = a->Outlets();
    const int a2dp = uiA.A2DPComboBox->currentIndex();
    Choose(uiA.A2DPComboBox, a2dp == 0 ? 1 : 0);
    const auto keysOfB = headsetB->PsKeys();
    headsetA->ClearRequests();
    ASSERT_TRUE(uiA.SaveButton->isEnabled());
    uiA.SaveButton->click();
    ASSERT_TRUE(Saved(*a));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headsetA), std::vector<std::uint16_t>{world::kA2dpKey});
    EXPECT_EQ(headsetA->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0002})
        << "B's pick, written to A";
    EXPECT_EQ(headsetB->PsKeys(), keysOfB) << "nothing written to B";
    EXPECT_EQ(Picked(*a), "Redial");

    // B still has its pick, after A's save and A's return, and writes it to B.
    EXPECT_EQ(Picked(*b), "Mute");
    EXPECT_EQ(ChoiceText(*b, "Speed dial")->text(), "222");
    auto& uiB = b->Outlets();
    ASSERT_TRUE(RunUntil([&] { return uiB.SaveButton->isEnabled(); }));
    uiB.SaveButton->click();
    ASSERT_TRUE(Saved(*b));
    EXPECT_EQ(headsetB->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0001});
    EXPECT_EQ(headsetA->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0002});
    EXPECT_EQ(entryB->SimpDevice()->CurrentTalvoButton()->Name, "Mute");
    EXPECT_EQ(entryA->SimpDevice()->CurrentTalvoButton()->Name, "Redial");

    // The catalogue's choices carry nothing of either window.
    for (const TalvoButton* choice : *entryA->SimpDevice()->CurrentDeviceSettings()->TalvoButtons) {
        SCOPED_TRACE(choice->Name.value_or(""));
        EXPECT_FALSE(choice->IsSelected());
        EXPECT_FALSE(choice->TextField);
        EXPECT_TRUE(choice->IsEnabled);
    }
}

// A window that closed locked (its headset restarting back to HID mode, or a save under way) leaves the
// model's choices as the settings offer them: the next windows, of that headset or another of the
// model, offer them enabled; so does one opened while the first still waits for its headset.
TEST_F(ConfigureFromMainWindowTest, AWindowOpensWithTheChoicesTheSettingsOfferWhateverAnotherWindowDid) {
    MakeWithATextChoice(2);
    const std::vector<std::string> all = {"Speed dial", "Mute", "Redial"};
    const auto first = Rows()[0]->Device;
    const auto firstHeadset = HeadsetAt(0);
    const auto offeredInFreshWindows = [&] {
        for (int row = 0; row < 2; ++row) {
            SCOPED_TRACE(row);
            const auto window = Configure(row);
            ASSERT_TRUE(window);
            EXPECT_EQ(Offered(*window), all);
            window->MainWindow_CloseEvent();
            ASSERT_TRUE(RunUntil([&] { return !ConfigViewController::Instance() && world_->PassEnded(); }));
            Settle();
        }
    };

    {
        SCOPED_TRACE("closed while its headset restarts back to HID mode");
        const auto window = Configure(0);
        ASSERT_TRUE(window);
        first->SimpDevice()->SetMode(ModeType::USB_DFU_8670);
        Click(window->Outlets().CloseButton);
        ASSERT_TRUE(RunUntil([&] { return !window->IsWindowVisible() && !first->isConfigFormOpened(); }));
        ASSERT_TRUE(RunUntil([&] { return first->SimpDevice()->CurrentState() == GlobalState::Idle; }));
        offeredInFreshWindows();
    }
    {
        SCOPED_TRACE("closed while a save writes");
        const auto window = Configure(0);
        ASSERT_TRUE(window);
        ClickChoice(*window, "Mute");
        ASSERT_TRUE(window->Outlets().SaveButton->isEnabled());
        window->Outlets().SaveButton->click();
        Settle();
        EXPECT_TRUE(Offered(*window).empty()) << "locked while it writes";
        world_->Presenter().Answer(0);
        window->window()->close();
        ASSERT_TRUE(RunUntil([&] {
            return !window->IsWindowVisible() && !first->isConfigFormOpened() &&
                   first->SimpDevice()->CurrentState() == GlobalState::Idle && world_->PassEnded();
        }));
        offeredInFreshWindows();
    }
    {
        SCOPED_TRACE("opened while the first window waits for its headset's restart");
        const auto window = Configure(0);
        ASSERT_TRUE(window);
        first->SimpDevice()->SetMode(ModeType::USB_DFU_8670);
        world_->Fault(firstHeadset, {.kind = sim::FaultKind::Timeout, .on = sim::Operation::HciCommand});
        Click(window->Outlets().CloseButton);
        ASSERT_TRUE(RunUntil([&] { return window->IsAwaitingReturn(); }));
        EXPECT_TRUE(Offered(*window).empty()) << "locked while it waits";
        const auto second = Configure(1);
        ASSERT_TRUE(second);
        EXPECT_EQ(Offered(*second), all);
    }
}

// The headset of a window unplugged and another one of its model plugged into that port at once: Save
// as the listener still settles the port, or once the device core took the other headset for the one that
// left (its entry now holds it). The window writes nothing to either, says the headset was disconnected and
// goes; the other headset is listed as it is, with neither the window's pick nor its A2DP value.
TEST_F(ConfigureFromMainWindowTest, AWindowWritesNothingToAnotherHeadsetAtItsPort) {
    // A headset without a serial number is told from another one by the Bluetooth address the window read
    // it with; one that shows a serial number is never one that showed none.
    struct Case {
        const char* name;
        bool serial;       // the window's headset shows a serial number of its own
        bool otherSerial;  // so does the other one
        bool handled;      // the other's arrival handled before Save, or the listener still settling
    };
    const Case cases[] = {
        {"serial numbers, the listener still settling", true, true, false},
        {"serial numbers, its arrival handled", true, true, true},
        {"neither has a serial number, the listener still settling", false, false, false},
        {"neither has a serial number, its arrival handled", false, false, true},
        {"only the other has a serial number, the listener still settling", false, true, false},
        {"only the other has a serial number, its arrival handled", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool handled = c.handled;
        const auto open = OpenTheOnlyHeadset(c.serial ? HeadsetSpec() : SerialLess());
        ASSERT_TRUE(open.window);
        ClickChoice(*open.window, "Mute");
        ASSERT_TRUE(open.window->Outlets().SaveButton->isEnabled());
        const auto boxes = world_->Presenter().Boxes().size();
        open.headset->ClearRequests();

        world_->Unplug(open.headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*open.headset); }));
        // A2DP on: the window shows the first headset's off, which the user never touched.
        const auto spec = c.otherSerial ? HeadsetSpec() : SerialLess();
        const auto other =
            world_->PlugIntoPortOf(*open.headset, HeadsetSpec(spec).Key(world::kA2dpKey, {0x0001}));
        const auto keysOfOther = other->PsKeys();
        if (handled) {
            ASSERT_TRUE(
                RunUntil([&] { return open.entry->SimpDevice() != open.device && world_->PassEnded(); }));
            Settle();
        }
        SaveIfOffered(*open.window);
        ASSERT_TRUE(RunUntil([&] {
            return open.window->HeadsetWorkUnderWay() == 0 && open.entry->SimpDevice() != open.device &&
                   world_->PassEnded();
        }));
        Settle();
        EXPECT_TRUE(SettingsWritten(*other).empty()) << "written to the other headset";
        EXPECT_EQ(other->PsKey(world::kButtonKey), keysOfOther.at(world::kButtonKey));
        EXPECT_EQ(other->PsKey(world::kA2dpKey), keysOfOther.at(world::kA2dpKey));
        EXPECT_TRUE(SettingsWritten(*open.headset).empty());
        EXPECT_FALSE(open.window->IsWindowVisible());
        ASSERT_EQ(Told(boxes), 1u);
        EXPECT_EQ(world_->Presenter().Boxes().back().informativeText,
                  platform::store::LocalizedString("HidModeUnpluggedMain", "ConfigureWindow"));
        ASSERT_EQ(Rows().size(), 1u);
        EXPECT_EQ(Rows()[0]->Device, open.entry);
        EXPECT_NE(open.entry->SimpDevice()->DeviceIdString(), open.device->DeviceIdString())
            << "the other one listed";
        EXPECT_FALSE(open.entry->isConfigFormOpened());
        EXPECT_EQ(open.entry->SimpDevice()->CurrentState(), GlobalState::Idle);
        EndRow();
    }
}

// Two headsets of one model, a window each, swapped between their ports: neither window writes its picks
// to the headset now at its port; both say their headset was disconnected and go. Without serial numbers
// the Bluetooth addresses the windows read tell them apart.
TEST_F(ConfigureFromMainWindowTest, SwappedHeadsetsGetNeitherWindowsPicks) {
    for (const bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "with serial numbers" : "without serial numbers");
        Make(0);
        world_->Plug(serial ? HeadsetSpec() : SerialLess());
        world_->Plug(serial ? HeadsetSpec() : SerialLess());
        ASSERT_TRUE(WaitRows(2));
        const auto entries = std::vector{Rows()[0]->Device, Rows()[1]->Device};
        const auto opened = std::vector{entries[0]->SimpDevice(), entries[1]->SimpDevice()};
        const auto headsets = std::vector{HeadsetAt(0), HeadsetAt(1)};
        const auto first = Configure(0);
        ASSERT_TRUE(first);
        ClickChoice(*first, "Mute");
        const auto second = Configure(1);
        ASSERT_TRUE(second);
        auto& ui = second->Outlets();
        Choose(ui.A2DPComboBox, ui.A2DPComboBox->currentIndex() == 0 ? 1 : 0);
        ASSERT_TRUE(first->Outlets().SaveButton->isEnabled());
        ASSERT_TRUE(ui.SaveButton->isEnabled());
        const auto keys = std::vector{headsets[0]->PsKeys(), headsets[1]->PsKeys()};
        for (const auto& headset : headsets)
            headset->ClearRequests();
        const auto boxes = world_->Presenter().Boxes().size();

        world_->Swap(headsets[0], headsets[1]);
        ASSERT_TRUE(RunUntil([&] {
            return entries[0]->SimpDevice() != opened[0] && entries[1]->SimpDevice() != opened[1] &&
                   world_->PassEnded();
        }));
        Settle();
        EXPECT_EQ(entries[0]->SimpDevice()->DeviceIdString(), opened[1]->DeviceIdString()) << "swapped";
        for (const auto& window : {first, second})
            SaveIfOffered(*window);
        ASSERT_TRUE(RunUntil([&] {
            return first->HeadsetWorkUnderWay() == 0 && second->HeadsetWorkUnderWay() == 0 &&
                   world_->PassEnded();
        }));
        Settle();
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(SettingsWritten(*headsets[i]).empty());
            EXPECT_EQ(headsets[i]->PsKey(world::kButtonKey), keys[i].at(world::kButtonKey));
            EXPECT_EQ(headsets[i]->PsKey(world::kA2dpKey), keys[i].at(world::kA2dpKey));
            EXPECT_FALSE(entries[i]->isConfigFormOpened());
        }
        EXPECT_FALSE(first->IsWindowVisible());
        EXPECT_FALSE(second->IsWindowVisible());
        EXPECT_EQ(Told(boxes), 2u);
        EXPECT_EQ(Rows().size(), 2u);
        EndRow();
    }
}

// The headset unplugged and plugged in again at once, before the listener settled: the same headset,
// known by its serial number. The window goes on with it as the user left it, the picks kept well past the
// window's refresh, and Save writes them to it.
TEST_F(ConfigureFromMainWindowTest, TheHeadsetBackAtOnceKeepsTheWindowsPicks) {
    const auto open = OpenTheOnlyHeadset();
    ASSERT_TRUE(open.window);
    auto& ui = open.window->Outlets();
    ClickChoice(*open.window, "Mute");
    const int a2dp = ui.A2DPComboBox->currentIndex() == 0 ? 1 : 0;
    Choose(ui.A2DPComboBox, a2dp);
    const auto boxes = world_->Presenter().Boxes().size();

    world_->Unplug(open.headset);
    ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*open.headset); }));
    world_->Replug(open.headset);
    ASSERT_TRUE(RunUntil([&] { return open.entry->SimpDevice() != open.device && world_->PassEnded(); }));
    world_->RunFor(std::chrono::seconds(15));
    Settle();
    ASSERT_TRUE(open.window->IsWindowVisible());
    EXPECT_EQ(Told(boxes), 0u);
    EXPECT_EQ(Picked(*open.window), "Mute") << "the pick was dropped";
    EXPECT_EQ(ui.A2DPComboBox->currentIndex(), a2dp);
    ASSERT_TRUE(ui.SaveButton->isEnabled());

    open.headset->ClearRequests();
    ui.SaveButton->click();
    ASSERT_TRUE(Saved(*open.window));
    EXPECT_EQ(SettingsWritten(*open.headset),
              (std::vector<std::uint16_t>{world::kButtonKey, world::kA2dpKey}));
    EXPECT_EQ(open.headset->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0001});
    EXPECT_EQ(Picked(*open.window), "Mute");
    EXPECT_EQ(Rows().size(), 1u);
}

// The headset, with or without a serial number, unplugged and plugged straight back, and Save pressed as
// its return is still being settled: the window's own headset back is its own, and the picks are written
// to it.
TEST_F(ConfigureFromMainWindowTest, SaveAsTheHeadsetIsBackAtOnceWritesThePicksToIt) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "with a serial number" : "without a serial number");
        const auto open = OpenTheOnlyHeadset(serial ? HeadsetSpec() : SerialLess());
        ASSERT_TRUE(open.window);
        auto& ui = open.window->Outlets();
        ClickChoice(*open.window, "Mute");
        const auto boxes = world_->Presenter().Boxes().size();

        world_->Unplug(open.headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*open.headset); }));
        world_->Replug(open.headset);
        open.headset->ClearRequests();
        ASSERT_TRUE(ui.SaveButton->isEnabled());
        ui.SaveButton->click();
        ASSERT_TRUE(Saved(*open.window)) << "not saved";
        EXPECT_NE(open.entry->SimpDevice(), open.device) << "saved once it was back";
        EXPECT_EQ(Told(boxes), 0u);
        EXPECT_TRUE(open.window->IsWindowVisible());
        EXPECT_EQ(SettingsWritten(*open.headset), std::vector<std::uint16_t>{world::kButtonKey});
        EXPECT_EQ(open.headset->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0001});
        EXPECT_EQ(Picked(*open.window), "Mute");
        EndRow();
    }
}

// The headset of a window unplugged and, at its port, another one the device core cannot identify (its
// Bluetooth address unread: the key absent or empty), its own back while the port goes on settling past the
// Save's wait, or nothing: Save as the listener still settles, once the device core has settled the port, or
// seconds later. A headset the window cannot tell is its own is not its own: nothing is written to whatever
// is at its port, and the window says the headset was disconnected and goes; as soon as the device core has
// settled the port, or when the wait runs out.
TEST_F(ConfigureFromMainWindowTest, ASaveWritesNothingToAHeadsetTheWindowCannotTellIsItsOwn) {
    enum class AtPort { AddressAbsent, AddressEmpty, ItsOwnLate, Nothing };
    enum class Pressed { AsItSettles, OnceSettled, SecondsLater };
    struct Case {
        const char* name;
        bool serial;  // both headsets show serial numbers of their own
        AtPort atPort;
        Pressed pressed;
    };
    const Case cases[] = {
        {"another one, its address absent, Save as the listener settles", true, AtPort::AddressAbsent,
         Pressed::AsItSettles},
        {"another one, its address empty, Save as the listener settles, no serial numbers", false,
         AtPort::AddressEmpty, Pressed::AsItSettles},
        {"another one, its address absent, Save once the port is settled, no serial numbers", false,
         AtPort::AddressAbsent, Pressed::OnceSettled},
        {"another one, its address empty, Save seconds later", true, AtPort::AddressEmpty,
         Pressed::SecondsLater},
        {"another one, its address absent, Save seconds later, no serial numbers", false,
         AtPort::AddressAbsent, Pressed::SecondsLater},
        {"its own back, the port settling past the wait", true, AtPort::ItsOwnLate, Pressed::AsItSettles},
        {"its own back, the port settling past the wait, no serial number", false, AtPort::ItsOwnLate,
         Pressed::AsItSettles},
        {"unplugged for good, Save as the listener settles", true, AtPort::Nothing, Pressed::AsItSettles},
        {"unplugged for good, Save as the listener settles, no serial number", false, AtPort::Nothing,
         Pressed::AsItSettles},
    };
    const auto wait = platform::Seconds(ConfigViewController::kSettleSeconds);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto open = OpenTheOnlyHeadset(c.serial ? HeadsetSpec() : SerialLess());
        ASSERT_TRUE(open.window);
        ClickChoice(*open.window, "Mute");
        ASSERT_TRUE(open.window->Outlets().SaveButton->isEnabled());
        const auto boxes = world_->Presenter().Boxes().size();
        open.headset->ClearRequests();

        world_->Unplug(open.headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*open.headset); }));
        auto atPort = open.headset;
        if (c.atPort == AtPort::ItsOwnLate) {
            world_->HoldThePort(*open.headset);
            world_->Replug(open.headset);
        } else if (c.atPort != AtPort::Nothing) {
            auto spec = c.serial ? HeadsetSpec() : SerialLess();
            if (c.atPort == AtPort::AddressAbsent) {
                spec.Erase(1);
            } else {
                spec.Key(1, {});
            }
            atPort = world_->PlugIntoPortOf(*open.headset, spec);
        }
        const auto buttonAtPort = atPort->PsKey(world::kButtonKey);
        if (c.pressed != Pressed::AsItSettles) {
            ASSERT_TRUE(RunUntil(
                [&] { return !world_->Manager().IsRemovalKnown(open.entry) && world_->PassEnded(); }));
            Settle();
            ASSERT_EQ(open.entry->SimpDevice(), open.device) << "the row lists the first headset still";
        }
        if (c.pressed == Pressed::SecondsLater) world_->RunFor(std::chrono::seconds(6));
        Settle();
        const auto savedAt = world_->Clock().Now();
        ASSERT_TRUE(open.window->Outlets().SaveButton->isEnabled());
        open.window->Outlets().SaveButton->click();
        ASSERT_TRUE(RunUntil([&] {
            return Told(boxes) > 0 && !open.window->IsWindowVisible() &&
                   open.window->HeadsetWorkUnderWay() == 0;
        })) << "told nothing";
        const auto toldAfter = world_->Clock().Now() - savedAt;
        if (c.atPort == AtPort::ItsOwnLate) {
            EXPECT_GE(toldAfter, wait) << "told before the wait ran out";
            ASSERT_TRUE(world_->AnnounceTheHeldPort(*open.headset));
        } else {
            EXPECT_LT(toldAfter, wait) << "told only when the wait ran out";
        }
        ASSERT_TRUE(RunUntil([&] { return world_->PassEnded(); }));
        world_->RunFor(std::chrono::seconds(5));
        Settle();
        EXPECT_TRUE(SettingsWritten(*atPort).empty()) << "written to the headset at its port";
        EXPECT_EQ(atPort->PsKey(world::kButtonKey), buttonAtPort);
        EXPECT_TRUE(SettingsWritten(*open.headset).empty());
        EXPECT_EQ(Told(boxes), 1u);
        EXPECT_EQ(world_->Presenter().Boxes().back().informativeText,
                  platform::store::LocalizedString("HidModeUnpluggedMain", "ConfigureWindow"));
        EXPECT_FALSE(open.entry->isConfigFormOpened());
        EXPECT_EQ(Rows().size(), c.atPort == AtPort::Nothing ? 0u : 1u);
        EndRow();
    }
}

// The headset unplugged and plugged straight back, its port settling for seconds (a busy bus), and Save
// pressed meanwhile: the window shows that it waits, locked as for its other work and saying what it waits
// for, the whole time; once the headset is back it writes the picks to it and is the user's again.
TEST_F(ConfigureFromMainWindowTest, ASaveThatWaitsForTheHeadsetShowsItWaitsThenWritesItsOwnHeadsetBack) {
    for (const bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "with a serial number" : "without a serial number");
        const auto open = OpenTheOnlyHeadset(serial ? HeadsetSpec() : SerialLess());
        ASSERT_TRUE(open.window);
        auto& ui = open.window->Outlets();
        ClickChoice(*open.window, "Mute");
        const auto boxes = world_->Presenter().Boxes().size();
        world_->Unplug(open.headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*open.headset); }));
        world_->HoldThePort(*open.headset);
        world_->Replug(open.headset);
        open.headset->ClearRequests();

        ASSERT_TRUE(ui.SaveButton->isEnabled());
        ui.SaveButton->click();
        const std::string waiting = Message::Format(
            platform::store::LocalizedString("WaitingForHeadset", "ConfigureWindow"), {world::kModelName});
        const auto waits = [&] { return Locked(*open.window) && Prompt(*open.window) == waiting; };
        Settle();
        EXPECT_TRUE(waits()) << "the waiting Save looks like no work";
        world_->RunFor(std::chrono::seconds(8));
        Settle();
        EXPECT_TRUE(waits()) << "unlocked while it still waits";
        EXPECT_TRUE(SettingsWritten(*open.headset).empty()) << "written before the headset was back";
        // Its close box asks, as with choices not saved; No keeps the window and its Save.
        world_->Presenter().Answer(1);
        open.window->window()->close();
        Settle();
        EXPECT_TRUE(open.window->IsWindowVisible());
        EXPECT_EQ(world_->Presenter().Boxes().back().messageText,
                  Message::Format(
                      Language::Instance().GetMessage(MessageType::DeviceConfigurationExitSaveQuestion).Title,
                      {world::kModelName}));

        ASSERT_TRUE(world_->AnnounceTheHeldPort(*open.headset));
        ASSERT_TRUE(Saved(*open.window)) << "not saved";
        EXPECT_NE(open.entry->SimpDevice(), open.device);
        EXPECT_EQ(SettingsWritten(*open.headset), std::vector<std::uint16_t>{world::kButtonKey});
        EXPECT_EQ(open.headset->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0001});
        EXPECT_EQ(Told(boxes), 0u);
        EXPECT_TRUE(open.window->IsWindowVisible());
        EXPECT_EQ(Picked(*open.window), "Mute");
        EXPECT_TRUE(ui.CloseButton->isEnabled());
        EXPECT_TRUE(ui.ConfigProgressIndicator->isHidden());
        EndRow();
    }
}

// Clear pairing memory and Restore answered Yes as the headset is unplugged and plugged straight back: they
// wait, as Save does, for the device core to settle its return, and are done on the headset back and told.
// Answered as another headset the device core cannot identify is put into its port, or as the headset is
// unplugged for good: nothing is written, and the window says the headset was disconnected and goes, as soon
// as the device core has settled the port.
TEST_F(ConfigureFromMainWindowTest, ClearAndRestoreWaitForTheHeadsetsReturnAndAreDoneOnlyOnIt) {
    enum class AtPort { ItsOwn, Unidentified, Nothing };
    struct Case {
        const char* name;
        bool restore;
        bool serial;
        AtPort atPort;
    };
    const Case cases[] = {
        {"Clear pairing memory, its own back", false, true, AtPort::ItsOwn},
        {"Clear pairing memory, its own back, no serial number", false, false, AtPort::ItsOwn},
        {"Restore, its own back", true, true, AtPort::ItsOwn},
        {"Restore, its own back, no serial number", true, false, AtPort::ItsOwn},
        {"Clear pairing memory, another one unidentified, no serial numbers", false, false,
         AtPort::Unidentified},
        {"Restore, another one unidentified", true, true, AtPort::Unidentified},
        {"Clear pairing memory, unplugged for good", false, true, AtPort::Nothing},
        {"Restore, unplugged for good, no serial number", true, false, AtPort::Nothing},
    };
    const auto paired = std::vector<std::uint16_t>{0x1234, 0x5678};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spec = [&] {
            return HeadsetSpec(c.serial ? HeadsetSpec() : SerialLess())
                .Key(world::kClearPairingKey, paired)
                .Key(world::kButtonKey, {0x0001});
        };
        Make(0);
        const auto headset = world_->Plug(spec());
        ASSERT_TRUE(WaitRows(1));
        const auto entry = Rows()[0]->Device;
        const auto opened = entry->SimpDevice();
        if (c.restore) {
            // Mute on when the backup of an update was taken; Redial now.
            opened->CurrentDeviceSettings()->HasBackupRestore = true;
            const auto backup = opened->CreateBackup(opened->FWVersion());
            ASSERT_TRUE(backup && backup->IsComplete());
            world_->Manager().SetBackupList({backup});
            headset->SetPsKey(world::kButtonKey, {0x0002});
        }
        const auto window = Configure(0);
        ASSERT_TRUE(window);
        QPushButton* button =
            c.restore ? window->Outlets().RestoreButton : window->Outlets().ClearPairingMemoryButton;
        ASSERT_TRUE(button->isEnabled());
        const auto boxes = world_->Presenter().Boxes().size();
        headset->ClearRequests();
        auto atPort = headset;
        world_->Presenter().WhileOpen([&] {
            world_->Presenter().WhileOpen(nullptr);
            world_->Unplug(headset);
            ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*headset); }));
            if (c.atPort == AtPort::ItsOwn) world_->Replug(headset);
            if (c.atPort == AtPort::Unidentified) atPort = world_->PlugIntoPortOf(*headset, spec().Erase(1));
        });
        world_->Presenter().Answer(0);
        const auto answeredAt = world_->Clock().Now();
        button->click();

        if (c.atPort == AtPort::ItsOwn) {
            const auto told =
                MainOf(c.restore ? MessageType::RestoreSuccess : MessageType::ClearPairingTableSuccess);
            ASSERT_TRUE(RunUntil([&] {
                const auto current = window->CurrentHeadset();
                return window->Outlets().ConfigurationPrompt->text().toStdString() == told && current &&
                       current->CurrentState() == GlobalState::DeviceConfiguration &&
                       window->HeadsetWorkUnderWay() == 0 && world_->PassEnded();
            })) << "not done";
            EXPECT_NE(entry->SimpDevice(), opened) << "done once it was back";
            EXPECT_EQ(Told(boxes), 0u);
            EXPECT_TRUE(window->IsWindowVisible());
            if (c.restore) {
                EXPECT_EQ(headset->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0001});
            } else {
                EXPECT_FALSE(headset->PsKey(world::kClearPairingKey));
            }
        } else {
            ASSERT_TRUE(RunUntil([&] {
                return Told(boxes) > 0 && !window->IsWindowVisible() && window->HeadsetWorkUnderWay() == 0;
            })) << "told nothing";
            EXPECT_LT(world_->Clock().Now() - answeredAt,
                      platform::Seconds(ConfigViewController::kSettleSeconds))
                << "told only when the wait ran out";
            ASSERT_TRUE(RunUntil([&] { return world_->PassEnded(); }));
            Settle();
            EXPECT_EQ(Told(boxes), 1u);
            EXPECT_TRUE(SettingsWritten(*atPort).empty()) << "written to the headset at its port";
            EXPECT_EQ(atPort->PsKey(world::kClearPairingKey), paired);
            EXPECT_TRUE(SettingsWritten(*headset).empty());
        }
        EndRow();
    }
}

// Save, Clear pairing memory or Restore given as the headset is unplugged and plugged straight back, its
// port settling for seconds (a busy bus): the command waits for the headset, the window locked and saying
// so. Its close box asks whether to close without saving, and the headset's return settles while that
// question is open: the command waits for the answer. Yes closes the window and nothing is written; No
// keeps the window, and the command is done on the headset back.
TEST_F(ConfigureFromMainWindowTest, ACommandThatWaitsForTheHeadsetWaitsForTheAnswerToTheCloseQuestion) {
    enum class Command { Save, Clear, Restore };
    struct Case {
        const char* name;
        Command command;
        bool closed;  // the question answered Yes
    };
    const Case cases[] = {
        {"Save, closed", Command::Save, true},
        {"Save, kept open", Command::Save, false},
        {"Clear pairing memory, closed", Command::Clear, true},
        {"Clear pairing memory, kept open", Command::Clear, false},
        {"Restore, closed", Command::Restore, true},
        {"Restore, kept open", Command::Restore, false},
    };
    const auto paired = std::vector<std::uint16_t>{0x1234, 0x5678};
    const auto mute = std::vector<std::uint16_t>{0x0001};
    const auto redial = std::vector<std::uint16_t>{0x0002};
    const std::string question = Message::Format(
        Language::Instance().GetMessage(MessageType::DeviceConfigurationExitSaveQuestion).Title,
        {world::kModelName});
    const std::string waiting = Message::Format(
        platform::store::LocalizedString("WaitingForHeadset", "ConfigureWindow"), {world::kModelName});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0);
        const auto headset =
            world_->Plug(HeadsetSpec().Key(world::kClearPairingKey, paired).Key(world::kButtonKey, mute));
        ASSERT_TRUE(WaitRows(1));
        const auto entry = Rows()[0]->Device;
        const auto opened = entry->SimpDevice();
        if (c.command == Command::Restore) {
            // Mute on when the backup of an update was taken; Redial now.
            opened->CurrentDeviceSettings()->HasBackupRestore = true;
            const auto backup = opened->CreateBackup(opened->FWVersion());
            ASSERT_TRUE(backup && backup->IsComplete());
            world_->Manager().SetBackupList({backup});
            headset->SetPsKey(world::kButtonKey, redial);
        }
        const auto window = Configure(0);
        ASSERT_TRUE(window);
        auto& ui = window->Outlets();
        QPushButton* button = c.command == Command::Save    ? ui.SaveButton
                              : c.command == Command::Clear ? ui.ClearPairingMemoryButton
                                                            : ui.RestoreButton;
        if (c.command == Command::Save) ClickChoice(*window, "Redial");
        ASSERT_TRUE(button->isEnabled());
        const auto boxes = world_->Presenter().Boxes().size();
        world_->Unplug(headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*headset); }));
        world_->HoldThePort(*headset);
        world_->Replug(headset);
        headset->ClearRequests();

        // Clear and Restore ask first; answered Yes, they wait for the headset as Save does.
        if (c.command != Command::Save) world_->Presenter().Answer(0);
        button->click();
        ASSERT_TRUE(RunUntil(
            [&] { return world_->Presenter().Boxes().size() == boxes + (c.command != Command::Save); }));
        world_->RunFor(std::chrono::seconds(2));
        Settle();
        EXPECT_EQ(Prompt(*window), waiting) << "the wait does not say what it waits for";
        EXPECT_TRUE(ui.ConfigProgressIndicator->isHidden()) << "a progress that does not move";
        EXPECT_TRUE(Locked(*window)) << "the waiting window takes clicks";

        // Closed meanwhile: the headset's return settles while the question is open.
        world_->Presenter().WhileOpen([&] {
            world_->Presenter().WhileOpen(nullptr);
            ASSERT_TRUE(world_->AnnounceTheHeldPort(*headset));
            ASSERT_TRUE(RunUntil([&] { return entry->SimpDevice() != opened && world_->PassEnded(); }));
            world_->RunFor(std::chrono::seconds(3));
        });
        world_->Presenter().Answer(c.closed ? 0 : 1);
        window->window()->close();
        Settle();
        ASSERT_GT(world_->Presenter().Boxes().size(), boxes);
        EXPECT_EQ(world_->Presenter().Boxes().back().messageText, question);

        if (c.closed) {
            ASSERT_TRUE(RunUntil([&] {
                return !window->IsWindowVisible() && window->HeadsetWorkUnderWay() == 0 &&
                       !entry->isConfigFormOpened() && world_->PassEnded();
            }));
            world_->RunFor(std::chrono::seconds(5));
            Settle();
            EXPECT_TRUE(SettingsWritten(*headset).empty()) << "written once the user chose to close";
            EXPECT_EQ(headset->PsKey(world::kClearPairingKey), paired);
            EXPECT_EQ(headset->PsKey(world::kButtonKey), c.command == Command::Restore ? redial : mute);
            EXPECT_EQ(Told(boxes), 0u);
            EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
        } else {
            EXPECT_TRUE(window->IsWindowVisible());
            const auto done = MainOf(c.command == Command::Save    ? MessageType::DeviceConfigurationSuccess
                                     : c.command == Command::Clear ? MessageType::ClearPairingTableSuccess
                                                                   : MessageType::RestoreSuccess);
            ASSERT_TRUE(RunUntil([&] {
                const auto current = window->CurrentHeadset();
                return Prompt(*window) == done && current &&
                       current->CurrentState() == GlobalState::DeviceConfiguration &&
                       window->HeadsetWorkUnderWay() == 0 && world_->PassEnded();
            })) << "not done";
            EXPECT_EQ(Told(boxes), 0u);
            EXPECT_TRUE(window->IsWindowVisible());
            EXPECT_FALSE(Locked(*window));
            if (c.command == Command::Clear) {
                EXPECT_FALSE(headset->PsKey(world::kClearPairingKey));
            } else {
                EXPECT_EQ(headset->PsKey(world::kButtonKey), c.command == Command::Save ? redial : mute);
            }
        }
        EndRow();
    }
}

// Save pressed at the very instant the listener ends its settling of the unplugged headset's port: as it
// announces what it saw there, before the device core has it. The Save waits as one pressed a moment before
// or after does. Nothing at the port, or the headset moved to another port: nothing is written, and the
// window says the headset was disconnected, once. The headset back at its port: the pick is written to it.
TEST_F(ConfigureFromMainWindowTest, ASaveAsTheUnplugIsSettledWaitsAsOneAMomentBeforeOrAfter) {
    enum class Then { Nothing, Elsewhere, Back };
    struct Case {
        const char* name;
        bool serial;
        Then then;
    };
    const Case cases[] = {
        {"nothing at its port", true, Then::Nothing},
        {"nothing at its port, no serial number", false, Then::Nothing},
        {"moved to another port", true, Then::Elsewhere},
        {"moved to another port, no serial number", false, Then::Elsewhere},
        {"back at its port", true, Then::Back},
        {"back at its port, no serial number", false, Then::Back},
    };
    // Save is pressed from within the listener's announcement of the port. This observer is added before the
    // world's device core adds its own, so it is called first.
    struct Press {
        std::mutex mutex;
        std::int32_t location = 0;
        std::function<void()> press;
    } armed;
    auto& center = platform::NotificationCenter::Default();
    const auto token = center.AddObserver("", [&armed](const platform::Notification& notification) {
        if (notification.name != "DeviceRemoveNotification" &&
            notification.name != "DeviceArrivalNotification")
            return;
        const auto* record = notification.Get<std::shared_ptr<DevicePropertiesClass>>("device");
        std::function<void()> press;
        {
            std::lock_guard guard(armed.mutex);
            if (!record || !*record || (*record)->LocationId() != armed.location) return;
            press = std::exchange(armed.press, nullptr);
        }
        if (press) press();
    });
    const std::unique_ptr<void, std::function<void(void*)>> removed(&center, [token](void* each) {
        static_cast<platform::NotificationCenter*>(each)->RemoveObserver(token);
    });
    const std::string failed = MainOf(MessageType::DeviceConfigurationFailed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto open = OpenTheOnlyHeadset(c.serial ? HeadsetSpec() : SerialLess());
        ASSERT_TRUE(open.window);
        ClickChoice(*open.window, "Mute");
        ASSERT_TRUE(open.window->Outlets().SaveButton->isEnabled());
        const auto boxes = world_->Presenter().Boxes().size();
        world_->Unplug(open.headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*open.headset); }));
        world_->HoldThePort(*open.headset);
        if (c.then == Then::Back) world_->Replug(open.headset);
        if (c.then == Then::Elsewhere) world_->PlugElsewhere(open.headset);
        // The listener has heard where the headset is now before it announces its old port.
        if (c.then == Then::Back) {
            ASSERT_TRUE(Eventually([&] { return world_->Manager().IsReturnOnItsWay(open.entry); }));
        }
        if (c.then == Then::Elsewhere) {
            ASSERT_TRUE(Eventually([] { return DeviceManager_objc::DeviceProperties().size() == 2; }));
        }
        open.headset->ClearRequests();
        bool pressed = false;
        {
            std::lock_guard guard(armed.mutex);
            armed.location = open.device->DeviceProperties()->LocationId();
            armed.press = [&] {
                open.window->Outlets().SaveButton->click();
                pressed = true;
            };
        }
        ASSERT_TRUE(world_->AnnounceTheHeldPort(*open.headset));
        ASSERT_TRUE(pressed);

        if (c.then == Then::Back) {
            ASSERT_TRUE(Saved(*open.window)) << "not saved";
            EXPECT_EQ(SettingsWritten(*open.headset), std::vector<std::uint16_t>{world::kButtonKey});
            EXPECT_EQ(open.headset->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0001});
            EXPECT_EQ(Told(boxes), 0u);
            EXPECT_TRUE(open.window->IsWindowVisible());
        } else {
            ASSERT_TRUE(RunUntil([&] {
                return Told(boxes) > 0 && !open.window->IsWindowVisible() &&
                       open.window->HeadsetWorkUnderWay() == 0;
            })) << "told nothing";
            ASSERT_TRUE(RunUntil([&] { return world_->PassEnded(); }));
            world_->RunFor(std::chrono::seconds(5));
            Settle();
            EXPECT_EQ(Told(boxes), 1u);
            EXPECT_TRUE(SettingsWritten(*open.headset).empty());
            const auto banners = world_->Banners();
            EXPECT_EQ(std::count(banners.begin(), banners.end(), failed), 0) << "told it could not be saved";
            EXPECT_FALSE(open.entry->isConfigFormOpened());
            EXPECT_EQ(Rows().size(), c.then == Then::Elsewhere ? 1u : 0u);
        }
        EndRow();
    }
}

// A headset unplugged and, at its port at once, another one the device core cannot identify: the row still
// lists the first, which is not there. Configure is not offered for that row, whether it is selected as
// this happens or later, and the command opens no window for it; with the headset itself back at its port,
// identified, Configure is offered again.
TEST_F(ConfigureFromMainWindowTest, ConfigureIsNotOfferedForARowWhosePortHoldsAHeadsetNotIdentified) {
    struct Case {
        const char* name;
        bool serial;
        bool selectedLater;  // another row is selected as it happens
    };
    const Case cases[] = {
        {"the row selected", true, false},
        {"the row selected, no serial numbers", false, false},
        {"the row selected later", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spec = [&] { return c.serial ? HeadsetSpec() : SerialLess(); };
        Make(0);
        const auto headset = world_->Plug(spec());
        if (c.selectedLater) world_->Plug(spec());
        ASSERT_TRUE(WaitRows(c.selectedLater ? 2 : 1));
        const auto entry = world_->DeviceOf(*headset);
        const int row = RowOf(entry);
        ASSERT_NE(row, -1);
        controller_->tableView()->selectRow(row);
        Settle();
        ASSERT_TRUE(controller_->btnConfigure()->isEnabled());
        if (c.selectedLater) {
            controller_->tableView()->selectRow(row == 0 ? 1 : 0);
            Settle();
        }

        world_->Unplug(headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*headset); }));
        const auto unknown = world_->PlugIntoPortOf(*headset, spec().Erase(1));
        ASSERT_TRUE(RunUntil(
            [&] { return world_->Manager().IsUnidentifiedAtItsPort(entry) && world_->PassEnded(); }));
        Settle();
        ASSERT_EQ(RowOf(entry), row) << "the row lists the first headset still";
        if (c.selectedLater) {
            controller_->tableView()->selectRow(row);
            Settle();
        }
        ASSERT_EQ(SelectedIndex(), row);
        EXPECT_FALSE(controller_->btnConfigure()->isEnabled()) << "Configure offered";
        EXPECT_EQ(menu_.Value("ConfigureButton"), false);
        EXPECT_FALSE(Rows()[static_cast<std::size_t>(row)]->CanStartConfig);
        // The command given all the same (as the form is filled anew) opens nothing.
        controller_->ConfigureButtonMenuCommand();
        Settle();
        EXPECT_FALSE(ConfigViewController::Instance()) << "a window opened";
        EXPECT_TRUE(SettingsWritten(*unknown).empty());

        // The headset itself back at its port: identified, and configurable again.
        world_->Unplug(unknown);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*unknown); }));
        world_->Replug(headset);
        ASSERT_TRUE(RunUntil([&] {
            return !world_->Manager().IsUnidentifiedAtItsPort(entry) &&
                   controller_->btnConfigure()->isEnabled() && world_->PassEnded();
        })) << "Configure not offered for the headset back";
        EXPECT_EQ(RowOf(entry), row);
        EndRow();
    }
}

// Clear pairing memory answered Yes as the headset is unplugged and another one plugged into its port:
// the answer was for the headset asked about. Nothing is cleared, and the window says why it goes.
TEST_F(ConfigureFromMainWindowTest, ClearPairingMemoryAnsweredAsTheHeadsetIsReplacedClearsNothing) {
    const auto paired = HeadsetSpec().Key(world::kClearPairingKey, {0x1234, 0x5678});
    const auto open = OpenTheOnlyHeadset(paired);
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.window->Outlets().ClearPairingMemoryButton->isEnabled());
    const auto boxes = world_->Presenter().Boxes().size();
    std::shared_ptr<sim::SimulatedHeadset> other;
    world_->Presenter().WhileOpen([&] {
        world_->Presenter().WhileOpen(nullptr);
        world_->Unplug(open.headset);
        ASSERT_TRUE(Eventually([&] { return world_->UnplugSettling(*open.headset); }));
        other = world_->PlugIntoPortOf(*open.headset, paired);
    });
    world_->Presenter().Answer(0);
    open.window->Outlets().ClearPairingMemoryButton->click();
    ASSERT_TRUE(RunUntil([&] {
        return other && open.window->HeadsetWorkUnderWay() == 0 && open.entry->SimpDevice() != open.device &&
               world_->PassEnded();
    }));
    Settle();
    EXPECT_EQ(other->PsKey(world::kClearPairingKey), (std::vector<std::uint16_t>{0x1234, 0x5678}));
    EXPECT_TRUE(SettingsWritten(*other).empty());
    EXPECT_FALSE(open.window->IsWindowVisible());
    EXPECT_EQ(Told(boxes), 1u);
    EXPECT_EQ(Rows().size(), 1u);
}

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

// The restart back to HID mode of a headset switched for configuration writes no settings: a restart
// the headset refuses is asked again to bring it back to its usual mode, and while the window waits for
// the headset the main window's close question says what it waits for.
TEST_F(ConfigureFromMainWindowTest, TheRestartBackToHidModeIsToldForWhatItIs) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    const auto headset = HeadsetAt(0);
    const auto window = Configure(0);
    ASSERT_TRUE(window);
    auto& ui = window->Outlets();
    entry->SimpDevice()->SetMode(ModeType::USB_DFU_8670);
    const auto lastBox = [&] { return world_->Presenter().Boxes().back(); };

    // Closed without a save; the headset refuses the restart.
    world_->Fault(headset, {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand});
    Click(ui.CloseButton);
    ASSERT_TRUE(RunUntil([&] { return window->HeadsetWorkUnderWay() == 0 && ui.CloseButton->isEnabled(); }));
    ASSERT_FALSE(world_->Presenter().Boxes().empty());
    EXPECT_EQ(lastBox().messageText, "Corvane Updater could not restart Kestrel 52.");
    EXPECT_EQ(lastBox().informativeText,
              "Disconnect the headset and connect it again to restart it in its usual mode.");

    // Taken, never back: the window waits, and so does the main window's close until the user agrees.
    world_->Fault(headset, {.kind = sim::FaultKind::Timeout, .on = sim::Operation::HciCommand});
    Click(ui.CloseButton);
    ASSERT_TRUE(RunUntil([&] { return window->IsAwaitingReturn(); }));
    ASSERT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::DFUToHIDReboot);
    const auto boxes = world_->Presenter().Boxes().size();
    world_->Presenter().Answer(1);
    EXPECT_FALSE(controller_->windowShouldClose());
    ASSERT_EQ(world_->Presenter().Boxes().size(), boxes + 1);
    EXPECT_EQ(lastBox().messageText, "Waiting for Kestrel 52 to come back from update mode.");
    EXPECT_EQ(lastBox().informativeText,
              "If it does not come back, disconnect it and connect it again. Close anyway?");
    world_->Presenter().Answer(0);
    EXPECT_TRUE(controller_->windowShouldClose());
}

// How the restart back to HID mode of a headset the main window switched for configuration ends, when
// its window is closed.
struct RestartBack {
    const char* name;
    sim::FaultKind fault;  // Stall: the headset refuses the restart; Timeout, Error: it takes it, never back
    bool secondWindow;     // a second headset is plugged in and configured while the first window waits
    bool unplugged;        // the first headset is unplugged while its window waits
};

class ClosingWhileTheHeadsetRestartsTest : public ConfigureFromMainWindowTest,
                                           public ::testing::WithParamInterface<RestartBack> {};

// Whatever becomes of the restart, the window ends, and it ends with its own headset only: a second
// headset's window stays open with its headset, and the window of the first is the one that goes.
// A headset unplugged while its window and a second headset's window are open: its own window goes.
TEST_F(ConfigureFromMainWindowTest, AHeadsetUnpluggedClosesItsOwnWindowAndNoOther) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto first = Rows()[0]->Device;
    const auto window = Configure(0);
    ASSERT_TRUE(window);
    world_->Plug();
    ASSERT_TRUE(WaitRows(2));
    const auto secondEntry = Rows()[RowOf(first) == 0 ? 1 : 0]->Device;
    const auto second = Configure(RowOf(secondEntry));
    ASSERT_TRUE(second);

    world_->Unplug(HeadsetAt(static_cast<std::size_t>(RowOf(first))));
    ASSERT_TRUE(
        RunUntil([&] { return !window->IsWindowVisible() && Rows().size() == 1 && world_->PassEnded(); }));
    EXPECT_TRUE(second->IsWindowVisible());
    EXPECT_EQ(ConfigViewController::Instance(), second);
    EXPECT_EQ(secondEntry->SimpDevice()->CurrentState(), GlobalState::DeviceConfiguration);
    EXPECT_TRUE(second->Outlets().CloseButton->isEnabled());
}

TEST_P(ClosingWhileTheHeadsetRestartsTest, TheWindowEndsAndWithItsOwnHeadsetOnly) {
    const RestartBack& c = GetParam();
    const auto bound = platform::Seconds(ConfigViewController::kResetReturnSeconds);
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto first = Rows()[0]->Device;
    const auto firstHeadset = HeadsetAt(0);
    const std::string name = first->SimpDevice()->Name();
    const auto window = Configure(0);
    ASSERT_TRUE(window);
    auto& ui = window->Outlets();
    // The main window switched the headset out of HID mode to configure it.
    first->SimpDevice()->SetMode(ModeType::USB_DFU_8670);
    // A refused restart is refused again once, then taken.
    world_->Fault(firstHeadset, {.kind = c.fault,
                                 .on = sim::Operation::HciCommand,
                                 .times = c.fault == sim::FaultKind::Stall ? 2 : 1});
    const std::size_t boxesBefore = world_->Presenter().Boxes().size();
    const auto boxes = [&] { return world_->Presenter().Boxes().size() - boxesBefore; };
    const auto closedAt = world_->Clock().Now();
    Click(ui.CloseButton);
    const std::string refused = Message::Format(
        Language::Instance().GetMessage(MessageType::UnableToResetTheDeviceAfterConfiguration).Title,
        {"Corvane Updater", name});
    const auto lastBox = [&] {
        const auto all = world_->Presenter().Boxes();
        return all.empty() ? std::string() : all.back().messageText;
    };
    if (c.fault == sim::FaultKind::Stall) {
        ASSERT_TRUE(RunUntil([&] {
            return boxes() == 1 && window->HeadsetWorkUnderWay() == 0 && ui.CloseButton->isEnabled();
        }));
        EXPECT_EQ(lastBox(), refused);
    } else {
        ASSERT_TRUE(RunUntil([&] {
            return ui.ConfigurationPrompt->text().toStdString() ==
                   Language::Instance().GetMessage(MessageType::DoNotDisconnectDevice).Main;
        }));
        EXPECT_EQ(first->SimpDevice()->CurrentState(), GlobalState::DFUToHIDReboot);
        EXPECT_FALSE(ui.CloseButton->isEnabled());
    }
    EXPECT_TRUE(window->IsWindowVisible());

    std::shared_ptr<ConfigViewController> second;
    std::shared_ptr<ZyrDevice> secondEntry;
    if (c.secondWindow) {
        world_->Plug();
        ASSERT_TRUE(WaitRows(2));
        secondEntry = Rows()[RowOf(first) == 0 ? 1 : 0]->Device;
        second = Configure(RowOf(secondEntry));
        ASSERT_TRUE(second);
        ASSERT_NE(second, window);
        EXPECT_TRUE(window->IsWindowVisible());
    }
    const auto firstGone = [&] {
        return !window->IsWindowVisible() && !first->isConfigFormOpened() && world_->PassEnded() &&
               (Rows().size() == (c.secondWindow ? 2u : 1u) - (c.unplugged ? 1u : 0u));
    };

    if (c.fault == sim::FaultKind::Stall) {
        // The Close button and the close box alike try the restart again.
        Click(ui.CloseButton);
        ASSERT_TRUE(RunUntil([&] {
            return boxes() == 2 && window->HeadsetWorkUnderWay() == 0 && ui.CloseButton->isEnabled();
        }));
        EXPECT_EQ(lastBox(), refused);
        EXPECT_TRUE(window->IsWindowVisible());
        window->window()->close();
        // Taken: the headset restarts into HID mode and comes back, and the window goes.
        ASSERT_TRUE(RunUntil(firstGone));
        EXPECT_EQ(boxes(), 2u);
    } else if (c.unplugged) {
        // Unplugged: the window does not wait for it, says why it goes, and its row goes with it.
        const auto unpluggedAt = world_->Clock().Now();
        world_->Unplug(firstHeadset);
        ASSERT_TRUE(RunUntil([&] { return !window->IsWindowVisible() && boxes() == 1; }));
        EXPECT_EQ(lastBox(),
                  Message::Format(
                      platform::store::LocalizedString("HidModeUnpluggedTitle", "ConfigureWindow"), {name}));
        ASSERT_TRUE(RunUntil(firstGone));
        const auto away = world_->Clock().Now() - unpluggedAt;
        EXPECT_GE(away, platform::Seconds(ConfigViewController::kRestartAwaySeconds))
            << "a restart may keep the headset off the bus that long";
        EXPECT_LT(away, platform::Seconds(ZyrDevice::kDisconnectTimeout))
            << "before the device core's wait for a restarting headset ends";
        EXPECT_EQ(boxes(), 1u) << "no word of a headset that did not come back";
    } else {
        // Locked well into the wait, as while the headset restarts; a close request is refused.
        const auto left = closedAt + bound - world_->Clock().Now();
        ASSERT_GT(left, std::chrono::seconds(10));
        world_->RunFor(left - std::chrono::seconds(5));
        EXPECT_TRUE(window->IsWindowVisible());
        EXPECT_EQ(first->SimpDevice()->CurrentState(), GlobalState::DFUToHIDReboot);
        window->window()->close();
        Settle();
        EXPECT_TRUE(window->IsWindowVisible());
        // Then it is told, and the window goes.
        ASSERT_TRUE(RunUntil(firstGone));
        EXPECT_GE(world_->Clock().Now() - closedAt, bound);
        EXPECT_EQ(boxes(), 1u);
        EXPECT_EQ(lastBox(),
                  Message::Format(platform::store::LocalizedString("HidModeNoReturnTitle", "ConfigureWindow"),
                                  {name}));
    }
    EXPECT_FALSE(window->IsRefreshDataTimerRunning());
    if (!c.unplugged) {
        EXPECT_EQ(first->SimpDevice()->CurrentState(), GlobalState::Idle);
    }

    if (c.secondWindow) {
        EXPECT_TRUE(second->IsWindowVisible()) << "the second headset's window stays";
        EXPECT_EQ(ConfigViewController::Instance(), second);
        EXPECT_EQ(second->CurrentDevice(), secondEntry);
        EXPECT_TRUE(secondEntry->isConfigFormOpened());
        EXPECT_EQ(secondEntry->SimpDevice()->CurrentState(), GlobalState::DeviceConfiguration);
        EXPECT_TRUE(second->Outlets().CloseButton->isEnabled());
    } else {
        EXPECT_FALSE(ConfigViewController::Instance());
    }
}

// A restart back to HID mode that keeps the headset off the bus a while, as a real headset on a busy
// machine may: leaving the bus is part of the restart the window asked for. Its return ends the window as
// any return does; nothing is told, and the row stays the headset's.
class SlowRestartBackTest : public ConfigureFromMainWindowTest,
                            public ::testing::WithParamInterface<platform::Duration> {};

TEST_P(SlowRestartBackTest, IsTheRestartsReturn) {
    const auto open = OpenTheOnlyHeadset(HeadsetSpec().Edit(
        [away = GetParam()](sim::HeadsetConfig& config) { config.latencies.reEnumeration = away; }));
    ASSERT_TRUE(open.window);
    // The main window switched the headset out of HID mode to configure it.
    open.entry->SimpDevice()->SetMode(ModeType::USB_DFU_8670);
    const auto boxes = world_->Presenter().Boxes().size();
    Click(open.window->Outlets().CloseButton);
    ASSERT_TRUE(RunUntil([&] {
        return !open.window->IsWindowVisible() && !open.entry->isConfigFormOpened() && world_->PassEnded();
    }));
    Settle();
    EXPECT_EQ(world_->Presenter().Boxes().size(), boxes) << "told as an unplug";
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0]->Device, open.entry) << "its row dropped and a new one made";
    EXPECT_EQ(world_->Devices(), std::vector<std::shared_ptr<ZyrDevice>>{open.entry});
    EXPECT_EQ(open.entry->SimpDevice()->CurrentState(), GlobalState::Idle);
}

INSTANTIATE_TEST_SUITE_P(
    OffTheBus, SlowRestartBackTest,
    ::testing::Values(std::chrono::milliseconds(1900), std::chrono::seconds(4), std::chrono::seconds(8)),
    [](const ::testing::TestParamInfo<platform::Duration>& info) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(info.param).count()) +
               "ms";
    });

INSTANTIATE_TEST_SUITE_P(
    Restarts, ClosingWhileTheHeadsetRestartsTest,
    ::testing::Values(RestartBack{"TimesOut", sim::FaultKind::Timeout, false, false},
                      RestartBack{"MeetsABusError", sim::FaultKind::Error, false, false},
                      RestartBack{"Refused", sim::FaultKind::Stall, false, false},
                      RestartBack{"TimesOutBesideASecondWindow", sim::FaultKind::Timeout, true, false},
                      RestartBack{"TimesOutAndIsUnplugged", sim::FaultKind::Timeout, false, true},
                      RestartBack{"MeetsABusErrorAndIsUnpluggedBesideASecondWindow", sim::FaultKind::Error,
                                  true, true},
                      RestartBack{"RefusedBesideASecondWindow", sim::FaultKind::Stall, true, false}),
    [](const ::testing::TestParamInfo<RestartBack>& info) { return std::string(info.param.name); });

}  // namespace
