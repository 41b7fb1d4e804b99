// Whole firmware updates through the device core on the headset test world.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "device/Backup.h"
#include "device/DeviceEvent.h"
#include "device/DeviceManager.h"
#include "device/EventClass.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/DriverConnection.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/ForwardingTransport.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Outcome = UpdateOutcome;

// The steps' reports other than progress, as the notification's "state" and "event" ("1/2": the
// download completed).
std::vector<std::string> Milestones(const std::vector<DfuStatus>& statuses) {
    const auto number = [](DfuState state) {
        switch (state) {
            case DfuState::Reconfiguring:
                return "0";
            case DfuState::Downloading:
                return "1";
            case DfuState::Verifying:
                return "2";
            case DfuState::ReconfiguringExternalFlash:
                return "3";
            case DfuState::DownloadingExternalFlash:
                return "4";
            case DfuState::VerifyingExternalFlash:
                return "5";
            default:
                return "?";
        }
    };
    std::vector<std::string> milestones;
    for (const auto& status : statuses)
        if (status.Event != DfuEventType::Progress)
            milestones.push_back(std::string(number(status.State)) + "/" +
                                 std::to_string(status.Event.rawValue()));
    return milestones;
}

// A chip that takes a second image in the same session (the erase image, then the firmware).
HeadsetSpec TolerantChip() {
    return HeadsetSpec().Edit([](sim::HeadsetConfig& config) { config.manifestationTolerant = true; });
}

class WholeUpdateTest : public ::testing::TestWithParam<bool> {};

TEST_P(WholeUpdateTest, ReconfigureDownloadVerifyAndTheNewFirmwareRuns) {
    HeadsetWorld world(1, GetParam() ? WorldOptions().ThroughSocket() : WorldOptions());
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(20 * 1023 + 100, 7);
    const auto firmware = world.LoadFirmware(3, file);  // 1.3, one step
    ASSERT_TRUE(firmware);
    entry->SimpDevice()->SetCurrentFirmware(firmware);
    const std::string runTimePath = headset->EntryPath();

    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded);

    EXPECT_EQ(Milestones(watch.Statuses()),
              (std::vector<std::string>{"0/0", "0/2", "1/0", "1/2", "2/0", "2/2"}));
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset->EntryPath(), runTimePath);
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
    // The headset was identified again on its return: the new version, read from the headset.
    ASSERT_EQ(world.Devices().size(), 1u);
    EXPECT_EQ(world.Devices().front(), entry);
    const auto device = entry->SimpDevice();
    EXPECT_EQ(device->FWVersion()->ToString(), "1.3");
    EXPECT_EQ(device->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(device->Mode(), ModeType::USB_8670);
}

INSTANTIATE_TEST_SUITE_P(Transports, WholeUpdateTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "InProcess"; });

// Back from its image, the headset is the update's at once: the reading of all its keys that follows (slow
// on a busy machine, here a chip that answers each key after 1.5 s, longer than the update waits for the
// return) is not counted against the update's wait, and the right firmware is never told "did not come
// back". Once read, it shows what it runs.
TEST(UpdateTest, AHeadsetSlowToReadOnItsReturnHasComeBackAllTheSame) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(6 * 1023, 13);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));  // 1.3, one step

    UpdateWatch watch(world, entry);
    watch.OnReport([&](const UpdateReport& report) {
        if (report.kind != UpdateReport::Kind::StateChanged || report.state != GlobalState::Verifying) return;
        auto slow = sim::Latencies::Zero();
        slow.hciAnswer = 1500ms;  // some 30 keys: 45 s
        headset->SetLatencies(slow);
    });
    watch.Session()->Start();
    const Outcome outcome = watch.Run();
    // The reading ends before the world goes, whatever the update made of it: a key asked for waits on
    // the world's clock for its answer.
    headset->SetLatencies(sim::Latencies::Zero());
    world.RunFor(60s);
    ASSERT_TRUE(world.RunUntil([&] { return world.PassEnded(); }));
    ASSERT_EQ(outcome, Outcome::Succeeded) << watch.Trail();
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    ASSERT_EQ(world.Devices().size(), 1u);
    EXPECT_EQ(entry->SimpDevice()->FWVersion()->ToString(), "1.3");
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
}

// A chip that is not manifestation tolerant waits for a reset after the erase image: it leaves the bus
// and comes back twice (running, then in DFU mode again) before the firmware goes down, all within the
// download step.
TEST(UpdateTest, TwoStepsWriteTheEraseImageFirst) {
    for (const bool tolerant : {true, false}) {
        SCOPED_TRACE(tolerant ? "tolerant" : "not tolerant");
        HeadsetWorld world(0);
        const auto headset = world.Plug(HeadsetSpec().Edit(
            [tolerant](sim::HeadsetConfig& config) { config.manifestationTolerant = tolerant; }));
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.Devices().front();
        const auto file = HeadsetWorld::FirmwareImage(6 * 1023, 11);
        const auto erase = HeadsetWorld::FirmwareImage(3 * 1023 + 5, 12);
        entry->SimpDevice()->SetCurrentFirmware(
            world.LoadFirmware(1, file, erase));  // 1.2, with an erase image
        world.Checks().SetTwoStep(true);

        UpdateWatch watch(world, entry);
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();

        EXPECT_EQ(Milestones(watch.Statuses()),
                  (std::vector<std::string>{"0/0", "0/2", "1/0", "1/2", "2/0", "2/2"}));
        for (const auto& status : watch.Statuses()) {
            if (status.State == DfuState::Reconfiguring && status.Event == DfuEventType::Completed) {
                EXPECT_EQ(status.Percent, 60) << "the erase image takes the reconfigure bar from 60";
            }
        }
        // Both images went down, erase first; the firmware is the one that stays.
        std::vector<int> lengths;
        for (const auto& request : headset->Requests(sim::Operation::DfuDnload))
            lengths.push_back(request.setup.wLength);
        std::vector<int> expected{1023, 1023, 1023, 5, 0};
        expected.insert(expected.end(), {1023, 1023, 1023, 1023, 1023, 1023, 0});
        EXPECT_EQ(lengths, expected);
        EXPECT_EQ(headset->ManifestedDownloads(), 2);
        EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
        EXPECT_EQ(entry->SimpDevice()->FWVersion()->ToString(), "1.2");
        EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
        ASSERT_EQ(world.Devices().size(), 1u);
        EXPECT_EQ(world.Devices().front(), entry) << "the same entry all the way through";
    }
}

// On a busy bus the listener's settling of the port may go on while the chip comes and goes: its return in
// DFU mode between the two images is then announced late, once the download's last blocks or the verify step
// have begun (also after its return in run-time mode was announced on its own, which leaves the headset the
// path of that mode), or with the chip's departure for the verify step's reset, or with its return from it.
// An arrival heard before the verify step began is not the chip back from that step, and the verify step
// talks to the chip where it is; the update ends once the chip really is back, running the new firmware, and
// the same entry lists it with what it runs.
enum class Announced : std::uint8_t {
    AtTheLastBlocks,
    AsVerifyBegins,
    AsVerifyBeginsAfterTheRunTimeReturn,
    AsTheChipLeavesForTheReset,
    WithItsReturn
};

class LateReturnTest : public ::testing::TestWithParam<Announced> {};

TEST_P(LateReturnTest, TheReturnBetweenTheTwoImagesAnnouncedLateIsNotTheReturnFromTheVerifyStep) {
    const Announced moment = GetParam();
    HeadsetWorld world(0);
    const auto headset = world.Plug();  // not manifestation tolerant
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(6 * 1023, 21);
    entry->SimpDevice()->SetCurrentFirmware(
        world.LoadFirmware(1, file, HeadsetWorld::FirmwareImage(3 * 1023 + 5, 22)));  // 1.2, two steps
    world.Checks().SetTwoStep(true);

    UpdateWatch watch(world, entry);
    watch.OnReport([&](const UpdateReport& report) {
        // From the download on, the chip is away from the bus for a while at each reset.
        if (report.kind != UpdateReport::Kind::StateChanged || report.state != GlobalState::Downloading)
            return;
        auto latencies = sim::Latencies::Zero();
        latencies.reEnumeration = 2s;
        headset->SetLatencies(latencies);
    });
    const auto state = [&] { return entry->SimpDevice()->CurrentState(); };
    // What the listener heard at the port while it settles.
    const auto heard = [&](std::uint32_t type) {
        const auto record = DeviceManager_objc::FindDevicePropertiesByLocationId(
            static_cast<std::int32_t>(headset->LocationId()));
        const auto types = record ? record->ConnectTypes() : std::vector<std::uint32_t>{};
        return std::count(types.begin(), types.end(), type);
    };
    watch.Session()->Start();
    // The erase image went down: from here on the port settles until the moment of the case.
    ASSERT_TRUE(world.RunUntil([&] { return headset->ManifestedDownloads() == 1; })) << watch.Trail();
    world.HoldThePort(*headset);
    if (moment == Announced::AsVerifyBeginsAfterTheRunTimeReturn) {
        ASSERT_TRUE(world.RunUntil([&] { return heard(kConnectTypeUsbArrival) == 1; })) << watch.Trail();
        ASSERT_TRUE(world.AnnounceTheHeldPort(*headset));
        world.HoldThePort(*headset);
        ASSERT_TRUE(world.RunUntil([&] { return state() == GlobalState::Verifying; })) << watch.Trail();
        ASSERT_FALSE(entry->SimpDevice()->DeviceProperties()->HasDfuModeProductId())
            << "the headset shows the path of its run-time mode as the verify step begins";
    }
    ASSERT_TRUE(world.RunUntil([&] {
        switch (moment) {
            case Announced::AtTheLastBlocks:
                return state() == GlobalState::DownloadingVerifying;
            case Announced::AsVerifyBegins:
            case Announced::AsVerifyBeginsAfterTheRunTimeReturn:
                return state() == GlobalState::Verifying;
            // The listener heard the chip leave for the verify step's reset (its third departure since the
            // erase image), or come back from it (its third arrival).
            case Announced::AsTheChipLeavesForTheReset:
                return state() == GlobalState::Verifying && heard(kConnectTypeUsbRemoval) == 3;
            case Announced::WithItsReturn:
                return state() == GlobalState::Verifying && heard(kConnectTypeUsbArrival) == 3;
        }
        return false;
    })) << watch.Trail();
    ASSERT_TRUE(world.AnnounceTheHeldPort(*headset));
    const auto queued = world.Manager().Events().EventList();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front()->Type, RaiseEvent::Connect);
    EXPECT_EQ(queued.front()->Properties->ProductId(),
              moment == Announced::WithItsReturn ? world::kRunTimeProductId : world::kDfuProductId);

    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    EXPECT_EQ(headset->ManifestedDownloads(), 2);
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    ASSERT_EQ(world.Devices().size(), 1u);
    EXPECT_EQ(world.Devices().front(), entry);
    EXPECT_EQ(entry->SimpDevice()->FWVersion()->ToString(), "1.2");
    EXPECT_EQ(entry->SimpDevice()->Mode(), ModeType::USB_8670);
    EXPECT_EQ(state(), GlobalState::Idle);
}

INSTANTIATE_TEST_SUITE_P(Moments, LateReturnTest,
                         ::testing::Values(Announced::AtTheLastBlocks, Announced::AsVerifyBegins,
                                           Announced::AsVerifyBeginsAfterTheRunTimeReturn,
                                           Announced::AsTheChipLeavesForTheReset, Announced::WithItsReturn),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Announced::AtTheLastBlocks:
                                     return "AtTheLastBlocks";
                                 case Announced::AsVerifyBegins:
                                     return "AsVerifyBegins";
                                 case Announced::AsVerifyBeginsAfterTheRunTimeReturn:
                                     return "AsVerifyBeginsAfterTheRunTimeReturn";
                                 case Announced::AsTheChipLeavesForTheReset:
                                     return "AsTheChipLeavesForTheReset";
                                 case Announced::WithItsReturn:
                                     return "WithItsReturn";
                             }
                             return "";
                         });

// A DFU file whose suffix says "UFD" no more, its CRC made right again.
Bytes WithoutSignature(Bytes file) {
    file[file.size() - 16 + 8] = 'X';
    const std::uint32_t crc = DfuCrc32(file.data(), file.size() - 4);
    for (int i = 0; i < 4; ++i)
        file[file.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return file;
}

// The catalogue's ADK covers versions up to 1.2 only, and the headset is updated to 1.3 (as an earlier
// catalogue offered it). It comes back running 1.3, which the catalogue cannot identify it with: the update
// has done its work and says so. The headset stays listed with what it runs, and the ADK's rules for the
// version it ran before no longer apply to it.
TEST(UpdateTest, AHeadsetBackRunningAVersionTheCatalogueCannotIdentifyIsUpdated) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ServeVariant("GetAdkVersionIntervalsDto", "GetAdkVersionIntervalsDto-EndingAt12");
    ASSERT_TRUE(world.ReadCatalogue());
    const auto headset = world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(3 * 1023, 7);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));

    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(world.Devices(), std::vector{entry});
    const auto device = entry->SimpDevice();
    EXPECT_EQ(device->FWVersion()->ToString(), "1.3");
    EXPECT_EQ(device->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(device->DevicePath(), headset->EntryPath());
    EXPECT_FALSE(device->CurrentADK());
    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Undefined);
    const auto backup = watch.Session()->TakenBackup();
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->FWVersion()->ToString(), "1.3");
    const auto detectFailed = Language::Instance().GetMessage(MessageType::DetectFailed).MainPart;
    const auto banners = world.Banners();
    EXPECT_EQ(std::count(banners.begin(), banners.end(), detectFailed), 0);
}

TEST(UpdateTest, AnImageTheHeadsetWouldRefuseNeverSwitchesItIntoDfuMode) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto device = world.Devices().front()->SimpDevice();
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"a broken CRC", MakeDfuImage(2000, world::kVendorId, 0xFFFF, 1, true)},
        {"another maker's", MakeDfuImage(2000, 0x1234, 0xFFFF, 1)},
        {"another product's", MakeDfuImage(2000, world::kVendorId, 0x2222, 1)},
        {"no DFU suffix", WithoutSignature(MakeDfuImage(2000, world::kVendorId, 0xFFFF, 1))},
        {"shorter than a suffix", Bytes{1, 2, 3}},
    };
    headset->ClearRequests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->SetCurrentFirmware(world.LoadFirmware(3, c.file));
        EXPECT_EQ(device->StartReconfiguring(), DFUResult::NewFWBad);
    }
    // The run-time and the DFU-mode ids of the headset's model are both its own.
    for (const std::uint16_t product : {world::kRunTimeProductId, world::kDfuProductId}) {
        device->SetCurrentFirmware(world.LoadFirmware(3, MakeDfuImage(2000, world::kVendorId, product, 1)));
        UpdateWatch watch(world, world.Devices().front());
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), Outcome::Succeeded) << product;
    }
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDetach), 2u) << "only the two good images were sent";
}

TEST(UpdateTest, TheImagesOfARunningUpdateStayWhateverHappensToTheCatalogue) {
    struct Case {
        const char* name;
        std::function<void(HeadsetWorld&, SimpleDevice&)> meanwhile;
    };
    const Case cases[] = {
        {"a newer download replaced them",
         [](HeadsetWorld& world, SimpleDevice&) {
             world.LoadFirmware(3, HeadsetWorld::FirmwareImage(3000, 99));
         }},
        {"the clean-up dropped them",
         [](HeadsetWorld& world, SimpleDevice&) { world.CatalogueFirmware(3)->DFUFile.Clear(); }},
        {"another firmware was assigned",
         [](HeadsetWorld& world, SimpleDevice& device) {
             device.SetCurrentFirmware(world.LoadFirmware(1, HeadsetWorld::FirmwareImage(3000, 98),
                                                          HeadsetWorld::FirmwareImage(1000, 97)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(1);
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.Devices().front();
        const auto file = HeadsetWorld::FirmwareImage(5 * 1023, 21);
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
        UpdateWatch watch(world, entry);
        watch.OnReport([&](const UpdateReport& report) {
            if (report.kind == UpdateReport::Kind::StateChanged && report.state == GlobalState::Downloading)
                c.meanwhile(world, *entry->SimpDevice());
        });
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), Outcome::Succeeded);
        EXPECT_EQ(world.Headset(0)->Firmware(), HeadsetWorld::PayloadOf(file));
    }
}

TEST(UpdateTest, MissingFirmwareStartsNothing) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto device = world.Devices().front()->SimpDevice();
    std::vector<std::pair<const void*, std::string>> posted;
    const auto token = platform::NotificationCenter::Default().AddObserver(
        "UpgradeStatusNotification", [&](const platform::Notification& notification) {
            const auto status = DfuStatus::FromNotification(notification);
            posted.emplace_back(notification.object, status ? std::to_string(status->Percent) : "?");
        });
    headset->ClearRequests();

    EXPECT_EQ(device->StartReconfiguring(), DFUResult::NewFWNotFound) << "no firmware";
    device->SetCurrentFirmware(world.CatalogueFirmware(1));
    world.LoadFirmware(1, HeadsetWorld::FirmwareImage(2000, 1));
    EXPECT_EQ(device->StartReconfiguring(), DFUResult::NewFWNotFound) << "its erase image is missing";
    device->SetCurrentFirmware(nullptr);
    device->StartDownloading();
    world.RunFor(2s);
    platform::NotificationCenter::Default().RemoveObserver(token);
    ASSERT_EQ(posted.size(), 1u) << "the download's failure";
    EXPECT_EQ(posted[0].first, device.get()) << "posted for the headset it is about";
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDetach), 0u);
}

TEST(UpdateTest, TheDownloadsWaitForTheHeadsetsReturnAndNoLonger) {
    struct Case {
        const char* name;
        bool staysGone;
        bool externalFlash;
        std::chrono::seconds notBefore;
    };
    const Case cases[] = {
        {"still off the bus: the download fails after 9 waits of 1 s", true, false, 9s},
        {"still off the bus: the external flash fails after 9 waits of 3 s", true, true, 27s},
        {"never seen in DFU mode: the download starts after 16 s regardless", false, false, 16s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(1);
        ASSERT_TRUE(world.WaitListed(1));
        const auto headset = world.Headset(0);
        const auto device = world.Devices().front()->SimpDevice();
        device->SetCurrentFirmware(world.LoadFirmware(2, HeadsetWorld::FirmwareImage(2000), {},
                                                      ExternalFlashImage(Bytes(1000, 0x22))));
        device->SetIsDisconnectLastReceived(c.staysGone);
        headset->ClearRequests();

        struct Posted {
            const void* object;
            platform::TimePoint at;
            std::optional<DfuStatus> status;
        };
        // Shared with the observer: a step still at work may be posting as the observer is removed.
        struct Record {
            std::mutex mutex;
            std::vector<Posted> posted;
        };
        const auto record = std::make_shared<Record>();
        std::mutex& mutex = record->mutex;
        std::vector<Posted>& posted = record->posted;
        const auto token = platform::NotificationCenter::Default().AddObserver(
            "UpgradeStatusNotification", [record](const platform::Notification& notification) {
                std::lock_guard guard(record->mutex);
                record->posted.push_back(
                    {notification.object, platform::Now(), DfuStatus::FromNotification(notification)});
            });
        const auto started = world.Clock().Now();
        if (c.externalFlash) {
            device->StartDownloadingEF();
        } else {
            device->StartDownloading();
        }
        const bool told = world.RunUntil(
            [&] {
                std::lock_guard guard(mutex);
                return !posted.empty();
            },
            60s);
        world.RunFor(1s);
        platform::NotificationCenter::Default().RemoveObserver(token);
        ASSERT_TRUE(told);
        std::lock_guard guard(mutex);
        EXPECT_GE(posted.front().at - started, c.notBefore);
        ASSERT_TRUE(posted.front().status);
        if (c.staysGone) {
            // The step's own failure, as the download step's (also for the external flash).
            EXPECT_EQ(posted.front().object, device.get());
            EXPECT_EQ(posted.front().status->State, DfuState::Downloading);
            EXPECT_EQ(posted.front().status->Event, DfuEventType::Error);
            EXPECT_EQ(posted.size(), 1u);
            EXPECT_TRUE(headset->Requests().empty()) << "nothing was sent to the headset";
        } else {
            EXPECT_NE(posted.front().object, device.get()) << "the native step reports";
            EXPECT_EQ(posted.front().status->State, DfuState::Downloading);
        }
    }
}

TEST(UpdateTest, ADownloadWhoseUpdateWasGivenUpWhileItWaitedNeitherFlashesNorReports) {
    // The headset stayed away long enough for its update to be given up; what comes back on that
    // path belongs to the next update, not to the wait still running for the old one.
    struct Case {
        const char* name;
        bool comesBack;
    };
    const Case cases[] = {{"it comes back after the update was given up", true},
                          {"it stays away: the late failure is the old update's, not posted", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(1);
        ASSERT_TRUE(world.WaitListed(1));
        const auto headset = world.Headset(0);
        const auto device = world.Devices().front()->SimpDevice();
        device->SetCurrentFirmware(world.LoadFirmware(2, HeadsetWorld::FirmwareImage(2000)));
        device->SetDeviceState(GlobalState::Downloading);
        device->SetIsDisconnectLastReceived(true);
        headset->ClearRequests();
        std::atomic<int> posted = 0;
        const auto token = platform::NotificationCenter::Default().AddObserver(
            "UpgradeStatusNotification", [&](const platform::Notification&) { ++posted; });

        device->StartDownloading();
        world.RunFor(3s);
        device->GiveUpUpdate();  // what the expired disconnect timer does
        if (c.comesBack) device->SetIsDisconnectLastReceived(false);
        world.RunFor(40s);
        platform::NotificationCenter::Default().RemoveObserver(token);
        EXPECT_EQ(posted, 0);
        EXPECT_TRUE(headset->Requests().empty()) << "nothing was sent to the headset";
    }
}

TEST(UpdateTest, OneHeadsetIsIdentifiedWhileAnotherUpdatesWithoutTouchingIt) {
    HeadsetWorld world(2);
    ASSERT_TRUE(world.WaitListed(2));
    const auto updating = world.Headset(0);
    const auto other = world.Headset(1);
    const std::string otherPath = other->EntryPath();

    // The other headset's identification opens its own driver instance and no other.
    // Back within the listener's window: the same entry, a headset object made anew.
    const auto identifiedBefore = world.DeviceOf(*other)->SimpDevice();
    world.DriverCalls().ClearOpened();
    world.ReEnumerate(other);
    ASSERT_TRUE(world.RunUntil(
        [&] {
            const auto listed = world.DeviceOf(*other);
            return listed && listed->SimpDevice() != identifiedBefore && world.PassEnded();
        },
        30s));
    const auto opened = world.DriverCalls().Opened();
    ASSERT_FALSE(opened.empty());
    for (const auto& path : opened)
        EXPECT_EQ(path.rfind(otherPath + "/", 0), 0u) << path;

    // And the update of the first goes through while the other is identified again and again.
    const auto entry = world.DeviceOf(*updating);
    const auto file = HeadsetWorld::FirmwareImage(120 * 1023, 5);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
    // A chip that programs each block for 50 ms: the download lasts long enough for the other
    // headset's arrival to be handled during it.
    world.Fault(
        updating,
        {.kind = sim::FaultKind::Busy, .on = sim::Operation::DfuDnload, .times = -1, .pollTimeout = 50ms});
    UpdateWatch watch(world, entry);
    std::atomic<int> identifications = 0;
    // At the start of each step.
    watch.OnReport([&](const UpdateReport& report) {
        const bool stepStarts =
            report.kind == UpdateReport::Kind::StateChanged &&
            (report.state == GlobalState::Reconfiguring || report.state == GlobalState::Downloading ||
             report.state == GlobalState::Verifying);
        if (!stepStarts) return;
        world.ReEnumerate(other);
        ++identifications;
    });
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded);
    EXPECT_EQ(identifications, 3);
    EXPECT_EQ(updating->Firmware(), HeadsetWorld::PayloadOf(file));
}

// A custom-firmware package for the world's headsets as the custom-firmware window publishes it.
std::shared_ptr<const CustomFirmwareModel> Package(const Bytes& dfu, const Bytes& erase = {}) {
    auto package = std::make_shared<CustomFirmwareModel>();
    package->DeviceName = world::kModelName;
    package->DFUFile.Set(dfu);
    if (!erase.empty()) package->EraseFile.Set(erase);
    return package;
}

TEST(UpdateTest, ACustomPackageIsCheckedAsADownloadIsAndDecidesTheTwoSteps) {
    HeadsetWorld world(0);
    const auto headset = world.Plug(TolerantChip());
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto device = entry->SimpDevice();
    // A package is no excuse for an image the headset would refuse; no firmware of the service needed.
    CustomFirmwareModel::SetInstance(Package(MakeDfuImage(2000, world::kVendorId, 0xFFFF, 1, true)));
    EXPECT_EQ(device->StartReconfiguring(true), DFUResult::NewFWBad);
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDetach), 0u);

    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 41);
    const auto erase = HeadsetWorld::FirmwareImage(2 * 1023, 42);
    CustomFirmwareModel::SetInstance(Package(file, erase));
    world.Checks().SetTwoStep(false);  // the package's erase image decides, not the checker
    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded);
    EXPECT_EQ(headset->ManifestedDownloads(), 2) << "the erase image, then the firmware";
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(world.Checks().TwoStepQuestions(), 0);
    CustomFirmwareModel::SetInstance(nullptr);
}

TEST(UpdateTest, AResetOutsideAnUpdateIsTakenAsTheHeadsetsReturn) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto device = entry->SimpDevice();
    ASSERT_TRUE(device->ResetDevice());
    EXPECT_TRUE(DeviceManager_objc::IsForceConnect()) << "the return counts as an arrival";
    ASSERT_TRUE(world.RunUntil([&] { return entry->SimpDevice() != device && world.PassEnded(); }, 30s));
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect()) << "the listener took it";

    // No driver instance serves a path that is not the headset's: refused, and no return waited for.
    const auto record = entry->SimpDevice()->DeviceProperties();
    entry->SimpDevice()->SetDeviceProperties(std::make_shared<DevicePropertiesClass>(
        record->VendorId(), record->ProductId(), record->ProductName(), std::string("IOService:/nowhere"),
        record->Type(), nullptr, record->LocationId(), std::nullopt));
    EXPECT_FALSE(entry->SimpDevice()->ResetDevice());
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
}

// The driver host attaches its instance to a re-enumerated headset a moment after the listener hears of
// it. A return in the middle of an update moves the update to the new record all the same; outside an
// update a headset without its driver stays unidentified.
TEST(UpdateTest, AReturnTheDriverHasNotReachedYetMovesTheUpdateToItsNewRecord) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto device = entry->SimpDevice();
    const auto listed = device->DeviceProperties();
    const auto returned = [&](const std::string& path) {
        return std::make_shared<DevicePropertiesClass>(listed->VendorId(), std::int64_t{0xFFFF},
                                                       std::string("Zyr Headset DFU"), path, listed->Type(),
                                                       nullptr, listed->LocationId(), std::nullopt);
    };
    const auto back = [&](const std::shared_ptr<DevicePropertiesClass>& record) {
        world.Manager().Events().AddEvent(std::make_shared<DeviceEvent>(RaiseEvent::Connect, record));
        return world.RunUntil(
            [&] { return world.Manager().Events().EventList().empty() && world.PassEnded(); }, 30s);
    };

    device->SetDeviceState(GlobalState::Reconfiguring);
    const std::string dfuPath = "IOService:/UsbBus@1/Zyr Headset DFU@1200000";
    ASSERT_TRUE(back(returned(dfuPath)));
    EXPECT_EQ(entry->SimpDevice(), device) << "the update's own device goes on";
    EXPECT_EQ(device->DeviceProperties()->DevicePath(), dfuPath);
    EXPECT_EQ(device->CurrentState(), GlobalState::Reconfiguring);

    device->SetDeviceState(GlobalState::Idle);
    ASSERT_TRUE(back(returned("IOService:/UsbBus@1/Unserved@1200000")));
    EXPECT_EQ(entry->SimpDevice(), device) << "not identified without its driver";
    EXPECT_EQ(device->DeviceProperties()->DevicePath(), dfuPath);
}

// The driver host as a busy machine has it: the instance it attaches to a headset's enumeration at a
// path is not there yet while the test says so.
class LateInstanceTransport final : public ForwardingTransport {
  public:
    explicit LateInstanceTransport(std::shared_ptr<platform::kernel::UserClientTransport> inner)
        : ForwardingTransport(std::move(inner)) {}

    // Instances attached to the device at `entryPath` are missing from look-ups; none: all are there.
    void Hide(std::optional<std::string> entryPath) {
        std::lock_guard guard(mutex_);
        hidden_ = std::move(entryPath);
    }

    std::uint64_t CurrentHost() const override { return inner_->CurrentHost(); }
    platform::kernel::IOReturn GetMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override {
        const auto result = inner_->GetMatchingServices(className, services);
        std::optional<std::string> hidden;
        {
            std::lock_guard guard(mutex_);
            hidden = hidden_;
        }
        if (hidden)
            std::erase_if(*services, [&](const platform::kernel::ServiceObject& service) {
                const auto path = inner_->GetPath(service, "IOService");
                return path && path->rfind(*hidden + "/", 0) == 0;
            });
        return result;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> hidden_;
};

// The verify step resets the headset into its new firmware and ends some 16 s later. A headset back
// before that end, whose driver instance the host has not attached yet when the listener announces it,
// is the update's return all the same: the update ends updated, with the new firmware read from the
// headset, and a firmware with an external-flash part goes on to write it. The headset of that firmware
// shows its HID function only once it is back from the reset of the external flash, as a busy machine
// may show it late.
TEST(UpdateTest, AHeadsetBackFromTheVerifyResetBeforeItsDriverIsUpdatedAndGoesOnToItsExternalFlash) {
    struct Case {
        const char* name;
        bool externalFlash;
    };
    const Case cases[] = {{"firmware alone", false}, {"firmware and external flash", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(0);
        const auto late = std::make_shared<LateInstanceTransport>(DriverConnection::Transport());
        DriverConnection::SetTransport(late);
        const auto hidHidden = std::make_shared<std::atomic<bool>>(false);
        HeadsetSpec spec;
        if (c.externalFlash) {
            spec.WithHid().Edit([hidHidden](sim::HeadsetConfig& config) {
                config.product = world::kFriendlyName;
                config.editRunTimeLayout = [hidHidden](sim::DeviceLayout& layout) {
                    if (*hidHidden) sim::AudioInsteadOfHid(layout);
                };
            });
        }
        const auto headset = world.Plug(spec);
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.Devices().front();
        const std::string runTimePath = headset->EntryPath();
        const Bytes payload(2 * 1018 + 300, 0x3C);
        const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 29);
        const auto hid = world.HidFunction(*headset);
        if (hid) {
            hid->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Reconfigure});
            hid->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Finish});
        }
        entry->SimpDevice()->SetCurrentFirmware(
            c.externalFlash ? world.LoadFirmware(2, file, {}, ExternalFlashImage(payload))
                            : world.LoadFirmware(3, file));

        UpdateWatch watch(world, entry);
        std::atomic<bool> taken = false;
        watch.OnReport([&](const UpdateReport& report) {
            if (report.kind == UpdateReport::Kind::StateChanged && report.state == GlobalState::Verifying) {
                *hidHidden = c.externalFlash;
                late->Hide(runTimePath);
            }
            // The host attaches its instance once the update has the headset back, or (when the return
            // was lost) once the verify step has ended.
            const bool back = report.kind == UpdateReport::Kind::StateChanged &&
                              report.state == GlobalState::UpgradeCompleted;
            const bool verified = report.kind == UpdateReport::Kind::StepCompleted &&
                                  report.status.State == DfuState::Verifying;
            if ((back || verified) && !taken.exchange(true)) {
                late->Hide(std::nullopt);
                *hidHidden = false;
            }
        });
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
        EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
        EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
        const auto device = entry->SimpDevice();
        EXPECT_EQ(device->CurrentState(), GlobalState::Idle);
        if (hid) {
            EXPECT_EQ(hid->ExternalFlash(), payload);
        } else {
            // Read from the headset once its driver was there: its new version, not the one it had.
            ASSERT_TRUE(device->FWVersion());
            EXPECT_EQ(device->FWVersion()->ToString(), "1.3");
        }
    }
}

// A headset with its HID interface, over which its external flash is written, named by its product
// string so that it is listed as model 1 in its run-time mode. Firmware 2.0 carries the external-flash
// part: the chip restarts into its update mode at the reconfigure command, and into its new image at the
// finish.
class ExternalFlashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        headset_ = world_.Plug(HeadsetSpec().WithHid().Edit([hidGone = hidGone_](sim::HeadsetConfig& config) {
            config.product = world::kFriendlyName;
            config.editRunTimeLayout = [hidGone](sim::DeviceLayout& layout) {
                if (*hidGone) sim::AudioInsteadOfHid(layout);
            };
        }));
        hid_ = world_.HidFunction(*headset_);
        ASSERT_TRUE(world_.WaitListed(1));
        entry_ = world_.Devices().front();
        ASSERT_EQ(entry_->SimpDevice()->Mode(), ModeType::USB_8670);
        hid_->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Reconfigure});
        hid_->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Finish});
    }

    // From its next enumeration on, the headset comes back without its HID interface.
    const std::shared_ptr<std::atomic<bool>> hidGone_ = std::make_shared<std::atomic<bool>>(false);
    HeadsetWorld world_{0};
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<sim::HeadsetHidFunction> hid_;
    std::shared_ptr<ZyrDevice> entry_;
};

TEST_F(ExternalFlashTest, TheFirmwareThenTheImageAreWrittenThroughTheHeadsetsResets) {
    Bytes payload(3 * 1018 + 500);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto file = HeadsetWorld::FirmwareImage(6 * 1023, 7);
    entry_->SimpDevice()->SetCurrentFirmware(world_.LoadFirmware(2, file, {}, ExternalFlashImage(payload)));

    UpdateWatch watch(world_, entry_);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
    // The external-flash verify's completion may come after the headset is back with its new image, which
    // ends the update: it has nothing left to start.
    auto milestones = Milestones(watch.Statuses());
    std::erase(milestones, "5/2");
    EXPECT_EQ(milestones, (std::vector<std::string>{"0/0", "0/2", "1/0", "1/2", "2/0", "2/2", "3/0", "3/2",
                                                    "4/0", "4/2", "5/0"}));
    EXPECT_EQ(headset_->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(hid_->ExternalFlash(), payload);
    ASSERT_FALSE(hid_->Log().empty());
    EXPECT_EQ(hid_->Log().front().answer, sim::FlashAnswer::Reset)
        << "the headset restarted into its update mode";
    ASSERT_EQ(world_.Devices().size(), 1u);
    EXPECT_EQ(world_.Devices().front(), entry_) << "the same entry all the way through";
    EXPECT_EQ(entry_->SimpDevice()->CurrentState(), GlobalState::Idle);
}

// A custom-firmware package serves only the headset it names. Loaded for another model, it leaves the
// update to the service's firmware, its external flash included; for this one, its own image goes.
TEST_F(ExternalFlashTest, ThePackagesExternalFlashImageGoesOnlyToTheHeadsetItServes) {
    struct Case {
        const char* name;
        const char* deviceName;
        bool packagesImage;
    };
    const Case cases[] = {
        {"a package for another model", "Other Headset", false},
        {"a package for this headset", world::kModelName, true},
    };
    const Bytes servicePayload(2 * 1018 + 9, 0x4D);
    const Bytes packagePayload(1018 + 300, 0xE2);
    const auto serviceFile = HeadsetWorld::FirmwareImage(2 * 1023, 43);
    const auto packageFile = HeadsetWorld::FirmwareImage(3 * 1023, 44);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedCustomFirmware package(packageFile, c.deviceName);
        package.Package().EFFile.Set(ExternalFlashImage(packagePayload));
        const auto entry = world_.DeviceOf(*headset_);
        ASSERT_TRUE(entry);
        entry->SimpDevice()->SetCurrentFirmware(
            world_.LoadFirmware(2, serviceFile, {}, ExternalFlashImage(servicePayload)));

        UpdateWatch watch(world_, entry);
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), Outcome::Succeeded) << watch.Trail();
        EXPECT_EQ(headset_->Firmware(), HeadsetWorld::PayloadOf(c.packagesImage ? packageFile : serviceFile));
        EXPECT_EQ(hid_->ExternalFlash(), c.packagesImage ? packagePayload : servicePayload);
        hid_->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Reconfigure});
        hid_->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Finish});
    }
}

// The chip restarts at the reconfigure command or at the finish and its HID interface is back seconds
// later, as a slow chip or udev on a busy machine shows it: the step waits for it, up to 16 s. One whose
// HID interface does not come back (the headset is back on the bus without it) fails the step that waited.
// A chip that restarts before its acknowledgement was read loses it with the reset: its departure is
// the reset all the same.
struct SlowReturn {
    const char* name;
    GlobalState from;  // every reset from this state's step on is slow
    platform::Duration away;
    bool hidGone;
    UpdateOutcome outcome;
    sim::FlashAnswer reset = sim::FlashAnswer::Reset;  // how the chip resets at both commands
};

void PrintTo(const SlowReturn& c, std::ostream* out) { *out << c.name; }

class ExternalFlashReturnTest : public ExternalFlashTest, public ::testing::WithParamInterface<SlowReturn> {};

TEST_P(ExternalFlashReturnTest, TheStepWaitsForTheHeadsetsHidInterfaceAfterItsReset) {
    const auto& c = GetParam();
    hid_->ClearScripts();
    hid_->Script({.answer = c.reset, .on = sim::FlashReport::Reconfigure});
    hid_->Script({.answer = c.reset, .on = sim::FlashReport::Finish});
    const Bytes payload(2 * 1018 + 77, 0x5A);
    entry_->SimpDevice()->SetCurrentFirmware(
        world_.LoadFirmware(2, HeadsetWorld::FirmwareImage(3 * 1023, 11), {}, ExternalFlashImage(payload)));
    UpdateWatch watch(world_, entry_);
    std::atomic<platform::TimePoint> stepBegan{};
    watch.OnReport([&](const UpdateReport& report) {
        if (report.kind != UpdateReport::Kind::StateChanged || report.state != c.from) return;
        stepBegan = world_.Clock().Now();
        auto latencies = sim::Latencies::Zero();
        latencies.reEnumeration = c.away;
        headset_->SetLatencies(latencies);
        *hidGone_ = c.hidGone;
    });
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), c.outcome) << watch.Trail();
    ASSERT_NE(stepBegan.load(), platform::TimePoint{}) << "the update never reached the slow step";
    // The clock stops within a step of the end.
    const auto took = world_.Clock().Now() - stepBegan.load();
    if (c.outcome == Outcome::Succeeded) {
        EXPECT_GE(took, c.away) << "the headset's return was waited for";
        const auto log = hid_->Log();
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(), [&](const auto& each) { return each.answer == c.reset; }),
            2)
            << "the chip restarted at both commands";
        EXPECT_EQ(hid_->ExternalFlash(), payload);
        EXPECT_EQ(entry_->SimpDevice()->CurrentState(), GlobalState::Idle);
        return;
    }
    // Told as the failure of the step, once it had waited its 16 s (beside its own waits of 7.5 s).
    EXPECT_GE(took, 16s);
    EXPECT_LE(took, 30s);
    ASSERT_TRUE(watch.Ending());
    EXPECT_EQ(watch.Ending()->status.State, DfuState::ReconfiguringExternalFlash);
    EXPECT_EQ(watch.Ending()->status.Event, DfuEventType::Error);
    EXPECT_TRUE(hid_->ExternalFlash().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Resets, ExternalFlashReturnTest,
    ::testing::Values(SlowReturn{"ReconfigureBackAfter2500ms", GlobalState::ReconfiguringExternalFlash,
                                 2500ms, false, Outcome::Succeeded},
                      SlowReturn{"FinishBackAfter2500ms", GlobalState::VerifyingExternalFlash, 2500ms, false,
                                 Outcome::Succeeded},
                      SlowReturn{"ReconfigureBackWithoutItsHidInterface",
                                 GlobalState::ReconfiguringExternalFlash,
                                 {},
                                 true,
                                 Outcome::FailedHere},
                      SlowReturn{"AcknowledgementsDroppedBackAtOnce",
                                 GlobalState::ReconfiguringExternalFlash,
                                 {},
                                 false,
                                 Outcome::Succeeded,
                                 sim::FlashAnswer::ResetBeforeRead},
                      SlowReturn{"AcknowledgementsDroppedBackAfter2500ms",
                                 GlobalState::ReconfiguringExternalFlash, 2500ms, false, Outcome::Succeeded,
                                 sim::FlashAnswer::ResetBeforeRead}),
    [](const ::testing::TestParamInfo<SlowReturn>& info) { return std::string(info.param.name); });

TEST_F(ExternalFlashTest, AnImageThatFailsItsCrcIsNeverSent) {
    const Bytes payload(2000, 0x11);
    entry_->SimpDevice()->SetCurrentFirmware(
        world_.LoadFirmware(2, HeadsetWorld::FirmwareImage(2 * 1023), {}, ExternalFlashImage(payload, true)));
    UpdateWatch watch(world_, entry_);
    watch.Session()->Start();
    // Refused on a headset that stays on the bus: the update failed, and the headset stays listed.
    ASSERT_EQ(watch.Run(), Outcome::FailedHere);
    EXPECT_EQ(watch.Ending()->status.State, DfuState::DownloadingExternalFlash);
    EXPECT_EQ(world_.Devices(), std::vector<std::shared_ptr<ZyrDevice>>{entry_});
    for (const auto& received : hid_->Log())
        EXPECT_NE(received.report, sim::FlashReport::Data) << "no image byte went out";
    EXPECT_TRUE(hid_->ExternalFlash().empty());
}

}  // namespace
