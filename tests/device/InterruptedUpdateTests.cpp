// Firmware updates cut short in the middle of the image, which leaves the chip in its update mode: the
// record of the update in the data folder names the headset when it comes back, in this run or the next,
// so that the update can be finished.
#include <gtest/gtest.h>

#include <functional>

#include "device/SimpleDevice.h"
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Outcome = UpdateOutcome;

constexpr std::size_t kBlocks = 12;

std::vector<std::string> DetectFailedNotices() {
    const auto& message = Language::Instance().GetMessage(MessageType::DetectFailed);
    return {Message::Format(message.Main, {GlobalInfo::SharedInstance().ProductName().value_or("")}),
            message.MainPart};
}

// Starts the update `watch` follows on a chip that programs each block for 50 ms, so that it can be cut
// between two blocks, and runs it until half of the image's blocks have gone.
[[nodiscard]] bool HalfWritten(HeadsetWorld& world, const std::shared_ptr<sim::SimulatedHeadset>& headset,
                               UpdateWatch& watch) {
    world.Fault(
        headset,
        {.kind = sim::FaultKind::Busy, .on = sim::Operation::DfuDnload, .times = -1, .pollTimeout = 50ms});
    watch.Session()->Start();
    return world.RunUntil([&] { return headset->CountRequests(sim::Operation::DfuDnload) >= kBlocks / 2; });
}

enum class Cut { ProgramEnds, UnpluggedProgramEnds, UnpluggedProgramEndsOtherPort, UnpluggedWhileItRuns };

TEST(InterruptedUpdateTest, AnUpdateCutInTheMiddleOfItsImageIsFinishedWhenTheHeadsetIsBack) {
    struct Case {
        const char* name;
        Cut cut;
    };
    const Case cases[] = {
        {"the program ended; started again", Cut::ProgramEnds},
        {"unplugged; the program started again; plugged in again", Cut::UnpluggedProgramEnds},
        {"unplugged; the program started again; plugged into another port",
         Cut::UnpluggedProgramEndsOtherPort},
        {"unplugged and plugged in again while the program runs", Cut::UnpluggedWhileItRuns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        world.ShareTheUpdateMode();
        ASSERT_TRUE(world.ReadCatalogue());
        const auto headset = world.Plug();
        ASSERT_TRUE(world.WaitListed(1));
        const auto file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 17);
        {
            const auto entry = world.Devices().front();
            entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));  // 1.3
            UpdateWatch watch(world, entry);
            ASSERT_TRUE(HalfWritten(world, headset, watch));
            ASSERT_EQ(UpdatesUnderWay::All().size(), 1u) << "recorded while it runs";
            if (c.cut != Cut::ProgramEnds) {
                // Pulled out as the next block goes.
                headset->ClearFaults();
                world.Fault(headset, {.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDnload});
                ASSERT_TRUE(world.RunUntil([&] { return !headset->IsPlugged(); }));
            }
            switch (c.cut) {
                case Cut::ProgramEnds:
                    ASSERT_TRUE(world.RestartApplication());
                    break;
                case Cut::UnpluggedProgramEnds:
                    ASSERT_TRUE(world.RestartApplication());
                    world.Replug(headset);
                    break;
                case Cut::UnpluggedProgramEndsOtherPort:
                    ASSERT_TRUE(world.RestartApplication());
                    world.PlugElsewhere(headset);
                    break;
                case Cut::UnpluggedWhileItRuns:
                    ASSERT_NE(watch.Run(), Outcome::Succeeded);
                    ASSERT_TRUE(world.RunUntil([&] { return world.Devices().empty() && world.PassEnded(); }));
                    world.Replug(headset);
                    break;
            }
        }
        headset->ClearFaults();
        ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu) << "the chip keeps its update mode";
        // The images, as the firmware download brings them to the catalogue read now.
        world.LoadFirmware(3, file);

        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.DeviceOf(*headset);
        ASSERT_TRUE(entry);
        const auto device = entry->SimpDevice();
        EXPECT_EQ(device->Name(), world::kModelName);
        EXPECT_EQ(device->Mode(), ModeType::DFU_8670);
        ASSERT_TRUE(device->CurrentFirmware());
        EXPECT_EQ(device->CurrentFirmware()->FirmwareId, 3) << "offered the firmware it was being given";

        UpdateWatch watch(world, entry);
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
        EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
        EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
        ASSERT_TRUE(entry->SimpDevice()->FWVersion());
        EXPECT_EQ(entry->SimpDevice()->FWVersion()->ToString(), "1.3");
        EXPECT_EQ(entry->SimpDevice()->Mode(), ModeType::USB_8670);
        EXPECT_TRUE(UpdatesUnderWay::All().empty()) << "the record ends with the update";
    }
}

// From 1.1, firmware 1.2 is written without its erase image; a headset in its update mode tells no
// version, which alone would have the erase image written first. The update goes on as it began.
TEST(InterruptedUpdateTest, AnUpdateCutShortGoesOnWithTheImagesItBeganWith) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ShareTheUpdateMode();
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 29);
    const auto erase = HeadsetWorld::FirmwareImage(3 * 1023 + 5, 30);
    {
        const auto entry = world.Devices().front();
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(1, file, erase));
        UpdateWatch watch(world, entry);
        ASSERT_TRUE(HalfWritten(world, headset, watch));
        ASSERT_TRUE(world.RestartApplication());
    }
    headset->ClearFaults();
    world.LoadFirmware(1, file, erase);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    ASSERT_TRUE(entry->SimpDevice()->CurrentFirmware());
    ASSERT_EQ(entry->SimpDevice()->CurrentFirmware()->FirmwareId, 1);
    headset->ClearRequests();

    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    std::vector<int> lengths;
    for (const auto& request : headset->Requests(sim::Operation::DfuDnload))
        lengths.push_back(request.setup.wLength);
    std::vector<int> expected(kBlocks - 1, 1023);
    expected.insert(expected.end(), {1023 - 100, 0});
    EXPECT_EQ(lengths, expected) << "the firmware's image alone, from its first block";
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
}

// A headset plugged in while in its update mode, which the catalogue cannot name: only a record of its
// own update names it, with a model and a firmware the catalogue still has; otherwise it is not
// identified, as before there were records.
TEST(InterruptedUpdateTest, OnlyARecordOfItsOwnUpdateThatTheCatalogueStillKnowsNamesIt) {
    struct Case {
        const char* name;
        std::function<void(UpdateUnderWay&)> change;  // none: no record
        bool named;
    };
    const Case cases[] = {
        {"its own record", [](UpdateUnderWay&) {}, true},
        {"no record", nullptr, false},
        {"another headset's, at another port with another serial number",
         [](UpdateUnderWay& r) {
             r.LocationId += 1;
             r.SerialNumber = r.UpdateModeSerialNumber = "000000000002";
         },
         false},
        {"at its port, but another chip's by its serial number",
         [](UpdateUnderWay& r) { r.UpdateModeSerialNumber = "000000000009"; }, false},
        {"at its port, its update-mode serial number never seen",
         [](UpdateUnderWay& r) { r.UpdateModeSerialNumber.reset(); }, true},
        {"a firmware version the catalogue no longer has under that id",
         [](UpdateUnderWay& r) { r.FirmwareVersion = "1.4"; }, false},
        {"a model id the catalogue gives another model", [](UpdateUnderWay& r) { r.DeviceModelId = 2; },
         false},
        {"a custom package's update of a model whose update mode has other ids",
         [](UpdateUnderWay& r) {
             r.DeviceModelId = 3;
             r.IsCustomFirmware = true;
             r.FirmwareId.reset();
             r.FirmwareVersion.reset();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        world.ShareTheUpdateMode();
        ASSERT_TRUE(world.ReadCatalogue());
        const auto headset = world.Plug(InItsUpdateMode());
        // Kept before the arrival's window closes.
        if (c.change) {
            auto record = RecordOfAnUpdateOf(*headset);
            c.change(record);
            ASSERT_TRUE(UpdatesUnderWay::Keep(record));
        }
        if (c.named) {
            ASSERT_TRUE(world.WaitListed(1));
            const auto device = world.Devices().front()->SimpDevice();
            EXPECT_EQ(device->Name(), world::kModelName);
            EXPECT_EQ(device->Mode(), ModeType::DFU_8670);
            ASSERT_TRUE(device->CurrentFirmware());
            EXPECT_EQ(device->CurrentFirmware()->FirmwareId, 3);
            EXPECT_TRUE(world.Banners().empty());
        } else {
            ASSERT_TRUE(world.RunUntil([&] { return world.Banners().size() >= 2; }, 30s));
            world.RunFor(5s);
            EXPECT_EQ(world.Banners(), DetectFailedNotices());
            EXPECT_TRUE(world.Devices().empty());
            EXPECT_TRUE(world.MainWindow().Calls().empty());
        }
        EXPECT_EQ(UpdatesUnderWay::All().size(), c.change ? 1u : 0u)
            << "a record is kept until its update ends";
    }
}

// A custom package's update cut short names its headset as its model again; the package loaded again
// finishes it. The record names no firmware of the service, so none is offered meanwhile.
TEST(InterruptedUpdateTest, ACustomPackagesUpdateCutShortIsFinishedWithThePackageLoadedAgain) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ShareTheUpdateMode();
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 23);
    LoadedCustomFirmware package(file);
    {
        const auto entry = world.Devices().front();
        UpdateWatch watch(world, entry);
        ASSERT_TRUE(HalfWritten(world, headset, watch));
        CustomFirmwareModel::SetInstance(nullptr);  // the package is the program's, not the data folder's
        ASSERT_TRUE(world.RestartApplication());
    }
    headset->ClearFaults();
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    EXPECT_EQ(entry->SimpDevice()->Name(), world::kModelName);
    EXPECT_EQ(entry->SimpDevice()->Mode(), ModeType::DFU_8670);
    EXPECT_FALSE(entry->SimpDevice()->CurrentFirmware()) << "no firmware of the service was being given";

    package.LoadAgain();
    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_TRUE(UpdatesUnderWay::All().empty());
}

}  // namespace
