// The update session's own decisions: the external-flash part and its partition record, the switch to
// verifying near the download's end, a given-up update, the windows kept off a running update's
// states, the statistics the service hears, and the end of an update: the resets of a headset back in
// its update mode, the wait for its return, the resets after the external flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "platform/notify/NotificationCenter.h"
#include "service/FWServerData.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint16_t>;

bool IsStateChange(const UpdateReport& report, GlobalState state) {
    return report.kind == UpdateReport::Kind::StateChanged && report.state == state;
}

TEST(UpdateSessionTest, TheExternalFlashPartFollowsThePartitionRecordTheHeadsetKeeps) {
    struct Case {
        const char* name;
        Words record;  // as the headset holds it once its new firmware runs
        // The partition the chip reports once the external flash is written; none: unchanged.
        std::optional<std::uint16_t> written;
        UpdateOutcome outcome;
        bool externalFlashWritten;
        Words recordAfter;
    };
    const Case cases[] = {
        {"no external flash: the update ends after its firmware",
         {0x00FF, 0, 0, 0x0004},
         std::nullopt,
         UpdateOutcome::Succeeded,
         false,
         {0x00FF, 0, 0, 0x0004}},
        {"the new image is loaded: its partition gets the chip's value",
         {0x0100, 0, 0, 0x0004},
         0x0005,
         UpdateOutcome::Succeeded,
         true,
         {0x0100, 0, 0, 0x0A05}},
        {"the old image still runs: the user is told",
         {0x0100, 0, 0, 0x0004},
         std::nullopt,
         UpdateOutcome::ExternalFlashFailed,
         true,
         {0x0100, 0, 0, 0x0004}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        // The firmware's external-flash part keeps its partition record in key 700; chip version 0x0A.
        world.Server().Route(
            std::string(world::kServicePrefix) + "GetExternalFlashFirmwareDto",
            {200, HeadsetWorld::ChangedFixture("GetExternalFlashFirmwareDto", "\"PSKeyEF\": 700",
                                               "\"PSKeyEF\": 700, \"IsPSKeyEFVersionConfigured\": "
                                               "true, \"EFChipVersion\": \"0x0A\"")});
        ASSERT_TRUE(world.ReadCatalogue());
        const auto headset = world.Plug(HeadsetSpec().WithHid().Edit(
            [](sim::HeadsetConfig& config) { config.product = world::kFriendlyName; }));
        ASSERT_TRUE(world.WaitListed(1));
        const auto hid = world.HidFunction(*headset);
        hid->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Reconfigure});
        hid->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Finish});
        const auto entry = world.Devices().front();
        const Bytes payload(2 * 1018 + 7, 0x3C);
        entry->SimpDevice()->SetCurrentFirmware(
            world.LoadFirmware(2, HeadsetWorld::FirmwareImage(2 * 1023), {}, ExternalFlashImage(payload)));
        GlobalInfo::SharedInstance().SetEFLastPartition(std::nullopt);

        UpdateWatch watch(world, entry);
        watch.OnReport([&](const UpdateReport& report) {
            // The new firmware brought its factory store; the record is what the chip keeps beside it.
            if (report.kind == UpdateReport::Kind::StepCompleted &&
                report.status.State == DfuState::Verifying)
                headset->SetPsKey(world::kPartitionRecordKey, c.record);
            if (c.written && IsStateChange(report, GlobalState::VerifyingExternalFlash)) {
                auto moved = c.record;
                moved[3] = *c.written;
                headset->SetPsKey(world::kPartitionRecordKey, moved);
            }
        });
        watch.Session()->Start();
        EXPECT_EQ(watch.Run(), c.outcome) << watch.Trail();
        EXPECT_EQ(hid->ExternalFlash(), c.externalFlashWritten ? payload : Bytes());
        EXPECT_EQ(headset->PsKey(world::kPartitionRecordKey), c.recordAfter);
        EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
    }
}

TEST(UpdateSessionTest, NearTheDownloadsEndTheHeadsetIsVerifyingWhateverStepItWasIn) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto device = entry->SimpDevice();
    UpdateWatch watch(world, entry);
    struct Case {
        GlobalState::Value before;
        int percent;
        GlobalState::Value after;
    };
    const Case cases[] = {
        {GlobalState::Downloading, 97, GlobalState::Downloading},
        {GlobalState::Downloading, 98, GlobalState::DownloadingVerifying},
        {GlobalState::DownloadingVerifying, 99, GlobalState::DownloadingVerifying},
        // A report that overtakes the reconfigure's completion: verifying all the same.
        {GlobalState::Reconfiguring, 98, GlobalState::DownloadingVerifying},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.percent) + "% in " + GlobalState(c.before).ToString());
        device->SetCurrentState(c.before);
        const auto reports = watch.Reports().size();
        platform::NotificationCenter::Default().Post("UpgradeStatusNotification",
                                                     {{"state", std::string("1")},
                                                      {"event", std::string("1")},
                                                      {"percent", std::to_string(c.percent)}});
        // Until the report's work has ended too: the next row's state, set while it still ran, would be the
        // one it read.
        ASSERT_TRUE(world.RunUntil([&] {
            const auto now = watch.Reports();
            return now.size() > reports && now[reports].kind == UpdateReport::Kind::Progress &&
                   (c.before == c.after || now.size() > reports + 1) && world.PassEnded();
        })) << "in "
            << device->CurrentState().ToString() << ", " << reports << " reports before" << watch.Trail();
        EXPECT_EQ(device->CurrentState(), c.after);
        EXPECT_EQ(watch.Reports().size(), reports + (c.before == c.after ? 1u : 2u))
            << "one state change at most";
    }
    // The update owns the headset's states while it runs: a window cannot move them.
    EXPECT_FALSE(world.Manager().SetDeviceState(entry, GlobalState::Idle));
    EXPECT_EQ(device->CurrentState(), GlobalState::DownloadingVerifying);
    watch.Session()->GiveUp();
    ASSERT_EQ(watch.Run(), UpdateOutcome::GivenUp);
    EXPECT_TRUE(world.Manager().SetDeviceState(entry, GlobalState::DeviceConfiguration));
}

TEST(UpdateSessionTest, AGivenUpUpdateStartsNoFurtherStep) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, HeadsetWorld::FirmwareImage(4 * 1023)));
    UpdateWatch watch(world, entry);
    // As the application does at its end: the reconfigure has just been asked for.
    watch.OnReport([&](const UpdateReport& report) {
        if (IsStateChange(report, GlobalState::Reconfiguring)) world.Manager().GiveUpUpdates();
    });
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), UpdateOutcome::GivenUp);
    world.RunFor(40s);
    EXPECT_TRUE(headset->Requests(sim::Operation::DfuDnload).empty()) << "no download after the reconfigure";
    const auto listed = world.DeviceOf(*headset);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->SimpDevice()->CurrentState(), GlobalState::Idle);
}

TEST(UpdateSessionTest, TheServiceHearsOfTheUpdateOnce) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, HeadsetWorld::FirmwareImage(4 * 1023)));
    // The user is known and the headset's id read before the update, as they are when a user starts one.
    ASSERT_TRUE(world.RunUntil(
        [&] { return world.Service().ActiveWork() == 0 && !entry->SimpDevice()->DeviceIdString().empty(); }));
    GlobalInfo::SharedInstance().SaveUserId(57);
    world.Server().ClearRequests();
    UpdateWatch watch(world, entry);
    watch.Session()->Start({.currentVersion = "1.1", .latestVersion = "1.3"});
    ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();
    const std::string prefix = world::kServicePrefix;
    // The uploads leave after the update's end; a second of either would follow within the next minute.
    ASSERT_TRUE(world.RunUntil([&] {
        return !world.Server().PathsStartingWith(prefix + "UpdateFirmwareDataDto").empty() &&
               !world.Server().PathsStartingWith(prefix + "UpdateDeviceDataDto").empty();
    })) << ::testing::PrintToString(world.Server().PathsStartingWith(prefix));
    world.RunFor(60s);
    ASSERT_TRUE(world.RunUntil([&] { return world.Service().ActiveWork() == 0; }));
    const auto firmware = world.Server().PathsStartingWith(prefix + "UpdateFirmwareDataDto");
    ASSERT_EQ(firmware.size(), 1u) << "the firmware written, when the download completed";
    // User 57, the headset, model 1, the version it ran and the one written.
    EXPECT_NE(firmware.front().find("/57/13398%2018%2091%202/1/1.1/1.3"), std::string::npos)
        << firmware.front();
    EXPECT_EQ(world.Server().PathsStartingWith(prefix + "UpdateDeviceDataDto").size(), 1u)
        << "the headset, once it runs the new firmware";
}

// The warm resets the headset was sent (BCCMD), from its record.
int WarmResets(const sim::SimulatedHeadset& headset) {
    const auto requests = HeadsetWorld::BccmdRequests(headset);
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
        return request.set && request.variable == sim::kVarWarmReset;
    }));
}

// A headset that keeps coming back in its update mode is reset three times, then its update ends as
// updated all the same.
TEST(UpdateSessionTest, AHeadsetBackInItsUpdateModeIsResetThreeTimesThenFinished) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    // The model's 0xFFFF configuration is its USB update mode, and this headset enumerates with that id
    // whenever it starts: every return lists it in that mode again.
    world.Server().Route(
        std::string(world::kServicePrefix) + "GetCoreConfigurationsDto",
        {200, HeadsetWorld::ChangedFixture("GetCoreConfigurationsDto", "\"ModeInt\": 2,",
                                           "\"ModeInt\": 5, \"AdkVersionIntervalsIds\": [1],")});
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug(HeadsetSpec().Edit([](sim::HeadsetConfig& config) {
        config.runTimeProductId = world::kDfuProductId;
        config.dfuProductId = 0xFFFE;
    }));
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    ASSERT_EQ(entry->SimpDevice()->Mode(), ModeType::USB_DFU_8670);

    // Back from its verify step.
    UpdateWatch watch(world, entry);
    entry->SimpDevice()->SetCurrentState(GlobalState::UpgradeCompleted);
    headset->ClearRequests();
    world.ReEnumerate(headset);
    ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();
    world.RunFor(30s);  // and none after the end
    EXPECT_EQ(WarmResets(*headset), 3);
    EXPECT_EQ(entry->SimpDevice()->Mode(), ModeType::USB_DFU_8670)
        << "it came back in its update mode each time";
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
}

// After the verify step the headset is read 29 times, a second apart while it is still verifying; one
// that never restarted and is still on the bus as listed by then did come back from nothing: its update
// failed, and it stays listed, read again as it is.
TEST(UpdateSessionTest, AHeadsetThatDidNotRestartIn29ReadsFailsItsUpdateAndStaysListed) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    UpdateWatch watch(world, entry);
    entry->SimpDevice()->SetCurrentState(GlobalState::Verifying);
    const auto start = platform::Now();
    watch.Session()->FinishUpgradeThread();
    // Time moves a second at a time, and only while the wait waits, so a slow machine adds no seconds.
    world.RunClockUntil(
        1s, [&] { return watch.Session()->HasEnded(); }, 60s);
    ASSERT_EQ(watch.Session()->Outcome(), UpdateOutcome::FailedHere) << watch.Trail();
    EXPECT_EQ(platform::Now() - start, 29s);
    // The session's end is told before its queues have put the headset back to rest.
    ASSERT_TRUE(world.ServeUntil([&] { return world.PassEnded(); }));
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
    world.RunFor(25s);  // past the device core's wait for a headset that left
    EXPECT_EQ(world.Devices(), std::vector<std::shared_ptr<ZyrDevice>>{entry});
}

// Back from writing its external flash, the headset is reset into its new image; a headset that
// refuses seven resets, three seconds apart, ends its update as failed.
TEST(UpdateSessionTest, SevenRefusedResetsAfterTheExternalFlashEndTheUpdate) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    UpdateWatch watch(world, entry);
    entry->SimpDevice()->SetCurrentState(GlobalState::VerifyingExternalFlash);
    world.ReEnumerate(headset);
    ASSERT_TRUE(
        world.RunUntil([&] { return entry->SimpDevice()->CurrentState() == GlobalState::UpgradeCompleted; }));
    // Gone before the reset that would start the new image.
    world.Unplug(headset);
    const auto start = platform::Now();
    // Three seconds at a time, and only while everything waits on the clock: the disconnect timer's
    // 20 s must not pass between two resets, as no real clock lets it.
    world.RunClockUntil(
        3s, [&] { return watch.Session()->HasEnded(); }, 60s);
    ASSERT_EQ(watch.Session()->Outcome(), UpdateOutcome::ResetsFailed) << watch.Trail();
    EXPECT_EQ(platform::Now() - start, 21s) << "seven resets, three seconds apart";
}

}  // namespace
