/*
 * Pins the conventions the records share for reading and writing JSON. The typed suite runs the
 * same four tests over a list of record types, each with its own sample: a round trip, bad values,
 * text that is no object, and lists. The remaining tests take single records and fix the finer
 * rules for bytes, numbers, links, defaults and enumerations, and for the views that parse a
 * stored text on reading and write it back on setting. A recurring point is the difference between
 * an absent value, an empty one and an unreadable one.
 */
#include <gtest/gtest.h>

#include "tests/model/RecordSamples.h"

using nlohmann::json;

namespace {

// Has no state of its own and only carries the type. To take part, a record needs a default
// constructor, FromJsonText, ListFromJsonText, ToJsonText and ToJsonObject, a Sample for its type,
// and a place in RecordTypes below.
template <typename T>
class EveryRecord : public ::testing::Test {};

using RecordTypes =
    ::testing::Types<Adk, AdkVersionInterval, ApplicationSettings, ApplicationUpdate, ApplicationUpdateInfo,
                     AvailableUpdate, Configuration, ConfigurationsContainer, ConfigurationsSubContainer,
                     CoreConfiguration, DFUHelpDocumentChinese, DeviceModel, DeviceOption,
                     DeviceOptionChinese, DeviceOptionCustomData, DeviceSettings, DeviceSubOption, Driver,
                     ExternalFlashFirmware, Firmware, FirmwareContent, OS, TalvoButton, TalvoButtonChinese,
                     TalvoButtonCustomData, WordData, ZyrDeviceStatistics, ZyrFirmwareUpdateStatistics,
                     ZyrProductStatistics, ZyrUser>;
TYPED_TEST_SUITE(EveryRecord, RecordTypes);

// A value of another JSON type than `value`.
json WrongType(const json& value) {
    // The replacements "7" and "true" look convertible on purpose: a reader that turned text into
    // numbers or flags would accept them and fail the test. Objects and nulls reach the last line.
    if (value.is_number()) return "7";
    if (value.is_string()) return 7;
    if (value.is_boolean()) return "true";
    if (value.is_array()) return json::object({{"a", 1}});
    return json::array({1});
}

TYPED_TEST(EveryRecord, RoundTripsEveryStoredKeyAndWritesNothingElse) {
    // The comparison works in both directions, so a key the record writes but the sample lacks
    // fails as well as one that is lost. A field added to a record therefore has to be added to
    // its sample.
    const json sample = Sample<TypeParam>();
    auto record = TypeParam::FromJsonText(sample.dump());
    EXPECT_EQ(record->ToJsonObject(), sample);
    // And once more through the written text, pretty-printed as it is stored.
    EXPECT_EQ(TypeParam::FromJsonText(record->ToJsonText())->ToJsonObject(), sample);
}

TYPED_TEST(EveryRecord, WrongTypesNullsAndUnknownKeysKeepTheDefaults) {
    const json defaults = TypeParam().ToJsonObject();
    const json sample = Sample<TypeParam>();
    // Spoils one key at a time and leaves the others out, so any difference from the defaults is
    // due to that key. For VendorId, the text "7" must leave 0.
    for (const auto& [key, value] : sample.items()) {
        for (const json& replacement : {WrongType(value), json(nullptr)}) {
            // The JSON library reads a braced list of pairs that start with a string as an object,
            // so this is an object with three keys. The two unknown ones must be neither kept nor
            // written.
            json object = {{key, replacement}, {"NoSuchKey", 1}, {"nosuchkey", true}};
            EXPECT_EQ(TypeParam::FromJsonText(object.dump())->ToJsonObject(), defaults)
                << key << " = " << replacement.dump();
        }
    }
}

// Unreadable text gives a usable record with default values, not a null pointer or an exception,
// and so does no text at all. A caller cannot tell from the record that reading failed.
TYPED_TEST(EveryRecord, TextThatIsNoObjectGivesTheDefaults) {
    const json defaults = TypeParam().ToJsonObject();
    for (const char* text : {"", "[]", "[{}]", "5", "\"text\"", "{", "null"})
        EXPECT_EQ(TypeParam::FromJsonText(std::string(text))->ToJsonObject(), defaults) << text;
    EXPECT_EQ(TypeParam::FromJsonText(std::nullopt)->ToJsonObject(), defaults);
}

TYPED_TEST(EveryRecord, ListsFromTextKeepOrderOrGiveNothing) {
    const json sample = Sample<TypeParam>();
    // The empty object is a valid element and becomes a record of defaults, so two records are
    // expected, in the order of the text.
    auto list = TypeParam::ListFromJsonText(json::array({sample, json::object()}).dump());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->ToJsonObject(), sample);
    EXPECT_EQ(list[1]->ToJsonObject(), TypeParam().ToJsonObject());
    // One element that is no object voids the whole list: [{}, 2] gives no records, not one. A
    // partly read list is never returned.
    for (const char* text : {"", "{}", "[1]", "[{}, 2]", "[{}, null]", "not json", "[[{}]]"})
        EXPECT_TRUE(TypeParam::ListFromJsonText(std::string(text)).empty()) << text;
    EXPECT_TRUE(TypeParam::ListFromJsonText(std::nullopt).empty());
}

// Fixes the exact text between records, a comma, a space and a line break, and the empty line
// inside the brackets of an empty list. Lists of records stored in text fields are compared with
// this same form further down.
TEST(RecordListText, JointsForNoneOneAndTwoRecords) {
    auto a = DeviceSubOption::initWithName("A", std::nullopt, false);
    auto b = DeviceSubOption::initWithName("B", "Sure?", true);
    using platform::record::ListToJsonText;
    EXPECT_EQ(ListToJsonText(std::vector<std::shared_ptr<DeviceSubOption>>{}), "[\n\n]");
    EXPECT_EQ(ListToJsonText(std::vector{a}), "[\n" + a->ToJsonText() + "\n]");
    EXPECT_EQ(ListToJsonText(std::vector{a, b}), "[\n" + a->ToJsonText() + ", \n" + b->ToJsonText() + "\n]");
    // The flag is handed on to the records; the brackets and joints keep their line breaks.
    EXPECT_EQ(ListToJsonText(std::vector{a, b}, false),
              "[\n" + a->ToJsonText(false) + ", \n" + b->ToJsonText(false) + "\n]");
}

// Bytes travel as an array of whole numbers from 0 to 255. A single element outside that rule
// refuses the whole field, so [1, "2"] leaves no image at all and not one byte. Cutting values
// down instead would turn 256 into 0 and -1 into 255 and damage an image without notice.
TEST(RecordFields, ByteDataKeepsBytesAndRefusesAnythingElse) {
    auto firmware = Firmware::FromJsonText(R"({"DFUFile": [0, 1, 255], "EraseFile": []})");
    ASSERT_TRUE(firmware->DFUFileBytes());
    EXPECT_EQ(*firmware->DFUFileBytes(), (Bytes{0x00, 0x01, 0xFF}));
    EXPECT_EQ(firmware->DFUFileSize(), 3);
    // Presence and length are separate: the erase image was given as an empty array and is present
    // with size 0, while the help document was not given and is absent.
    ASSERT_TRUE(firmware->EraseFileBytes()) << "an empty array is present";
    EXPECT_TRUE(firmware->EraseFileBytes()->empty());
    EXPECT_EQ(firmware->EraseFileSize(), 0);
    EXPECT_FALSE(firmware->MessageHelpDocumentConnectBytes());

    for (const char* text :
         {R"({"DFUFile": [256]})", R"({"DFUFile": [-1]})", R"({"DFUFile": [1.5]})",
          R"({"DFUFile": [1, "2"]})", R"({"DFUFile": 12})", R"({"DFUFile": [18446744073709551615]})"}) {
        auto refused = Firmware::FromJsonText(std::string(text));
        EXPECT_FALSE(refused->DFUFile.IsPresent()) << text;
        EXPECT_EQ(refused->DFUFileSize(), 0) << text;
    }
    // Building from integers follows the same rule as reading JSON: 300 discards the 1 before it
    // as well.
    EXPECT_FALSE(ByteData::FromIntegers(std::vector<std::int64_t>{1, 300}).IsPresent());
    EXPECT_EQ(ByteData::FromIntegers(std::vector<std::int64_t>{1, 255}).Integers(),
              (std::vector<std::int64_t>{1, 255}));
}

// Flags have no absent state, so null leaves IsEnabled at false, while a text can be absent, empty
// or filled.
TEST(RecordFields, AMissingTextStaysAbsentAndANullFlagFalse) {
    auto record = TalvoButton::FromJsonText(R"({"IsEnabled": null, "TextField": ""})");
    EXPECT_FALSE(record->IsEnabled);
    EXPECT_FALSE(record->Name.has_value());
    ASSERT_TRUE(record->TextField.has_value()) << "an empty text is present";
    EXPECT_EQ(*record->TextField, "");
}

TEST(RecordFields, NumbersOutsideSixtyFourBitsKeepTheDefault) {
    // The first value is 2^63, one more than the largest signed 64-bit integer. The second lies
    // below the smallest, the third is too large for a double, and the last has a fraction. None
    // is clamped or rounded.
    for (const char* text : {R"({"VendorId": 9223372036854775808})", R"({"VendorId": -9.3e18})",
                             R"({"VendorId": 1e400})", R"({"VendorId": 2.5})"}) {
        EXPECT_EQ(CoreConfiguration::FromJsonText(std::string(text))->VendorId, 0) << text;
    }
    // The limit itself is accepted, and so is a number written with a decimal point, as long as
    // its value is whole.
    EXPECT_EQ(CoreConfiguration::FromJsonText(R"({"VendorId": -9223372036854775808})")->VendorId, INT64_MIN);
    EXPECT_EQ(CoreConfiguration::FromJsonText(R"({"VendorId": 2578.0})")->VendorId, 2578);
}

// Pointers between records exist only in memory; JSON carries the ids instead. The nested
// CoreConfigurations in the text is therefore ignored on reading.
TEST(RecordFields, LinksAreNeitherReadNorWritten) {
    auto model =
        DeviceModel::FromJsonText(R"({"DeviceModelId": 1, "CoreConfigurations": [{"ProductId": 2}]})");
    EXPECT_FALSE(model->CoreConfigurations.has_value());
    CoreConfiguration configuration;
    // The model and the configuration now point at each other. Writing that followed these
    // pointers would go round without end.
    model->CoreConfigurations = std::vector<CoreConfiguration*>{&configuration};
    configuration.DeviceModels = std::vector<DeviceModel*>{model.get()};
    const auto written = model->ToJsonObject();
    EXPECT_FALSE(written.contains("CoreConfigurations")) << "a cycle is never followed";
    // The ids key is written even though no ids were set, so the stored form keeps the same keys.
    EXPECT_TRUE(written.contains("CoreConfigurationsIds"));
}

// Collects the fields whose starting value is not simply zero, false or absent, with a few plain
// ones beside them for contrast. A key missing from JSON leaves these values in place, so changing
// one also changes how older stored records are read.
TEST(RecordFields, DefaultsThatAreNotZero) {
    EXPECT_EQ(ApplicationSettings().LogLevelInt, 3);
    // The text has no log level, so the view still gives the default, stored as 3.
    EXPECT_EQ(ApplicationSettings::FromJsonText(R"({"Name": "x"})")->LogLevel(), LogLevels::Info);
    EXPECT_EQ(ConfigurationsSubContainer().SubOptionName, std::optional<std::string>(""));
    EXPECT_FALSE(ConfigurationsContainer().TalvoButtonName.has_value());
    DeviceOption option;
    // Zero would be a valid index, so -1 marks that nothing is selected.
    EXPECT_EQ(option.StateSubOptionSelectedIndex, -1);
    EXPECT_EQ(option.ValueSubOptionSelectedIndex, -1);
    EXPECT_FALSE(option.StateSubOptionSelected);
    EXPECT_FALSE(option.IsEnabled || option.IsOptionEnabled);
    ZyrProductStatistics product;
    EXPECT_TRUE(product.RunOnStartupOption);
    EXPECT_EQ(product.BackupOption, UserYesNoChoice::Undefined);
    EXPECT_EQ(product.ProductVersionType, ProductVersionTypes::Unknown);
    ZyrDeviceStatistics device;
    EXPECT_EQ(device.MultipointOption, UserYesNoChoice::Undefined);
    EXPECT_EQ(device.A2DPOption, UserYesNoChoice::Undefined);
    DeviceSettings settings;
    // The settings start at Yes, while the statistics records above start at Undefined for the
    // same kind of choice.
    EXPECT_EQ(settings.DefaultA2DPChoice(), UserYesNoChoice::Yes);
    EXPECT_EQ(settings.DefaultMultipointChoice(), UserYesNoChoice::Yes);
    EXPECT_EQ(settings.ApplySettingsOption(), ApplySettingsOptions::Unknown);
    StatisticsRecord row;
    EXPECT_EQ(row.Count, 1);
    row.Increment();
    row.Increment();
    EXPECT_EQ(row.Count, 3);
    // The count stops at the largest value. Adding one more would overflow a signed integer, which
    // is undefined in C++.
    row.Count = INT64_MAX;
    row.Increment();
    EXPECT_EQ(row.Count, INT64_MAX);
}

TEST(RecordFields, EnumerationViewsGiveADefinedCaseOutsideTheirRange) {
    // The raw integers are public and come from JSON, so a view must cope with any value. The
    // extremes matter too: the low 32 bits of INT64_MIN are all zero, so a view that narrowed the
    // number before checking its range would take it for 0.
    for (std::int64_t raw : {std::int64_t{-1}, std::int64_t{9}, INT64_MAX, INT64_MIN}) {
        CoreConfiguration configuration;
        configuration.ModeInt = raw;
        EXPECT_EQ(configuration.Mode(), ModeType::Unknown);
        // The vendor and product are still at zero and print as four digits, and the unusable mode
        // prints as Unknown instead of its number.
        EXPECT_EQ(configuration.ToString(), "0000 - 0000 - Unknown");
        Configuration rule;
        rule.Method = raw;
        EXPECT_EQ(rule.MethodValue(), ConfigurationMethod::Unknown);
        ConfigurationsContainer container;
        container.Type = raw;
        EXPECT_EQ(container.TypeValue(), ConfigurationType::Unknown);
        AvailableUpdate update;
        update.TypeInt = raw;
        EXPECT_EQ(update.Type(), AvailableUpdateType::Unknown);
        OS system;
        system.OSTypeInt = raw;
        EXPECT_EQ(system.OSType(), OSTypes::Unknown);
        DeviceSettings settings;
        settings.DefaultA2DPChoiceInt = raw;
        // The fall-back is not Unknown for all views: a yes or no choice gives Undefined, and the
        // log level further down gives Info.
        EXPECT_EQ(settings.DefaultA2DPChoice(), UserYesNoChoice::Undefined);
        ApplicationSettings applicationSettings;
        applicationSettings.LogLevelInt = raw;
        EXPECT_EQ(applicationSettings.LogLevel(), LogLevels::Info);
    }
    // Inside the range, the view and its setter use the same numbers, so 3 reads as DriverUpdate
    // and setting a critical application update stores 2.
    AvailableUpdate update;
    update.TypeInt = 3;
    EXPECT_EQ(update.Type(), AvailableUpdateType::DriverUpdate);
    update.SetType(AvailableUpdateType::ApplicationUpdateCritical);
    EXPECT_EQ(update.TypeInt, 2);
    OS system;
    system.OSTypeInt = 2;
    EXPECT_EQ(system.OSType(), OSTypes::OSX);
    system.SetOSType(OSTypes::Linux);
    EXPECT_EQ(system.OSTypeInt, 3);
}

// Reading and setting are not mirror images. An absent and an empty text both read as no version,
// but setting a null version stores the empty text, while setting a version that has no text makes
// the field absent.
TEST(RecordViews, VersionTextRule) {
    ApplicationUpdate update;
    EXPECT_FALSE(update.VersionData());
    update.VersionString = "";
    EXPECT_FALSE(update.VersionData()) << "an empty text is no version";
    update.VersionString = "104.2.0";
    ASSERT_TRUE(update.VersionData());
    EXPECT_EQ(update.VersionData()->StringVersion, "104.2.0");
    // The pointers differ although the text has not changed, so versions should be compared by
    // content and not by address.
    EXPECT_NE(update.VersionData(), update.VersionData()) << "a new version on every read";
    update.SetVersionData(nullptr);
    EXPECT_EQ(update.VersionString, std::optional<std::string>(""));
    update.SetVersionData(std::make_shared<Version>());
    EXPECT_FALSE(update.VersionString.has_value()) << "a version without text stores no text";
    auto made = ApplicationUpdate::initWithApplicationUpdateId(1, ProductVersionTypes::Zyr_Updater_Mac_Online,
                                                               true, false, std::nullopt, std::nullopt,
                                                               nullptr, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(made->VersionString, std::optional<std::string>(""));
    EXPECT_EQ(made->ProductVersionTypeInt, 3);
    EXPECT_FALSE(made->OperatingSystemsIds.has_value());
}

// A list view has three results. An absent or empty text gives no list, a text that cannot be read
// gives an empty list, and a valid text gives its records. Callers therefore have to check the
// optional before using the list.
TEST(RecordViews, ListOfRecordsCarriedAsText) {
    Firmware firmware;
    EXPECT_FALSE(firmware.TwoStepIntervals()) << "no text: no list, not an empty one";
    firmware.VersionIntervalsString = "not json";
    ASSERT_TRUE(firmware.VersionIntervals());
    EXPECT_TRUE(firmware.VersionIntervals()->empty());
    firmware.VersionIntervalsString = "";
    EXPECT_FALSE(firmware.VersionIntervals());
    // Setting no list and setting an empty list are kept apart: the first stores an empty text and
    // reads back as nothing, the second, at the end of this test, stores a pair of brackets and
    // reads back as an empty list.
    firmware.SetVersionIntervals(std::nullopt);
    EXPECT_EQ(firmware.VersionIntervalsString, std::optional<std::string>(""));
    EXPECT_FALSE(firmware.VersionIntervals());

    auto first = VersionInterval::initWithMinInterval("1.0", "2.0");
    auto second = VersionInterval::initWithMinInterval("x", "x");
    firmware.SetVersionIntervals(std::vector{first, second});
    // The stored text is built from the records' own texts with the joints fixed in the list test
    // above.
    EXPECT_EQ(*firmware.VersionIntervalsString,
              "[\n" + first->ToJsonText() + ", \n" + second->ToJsonText() + "\n]");
    auto read = firmware.VersionIntervals();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0]->ToJsonObject(), first->ToJsonObject());
    EXPECT_EQ((*read)[1]->ToJsonObject(), second->ToJsonObject());
    firmware.SetVersionIntervals(std::vector<std::shared_ptr<VersionInterval>>{});
    EXPECT_EQ(*firmware.VersionIntervalsString, "[\n\n]");
    EXPECT_TRUE(firmware.VersionIntervals()->empty());
}

TEST(RecordViews, ListsOfTextsAndIntegersCarriedAsText) {
    DeviceModel model;
    model.FriendlyNamesString = "[]";
    EXPECT_EQ(model.FriendlyNames(), std::vector<std::string>{});
    // Lists of plain values differ from lists of records here: content of the wrong type gives no
    // list, where unreadable text for a list of records gives an empty one.
    model.FriendlyNamesString = "[1, 2]";
    EXPECT_FALSE(model.FriendlyNames());
    model.SetFriendlyNames(std::vector<std::string>{"Talvo", "Zyr"});
    EXPECT_EQ(model.FriendlyNames(), (std::vector<std::string>{"Talvo", "Zyr"}));
    model.SetFriendlyNames(std::nullopt);
    EXPECT_EQ(model.FriendlyNamesString, std::optional<std::string>(""));
    EXPECT_FALSE(model.FriendlyNames());

    DeviceSettings settings;
    settings.DFUFileNameFormatString = R"([["a", "b"], ["c"]])";
    EXPECT_EQ(settings.DFUFileNameFormat()->size(), 2u);
    settings.DFUFileNameFormatString = R"(["a", "b"])";
    EXPECT_FALSE(settings.DFUFileNameFormat()) << "a flat list is no list of lists";

    Adk adk;
    adk.PSKeysToBackupString = "[1, 2, 100]";
    EXPECT_EQ(adk.PSKeysToBackup(), (std::vector<std::int64_t>{1, 2, 100}));
    // A number in quotes is not converted, so the whole list is refused.
    adk.PSKeysToBackupString = R"(["1"])";
    EXPECT_FALSE(adk.PSKeysToBackup());
    adk.PSKeysToBackupString.reset();
    EXPECT_FALSE(adk.PSKeysToBackup());
}

// A list view hands out fresh copies parsed from the text. To change a stored button, a caller has
// to read the list, change it and pass it back to the setter.
TEST(RecordViews, TwoReadsOfAListViewGiveDistinctEqualRecords) {
    DeviceSettings settings;
    settings.SetTalvoButtonsEnabled(
        std::vector{TalvoButtonCustomData::initWithTalvoButtonId(1, true, "d", false)});
    auto first = settings.TalvoButtonsEnabled();
    auto second = settings.TalvoButtonsEnabled();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_NE((*first)[0], (*second)[0]);
    (*first)[0]->IsEnabled = false;
    EXPECT_TRUE((*settings.TalvoButtonsEnabled())[0]->IsEnabled) << "changing a read changes nothing stored";
    settings.SetTalvoButtonsEnabled(std::nullopt);
    EXPECT_EQ(settings.TalvoButtonsEnabledString, std::optional<std::string>(""));
    EXPECT_FALSE(settings.TalvoButtonsEnabled());
}

// A date is read and written as text with its offset from UTC. Here 10:20:30 on 4 May 2016 is
// 1462320000 seconds for midnight plus 37230 for the time of day, which makes 1462357230. A date
// in another form leaves the field absent and is not guessed at.
TEST(RecordViews, DatesTravelInTheServiceForm) {
    auto statistics =
        ZyrDeviceStatistics::FromJsonText(R"({"LastActivityDateTime": "2016-05-04T10:20:30+0000"})");
    ASSERT_TRUE(statistics->LastActivityDateTime);
    EXPECT_EQ(*statistics->LastActivityDateTime, std::chrono::system_clock::from_time_t(1462357230));
    EXPECT_EQ(statistics->ToJsonObject()["LastActivityDateTime"], "2016-05-04T10:20:30+0000");
    EXPECT_FALSE(
        ZyrDeviceStatistics::FromJsonText(R"({"LastActivityDateTime": "05/04/2016"})")->LastActivityDateTime);
}

// A user keeps its products as one text, so the records passed to the initialiser are written out
// at once. Reading gives new records with equal content, and later changes to a or b would not
// reach the user.
TEST(RecordViews, UserProductsAndBrowserVersion) {
    auto a = std::make_shared<ZyrProductStatistics>();
    auto b = ZyrProductStatistics::initWithProductVersionType(
        ProductVersionTypes::Zyr_Updater_Mac_Online, Version::initWithVersion("104.1.0"), "Corvane Updater",
        UserYesNoChoice::Yes, false, 1, 2, std::nullopt, std::nullopt);
    auto user =
        ZyrUser::initWithName("Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, 1.5, 2.5, std::vector{a, b}, std::nullopt, nullptr);
    EXPECT_EQ(user->Name, "Ann");
    EXPECT_FALSE(user->DefaultBrowser.has_value());
    EXPECT_EQ(*user->ZyrProductsString, "[\n" + a->ToJsonText() + ", \n" + b->ToJsonText() + "\n]");
    auto products = user->ZyrProducts();
    ASSERT_EQ(products->size(), 2u);
    EXPECT_EQ((*products)[1]->ToJsonObject(), b->ToJsonObject());
    EXPECT_NE((*products)[1], b);

    // Without a product list the text is stored as empty and the view gives nothing, the same rule
    // as for the other lists carried as text.
    auto empty = ZyrUser::initWithName(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt, 0, 0, std::nullopt,
                                       std::nullopt, nullptr);
    EXPECT_EQ(empty->ZyrProductsString, std::optional<std::string>(""));
    EXPECT_FALSE(empty->ZyrProducts());

    // The browser version follows the version text rule: setting a null one stores the empty text,
    // which then reads as no version.
    user->SetDefaultBrowserVersion(Version::initWithVersion("9.1"));
    EXPECT_EQ(user->DefaultBrowserVersionString, "9.1");
    user->SetDefaultBrowserVersion(nullptr);
    EXPECT_EQ(user->DefaultBrowserVersionString, std::optional<std::string>(""));
    EXPECT_FALSE(user->DefaultBrowserVersion());
}

}  // namespace
