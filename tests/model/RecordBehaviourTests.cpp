/*
 * Exercises what single records do beyond storing fields: deciding whether a firmware is complete,
 * swapping images while another thread reads, turning enumerations and lists into stored integers
 * and text, choosing localised option lists, and reporting a button's selection. Most tests build
 * a record, change it through its setters and read it back through its views. Several touch
 * process-wide state, namely the log output, the resources folder, the preferred languages and the
 * selection observer, and put it back so that later tests start clean.
 */
#include <gtest/gtest.h>

#include <thread>

#include "model/ApplicationSettings.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/Driver.h"
#include "model/Firmware.h"
#include "model/FirmwareContent.h"
#include "model/OS.h"
#include "model/TalvoButton.h"
#include "platform/record/RecordJson.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "tests/model/LogCapture.h"

namespace {

// A firmware counts as null when it has no DFU image, or when it names an erase image that was not
// supplied. What matters is whether the bytes are present, not how many there are: the name
// "erase" with no bytes gives true, with an empty block false.
TEST(FirmwareRecord, IsFirmwareNullTable) {
    struct Case {
        bool dfu;
        std::optional<std::string> eraseName;
        std::optional<Bytes> erase;
        bool isNull;
    };
    const Case cases[] = {
        {false, std::nullopt, Bytes{1}, true},  // no DFU image, even with an erase image
        {true, std::nullopt, std::nullopt, false}, {true, "", Bytes{1}, false},
        {true, "erase", std::nullopt, true},  // an erase image is named but missing
        {true, "erase", Bytes{}, false},      // present though empty
        {true, "erase", Bytes{1}, false},
    };
    for (const auto& c : cases) {
        Firmware firmware;
        // An empty image is enough, because presence alone is tested. The rows with dfu set and
        // expected false depend on this.
        if (c.dfu) firmware.DFUFile.Set(Bytes{});
        firmware.EraseName = c.eraseName;
        if (c.erase) firmware.EraseFile.Set(*c.erase);
        EXPECT_EQ(Firmware::IsFirmwareNull(&firmware), c.isNull)
            << c.dfu << " " << c.eraseName.value_or("(absent)") << " " << c.erase.has_value();
    }
    // Started after the table, so the comparison below sees the three lines of the null call and
    // none from the rows. The null pointer is reported as a null firmware and not dereferenced.
    LogCapture log;
    EXPECT_TRUE(Firmware::IsFirmwareNull(std::shared_ptr<Firmware>()));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Firmware IsFirmwareNull(): Entering..",
                                                     "Firmware IsFirmwareNull(): return true",
                                                     "Firmware IsFirmwareNull(): Exiting."}));
    EXPECT_EQ(Firmware().DFUFileSize(), 0);
}

// One thread reads the image and writes the record as JSON while this one replaces the image 300
// times. Each block is 1024 copies of one value, so a reader that met parts of two blocks would
// find a byte unlike the first one.
TEST(FirmwareRecord, ImagesSwappedInWholeWhileOthersRead) {
    Firmware firmware;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            // The image is held for the whole loop below, so the block being read has to stay
            // intact even when Set replaces it in the meantime.
            if (auto image = firmware.DFUFileBytes()) {
                // A block is never seen half-written: all its bytes are its first byte.
                for (std::uint8_t byte : *image)
                    torn += byte != image->front();
            }
            (void)firmware.ToJsonText(false);
        }
    });
    for (int i = 0; i < 300; ++i)
        firmware.DFUFile.Set(Bytes(1024, static_cast<std::uint8_t>(i)));
    // The reader leaves its loop on this flag. Joining it before torn is read makes the count
    // final, and also keeps the thread from outliving the firmware it refers to.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    FirmwareContent content;
    EXPECT_FALSE(content.EFBytes()) << "no external-flash image set";
}

TEST(DriverRecord, ArchiveBytesAndCopy) {
    Driver driver;
    // A pointer to no bytes and a null pointer are different states: the first is a present
    // archive of length zero, the second removes the archive.
    driver.SetDriverArchiveBytes(std::make_shared<const Bytes>());
    ASSERT_TRUE(driver.DriverArchiveBytes()) << "an empty download counts as a downloaded archive";
    EXPECT_EQ(driver.DriverArchive.Integers(), std::vector<std::int64_t>{});
    driver.SetDriverArchiveBytes(nullptr);
    EXPECT_FALSE(driver.DriverArchive.IsPresent());

    auto copy = Driver::initWithDriverId(4, "Zyr", true, true, ByteData(Bytes{1, 2}), "driver.zip",
                                         ByteData(), std::nullopt, nullptr, std::nullopt, std::nullopt);
    EXPECT_EQ(copy->VersionString, std::optional<std::string>("")) << "no version stores the empty text";
    EXPECT_EQ(*copy->DriverArchiveBytes(), (Bytes{1, 2}));
    // Lists passed as nullopt stay absent here and do not become empty lists, unlike the version
    // text, which is stored as empty.
    EXPECT_FALSE(copy->CoreConfigurationsIds || copy->OperatingSystemsIds || copy->CoreConfigurations ||
                 copy->OperatingSystems);
}

// The memberwise initialisers take typed values, but the records store integers and text. The
// checks read the stored fields to pin the numbers, such as Zyr_Updater_Mac_Online as 3, because
// these are what saved records contain. Changing an enumerator's value would change the meaning of
// records already written.
TEST(SettingsRecords, MemberwiseInitialisersStoreEnumerationsAndListsAsText) {
    auto settings = ApplicationSettings::initWithApplicationSettingsId(
        0, "", ProductVersionTypes::Zyr_Updater_Mac_Online, true, 0, 300, 3600, 86400, 3600, 20, true, true,
        DisplayUpdatesNotificationsOptions::DisplayToolTip,
        std::vector{VersionInterval::initWithMinInterval("x", "x")}, LogLevels::Info, std::nullopt, {},
        std::nullopt, {}, std::nullopt, true, std::nullopt);
    EXPECT_EQ(settings->ProductVersionTypeInt, 3);
    EXPECT_EQ(settings->DisplayUpdatesNotificationsOptionInt, 1);
    EXPECT_EQ(settings->LogLevelInt, 3);
    // A missing list that is carried as text is stored as the empty text, while a missing list of
    // ids, checked further down, stays absent.
    EXPECT_EQ(settings->FirmwareVersionFormatsString, std::optional<std::string>(""));
    ASSERT_EQ(settings->VersionIntervals()->size(), 1u);
    // An interval from x to x contains 104.1.0, so x sets no limit at either end.
    EXPECT_TRUE(VersionInterval::IsVersionInIntervals(Version::initWithVersion("104.1.0"),
                                                      settings->VersionIntervals()));
    EXPECT_FALSE(settings->OperatingSystemsIds.has_value());
    EXPECT_FALSE(settings->ReadMeDocumentBytes());

    // The same rule for device settings, where No is stored as 1 and Undefined as 2. The nested
    // file name list has to come back from its text with both levels intact.
    auto device = DeviceSettings::initWithDeviceSettingsId(
        2, ApplySettingsOptions::ApplySettingsLaterUser, false, false, true, true, false, true, true,
        UserYesNoChoice::No, UserYesNoChoice::Undefined, std::nullopt,
        std::vector<std::vector<std::string>>{{"a"}}, std::nullopt, std::nullopt, std::nullopt, "A",
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(device->ApplySettingsOptionInt, 2);
    EXPECT_EQ(device->DefaultA2DPChoiceInt, 1);
    EXPECT_EQ(device->DefaultMultipointChoiceInt, 2);
    EXPECT_EQ(device->VersionIntervalsString, std::optional<std::string>(""));
    EXPECT_EQ(device->DFUFileNameFormat(), (std::vector<std::vector<std::string>>{{"a"}}));
    EXPECT_FALSE(device->CoreConfigurationsIds.has_value());
}

// An option with English lists and two Chinese records, the first filled and the second blank
// until a test fills it. The option holds bare pointers to the fixture's own members, so they live
// as long as it does.
class LocalizedOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
        chinese_.StateSubOptionsStringChinese = R"([{"Name": "低"}, {"Name": "高"}])";
        chinese_.ValueSubOptionsStringChinese = R"([{"Name": "五"}])";
        option_.StateSubOptionsString = R"([{"Name": "Low"}, {"Name": "High"}])";
        // The second entry has no name. It still takes its place in the combo box, as an empty
        // string, so positions keep matching the stored list.
        option_.ValueSubOptionsString = R"([{"Name": "Five"}, {}])";
        option_.DeviceOptionChineseData = std::vector<DeviceOptionChinese*>{&chinese_, &later_};
    }
    // Both overrides are process-wide and would otherwise reach tests that run after this one.
    void TearDown() override {
        platform::store::SetPreferredLanguagesForTesting(std::nullopt);
        platform::store::SetResourcesFolderForTesting(std::nullopt);
    }
    void Prefer(const char* language) {
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{language});
    }
    DeviceOptionChinese chinese_;
    DeviceOptionChinese later_;
    DeviceOption option_;
};

// The language changes between reads of one unchanged option, so the strings have to be worked out
// on each read. The Chinese value list has one entry and the English one two: a list is taken
// whole, and the missing second entry is not filled in from the English.
TEST_F(LocalizedOptions, ChineseListsOnlyWithAChineseLocalisation) {
    Prefer("zh_CN");
    EXPECT_EQ(option_.StateStringsForComboBox(), (std::vector<std::string>{"低", "高"}));
    EXPECT_EQ(option_.ValueStringsForComboBox(), (std::vector<std::string>{"五"}));
    Prefer("en_US");
    EXPECT_EQ(option_.StateStringsForComboBox(), (std::vector<std::string>{"Low", "High"}));
    EXPECT_EQ(option_.ValueStringsForComboBox(), (std::vector<std::string>{"Five", ""}));
}

TEST_F(LocalizedOptions, AValueListNeedsAStateListAndOnlyTheFirstRecordCounts) {
    Prefer("zh-Hans");
    // The first record keeps its value list but loses its state list, and that alone makes its
    // values unusable. The second record has both lists and is still not consulted, so the option
    // falls back to its own English values.
    chinese_.StateSubOptionsStringChinese.reset();
    later_.StateSubOptionsStringChinese = "[]";
    later_.ValueSubOptionsStringChinese = R"([{"Name": "x"}])";
    EXPECT_FALSE(DeviceOption::GetLocalizedValueSubOptions(option_.DeviceOptionChineseData));
    EXPECT_EQ(option_.ValueStringsForComboBox(), (std::vector<std::string>{"Five", ""}));
    chinese_.StateSubOptionsStringChinese = "[]";
    EXPECT_EQ(option_.StateStringsForComboBox(), std::vector<std::string>{})
        << "an empty list has no fall-back";
    // No list of Chinese records and a list without any both mean that there is nothing localised.
    EXPECT_FALSE(DeviceOption::GetLocalizedStateSubOptions(std::nullopt));
    EXPECT_FALSE(DeviceOption::GetLocalizedStateSubOptions(std::vector<DeviceOptionChinese*>{}));
}

// The combo box is hidden while there is nothing to offer, whether the list is absent or empty.
// Text that is JSON but no array, such as {}, reads as an empty list and not as an absent one.
TEST(DeviceOptionRecord, ListViewsHiddenFlagsAndIcon) {
    DeviceOption option;
    EXPECT_TRUE(option.IsStateSubOptionsComboBoxHidden());
    option.StateSubOptionsString = "";
    EXPECT_FALSE(option.StateSubOptions());
    EXPECT_TRUE(option.IsStateSubOptionsComboBoxHidden());
    option.StateSubOptionsString = "{}";
    EXPECT_TRUE(option.StateSubOptions()->empty());
    EXPECT_TRUE(option.IsStateSubOptionsComboBoxHidden());
    option.StateSubOptionsString = R"([{"Name": "On"}])";
    EXPECT_FALSE(option.IsStateSubOptionsComboBoxHidden());
    // Each read parses the text again and builds new records, so a change made to one of them does
    // not reach the option.
    EXPECT_NE(option.StateSubOptions()->front(), option.StateSubOptions()->front());
    // Setting no list stores the empty text, which is also what goes into the JSON.
    option.SetStateSubOptions(std::nullopt);
    EXPECT_EQ(option.StateSubOptionsString, std::optional<std::string>(""));
    EXPECT_EQ(option.ToJsonObject()["StateSubOptionsString"], "");

    EXPECT_TRUE(option.IsIconHidden());
    option.IconBytes.Set(Bytes{});
    EXPECT_FALSE(option.IsIconHidden()) << "an empty byte list counts as an icon";

    auto copy = DeviceOption::initWithDeviceOptionId(
        3, "Tone", "d", ByteData(), std::nullopt, std::vector{DeviceSubOption::initWithName("On", "", true)},
        std::nullopt, std::nullopt);
    EXPECT_EQ(copy->ValueSubOptionsString, std::optional<std::string>(""));
    EXPECT_EQ(copy->StateSubOptions()->front()->Name, "On");
    // An index of -1 means that nothing is selected, which the initialiser leaves in place even
    // though a state list was passed.
    EXPECT_EQ(copy->StateSubOptionSelectedIndex, -1);
}

// Tells apart three cases: selecting with no observer set, clearing with one set, and selecting
// with one set. Only the last may call the observer, so the button's id 7 is expected exactly
// once.
TEST(TalvoButtonRecord, SelectingTellsTheOpenWindowClearingDoesNot) {
    auto button = TalvoButton::initWithTalvoButtonId(7, "Voice", "d", true, false, ByteData(), std::nullopt);
    EXPECT_FALSE(button->IsSelected() || button->IsEnabled || button->IsOnlyNumbersTextField ||
                 button->IsTextFieldEnabled);
    EXPECT_FALSE(button->TextField || button->NameVisiable || button->DescriptionVisiable);
    EXPECT_FALSE(button->IsTextFieldHidden());

    button->SetIsSelected(true);  // no window open
    EXPECT_TRUE(button->IsSelected());

    std::vector<std::int64_t> told;
    // The observer is shared by all buttons and captures told by reference, so it has to be
    // removed before told goes out of scope.
    TalvoButton::SetSelectionObserver(
        [&](const TalvoButton& selected) { told.push_back(selected.TalvoButtonId); });
    button->SetIsSelected(false);
    button->SetIsSelected(true);
    TalvoButton::SetSelectionObserver(nullptr);
    // Selecting after the observer has been removed must add nothing to told.
    button->SetIsSelected(true);
    EXPECT_EQ(told, std::vector<std::int64_t>{7});
    EXPECT_EQ(button->ToJsonObject()["_IsSelected"], true);
}

}  // namespace
