/*
 * Checks how firmware is chosen for a headset version, when an update takes two steps, which
 * downloaded images are kept, and what is remembered, announced and deleted afterwards. The first
 * tests build records by hand and call static functions of the checker with them, mostly from
 * tables of cases. The tests on the fixture read a catalogue first and then create a checker on
 * the same client, so they work on linked records. The hand-built records point at each other with
 * raw pointers, so the local objects in a test must outlive the calls that use them. The last test
 * runs on a fake clock and takes it out again at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "foundation/GlobalInfo.h"
#include "model/Adk.h"
#include "model/AdkVersionInterval.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/DeviceSettings.h"
#include "model/ExternalFlashFirmware.h"
#include "model/Firmware.h"
#include "model/FirmwareContent.h"
#include "tests/model/LogCapture.h"
#include "tests/support/FirmwareImages.h"
#include "tests/updates/CheckerTest.h"
#include "updates/FWChecker.h"

using namespace updatestest;

namespace {

// Each pair becomes one interval, in the order given; "x" as a bound stands for any version.
Firmware::Intervals Intervals(std::initializer_list<std::pair<const char*, const char*>> bounds) {
    std::vector<std::shared_ptr<VersionInterval>> list;
    for (const auto& [low, high] : bounds)
        list.push_back(VersionInterval::initWithMinInterval(std::string(low), std::string(high)));
    return list;
}

// Intervals, erase name and images are left unset, so a test adds just what its case is about. The
// name is derived from the id and serves to label traces.
std::shared_ptr<Firmware> MakeFirmware(std::int64_t id, const char* version, bool enabled = true) {
    auto firmware = std::make_shared<Firmware>();
    firmware->FirmwareId = id;
    firmware->Name = "firmware " + std::to_string(id);
    firmware->IsEnabled = enabled;
    firmware->VersionString = version;
    return firmware;
}

// An external-flash image: a payload and a 16-byte trailer that ends in the CRC of the payload.
std::vector<std::uint8_t> MakeEFImage(std::size_t size, bool breakCrc = false) {
    std::vector<std::uint8_t> image(size, 0x5A);
    std::uint32_t crc = testsupport::DfuCrc32(image.data(), image.size());
    // Flipping one bit of the stored CRC leaves size and payload as they were, so only the CRC
    // check can fail.
    if (breakCrc) crc ^= 1;
    // Twelve zero bytes and the four of the CRC make up the trailer: a payload of 300 bytes gives
    // an image of 316.
    image.insert(image.end(), 12, 0);
    // The CRC is written lowest byte first: 0x11223344 would become 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<std::uint8_t>(crc >> shift));
    return image;
}

// The records that identify a headset of a configuration: device settings and an ADK for the versions
// between `low` and `high` ("x" for any).
struct Identification {
    // The settings and the ADK get the same bounds, so a version is covered by both or by neither.
    // The interval points to the adk member of this same object, so a copy would still point into
    // the original.
    Identification(const char* low, const char* high) {
        settings.IsEnabled = true;
        settings.SetVersionIntervals(Intervals({{low, high}}));
        adk.IsEnabled = true;
        interval.SetInterval(VersionInterval::initWithMinInterval(std::string(low), std::string(high)));
        interval.ADKData = &adk;
    }
    // Hands out pointers to this object's members, replacing both lists of the configuration. The
    // object must live as long as the configuration is used.
    void Serve(CoreConfiguration& configuration) {
        configuration.DeviceSettingsData = std::vector<DeviceSettings*>{&settings};
        configuration.AdkVersionIntervals = std::vector<AdkVersionInterval*>{&interval};
    }
    DeviceSettings settings;
    Adk adk;
    AdkVersionInterval interval;
};

// Builds the expected text from the message table of the current language, so the tests do not
// repeat its wording.
std::string FormatBanner(MessageType type, std::initializer_list<std::string_view> arguments) {
    return Message::Format(Language::Instance().GetMessage(type).Main, arguments);
}

// Records that identify any version are served to both configurations, so only the intervals, the
// enabled flag and the order of the list decide here.
TEST(FWCheckerChoiceTest, TheHighestUsableFirmwareCoveringTheVersionIsChosen) {
    const auto low = MakeFirmware(1, "1.2");
    low->SetVersionIntervals(Intervals({{"1.0", "1.1"}}));
    const auto high = MakeFirmware(2, "1.3");
    high->SetVersionIntervals(Intervals({{"1.0", "1.2"}}));
    const auto twin = MakeFirmware(3, "1.3");
    twin->SetVersionIntervals(Intervals({{"1.0", "1.2"}}));
    // The highest version of all, covering 1.0 to 1.9: it would win wherever it applies if being
    // disabled did not matter.
    const auto disabled = MakeFirmware(4, "9.0", false);
    disabled->SetVersionIntervals(Intervals({{"1.0", "1.9"}}));
    const auto wide = MakeFirmware(5, "2.0");
    // Two separate intervals, the lower one second: 0.1 is found only if the search goes on past
    // the first.
    wide->SetVersionIntervals(Intervals({{"1.5", "1.9"}, {"0.1", "0.2"}}));
    Identification anyVersion("x", "x");
    CoreConfiguration runTime;
    runTime.Firmwares = std::vector<Firmware*>{low.get(), high.get(), twin.get(), disabled.get(), wide.get()};
    anyVersion.Serve(runTime);
    // The same headset in DFU mode has a configuration of its own with its own list.
    CoreConfiguration dfuMode;
    dfuMode.Firmwares = std::vector<Firmware*>{low.get()};
    anyVersion.Serve(dfuMode);

    struct Case {
        const CoreConfiguration* configuration;
        const char* version;
        bool allowDisabled;
        std::int64_t expected;  // 0: none
    };
    // For 1.6, firmware 5 (2.0) is chosen, but firmware 4 (9.0) once disabled ones are allowed.
    // 2.5 lies above every interval and an empty version matches none. In DFU mode 1.2 finds
    // nothing, as that list holds only firmware 1, which ends at 1.1.
    const std::vector<Case> cases = {
        {&runTime, "1.0", false, 2},  // 1.2 and 1.3 cover it: of the two 1.3s the first
        {&runTime, "1.2", false, 2}, {&runTime, "1.6", false, 5}, {&runTime, "0.1", false, 5},
        {&runTime, "1.6", true, 4},  {&runTime, "2.5", false, 0}, {&runTime, "", false, 0},
        {&dfuMode, "1.0", false, 1}, {&dfuMode, "1.2", false, 0}, {nullptr, "1.0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.configuration == &dfuMode ? " in DFU mode" : ""));
        const Firmware* chosen =
            FWChecker::ChooseFirmware(c.configuration, Version::initWithVersion(c.version), c.allowDisabled);
        // No record here has the id 0, so it can stand for no choice.
        EXPECT_EQ(chosen ? chosen->FirmwareId : 0, c.expected);
    }
}

// Installed, a version the catalogue cannot identify the headset with would leave it unusable: no such
// firmware is chosen. A headset in its update mode comes back in run-time mode, where its model's run-time
// configuration identifies it.
TEST(FWCheckerChoiceTest, AFirmwareTheCatalogueCouldNotIdentifyTheHeadsetWithIsPassedOver) {
    const auto low = MakeFirmware(1, "1.2");
    low->SetVersionIntervals(Intervals({{"1.0", "1.1"}}));
    const auto high = MakeFirmware(2, "1.3");
    high->SetVersionIntervals(Intervals({{"1.0", "1.2"}}));
    const std::vector<Firmware*> both{low.get(), high.get()};
    // Covers 1.2 but not 1.3. A headset at 1.1 could take either firmware, so with these records
    // the choice drops from 1.3 to 1.2.
    Identification upTo12("1.0", "1.2");
    Identification anyVersion("x", "x");

    CoreConfiguration runTime;
    // The ids and the mode appear in the logged reason as "0a12 - 1001 - USB_8670", so they have
    // to match the texts in the table.
    runTime.VendorId = 0x0A12;
    runTime.ProductId = 0x1001;
    runTime.SetMode(ModeType::USB_8670);
    runTime.Firmwares = both;
    DeviceModel model;
    // This is the way back from the update mode: its configuration names the model, and the model
    // lists the run-time configuration whose records count.
    model.CoreConfigurations = std::vector<CoreConfiguration*>{&runTime};
    CoreConfiguration updateMode;
    updateMode.SetMode(ModeType::DFU_8670);
    updateMode.Firmwares = both;
    updateMode.DeviceModels = std::vector<DeviceModel*>{&model};
    anyVersion.Serve(updateMode);  // an update mode's own records do not identify a returning headset
    // A model that lists no configurations, so nothing can show how the headset would be
    // identified after the update. Even 1.2 is then refused.
    DeviceModel alone;
    CoreConfiguration updateModeAlone;
    updateModeAlone.SetMode(ModeType::USB_DFU_8670);
    updateModeAlone.Firmwares = both;
    updateModeAlone.DeviceModels = std::vector<DeviceModel*>{&alone};

    struct Case {
        const char* what;
        // Run just before the choice, because the cases share one run-time configuration and each
        // sets the records it needs.
        std::function<void()> arrange;
        const CoreConfiguration* configuration;
        std::int64_t expected;   // 0: none
        const char* passedOver;  // the reason logged for 1.3, if any
    };
    const std::vector<Case> cases = {
        {"settings and ADK up to 1.2", [&] { upTo12.Serve(runTime); }, &runTime, 1,
         "no device settings of 0a12 - 1001 - USB_8670 cover it"},
        {"an ADK up to 1.2",
         [&] {
             // Everything is covered first and then only the ADK list is narrowed, so the device
             // settings pass and the ADK alone gives the reason.
             anyVersion.Serve(runTime);
             runTime.AdkVersionIntervals = std::vector<AdkVersionInterval*>{&upTo12.interval};
         },
         &runTime, 1, "no ADK of 0a12 - 1001 - USB_8670 covers it"},
        {"an ADK of any version", [&] { anyVersion.Serve(runTime); }, &runTime, 2, nullptr},
        {"update mode, run-time records up to 1.2", [&] { upTo12.Serve(runTime); }, &updateMode, 1,
         "no device settings of 0a12 - 1001 - USB_8670 cover it"},
        {"update mode, run-time records of any version", [&] { anyVersion.Serve(runTime); }, &updateMode, 2,
         nullptr},
        {"update mode of a model without a run-time configuration", [] {}, &updateModeAlone, 0,
         "no run-time configuration of its models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Created anew for each case, so that a reason logged for an earlier one cannot satisfy
        // this one.
        LogCapture log;
        const Firmware* chosen =
            FWChecker::ChooseFirmware(c.configuration, Version::initWithVersion("1.1"), false);
        EXPECT_EQ(chosen ? chosen->FirmwareId : 0, c.expected);
        // The negative check matters too: where both firmwares are covered, neither may be
        // reported as passed over.
        if (c.passedOver) {
            EXPECT_TRUE(log.Has(
                LogLevels::Info,
                std::string("FWChecker ChooseFirmware(): firmware 1.3 passed over: ") + c.passedOver));
        } else {
            for (const auto& text : log.Texts())
                EXPECT_EQ(text.find("passed over"), std::string::npos) << text;
        }
    }
}

// With a known version the intervals decide, and an erase image alone does not call for two steps.
// With an unknown version, a firmware that has an erase image takes two steps.
TEST(FWCheckerChoiceTest, TwoStepsFollowTheIntervalsOrTheEraseImage) {
    const auto withIntervals = MakeFirmware(1, "2.0");
    // Both bounds belong to an interval: 1.0 and 1.4 are inside, and 1.8 to 1.8 covers exactly
    // that version. 1.5 falls in the gap and gives one step, although an erase image is named.
    withIntervals->SetTwoStepIntervals(Intervals({{"1.0", "1.4"}, {"1.8", "1.8"}}));
    withIntervals->EraseName = "erase";
    const auto withErase = MakeFirmware(2, "2.0");
    withErase->EraseName = "erase";
    const auto plain = MakeFirmware(3, "2.0");
    // Its interval covers 1.0, yet the answer is no, because the firmware has no version of its
    // own.
    const auto noVersion = MakeFirmware(4, "");
    noVersion->SetTwoStepIntervals(Intervals({{"1.0", "1.4"}}));
    struct Case {
        const char* current;  // "" for a headset whose version is unknown
        std::shared_ptr<Firmware> firmware;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"1.0", withIntervals, true}, {"1.4", withIntervals, true},  {"1.2", withIntervals, true},
        {"1.8", withIntervals, true}, {"1.5", withIntervals, false}, {"", withIntervals, true},
        {"", withErase, true},        {"1.0", withErase, false},     {"", plain, false},
        {"1.0", noVersion, false},    {"", nullptr, false},          {"1.0", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " to " + (c.firmware ? *c.firmware->Name : "none"));
        // An unknown version is passed as a null pointer, not as a version made from an empty
        // text.
        const auto current = *c.current ? Version::initWithVersion(c.current) : nullptr;
        EXPECT_EQ(FWChecker::Is2StepDFUProcess(current, c.firmware), c.expected);
        // The optional last argument must not change the answer in any of these cases.
        EXPECT_EQ(FWChecker::Is2StepDFUProcess(current, c.firmware, false), c.expected);
    }
}

// Storing is all or nothing: if an image the firmware needs is missing or fails its CRC, even a
// valid DFU image is dropped and nothing is announced.
TEST(FWCheckerImagesTest, OnlyImagesThatPassTheirChecksAreKeptAndAnnounced) {
    const auto dfu = testsupport::MakeDfuImage(600, 0x0A12, 0x1001, 1);
    const auto badDfu = testsupport::MakeDfuImage(600, 0x0A12, 0x1001, 1, true);
    const auto erase = testsupport::MakeDfuImage(40, 0x0A12, 0x1001, 2);
    const auto badErase = testsupport::MakeDfuImage(40, 0x0A12, 0x1001, 2, true);
    const auto ef = MakeEFImage(300);
    const auto badEf = MakeEFImage(300, true);
    using Image = std::optional<std::vector<std::uint8_t>>;
    // Says which images the firmware record asks for besides the DFU image, independently of what
    // the download brings.
    enum Kind { Plain, WithErase, WithFlash, WithDisabledFlash };
    struct Case {
        const char* what;
        Kind kind;
        // False passes a null pointer, as opposed to content that arrived but holds no images.
        bool content;
        Image dfu, erase, ef;
        // The first three say which images are present afterwards; the last is the expected return
        // value.
        bool dfuKept, eraseKept, efKept, announced;
    };
    const std::vector<Case> cases = {
        {"no content", Plain, false, {}, {}, {}, false, false, false, false},
        {"no DFU image", Plain, true, {}, erase, {}, false, false, false, false},
        {"DFU valid", Plain, true, dfu, {}, {}, true, false, false, true},
        {"DFU CRC bad", Plain, true, badDfu, {}, {}, false, false, false, false},
        {"DFU and erase valid", WithErase, true, dfu, erase, {}, true, true, false, true},
        {"erase missing", WithErase, true, dfu, {}, {}, false, false, false, false},
        {"erase CRC bad", WithErase, true, dfu, badErase, {}, false, false, false, false},
        {"flash valid", WithFlash, true, dfu, {}, ef, true, false, true, true},
        {"flash missing", WithFlash, true, dfu, {}, {}, false, false, false, false},
        {"flash CRC bad", WithFlash, true, dfu, {}, badEf, false, false, false, false},
        {"a disabled flash part is not used",
         WithDisabledFlash,
         true,
         dfu,
         {},
         badEf,
         true,
         false,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto firmware = MakeFirmware(1, "2.0");
        // Images of an earlier download, replaced or dropped by this one.
        firmware->DFUFile.Set(Bytes{1, 2, 3});
        // Plain firmware names no erase image, so in "DFU valid" this old one has to be gone
        // although the download succeeded.
        firmware->EraseFile.Set(Bytes{4});
        ExternalFlashFirmware part;
        part.Name = "flash";
        // With the part disabled its broken image is neither checked nor kept, and the firmware is
        // still announced.
        part.IsEnabled = c.kind != WithDisabledFlash;
        if (c.kind == WithErase) firmware->EraseName = "erase";
        if (c.kind == WithFlash || c.kind == WithDisabledFlash)
            firmware->ExternalFlashFirmwareData = std::vector{&part};
        FirmwareContent content;
        // An image the case leaves out is never set, so it counts as missing and not as empty.
        if (c.dfu) content.Dfu.Set(*c.dfu);
        if (c.erase) content.Erase.Set(*c.erase);
        if (c.ef) content.EF.Set(*c.ef);

        EXPECT_EQ(FWChecker::StoreFirmwareContent(*firmware, c.content ? &content : nullptr), c.announced);
        EXPECT_EQ(firmware->DFUFile.IsPresent(), c.dfuKept);
        if (c.dfuKept) {
            // Comparing the bytes shows that the new image took the place of the old three bytes;
            // presence alone would not.
            EXPECT_EQ(*firmware->DFUFileBytes(), dfu);
        }
        EXPECT_EQ(firmware->EraseFile.IsPresent(), c.eraseKept);
        EXPECT_EQ(part.EFFile.IsPresent(), c.efKept);
        // Ties the two answers together: the record must count as installable exactly when storing
        // it returned true.
        EXPECT_EQ(Firmware::IsFirmwareNull(firmware), !c.announced) << "what is announced can be installed";
    }
}

// Adds a checker and a read catalogue to the shared fixture. The base is set up first, because the
// client used here comes from it, and the catalogue is read before the checker is created.
class FWCheckerTest : public CheckerTest {
  protected:
    void SetUp() override {
        CheckerTest::SetUp();
        ReadCatalogue();
        checker_ = FWChecker::Create(client_);
    }
    // The catalogue keeps ownership of the record. An unknown id gives null, so a caller that does
    // not test the result relies on the id being in the fixture catalogue.
    Firmware* FirmwareWithId(std::int64_t id) const {
        for (Firmware* firmware : client_->CurrentCatalogue()->Records<Firmware>())
            if (firmware->FirmwareId == id) return firmware;
        return nullptr;
    }

    std::shared_ptr<FWChecker> checker_;
};

// Versions are remembered for each pair of name and mode, and a banner is shown only when the
// remembered one rises.
TEST_F(FWCheckerTest, TheRememberedVersionRisesPerNameAndModeAndAnnouncesEachRise) {
    const auto detected = [](const char* version) {
        return FormatBanner(MessageType::NewFirmwareVersionDetectedIs, {"Meridian", version});
    };
    checker_->TryUpdateLastFirmwareVersions(Version::initWithVersion("1.2"), "Meridian", ModeType::USB_8670);
    checker_->TryUpdateLastFirmwareVersions(Version::initWithVersion("1.2"), "Meridian", ModeType::USB_8670);
    checker_->TryUpdateLastFirmwareVersions(Version::initWithVersion("1.1"), "Meridian", ModeType::USB_8670);
    EXPECT_EQ(Count(detected("1.2")), 1u)
        << "a first sighting, then nothing for the same or an older version";
    // 1.10 counts as newer than 1.2 because the parts are compared as numbers; compared as text it
    // would be older.
    checker_->TryUpdateLastFirmwareVersions(Version::initWithVersion("1.10"), "Meridian", ModeType::USB_8670);
    // Lower than the 1.10 just stored, but under another mode, so it is new there and gets its own
    // banner.
    checker_->TryUpdateLastFirmwareVersions(Version::initWithVersion("1.3"), "Meridian", ModeType::HID_8670);
    checker_->TryUpdateLastFirmwareVersions(nullptr, "Meridian", ModeType::DFU_8670);
    EXPECT_EQ(Count(detected("1.10")), 1u);
    EXPECT_EQ(Count(detected("1.3")), 1u) << "another mode is a first sighting";

    const auto stored = Info().LastFirmwareVersions();
    // The two entries are the modes USB_8670 and HID_8670; the call without a version left none
    // for DFU_8670.
    EXPECT_EQ(stored.at("Meridian").size(), 2u) << "no version, nothing stored";
    EXPECT_EQ(checker_->TryGetLastFirmwareVersion(std::string("Meridian"))->ToString(), "1.10")
        << "the highest over all modes, not the last stored";
    // A name never stored and no name at all both give an empty result instead of an error.
    EXPECT_FALSE(checker_->TryGetLastFirmwareVersion(std::string("Unknown")));
    EXPECT_FALSE(checker_->TryGetLastFirmwareVersion(std::nullopt));
}

TEST_F(FWCheckerTest, AModelConnectedBeforeHearsOfNewerFirmwareOncePerMode) {
    // The lookup runs at once and gives an empty pointer if model 1 is absent, which the assertion
    // below turns into a clear failure.
    const auto kestrel = [&] {
        for (const auto& model : client_->DeviceModels())
            if (model->DeviceModelId == 1) return model;
        return std::shared_ptr<DeviceModel>();
    }();
    ASSERT_TRUE(kestrel);
    const auto banner = FormatBanner(MessageType::NewFirmwareVersionDetectedIs, {"Kestrel 52", "2.0"});

    checker_->CheckUnattachedModel(*kestrel);
    EXPECT_EQ(Count(banner), 0u) << "never connected on this computer";

    // Being on the list of headsets used here is what makes the same call announce the firmware
    // now.
    Info().SetUserHeadsets(std::vector<std::string>{"Kestrel 52"});
    checker_->CheckUnattachedModel(*kestrel);
    EXPECT_EQ(Count(banner), 1u) << "2.0 is linked to one configuration (run-time mode)";
    checker_->CheckUnattachedModel(*kestrel);
    EXPECT_EQ(Count(banner), 1u) << "nothing newer than the remembered 2.0";
    // Checked after all three calls, so it also covers the one that showed the banner.
    EXPECT_TRUE(
        server_->PathsStartingWith(std::string(servicetest::kPrefix) + "GetFirmwareDfuEFContentDto").empty())
        << "nothing is downloaded for a headset that is not attached";
}

TEST_F(FWCheckerTest, DeletingImagesKeepsTheExternalFlashImage) {
    Firmware* withFlash = FirmwareWithId(2);
    // Makes sure there is a flash part before front() is called, which is undefined on an empty
    // list.
    ASSERT_TRUE(withFlash && withFlash->ExternalFlashFirmwareData &&
                !withFlash->ExternalFlashFirmwareData->empty());
    ExternalFlashFirmware* part = withFlash->ExternalFlashFirmwareData->front();
    // Fills the images by hand, without a download. It is called again before the second half,
    // since the deletion in the first leaves the DFU and erase images empty.
    const auto load = [&] {
        for (Firmware* firmware : {FirmwareWithId(1), FirmwareWithId(2), FirmwareWithId(3)}) {
            firmware->DFUFile.Set(Bytes{1});
            firmware->EraseFile.Set(Bytes{2});
        }
        part->EFFile.Set(Bytes{3});
    };

    load();
    // In the offline edition the call must leave the images alone, so the online edition is set
    // before the deletions that should work.
    Info().SetProductVersionType(ProductVersionTypes::Zyr_Updater_Mac_Offline);
    checker_->DeleteNewFW(std::string("Kestrel 52"));
    EXPECT_TRUE(withFlash->DFUFile.IsPresent()) << "only the online edition deletes";
    Info().SetProductVersionType(ProductVersionTypes::Zyr_Updater_Mac_Online);

    checker_->DeleteNewFW(std::string("Prototype"));  // its configuration lists no firmware
    EXPECT_TRUE(withFlash->DFUFile.IsPresent());
    checker_->DeleteNewFW(std::string("Kestrel 52"));
    // Deleting by model name empties all three of these firmwares, not just the one that would be
    // offered.
    for (std::int64_t id : {1, 2, 3}) {
        EXPECT_FALSE(FirmwareWithId(id)->DFUFile.IsPresent()) << id;
        EXPECT_FALSE(FirmwareWithId(id)->EraseFile.IsPresent()) << id;
    }
    // The external-flash image belongs to the part and not to the firmware record, and it outlives
    // the deletion.
    EXPECT_TRUE(part->EFFile.IsPresent());

    load();
    // Share turns the catalogue's raw pointer into the shared one the call takes. Only this
    // firmware loses its images; firmware 3 keeps the ones just loaded.
    checker_->DeleteNewFWSingle(client_->CurrentCatalogue()->Share(FirmwareWithId(1)));
    EXPECT_FALSE(FirmwareWithId(1)->DFUFile.IsPresent());
    EXPECT_TRUE(FirmwareWithId(3)->DFUFile.IsPresent());
}

TEST(FWCheckerScheduleTest, TheNextDateIsNowPlusTheInterval) {
    // The fake clock moves only when told to, so the dates can be compared exactly. 604800 seconds
    // are seven days.
    auto clock = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock);
    EXPECT_EQ(FWChecker::GetNextScheduledDate(604800), clock->WallNow() + std::chrono::seconds(604800));
    EXPECT_EQ(FWChecker::GetNextScheduledDate(0), clock->WallNow());
    // Whatever number comes in, the date is neither in the past nor beyond the longest interval.
    const auto longest = clock->WallNow() + std::chrono::seconds(GlobalInfo::kLongestInterval);
    // About 3,000 years, far past the longest interval, so the date is cut back to that limit.
    EXPECT_EQ(FWChecker::GetNextScheduledDate(100'000'000'000), longest);
    // Added to the present time unchecked, the largest number would overflow, so the interval has
    // to be limited before the sum is made.
    EXPECT_EQ(FWChecker::GetNextScheduledDate(std::numeric_limits<std::int64_t>::max()), longest);
    EXPECT_EQ(FWChecker::GetNextScheduledDate(-5), clock->WallNow());
    // Negative intervals count as zero, down to the smallest number there is.
    EXPECT_EQ(FWChecker::GetNextScheduledDate(std::numeric_limits<std::int64_t>::min()), clock->WallNow());
    // The clock is shared by the whole process, so the fake one must not stay in place for later
    // tests.
    platform::SetClock(nullptr);
}

}  // namespace
