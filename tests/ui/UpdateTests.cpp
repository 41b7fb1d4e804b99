// Firmware updates through the main window: the user's Update press, the device core's steps on the
// simulated headsets, the window's progress and completion.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "device/Backup.h"
#include "device/DeviceManager.h"
#include "device/UpdatesUnderWay.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "platform/store/Localization.h"
#include "service/FWServerData.h"
#include "sim/BccmdResponder.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedHeadset.h"
#include "tests/model/LogCapture.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/FullDisk.h"
#include "tests/support/HostTransport.h"
#include "tests/support/UpdateWatch.h"
#include "tests/ui/MainWindowTest.h"
#include "ui/dialogs/CustomFirmwareController.h"
#include "ui/dialogs/CustomFirmwareLoader.h"
#include "ui/dialogs/FirmwareMessageAfterUpdateViewController.h"
#include "updates/VersionChecker.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The update's reports as the window receives them: "state/event" of every one but progress.
class StatusRecorder {
  public:
    StatusRecorder() {
        token_ = platform::NotificationCenter::Default().AddObserver(
            "UpgradeStatusNotification", [this](const platform::Notification& notification) {
                const auto state = notification.Text("state").value_or("?");
                const auto event = notification.Text("event").value_or("?");
                const auto percent = notification.Text("percent").value_or("?");
                std::lock_guard guard(mutex_);
                all_.push_back(state + "/" + event + "/" + percent);
                if (event != "1") milestones_.push_back(state + "/" + event);
            });
    }
    ~StatusRecorder() { platform::NotificationCenter::Default().RemoveObserver(token_); }
    // In the order of the steps. The window hears a step's end, and may start the next step, before
    // the posting thread reaches this recorder, so the next step's start can be recorded first; as a
    // step starts only once the one before it has ended, ordering by step gives the posting order.
    std::vector<std::string> Milestones() const {
        std::lock_guard guard(mutex_);
        auto ordered = milestones_;
        std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a) < std::stoi(b);
        });
        return ordered;
    }
    std::vector<std::string> All() const {
        std::lock_guard guard(mutex_);
        return all_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> milestones_;
    std::vector<std::string> all_;
    platform::NotificationCenter::Token token_ = 0;
};

class UpdateTest : public MainWindowTest {
  protected:
    void MakeUpdating(int headsets, WorldOptions options = WorldOptions().NoMainWindow()) {
        Make(headsets, options);
        ServeUpdates();
    }
    // One headset of this kind plugged before the window is made.
    std::shared_ptr<sim::SimulatedHeadset> MakeUpdating(HeadsetSpec spec) {
        GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
        world_ = std::make_unique<HeadsetWorld>(0, WorldOptions().NoMainWindow());
        const auto headset = world_->Plug(std::move(spec));
        ShowUpdatingWindow();
        return headset;
    }
    // The main window made on the world as the program's start makes it, offering the firmware at once.
    void ShowUpdatingWindow() {
        controller_ = MakeMainWindow(*world_);
        controller_->SetMenu(&menu_);
        controller_->window()->show();
        ServeUpdates();
    }
    // The program ends and starts again, its download bringing `file` as firmware `firmwareId`.
    [[nodiscard]] bool RestartWithFirmware(std::int64_t firmwareId, const Bytes& file) {
        controller_->window()->hide();
        controller_.reset();
        if (!world_->RestartApplication()) return false;
        world_->LoadFirmware(firmwareId, file);
        ShowUpdatingWindow();
        return true;
    }
    void ServeUpdates() {
        // No newer application: Update offers the firmware at once. (The world's settings are its own.)
        GlobalInfo::SharedInstance().SetProductVersion(Version::initWithVersion("104.2.0"));
        controller_->SetFirmwareChecks(
            std::shared_ptr<FirmwareChecks>(std::shared_ptr<void>(), &world_->Checks()));
        controller_->SetVersionChecker(VersionChecker::Create(world_->Service().shared_from_this()));
    }
    // The catalogue's firmware with these images becomes the headset's next firmware; its row shows it.
    std::shared_ptr<Firmware> Offer(int row, std::int64_t firmwareId, const Bytes& file,
                                    const Bytes& erase = {}, const Bytes& ef = {}) {
        const auto firmware = world_->LoadFirmware(firmwareId, file, erase, ef);
        Rows()[static_cast<std::size_t>(row)]->Device->SimpDevice()->SetCurrentFirmware(firmware);
        controller_->SelectRow(row);
        controller_->FillFormDevice(Rows()[static_cast<std::size_t>(row)]);
        Settle();
        return firmware;
    }
    std::shared_ptr<SimpleDevice> HeadsetOf(int row) const {
        return Rows()[static_cast<std::size_t>(row)]->Device->SimpDevice();
    }
    // Presses Update and runs until the window has no update any more.
    bool PressUpdateAndRun(platform::Duration limit = 300s) {
        if (!controller_->btnUpdate()->isEnabled()) return false;
        controller_->btnUpdate()->click();
        RunUntil([&] { return controller_->UpdatingDevice() != nullptr; }, 10s);
        const bool ended = RunUntil([&] { return controller_->UpdatingDevice() == nullptr; }, limit);
        Settle();
        return ended;
    }
};

TEST_F(UpdateTest, UpdateRunsReconfigureDownloadVerifyAndTheRowShowsTheNewVersion) {
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto file = HeadsetWorld::FirmwareImage(20 * 1023 + 100, 7);
    Offer(0, 3, file);  // 1.3, one step
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "1.3");
    ASSERT_TRUE(controller_->btnUpdate()->isEnabled());

    GlobalInfo::SharedInstance().SaveUserId(57);
    ASSERT_TRUE(RunUntil([&] { return world_->Service().ActiveWork() == 0; }));
    world_->Server().ClearRequests();
    StatusRecorder statuses;
    QSignalSpy progress(controller_->progressLevel(), &QProgressBar::valueChanged);
    ASSERT_TRUE(PressUpdateAndRun());

    const auto boxes = world_->Presenter().Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front().messageText, TitleOf(MessageType::DFUQuestion));
    // The recorder hears each status on the posting thread, after the session may already have ended.
    RunUntil([&] { return statuses.Milestones().size() >= 6u; }, 5s);
    EXPECT_EQ(statuses.Milestones(), (std::vector<std::string>{"0/0", "0/2", "1/0", "1/2", "2/0", "2/2"}));
    int highest = 0;
    for (const auto& change : progress)
        highest = std::max(highest, change.at(0).toInt());
    EXPECT_EQ(highest, 100);

    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    EXPECT_FALSE(controller_->btnUpdate()->isEnabled()) << "it runs the latest firmware now";
    EXPECT_TRUE(controller_->tableView()->isEnabled());
    // The service heard of the firmware written and of the headset running it, once each.
    ASSERT_TRUE(RunUntil([&] { return world_->Service().ActiveWork() == 0; }));
    const std::string service = world::kServicePrefix;
    EXPECT_EQ(world_->Server().PathsStartingWith(service + "UpdateFirmwareDataDto").size(), 1u);
    EXPECT_EQ(world_->Server().PathsStartingWith(service + "UpdateDeviceDataDto").size(), 1u);
    // The keys were backed up before the update.
    const auto backups = DeviceManager::SharedInstance().BackupList();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups.front()->DeviceIdString(), HeadsetOf(0)->DeviceIdString());
}

TEST_F(UpdateTest, ATwoStepUpdateWritesTheEraseImageFirst) {
    GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
    world_ = std::make_unique<HeadsetWorld>(0, WorldOptions().NoMainWindow());
    const auto headset = world_->Plug(
        HeadsetSpec().Edit([](sim::HeadsetConfig& config) { config.manifestationTolerant = true; }));
    GlobalInfo::SharedInstance().SetProductVersion(Version::initWithVersion("104.2.0"));
    controller_ = MakeMainWindow(*world_);
    controller_->SetMenu(&menu_);
    controller_->SetFirmwareChecks(
        std::shared_ptr<FirmwareChecks>(std::shared_ptr<void>(), &world_->Checks()));
    controller_->SetVersionChecker(VersionChecker::Create(world_->Service().shared_from_this()));
    controller_->window()->show();
    ASSERT_TRUE(WaitRows(1));
    const auto file = HeadsetWorld::FirmwareImage(6 * 1023, 11);
    const auto erase = HeadsetWorld::FirmwareImage(3 * 1023 + 5, 12);
    Offer(0, 1, file, erase);  // 1.2, with an erase image
    world_->Checks().SetTwoStep(true);

    ASSERT_TRUE(PressUpdateAndRun());
    std::vector<int> lengths;
    for (const auto& request : headset->Requests(sim::Operation::DfuDnload))
        lengths.push_back(request.setup.wLength);
    std::vector<int> expected{1023, 1023, 1023, 5, 0};  // the erase image
    expected.insert(expected.end(), {1023, 1023, 1023, 1023, 1023, 1023, 0});
    EXPECT_EQ(lengths, expected);
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.2");
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
}

TEST_F(UpdateTest, UnpluggedMidUpdateTheUserIsToldAndALaterUpdateSucceeds) {
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto file = HeadsetWorld::FirmwareImage(12 * 1023, 3);
    Offer(0, 3, file);
    world_->Fault(headset,
                  sim::Fault{.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDnload, .skip = 5});

    ASSERT_TRUE(PressUpdateAndRun());
    const std::vector<std::string> told{MainOf(MessageType::DFUNoConnect), MainOf(MessageType::DevUnplug)};
    EXPECT_TRUE(Title() == Message::Format(told[0], {world::kModelName}) ||
                Title() == Message::Format(told[1], {world::kModelName}))
        << Title();
    EXPECT_TRUE(RunUntil([&] { return Rows().empty() && world_->Devices().empty(); }));
    EXPECT_TRUE(controller_->lbNoDevice()->isVisible());

    // Back on its port, in whichever mode its half-written flash allows: updated again, to the end.
    world_->Replug(headset);
    ASSERT_TRUE(WaitRows(1));
    Offer(0, 3, file);
    ASSERT_TRUE(PressUpdateAndRun());
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
}

// The application ends in the middle of the image (the chip keeps its update mode) and starts again, with
// a catalogue whose update-mode ids name no model: the headset is listed as its model in its update mode,
// the firmware its update was giving it offered, and Update finishes it.
TEST_F(UpdateTest, AnUpdateCutShortByTheProgramsEndIsOfferedAgainAndFinishedFromTheNextStart) {
    GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
    world_ = std::make_unique<HeadsetWorld>(0, WorldOptions().NoMainWindow().CatalogueLater());
    world_->ShareTheUpdateMode();
    ASSERT_TRUE(world_->ReadCatalogue());
    const auto headset = world_->Plug();
    ShowUpdatingWindow();
    ASSERT_TRUE(WaitRows(1));
    const auto file = HeadsetWorld::FirmwareImage(12 * 1023, 9);
    Offer(0, 3, file);  // 1.3
    // A chip that programs each block for 50 ms: the program can end between two blocks.
    world_->Fault(
        headset,
        {.kind = sim::FaultKind::Busy, .on = sim::Operation::DfuDnload, .times = -1, .pollTimeout = 50ms});
    ASSERT_TRUE(controller_->btnUpdate()->isEnabled());
    controller_->btnUpdate()->click();
    ASSERT_TRUE(RunUntil([&] { return headset->CountRequests(sim::Operation::DfuDnload) >= 6; }));

    controller_->window()->hide();
    controller_.reset();
    ASSERT_TRUE(world_->RestartApplication());
    headset->ClearFaults();
    ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
    world_->LoadFirmware(3, file);  // as the download brings the images to the catalogue read now
    ShowUpdatingWindow();
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(Cell(0, DeviceTableModel::NameColumn), world::kModelName);
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), HeadsetTableItem::kNotAvailable);
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "1.3");
    EXPECT_EQ(Title(), MainOf(MessageType::DFUMode));
    ASSERT_TRUE(controller_->btnUpdate()->isEnabled()) << "offered with the same Update button";

    ASSERT_TRUE(PressUpdateAndRun());
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
}

TEST_F(UpdateTest, AHeadsetThatLeavesAtItsDetachAndStaysAwayIsToldItDidNotComeBackAndThenLeavesTheList) {
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    Offer(0, 3, HeadsetWorld::FirmwareImage(4 * 1023, 3));
    world_->Fault(headset, sim::Fault{.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDetach});

    // The download waits 9 s for the headset's return and fails before the device core's 20 s for a
    // headset that left are over; then its row goes.
    ASSERT_TRUE(PressUpdateAndRun());
    EXPECT_EQ(Title(), Message::Format(MainOf(MessageType::DFUNoConnect), {world::kModelName}));
    EXPECT_TRUE(RunUntil([&] { return Rows().empty() && world_->Devices().empty(); }));
}

// The cable pulled during an update and the headset plugged back into its port, at once or once the
// update has given it up: it is listed as it is and stays listed past the 20 s the device core gives a
// headset that left, and the user is told what happened. Back in its usual mode before the chip took the
// image, it runs what it ran; back before the chip took the image in its update mode, it is offered the
// update again; the chip that took its image runs it once plugged back, and the update is done.
TEST_F(UpdateTest, AHeadsetPluggedBackAfterTheCableWasPulledIsListedAsItIsAndStaysListed) {
    enum class Moment { RestartIntoUpdateMode, WaitingForTheFirstBlock, AfterTheLastBlock, ImageTaken };
    struct Case {
        const char* name;
        Moment moment;
        bool atOnce;  // plugged back before the update gave it up
        MessageType told;
        const char* version;  // what the row shows then
    };
    const Case cases[] = {
        {"as it restarts into its update mode", Moment::RestartIntoUpdateMode, true, MessageType::DevUnplug,
         "1.1"},
        {"waiting for the first block, back at once", Moment::WaitingForTheFirstBlock, true,
         MessageType::DevUnplug, "1.1"},
        {"waiting for the first block, back once given up", Moment::WaitingForTheFirstBlock, false,
         MessageType::DFUNoConnect, "1.1"},
        {"after the last block, back at once in its update mode", Moment::AfterTheLastBlock, true,
         MessageType::DevUnplug, HeadsetTableItem::kNotAvailable},
        {"after the chip took the image, back at once", Moment::ImageTaken, true, MessageType::DFUSuccess,
         "1.3"},
        {"after the chip took the image, back once given up", Moment::ImageTaken, false,
         MessageType::DFUNoConnect, "1.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeUpdating(1);
        ASSERT_TRUE(WaitRows(1));
        const auto headset = world_->Headset(0);
        const auto file = HeadsetWorld::FirmwareImage(8 * 1023, 13);
        Offer(0, 3, file);
        const auto entry = Rows()[0]->Device;
        const auto state = [&] { return entry->SimpDevice()->CurrentState(); };
        if (c.moment == Moment::RestartIntoUpdateMode)
            world_->Fault(headset,
                          sim::Fault{.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDetach});
        controller_->btnUpdate()->click();
        switch (c.moment) {
            case Moment::RestartIntoUpdateMode:
                ASSERT_TRUE(RunUntil([&] { return !headset->IsPlugged(); }));
                break;
            case Moment::WaitingForTheFirstBlock:
                ASSERT_TRUE(RunUntil([&] {
                    return state() == GlobalState::Downloading && headset->Mode() == sim::HeadsetMode::Dfu &&
                           headset->IsPlugged();
                }));
                break;
            case Moment::AfterTheLastBlock:
                ASSERT_TRUE(RunUntil([&] { return state() == GlobalState::DownloadingVerifying; }));
                break;
            case Moment::ImageTaken:
                ASSERT_TRUE(
                    RunUntil([&] { return headset->ManifestedDownloads() == 1 && world_->PassEnded(); }));
                break;
        }
        if (headset->IsPlugged()) world_->Unplug(headset);
        if (!c.atOnce) {
            ASSERT_TRUE(RunUntil([&] { return controller_->UpdatingDevice() == nullptr; }, 120s));
            Settle();
            EXPECT_EQ(Title(), Message::Format(MainOf(c.told), {world::kModelName}));
        }
        world_->Replug(headset);
        if (c.atOnce) {
            // Told as the update ends; the row then shows what the headset is.
            ASSERT_TRUE(RunUntil([&] { return controller_->UpdatingDevice() == nullptr; }, 120s));
            Settle();
            EXPECT_EQ(Title(), c.told == MessageType::DFUSuccess
                                   ? MainOf(c.told)
                                   : Message::Format(MainOf(c.told), {world::kModelName}));
        }
        ASSERT_TRUE(RunUntil([&] { return Rows().size() == 1 && world_->PassEnded(); }, 60s));
        Settle();
        // Past the 20 s the device core gives a headset that left to come back.
        world_->RunFor(25s);
        Settle();
        ASSERT_EQ(Rows().size(), 1u) << "taken off the list with the headset plugged in";
        EXPECT_FALSE(controller_->lbNoDevice()->isVisible());
        EXPECT_EQ(world_->Devices(), std::vector<std::shared_ptr<ZyrDevice>>{Rows()[0]->Device});
        EXPECT_EQ(Cell(0, DeviceTableModel::NameColumn), world::kModelName);
        EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), c.version);
        EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
        // In its update mode the record of its update names it, and the update is offered again; back in its
        // usual mode, running a whole image, the record ended.
        const bool inUpdateMode = std::string(c.version) == HeadsetTableItem::kNotAvailable;
        EXPECT_EQ(UpdatesUnderWay::All().size(), inUpdateMode ? 1u : 0u);
        if (inUpdateMode) {
            EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "1.3");
        }
        controller_->window()->hide();
        controller_.reset();
        world_.reset();
    }
}

enum class Crossed { FromTheRecord, PluggedBackAtTheDownloadsEnd, PluggedBackAsTheVerifyStepBegins };
enum class First { TheReturn, TheVerifyStepsEnd };
struct Crossing {
    const char* name;
    Crossed update;
    First first;
    bool unread = false;  // the driver host has no instance for the headset yet as its return is handled
};
// Each row a test of its own: a row runs a whole update, some a program's restart too, minutes at load.
const Crossing kCrossings[] = {
    {"FromTheRecordBackFirst", Crossed::FromTheRecord, First::TheReturn},
    {"FromTheRecordBackFirstAndUnread", Crossed::FromTheRecord, First::TheReturn, true},
    {"FromTheRecordTheVerifyStepsEndFirst", Crossed::FromTheRecord, First::TheVerifyStepsEnd},
    {"FromTheRecordTheVerifyStepsEndFirstBackUnread", Crossed::FromTheRecord, First::TheVerifyStepsEnd, true},
    {"PluggedBackAsTheVerifyStepBeginsBackFirst", Crossed::PluggedBackAsTheVerifyStepBegins,
     First::TheReturn},
    {"PluggedBackAsTheVerifyStepBeginsItsFailureFirst", Crossed::PluggedBackAsTheVerifyStepBegins,
     First::TheVerifyStepsEnd},
    {"PluggedBackAtTheDownloadsEndTheVerifyStepsFailureFirst", Crossed::PluggedBackAtTheDownloadsEnd,
     First::TheVerifyStepsEnd},
};

void PrintTo(const Crossing& c, std::ostream* out) { *out << c.name; }

class CrossingTest : public UpdateTest, public ::testing::WithParamInterface<Crossing> {};

// The end of an update when the headset's return and the verify step's end cross, in each order: the
// update finished from the record of one the program's end cut once the chip took its image, and the
// update whose cable was pulled once the chip took its image and plugged back (the verify step then fails
// on the path the chip left). The listener holds the return until the moment of the case; the driver host
// serves the returning headset at once, or only after its return was handled (taken unread, it is read
// at the end). Whichever comes first, the update ends "updated" and the window shows the headset as it is
// now: in its usual mode, running the new firmware, its commands offered.
TEST_P(CrossingTest, TheEndShowsTheHeadsetAsItIsWhicheverOfItsReturnAndTheVerifyStepsEndComesFirst) {
    const auto& c = GetParam();
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto file = HeadsetWorld::FirmwareImage(8 * 1023, 13);
    Offer(0, 3, file);
    StatusRecorder statuses;
    const auto failed = [&] {
        const auto all = statuses.All();
        return std::find(all.begin(), all.end(), "2/3/0") != all.end();
    };
    // The listener heard the headset come back to its port, and still settles.
    const auto heardBack = [&] {
        const auto record = DeviceManager_objc::FindDevicePropertiesByLocationId(
            static_cast<std::int32_t>(headset->LocationId()));
        const auto types = record ? record->ConnectTypes() : std::vector<std::uint32_t>{};
        return !types.empty() && types.back() == kConnectTypeUsbArrival;
    };
    std::optional<UpdateWatch> watch;
    if (c.update != Crossed::FromTheRecord) watch.emplace(*world_, Rows()[0]->Device);
    controller_->btnUpdate()->click();
    ASSERT_TRUE(RunUntil([&] { return headset->ManifestedDownloads() == 1 && world_->PassEnded(); }));
    std::optional<LogCapture> log;
    if (c.update == Crossed::FromTheRecord) {
        // Cut here, and Update, Yes at the next start: the chip is restarted into the image it holds.
        ASSERT_TRUE(RestartWithFirmware(3, file));
        ASSERT_TRUE(WaitRows(1));
        ASSERT_EQ(Title(), MainOf(MessageType::DFUMode));
        watch.emplace(*world_, Rows()[0]->Device);
        const auto verified = [&] {
            const auto reports = watch->Reports();
            return std::any_of(reports.begin(), reports.end(), [](const UpdateReport& report) {
                return report.kind == UpdateReport::Kind::StepCompleted &&
                       report.status.State == DfuState::Verifying;
            });
        };
        // Away from the bus past the verify step's end, or back at once.
        if (c.first == First::TheVerifyStepsEnd) {
            auto latencies = sim::Latencies::Zero();
            latencies.reEnumeration = 20s;
            headset->SetLatencies(latencies);
        }
        world_->HoldThePort(*headset);
        // The driver host cannot read the returning headset's configuration, and has no instance for it,
        // until its return was handled.
        const std::string probeFailed = "ZyrUSBDriver :: probe(): try 1 of 4 failed";
        const auto probesFailed = platform::kernel::KernelLog::Shared().Count(probeFailed);
        if (c.unread) {
            log.emplace();
            world_->Fault(headset, {.kind = sim::FaultKind::Stall,
                                    .on = sim::Operation::GetConfigurationDescriptor,
                                    .times = -1});
        }
        controller_->btnUpdate()->click();
        ASSERT_TRUE(RunUntil(
            [&] {
                return headset->Mode() == sim::HeadsetMode::RunTime && heardBack() &&
                       (!c.unread || platform::kernel::KernelLog::Shared().Count(probeFailed) > probesFailed);
            },
            60s))
            << watch->Trail();
        ASSERT_EQ(verified(), c.first == First::TheVerifyStepsEnd) << watch->Trail();
    } else {
        const auto state = [&] { return HeadsetOf(0)->CurrentState(); };
        ASSERT_EQ(state(), GlobalState::DownloadingVerifying);
        world_->HoldThePort(*headset);
        world_->Unplug(headset);
        if (c.update == Crossed::PluggedBackAsTheVerifyStepBegins) {
            ASSERT_TRUE(RunUntil([&] { return state() == GlobalState::Verifying; })) << watch->Trail();
        }
        world_->Replug(headset);
        ASSERT_TRUE(RunUntil(heardBack)) << watch->Trail();
        if (c.first == First::TheVerifyStepsEnd) {
            ASSERT_TRUE(RunUntil([&] { return failed() && world_->PassEnded(); })) << watch->Trail();
        }
    }
    ASSERT_TRUE(world_->AnnounceTheHeldPort(*headset));
    if (c.unread) {
        // Taken unread; the host's next probe of it then attaches its driver.
        ASSERT_TRUE(RunUntil([&] {
            return log->Has(
                "DeviceManager OnDeviceChanged(): CurrentState is Verifying, copy DeviceProperties");
        })) << watch->Trail();
        headset->ClearFaults();
    }
    if (c.update != Crossed::FromTheRecord && c.first == First::TheReturn) {
        ASSERT_TRUE(RunUntil([&] { return HeadsetOf(0)->CurrentState() == GlobalState::UpgradeCompleted; }))
            << watch->Trail();
        ASSERT_FALSE(failed()) << "the return came first";
    }
    ASSERT_TRUE(RunUntil([&] { return watch->Session()->HasEnded(); }, 120s)) << watch->Trail();
    ASSERT_TRUE(RunUntil([&] { return world_->PassEnded() && controller_->UpdatingDevice() == nullptr; }));
    world_->RunFor(10s);
    Settle();
    EXPECT_EQ(watch->Session()->Outcome(), UpdateOutcome::Succeeded) << watch->Trail();
    if (c.update != Crossed::FromTheRecord) {
        EXPECT_TRUE(failed()) << "the verify step failed on the path the chip left";
    }
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(HeadsetOf(0)->Mode(), ModeType::USB_8670);
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_TRUE(controller_->btnConfigure()->isEnabled());
    EXPECT_TRUE(controller_->btnCheckCurrentVersion()->isEnabled());
    EXPECT_TRUE(UpdatesUnderWay::All().empty()) << "the record ends with the update";
    watch.reset();
    controller_->window()->hide();
    controller_.reset();
    world_.reset();
}

INSTANTIATE_TEST_SUITE_P(Orders, CrossingTest, ::testing::ValuesIn(kCrossings),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the update is when the cable is pulled (or the program killed).
enum class CutAt {
    BeforeAnyBlock,         // while the download waits for its first block
    MidImage,               // halfway through the image
    KilledBeforeItsRecord,  // the program killed once the chip took the image, before its record said so
    AtTheDownloadsEnd,      // once the chip took the image, before the verify step
    AsTheVerifyStepStarts,  // once the chip took the image, plugged back as the verify step starts
    NotCut,                 // the chip takes the image, and restarts on the firmware it ran before
    // Not cut: a step fails on the headset, which stays on the bus in its update mode.
    StallAtTheFirstBlock,  // the chip stalls the first block
    ErrorStatusMidImage,   // the chip reports an error status halfway through the image
};
// When the headset is back.
enum class BackAt {
    BeforeTheRemovalsHandling,
    AfterTheRemovalsHandling,  // and before the step fails
    BeforeTheStepsFailure,     // the step fails while its return is on its way
    // The step fails while its return is on its way; the headset leaves again as that return is announced,
    // and is plugged back 8 s later, or never.
    LeavesAgainThenBack,
    LeavesAgainForGood,
    AtTheNextStart,
    NeverLeft,
    // Once its removal was handled, plugged into another port, its arrival there settling as the step fails.
    AtAnotherPort,
};
// Whether the driver host serves the returning headset at once, or only once its return was handled.
enum class HostPace { AtOnce, Late };
struct EndCase {
    const char* name;
    CutAt cut;
    BackAt back;
    HostPace host;
    MessageType told;
    const char* version;  // the row's version after the end; none: no row
    ModeType mode = ModeType::USB_8670;
    bool serial = true;  // the headset shows a serial number; without one it is known by its address
};
const EndCase kEnds[] = {
    {"BeforeAnyBlockBackBeforeTheRemovalsHandling", CutAt::BeforeAnyBlock, BackAt::BeforeTheRemovalsHandling,
     HostPace::AtOnce, MessageType::DevUnplug, "1.1"},
    {"BeforeAnyBlockBackAfterTheRemovalsHandling", CutAt::BeforeAnyBlock, BackAt::AfterTheRemovalsHandling,
     HostPace::AtOnce, MessageType::DevUnplug, "1.1"},
    {"MidImageBackAsTheStepFails", CutAt::MidImage, BackAt::BeforeTheStepsFailure, HostPace::AtOnce,
     MessageType::DevUnplug, HeadsetTableItem::kNotAvailable, ModeType::DFU_8670},
    {"KilledBeforeItsRecordKnewTheImageIsWhole", CutAt::KilledBeforeItsRecord, BackAt::AtTheNextStart,
     HostPace::AtOnce, MessageType::DFUSuccess, "1.3"},
    {"AtTheDownloadsEndHostAtOnce", CutAt::AtTheDownloadsEnd, BackAt::BeforeTheStepsFailure, HostPace::AtOnce,
     MessageType::DFUSuccess, "1.3"},
    {"AtTheDownloadsEndHostLate", CutAt::AtTheDownloadsEnd, BackAt::BeforeTheStepsFailure, HostPace::Late,
     MessageType::DFUSuccess, "1.3"},
    {"AsTheVerifyStepStartsHostLate", CutAt::AsTheVerifyStepStarts, BackAt::BeforeTheStepsFailure,
     HostPace::Late, MessageType::DFUSuccess, "1.3"},
    {"AsTheVerifyStepStartsItsReturnLeavesAgainThenBack", CutAt::AsTheVerifyStepStarts,
     BackAt::LeavesAgainThenBack, HostPace::AtOnce, MessageType::DFUSuccess, "1.3"},
    {"AsTheVerifyStepStartsItsReturnLeavesAgainForGood", CutAt::AsTheVerifyStepStarts,
     BackAt::LeavesAgainForGood, HostPace::AtOnce, MessageType::DFUNoConnect, nullptr},
    {"BackOnTheVersionItRanBefore", CutAt::NotCut, BackAt::NeverLeft, HostPace::AtOnce, MessageType::Fail,
     "1.1"},
    {"AStallAtTheFirstBlockWithTheHeadsetThere", CutAt::StallAtTheFirstBlock, BackAt::NeverLeft,
     HostPace::AtOnce, MessageType::Fail, HeadsetTableItem::kNotAvailable, ModeType::DFU_8670},
    {"AnErrorStatusMidImageWithTheHeadsetThere", CutAt::ErrorStatusMidImage, BackAt::NeverLeft,
     HostPace::AtOnce, MessageType::Fail, HeadsetTableItem::kNotAvailable, ModeType::DFU_8670},
    {"BeforeAnyBlockBackAtAnotherPort", CutAt::BeforeAnyBlock, BackAt::AtAnotherPort, HostPace::AtOnce,
     MessageType::DevUnplug, "1.1"},
    {"BeforeAnyBlockBackAtAnotherPortKnownByItsAddress", CutAt::BeforeAnyBlock, BackAt::AtAnotherPort,
     HostPace::AtOnce, MessageType::DevUnplug, "1.1", ModeType::USB_8670, false},
    {"AtTheDownloadsEndBackAtAnotherPort", CutAt::AtTheDownloadsEnd, BackAt::AtAnotherPort, HostPace::AtOnce,
     MessageType::DFUSuccess, "1.3"},
    {"AtTheDownloadsEndBackAtAnotherPortKnownByItsAddress", CutAt::AtTheDownloadsEnd, BackAt::AtAnotherPort,
     HostPace::AtOnce, MessageType::DFUSuccess, "1.3", ModeType::USB_8670, false},
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndTest : public UpdateTest, public ::testing::WithParamInterface<EndCase> {};

// However an update is cut, and whenever its headset comes back, the end says what the headset is when it
// ends: back running the new image, updated; back on the version it ran before though another was
// written, failed; back as it was before any block, disconnected during the update, and listed as it is;
// back in its update mode, offered the update again; a step that fails on the headset there, failed, and
// listed as it is. Only a headset that is not on the bus when the wait
// for it ends did not come back. The title, the row and the headset's mode after the end, and the row
// still there once the device core's 20 s for a headset that left are over. Back at another port, it is
// the update's headset there (by its serial number, or by its address where it shows none): one row.
TEST_P(EndTest, AnUpdateEndsOnWhatItsHeadsetRunsNow) {
    const auto& c = GetParam();
    LogCapture log;  // the titles the window shows
    if (c.serial) {
        MakeUpdating(1);
    } else {
        MakeUpdating(HeadsetSpec().Edit([](sim::HeadsetConfig& config) { config.serialNumber.clear(); }));
    }
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto file = HeadsetWorld::FirmwareImage(8 * 1023, 13);
    Offer(0, 3, file);  // 1.3
    if (c.cut == CutAt::NotCut) {
        // An image the checks accept but the chip does not start: it keeps running 1.1.
        world_->CatalogueFirmware(3)->DFUFile.Set(HeadsetWorld::FirmwareImage(8 * 1023, 14));
    }
    StatusRecorder statuses;
    const auto failed = [&](const char* step) {
        const auto all = statuses.All();
        return std::find(all.begin(), all.end(), std::string(step) + "/3/0") != all.end();
    };
    const auto heardBack = [&] {
        const auto record = DeviceManager_objc::FindDevicePropertiesByLocationId(
            static_cast<std::int32_t>(headset->LocationId()));
        const auto types = record ? record->ConnectTypes() : std::vector<std::uint32_t>{};
        return !types.empty() && types.back() == kConnectTypeUsbArrival;
    };
    // The first step failed while the headset's return, heard, still settles: then its return is announced.
    const auto announceOnceTheStepFailed = [&] {
        return RunUntil([&] { return heardBack() && failed("1") && world_->PassEnded(); }) &&
               world_->AnnounceTheHeldPort(*headset);
    };
    const std::string probeFailed = "ZyrUSBDriver :: probe(): try 1 of 4 failed";
    std::size_t probesFailed = 0;
    // The driver host cannot read the returning headset, and has no instance for it, until it is told.
    const auto hostLate = [&] {
        if (c.host != HostPace::Late) return;
        probesFailed = platform::kernel::KernelLog::Shared().Count(probeFailed);
        world_->Fault(
            headset,
            {.kind = sim::FaultKind::Stall, .on = sim::Operation::GetConfigurationDescriptor, .times = -1});
    };
    const auto hostTriedAndFailed = [&] {
        return c.host != HostPace::Late ||
               platform::kernel::KernelLog::Shared().Count(probeFailed) > probesFailed;
    };
    auto entry = Rows()[0]->Device;
    const auto state = [&] { return entry->SimpDevice()->CurrentState(); };
    std::optional<UpdateWatch> watch;
    watch.emplace(*world_, entry);
    if (c.cut == CutAt::MidImage) {
        world_->Fault(headset,
                      sim::Fault{.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDnload, .skip = 4});
    } else if (c.cut == CutAt::StallAtTheFirstBlock) {
        world_->Fault(headset, sim::Fault{.kind = sim::FaultKind::Stall, .on = sim::Operation::DfuDnload});
    } else if (c.cut == CutAt::ErrorStatusMidImage) {
        world_->Fault(headset, sim::Fault{.kind = sim::FaultKind::WrongStatus,
                                          .on = sim::Operation::DfuGetStatus,
                                          .skip = 4,
                                          .dfuStatus = 0x0A,  // errFIRMWARE
                                          .dfuState = 10});   // dfuERROR
    }
    const std::string rowAdded = "ViewController AddDevice(): Add device:";
    const std::size_t rowsAdded = log.Count(rowAdded);
    const auto updatedEntry = entry;
    controller_->btnUpdate()->click();
    switch (c.cut) {
        case CutAt::BeforeAnyBlock:
            // The download's step waits for its first block on the path of the headset's update mode.
            ASSERT_TRUE(RunUntil([&] {
                const auto record = entry->SimpDevice()->DeviceProperties();
                return state() == GlobalState::Downloading && headset->Mode() == sim::HeadsetMode::Dfu &&
                       headset->IsPlugged() && record && record->HasDfuModeProductId() && world_->PassEnded();
            })) << watch->Trail();
            ASSERT_EQ(headset->CountRequests(sim::Operation::DfuDnload), 0u);
            if (c.back == BackAt::BeforeTheRemovalsHandling) {
                world_->Unplug(headset);
                world_->Replug(headset);
            } else {
                world_->Unplug(headset);
                ASSERT_TRUE(RunUntil([&] { return entry->SimpDevice()->IsDisconnectLastReceived(); }))
                    << watch->Trail();
                // Back, at its port or at another one, and its return still settling as the step fails.
                if (c.back == BackAt::AtAnotherPort) {
                    world_->PlugElsewhere(headset);
                    world_->HoldThePort(*headset);
                } else {
                    world_->HoldThePort(*headset);
                    world_->Replug(headset);
                }
                ASSERT_TRUE(announceOnceTheStepFailed()) << watch->Trail();
            }
            break;
        case CutAt::MidImage:
            ASSERT_TRUE(RunUntil([&] {
                return headset->CountRequests(sim::Operation::DfuDnload) > 0 && !headset->IsPlugged();
            })) << watch->Trail();
            world_->HoldThePort(*headset);
            world_->Replug(headset);
            ASSERT_TRUE(announceOnceTheStepFailed()) << watch->Trail();
            break;
        case CutAt::KilledBeforeItsRecord: {
            ASSERT_TRUE(RunUntil([&] { return headset->ManifestedDownloads() == 1 && world_->PassEnded(); }));
            // Killed before the record said the chip took the image: the record as it was before.
            auto records = UpdatesUnderWay::All();
            ASSERT_EQ(records.size(), 1u);
            records.front().ImageWritten = false;
            ASSERT_TRUE(UpdatesUnderWay::Keep(records.front()));
            watch.reset();
            ASSERT_TRUE(RestartWithFirmware(3, file));
            ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
            ASSERT_TRUE(WaitRows(1));
            ASSERT_EQ(Title(), MainOf(MessageType::DFUMode));
            ASSERT_FALSE(UpdatesUnderWay::All().front().ImageWritten);
            entry = Rows()[0]->Device;
            watch.emplace(*world_, entry);
            ASSERT_TRUE(controller_->btnUpdate()->isEnabled());
            controller_->btnUpdate()->click();
            break;
        }
        case CutAt::AtTheDownloadsEnd:
        case CutAt::AsTheVerifyStepStarts:
            ASSERT_TRUE(RunUntil([&] { return headset->ManifestedDownloads() == 1 && world_->PassEnded(); }));
            ASSERT_EQ(state(), GlobalState::DownloadingVerifying);
            if (c.back == BackAt::AtAnotherPort) {
                // Plugged into another port at once: the steps fail on the port the chip left while its
                // arrival there settles.
                world_->Unplug(headset);
                world_->PlugElsewhere(headset);
                world_->HoldThePort(*headset);
                ASSERT_TRUE(RunUntil([&] {
                    return heardBack() && (failed("1") || failed("2")) && world_->PassEnded();
                })) << watch->Trail();
                ASSERT_TRUE(world_->AnnounceTheHeldPort(*headset));
                break;
            }
            world_->HoldThePort(*headset);
            world_->Unplug(headset);
            if (c.cut == CutAt::AsTheVerifyStepStarts) {
                ASSERT_TRUE(RunUntil([&] { return state() == GlobalState::Verifying; })) << watch->Trail();
            }
            hostLate();
            world_->Replug(headset);
            ASSERT_TRUE(RunUntil([&] { return heardBack() && hostTriedAndFailed(); })) << watch->Trail();
            if (c.back == BackAt::LeavesAgainThenBack || c.back == BackAt::LeavesAgainForGood) {
                // The verify step fails on the path the chip left while its return settles; the return is
                // announced, and the headset leaves again before it is handled.
                ASSERT_TRUE(RunUntil([&] { return failed("2") && world_->PassEnded(); })) << watch->Trail();
                ASSERT_TRUE(world_->AnnounceTheHeldPort(*headset));
                world_->Unplug(headset);
                ASSERT_TRUE(RunUntil([&] { return entry->SimpDevice()->IsDisconnectLastReceived(); }))
                    << watch->Trail();
                if (c.back == BackAt::LeavesAgainThenBack) {
                    world_->RunFor(8s);
                    world_->Replug(headset);
                }
                break;
            }
            ASSERT_TRUE(world_->AnnounceTheHeldPort(*headset));
            if (c.host == HostPace::Late) {
                // Taken unread; the host's next probe of it then attaches its driver.
                ASSERT_TRUE(RunUntil([&] {
                    return !world_->Manager().IsReturnOnItsWay(entry) && world_->PassEnded();
                })) << watch->Trail();
                headset->ClearFaults();
            }
            break;
        case CutAt::NotCut:
        case CutAt::StallAtTheFirstBlock:
        case CutAt::ErrorStatusMidImage:
            break;
    }
    ASSERT_TRUE(RunUntil([&] { return watch->Session()->HasEnded(); }, 120s)) << watch->Trail();
    ASSERT_TRUE(RunUntil([&] { return world_->PassEnded() && controller_->UpdatingDevice() == nullptr; }));
    Settle();
    const auto text = [](MessageType type) {
        return type == MessageType::DFUSuccess || type == MessageType::Fail
                   ? MainOf(type)
                   : Message::Format(MainOf(type), {world::kModelName});
    };
    // Past the 20 s the device core gives a headset that left to come back.
    world_->RunFor(25s);
    Settle();
    // One end told, and no other after it.
    for (const auto type :
         {MessageType::DFUSuccess, MessageType::Fail, MessageType::DevUnplug, MessageType::DFUNoConnect})
        EXPECT_EQ(log.Count("ViewController TitleChanged(): Title = " + text(type)), type == c.told ? 1u : 0u)
            << text(type) << "\n"
            << watch->Trail();
    // Then the form of a headset in its update mode says so.
    EXPECT_EQ(Title(), c.mode == ModeType::DFU_8670 ? MainOf(MessageType::DFUMode) : text(c.told));
    if (!c.version) {
        EXPECT_TRUE(Rows().empty());
        EXPECT_FALSE(headset->IsPlugged());
        return;
    }
    ASSERT_EQ(Rows().size(), 1u) << "taken off the list with the headset plugged in";
    EXPECT_EQ(world_->Devices(), std::vector<std::shared_ptr<ZyrDevice>>{Rows()[0]->Device});
    if (c.back == BackAt::AtAnotherPort) {
        // Listed once all along: the update's own row follows it to its new port.
        EXPECT_EQ(Rows()[0]->Device, updatedEntry);
        EXPECT_EQ(log.Count(rowAdded), rowsAdded) << "listed again as another headset";
        EXPECT_EQ(HeadsetOf(0)->LocationId().value_or(0), static_cast<std::int64_t>(headset->LocationId()));
    }
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), c.version);
    EXPECT_EQ(HeadsetOf(0)->Mode(), c.mode);
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    const bool updated = c.told == MessageType::DFUSuccess;
    EXPECT_EQ(headset->Mode(),
              c.mode == ModeType::DFU_8670 ? sim::HeadsetMode::Dfu : sim::HeadsetMode::RunTime);
    if (updated) {
        EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    }
    // Anything but the new firmware is offered it again.
    EXPECT_EQ(controller_->btnUpdate()->isEnabled(), !updated);
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "1.3");
    watch.reset();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndTest, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, OfTwoHeadsetsOnlyTheUpdatedOneIsTouched) {
    MakeUpdating(2);
    ASSERT_TRUE(WaitRows(2));
    const auto updated = HeadsetAt(0);
    const auto other = HeadsetAt(1);
    ASSERT_TRUE(updated && other);
    const auto otherEntry = Rows()[1]->Device;
    const auto otherFirmware = other->Firmware();
    const auto otherKeys = other->PsKeys();
    other->ClearRequests();
    const auto file = HeadsetWorld::FirmwareImage(8 * 1023, 5);
    Offer(0, 3, file);

    ASSERT_TRUE(PressUpdateAndRun());
    EXPECT_EQ(updated->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_EQ(other->Firmware(), otherFirmware);
    EXPECT_EQ(other->PsKeys(), otherKeys);
    EXPECT_TRUE(other->Requests(sim::Operation::DfuDnload).empty());
    EXPECT_TRUE(HeadsetWorld::PsKeysWritten(*other).empty());
    EXPECT_EQ(Rows()[1]->Device, otherEntry);
    EXPECT_EQ(Cell(1, DeviceTableModel::VersionColumn), "1.1");
    EXPECT_EQ(otherEntry->SimpDevice()->CurrentState(), GlobalState::Idle);
}

TEST_F(UpdateTest, AReturningHeadsetFindsItsOwnRowWhicheverRowIsSelected) {
    MakeUpdating(2);
    ASSERT_TRUE(WaitRows(2));
    const auto updated = HeadsetAt(0);
    ASSERT_TRUE(updated);
    const auto otherEntry = Rows()[1]->Device;
    const auto file = HeadsetWorld::FirmwareImage(8 * 1023, 9);
    Offer(0, 3, file);
    controller_->btnUpdate()->click();
    ASSERT_TRUE(RunUntil([&] { return HeadsetOf(0)->CurrentState() == GlobalState::Downloading; }));
    // Another row selected while the headset is away in its update mode.
    controller_->SelectRow(1);
    ASSERT_TRUE(RunUntil([&] { return controller_->UpdatingDevice() == nullptr; }, 300s));
    Settle();
    EXPECT_EQ(updated->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(Rows()[0]->Device, world_->DeviceOf(*updated));
    EXPECT_EQ(Rows()[1]->Device, otherEntry) << "the other row keeps its headset";
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_EQ(Cell(1, DeviceTableModel::VersionColumn), "1.1");
    EXPECT_EQ(otherEntry->SimpDevice()->CurrentState(), GlobalState::Idle);
}

TEST_F(UpdateTest, TheWindowClosedAndReopenedMidUpdateLetsTheUpdateFinish) {
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto file = HeadsetWorld::FirmwareImage(16 * 1023, 4);
    Offer(0, 3, file);
    controller_->btnUpdate()->click();
    ASSERT_TRUE(RunUntil([&] { return HeadsetOf(0)->CurrentState() == GlobalState::Downloading; }));

    // Closing the window ends no update: nothing is asked.
    const auto boxes = world_->Presenter().Boxes().size();
    EXPECT_TRUE(controller_->window()->close());
    EXPECT_EQ(world_->Presenter().Boxes().size(), boxes);
    world_->RunFor(200ms);
    controller_->window()->show();
    Settle();
    EXPECT_TRUE(HeadsetOf(0)->IsUpdateProcess()) << "the reopening left the update alone";
    EXPECT_TRUE(controller_->lbWarning()->isVisible());

    ASSERT_TRUE(RunUntil([&] { return controller_->UpdatingDevice() == nullptr; }, 300s));
    Settle();
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
}

// A backup that could not read every key it should keep: the user is told which settings Restore will
// not bring back, as the update starts; the update goes on.
TEST_F(UpdateTest, ABackupThatMissesKeysTellsWhichSettingsWillNotComeBack) {
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto entry = Rows()[0]->Device;
    Offer(0, 3, HeadsetWorld::FirmwareImage(4 * 1023, 3));
    // As the backup is taken, the headset does not answer the read of key 647 (A2DP): each key's read
    // is three HCI commands (key 3's size, its own size, its words) and 647 is the second key.
    const auto session = DeviceManager::SharedInstance().UpdateSessionFor(entry);
    ASSERT_TRUE(session);
    session->AddObserver([world = world_.get(), headset](const UpdateReport& report) {
        if (report.kind == UpdateReport::Kind::Started)
            world->Fault(headset,
                         {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .skip = 5});
    });
    ASSERT_TRUE(PressUpdateAndRun());
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(HeadsetWorld::FirmwareImage(4 * 1023, 3)));
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess)) << "the update went on";
    const auto backups = DeviceManager::SharedInstance().BackupList();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups.front()->MissingPSKeys(), std::vector<std::uint16_t>{world::kA2dpKey});

    const auto text = [](const char* key) {
        return platform::store::LocalizedString(key, "ConfigureWindow");
    };
    const std::string title = Message::Format(text("BackupIncompleteTitle"), {Rows()[0]->Name.value_or("")});
    const auto boxes = world_->Presenter().Boxes();
    const auto told =
        std::find_if(boxes.begin(), boxes.end(), [&](const auto& box) { return box.messageText == title; });
    ASSERT_NE(told, boxes.end());
    EXPECT_EQ(told->informativeText, Message::Format(text("BackupIncompleteMain"), {text("A2DPTitle")}))
        << "A2DP only: the button, the voice prompts and multipoint were backed up";
    EXPECT_EQ(
        std::count_if(boxes.begin(), boxes.end(), [&](const auto& box) { return box.messageText == title; }),
        1);
}

TEST_F(UpdateTest, AFailedStartKeepsTheBackupsAndEveryHeadsetKeepsItsOwn) {
    MakeUpdating(2);
    ASSERT_TRUE(WaitRows(2));
    // The first headset is updated: its backup is kept.
    Offer(0, 3, HeadsetWorld::FirmwareImage(4 * 1023, 1));
    ASSERT_TRUE(PressUpdateAndRun());
    auto backups = DeviceManager::SharedInstance().BackupList();
    ASSERT_EQ(backups.size(), 1u);
    const auto first = backups.front();

    // The second, of the same model and to the same version: a start without the firmware's image
    // fails, and leaves the list as it was.
    const auto firmware = Offer(1, 3, HeadsetWorld::FirmwareImage(4 * 1023, 1));
    firmware->DFUFile.Clear();
    controller_->SetEnabledUpdateButton(Rows()[1], true, true);
    controller_->StartUpdate();
    ASSERT_TRUE(RunUntil([&] { return Title() == MainOf(MessageType::Fail); }, 10s));
    Settle();
    EXPECT_EQ(controller_->lbDfuStatusDescription()->text().toStdString(),
              MainOf(MessageType::NewFWNotFound));
    EXPECT_EQ(Title(), MainOf(MessageType::Fail));
    EXPECT_EQ(HeadsetOf(1)->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(DeviceManager::SharedInstance().BackupList(), backups);

    // Its real update adds its own backup beside the first headset's.
    Offer(1, 3, HeadsetWorld::FirmwareImage(4 * 1023, 1));
    ASSERT_TRUE(PressUpdateAndRun());
    backups = DeviceManager::SharedInstance().BackupList();
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_EQ(backups.front(), first);
    EXPECT_EQ(backups.back()->DeviceIdString(), HeadsetOf(1)->DeviceIdString());
    EXPECT_NE(first->DeviceIdString(), backups.back()->DeviceIdString());
}

// Another user's application updates the headset: Update, answered yes, writes nothing and says so plainly,
// and the headset stays listed as it was; once that update has ended, Update updates.
TEST_F(UpdateTest, UpdatePressedWhileAnotherApplicationUpdatesTheHeadsetSaysSoAndWritesNothing) {
    MakeUpdating(1, WorldOptions().NoMainWindow().ThroughSocket());
    ASSERT_TRUE(WaitRows(1));
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 5);
    Offer(0, 3, file);
    const auto headset = HeadsetAt(0);
    const auto before = headset->Firmware();
    const auto other = testsupport::AnsweringHostTransport(world_->DriverSocketPath());
    auto answer = platform::kernel::HoldAnswer::NotHeld;
    auto othersUpdate = other->HoldPort(headset->LocationId(), &answer);
    ASSERT_EQ(answer, platform::kernel::HoldAnswer::Held);

    ASSERT_TRUE(PressUpdateAndRun());
    const auto boxes = world_->Presenter().Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().messageText,
              Message::Format(TitleOf(MessageType::UpdatedElsewhere), {"Kestrel 52"}));
    EXPECT_EQ(boxes.back().informativeText, MainOf(MessageType::UpdatedElsewhere));
    EXPECT_EQ(headset->Firmware(), before);
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(controller_->btnUpdate()->isEnabled());

    // Until the host has heard that the other's update let the headset go.
    othersUpdate.reset();
    ASSERT_TRUE(RunUntil([&] {
        platform::kernel::SocketUserClientTransport probe(world_->DriverSocketPath());
        std::vector<platform::kernel::ServiceObject> services;
        probe.GetMatchingServices(zyr::kDriverClassName, &services);
        std::unique_ptr<platform::kernel::UserConnection> connection;
        return !services.empty() && probe.Open(services[0], zyr::kUserClientType, &connection) ==
                                        platform::kernel::kIOReturnSuccess;
    }));
    ASSERT_TRUE(PressUpdateAndRun());
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
}

// What keeps the record of an update from being written.
enum class RecordObstacle {
    FullDisk,       // its disk has no room left
    FileForFolder,  // a file stands where its folder should be
};

class RecordlessUpdateTest : public UpdateTest, public ::testing::WithParamInterface<RecordObstacle> {};

// An update whose record cannot be kept would leave a chip cut short in its update mode that nothing
// names: it does not start. Nothing goes to the headset, the window says why in the application's words,
// and once the obstacle is gone, Update updates.
TEST_P(RecordlessUpdateTest, NothingIsWrittenTheUserIsToldWhyAndWithTheObstacleGoneUpdateUpdates) {
    const bool full = GetParam() == RecordObstacle::FullDisk;
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 13);
    Offer(0, 3, file);
    const auto headset = HeadsetAt(0);
    const auto before = headset->Firmware();
    headset->ClearRequests();
    const fs::path folder = fs::path(UpdatesUnderWay::FilePath()).parent_path();
    std::optional<FullDiskForTheRecord> fullDisk;
    if (full) {
        fullDisk.emplace();
    } else {
        fs::remove_all(folder);
        std::ofstream(folder) << "in the way";
    }

    ASSERT_TRUE(PressUpdateAndRun());
    const MessageType told = full ? MessageType::UpdateNotRecordedDiskFull : MessageType::UpdateNotRecorded;
    const auto boxes = world_->Presenter().Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().messageText, Message::Format(TitleOf(told), {"Kestrel 52"}));
    EXPECT_EQ(boxes.back().informativeText, Message::Format(MainOf(told), {UpdatesUnderWay::FilePath()}));
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDetach), 0u) << "not sent into its update mode";
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), 0u);
    EXPECT_TRUE(HeadsetWorld::PsKeysWritten(*headset).empty());
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset->Firmware(), before);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.1");
    EXPECT_TRUE(controller_->btnUpdate()->isEnabled());
    EXPECT_TRUE(DeviceManager::SharedInstance().BackupList().empty()) << "no backup of an update not made";
    EXPECT_TRUE(UpdatesUnderWay::All().empty());

    fullDisk.reset();
    if (!full) fs::remove(folder);
    ASSERT_TRUE(PressUpdateAndRun());
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    EXPECT_GT(headset->CountRequests(sim::Operation::DfuDetach), 0u);
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.3");
    EXPECT_TRUE(UpdatesUnderWay::All().empty()) << "the record ends with the update";
}

INSTANTIATE_TEST_SUITE_P(Obstacles, RecordlessUpdateTest,
                         ::testing::Values(RecordObstacle::FullDisk, RecordObstacle::FileForFolder),
                         [](const auto& info) {
                             return info.param == RecordObstacle::FullDisk ? "FullDisk" : "FileForFolder";
                         });

// Never restarted after its verify step and still on the bus as listed after the 29 s: the update failed,
// the row stays, read again as it is, and Update is offered again.
TEST_F(UpdateTest, AHeadsetThatDidNotRestartIn29SecondsFailsItsUpdateAndStaysListed) {
    MakeUpdating(2);
    ASSERT_TRUE(WaitRows(2));
    Offer(0, 3, HeadsetWorld::FirmwareImage(4 * 1023, 2));
    controller_->SelectRow(0);
    Settle();
    const auto entry = Rows()[0]->Device;
    entry->SimpDevice()->SetCurrentState(GlobalState::Verifying);
    controller_->SetUpdatingDevice(entry);
    const auto start = platform::Now();
    controller_->FinishUpgradeThread();
    const std::string failed = MainOf(MessageType::Fail);
    // Time moves a second at a time, and only while the wait waits, so a slow machine adds no seconds.
    world_->RunClockUntil(
        1s, [&] { return controller_->UpdatingDevice() == nullptr; }, 60s);
    EXPECT_EQ(platform::Now() - start, 29s);
    ASSERT_TRUE(RunUntil([&] {
        return Title() == failed && entry->SimpDevice()->CurrentState() == GlobalState::Idle &&
               world_->PassEnded();
    })) << Title();
    world_->RunFor(25s);  // past the device core's wait for a headset that left
    Settle();
    ASSERT_EQ(Rows().size(), 2u) << "taken off the list with the headset plugged in";
    EXPECT_EQ(Rows()[0]->Device, entry);
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.1");
    EXPECT_EQ(SelectedIndex(), 0);
    EXPECT_TRUE(controller_->btnUpdate()->isEnabled()) << "the update is not offered again";
}

TEST_F(UpdateTest, TheExternalFlashStartIsRetriedSevenTimesAfterAnUpdateThenGivenUp) {
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    // A whole update first: the window's reports must not be handled once more per update.
    Offer(0, 3, HeadsetWorld::FirmwareImage(4 * 1023, 2));
    ASSERT_TRUE(PressUpdateAndRun());
    ASSERT_EQ(Title(), MainOf(MessageType::DFUSuccess));

    // The headset is to start its external-flash step but never gets back from its reset.
    const auto entry = Rows()[0]->Device;
    entry->SimpDevice()->SetCurrentState(GlobalState::ResetReconfiguringExternalFlash);
    controller_->SetUpdatingDevice(entry);
    StatusRecorder statuses;
    platform::NotificationCenter::Default().Post(
        "UpgradeStatusNotification",
        {{"state", std::string("3")}, {"event", std::string("1")}, {"percent", std::string("-1")}});
    std::vector<std::string> expected(8, "3/1/-1");  // the nudge, then the seven retries
    expected.push_back("3/3/0");
    // The window may hear the failure before the recorder does: both observe one post.
    ASSERT_TRUE(RunUntil(
        [&] { return controller_->UpdatingDevice() == nullptr && statuses.All().size() >= expected.size(); },
        60s));
    Settle();
    EXPECT_EQ(statuses.All(), expected);
    // Still on the bus as it is listed: the update failed there, and its row stays.
    EXPECT_EQ(Title(), MainOf(MessageType::Fail));
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
}

TEST_F(UpdateTest, SevenFailedResetsAfterTheExternalFlashEndTheUpdate) {
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto entry = Rows()[0]->Device;
    // Back from writing its external flash; then gone before the reset that would start the new image.
    entry->SimpDevice()->SetCurrentState(GlobalState::VerifyingExternalFlash);
    controller_->SetUpdatingDevice(entry);
    world_->ReEnumerate(headset);
    ASSERT_TRUE(
        RunUntil([&] { return entry->SimpDevice()->CurrentState() == GlobalState::UpgradeCompleted; }));
    world_->Unplug(headset);
    const auto start = platform::Now();
    // Time moves three seconds at a time, and only while everything waits on the clock: a slow machine
    // must not carry the clock past the disconnect timer's 20 s between two resets, which no real
    // clock does.
    world_->RunClockUntil(
        3s, [&] { return controller_->UpdatingDevice() == nullptr; }, 60s);
    ASSERT_EQ(controller_->UpdatingDevice(), nullptr);
    EXPECT_EQ(platform::Now() - start, 21s) << "seven resets, three seconds apart";
    Settle();
    EXPECT_EQ(Title(), MainOf(MessageType::Fail));
    EXPECT_NE(entry->SimpDevice()->CurrentState(), GlobalState::UpgradeCompleted);
    EXPECT_TRUE(controller_->tableView()->isEnabled());
}

// A custom-firmware package written into `folder`: its key file and its data file.
std::pair<std::string, std::string> WritePackage(const std::string& folder, const nlohmann::json& package) {
    const std::string dataKey = "k3Yd4t4!";
    const auto write = [&](const std::string& name, const std::string& text, const std::string& key) {
        const auto keyBytes = CustomFirmwareLoader::KeyBytes(key);
        const auto base64 = CustomFirmwareLoader::Encrypt(text, *keyBytes, *keyBytes);
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64.value_or("")));
        const std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        return path;
    };
    return {write("package.key", dataKey, CustomFirmwareLoader::PackageKey()),
            write("package.dat", package.dump(), dataKey)};
}

// The same, loaded as the user loads one.
bool LoadPackage(const std::string& folder, const nlohmann::json& package) {
    const auto [key, data] = WritePackage(folder, package);
    return CustomFirmwareLoader().Load(key, data);
}

// A package is checked where its images' CRCs are: one whose DFU or erase file is made for a device that
// is no headset of the catalogue, or is no DFU file at all, is refused as it loads through the window,
// saying why; the row offers nothing of it and nothing is written to the headset. One made for the
// headset, in either of its modes, loads.
TEST_F(UpdateTest, APackageNotMadeForAHeadsetIsRefusedAsItLoadsAndWritesNothing) {
    struct LeaveCustomFirmware {
        ~LeaveCustomFirmware() {
            CustomFirmwareModel::SetInstance(nullptr);
            CustomFirmwareController::SetInstance(nullptr);
        }
    } leave;
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    const auto firmwareBefore = headset->Firmware();
    const auto keysWrittenBefore = HeadsetWorld::PsKeysWritten(*headset);
    // A CRC trailer alone, without the DFU suffix before it.
    Bytes noSuffix(2000, 0x5A);
    const std::uint32_t crc = DfuCrc32(noSuffix.data(), noSuffix.size());
    for (int shift = 0; shift < 32; shift += 8)
        noSuffix.push_back(static_cast<std::uint8_t>(crc >> shift));
    const std::string otherDevice =
        "The firmware in this package is made for another device (1234:beef), not for a headset that Corvane "
        "Updater updates.";
    const struct {
        const char* name;
        nlohmann::json images;
        std::string refusal;  // empty: it loads
    } cases[] = {
        {"its DFU file made for another device",
         {{"DFUFile", MakeDfuImage(8 * 1023, 0x1234, 0xBEEF, 3)}},
         otherDevice},
        {"its erase file made for another device",
         {{"DFUFile", HeadsetWorld::FirmwareImage(8 * 1023, 3)},
          {"EraseFile", MakeDfuImage(1023, 0x1234, 0xBEEF, 4)}},
         otherDevice},
        {"its DFU file no DFU file", {{"DFUFile", noSuffix}}, MainOf(MessageType::SignatureError)},
        {"made for the headset in its update mode",
         {{"DFUFile", HeadsetWorld::FirmwareImage(8 * 1023, 3)}},
         ""},
        {"made for the headset as it runs",
         {{"DFUFile", MakeDfuImage(8 * 1023, world::kVendorId, world::kRunTimeProductId, 3)}},
         ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        CustomFirmwareModel::SetInstance(nullptr);
        nlohmann::json package = each.images;
        package["DeviceName"] = world::kModelName;
        const auto [key, data] = WritePackage(world_->Root(), package);
        const auto boxes = world_->Presenter().Boxes().size();
        controller_->CFAddAction();
        Settle();
        const auto window = CustomFirmwareController::Instance();
        ASSERT_NE(window, nullptr);
        auto* keyField = window->window()->findChild<QLineEdit*>("FirmwareKeyField");
        auto* dataField = window->window()->findChild<QLineEdit*>("FirmwareFild");
        auto* ok = window->window()->findChild<QPushButton*>("OK");
        ASSERT_TRUE(keyField && dataField && ok);
        keyField->setText(QString::fromStdString(key));
        dataField->setText(QString::fromStdString(data));
        ok->click();
        Settle();
        if (each.refusal.empty()) {
            EXPECT_EQ(world_->Presenter().Boxes().size(), boxes);
            ASSERT_NE(CustomFirmwareModel::Instance(), nullptr);
            EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "Custom");
            continue;
        }
        const auto shown = world_->Presenter().Boxes();
        ASSERT_EQ(shown.size(), boxes + 1);
        EXPECT_EQ(shown.back().informativeText.value_or(""), each.refusal);
        EXPECT_EQ(CustomFirmwareModel::Instance(), nullptr);
        EXPECT_TRUE(window->IsWindowVisible()) << "the window stays open";
        window->CancelAction();
        controller_->FillFormDevice(Rows()[0]);
        Settle();
        EXPECT_NE(Cell(0, DeviceTableModel::LatestVersionColumn), "Custom");
    }
    EXPECT_EQ(headset->ManifestedDownloads(), 0);
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset), keysWrittenBefore);
    EXPECT_EQ(headset->Firmware(), firmwareBefore);
}

TEST_F(UpdateTest, ACustomFirmwareUpdateWritesThePackagesImageNotTheServicesOne) {
    struct LeaveCustomFirmware {
        ~LeaveCustomFirmware() { CustomFirmwareModel::SetInstance(nullptr); }
    } leave;
    MakeUpdating(1);
    ASSERT_TRUE(WaitRows(1));
    const auto headset = world_->Headset(0);
    // The service has a firmware for the headset too, with an image the headset refuses (made for
    // another product): the update must neither check nor write it.
    Offer(0, 3, MakeDfuImage(8 * 1023, world::kVendorId, 0x1004, 3));
    const auto packageFile = HeadsetWorld::FirmwareImage(10 * 1023 + 17, 8);
    ASSERT_TRUE(LoadPackage(world_->Root(), {{"DeviceName", world::kModelName}, {"DFUFile", packageFile}}));
    ASSERT_NE(CustomFirmwareModel::Instance(), nullptr);
    controller_->FillFormDevice(Rows()[0]);
    Settle();
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "Custom");

    StatusRecorder statuses;
    ASSERT_TRUE(PressUpdateAndRun());
    // The recorder hears each status on the posting thread, after the session may already have ended.
    RunUntil([&] { return statuses.Milestones().size() >= 6u; }, 5s);
    EXPECT_EQ(statuses.Milestones(), (std::vector<std::string>{"0/0", "0/2", "1/0", "1/2", "2/0", "2/2"}));
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(packageFile));
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    EXPECT_FALSE(HeadsetOf(0)->IsUpdateProcess());
    EXPECT_TRUE(controller_->tableView()->isEnabled());
}

// A headset with its HID interface (its external flash is written over it), named by its product
// string, so that it is listed as model 1 in its run-time mode.
HeadsetSpec HeadsetWithExternalFlash() {
    return HeadsetSpec().WithHid().Edit(
        [](sim::HeadsetConfig& config) { config.product = world::kFriendlyName; });
}

int WarmResets(const sim::SimulatedHeadset& headset) {
    const auto requests = HeadsetWorld::BccmdRequests(headset);
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
        return request.set && request.variable == sim::kVarWarmReset;
    }));
}

TEST_F(UpdateTest, AnExternalFlashUpdateWritesTheFirmwareThenTheExternalFlashOverHidAndEndsIdle) {
    const auto headset = MakeUpdating(HeadsetWithExternalFlash());
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    const auto hid = world_->HidFunction(*headset);
    // The chip restarts into its update mode at the reconfigure command, and into its new image at
    // the finish.
    hid->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Reconfigure});
    hid->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Finish});
    Bytes payload(3 * 1018 + 500);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto file = HeadsetWorld::FirmwareImage(6 * 1023, 7);
    Offer(0, 2, file, {}, ExternalFlashImage(payload));  // 2.0, with its external-flash part
    headset->ClearRequests();

    StatusRecorder statuses;
    ASSERT_TRUE(PressUpdateAndRun());
    // The recorder hears each status on the posting thread, after the session may already have ended.
    RunUntil([&] { return statuses.Milestones().size() >= 12u; }, 5s);
    EXPECT_EQ(statuses.Milestones(), (std::vector<std::string>{"0/0", "0/2", "1/0", "1/2", "2/0", "2/2",
                                                               "3/0", "3/2", "4/0", "4/2", "5/0", "5/2"}));
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(hid->ExternalFlash(), payload);
    std::vector<sim::FlashReport> reports;
    for (const auto& received : hid->Log())
        reports.push_back(received.report);
    using enum sim::FlashReport;
    EXPECT_EQ(reports, (std::vector<sim::FlashReport>{Reconfigure, StartDownload, Data, Data, Data, Data,
                                                      Verify, Finish}));
    // Into run-time mode for the external flash after the verify step, and into the new image at the end.
    EXPECT_EQ(WarmResets(*headset), 2);

    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0]->Device, entry) << "the same row and entry all the way through";
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "2.0")
        << "a headset that does not report its version shows the one it was given";
    EXPECT_EQ(world_->DeviceOf(*headset), entry);
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    EXPECT_TRUE(controller_->tableView()->isEnabled());
}

TEST_F(UpdateTest, AHeadsetThatKeepsComingBackInItsUpdateModeIsResetThreeTimesThenFinished) {
    GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
    world_ = std::make_unique<HeadsetWorld>(0, WorldOptions().NoMainWindow().CatalogueLater());
    // The model's 0xFFFF configuration is its USB update mode, and this headset enumerates with that id
    // whenever it starts: every return lists it in that mode again.
    world_->Server().Route(
        std::string(world::kServicePrefix) + "GetCoreConfigurationsDto",
        {200, HeadsetWorld::ChangedFixture("GetCoreConfigurationsDto", "\"ModeInt\": 2,",
                                           "\"ModeInt\": 5, \"AdkVersionIntervalsIds\": [1],")});
    ASSERT_TRUE(world_->ReadCatalogue());
    const auto headset = world_->Plug(HeadsetSpec().Edit([](sim::HeadsetConfig& config) {
        config.runTimeProductId = world::kDfuProductId;
        config.dfuProductId = 0xFFFE;
    }));
    ShowUpdatingWindow();
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    ASSERT_EQ(HeadsetOf(0)->Mode(), ModeType::USB_DFU_8670);

    // Back from its verify step.
    entry->SimpDevice()->SetCurrentState(GlobalState::UpgradeCompleted);
    controller_->SetUpdatingDevice(entry);
    headset->ClearRequests();
    world_->ReEnumerate(headset);
    ASSERT_TRUE(RunUntil([&] { return controller_->UpdatingDevice() == nullptr; }, 120s));
    world_->RunFor(30s);  // no reset after the end either
    Settle();
    EXPECT_EQ(WarmResets(*headset), 3);
    EXPECT_EQ(HeadsetOf(0)->Mode(), ModeType::USB_DFU_8670) << "it came back in its update mode each time";
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0]->Device, entry);
    EXPECT_EQ(HeadsetOf(0)->CurrentState(), GlobalState::Idle);
    EXPECT_TRUE(controller_->tableView()->isEnabled());
}

TEST_F(UpdateTest, TheAfterUpdateMessageOpensOnceAfterASuccessfulUpdate) {
    struct CloseMessage {
        ~CloseMessage() { FirmwareMessageAfterUpdateViewController::SetInstance(nullptr); }
    } closeMessage;
    GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
    world_ = std::make_unique<HeadsetWorld>(0, WorldOptions().NoMainWindow());
    // The firmware found for the headset carries a message for the versions 1.0 to 1.9.
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 6);
    const auto firmware = world_->LoadFirmware(3, file);
    const std::string document = "{\\rtf1 Pair the headset again.}";
    firmware->MessageHelpDocumentAfterUpdate = ByteData(Bytes(document.begin(), document.end()));
    firmware->NameMessageHelpDocumentAfterUpdate = "k52-after.rtf";
    firmware->MessageVersionIntervalsString =
        R"([{"MinInterval": {"StringVersion": "1.0"}, "MaxInterval": {"StringVersion": "1.9"}}])";
    world_->Checks().SetFirmware(firmware);
    world_->Plug();
    ShowUpdatingWindow();
    ASSERT_TRUE(WaitRows(1));
    ASSERT_TRUE(Rows()[0]->IsShowMessage);
    HeadsetOf(0)->SetCurrentFirmware(firmware);
    controller_->SelectRow(0);
    controller_->FillFormDevice(Rows()[0]);
    Settle();
    EXPECT_EQ(FirmwareMessageAfterUpdateViewController::Instance(), nullptr) << "nothing before the update";

    ASSERT_TRUE(PressUpdateAndRun());
    ASSERT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    ASSERT_TRUE(
        RunUntil([] { return FirmwareMessageAfterUpdateViewController::Instance() != nullptr; }, 10s));
    const auto window = FirmwareMessageAfterUpdateViewController::Instance();
    EXPECT_TRUE(window->IsWindowVisible());
    EXPECT_EQ(window->currentDevice(), HeadsetOf(0));
    EXPECT_EQ(window->currentFirmware(), firmware);
    world_->RunFor(10s);
    EXPECT_EQ(FirmwareMessageAfterUpdateViewController::Instance(), window) << "one window, opened once";

    // Read and closed: it stays closed.
    window->window()->findChild<QPushButton*>("OkButton")->click();
    ASSERT_TRUE(
        RunUntil([] { return FirmwareMessageAfterUpdateViewController::Instance() == nullptr; }, 10s));
    world_->RunFor(30s);
    EXPECT_EQ(FirmwareMessageAfterUpdateViewController::Instance(), nullptr);
    EXPECT_FALSE(window->IsWindowVisible());
}

}  // namespace
