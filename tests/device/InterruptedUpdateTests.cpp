// Firmware updates cut short in the middle of the image, which leaves the chip in its update mode: the
// record of the update in the data folder names the headset when it comes back, in this run or the next,
// so that the update can be finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/store/FileLock.h"
#include "service/FWServerData.h"
#include "sim/DeviceLayout.h"
#include "sim/SimulatedHeadset.h"
#include "tests/model/LogCapture.h"
#include "tests/support/FullDisk.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"
#include "updates/FWChecker.h"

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

// The log lines that hold `text`.
std::vector<std::string> Said(const LogCapture& log, const std::string& text = "update cut short") {
    auto lines = log.Texts();
    std::erase_if(lines, [&](const std::string& line) { return line.find(text) == std::string::npos; });
    return lines;
}

// Starts the update `watch` follows on a chip that programs each block for 50 ms, so that it can be cut
// between two blocks, and runs it until half of the image's blocks have gone.
[[nodiscard]] bool HalfWritten(HeadsetWorld& world, const std::shared_ptr<sim::SimulatedHeadset>& headset,
                               UpdateWatch& watch, UpdateSession::Options options = {}) {
    world.Fault(
        headset,
        {.kind = sim::FaultKind::Busy, .on = sim::Operation::DfuDnload, .times = -1, .pollTimeout = 50ms});
    watch.Session()->Start(std::move(options));
    return world.RunUntil([&] { return headset->CountRequests(sim::Operation::DfuDnload) >= kBlocks / 2; });
}

// Pulled out as the next block goes.
[[nodiscard]] bool PulledOut(HeadsetWorld& world, const std::shared_ptr<sim::SimulatedHeadset>& headset) {
    headset->ClearFaults();
    world.Fault(headset, {.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDnload});
    return world.RunUntil([&] { return !headset->IsPlugged(); });
}

// flock as a file system without locks answers it (a home on NFS without its lock service).
int NoLocks(int, int) {
    errno = ENOLCK;
    return -1;
}

enum class Cut {
    ProgramEnds,
    UnpluggedProgramEnds,
    UnpluggedProgramEndsOtherPort,
    UnpluggedWhileItRuns,
    // Once every block went: before the image's last request, which the end does not send, or after the
    // chip took the image, which leaves it in its update mode waiting for the restart that runs it.
    ProgramEndsAfterTheLastBlock,
    ProgramEndsOnceTheChipTookTheImage,
};

// Each row a test of its own: every row runs two updates and restarts the program, minutes at load.
struct MiddleCut {
    const char* name;
    Cut cut;
    bool noLocks = false;  // the data folder's file system gives none: recorded without, said once
};

const MiddleCut kMiddleCuts[] = {
    {"ProgramEnded", Cut::ProgramEnds},
    {"ProgramEndedWhereTheDataFolderGivesNoLocks", Cut::ProgramEnds, true},
    {"UnpluggedProgramStartedAgainPluggedInAgain", Cut::UnpluggedProgramEnds},
    {"UnpluggedProgramStartedAgainPluggedIntoAnotherPort", Cut::UnpluggedProgramEndsOtherPort},
    {"UnpluggedAndPluggedInAgainWhileTheProgramRuns", Cut::UnpluggedWhileItRuns},
    {"ProgramEndedAfterTheLastBlock", Cut::ProgramEndsAfterTheLastBlock},
    {"ProgramEndedOnceTheChipTookTheImage", Cut::ProgramEndsOnceTheChipTookTheImage},
};

void PrintTo(const MiddleCut& c, std::ostream* out) { *out << c.name; }

class MiddleCutTest : public ::testing::TestWithParam<MiddleCut> {};

// Also the end once every block of the image went: from the next start Update writes the image again, or
// restarts the chip into the image it holds and reads it.
TEST_P(MiddleCutTest, AnUpdateCutInTheMiddleOfItsImageIsFinishedWhenTheHeadsetIsBack) {
    const auto& c = GetParam();
    platform::store::FileLock::SetLockCallForTesting(c.noLocks ? &NoLocks : nullptr);
    const std::shared_ptr<void> locksBack(
        nullptr, [](void*) { platform::store::FileLock::SetLockCallForTesting(nullptr); });
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    LogCapture log;
    world.ShareTheUpdateMode();
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 17);
    {
        const auto entry = world.Devices().front();
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));  // 1.3
        UpdateWatch watch(world, entry);
        if (c.cut == Cut::ProgramEndsAfterTheLastBlock) {
            watch.Session()->Start();
            ASSERT_TRUE(world.RunUntil(
                [&] { return entry->SimpDevice()->CurrentState() == GlobalState::DownloadingVerifying; }));
        } else if (c.cut == Cut::ProgramEndsOnceTheChipTookTheImage) {
            watch.Session()->Start();
            ASSERT_TRUE(
                world.RunUntil([&] { return headset->ManifestedDownloads() == 1 && world.PassEnded(); }));
        } else {
            ASSERT_TRUE(HalfWritten(world, headset, watch));
        }
        // Not asserted: the world can end only once the program has, which gives the update up.
        EXPECT_EQ(UpdatesUnderWay::All().size(), 1u) << "recorded while it runs";
        const bool programEnds = c.cut == Cut::ProgramEnds || c.cut == Cut::ProgramEndsAfterTheLastBlock ||
                                 c.cut == Cut::ProgramEndsOnceTheChipTookTheImage;
        if (!programEnds) {
            ASSERT_TRUE(PulledOut(world, headset));
        }
        switch (c.cut) {
            case Cut::ProgramEnds:
            case Cut::ProgramEndsAfterTheLastBlock:
            case Cut::ProgramEndsOnceTheChipTookTheImage:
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
    const bool taken = c.cut == Cut::ProgramEndsOnceTheChipTookTheImage;
    ASSERT_EQ(headset->ManifestedDownloads(), taken ? 1 : 0) << "the end sent the image's last request";
    headset->ClearRequests();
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
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), taken ? 0u : kBlocks + 1)
        << "a chip that holds the whole image is restarted into it";
    EXPECT_TRUE(UpdatesUnderWay::All().empty()) << "the record ends with the update";
    EXPECT_EQ(Said(log, "gives no locks").size(), c.noLocks ? 1u : 0u)
        << ::testing::PrintToString(Said(log, "lock"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, MiddleCutTest, ::testing::ValuesIn(kMiddleCuts),
                         [](const auto& info) { return std::string(info.param.name); });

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

// A chip left in its update mode by an update cut short is taken up only once its record can be kept again:
// until then nothing is sent to it, the record that names it stays as it was, and the user is told that
// the disk is full.
TEST(InterruptedUpdateTest, AChipLeftInItsUpdateModeIsNotWrittenWhileItsRecordCannotBeKept) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ShareTheUpdateMode();
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 31);
    {
        const auto entry = world.Devices().front();
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
        UpdateWatch watch(world, entry);
        ASSERT_TRUE(HalfWritten(world, headset, watch));
        ASSERT_TRUE(world.RestartApplication());
    }
    headset->ClearFaults();
    world.LoadFirmware(3, file);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    ASSERT_TRUE(entry->SimpDevice()->InterruptedUpdate()) << "named by its record";
    const auto record = ReadText(UpdatesUnderWay::FilePath());
    headset->ClearRequests();
    {
        FullDiskForTheRecord fullDisk;
        UpdateWatch watch(world, entry);
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), Outcome::NotRecorded) << watch.Trail();
        ASSERT_TRUE(watch.Ending());
        EXPECT_TRUE(watch.Ending()->diskFull);
    }
    EXPECT_TRUE(headset->Requests().empty()) << "nothing was sent to the chip";
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
    EXPECT_EQ(ReadText(UpdatesUnderWay::FilePath()), record) << "the record that names it, as it was";
    ASSERT_EQ(world.Devices().size(), 1u);
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);

    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_TRUE(UpdatesUnderWay::All().empty());
}

// The disk fills once the update's record is kept: the chip being written, the update goes on to its end
// (stopping would leave it with part of an image), under the record it began with, which still goes at
// the end: a full disk lets a file be removed.
TEST(InterruptedUpdateTest, ADiskThatFillsDuringAnUpdateLetsItEndAndItsRecordGo) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    LogCapture log;
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 32);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
    FullDiskForTheRecord fullDisk(false);
    std::mutex mutex;
    std::vector<UpdateUnderWay> whileVerifying;
    UpdateWatch watch(world, entry);
    watch.OnReport([&](const UpdateReport& report) {
        if (report.kind != UpdateReport::Kind::StateChanged) return;
        if (report.state == GlobalState::Downloading) fullDisk.Fill();
        if (report.state == GlobalState::Verifying) {
            std::lock_guard guard(mutex);
            whileVerifying = UpdatesUnderWay::All();
        }
    });
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    ASSERT_TRUE(fullDisk.IsFull());
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(whileVerifying.size(), 1u) << "the record it began with";
        EXPECT_FALSE(whileVerifying.front().SeenInUpdateMode);
        EXPECT_FALSE(whileVerifying.front().ImageWritten);
    }
    EXPECT_EQ(Said(log, "the update is not recorded").size(), 2u)
        << "as it was seen in its update mode, and as the chip took its image";
    EXPECT_FALSE(std::filesystem::exists(UpdatesUnderWay::FilePath())) << "the record went with the update";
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
        {"never seen in its update mode, where it shows its own serial number",
         [](UpdateUnderWay& r) {
             r.UpdateModeSerialNumber.reset();
             r.SeenInUpdateMode = false;
         },
         true},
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

// A firmware the catalogue has withdrawn since (nothing else covers the version the headset ran, as the
// scripted checks have it): the headset is listed as its model in its update mode, and told that no firmware
// was found, not to plug it in again.
TEST(InterruptedUpdateTest, AHeadsetWhoseFirmwareIsWithdrawnIsListedAndToldNothingIsFound) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ShareTheUpdateMode();
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug(InItsUpdateMode());
    auto record = RecordOfAnUpdateOf(*headset);
    record.FirmwareVersion = "1.4";
    ASSERT_TRUE(UpdatesUnderWay::Keep(record));
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->Mode(), ModeType::DFU_8670);
    EXPECT_FALSE(device->CurrentFirmware());
    EXPECT_EQ(world.Banners(), std::vector<std::string>{MainOf(MessageType::NewFWNotFound)});
    EXPECT_EQ(UpdatesUnderWay::All().size(), 1u) << "kept until its update ends";
}

// A record ends when its update ends before any of the image went to the headset (which then runs what it
// ran, and another chip may come to that port), and when its headset is back in its run-time mode.
TEST(InterruptedUpdateTest, ARecordEndsWithTheImageUntouchedAndWithItsHeadsetBackInItsRunTimeMode) {
    {
        SCOPED_TRACE("the switch into its update mode failed; another chip in its update mode at that port");
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        world.ShareTheUpdateMode();
        ASSERT_TRUE(world.ReadCatalogue());
        const auto headset = world.Plug();
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.Devices().front();
        entry->SimpDevice()->SetCurrentFirmware(
            world.LoadFirmware(3, HeadsetWorld::FirmwareImage(4 * 1023, 5)));
        {
            UpdateWatch watch(world, entry);
            watch.OnReport([&](const UpdateReport& report) {
                if (report.kind == UpdateReport::Kind::StateChanged &&
                    report.state == GlobalState::Reconfiguring)
                    world.Fault(
                        headset,
                        {.kind = sim::FaultKind::Stall, .on = sim::Operation::DfuDetach, .times = -1});
            });
            watch.Session()->Start();
            ASSERT_NE(watch.Run(), Outcome::Succeeded) << watch.Trail();
            EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), 0u);
        }
        EXPECT_TRUE(UpdatesUnderWay::All().empty());
        world.Unplug(headset);
        ASSERT_TRUE(world.RunUntil([&] { return world.Devices().empty() && world.PassEnded(); }));
        world.PlugIntoPortOf(*headset, InItsUpdateMode());
        ASSERT_TRUE(world.RunUntil([&] { return world.Banners().size() >= 2 && world.PassEnded(); }, 30s));
        EXPECT_EQ(world.Banners(), DetectFailedNotices());
        EXPECT_TRUE(world.Devices().empty());
    }
    {
        SCOPED_TRACE("the headset of a record is plugged in in its run-time mode");
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        world.ShareTheUpdateMode();
        ASSERT_TRUE(world.ReadCatalogue());
        const auto headset = world.Plug();
        auto record = RecordOfAnUpdateOf(*headset);
        record.UpdateModeSerialNumber.reset();
        record.SeenInUpdateMode = false;
        ASSERT_TRUE(UpdatesUnderWay::Keep(record));
        ASSERT_TRUE(world.WaitListed(1));
        EXPECT_TRUE(UpdatesUnderWay::All().empty());
    }
}

// A custom package's update cut short and finished: the backup taken before the first attempt waits for
// the version the headset comes back with, and is then offered.
TEST(InterruptedUpdateTest, ACustomPackagesUpdateCutShortAndFinishedIsOfferedItsBackup) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ShareTheUpdateMode();
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug(HeadsetSpec().Key(world::kButtonKey, {0x0001}));
    ASSERT_TRUE(world.WaitListed(1));
    const auto file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 31);
    // The world knows this image as firmware 3's: a headset that runs it reports 1.3.
    world.LoadFirmware(3, file);
    LoadedCustomFirmware package(file);
    GlobalInfo::SharedInstance().SetBackupOption(UserYesNoChoice::Yes);
    std::shared_ptr<Backup> backup;
    {
        const auto entry = world.Devices().front();
        UpdateWatch watch(world, entry);
        ASSERT_TRUE(HalfWritten(world, headset, watch, {.currentVersion = "1.1", .latestVersion = "Custom"}));
        backup = watch.Session()->TakenBackup();
        ASSERT_TRUE(backup);
        ASSERT_TRUE(PulledOut(world, headset));
        ASSERT_NE(watch.Run(), Outcome::Succeeded);
        ASSERT_TRUE(world.RunUntil([&] { return world.Devices().empty() && world.PassEnded(); }));
    }
    headset->ClearFaults();
    world.Replug(headset);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    ASSERT_EQ(entry->SimpDevice()->Mode(), ModeType::DFU_8670);
    UpdateWatch watch(world, entry);
    watch.Session()->Start({.currentVersion = std::nullopt, .latestVersion = "Custom"});
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    ASSERT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    const auto device = entry->SimpDevice();
    ASSERT_TRUE(backup->FWVersion());
    EXPECT_EQ(backup->FWVersion()->ToString(), "1.3");
    ASSERT_EQ(world.Manager().RestorableBackup(*device), backup);
    EXPECT_TRUE(device->Restore(backup));
    EXPECT_EQ(headset->PsKey(world::kButtonKey), std::vector<std::uint16_t>{0x0001});
}

// --- Whatever the catalogue's shape, the cut and the chip that comes: the right firmware or nothing, told.

enum class Shape {
    AsShipped,              // the update mode's ids are one model's
    Shared,                 // another model shares them
    SharedWithoutSettings,  // shared, and the update mode's configuration links no device settings
    Withdrawn,              // shared; after the cut the record's firmware gives way to a newer one
    NoneLeft,               // shared; after the cut nothing covers the version the headset ran
    OthersCopyFirst,        // shared; after the cut firmware 3 comes twice, another model's copy first
    OthersCopyLast,         // shared; after the cut firmware 3 comes twice, another model's copy last
};
enum class CutBy { ProgramEnd, Cable, KilledBeforeFirstBlock };
enum class Serial { BothModes, BootLoader, None };
enum class Then { ItsPort, AnotherPort, AnotherChipAtItsPort };
enum class Expect {
    Finished,        // offered `firmware`, and updated to it
    NothingOffered,  // listed in its update mode as its model, and told that no firmware was found
    ByItsIds,        // listed by the catalogue's ids without a record, nothing offered (as before records)
    NotIdentified,   // "could not identify the headset", as before records
};

struct CutCase {
    const char* name;
    Shape shape;
    CutBy cut;
    Serial serial;
    Then then;
    Expect expect;
    std::int64_t firmware = 0;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

using Json = nlohmann::json;

Json Fixture(const std::string& name) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/catalogue/" + name + ".json");
    return Json::parse(in);
}

Json& Record(Json& document, const std::string& list, const char* idKey, std::int64_t id) {
    for (auto& record : document[list])
        if (record.value(idKey, std::int64_t{0}) == id) return record;
    ADD_FAILURE() << "no record " << id << " in " << list;
    return document;
}

void Serve(HeadsetWorld& world, const std::string& name, const Json& document) {
    world.Server().Route(std::string(world::kServicePrefix) + name, {200, document.dump(1)});
}

// The catalogue of the first start: the update mode's ids as the row has them.
void ServeShape(HeadsetWorld& world, Shape shape) {
    if (shape == Shape::AsShipped) return;
    world.ShareTheUpdateMode();
    if (shape != Shape::SharedWithoutSettings) return;
    auto cores = Fixture("GetCoreConfigurationsDto");
    auto& update = Record(cores, "GetCoreConfigurationsDtoResult", "CoreConfigurationId", 2);
    update["DeviceModelsIds"].push_back(2);
    update.erase("DeviceSettingsIds");
    Serve(world, "GetCoreConfigurationsDto", cores);
}

// What the service publishes after the cut: firmware 3 (1.3) replaced by firmware 4 (1.4) for the same
// versions, every firmware that covers 1.1 taken away, or firmware 3 delivered twice, one copy a 1.3 of
// configuration 3, which names models 2, 3 and 4.
void ServeAfterTheCut(HeadsetWorld& world, Shape shape) {
    if (shape == Shape::OthersCopyFirst || shape == Shape::OthersCopyLast) {
        auto firmwares = Fixture("GetFirmwareBasedOnClientTypeDto");
        auto& list = firmwares["GetFirmwareBasedOnClientTypeDtoResult"];
        auto other = Record(firmwares, "GetFirmwareBasedOnClientTypeDtoResult", "FirmwareId", 3);
        other["Name"] = "OTHER 1.3";
        other["CoreConfigurationsIds"] = Json{3};
        if (shape == Shape::OthersCopyFirst) {
            list.insert(list.begin(), other);
        } else {
            list.push_back(other);
        }
        Serve(world, "GetFirmwareBasedOnClientTypeDto", firmwares);
        return;
    }
    if (shape != Shape::Withdrawn && shape != Shape::NoneLeft) return;
    auto firmwares = Fixture("GetFirmwareBasedOnClientTypeDto");
    auto& list = firmwares["GetFirmwareBasedOnClientTypeDtoResult"];
    if (shape == Shape::Withdrawn) {
        auto& newer = Record(firmwares, "GetFirmwareBasedOnClientTypeDtoResult", "FirmwareId", 3);
        newer["FirmwareId"] = 4;
        newer["VersionString"] = "1.4";
        newer["Name"] = "K52 1.4";
    } else {
        Json left = Json::array();
        for (const auto& each : list)
            if (each.value("VersionString", "") == "2.0") left.push_back(each);
        list = left;
    }
    Serve(world, "GetFirmwareBasedOnClientTypeDto", firmwares);
    auto cores = Fixture("GetCoreConfigurationsDto");
    Record(cores, "GetCoreConfigurationsDtoResult", "CoreConfigurationId", 1)["FirmwaresIds"] =
        shape == Shape::Withdrawn ? Json{1, 2, 4} : Json{2};
    auto& update = Record(cores, "GetCoreConfigurationsDtoResult", "CoreConfigurationId", 2);
    update["DeviceModelsIds"].push_back(2);
    Serve(world, "GetCoreConfigurationsDto", cores);
}

HeadsetSpec WithSerial(HeadsetSpec spec, Serial serial) {
    auto edit = spec.edit;
    return spec.Edit([edit, serial](sim::HeadsetConfig& config) {
        if (edit) edit(config);
        if (serial == Serial::None) config.serialNumber.clear();
        if (serial == Serial::BootLoader)
            config.editDfuLayout = [](sim::DeviceLayout& layout) { layout.serialNumber = "BC8670LOADER"; };
    });
}

class CutUpdateTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutUpdateTest, IsFinishedOnItsOwnHeadsetAndOnNoOther) {
    const CutCase& c = GetParam();
    HeadsetWorld world(
        0, WorldOptions().CatalogueLater().FirmwareChecksOf(
               [](const std::shared_ptr<FWServerData>& service) { return FWChecker::Create(service); }));
    LogCapture log;
    ServeShape(world, c.shape);
    ASSERT_TRUE(world.ReadCatalogue());
    const auto image3 = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 17);
    const auto image4 = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 300, 41);
    world.ServeFirmware(3, image3);

    std::shared_ptr<sim::SimulatedHeadset> headset;
    std::shared_ptr<sim::SimulatedHeadset> arriving;
    // What the user is told from the cut on.
    std::size_t toldBefore = 0;
    if (c.cut == CutBy::KilledBeforeFirstBlock) {
        // As a program killed while the headset restarted into its update mode leaves the record: its
        // headset never seen there.
        const auto record = [](const sim::SimulatedHeadset& of, Serial serial) {
            auto update = RecordOfAnUpdateOf(of);
            update.UpdateModeSerialNumber.reset();
            update.SeenInUpdateMode = false;
            if (serial == Serial::None) update.SerialNumber.reset();
            return update;
        };
        if (c.then == Then::AnotherChipAtItsPort) {
            headset = world.Plug(WithSerial({}, c.serial));
            ASSERT_TRUE(world.WaitListed(1));
            const auto left = record(*headset, c.serial);
            world.Unplug(headset);
            ASSERT_TRUE(world.RunUntil([&] { return world.Devices().empty() && world.PassEnded(); }));
            ASSERT_TRUE(UpdatesUnderWay::Keep(left));
            toldBefore = world.Banners().size();
            arriving = world.PlugIntoPortOf(*headset, InItsUpdateMode());
        } else {
            headset = world.Plug(WithSerial(InItsUpdateMode(), c.serial));
            ASSERT_TRUE(UpdatesUnderWay::Keep(record(*headset, c.serial)));
            arriving = headset;
        }
    } else {
        headset = world.Plug(WithSerial({}, c.serial));
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.Devices().front();
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, image3));
        UpdateWatch watch(world, entry);
        ASSERT_TRUE(HalfWritten(world, headset, watch));
        ASSERT_EQ(UpdatesUnderWay::All().size(), 1u);
        if (c.cut == CutBy::Cable || c.then != Then::ItsPort) {
            ASSERT_TRUE(PulledOut(world, headset));
        }
        toldBefore = world.Banners().size();
        if (c.cut == CutBy::Cable) {
            ASSERT_NE(watch.Run(), Outcome::Succeeded);
            ASSERT_TRUE(world.RunUntil([&] { return world.Devices().empty() && world.PassEnded(); }));
        } else {
            ServeAfterTheCut(world, c.shape);
            world.ServeFirmware(4, image4);
            ASSERT_TRUE(world.RestartApplication());
        }
        headset->ClearFaults();
        ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
        switch (c.then) {
            case Then::ItsPort:
                if (!headset->IsPlugged()) world.Replug(headset);
                arriving = headset;
                break;
            case Then::AnotherPort:
                world.PlugElsewhere(headset);
                arriving = headset;
                break;
            case Then::AnotherChipAtItsPort:
                arriving = world.PlugIntoPortOf(*headset, InItsUpdateMode());
                break;
        }
    }
    // What flashing the service's images does: the chip comes back with that version in its name.
    if (c.shape == Shape::Withdrawn) world.LoadFirmware(4, image4);
    if (c.shape != Shape::NoneLeft && c.shape != Shape::Withdrawn) world.LoadFirmware(3, image3);

    const auto detectFailed = DetectFailedNotices();
    const std::string notFound = MainOf(MessageType::NewFWNotFound);
    const auto since = [&] {
        const auto banners = world.Banners();
        return std::vector<std::string>(banners.begin() + static_cast<std::ptrdiff_t>(toldBefore),
                                        banners.end());
    };
    const auto told = [&](const std::string& text) {
        const auto banners = since();
        return std::count(banners.begin(), banners.end(), text);
    };
    if (c.expect == Expect::NotIdentified) {
        ASSERT_TRUE(world.RunUntil([&] { return told(detectFailed.back()) > 0 && world.PassEnded(); }, 30s));
        world.RunFor(5s);
        EXPECT_EQ(told(detectFailed.front()), 1);
        EXPECT_EQ(told(notFound), 0);
        EXPECT_TRUE(world.Devices().empty());
        EXPECT_FALSE(arriving->Firmware() == HeadsetWorld::PayloadOf(image3));
        return;
    }
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.DeviceOf(*arriving);
    ASSERT_TRUE(entry);
    const auto device = entry->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->Mode(), ModeType::DFU_8670);
    EXPECT_EQ(told(detectFailed.front()), 0) << "listed, yet told it could not be identified";
    // Known only by what it shows, at another port than its record's: only the user can say it is the one.
    EXPECT_EQ(device->IsInterruptedElsewhere(), c.then == Then::AnotherPort && c.serial != Serial::BothModes);
    if (c.expect != Expect::Finished) {
        // The checker's comparison has had its turn.
        world.RunFor(10s);
        EXPECT_FALSE(device->CurrentFirmware()) << device->CurrentFirmware()->FirmwareId;
        EXPECT_EQ(told(notFound), c.expect == Expect::NothingOffered ? 1 : 0);
        EXPECT_EQ(static_cast<bool>(device->InterruptedUpdate()), c.expect == Expect::NothingOffered);
        if (c.shape == Shape::OthersCopyFirst) {
            EXPECT_FALSE(Said(log, "firmware 3 (1.3) names device models 2, 3, 4, not 1").empty());
        }
        if (c.expect == Expect::ByItsIds) {
            EXPECT_FALSE(Said(log, "does not name").empty()) << "the log says why the record is not taken up";
        }
        return;
    }
    ASSERT_TRUE(world.RunUntil(
        [&] {
            const auto firmware = device->CurrentFirmware();
            return firmware && firmware->DFUFile.IsPresent() && world.PassEnded();
        },
        60s))
        << "nothing offered: " << ::testing::PrintToString(Said(log));
    ASSERT_EQ(device->CurrentFirmware()->FirmwareId, c.firmware);
    EXPECT_EQ(device->CurrentFirmware()->Name, c.firmware == 4 ? "K52 1.4" : "K52 1.3");
    const auto& image = c.firmware == 4 ? image4 : image3;
    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    EXPECT_EQ(arriving->Firmware(), HeadsetWorld::PayloadOf(image));
    ASSERT_TRUE(entry->SimpDevice()->FWVersion());
    EXPECT_EQ(entry->SimpDevice()->FWVersion()->ToString(), c.firmware == 4 ? "1.4" : "1.3");
    EXPECT_TRUE(UpdatesUnderWay::All().empty()) << "the record ends with the update";
    EXPECT_EQ(told(notFound), 0);
}

const CutCase kCutCases[] = {
    {"OneModelsIdsProgramEndedItsPort", Shape::AsShipped, CutBy::ProgramEnd, Serial::BothModes, Then::ItsPort,
     Expect::Finished, 3},
    {"OneModelsIdsCableBootLoadersSerialItsPort", Shape::AsShipped, CutBy::Cable, Serial::BootLoader,
     Then::ItsPort, Expect::Finished, 3},
    {"OneModelsIdsProgramEndedAnotherChipAtItsPort", Shape::AsShipped, CutBy::ProgramEnd, Serial::BothModes,
     Then::AnotherChipAtItsPort, Expect::ByItsIds},
    {"SharedIdsProgramEndedAnotherPort", Shape::Shared, CutBy::ProgramEnd, Serial::BothModes,
     Then::AnotherPort, Expect::Finished, 3},
    {"SharedIdsCableNoSerialItsPort", Shape::Shared, CutBy::Cable, Serial::None, Then::ItsPort,
     Expect::Finished, 3},
    // Back at another port, showing what it showed where it was cut: named there by its record, asked
    // about by Update (UpdateQuestionTests), finished.
    {"SharedIdsCableNoSerialAnotherPort", Shape::Shared, CutBy::Cable, Serial::None, Then::AnotherPort,
     Expect::Finished, 3},
    {"SharedIdsProgramEndedNoSerialAnotherPort", Shape::Shared, CutBy::ProgramEnd, Serial::None,
     Then::AnotherPort, Expect::Finished, 3},
    {"SharedIdsCableBootLoadersSerialAnotherPort", Shape::Shared, CutBy::Cable, Serial::BootLoader,
     Then::AnotherPort, Expect::Finished, 3},
    {"OneModelsIdsCableNoSerialAnotherPort", Shape::AsShipped, CutBy::Cable, Serial::None, Then::AnotherPort,
     Expect::Finished, 3},
    {"SharedIdsProgramEndedNoSerialAnotherChipAtItsPort", Shape::Shared, CutBy::ProgramEnd, Serial::None,
     Then::AnotherChipAtItsPort, Expect::NotIdentified},
    {"SharedIdsKilledBeforeTheFirstBlockItsPort", Shape::Shared, CutBy::KilledBeforeFirstBlock,
     Serial::BothModes, Then::ItsPort, Expect::Finished, 3},
    {"SharedIdsKilledBeforeTheFirstBlockAnotherChipAtItsPort", Shape::Shared, CutBy::KilledBeforeFirstBlock,
     Serial::BothModes, Then::AnotherChipAtItsPort, Expect::NotIdentified},
    {"SharedIdsKilledBeforeTheFirstBlockNoSerial", Shape::Shared, CutBy::KilledBeforeFirstBlock, Serial::None,
     Then::ItsPort, Expect::NotIdentified},
    {"UpdateModeWithoutSettingsProgramEndedItsPort", Shape::SharedWithoutSettings, CutBy::ProgramEnd,
     Serial::BothModes, Then::ItsPort, Expect::Finished, 3},
    {"UpdateModeWithoutSettingsCableBootLoadersSerialItsPort", Shape::SharedWithoutSettings, CutBy::Cable,
     Serial::BootLoader, Then::ItsPort, Expect::Finished, 3},
    {"FirmwareWithdrawnForANewerOne", Shape::Withdrawn, CutBy::ProgramEnd, Serial::BothModes, Then::ItsPort,
     Expect::Finished, 4},
    {"FirmwareWithdrawnAndNothingForTheVersionItRan", Shape::NoneLeft, CutBy::ProgramEnd, Serial::BothModes,
     Then::ItsPort, Expect::NothingOffered},
    // Whichever copy of its firmware comes first, the headset is given none of another model's.
    {"ItsFirmwareDeliveredTwiceAnotherModelsCopyFirst", Shape::OthersCopyFirst, CutBy::ProgramEnd,
     Serial::BothModes, Then::ItsPort, Expect::NothingOffered},
    {"ItsFirmwareDeliveredTwiceAnotherModelsCopyLast", Shape::OthersCopyLast, CutBy::ProgramEnd,
     Serial::BothModes, Then::ItsPort, Expect::Finished, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, CutUpdateTest, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A chip at another port than the one where its update was cut short.

// The update mode of the Meridian (model 2) under ids of its own (0x0A12:0xFFFE, configuration 4).
void ServeTheMeridiansOwnUpdateMode(HeadsetWorld& world) {
    auto cores = Fixture("GetCoreConfigurationsDto");
    auto own = Record(cores, "GetCoreConfigurationsDtoResult", "CoreConfigurationId", 2);
    own["CoreConfigurationId"] = 4;
    own["ProductId"] = 0xFFFE;
    own["DeviceModelsIds"] = Json{2};
    own["FirmwaresIds"] = Json::array();
    cores["GetCoreConfigurationsDtoResult"].push_back(own);
    Serve(world, "GetCoreConfigurationsDto", cores);
    auto models = Fixture("GetDeviceModelsDto");
    Record(models, "GetDeviceModelsDtoResult", "DeviceModelId", 2)["CoreConfigurationsIds"].push_back(4);
    Serve(world, "GetDeviceModelsDto", models);
}

// A chip in its update mode showing `serial` (none: no serial number), with the update mode's ids of the
// Kestrel 52, or of the Meridian's own update mode.
HeadsetSpec ChipShowing(std::optional<std::string> serial, bool meridiansIds = false) {
    return InItsUpdateMode().Edit([serial, meridiansIds](sim::HeadsetConfig& config) {
        config.mode = sim::HeadsetMode::Dfu;
        config.serialNumber = serial.value_or("");
        if (meridiansIds) config.dfuProductId = 0xFFFE;
    });
}

// The record of an update cut short that a headset showing `shown` in its update mode (none: nothing) left
// at `location`, of the Kestrel 52 or of the Meridian.
UpdateUnderWay CutAt(const sim::SimulatedHeadset& any, std::string id, std::int64_t location,
                     std::optional<std::string> shown = std::nullopt, bool meridian = false) {
    auto update = RecordOfAnUpdateOf(any);
    update.Id = std::move(id);
    update.LocationId = location;
    update.SerialNumber = shown ? std::optional<std::string>("000000000077") : std::nullopt;
    update.UpdateModeSerialNumber = std::move(shown);
    if (meridian) {
        update.DeviceModelId = 2;
        update.DeviceModelName = "Meridian";
    }
    return update;
}

// Whatever the shapes of what waits and what comes, a record names a chip at another port only when nothing
// else may be its headset: what the chip shows there is what the record's headset showed where it was cut,
// its ids are those of the update mode of the record's model, no other update was cut at that port, no other
// record fits it alike, and no other chip may be the record's headset (a chip at the record's own port wins).
TEST(InterruptedUpdateTest, ARecordNamesAChipAtAnotherPortOnlyWhenNothingElseMayBeItsHeadset) {
    enum class Ids { Shared, OneModels, MeridiansOwn };
    struct Chip {
        std::optional<std::string> serial;
        bool meridiansIds = false;
        bool atItsPort = false;  // at the port of the first record
        bool later = false;      // plugged once the others are listed
    };
    struct Listed {
        const char* as;                // the name it is listed as; none: not listed
        const char* record = nullptr;  // the id of the record that names it
        bool elsewhere = false;
    };
    struct Case {
        const char* name;
        Ids ids;
        std::vector<std::pair<const char*, std::optional<std::string>>> records;  // id, what it showed
        bool meridiansRecord = false;       // the second record is the Meridian's
        bool recordAtTheChipsPort = false;  // the second record is at the first chip's port
        std::vector<Chip> chips;
        std::vector<Listed> expected;
        std::size_t detectFailed = 0;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"no serial number, ids shared by two models",
         Ids::Shared,
         {{"cut", none}},
         false,
         false,
         {{none}},
         {{world::kModelName, "cut", true}}},
        {"no serial number, ids of one model",
         Ids::OneModels,
         {{"cut", none}},
         false,
         false,
         {{none}},
         {{world::kModelName, "cut", true}}},
        {"a boot loader's serial number, as the record saw",
         Ids::Shared,
         {{"cut", "BC8670LOADER"}},
         false,
         false,
         {{"BC8670LOADER"}},
         {{world::kModelName, "cut", true}}},
        {"a serial number no record holds",
         Ids::Shared,
         {{"cut", none}},
         false,
         false,
         {{"000000000002"}},
         {{nullptr}},
         1},
        {"another boot loader's serial number",
         Ids::Shared,
         {{"cut", "BC8670LOADER"}},
         false,
         false,
         {{"OTHERLOADER"}},
         {{nullptr}},
         1},
        {"another model's chip with the ids of its own update mode",
         Ids::MeridiansOwn,
         {{"cut", none}},
         false,
         false,
         {{none, true}},
         {{"Meridian"}}},
        {"two records fit alike",
         Ids::Shared,
         {{"cut", none}, {"other", none}},
         true,
         false,
         {{none}},
         {{nullptr}},
         1},
        {"two records, one of whose model's update mode has the chip's ids",
         Ids::OneModels,
         {{"cut", none}, {"other", none}},
         true,
         false,
         {{none}},
         {{world::kModelName, "cut", true}}},
        {"another update was cut short at that port",
         Ids::Shared,
         {{"cut", none}, {"there", "000000000009"}},
         false,
         true,
         {{none}},
         {{nullptr}},
         1},
        {"its own port and another, at once: its own port wins",
         Ids::Shared,
         {{"cut", none}},
         false,
         false,
         {{none, false, true}, {none}},
         {{world::kModelName, "cut", false}, {nullptr}},
         1},
        {"another port first, then its own port: its own port wins",
         Ids::Shared,
         {{"cut", none}},
         false,
         false,
         {{none}, {none, false, true, true}},
         {{nullptr}, {world::kModelName, "cut", false}},
         1},
        {"another port first, then its own port, ids of one model",
         Ids::OneModels,
         {{"cut", none}},
         false,
         false,
         {{none}, {none, false, true, true}},
         {{world::kModelName}, {world::kModelName, "cut", false}}},
        {"two other ports, one after the other: neither",
         Ids::Shared,
         {{"cut", none}},
         false,
         false,
         {{none}, {none, false, false, true}},
         {{nullptr}, {nullptr}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        if (c.ids == Ids::Shared) world.ShareTheUpdateMode();
        if (c.ids == Ids::MeridiansOwn) ServeTheMeridiansOwnUpdateMode(world);
        // Those plugged once the others are listed come to the ports the world gives next.
        std::vector<std::shared_ptr<sim::SimulatedHeadset>> chips(c.chips.size());
        std::vector<std::int64_t> locations(c.chips.size());
        std::uint8_t next = 0;
        for (std::size_t i = 0; i < c.chips.size(); ++i) {
            if (c.chips[i].later) continue;
            chips[i] = world.Plug(ChipShowing(c.chips[i].serial, c.chips[i].meridiansIds));
            locations[i] = chips[i]->LocationId();
            ++next;
        }
        for (std::size_t i = 0; i < c.chips.size(); ++i) {
            if (!c.chips[i].later) continue;
            const std::uint8_t ports[] = {1, static_cast<std::uint8_t>(1 + next++)};
            locations[i] =
                platform::kernel::UsbLocationId(static_cast<std::uint8_t>(locations.front() >> 24), ports);
        }
        // The first record's port: that of the chip plugged there, or one no chip has.
        const auto at =
            std::find_if(c.chips.begin(), c.chips.end(), [](const Chip& chip) { return chip.atItsPort; });
        const std::int64_t nowhere = (locations.front() & 0xFF000000) | 0x00990000;
        const std::int64_t itsPort = at == c.chips.end() ? nowhere : locations[at - c.chips.begin()];
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            const auto& [id, shown] = c.records[i];
            std::int64_t location = i == 0 ? itsPort : nowhere + 0x10000;
            if (i == 1 && c.recordAtTheChipsPort) location = locations.front();
            auto update = CutAt(*chips.front(), id, location, shown, i == 1 && c.meridiansRecord);
            if (i == 1 && c.recordAtTheChipsPort) {
                update.SeenInUpdateMode = false;
                update.UpdateModeSerialNumber.reset();
            }
            ASSERT_TRUE(UpdatesUnderWay::Keep(update));
        }
        ASSERT_TRUE(world.ReadCatalogue());
        // Past the arrivals' window and the pass that handles them.
        world.RunFor(10s);
        ASSERT_TRUE(world.RunUntil([&] { return world.PassEnded(); }));
        for (std::size_t i = 0; i < c.chips.size(); ++i) {
            if (!c.chips[i].later) continue;
            chips[i] = world.Plug(ChipShowing(c.chips[i].serial, c.chips[i].meridiansIds));
            ASSERT_EQ(chips[i]->LocationId(), locations[i]);
        }
        world.RunFor(10s);
        ASSERT_TRUE(world.RunUntil([&] { return world.PassEnded(); }));
        for (std::size_t i = 0; i < c.chips.size(); ++i) {
            SCOPED_TRACE("chip " + std::to_string(i));
            const auto entry = world.DeviceOf(*chips[i]);
            const auto& expected = c.expected[i];
            if (!expected.as) {
                EXPECT_FALSE(entry) << "listed as " << entry->SimpDevice()->Name();
                continue;
            }
            ASSERT_TRUE(entry);
            const auto device = entry->SimpDevice();
            EXPECT_EQ(device->Name(), expected.as);
            const auto record = device->InterruptedUpdate();
            EXPECT_EQ(record ? std::optional<std::string>(record->Id) : std::nullopt,
                      expected.record ? std::optional<std::string>(expected.record) : std::nullopt);
            EXPECT_EQ(device->IsInterruptedElsewhere(), expected.elsewhere);
            if (expected.record) {
                EXPECT_TRUE(device->CurrentFirmware() && device->CurrentFirmware()->FirmwareId == 3)
                    << "offered its record's firmware";
            }
        }
        const auto banners = world.Banners();
        EXPECT_EQ(static_cast<std::size_t>(
                      std::count(banners.begin(), banners.end(), DetectFailedNotices().front())),
                  c.detectFailed)
            << ::testing::PrintToString(banners);
        EXPECT_EQ(UpdatesUnderWay::All().size(), c.records.size()) << "no record ends without its update";
    }
}

}  // namespace
