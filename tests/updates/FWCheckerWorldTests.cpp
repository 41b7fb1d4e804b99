#include <gtest/gtest.h>

#include <future>

#include "device/SimpleDevice.h"
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/Firmware.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/system/PrivilegedRunner.h"
#include "service/FWServerData.h"
#include "sim/SimulatedHeadset.h"
#include "tests/model/LogCapture.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"
#include "updates/CheckerDeviceHooks.h"
#include "updates/DriverChecker.h"
#include "updates/FWChecker.h"

using testsupport::HeadsetSpec;
using testsupport::HeadsetWorld;
using testsupport::WorldOptions;
namespace world = testsupport::world;

namespace {

// What "Instance_AnyFWVersionDetected" carried, as it was when it was posted.
struct Announcement {
    std::int64_t firmwareId = 0;
    bool imagesLoaded = false;
    std::vector<std::shared_ptr<ZyrDevice>> devices;
};

class Announcements {
  public:
    Announcements() {
        token_ = platform::NotificationCenter::Default().AddObserver(
            FWChecker::AnyFWVersionDetectedNotification, [this](const platform::Notification& notification) {
                const auto* entry = notification.Get<std::shared_ptr<FirmwareForDownload>>("firmware");
                ASSERT_TRUE(entry && *entry);
                std::lock_guard lock(mutex_);
                seen_.push_back({(*entry)->CurrentFirmware->FirmwareId,
                                 (*entry)->CurrentFirmware->DFUFile.IsPresent(),
                                 (*entry)->AppropriateDevices()});
            });
    }
    ~Announcements() { platform::NotificationCenter::Default().RemoveObserver(token_); }
    std::vector<Announcement> All() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The announcements made after a download, with the images in the record.
    std::vector<Announcement> Loaded() const {
        auto all = All();
        std::erase_if(all, [](const Announcement& announcement) { return !announcement.imagesLoaded; });
        return all;
    }

  private:
    platform::NotificationCenter::Token token_ = 0;
    mutable std::mutex mutex_;
    std::vector<Announcement> seen_;
};

std::string Formatted(MessageType type, std::initializer_list<std::string_view> arguments) {
    return Message::Format(Language::Instance().GetMessage(type).Main, arguments);
}

std::size_t Count(const std::vector<std::string>& banners, const std::string& text) {
    return static_cast<std::size_t>(std::count(banners.begin(), banners.end(), text));
}

std::string ContentPath(std::int64_t firmwareId) {
    return std::string(world::kServicePrefix) + "GetFirmwareDfuEFContentDto" + world::kDto + "/" +
           std::to_string(firmwareId);
}

std::shared_ptr<FWChecker> MakeChecker(HeadsetWorld& world) {
    return FWChecker::Create(world.Service().shared_from_this());
}

TEST(FWCheckerWorldTest, AnArrivingHeadsetIsOfferedItsFirmwareOnceTheImagesPassed) {
    HeadsetWorld world(0);
    Announcements announcements;
    auto checker = MakeChecker(world);
    world.Manager().SetFirmwareChecks(checker);
    world.ServeFirmware(3, HeadsetWorld::FirmwareImage(600, 3));
    world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.DeviceOf(*world.Headset(0));
    ASSERT_TRUE(entry);
    EXPECT_EQ(checker->GetFirmwareVersion(entry)->FirmwareId, 3)
        << "1.3 is the highest firmware covering 1.1";

    // The banner comes right after the announcement, on the download's thread.
    const auto available = Formatted(MessageType::NewFirmwareIsAvailableFor, {world::kModelName});
    ASSERT_TRUE(world.RunUntil([&] { return Count(world.Banners(), available) > 0; }));
    world.RunFor(std::chrono::seconds(1));
    const auto loaded = announcements.Loaded();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].firmwareId, 3);
    EXPECT_EQ(loaded[0].devices, std::vector{entry});
    EXPECT_EQ(Count(world.Banners(), available), 1u);
    EXPECT_EQ(Count(world.Banners(),
                    Formatted(MessageType::NewFirmwareVersionDetectedIs, {world::kModelName, "1.3"})),
              1u);
    const auto remembered = GlobalInfo::SharedInstance().LastFirmwareVersions();
    EXPECT_EQ(remembered.at(world::kModelName).at(ModeType::USB_8670)->ToString(), "1.3");
    EXPECT_EQ(world.Server().PathsStartingWith(ContentPath(3)).size(), 1u);
}

// A slow network is not a slow clock: a download whose answer takes its time on the network is waited for,
// never given up on the 60 s the world's clock could meanwhile have run.
TEST(FWCheckerWorldTest, ADownloadWhoseAnswerIsSlowOnTheNetworkIsWaitedFor) {
    HeadsetWorld world(0);
    auto checker = MakeChecker(world);
    world.Manager().SetFirmwareChecks(checker);
    testsupport::FixtureResponse slow{
        200, testsupport::FirmwareContentAnswer(HeadsetWorld::FirmwareImage(600, 3), {}, {})};
    // Long enough for an idle world's clock to run far past the time-out meanwhile.
    slow.delay = std::chrono::seconds(5);
    world.Server().Route(ContentPath(3), slow);
    world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.DeviceOf(*world.Headset(0));
    ASSERT_TRUE(world.RunUntil([&] {
        const auto firmware = checker->GetFirmwareVersion(entry);
        return firmware && firmware->DFUFile.IsPresent();
    }));
    EXPECT_EQ(Count(world.Banners(), Formatted(MessageType::FirmwareFileDownloadFail, {})), 0u);
}

// A headset of model 1 (Kestrel 52) is offered and given only its model's firmware. The service delivers
// configuration 1 or firmware 3 twice, one copy the model's own, the other another model's: configuration 1
// naming model 2 alone and its firmware 9.0, or firmware 3 a 9.0 of configuration 3 (models 2, 3 and 4).
// The copy delivered first is the record. Where it is the model's own, the headset is offered 1.3 and
// updated with it; where it is the other model's, or configuration 1 names model 2 alone in the one copy
// delivered, nothing is offered, the records that disagree are logged, and an update with the other
// model's firmware writes nothing.
TEST(FWCheckerWorldTest, AHeadsetIsOfferedAndGivenOnlyItsModelsFirmwareWhicheverCopyOfARecordComesFirst) {
    const std::string configurationsOf2 =
        HeadsetWorld::ChangedFixture("GetCoreConfigurationsDto", "\"DeviceModelsIds\": [\n    1,\n    2\n",
                                     "\"DeviceModelsIds\": [\n    2\n");
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> variants;  // operation, fixture
        const char* repeated;        // the link-up's line, if a record is delivered twice
        const char* disagreeing;     // the records logged as disagreeing; none: the model's own is offered
        std::int64_t otherFirmware;  // the other model's firmware
    };
    const std::vector<Case> cases = {
        {"configuration 1, the other model's copy first",
         {{"GetCoreConfigurationsDto", "GetCoreConfigurationsDto-Configuration1OthersFirst"},
          {"GetFirmwareBasedOnClientTypeDto", "GetFirmwareBasedOnClientTypeDto-WithFirmware9"}},
         "Catalogue Link(): CoreConfiguration 1 delivered 2 times, the first one is used",
         "core configuration 1 names device model 2, not 1",
         9},
        {"configuration 1, the other model's copy last",
         {{"GetCoreConfigurationsDto", "GetCoreConfigurationsDto-Configuration1OthersLast"},
          {"GetFirmwareBasedOnClientTypeDto", "GetFirmwareBasedOnClientTypeDto-WithFirmware9"}},
         "Catalogue Link(): CoreConfiguration 1 delivered 2 times, the first one is used",
         nullptr,
         9},
        {"firmware 3, the other model's copy first",
         {{"GetFirmwareBasedOnClientTypeDto", "GetFirmwareBasedOnClientTypeDto-Firmware3OthersFirst"}},
         "Catalogue Link(): Firmware 3 delivered 2 times, the first one is used",
         "firmware 3 (9.0) names device models 2, 3, 4, not 1",
         3},
        {"firmware 3, the other model's copy last",
         {{"GetFirmwareBasedOnClientTypeDto", "GetFirmwareBasedOnClientTypeDto-Firmware3OthersLast"}},
         "Catalogue Link(): Firmware 3 delivered 2 times, the first one is used",
         nullptr,
         0},
        {"configuration 1 delivered once, naming model 2 alone",
         {},
         nullptr,
         "core configuration 1 names device model 2, not 1",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        for (const auto& [operation, fixture] : c.variants)
            world.ServeVariant(operation, fixture);
        if (c.variants.empty())
            world.Server().Route(std::string(world::kServicePrefix) + "GetCoreConfigurationsDto",
                                 {200, configurationsOf2});
        LogCapture log;
        ASSERT_TRUE(world.ReadCatalogue());
        const auto linked = log.Texts();
        for (const std::string line :
             {"Catalogue Link(): CoreConfiguration 1 delivered 2 times, the first one is used",
              "Catalogue Link(): Firmware 3 delivered 2 times, the first one is used"})
            EXPECT_EQ(std::count(linked.begin(), linked.end(), line),
                      c.repeated && line == c.repeated ? 1 : 0)
                << line;
        auto checker = MakeChecker(world);
        world.Manager().SetFirmwareChecks(checker);
        const auto image3 = HeadsetWorld::FirmwareImage(3 * 1023, 3);
        const auto image9 = HeadsetWorld::FirmwareImage(3 * 1023, 9);
        world.ServeFirmware(3, image3);
        world.ServeFirmware(9, image9);
        const auto headset = world.Plug();
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.DeviceOf(*headset);
        const auto device = entry->SimpDevice();
        EXPECT_EQ(device->CurrentDeviceModel()->DeviceModelId, 1);
        const auto before = headset->Firmware();

        if (!c.disagreeing) {
            ASSERT_TRUE(world.RunUntil(
                [&] {
                    const auto firmware = device->CurrentFirmware();
                    return firmware && firmware->DFUFile.IsPresent() && world.PassEnded();
                },
                std::chrono::seconds(60)));
            EXPECT_EQ(device->CurrentFirmware()->Name, "K52 1.3");
            EXPECT_TRUE(world.Server().PathsStartingWith(ContentPath(9)).empty());
            testsupport::UpdateWatch watch(world, entry);
            watch.Session()->Start();
            EXPECT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();
            EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(image3));
            continue;
        }

        const auto told = [&] {
            const auto texts = log.Texts();
            return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
                return text.starts_with("FWChecker ChooseFirmware(): nothing is offered to Kestrel 52 at ") &&
                       text.ends_with(std::string(": ") + c.disagreeing);
            });
        };
        ASSERT_TRUE(world.RunUntil([&] { return told() && world.PassEnded(); }, std::chrono::seconds(60)));
        EXPECT_FALSE(device->CurrentFirmware());
        EXPECT_FALSE(checker->GetFirmwareVersion(entry));
        EXPECT_TRUE(world.Server().PathsStartingWith(ContentPath(3)).empty());
        EXPECT_TRUE(world.Server().PathsStartingWith(ContentPath(9)).empty());
        if (c.otherFirmware == 0) continue;

        // The other model's firmware given to the headset all the same: Update writes nothing.
        device->SetCurrentFirmware(
            world.LoadFirmware(c.otherFirmware, c.otherFirmware == 9 ? image9 : image3));
        testsupport::UpdateWatch watch(world, entry);
        watch.Session()->Start();
        EXPECT_EQ(watch.Run(), UpdateOutcome::NotStarted) << watch.Trail();
        EXPECT_EQ(headset->Firmware(), before);
        EXPECT_EQ(headset->ManifestedDownloads(), 0);
        EXPECT_TRUE(log.Has(LogLevels::Warn,
                            "SimpleDevice TakeUpdateImages(): firmware 9.0 is not written to "
                            "Kestrel 52: " +
                                std::string(c.disagreeing)));
    }
}

// Installed, a firmware whose version neither the ADK nor the device settings of the headset's
// configuration cover would leave a headset the catalogue cannot identify: it is passed over, and why is
// logged.
TEST(FWCheckerWorldTest, AFirmwareTheCatalogueCouldNotIdentifyTheHeadsetWithIsNotOffered) {
    struct Case {
        const char* operation;
        const char* fixture;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"GetAdkVersionIntervalsDto", "GetAdkVersionIntervalsDto-EndingAt12",
         "no ADK of 0a12 - 1001 - USB_8670 covers it"},
        {"GetDeviceSettingsDto", "GetDeviceSettingsDto-EndingAt12",
         "no device settings of 0a12 - 1001 - USB_8670 cover it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        world.ServeVariant(c.operation, c.fixture);
        ASSERT_TRUE(world.ReadCatalogue());
        world.Plug();
        ASSERT_TRUE(world.WaitListed(1));
        const auto entry = world.DeviceOf(*world.Headset(0));
        ASSERT_TRUE(entry);
        auto checker = MakeChecker(world);
        LogCapture log;
        const auto firmware = checker->GetFirmwareVersion(entry);
        ASSERT_TRUE(firmware);
        EXPECT_EQ(firmware->VersionString, "1.2") << "the highest firmware the catalogue covers";
        EXPECT_TRUE(log.Has(LogLevels::Info,
                            std::string("FWChecker ChooseFirmware(): firmware 1.3 passed over: ") + c.why));
    }
}

TEST(FWCheckerWorldTest, TwoHeadsetsOfOneModelShareOneDownload) {
    HeadsetWorld world(2);
    ASSERT_TRUE(world.WaitListed(2));
    Announcements announcements;
    auto checker = MakeChecker(world);
    world.ServeFirmware(3, HeadsetWorld::FirmwareImage(600, 3));
    // In the order of the device list, which is the order the headsets were listed in.
    const auto listed = world.Devices();
    ASSERT_EQ(listed.size(), 2u);
    const auto first = listed[0];
    const auto second = listed[1];

    checker->CompareVersions(nullptr, false);
    const auto waiting = checker->FirmwaresForDownload();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]->AppropriateDevices(), (std::vector{first, second}));
    const auto atOnce = announcements.All();
    ASSERT_FALSE(atOnce.empty());
    EXPECT_EQ(atOnce[0].devices, std::vector{second}) << "the second headset is announced at once, alone";

    const auto available = Formatted(MessageType::NewFirmwareIsAvailableFor, {world::kModelName});
    ASSERT_TRUE(world.RunUntil([&] { return Count(world.Banners(), available) > 0; }));
    world.RunFor(std::chrono::seconds(1));
    ASSERT_EQ(announcements.Loaded().size(), 1u);
    EXPECT_EQ(announcements.Loaded()[0].devices, (std::vector{first, second}));
    EXPECT_EQ(world.Server().PathsStartingWith(ContentPath(3)).size(), 1u) << "downloaded once";
    EXPECT_EQ(Count(world.Banners(), available), 1u) << "the model is named once";
}

// A file that fails its check fails its download: nothing of it is kept or announced, and the failure is
// told as that of a download that never came, where such a failure is told (the comparison for a headset
// just listed) and wherever the comparison told the firmware as new before its file came. A background
// comparison of a firmware told before stays quiet, as it does when its download stalls.
TEST(FWCheckerWorldTest, AFileThatFailsItsCheckIsNotAnnouncedAndItsFailureIsToldAfterAnyNewsOfIt) {
    struct Case {
        const char* what;
        bool isDisplayErrorIfFail;
        bool toldBefore;  // 1.3 was told as new for the model by an earlier run
        bool failureTold;
    };
    const Case cases[] = {
        {"for a headset just listed", true, false, true},
        {"for a headset just listed, the firmware told before", true, true, true},
        {"in the background, the firmware told as new", false, false, true},
        {"in the background, the firmware told before", false, true, false},
    };
    const auto toldNew = Formatted(MessageType::NewFirmwareVersionDetectedIs, {world::kModelName, "1.3"});
    const auto failed = Formatted(MessageType::FirmwareFileDownloadFail, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadsetWorld world(1);
        ASSERT_TRUE(world.WaitListed(1));
        if (c.toldBefore) {
            GlobalInfo::SharedInstance().ModifyLastFirmwareVersions(
                [](GlobalInfo::LastFirmwareVersionMap& versions) {
                    versions[world::kModelName][ModeType::USB_8670] =
                        Version::initWithVersion(std::string("1.3"));
                });
        }
        LogCapture log;
        Announcements announcements;
        auto checker = MakeChecker(world);
        auto broken = HeadsetWorld::FirmwareImage(600, 3);
        broken[100] ^= 0xFF;
        world.ServeFirmware(3, broken);

        checker->CompareVersions(world.DeviceOf(*world.Headset(0)), c.isDisplayErrorIfFail);
        ASSERT_TRUE(world.RunUntil([&] {
            return log.Has(LogLevels::Warn, "FWChecker DownloadDFUFile(): CRC is not valid for DFUFile") &&
                   world.PassEnded();
        }));
        EXPECT_TRUE(announcements.Loaded().empty());
        EXPECT_FALSE(checker->GetFirmwareVersion(world.DeviceOf(*world.Headset(0)))->DFUFile.IsPresent());
        const auto banners = world.Banners();
        EXPECT_EQ(Count(banners, Formatted(MessageType::NewFirmwareIsAvailableFor, {world::kModelName})), 0u);
        EXPECT_EQ(Count(banners, toldNew), c.toldBefore ? 0u : 1u);
        ASSERT_EQ(Count(banners, failed), c.failureTold ? 1u : 0u);
        if (c.failureTold && !c.toldBefore) {
            EXPECT_LT(std::find(banners.begin(), banners.end(), toldNew),
                      std::find(banners.begin(), banners.end(), failed))
                << "the news comes first";
        }
    }
}

TEST(FWCheckerWorldTest, AHeadsetRunningTheChosenVersionIsAnnouncedWithoutADownload) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    // Firmware 2.0 also covers 2.0 itself.
    world.Server().Route(
        std::string(world::kServicePrefix) + "GetFirmwareBasedOnClientTypeDto",
        {200, HeadsetWorld::ChangedFixture("GetFirmwareBasedOnClientTypeDto", "\\\"1.9\\\"", "\\\"2.0\\\"")});
    ASSERT_TRUE(world.ReadCatalogue());
    world.Plug(HeadsetSpec().Named("Kestrel 52 FW 2.0"));
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.DeviceOf(*world.Headset(0));
    Announcements announcements;
    auto checker = MakeChecker(world);

    checker->CompareVersions(entry, false);
    ASSERT_FALSE(announcements.All().empty());
    EXPECT_EQ(announcements.All()[0].firmwareId, 2);
    EXPECT_TRUE(checker->FirmwaresForDownload().empty());
    world.RunFor(std::chrono::seconds(1));
    EXPECT_TRUE(world.Server().PathsStartingWith(ContentPath(2)).empty());

    GlobalInfo::SharedInstance().SetMultipleOption(true);
    checker->CompareVersions(entry, false);
    EXPECT_EQ(checker->FirmwaresForDownload().size(), 1u) << "installing the same version again is enabled";
    ASSERT_TRUE(world.RunUntil([&] { return !world.Server().PathsStartingWith(ContentPath(2)).empty(); }));
    GlobalInfo::SharedInstance().SetMultipleOption(false);
}

// A headset left in its update mode by an update cut short is offered what that update was giving it: the
// checker downloads that firmware, not the one of the update mode's own configuration.
TEST(FWCheckerWorldTest, AHeadsetLeftInItsUpdateModeIsOfferedTheFirmwareItsUpdateWasGiving) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ShareTheUpdateMode();
    ASSERT_TRUE(world.ReadCatalogue());
    auto checker = MakeChecker(world);
    world.Manager().SetFirmwareChecks(checker);
    world.ServeFirmware(3, HeadsetWorld::FirmwareImage(600, 3));
    const auto headset = world.Plug(testsupport::InItsUpdateMode());
    ASSERT_TRUE(UpdatesUnderWay::Keep(testsupport::RecordOfAnUpdateOf(*headset)));

    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    ASSERT_TRUE(world.RunUntil(
        [&] {
            const auto firmware = device->CurrentFirmware();
            return firmware && firmware->DFUFile.IsPresent() && world.PassEnded();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(device->CurrentFirmware()->FirmwareId, 3);
    EXPECT_EQ(world.Server().PathsStartingWith(ContentPath(3)).size(), 1u);
    EXPECT_TRUE(world.Server().PathsStartingWith(ContentPath(1)).empty());
}

TEST(FWCheckerWorldTest, TheHourlyScheduleRunsOnTheClockAndSurvivesARestart) {
    HeadsetWorld world(1, WorldOptions().CatalogueLater());
    // The service client's own re-read stays out of the hours this test jumps over.
    world.Server().Route(
        std::string(world::kServicePrefix) + "GetApplicationSettingsDto",
        {200, HeadsetWorld::ChangedFixture("GetApplicationSettingsDto", "\"DatabaseCheckOption\": 900",
                                           "\"DatabaseCheckOption\": 1000000000")});
    ASSERT_TRUE(world.ReadCatalogue());
    ASSERT_TRUE(world.WaitListed(1));
    world.ServeFirmware(3, HeadsetWorld::FirmwareImage(600, 3));
    auto& info = GlobalInfo::SharedInstance();
    info.SetFirmwareUpdateCheckOption(7200);
    info.SetNextFirmwareCheckDate(std::nullopt);  // what the start-up stores: now
    LogCapture log;
    const auto jump = [&](int seconds) {
        world.Clock().Advance(std::chrono::seconds(seconds));
        platform::RunLoop::Main().RunPending();
    };
    const std::string compared = "FWChecker _CheckTimer_Elapsed(): Call CompareVersions()";
    auto checker = MakeChecker(world);
    const auto entry = world.DeviceOf(*world.Headset(0));

    jump(3599);
    EXPECT_FALSE(log.Has(compared)) << "the first test comes after an hour";
    jump(1);
    EXPECT_TRUE(log.Has(compared));
    const auto next = platform::WallNow() + std::chrono::seconds(7200);
    ASSERT_TRUE(info.NextFirmwareCheckDate());
    EXPECT_LT(std::chrono::abs(*info.NextFirmwareCheckDate() - next), std::chrono::milliseconds(2));
    ASSERT_TRUE(world.RunUntil([&] { return checker->GetFirmwareVersion(entry)->DFUFile.IsPresent(); }));

    // Another run of the program keeps the stored date.
    checker.reset();
    log.Clear();
    checker = MakeChecker(world);
    jump(3600);
    EXPECT_TRUE(log.Has("FWChecker _CheckTimer_Elapsed(): FirmwareUpdateCheckOption = 7200"));
    EXPECT_FALSE(log.Has(compared));
    jump(3600);
    EXPECT_TRUE(log.Has(compared));

    // 0: firmware is checked on request only.
    log.Clear();
    info.SetFirmwareUpdateCheckOption(0);
    info.SetNextFirmwareCheckDate(std::nullopt);
    jump(3600);
    EXPECT_TRUE(log.Has("FWChecker _CheckTimer_Elapsed(): FirmwareUpdateCheckOption = 0"));
    EXPECT_FALSE(log.Has(compared));
}

TEST(FWCheckerWorldTest, AModelUsedBeforeButNotAttachedHearsOfNewFirmwareWithoutADownload) {
    HeadsetWorld world(0);
    GlobalInfo::SharedInstance().SetUserHeadsets(std::vector<std::string>{world::kModelName});
    auto checker = MakeChecker(world);
    checker->CompareVersions(nullptr, false);
    checker->CompareVersions(nullptr, false);
    EXPECT_EQ(Count(world.Banners(),
                    Formatted(MessageType::NewFirmwareVersionDetectedIs, {world::kModelName, "2.0"})),
              1u);
    EXPECT_TRUE(checker->FirmwaresForDownload().empty());
    EXPECT_TRUE(world.Server()
                    .PathsStartingWith(std::string(world::kServicePrefix) + "GetFirmwareDfuEFContentDto")
                    .empty());
}

TEST(FWCheckerWorldTest, AHeadsetWithoutADriverToInstallIsTakenOffTheList) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.DeviceOf(*world.Headset(0));
    auto runner = std::make_shared<platform::system::FakePrivilegedRunner>();
    platform::system::SetPrivilegedRunner(runner);
    auto driverChecker = DriverChecker::Create(world.Service().shared_from_this());
    DriverReloadHooks hooks(driverChecker);

    // The fixture service serves no driver archive: the driver cannot be installed.
    auto install = std::async(std::launch::async,
                              [&] { hooks.InstallDrivers(entry->SimpDevice()->DeviceProperties(), entry); });
    // The forced removal reaches the main window, which takes the headset off the list.
    ASSERT_TRUE(world.RunUntil([&] { return world.Devices().empty(); }));
    install.get();
    const auto codes = world.MainWindow().Codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), ReturnCode::ForceDisconnect), codes.end());
    EXPECT_TRUE(runner->Calls().empty());
    platform::system::SetPrivilegedRunner(nullptr);
}

}  // namespace
