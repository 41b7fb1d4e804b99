/*
 * Checks which core configuration GetCoreConfiguration picks from a model's list, given vendor,
 * product id, firmware version, wanted mode and two flags, and which log lines it leaves behind.
 * ModelWith builds the model and owns the configurations it points to. Choose reduces the answer
 * to its mode, while tests that must tell equal modes apart call the model directly and compare
 * addresses. The last test links a small catalogue from JSON and checks the sentence a model gives
 * when a configuration or a firmware names other models but not this one.
 */
#include <gtest/gtest.h>

#include <deque>

#include "model/Catalogue.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "tests/model/LogCapture.h"

namespace {

// 2578 in decimal, the form in which the argument lines of the log show it. Choose passes this
// vendor on each call, so a configuration built with another vendor is there to be passed over.
constexpr std::int64_t kVendor = 0x0a12;

// A model whose core configurations are plain objects owned by the fixture.
class ModelWith {
  public:
    // Each tuple is vendor, product and mode, in the order in which the model will list them. The
    // order matters when two candidates have equal modes, because the first is expected to win.
    ModelWith(std::initializer_list<std::tuple<std::int64_t, std::int64_t, ModeType>> configurations) {
        // The list is optional, so it is set even when no tuples follow: an empty list and an
        // absent one are logged differently.
        model.CoreConfigurations = std::vector<CoreConfiguration*>{};
        for (const auto& [vendor, product, mode] : configurations) {
            auto& configuration = storage.emplace_back();
            // The new element is already counted, so ids run from 1: the first tuple gets 1, the
            // second 2.
            configuration.CoreConfigurationId = static_cast<std::int64_t>(storage.size());
            configuration.VendorId = vendor;
            configuration.ProductId = product;
            configuration.SetMode(mode);
            model.CoreConfigurations->push_back(&configuration);
        }
    }
    // The mode of the chosen configuration, or nothing.
    std::optional<ModeType> Choose(std::int64_t productId, const char* version, ModeType mode,
                                   bool isTestEngineOpened, bool isHIDOpened) const {
        // A null text stands for no version at all and is passed on as a null pointer.
        auto fwVersion = version ? Version::initWithVersion(std::string(version)) : nullptr;
        const CoreConfiguration* chosen =
            model.GetCoreConfiguration(kVendor, productId, fwVersion, mode, isTestEngineOpened, isHIDOpened);
        if (chosen == nullptr) return std::nullopt;
        return chosen->Mode();
    }

    DeviceModel model;
    // A deque, because adding at its end leaves references to earlier elements valid. A growing
    // vector would move them and leave the model's pointers dangling. For the same reason a
    // ModelWith should not be copied: the copy's model would still point into the first one's
    // storage.
    std::deque<CoreConfiguration> storage;
};

using M = ModeType;

// One table row: the arguments of Choose and the mode expected back, where nullopt means that no
// configuration is chosen. Modes are plain enumerators here and are wrapped in ModeType when a raw
// value or a name is needed.
struct ChoiceCase {
    std::int64_t productId;
    const char* fwVersion;
    ModeType::Value mode;
    bool isTestEngineOpened;
    bool isHIDOpened;
    std::optional<ModeType::Value> chosen;
};

// With the test engine open, product id 0xFFFF takes the USB DFU configuration of the same variant
// as the wanted HID mode: prompt leads to prompt, custom commands to custom commands. Unknown
// leads to custom commands too. Plain HID_8670 finds nothing here, as neither variant serves as a
// fall-back.
TEST(DeviceModelChoice, DfuProductIdWithTheTestEngine) {
    ModelWith both(
        {{kVendor, 0xFFFF, M::USB_DFU_8670_Prompt}, {kVendor, 0xFFFF, M::USB_DFU_8670_Custom_Commands}});
    const ChoiceCase cases[] = {
        {0xFFFF, nullptr, M::Unknown, true, false, M::USB_DFU_8670_Custom_Commands},
        {0xFFFF, nullptr, M::HID_8670_Custom_Commands, true, false, M::USB_DFU_8670_Custom_Commands},
        {0xFFFF, nullptr, M::HID_8670_Prompt, true, false, M::USB_DFU_8670_Prompt},
        {0xFFFF, nullptr, M::HID_8670, true, false, std::nullopt},  // no plain USB_DFU_8670 candidate
    };
    for (const auto& c : cases) {
        auto chosen = both.Choose(c.productId, c.fwVersion, c.mode, c.isTestEngineOpened, c.isHIDOpened);
        // Both sides become optional raw values, so a missing choice equals an expected nullopt
        // and neither optional is read while empty.
        EXPECT_EQ(chosen ? std::optional(chosen->rawValue()) : std::nullopt,
                  c.chosen ? std::optional(ModeType(*c.chosen).rawValue()) : std::nullopt)
            << ModeType(c.mode).ToString();
    }
    // The wanted mode that found nothing above succeeds once a plain candidate is listed, even in
    // second place.
    ModelWith plain({{kVendor, 0xFFFF, M::USB_DFU_8670_Prompt}, {kVendor, 0xFFFF, M::USB_DFU_8670}});
    EXPECT_EQ(plain.Choose(0xFFFF, nullptr, M::HID_8670, true, false), M::USB_DFU_8670);
}

TEST(DeviceModelChoice, DfuProductIdWithoutTheTestEngineTakesClassicDfu) {
    ModelWith model({{kVendor, 0xFFFF, M::USB_DFU_8670},
                     {kVendor, 0xFFFF, M::DFU_8670},
                     {kVendor, 0xFFFF, M::USB_DFU_8670_Custom_Commands}});
    // The wanted mode has no say here: USB_DFU_8670_Custom_Commands has an exact match in the
    // list, yet DFU_8670 is still taken.
    for (auto mode : {M::Unknown, M::USB_DFU_8670_Custom_Commands, M::HID_8670_Prompt})
        EXPECT_EQ(model.Choose(0xFFFF, "1.0", mode, false, true), M::DFU_8670);
}

// An open test engine gives USB_8670. With it closed, version 2.1 gives custom commands even when
// HID_8670_Prompt is wanted and HID is closed. Without a version the wanted mode and isHIDOpened
// decide: wanted custom commands are kept while HID is open but turn into HID_8670_Prompt when it
// is closed.
TEST(DeviceModelChoice, OtherProductIds) {
    ModelWith model({{kVendor, 0x1234, M::USB_8670},
                     {kVendor, 0x1234, M::HID_8670},
                     {kVendor, 0x1234, M::HID_8670_Prompt},
                     {kVendor, 0x1234, M::HID_8670_Custom_Commands}});
    const ChoiceCase cases[] = {
        {0x1234, nullptr, M::Unknown, true, false, M::USB_8670},
        {0x1234, "2.1", M::HID_8670, false, true, M::HID_8670_Custom_Commands},  // a version decides
        {0x1234, "2.1", M::HID_8670_Prompt, false, false, M::HID_8670_Custom_Commands},
        {0x1234, nullptr, M::Unknown, false, true, M::HID_8670_Custom_Commands},
        {0x1234, "", M::Unknown, false, false, M::HID_8670_Prompt},
        {0x1234, nullptr, M::HID_8670, false, true, M::HID_8670},
        {0x1234, nullptr, M::HID_8670_Custom_Commands, false, false, M::HID_8670_Prompt},
        {0x1234, nullptr, M::HID_8670_Custom_Commands, false, true, M::HID_8670_Custom_Commands},
        {0x1234, nullptr, M::HID_8670_Prompt, false, true, M::HID_8670_Prompt},
    };
    for (const auto& c : cases) {
        auto chosen = model.Choose(c.productId, c.fwVersion, c.mode, c.isTestEngineOpened, c.isHIDOpened);
        // Ends the test at a missing choice, since the next statement reads through the optional.
        ASSERT_TRUE(chosen) << ModeType(c.mode).ToString();
        EXPECT_EQ(chosen->rawValue(), ModeType(*c.chosen).rawValue())
            << ModeType(c.mode).ToString() << " version " << (c.fwVersion ? c.fwVersion : "none") << " hid "
            << c.isHIDOpened;
    }
}

// Vendor and product must both match, which leaves the DFU_8670 record alone for 0x1234. It is
// taken although the open test engine led to USB_8670 in the table above. The other records miss
// by product and by vendor, and 0x4321 has no candidate.
TEST(DeviceModelChoice, OneCandidateIsTakenWhateverItsMode) {
    ModelWith model(
        {{kVendor, 0x1234, M::DFU_8670}, {kVendor, 0x9999, M::USB_8670}, {0x05ac, 0x1234, M::USB_8670}});
    EXPECT_EQ(model.Choose(0x1234, nullptr, M::Unknown, true, false), M::DFU_8670);
    EXPECT_FALSE(model.Choose(0x4321, nullptr, M::Unknown, true, false));
}

TEST(DeviceModelChoice, TheFirstOfTwoEqualModesWins) {
    ModelWith model({{kVendor, 0x1234, M::USB_8670}, {kVendor, 0x1234, M::USB_8670}});
    // Choose would report the same mode for either record, so the test calls the model itself and
    // compares addresses.
    const CoreConfiguration* chosen =
        model.model.GetCoreConfiguration(kVendor, 0x1234, nullptr, M::Unknown, true, false);
    EXPECT_EQ(chosen, &model.storage[0]);
}

TEST(DeviceModelChoice, ACandidateOutsideTheModesPassesNoTest) {
    ModelWith model({{kVendor, 0x1234, M::USB_8670}, {kVendor, 0x1234, M::USB_8670}});
    // Sets the raw integer directly, because 42 has no enumerator to pass to SetMode. The model
    // sees the change through its pointer.
    model.storage[0].ModeInt = 42;
    const CoreConfiguration* chosen =
        model.model.GetCoreConfiguration(kVendor, 0x1234, nullptr, M::Unknown, true, false);
    EXPECT_EQ(chosen, &model.storage[1]);
}

TEST(DeviceModelChoice, LogLinesOfEmptyAndAbsentLists) {
    LogCapture log;
    ModelWith empty({});
    EXPECT_FALSE(empty.Choose(0x1234, nullptr, M::Unknown, true, false));
    EXPECT_TRUE(
        log.Has(LogLevels::Debug, "DeviceModel GetCoreConfiguration(devModel): configurations count = 0"));
    EXPECT_FALSE(log.Has(
        LogLevels::Warn,
        "DeviceModel GetCoreConfiguration(devModel): devModel or devModel.CoreConfigurations is null"));
    // Without this the count line of the empty list would still be held, and the last check below
    // would fail.
    log.Clear();
    DeviceModel unlinked;
    EXPECT_EQ(unlinked.GetCoreConfiguration(kVendor, 0x1234, nullptr, M::Unknown, true, false), nullptr);
    // The static overload takes the model as a pointer and answers a null one like a model without
    // a list.
    EXPECT_EQ(DeviceModel::GetCoreConfiguration(nullptr, kVendor, 0x1234, nullptr, M::Unknown, true, false),
              nullptr);
    EXPECT_TRUE(log.Has(
        LogLevels::Warn,
        "DeviceModel GetCoreConfiguration(devModel): devModel or devModel.CoreConfigurations is null"));
    EXPECT_FALSE(
        log.Has(LogLevels::Debug, "DeviceModel GetCoreConfiguration(devModel): configurations count = 0"));
}

TEST(DeviceModelChoice, LogLinesOfAChoice) {
    ModelWith model({{kVendor, 0x1234, M::USB_8670}, {kVendor, 0x4321, M::USB_8670}});
    // Created after the model, so the comparison starts with the choice itself.
    LogCapture log;
    model.Choose(0x1234, nullptr, M::Unknown, true, false);
    // The whole log is compared, so an extra, missing or reordered line fails. Product 0x1234
    // appears as decimal 4660 among the arguments but in hex in the returned configuration. The
    // count is 1, not 2, because the record for 0x4321 has already been left out.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "DeviceModel GetCoreConfiguration(): Entering..",
                  "DeviceModel GetCoreConfiguration(): vendorId = 2578, productId = 4660, "
                  "isTestEngineOpened = true, isHIDOpened = false",
                  "DeviceModel GetCoreConfiguration(): Exiting.",
                  "DeviceModel GetCoreConfiguration(devModel): Entering..",
                  "DeviceModel GetCoreConfiguration(devModel): vendorId = 2578, productId = 4660, "
                  "isTestEngineOpened = true, isHIDOpened = false",
                  "DeviceModel GetCoreConfiguration(devModel): configurations count = 1",
                  "DeviceModel GetCoreConfiguration(devModel): return 0a12 - 1234 - USB_8670",
                  "DeviceModel GetCoreConfiguration(devModel): Exiting.",
              }));
}

// Configurations that name both models, the other alone, none (an empty, absent or unknown-only list),
// and firmware whose configurations do so: only a record that names model 2 and not model 1 disagrees
// for model 1, and none does for model 2.
TEST(DeviceModelRecords, OnlyARecordNamingOtherModelsAndNotThisOneDisagrees) {
    CatalogueLists lists;
    lists.deviceModelsDto = DeviceModel::ListFromJsonText(R"([{"DeviceModelId": 1}, {"DeviceModelId": 2}])");
    // Configuration 10 names both models, 11 names model 2 alone, 12 and 13 name none, and 14
    // names id 99, which no model above has.
    lists.coreConfigurationsDto = CoreConfiguration::ListFromJsonText(R"([
        {"CoreConfigurationId": 10, "DeviceModelsIds": [2, 1]}, {"CoreConfigurationId": 11, "DeviceModelsIds": [2]},
        {"CoreConfigurationId": 12, "DeviceModelsIds": []}, {"CoreConfigurationId": 13},
        {"CoreConfigurationId": 14, "DeviceModelsIds": [99]}])");
    // A firmware names models through its configurations. Firmware 3 reaches model 1 by way of 10
    // although 11 comes first, so one match is enough.
    lists.firmwaresDto = Firmware::ListFromJsonText(R"([
        {"FirmwareId": 1, "VersionString": "1.0", "CoreConfigurationsIds": [10]},
        {"FirmwareId": 2, "VersionString": "2.0", "CoreConfigurationsIds": [11]},
        {"FirmwareId": 3, "VersionString": "3.0", "CoreConfigurationsIds": [11, 10]},
        {"FirmwareId": 4, "VersionString": "4.0", "CoreConfigurationsIds": [12, 13, 14]},
        {"FirmwareId": 5, "VersionString": "5.0"}])");
    // The records are reached through the catalogue from here on, so it has to outlive the models
    // reference and whatever the two lambdas hand out.
    const auto catalogue = Catalogue::Link(std::move(lists));
    const auto& models = catalogue->Records<DeviceModel>();
    const auto configuration = [&](std::int64_t id) -> const CoreConfiguration& {
        for (const CoreConfiguration* each : catalogue->Records<CoreConfiguration>())
            if (each->CoreConfigurationId == id) return *each;
        // A mistyped id in the table ends the test here instead of comparing against some other
        // record.
        throw std::out_of_range("no configuration");
    };
    const auto firmware = [&](std::int64_t id) -> const Firmware* {
        // Firmware ids run from 1 without gaps in list order, so id 2 sits at index 1. A firmware
        // added to the JSON must keep that run.
        return id ? catalogue->Records<Firmware>()[static_cast<std::size_t>(id - 1)] : nullptr;
    };
    struct Case {
        std::int64_t configuration;
        std::int64_t firmware;  // 0: none
        // When both records disagree, the configuration's part comes first and a semicolon joins
        // the firmware's.
        const char* forModel1;
    };
    const Case cases[] = {
        {10, 0, ""},
        {10, 1, ""},
        {10, 3, ""},
        {10, 4, ""},
        {10, 5, ""},
        {12, 0, ""},
        {13, 4, ""},
        {14, 0, ""},
        {11, 0, "core configuration 11 names device model 2, not 1"},
        {10, 2, "firmware 2 (2.0) names device model 2, not 1"},
        {11, 2,
         "core configuration 11 names device model 2, not 1; firmware 2 (2.0) names device model 2, not 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.configuration) + ", " + std::to_string(c.firmware));
        EXPECT_EQ(models[0]->OtherModelsNamedBy(configuration(c.configuration), firmware(c.firmware)),
                  c.forModel1);
        // Configuration 11 and firmware 2, which disagree for model 1, name model 2 itself, so the
        // same rows give an empty text here.
        EXPECT_EQ(models[1]->OtherModelsNamedBy(configuration(c.configuration), firmware(c.firmware)), "");
    }
}

}  // namespace
