// The form of the selected headset: which commands it offers, the update's progress as the window
// shows it, and the small decisions the window makes on its own.
#include <QLabel>

#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/ui/MainWindowTest.h"
#include "ui/main/ConfigurationWindow.h"

namespace {

using namespace testsupport;

// The version varies by caller; the three bytes only serve to give the firmware an image.
std::shared_ptr<Firmware> FirmwareWithImage(const std::string& version) {
    auto firmware = std::make_shared<Firmware>();
    firmware->FirmwareId = 3;
    firmware->VersionString = version;
    firmware->DFUFile = ByteData(std::vector<std::uint8_t>{1, 2, 3});
    return firmware;
}

using FormTest = MainWindowTest;

TEST_F(FormTest, TheUpdateIsOfferedForANewerFirmwareOfAnIdleHeadsetOnly) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto row = Rows()[0];
    const auto headset = row->Device->SimpDevice();
    struct Case {
        const char* what;
        std::string latest;
        bool multiple;
        ModeType::Value mode;
        GlobalState::Value state;
        bool configOpen;
        bool offered;
    };
    // The first case is the one to compare with: 1.3 against the headset's 1.1, idle, with no
    // configuration window open, so the update is offered. The refused cases each depart from it
    // in one value. Equal versions are refused, unless several firmwares are offered.
    const Case cases[] = {
        {"newer firmware", "1.3", false, ModeType::USB_8670, GlobalState::Idle, false, true},
        {"the same version", "1.1", false, ModeType::USB_8670, GlobalState::Idle, false, false},
        {"the same version, several offered", "1.1", true, ModeType::USB_8670, GlobalState::Idle, false,
         true},
        {"no latest version", "N/A", false, ModeType::USB_8670, GlobalState::Idle, false, false},
        {"busy", "1.3", false, ModeType::USB_8670, GlobalState::DeviceConfiguration, false, false},
        {"configuration window open", "1.3", false, ModeType::USB_8670, GlobalState::Idle, true, false},
        {"put into update mode by hand", "1.3", false, ModeType::HID_8670_Prompt, GlobalState::Idle, false,
         false},
        {"HID with its version known", "1.3", false, ModeType::HID_8670, GlobalState::Idle, false, true},
    };
    // Set once for all cases: a firmware with an image is at hand throughout, so a refusal comes
    // from the values of the case itself.
    headset->SetCurrentFirmware(FirmwareWithImage("1.3"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This option belongs to the whole process, so each case sets it and the end of the test
        // puts it back to false.
        GlobalInfo::SharedInstance().SetMultipleOption(c.multiple);
        row->SetLatestVersion(c.latest);
        headset->SetMode(c.mode);
        headset->SetCurrentState(c.state);
        row->Device->setIsConfigFormOpened(c.configOpen);
        // Called after all the inputs are in place, since the decision is worked out from them
        // here.
        controller_->SetEnabledUpdateButton(row, true, true);
        Settle();
        // The row, the device and the button each hold the answer, and the three must agree.
        EXPECT_EQ(row->CanStartUpgrade, c.offered);
        EXPECT_EQ(row->Device->isUpdateButtonEnabled(), c.offered);
        EXPECT_EQ(controller_->btnUpdate()->isEnabled(), c.offered);
    }
    GlobalInfo::SharedInstance().SetMultipleOption(false);
}

TEST_F(FormTest, APackageServesTheHeadsetsWhoseNameContainsItsDeviceName) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto device = Rows()[0]->Device;  // "Kestrel 52"
    struct Case {
        std::optional<std::string> deviceName;
        bool dfuImage;
        bool serves;
    };
    // "Kestrel" is part of "Kestrel 52", while "kestrel" is not, as case counts. An empty name is
    // contained in every name and so serves, but an absent name serves none. Without an image even
    // a matching name is refused.
    const Case cases[] = {
        {"Kestrel", true, true},     {"kestrel", true, false},  {"", true, true},
        {std::nullopt, true, false}, {"Kestrel", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceName.value_or("(none)"));
        auto package = std::make_shared<CustomFirmwareModel>();
        package->DeviceName = c.deviceName;
        // The image is empty but set: the check asks whether there is one, not how long it is.
        if (c.dfuImage) package->DFUFile = ByteData(std::vector<std::uint8_t>{});
        EXPECT_EQ(ViewController::CheckCustomFirmwareForCurrentDevice(package, device), c.serves);
    }
    EXPECT_FALSE(ViewController::CheckCustomFirmwareForCurrentDevice(nullptr, device));

    // A package that serves it: "Custom" as the latest version, the update offered, no release note.
    auto package = std::make_shared<CustomFirmwareModel>();
    package->DeviceName = "Kestrel";
    package->DFUFile = ByteData(std::vector<std::uint8_t>{1});
    // The package is shared by the whole process, and the window takes it up when the form is
    // filled again on the next line.
    CustomFirmwareModel::SetInstance(package);
    controller_->FillFormDevice(Rows()[0]);
    Settle();
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "Custom");
    EXPECT_TRUE(controller_->btnUpdate()->isEnabled());
    EXPECT_FALSE(controller_->btnReleaseNote()->isVisible());
    // Leaving the custom firmware clears the shared package, which also keeps it out of later
    // tests, and gives the row its "N/A" back.
    controller_->CFExitAction();
    Settle();
    EXPECT_EQ(CustomFirmwareModel::Instance(), nullptr);
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "N/A");
    EXPECT_FALSE(menu_.MenuItemCustomFirmwareExit()->isVisible());
    EXPECT_TRUE(menu_.MenuItemCustomFirmwareAdd()->isVisible());
}

TEST_F(FormTest, ProgressReportsShowTheStepTheBarAndTheSecondLine) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto row = Rows()[0];
    const auto headset = row->Device->SimpDevice();
    headset->SetCurrentState(GlobalState::Downloading);
    // Reports count only while a device is set as updating; the end of this test shows what
    // becomes of one when none is.
    controller_->SetUpdatingDevice(row->Device);
    struct Case {
        const char* state;
        const char* percent;
        int bar;
        std::string description;  // empty: unchanged
        std::optional<std::string> secondLine;
        GlobalState::Value after;
    };
    // The cases run in order and each starts from the state the last one left. At 97 percent the
    // download goes on; at 98 the state moves to verifying and the second line appears. State "7"
    // then moves the bar to 50 and hides the second line, but keeps the description and the
    // headset's state.
    const Case cases[] = {
        {"1", "40", 40, MainOf(MessageType::StatusDownloading), std::nullopt, GlobalState::Downloading},
        {"1", "97", 97, MainOf(MessageType::StatusDownloading), std::nullopt, GlobalState::Downloading},
        {"1", "98", 98, MainOf(MessageType::StatusDownloading), MainOf(MessageType::DFUVerifying),
         GlobalState::DownloadingVerifying},
        {"7", "50", 50, "", std::nullopt, GlobalState::DownloadingVerifying},  // no step of its own
        {"2", "10", 10, MainOf(MessageType::StatusVerifying), MainOf(MessageType::DevReset),
         GlobalState::DownloadingVerifying},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + "/" + c.percent);
        // Taken before the report is posted, for the case that must leave the description as it
        // was.
        const QString before = controller_->lbDfuStatusDescription()->text();
        platform::NotificationCenter::Default().Post("UpgradeStatusNotification",
                                                     {{"state", std::string(c.state)},
                                                      {"event", std::string("1")},
                                                      {"percent", std::string(c.percent)}});
        // The device core's update takes the report on its own queue and tells the window, the state
        // it changes in one report and the bar in another: all of it has arrived once nothing is queued.
        ASSERT_TRUE(world_->ServeUntil([&] {
            // The bar and the state arrive separately, so waiting for only one of them could end
            // the wait with the other still on its way.
            return controller_->progressLevel()->value() == c.bar && headset->CurrentState() == c.after &&
                   world_->PassEnded();
        }));
        Settle();
        EXPECT_EQ(controller_->progressLevel()->value(), c.bar);
        EXPECT_TRUE(controller_->progressLevel()->isVisible());
        EXPECT_EQ(controller_->lbDfuStatusDescription()->text().toStdString(),
                  c.description.empty() ? before.toStdString() : c.description);
        EXPECT_EQ(controller_->lbBytes()->isVisible(), c.secondLine.has_value());
        if (c.secondLine) {
            EXPECT_EQ(controller_->lbBytes()->text().toStdString(), *c.secondLine);
        }
        EXPECT_EQ(headset->CurrentState(), c.after);
        EXPECT_EQ(Title(), MainOf(MessageType::Wait));
        EXPECT_EQ(controller_->lbWarning()->text().toStdString(),
                  Message::Format(MainOf(MessageType::Warning), {world::kModelName}));
    }

    // A report without its numbers is nobody's; one after the update ended hides the bar.
    platform::NotificationCenter::Default().Post("UpgradeStatusNotification", {{"state", std::string("1")}});
    // This report should change nothing, so there is no change to wait for: the wait is for the
    // core to have nothing left to do. The bar then still stands at 10, from the last case.
    ASSERT_TRUE(world_->ServeUntil([&] { return world_->PassEnded(); }));
    EXPECT_EQ(controller_->progressLevel()->value(), 10);
    // With no updating device, the next report hides the bar and its 60 is not taken over: the
    // value stays 10.
    controller_->SetUpdatingDevice(nullptr);
    platform::NotificationCenter::Default().Post(
        "UpgradeStatusNotification",
        {{"state", std::string("1")}, {"event", std::string("1")}, {"percent", std::string("60")}});
    EXPECT_TRUE(world_->ServeUntil(
        [&] { return !controller_->progressLevel()->isVisible() && world_->PassEnded(); }));
    EXPECT_FALSE(controller_->progressLevel()->isVisible());
    EXPECT_EQ(controller_->progressLevel()->value(), 10);
}

TEST_F(FormTest, AHeadsetLeavingInItsUpdateModeLeavesTwoNotices) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    entry->SimpDevice()->SetMode(ModeType::USB_DFU_8670_Prompt);
    // Banners shown earlier, such as on arrival, are left out by counting from here.
    const auto banners = world_->Banners().size();
    controller_->RemoveDevice(entry, false, false);
    Settle();
    const auto& message = Language::Instance().GetMessage(MessageType::DisconnectDFUMode);
    const auto shown = world_->Banners();
    ASSERT_EQ(shown.size(), banners + 2);
    // The first notice names the headset; the second is the message's other part, shown as it
    // stands.
    EXPECT_EQ(shown[banners], Message::Format(message.Main, {world::kModelName}));
    EXPECT_EQ(shown[banners + 1], message.MainPart);
    EXPECT_TRUE(Rows().empty());

    // Also when its row is gone already.
    controller_->RemoveDevice(entry, true, false);
    Settle();
    // Two notices from each of the two calls make four: the second call gives them although there
    // is no row left to remove.
    EXPECT_EQ(world_->Banners().size(), banners + 4);
}

TEST(FindViewTest, TheSearchNeverLooksInsideTheViewItIgnores) {
    // The root sits on the stack and owns the other widgets as their parent, so none of them is
    // deleted by hand.
    QWidget root;
    auto* container = new QWidget(&root);
    auto* inner = new QLabel("inner", container);
    auto* after = new QLabel("after", &root);
    const auto isLabel = [](QWidget* view) { return qobject_cast<QLabel*>(view) != nullptr; };
    // The search goes down into a view before it moves on to the next one: inner, inside the first
    // view, is found before after, which is itself in the list.
    EXPECT_EQ(ViewController::findViewInSubview({container, after}, nullptr, isLabel), inner);
    EXPECT_EQ(ViewController::findViewInSubview({container, after}, container, isLabel), after);
    // The ignored view is itself still tested and can be the result; only what lies inside it is
    // passed over.
    EXPECT_EQ(ViewController::findViewInSubview({container}, container,
                                                [&](QWidget* view) { return view == container; }),
              container);
    // The only label is inside the ignored view, so nothing is found and the result is null.
    EXPECT_EQ(ViewController::findViewInSubview({container}, container, isLabel), nullptr);
}

}  // namespace
