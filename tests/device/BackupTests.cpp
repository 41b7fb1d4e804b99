// PS-key backups made before an update, restored for a day, and only to the headset they came from.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "sim/SimulatedHeadset.h"
#include "tests/model/LogCapture.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// The user's settings differ from what a freshly flashed chip holds.
HeadsetSpec UsersHeadset() {
    return HeadsetSpec()
        .Key(world::kMultipointKey, {0x0000})
        .Key(world::kA2dpKey, {0x0001})
        .Key(world::kButtonKey, {0x0001})
        .Key(world::kVoicePromptsKey, {0x0000});
}

TEST(BackupTest, AnUpdateResetsTheStoreAndTheRestoreBringsTheSettingsBack) {
    HeadsetWorld world(0);
    const auto headset = world.Plug(UsersHeadset());
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 3);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
    const auto before = headset->PsKeys();

    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded);
    const auto backup = watch.Session()->TakenBackup();
    ASSERT_TRUE(backup);
    EXPECT_EQ(world.Manager().BackupList(), std::vector<std::shared_ptr<Backup>>{backup});
    EXPECT_EQ(backup->DeviceInternalName(), world::kModelFullName);
    EXPECT_EQ(backup->FWVersion()->ToString(), "1.3");
    EXPECT_EQ(backup->DeviceIdString(), "13398 18 91 2");
    ASSERT_TRUE(backup->BackupPSKeys());
    ASSERT_EQ(backup->BackupPSKeys()->size(), 4u);
    EXPECT_EQ((*backup->BackupPSKeys())[2].PSKey, world::kButtonKey);
    EXPECT_EQ((*backup->BackupPSKeys())[2].Value, Words{0x0001});

    // The new firmware brought its factory settings.
    const auto device = entry->SimpDevice();
    EXPECT_EQ(headset->PsKey(world::kButtonKey), Words{0x0002});
    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Yes);

    // The configuration window offers the backup of this headset at its new version, and restores it.
    ASSERT_EQ(world.Manager().RestorableBackup(*device), backup);
    headset->ClearRequests();
    EXPECT_TRUE(device->Restore(backup));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset),
              (Words{world::kMultipointKey, world::kA2dpKey, world::kButtonKey, world::kVoicePromptsKey}));
    auto expected = before;
    expected[264] = headset->PsKey(264).value();  // the friendly name carries the new version
    EXPECT_EQ(headset->PsKeys(), expected);
}

TEST(BackupTest, AnUpdateKeepsAnEarlierBackupForItsVersionAndNeverTouchesAnotherHeadsets) {
    HeadsetWorld world(2);
    ASSERT_TRUE(world.WaitListed(2));
    const auto entry = world.DeviceOf(*world.Headset(0));
    const auto device = entry->SimpDevice();
    const auto second = world.DeviceOf(*world.Headset(1))->SimpDevice();
    const auto target = Version::initWithVersion(std::string("1.3"));
    // Made before an earlier attempt at 1.3 (whose half-done flash may have reset the keys since), and the
    // other headset's, of the same model and version.
    const auto earlier = device->CreateBackup(target);
    const auto others = second->CreateBackup(target);
    ASSERT_TRUE(earlier && others);
    world.Manager().SetBackupList({others, earlier});

    const auto update = [&] {
        device->SetCurrentFirmware(world.LoadFirmware(3, HeadsetWorld::FirmwareImage(4 * 1023)));
        UpdateWatch watch(world, entry);
        watch.Session()->Start();
        EXPECT_EQ(watch.Run(), UpdateOutcome::Succeeded);
        return watch.Session()->TakenBackup();
    };
    EXPECT_EQ(update(), earlier) << "the earlier backup is this update's";
    EXPECT_EQ(world.Manager().BackupList(), (std::vector<std::shared_ptr<Backup>>{others, earlier}));

    // Without backups the headset's own of its model go; the other headset's stays.
    GlobalInfo::SharedInstance().SetBackupOption(UserYesNoChoice::No);
    EXPECT_EQ(update(), nullptr);
    EXPECT_EQ(world.Manager().BackupList(), std::vector<std::shared_ptr<Backup>>{others});
}

// A custom firmware's version is the headset's to tell once it runs it: the backup of such an update is
// marked with the version the headset comes back with, so it is offered and restored, for a day from when
// it was taken.
TEST(BackupTest, ACustomUpdatesBackupIsMarkedWithTheVersionTheHeadsetComesBackWith) {
    HeadsetWorld world(0);
    const auto headset = world.Plug(UsersHeadset());
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    // The world knows this image as firmware 3's: a headset that runs it reports 1.3.
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 9);
    world.LoadFirmware(3, file);
    const LoadedCustomFirmware package(file);
    GlobalInfo::SharedInstance().SetBackupOption(UserYesNoChoice::Yes);

    const auto taken = world.Clock().Now();
    UpdateWatch watch(world, entry);
    // As the main window starts it: "Custom" is all it knows of the version.
    watch.Session()->Start({.currentVersion = "1.1", .latestVersion = "Custom"});
    ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();
    ASSERT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    const auto backup = watch.Session()->TakenBackup();
    ASSERT_TRUE(backup);
    ASSERT_TRUE(backup->FWVersion());
    EXPECT_EQ(backup->FWVersion()->ToString(), "1.3");

    const auto device = entry->SimpDevice();
    ASSERT_EQ(world.Manager().RestorableBackup(*device), backup);
    headset->ClearRequests();
    EXPECT_TRUE(device->Restore(backup));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset),
              (Words{world::kMultipointKey, world::kA2dpKey, world::kButtonKey, world::kVoicePromptsKey}));
    EXPECT_EQ(headset->PsKey(world::kButtonKey), Words{0x0001});

    const auto day = std::chrono::seconds(Backup::kRestoreWindowSeconds);
    world.Clock().Advance(taken + day - 1s - world.Clock().Now());
    world.RunFor(500ms);
    EXPECT_EQ(world.Manager().RestorableBackup(*device), backup);
    world.RunFor(1s);
    EXPECT_FALSE(world.Manager().RestorableBackup(*device)) << "a day from when it was taken";
}

TEST(BackupTest, ADayLaterTheBackupIsNoLongerOffered) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    const auto backup = device->CreateBackup(device->FWVersion());
    ASSERT_TRUE(backup);
    world.Manager().AddBackup(backup);
    EXPECT_EQ(world.Manager().RestorableBackup(*device), backup);

    world.Clock().Advance(std::chrono::seconds(Backup::kRestoreWindowSeconds) - 1s);
    world.RunFor(500ms);
    EXPECT_TRUE(backup->IsRestoreAvailable());
    world.RunFor(1s);
    EXPECT_FALSE(backup->IsRestoreAvailable());
    EXPECT_FALSE(world.Manager().RestorableBackup(*device));
    EXPECT_EQ(backup->BackupPSKeys()->size(), 4u) << "the keys stay";
    EXPECT_EQ(world.Manager().BackupList().size(), 1u) << "and so does the backup";
}

TEST(BackupTest, ABackupGoesBackOnlyToItsOwnHeadset) {
    HeadsetWorld world(2);
    ASSERT_TRUE(world.WaitListed(2));
    const auto first = world.DeviceOf(*world.Headset(0))->SimpDevice();
    const auto second = world.DeviceOf(*world.Headset(1))->SimpDevice();
    const auto backup = first->CreateBackup(first->FWVersion());
    ASSERT_TRUE(backup);
    world.Manager().AddBackup(backup);

    EXPECT_FALSE(world.Manager().RestorableBackup(*second)) << "same model and version, another headset";
    world.Headset(1)->ClearRequests();
    EXPECT_FALSE(second->Restore(backup));
    EXPECT_TRUE(HeadsetWorld::PsKeysWritten(*world.Headset(1)).empty());
    EXPECT_EQ(world.Manager().RestorableBackup(*first), backup);
}

TEST(BackupTest, AKeyThatCouldNotBeReadIsNeverCleared) {
    HeadsetWorld world(0);
    const auto headset = world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    // Longer than any key the driver reads: its read fails.
    headset->SetPsKey(world::kA2dpKey, Words(300, 0x0001));
    const auto backup = device->CreateBackup(device->FWVersion());
    ASSERT_TRUE(backup);
    const auto& keys = *backup->BackupPSKeys();
    ASSERT_EQ(keys.size(), 4u) << "the backup goes on past a key it cannot read";
    EXPECT_FALSE(keys[1].Value);

    headset->SetPsKey(world::kA2dpKey, {0x0001});
    headset->ClearRequests();
    EXPECT_FALSE(device->Restore(backup)) << "not every setting is back";
    EXPECT_EQ(headset->PsKey(world::kA2dpKey), Words{0x0001}) << "what it held at backup time is unknown";
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset),
              (Words{world::kMultipointKey, world::kButtonKey, world::kVoicePromptsKey}));
}

// Keys the headset does not give at backup time do not hold the update up, and the log says the backup
// is incomplete. Restoring it writes the keys it has and is a failure, never a success.
TEST(BackupTest, AnIncompleteBackupIsToldAndItsRestoreWritesWhatItHasAndFails) {
    struct Case {
        const char* name;
        // Each key's read is three HCI commands: key 3's size, then its own size and words; a size
        // that does not come is asked for once more.
        sim::Fault fault;
        Words written;
        std::string unread;
        // The settings the missing keys hold, in the configuration window's order.
        std::vector<SimpleDevice::SettingInKeys::Kind> missing;
    };
    using Kind = SimpleDevice::SettingInKeys::Kind;
    const auto keys = [](std::initializer_list<std::uint16_t> numbers) {
        std::string text;
        for (const auto number : numbers)
            text += std::to_string(number) + "; ";
        return text;
    };
    const Case cases[] = {
        {"the second key's words stall",
         {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .skip = 5},
         {world::kMultipointKey, world::kButtonKey, world::kVoicePromptsKey},
         keys({world::kA2dpKey}),
         {Kind::A2DP}},
        {"every read times out",
         {.kind = sim::FaultKind::Timeout, .on = sim::Operation::HciCommand, .times = 16},
         {},
         keys({world::kMultipointKey, world::kA2dpKey, world::kButtonKey, world::kVoicePromptsKey}),
         {Kind::TalvoButton, Kind::DeviceOption, Kind::A2DP, Kind::Multipoint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(0);
        const auto headset = world.Plug(UsersHeadset());
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.Devices().front();
        entry->SimpDevice()->SetCurrentFirmware(
            world.LoadFirmware(3, HeadsetWorld::FirmwareImage(4 * 1023, 5)));
        const auto users = headset->PsKeys();

        LogCapture log;
        world.Fault(headset, c.fault);
        UpdateWatch watch(world, entry);
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();
        const auto backup = watch.Session()->TakenBackup();
        ASSERT_TRUE(backup);
        EXPECT_FALSE(backup->IsComplete());
        EXPECT_TRUE(
            log.Has(LogLevels::Warn,
                    "SimpleDevice CreateBackup(): backup is incomplete, PS keys not read: " + c.unread));
        EXPECT_FALSE(log.Has("SimpleDevice CreateBackup(): backup is successfully created"));
        // Told, before the headset is sent into its update mode.
        const auto reports = watch.Reports();
        const auto told = std::find_if(reports.begin(), reports.end(), [](const UpdateReport& report) {
            return report.kind == UpdateReport::Kind::BackupIncomplete;
        });
        const auto reconfiguring =
            std::find_if(reports.begin(), reports.end(), [](const UpdateReport& report) {
                return report.kind == UpdateReport::Kind::StateChanged &&
                       report.state == GlobalState::Reconfiguring;
            });
        ASSERT_NE(told, reports.end());
        EXPECT_LT(told, reconfiguring);
        std::vector<Kind> named;
        for (const auto& setting : entry->SimpDevice()->SettingsInPSKeys(backup->MissingPSKeys()))
            named.push_back(setting.kind);
        EXPECT_EQ(named, c.missing);
        const auto other = entry->SimpDevice()->SettingsInPSKeys({world::kPartitionRecordKey});
        ASSERT_EQ(other.size(), 1u) << "a key no rule uses stands as itself";
        EXPECT_EQ(other[0].kind, Kind::PSKey);
        EXPECT_EQ(other[0].psKey, world::kPartitionRecordKey);

        const auto device = entry->SimpDevice();
        ASSERT_EQ(world.Manager().RestorableBackup(*device), backup) << "still offered, for what it has";
        headset->ClearRequests();
        EXPECT_FALSE(device->Restore(backup));
        EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset), c.written);
        for (const auto key : c.written)
            EXPECT_EQ(headset->PsKey(key), users.at(key)) << key;
    }
}

TEST(BackupTest, ARestoreWithAFailedWriteIsAFailure) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto device = world.Devices().front()->SimpDevice();
    const auto backup = device->CreateBackup(device->FWVersion());
    ASSERT_TRUE(backup);
    // Each write is an HCI command and the key-3 read after it another: the second key's write fails.
    world.Fault(headset, {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .skip = 2});
    headset->ClearRequests();
    EXPECT_FALSE(device->Restore(backup));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset),
              (Words{world::kMultipointKey, world::kA2dpKey, world::kButtonKey, world::kVoicePromptsKey}))
        << "the keys after it are still written";
}

TEST(BackupTest, NoBackupOfAHeadsetWhoseKeysCannotBeReached) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    const auto backup = device->CreateBackup(device->FWVersion());
    device->SetMode(ModeType::HID_8670);
    EXPECT_FALSE(device->CreateBackup(device->FWVersion()));
    EXPECT_FALSE(device->Restore(backup));
}

}  // namespace
