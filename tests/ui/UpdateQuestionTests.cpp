// Update's question for a headset left in its update mode by an update cut short: where nothing the chip
// shows tells its model, the user is asked plainly whether it is the headset the record names.
#include <algorithm>

#include "device/UpdatesUnderWay.h"
#include "foundation/Message.h"
#include "sim/DeviceLayout.h"
#include "sim/SimulatedHeadset.h"
#include "tests/ui/MainWindowTest.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr std::size_t kYes = 0;
constexpr std::size_t kNo = 1;

HeadsetSpec SerialLess(HeadsetSpec spec) {
    auto edit = spec.edit;
    return spec.Edit([edit](sim::HeadsetConfig& config) {
        if (edit) edit(config);
        config.serialNumber.clear();
    });
}

// The record an update cut short leaves of a headset that showed no serial number in either mode, at the
// port where it was seen in its update mode.
UpdateUnderWay SerialLessRecord(const sim::SimulatedHeadset& headset, std::int64_t modelId,
                                std::string model) {
    auto update = RecordOfAnUpdateOf(headset);
    update.Id = model;
    update.DeviceModelId = modelId;
    update.DeviceModelName = std::move(model);
    update.SerialNumber.reset();
    update.UpdateModeSerialNumber.reset();
    return update;
}

class UpdateQuestionTest : public MainWindowTest {
  protected:
    // The world with the catalogue not read yet: the update mode's ids are model 1's alone, or shared by
    // model 2 too.
    void MakeWorld(bool sharedUpdateMode) {
        GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
        world_ = std::make_unique<HeadsetWorld>(0, WorldOptions().NoMainWindow().CatalogueLater());
        if (sharedUpdateMode) world_->ShareTheUpdateMode();
    }
    void StartWindow() {
        controller_ = MakeMainWindow();
        controller_->SetMenu(&menu_);
        controller_->window()->show();
        // No newer application: Update offers the firmware at once.
        GlobalInfo::SharedInstance().SetProductVersion(Version::initWithVersion("104.2.0"));
        controller_->SetFirmwareChecks(
            std::shared_ptr<FirmwareChecks>(std::shared_ptr<void>(), &world_->Checks()));
        controller_->SetVersionChecker(VersionChecker::Create(world_->Service().shared_from_this()));
    }
    void StopWindow() {
        controller_->window()->hide();
        controller_.reset();
    }
    std::shared_ptr<SimpleDevice> HeadsetOf(const sim::SimulatedHeadset& headset) const {
        const auto entry = world_->DeviceOf(headset);
        return entry ? entry->SimpDevice() : nullptr;
    }
    // Selects the row of `headset`; false when it is not listed.
    bool Select(const sim::SimulatedHeadset& headset) {
        const auto rows = Rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]->Device != world_->DeviceOf(headset)) continue;
            controller_->SelectRow(static_cast<int>(i));
            controller_->FillFormDevice(rows[i]);
            Settle();
            return true;
        }
        return false;
    }
    // Presses Update, answers its question with `answer`, and runs until the window has done what
    // follows: nothing, or the whole update. The question asked.
    std::optional<ScriptedAnnouncer::Box> PressUpdate(std::size_t answer) {
        if (!controller_->btnUpdate()->isEnabled()) return std::nullopt;
        const auto before = world_->Presenter().Boxes().size();
        world_->Presenter().Answer(answer);
        controller_->btnUpdate()->click();
        if (!RunUntil([&] { return world_->Presenter().Boxes().size() > before; }, 10s)) return std::nullopt;
        Settle();
        if (!RunUntil([&] { return controller_->UpdatingDevice() == nullptr && world_->PassEnded(); }, 300s))
            return std::nullopt;
        Settle();
        return world_->Presenter().Boxes().at(before);
    }
    // The models of the updates under way.
    static std::vector<std::string> Recorded() {
        std::vector<std::string> models;
        for (const auto& update : UpdatesUnderWay::All())
            models.push_back(update.DeviceModelName);
        std::sort(models.begin(), models.end());
        return models;
    }
};

// Two headsets without serial numbers, of two models whose update modes have the same ids, each left in
// its update mode by an update cut short, and swapped between their ports: each is named by the record of
// the port it came to, and only the user can say whether that is right. The question says so and names
// the record's model, firmware, version and port; No writes nothing and keeps the record, Yes finishes it.
TEST_F(UpdateQuestionTest, AHeadsetNamedByItsPortAloneIsAskedWhetherItIsTheRecordsModelAndNoWritesNothing) {
    MakeWorld(true);
    const auto kestrel = world_->Plug(SerialLess({}));
    // A Meridian, whose run-time mode the catalogue cannot tell: it came in its update mode, as the
    // record of its update, begun by another program, says.
    const auto meridian = world_->Plug(SerialLess(InItsUpdateMode()));
    auto meridianRecord = SerialLessRecord(*meridian, 2, "Meridian");
    meridianRecord.FromVersion = "1.2";
    ASSERT_TRUE(UpdatesUnderWay::Keep(meridianRecord));
    ASSERT_TRUE(world_->ReadCatalogue());
    const auto file = HeadsetWorld::FirmwareImage(12 * 1023, 21);
    world_->LoadFirmware(3, file);
    StartWindow();
    ASSERT_TRUE(WaitRows(2));
    // Each update cut in the middle of the image by the program's end.
    const auto cut = [&](const std::shared_ptr<sim::SimulatedHeadset>& headset) {
        ASSERT_TRUE(Select(*headset));
        if (!HeadsetOf(*headset)->CurrentFirmware()) {
            HeadsetOf(*headset)->SetCurrentFirmware(world_->CatalogueFirmware(3));
            ASSERT_TRUE(Select(*headset));
        }
        world_->Fault(headset, {.kind = sim::FaultKind::Busy,
                                .on = sim::Operation::DfuDnload,
                                .times = -1,
                                .pollTimeout = 50ms});
        world_->Presenter().Answer(kYes);
        ASSERT_TRUE(controller_->btnUpdate()->isEnabled());
        controller_->btnUpdate()->click();
        ASSERT_TRUE(RunUntil([&] { return headset->CountRequests(sim::Operation::DfuDnload) >= 6; }));
        StopWindow();
        ASSERT_TRUE(world_->RestartApplication());
        headset->ClearFaults();
        ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
        world_->LoadFirmware(3, file);
    };
    cut(kestrel);
    StartWindow();
    ASSERT_TRUE(WaitRows(2));
    cut(meridian);
    ASSERT_EQ(Recorded(), (std::vector<std::string>{"Kestrel 52", "Meridian"}))
        << "the cut updates are recorded";

    // Swapped: each chip at the port of the other's record.
    const std::string kestrelPort = kestrel->PortPath();
    const std::string meridianPort = meridian->PortPath();
    world_->Swap(kestrel, meridian);
    StartWindow();
    ASSERT_TRUE(WaitRows(2));
    kestrel->ClearRequests();
    meridian->ClearRequests();
    const auto meridianFlash = meridian->Firmware();

    // The Meridian's chip, at the Kestrel 52's port.
    ASSERT_TRUE(Select(*meridian));
    EXPECT_EQ(HeadsetOf(*meridian)->Name(), world::kModelName);
    const auto no = PressUpdate(kNo);
    ASSERT_TRUE(no);
    EXPECT_EQ(no->messageText, "Is this the Kestrel 52 whose update was cut short?");
    EXPECT_EQ(
        no->informativeText,
        "This headset shows nothing that tells its model. The update of a Kestrel 52 from version 1.1 to "
        "firmware 1.3 was cut short at USB port " +
            kestrelPort +
            ". Go on only if this is that headset: another model's firmware can leave it unusable.");
    EXPECT_EQ(no->buttons, (std::vector<std::string>{MainOf(MessageType::Yes), MainOf(MessageType::No)}));
    EXPECT_EQ(no->defaultButton, kNo) << "No unless the user says Yes";
    EXPECT_EQ(meridian->CountRequests(sim::Operation::DfuDnload), 0u);
    EXPECT_EQ(meridian->Firmware(), meridianFlash) << "No writes nothing";
    EXPECT_EQ(meridian->Mode(), sim::HeadsetMode::Dfu);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"Kestrel 52", "Meridian"})) << "No keeps the record";
    EXPECT_EQ(HeadsetOf(*meridian)->CurrentState(), GlobalState::Idle);

    // The user says it is: the update the record names is finished on it.
    const auto yes = PressUpdate(kYes);
    ASSERT_TRUE(yes);
    EXPECT_EQ(yes->messageText, no->messageText);
    EXPECT_EQ(meridian->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(meridian->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
    EXPECT_EQ(Recorded(), std::vector<std::string>{"Meridian"})
        << "the Kestrel 52's record ends with its update";
    EXPECT_EQ(kestrel->CountRequests(sim::Operation::DfuDnload), 0u) << "the other chip is left alone";

    // The Kestrel 52's chip, at the Meridian's port.
    ASSERT_TRUE(Select(*kestrel));
    EXPECT_EQ(HeadsetOf(*kestrel)->Name(), "Meridian");
    const auto asked = PressUpdate(kNo);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->messageText, "Is this the Meridian whose update was cut short?");
    EXPECT_EQ(asked->informativeText,
              "This headset shows nothing that tells its model. The update of a Meridian from version 1.2 to "
              "firmware 1.3 was cut short at USB port " +
                  meridianPort +
                  ". Go on only if this is that headset: another model's firmware can leave it unusable.");
    EXPECT_EQ(asked->defaultButton, kNo);
    EXPECT_EQ(kestrel->CountRequests(sim::Operation::DfuDnload), 0u);
    EXPECT_EQ(Recorded(), std::vector<std::string>{"Meridian"});
    ASSERT_TRUE(PressUpdate(kYes));
    EXPECT_EQ(kestrel->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_TRUE(Recorded().empty());
}

// Where something tells the headset's model, Update asks as it always does: a chip named by its serial
// number, or by its port where the update mode's ids are one model's. A boot loader's serial number, which
// any chip may show, tells nothing.
TEST_F(UpdateQuestionTest, WhereTheChipOrTheCatalogueTellsTheModelUpdateAsksAsItAlwaysDoes) {
    enum class Shows { OwnSerial, BootLoadersSerial, NoSerial };
    struct Case {
        const char* name;
        bool sharedUpdateMode;
        Shows shows;
        bool plainly;  // asked whether it is the record's headset
    };
    const Case cases[] = {
        {"shared ids, named by its serial number", true, Shows::OwnSerial, false},
        {"one model's ids, named by its port", false, Shows::NoSerial, false},
        {"one model's ids, named by its port, showing a boot loader's serial number", false,
         Shows::BootLoadersSerial, false},
        {"shared ids, named by its port, showing a boot loader's serial number", true,
         Shows::BootLoadersSerial, true},
        {"shared ids, named by its port, showing no serial number", true, Shows::NoSerial, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld(c.sharedUpdateMode);
        auto spec = InItsUpdateMode();
        if (c.shows == Shows::NoSerial) spec = SerialLess(spec);
        if (c.shows == Shows::BootLoadersSerial)
            spec.Edit([](sim::HeadsetConfig& config) {
                config.mode = sim::HeadsetMode::Dfu;
                config.editDfuLayout = [](sim::DeviceLayout& layout) {
                    layout.serialNumber = "BC8670LOADER";
                };
            });
        const auto headset = world_->Plug(spec);
        auto record = RecordOfAnUpdateOf(*headset);
        if (c.shows == Shows::NoSerial) record.SerialNumber.reset();
        if (c.shows != Shows::OwnSerial)
            record.UpdateModeSerialNumber = c.shows == Shows::BootLoadersSerial
                                                ? std::optional<std::string>("BC8670LOADER")
                                                : std::nullopt;
        ASSERT_TRUE(UpdatesUnderWay::Keep(record));
        ASSERT_TRUE(world_->ReadCatalogue());
        world_->LoadFirmware(3, HeadsetWorld::FirmwareImage(4 * 1023, 5));
        StartWindow();
        ASSERT_TRUE(WaitRows(1));
        ASSERT_TRUE(Select(*headset));
        ASSERT_TRUE(HeadsetOf(*headset)->InterruptedUpdate()) << "named by its record";

        const auto box = PressUpdate(kNo);
        ASSERT_TRUE(box);
        if (c.plainly) {
            EXPECT_EQ(box->messageText, "Is this the Kestrel 52 whose update was cut short?");
            EXPECT_EQ(box->defaultButton, kNo);
        } else {
            EXPECT_EQ(box->messageText, TitleOf(MessageType::DFUQuestion));
            EXPECT_EQ(box->informativeText,
                      Message::Format(MainOf(MessageType::DFUQuestion), {world::kModelName}));
            EXPECT_EQ(box->defaultButton, kYes);
        }
        EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), 0u);
        EXPECT_EQ(UpdatesUnderWay::All().size(), 1u);
        StopWindow();
        world_.reset();
    }
}

}  // namespace
