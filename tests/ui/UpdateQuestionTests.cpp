// Update's question for a headset left in its update mode by an update cut short: where nothing the chip
// shows tells its model, the user is asked plainly whether it is the headset the record names.
#include <algorithm>
#include <functional>

#include "device/UpdatesUnderWay.h"
#include "foundation/Message.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "sim/DeviceLayout.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/WorldActivity.h"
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
        controller_ = MakeMainWindow(*world_);
        controller_->SetMenu(&menu_);
        controller_->window()->show();
        // No newer application: Update offers the firmware at once.
        GlobalInfo::SharedInstance().SetProductVersion(Version::initWithVersion("104.2.0"));
        controller_->SetFirmwareChecks(
            std::shared_ptr<FirmwareChecks>(std::shared_ptr<void>(), &world_->Checks()));
        controller_->SetVersionChecker(VersionChecker::Create(world_->Service().shared_from_this()));
    }
    // The catalogue read with firmware 3's image `file` loaded, and the window started with one headset
    // listed: that firmware; none when something failed.
    std::shared_ptr<Firmware> StartWithFirmware(const std::vector<std::uint8_t>& file) {
        if (!world_->ReadCatalogue()) return nullptr;
        auto firmware = world_->LoadFirmware(3, file);
        StartWindow();
        return WaitRows(1) ? firmware : nullptr;
    }
    // Runs `meanwhile` while the next box is open. The box waits for the user, its loop serving the main
    // thread's work as a modal box does: the task that asked is not at work meanwhile.
    void WhileTheBoxIsOpen(std::function<void()> meanwhile) {
        world_->Presenter().WhileOpen([this, meanwhile = std::move(meanwhile)] {
            world_->Presenter().WhileOpen(nullptr);
            ThreadActivity::Process()->LeaveWork();
            const std::shared_ptr<void> atWorkAgain(nullptr,
                                                    [](void*) { ThreadActivity::Process()->EnterWork(); });
            meanwhile();
        });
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

// A headset that shows nothing telling it apart, at another port than the one where an update of its model
// was cut short, showing there what that headset showed: named by the record, whichever models share the
// update mode's ids, and asked about plainly, the question naming both ports. No writes nothing and keeps the
// record; Yes finishes the update the record names and ends it.
TEST_F(UpdateQuestionTest, AHeadsetAtAnotherPortIsAskedWithBothPortsAndNoWritesNothing) {
    struct Case {
        const char* name;
        bool sharedUpdateMode;
        std::optional<std::string> shows;  // in its update mode, as the record saw it
    };
    const Case cases[] = {
        {"ids shared by two models, no serial number", true, std::nullopt},
        {"ids of one model, no serial number", false, std::nullopt},
        {"ids shared by two models, a boot loader's serial number", true, "BC8670LOADER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld(c.sharedUpdateMode);
        const auto headset =
            world_->Plug(InItsUpdateMode().Edit([shows = c.shows](sim::HeadsetConfig& config) {
                config.mode = sim::HeadsetMode::Dfu;
                config.serialNumber.clear();
                if (shows)
                    config.editDfuLayout = [shows](sim::DeviceLayout& layout) {
                        layout.serialNumber = *shows;
                    };
            }));
        // Cut short at a port where no headset is now.
        auto record = RecordOfAnUpdateOf(*headset);
        const std::uint8_t cutAt[] = {9, 9};
        record.LocationId =
            platform::kernel::UsbLocationId(static_cast<std::uint8_t>(headset->LocationId() >> 24), cutAt);
        record.SerialNumber = c.shows ? std::optional<std::string>("000000000001") : std::nullopt;
        record.UpdateModeSerialNumber = c.shows;
        ASSERT_TRUE(UpdatesUnderWay::Keep(record));
        ASSERT_TRUE(world_->ReadCatalogue());
        const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 5);
        world_->LoadFirmware(3, file);
        StartWindow();
        ASSERT_TRUE(WaitRows(1));
        ASSERT_TRUE(Select(*headset));
        EXPECT_EQ(HeadsetOf(*headset)->Name(), world::kModelName);
        EXPECT_EQ(Rows().front()->Version, HeadsetTableItem::kNotAvailable);
        EXPECT_EQ(Rows().front()->LatestVersion(), "1.3") << "offered the firmware it was being given";
        const auto flash = headset->Firmware();

        const auto no = PressUpdate(kNo);
        ASSERT_TRUE(no);
        EXPECT_EQ(no->messageText, "Is this the Kestrel 52 whose update was cut short?");
        EXPECT_EQ(no->informativeText,
                  "The update of a Kestrel 52 from version 1.1 to firmware 1.3 was cut short at USB port " +
                      UpdatesUnderWay::PortName(record.LocationId) + ", and this headset is at USB port " +
                      headset->PortPath() +
                      ": nothing it shows tells whether it is that headset. Go on only if it is: another "
                      "model's firmware can leave it unusable.");
        EXPECT_EQ(no->defaultButton, kNo) << "No unless the user says Yes";
        EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), 0u);
        EXPECT_EQ(headset->Firmware(), flash) << "No writes nothing";
        ASSERT_EQ(UpdatesUnderWay::All().size(), 1u) << "No keeps the record";
        EXPECT_EQ(UpdatesUnderWay::All().front().LocationId, record.LocationId) << "as it was";

        const auto yes = PressUpdate(kYes);
        ASSERT_TRUE(yes);
        EXPECT_EQ(yes->informativeText, no->informativeText);
        EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
        EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
        EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
        EXPECT_TRUE(UpdatesUnderWay::All().empty()) << "the record ends with its update";
        StopWindow();
        world_.reset();
    }
}

// The question open, the headset unplugged and plugged in again (the user checking which headset it is),
// or another headset in its place, or none: the answer acts on the headset listed now when it is the one
// asked about, as a new entry or as the same with its device made anew, and otherwise tells that the headset
// was disconnected, writes nothing to either and takes no row off the list.
TEST_F(UpdateQuestionTest, AnAnswerGivenAfterTheHeadsetLeftActsOnlyOnTheHeadsetAskedAbout) {
    // Plain: known by its port alone, ids shared; Named: by its serial number; RunTime: a headset offered
    // newer firmware, DFUQuestion.
    enum class Asked { Plain, Named, RunTime };
    // PluggedInAgain: once its departure was handled (a new entry); AtOnce: before (the same entry, its
    // device made anew).
    enum class Meanwhile { PluggedInAgain, PluggedInAgainAtOnce, AnotherHeadsetInItsPlace, Gone };
    struct Case {
        const char* name;
        Asked asked;
        Meanwhile meanwhile;
        std::size_t answer;
        bool updated;
    };
    const Case cases[] = {
        {"plain question, plugged in again, Yes", Asked::Plain, Meanwhile::PluggedInAgain, kYes, true},
        {"plain question, plugged in again, No", Asked::Plain, Meanwhile::PluggedInAgain, kNo, false},
        {"named by its serial number, plugged in again, Yes", Asked::Named, Meanwhile::PluggedInAgain, kYes,
         true},
        {"named by its serial number, plugged in again, No", Asked::Named, Meanwhile::PluggedInAgain, kNo,
         false},
        {"plain question, plugged in again at once, Yes", Asked::Plain, Meanwhile::PluggedInAgainAtOnce, kYes,
         true},
        {"in its run-time mode, plugged in again at once, Yes", Asked::RunTime,
         Meanwhile::PluggedInAgainAtOnce, kYes, true},
        {"in its run-time mode, plugged in again, Yes", Asked::RunTime, Meanwhile::PluggedInAgain, kYes,
         true},
        {"plain question, another headset in its place, Yes", Asked::Plain,
         Meanwhile::AnotherHeadsetInItsPlace, kYes, false},
        {"named by its serial number, gone, Yes", Asked::Named, Meanwhile::Gone, kYes, false},
    };
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld(c.asked == Asked::Plain);
        const auto spec = c.asked == Asked::Plain   ? SerialLess(InItsUpdateMode())
                          : c.asked == Asked::Named ? InItsUpdateMode()
                                                    : HeadsetSpec();
        const auto headset = world_->Plug(spec);
        if (c.asked == Asked::Plain) {
            ASSERT_TRUE(UpdatesUnderWay::Keep(SerialLessRecord(*headset, 1, "Kestrel 52")));
        }
        if (c.asked == Asked::Named) {
            ASSERT_TRUE(UpdatesUnderWay::Keep(RecordOfAnUpdateOf(*headset)));
        }
        const auto firmware = StartWithFirmware(file);
        ASSERT_TRUE(firmware);
        // The headset at the port now; the firmware checks' offer to one in its run-time mode.
        auto there = headset;
        const auto offer = [&] {
            if (c.asked == Asked::RunTime && there && HeadsetOf(*there))
                HeadsetOf(*there)->SetCurrentFirmware(firmware);
        };
        offer();
        ASSERT_TRUE(Select(*headset));
        const auto asked = world_->DeviceOf(*headset);
        const auto askedDevice = asked->SimpDevice();
        const auto flash = headset->Firmware();
        bool whileOpen = false;
        WhileTheBoxIsOpen([&] {
            world_->Unplug(headset);
            if (c.meanwhile != Meanwhile::PluggedInAgainAtOnce) {
                ASSERT_TRUE(RunUntil([&] { return Rows().empty() && world_->PassEnded(); }));
            }
            switch (c.meanwhile) {
                case Meanwhile::PluggedInAgain:
                case Meanwhile::PluggedInAgainAtOnce:
                    if (c.asked == Asked::RunTime) {
                        world_->Replug(headset);
                    } else {
                        // The same chip, its flash still without a whole image: in its update mode, showing
                        // what it showed before.
                        auto same = spec;
                        same.Edit([edit = spec.edit](sim::HeadsetConfig& config) {
                            config.serialNumber = "000000000001";
                            edit(config);
                        });
                        there = world_->PlugIntoPortOf(*headset, same);
                    }
                    break;
                case Meanwhile::AnotherHeadsetInItsPlace:
                    // A Kestrel 52 in its run-time mode: listed, another headset than the one asked about.
                    there = world_->PlugIntoPortOf(*headset);
                    break;
                case Meanwhile::Gone:
                    there = nullptr;
                    return;
            }
            ASSERT_TRUE(RunUntil([&] {
                return Rows().size() == 1 && Rows().front()->Device->SimpDevice() != askedDevice &&
                       world_->PassEnded();
            }));
            Settle();
            offer();
            whileOpen = true;
        });
        const auto box = PressUpdate(c.answer);
        ASSERT_TRUE(box);
        EXPECT_TRUE(whileOpen || c.meanwhile == Meanwhile::Gone);
        EXPECT_EQ(box->defaultButton, c.asked == Asked::Plain ? kNo : kYes);
        Settle();
        if (c.updated) {
            ASSERT_TRUE(there);
            EXPECT_EQ(there->Firmware(), HeadsetWorld::PayloadOf(file)) << "written to the headset there";
            EXPECT_EQ(there->Mode(), sim::HeadsetMode::RunTime);
            EXPECT_EQ(Title(), MainOf(MessageType::DFUSuccess));
            const auto now = world_->DeviceOf(*there);
            ASSERT_TRUE(now);
            EXPECT_EQ(now == asked, c.meanwhile == Meanwhile::PluggedInAgainAtOnce)
                << "on the entry listed now";
        } else {
            EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), 0u);
            EXPECT_EQ(headset->Firmware(), flash) << "nothing written";
            if (there) {
                EXPECT_EQ(there->CountRequests(sim::Operation::DfuDnload), 0u);
            }
        }
        if (c.answer == kYes && !c.updated) {
            EXPECT_EQ(Title(), Message::Format(MainOf(MessageType::DevUnplug), {world::kModelName}))
                << "told that the headset was disconnected";
        }
        const std::size_t rows = c.meanwhile == Meanwhile::Gone ? 0u : 1u;
        EXPECT_EQ(Rows().size(), rows) << "no row of a plugged headset taken off the list";
        EXPECT_EQ(world_->Devices().size(), rows);
        if (c.asked != Asked::RunTime) {
            EXPECT_EQ(UpdatesUnderWay::All().size(), c.updated ? 0u : 1u);
        }
        for (const auto& text : world_->Banners())
            EXPECT_EQ(text.find("did not come back"), std::string::npos) << text;
        StopWindow();
        world_.reset();
    }
}

// Yes given as the cable is pulled: the listener has seen the headset go and still settles it, half a
// second later still, or has settled it and its removal waits in the event queue. Nothing of it is handled,
// but its removal is known: the answer starts nothing, tells that the headset was disconnected, writes
// nothing, and the record of an update cut short stays as it was.
TEST_F(UpdateQuestionTest, AYesGivenAsTheHeadsetIsUnpluggedStartsNothing) {
    enum class Asked { RunTime, Named };
    enum class Moment { AtOnce, HalfASecondLater, Queued };
    struct Case {
        const char* name;
        Asked asked;
        Moment moment;
    };
    const Case cases[] = {
        {"in its run-time mode, at once", Asked::RunTime, Moment::AtOnce},
        {"in its run-time mode, half a second later", Asked::RunTime, Moment::HalfASecondLater},
        {"in its run-time mode, its removal queued", Asked::RunTime, Moment::Queued},
        {"named by its serial number, at once", Asked::Named, Moment::AtOnce},
        {"named by its serial number, half a second later", Asked::Named, Moment::HalfASecondLater},
        {"named by its serial number, its removal queued", Asked::Named, Moment::Queued},
    };
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld(false);
        const auto headset = world_->Plug(c.asked == Asked::Named ? InItsUpdateMode() : HeadsetSpec());
        if (c.asked == Asked::Named) {
            ASSERT_TRUE(UpdatesUnderWay::Keep(RecordOfAnUpdateOf(*headset)));
        }
        const auto firmware = StartWithFirmware(file);
        ASSERT_TRUE(firmware);
        if (c.asked == Asked::RunTime) HeadsetOf(*headset)->SetCurrentFirmware(firmware);
        ASSERT_TRUE(Select(*headset));
        const auto records = UpdatesUnderWay::All();
        bool unplugged = false;
        std::optional<bool> updating;
        WhileTheBoxIsOpen([&] {
            world_->Unplug(headset);
            ASSERT_TRUE(RunUntil([&] { return world_->UnplugSettling(*headset); }));
            switch (c.moment) {
                case Moment::AtOnce:
                    break;
                case Moment::HalfASecondLater:
                    world_->RunFor(500ms);
                    ASSERT_TRUE(world_->UnplugSettling(*headset));
                    break;
                case Moment::Queued:
                    ASSERT_TRUE(world_->SettleIntoTheEventQueue(*headset));
                    break;
            }
            ASSERT_EQ(Rows().size(), 1u) << "nothing of the removal handled";
            unplugged = true;
            // Runs right after the answer was acted on, before the removal can be handled.
            platform::MainQueue().Async([&] { updating = controller_->UpdatingDevice() != nullptr; });
        });
        const auto box = PressUpdate(kYes);
        ASSERT_TRUE(box);
        ASSERT_TRUE(unplugged);
        ASSERT_TRUE(updating.has_value());
        EXPECT_FALSE(*updating) << "the update was started";
        EXPECT_EQ(Title(), Message::Format(MainOf(MessageType::DevUnplug), {world::kModelName}));
        ASSERT_TRUE(RunUntil([&] { return Rows().empty() && world_->PassEnded(); }));
        Settle();
        EXPECT_EQ(Title(), Message::Format(MainOf(MessageType::DevUnplug), {world::kModelName}));
        const auto now = UpdatesUnderWay::All();
        ASSERT_EQ(now.size(), records.size()) << "the records as they were";
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i].Id, records[i].Id);
            EXPECT_EQ(now[i].LocationId, records[i].LocationId) << "the record's port as it was";
        }
        for (const auto& text : world_->Banners())
            EXPECT_EQ(text.find("did not come back"), std::string::npos) << text;
        for (const auto& shown : world_->Presenter().Boxes())
            EXPECT_EQ(shown.messageText.find("did not come back"), std::string::npos) << shown.messageText;
        StopWindow();
        world_.reset();
    }
}

}  // namespace
