/*
 * Pins down how GlobalInfo reads, bounds and writes its settings on top of UserDefaults. Most
 * tests work from two sides: they plant a raw value through Defaults() and read it through the
 * typed getter, or call a setter and look at the raw stored value. The stored formats matter as
 * much as the values, since a later run reads them back: plain values, JSON maps, and a bracket
 * text that is either rewritten whole or appended to. The last test changes settings from two
 * threads to show that a Modify call is one indivisible step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "platform/record/RecordJson.h"
#include "platform/store/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using platform::store::UserDefaults;

// Info() and Defaults() reach the same store, so a test can plant a value that no setter would
// write, or see exactly what a setter left behind. Stored gives the raw text beneath a setting.
class SettingsTest : public testsupport::CorvaneTest {
  protected:
    GlobalInfo& Info() { return GlobalInfo::SharedInstance(); }
    UserDefaults& Defaults() { return UserDefaults::Standard(); }
    std::optional<std::string> Stored(const std::string& key) { return Defaults().String(key); }
    // A wall time the property list keeps exactly (whole microseconds).
    static platform::WallTime Instant(std::int64_t seconds) {
        return platform::WallTime(std::chrono::seconds(seconds));
    }
};

TEST_F(SettingsTest, EverySettingReadsItsDefaultOnAnEmptyStoreAndReadingWritesNothing) {
    // An absent date reads as the current wall time, so the clock is fixed to make the five date
    // defaults predictable.
    Clock().SetWallTime(Instant(1'700'000'000));
    EXPECT_EQ(Info().NextSoftwareUpdateCheckDate(), Instant(1'700'000'000));
    EXPECT_EQ(Info().NextSoftwareUpdateCheckCriticalDate(), Instant(1'700'000'000));
    EXPECT_EQ(Info().NextFirmwareCheckDate(), Instant(1'700'000'000));
    EXPECT_EQ(Info().NextDriverCheckDate(), Instant(1'700'000'000));
    EXPECT_EQ(Info().NextLastUpdateCheckDate(), Instant(1'700'000'000));
    EXPECT_EQ(Info().BackupOption(), UserYesNoChoice::Yes);
    EXPECT_EQ(Info().SoftwareUpdateCheckOption(), 2419200);
    EXPECT_EQ(Info().SoftwareUpdateCheckCriticalOption(), 3600);
    EXPECT_EQ(Info().SoftwareUpdateNextCheckCriticalOption(), 86400);
    EXPECT_EQ(Info().FirmwareUpdateCheckOption(), 604800);
    EXPECT_EQ(Info().DriverUpdateCheckOption(), 3600);
    EXPECT_TRUE(Info().RunOnStartupOption());
    // Numeric, text and collection settings each have their own way of saying "nothing stored": a
    // number, a text or an empty container, while AvailableUpdatesText has no default and reads as
    // nullopt.
    EXPECT_EQ(Info().ExceptionCounter(), 0);
    EXPECT_EQ(Info().ProductVersionType(), ProductVersionTypes::Zyr_Updater_Mac_Online);
    EXPECT_TRUE(Info().DFUPaths().empty());
    EXPECT_TRUE(Info().IsShowDFUPrompt().empty());
    EXPECT_TRUE(Info().InstalledDriverVersions().empty());
    EXPECT_EQ(Info().AvailableUpdatesText(), std::nullopt);
    EXPECT_EQ(Info().ProductName(), "Corvane Updater");
    EXPECT_TRUE(Info().UserHeadsets().empty());
    EXPECT_TRUE(Info().LastFirmwareVersions().empty());
    EXPECT_FALSE(Info().MultipleOption());
    ASSERT_NE(Info().ProductVersion(), nullptr);
    EXPECT_EQ(Info().ProductVersion()->ToString(), "104.1.0");
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 300);
    EXPECT_EQ(Info().DeleteFirmwaresTimeout(), 20);
    EXPECT_EQ(Info().LogLevel(), LogLevels::Info);
    EXPECT_EQ(Info().AppData(), "");
    EXPECT_TRUE(Info().IsShowMessagePromptConnect().empty());
    EXPECT_TRUE(Info().IsShowMessagePromptAfterUpdate().empty());
    EXPECT_FALSE(Info().IsDisabledItemsAllowed());
    EXPECT_EQ(Info().ServerAddress(), "");
    EXPECT_TRUE(Info().IsCollectStatistics());
    EXPECT_EQ(Info().ClientType(), "0");
    EXPECT_FALSE(Info().UserForbidAppUpdate());

    // A getter that stored its default would freeze an absent date at the moment of its first
    // read, and would stop a later change of a default from reaching existing users.
    EXPECT_TRUE(Defaults().Keys().empty()) << "reading never writes a default back";
    // Checking the files as well shows that no read created one, even an empty one.
    EXPECT_FALSE(fs::exists(Defaults().Path()));
    EXPECT_FALSE(fs::exists(GlobalDefinitions::ConfigFilePath()));
}

TEST_F(SettingsTest, PlainSettingsRoundTripAndSurviveAReopen) {
    // The values in this test differ from the defaults checked above, so a setter that stored
    // nothing would be noticed after the reopen.
    Info().SetBackupOption(UserYesNoChoice::Undefined);
    // The -1 here and the 0 for the firmware option are legal values for these settings, off and
    // manual only, so they come back unchanged instead of being replaced by the default.
    Info().SetSoftwareUpdateCheckOption(-1);
    Info().SetSoftwareUpdateCheckCriticalOption(7);
    Info().SetSoftwareUpdateNextCheckCriticalOption(8);
    Info().SetFirmwareUpdateCheckOption(0);
    Info().SetDriverUpdateCheckOption(9);
    Info().SetRunOnStartupOption(false);
    Info().SetExceptionCounter(3);
    Info().SetProductVersionType(ProductVersionTypes::Zyr_Updater_Windows_Offline);
    Info().SetProductName("Headset Helper");
    // The second name checks that text outside ASCII survives the trip through the file.
    Info().SetUserHeadsets(std::vector<std::string>{"Talvo 500", "耳机"});
    Info().SetMultipleOption(true);
    Info().SetProductVersion(Version::initWithVersion("105.0.1"));
    Info().SetDatabaseCheckTimeout(30);
    Info().SetDeleteFirmwaresTimeout(40);
    Info().SetLogLevel(LogLevels::Trace);
    Info().SetAppData("cipher");
    Info().SetNextFirmwareCheckDate(Instant(1'600'000'000));

    Defaults().Reopen();  // read back from the file, as the next run would
    EXPECT_EQ(Info().BackupOption(), UserYesNoChoice::Undefined);
    EXPECT_EQ(Info().SoftwareUpdateCheckOption(), -1);
    EXPECT_EQ(Info().SoftwareUpdateCheckCriticalOption(), 7);
    EXPECT_EQ(Info().SoftwareUpdateNextCheckCriticalOption(), 8);
    EXPECT_EQ(Info().FirmwareUpdateCheckOption(), 0);
    EXPECT_EQ(Info().DriverUpdateCheckOption(), 9);
    EXPECT_FALSE(Info().RunOnStartupOption());
    EXPECT_EQ(Info().ExceptionCounter(), 3);
    EXPECT_EQ(Info().ProductVersionType(), ProductVersionTypes::Zyr_Updater_Windows_Offline);
    EXPECT_EQ(Info().ProductName(), "Headset Helper");
    EXPECT_EQ(Info().UserHeadsets(), (std::vector<std::string>{"Talvo 500", "耳机"}));
    EXPECT_TRUE(Info().MultipleOption());
    EXPECT_EQ(Info().ProductVersion()->ToString(), "105.0.1");
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 30);
    EXPECT_EQ(Info().DeleteFirmwaresTimeout(), 40);
    EXPECT_EQ(Info().LogLevel(), LogLevels::Trace);
    EXPECT_EQ(Info().AppData(), "cipher");
    EXPECT_EQ(Info().NextFirmwareCheckDate(), Instant(1'600'000'000));
}

TEST_F(SettingsTest, StoredValuesOfTheWrongKindFallBackSafely) {
    // The default is Yes, so reading No proves that the stored number was used and not skipped.
    Defaults().Set("BackupOption", std::int64_t{1});
    EXPECT_EQ(Info().BackupOption(), UserYesNoChoice::No) << "the number 1 reads No";
    Defaults().Set("LogLevel", std::int64_t{17});
    EXPECT_EQ(Info().LogLevel(), LogLevels::Info) << "outside the enumeration: the default";
    // A number setting with a text stored under its key behaves as if the key were absent and
    // returns its default, 300.
    Defaults().Set("DatabaseCheckTimeout", std::string("soon"));
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 300);
    // Text, date and version settings differ from the numeric ones: with the key absent
    // ProductName reads "Corvane Updater", but with a value of the wrong kind it reads nullopt.
    // Callers have to cope with a missing value even though a default exists.
    Defaults().Set("ProductName", std::int64_t{5});
    EXPECT_EQ(Info().ProductName(), std::nullopt) << "not a text: none";
    Defaults().Set("AppData", true);
    EXPECT_EQ(Info().AppData(), std::nullopt);
    Defaults().Set("UserHeadsets", std::string("Talvo"));
    EXPECT_TRUE(Info().UserHeadsets().empty());
    Defaults().Set("NextDriverCheckDate", std::string("tomorrow"));
    EXPECT_EQ(Info().NextDriverCheckDate(), std::nullopt) << "not a date: none";
    Defaults().Set("ProductVersion", std::int64_t{104});
    EXPECT_EQ(Info().ProductVersion(), nullptr);

    // Setting nullopt does not remove the key. It stores an empty text, or an empty array for the
    // headsets, so the key is present from then on.
    Info().SetProductName(std::nullopt);
    EXPECT_EQ(Stored("ProductName"), "");
    Info().SetAppData(std::nullopt);
    EXPECT_EQ(Stored("AppData"), "");
    Info().SetUserHeadsets(std::nullopt);
    EXPECT_EQ(Defaults().StringArray("UserHeadsets"), std::vector<std::string>{});
}

// Bounds apply on both ways in: the getter corrects what the file holds, and the setter corrects a
// value before it is stored. Relying on one of them would let an out-of-range number through the
// other.
TEST_F(SettingsTest, IntervalsFromTheFileOrTheServiceAreBounded) {
    constexpr std::int64_t kLongest = GlobalInfo::kLongestInterval;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // One row per setting, with its getter and setter as member pointers, so the same cases run
    // against all of the rows. The key has to match the name the setting is stored under, because
    // the test also writes it directly.
    struct Interval {
        const char* key;
        std::int64_t (GlobalInfo::*get)() const;
        void (GlobalInfo::*set)(std::int64_t);
        std::int64_t negative;  // what less than 0 reads as: off (-1), or the default where that is none
        std::int64_t zero;      // manual only (0), or the default
    };
    // Four of these settings know the special values -1 and 0. The other three,
    // SoftwareUpdateNextCheckCriticalOption, DatabaseCheckTimeout and DeleteFirmwaresTimeout, have
    // neither, so both columns repeat their default.
    const Interval intervals[] = {
        {"SoftwareUpdateCheckOption", &GlobalInfo::SoftwareUpdateCheckOption,
         &GlobalInfo::SetSoftwareUpdateCheckOption, -1, 0},
        {"SoftwareUpdateCheckCriticalOption", &GlobalInfo::SoftwareUpdateCheckCriticalOption,
         &GlobalInfo::SetSoftwareUpdateCheckCriticalOption, -1, 0},
        {"SoftwareUpdateNextCheckCriticalOption", &GlobalInfo::SoftwareUpdateNextCheckCriticalOption,
         &GlobalInfo::SetSoftwareUpdateNextCheckCriticalOption, 86400, 86400},
        {"FirmwareUpdateCheckOption", &GlobalInfo::FirmwareUpdateCheckOption,
         &GlobalInfo::SetFirmwareUpdateCheckOption, -1, 0},
        {"DriverUpdateCheckOption", &GlobalInfo::DriverUpdateCheckOption,
         &GlobalInfo::SetDriverUpdateCheckOption, -1, 0},
        {"DatabaseCheckTimeout", &GlobalInfo::DatabaseCheckTimeout, &GlobalInfo::SetDatabaseCheckTimeout, 300,
         300},
        {"DeleteFirmwaresTimeout", &GlobalInfo::DeleteFirmwaresTimeout,
         &GlobalInfo::SetDeleteFirmwaresTimeout, 20, 20},
    };
    for (const auto& interval : intervals) {
        SCOPED_TRACE(interval.key);
        // Pairs of given and expected value. With -5, SoftwareUpdateCheckOption reads -1 but
        // DatabaseCheckTimeout reads 300; kLongest itself is kept and kLongest + 1 is cut back to
        // it. The two extremes of the type make sure that no arithmetic overflows before the
        // comparison.
        const std::pair<std::int64_t, std::int64_t> cases[] = {
            {600, 600},       {kLongest, kLongest},    {kLongest + 1, kLongest},  {100'000'000'000, kLongest},
            {kMax, kLongest}, {-5, interval.negative}, {kMin, interval.negative}, {0, interval.zero},
        };
        for (const auto& [given, read] : cases) {
            SCOPED_TRACE(given);
            // Written past the setter, so the getter alone has to bring the value into range.
            Defaults().Set(interval.key, given);  // as the file holds it
            EXPECT_EQ((Info().*interval.get)(), read);
            // Without this removal a setter that did nothing would leave the planted value in
            // place, and for a value already in range, such as 600, the next check would pass on
            // it.
            Defaults().Remove(interval.key);
            (Info().*interval.set)(given);  // as the service hands it over
            // Reads the raw number, not the getter, which would hide an unbounded write by
            // correcting it again. For DeleteFirmwaresTimeout a given 0 is therefore stored as 20.
            EXPECT_EQ(Defaults().Integer(interval.key), read) << "stored bounded";
        }
        // This literal is a double, not an integer. It is accepted as a number and bounded like
        // one, where a text would have led to the default.
        Defaults().Set(interval.key, 1e15);
        EXPECT_EQ((Info().*interval.get)(), kLongest) << "a real number";
    }
}

TEST_F(SettingsTest, AbsentDatesReadAsTheTimeOfEachRead) {
    // With nothing stored, the same getter gives 1'000 and then 1'001 as the clock moves, so the
    // default is worked out at each read and not remembered.
    Clock().SetWallTime(Instant(1'000));
    const auto first = Info().NextSoftwareUpdateCheckDate();
    Clock().SetWallTime(Instant(1'001));
    const auto second = Info().NextSoftwareUpdateCheckDate();
    EXPECT_EQ(first, Instant(1'000));
    EXPECT_EQ(second, Instant(1'001));
    // The clock stands at 1'001 here, so that instant is stored. Moving the clock to 5'000
    // afterwards no longer matters, because the key now exists.
    Info().SetNextSoftwareUpdateCheckDate(std::nullopt);  // stores the time of the write
    Clock().SetWallTime(Instant(5'000));
    EXPECT_EQ(Info().NextSoftwareUpdateCheckDate(), Instant(1'001));
}

TEST_F(SettingsTest, JsonMapSettings) {
    // An empty text is no JSON, yet it is a normal stored state: it is what a setter writes for
    // nullopt. It reads as an empty map.
    Defaults().Set("DFUPaths", std::string(""));
    EXPECT_TRUE(Info().DFUPaths().empty());
    Defaults().Set("DFUPaths", std::string(R"(["a", "b"])"));
    EXPECT_TRUE(Info().DFUPaths().empty()) << "an array is no map";
    // One value of the wrong kind discards the whole map: "a" is a proper text but is lost along
    // with the number under "b".
    Defaults().Set("DFUPaths", std::string(R"({"a": "x", "b": 1})"));
    EXPECT_TRUE(Info().DFUPaths().empty()) << "values of the wrong kind";

    Info().SetDFUPaths(std::map<std::string, std::string>{{"Talvo", "/dfu/a"}, {"名", "路径"}});
    EXPECT_EQ(Info().DFUPaths(), (std::map<std::string, std::string>{{"Talvo", "/dfu/a"}, {"名", "路径"}}));
    Info().SetIsShowDFUPrompt(std::map<std::string, bool>{{"Talvo 500", true}});
    EXPECT_EQ(Info().IsShowDFUPrompt(), (std::map<std::string, bool>{{"Talvo 500", true}}));
    // The text "true" is not a JSON boolean and is not converted. The bracket format further down
    // is more lenient and does accept words for its flags.
    Defaults().Set("IsShowDFUPrompt", std::string(R"({"x": "true"})"));
    EXPECT_TRUE(Info().IsShowDFUPrompt().empty());

    Info().SetInstalledDriverVersions(std::map<std::string, std::shared_ptr<Version>>{
        {"Zyr Generic driver", Version::initWithVersion("2.9.2")}});
    const auto installed = Info().InstalledDriverVersions();
    ASSERT_EQ(installed.count("Zyr Generic driver"), 1u);
    EXPECT_EQ(installed.at("Zyr Generic driver")->ToString(), "2.9.2");
    // The encoding is nested: each value of the outer object is a text that itself holds JSON, not
    // an inner object. A reader has to parse twice, and writing a real object here would change
    // the stored format.
    auto object = platform::record::ParseJson(*Stored("InstalledDriverVersions"));
    EXPECT_EQ(object["Zyr Generic driver"], R"({"StringVersion":"2.9.2"})")
        << "each version as its JSON text";

    Info().SetDFUPaths(std::nullopt);
    EXPECT_EQ(Stored("DFUPaths"), "");
    // The byte 0xff cannot occur in UTF-8, and JSON text has to be valid Unicode, so this map has
    // no JSON form.
    Info().SetDFUPaths(std::map<std::string, std::string>{{"bad", "\xff"}});
    EXPECT_EQ(Stored("DFUPaths"), "") << "a map that cannot be written is stored as the empty text";
}

TEST_F(SettingsTest, LastFirmwareVersionsAreRewrittenWhole) {
    GlobalInfo::LastFirmwareVersionMap map;
    map["Talvo 500"][ModeType::USB_8670] = Version::initWithVersion("1.2");
    map["Talvo 500"][ModeType::HID_8670] = Version::initWithVersion("1.3b");
    map["Talvo 700"][ModeType::DFU_8670] = Version::initWithVersion("");
    Info().SetLastFirmwareVersions(map);
    // Each model is followed by its mode:version pairs in brackets, with "," between pairs and ";"
    // between models. Modes are written as numbers, here 1 for USB_8670, 3 for HID_8670 and 2 for
    // DFU_8670, so renumbering ModeType would change the meaning of stored data.
    EXPECT_EQ(Stored("LastFirmwareVersions"), "Talvo 500[1:1.2,3:1.3b];Talvo 700[2:]");
    const auto read = Info().LastFirmwareVersions();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at("Talvo 500").at(ModeType::HID_8670)->ToString(), "1.3b");
    // Nothing after the colon still reads back as a Version object, one with an empty text, so the
    // entry is not dropped.
    EXPECT_EQ(read.at("Talvo 700").at(ModeType::DFU_8670)->ToString(), "");

    // A null version is written exactly like an empty one, so the two cannot be told apart after
    // reading. The earlier models are gone from the text, since this setter replaces all of it.
    Info().SetLastFirmwareVersions(
        GlobalInfo::LastFirmwareVersionMap{{"Talvo 900", {{ModeType::USB_8670, nullptr}}}});
    EXPECT_EQ(Stored("LastFirmwareVersions"), "Talvo 900[1:]");
    Info().SetLastFirmwareVersions(std::nullopt);
    EXPECT_EQ(Stored("LastFirmwareVersions"), "");
}

TEST_F(SettingsTest, BracketTextReading) {
    // Damage stays local: a pair with two colons is dropped while its neighbours are kept, an
    // entry with two opening brackets is dropped whole, and an entry left without pairs does not
    // appear at all. A repeated version replaces the earlier one instead of merging with it, so in
    // the third case "a" is gone.
    const struct {
        std::string stored;
        GlobalInfo::PromptMap expected;
    } cases[] = {
        {"1.0[a:true,b:false]", {{"1.0", {{"a", true}, {"b", false}}}}},
        {"1.0[a:true", {{"1.0", {{"a", true}}}}},                 // no closing bracket
        {"1.0[a:true];1.0[b:false]", {{"1.0", {{"b", false}}}}},  // the later entry wins
        {"1.0[[a:true]", {}},                                     // two "[": skipped
        {"1.0[a:b:true]", {}},                                    // two ":": skipped, nothing left
        {"1.0[a:true,b:c:false]", {{"1.0", {{"a", true}}}}},
        {"1.0[a:yes,b:0,c:T,d:nonsense]", {{"1.0", {{"a", true}, {"b", false}, {"c", true}, {"d", false}}}}},
        {";;", {}},
        {"", {}},
    };
    // In the row with mixed words, "yes" and "T" read as true, while "0" and "nonsense" read as
    // false: an unknown word does not drop the pair.
    for (const auto& c : cases) {
        Defaults().Set("IsShowMessagePromptConnect", c.stored);
        EXPECT_EQ(Info().IsShowMessagePromptConnect(), c.expected) << c.stored;
    }
    // Of the five keys two remain: 1, and "+3", which parses as 3 and so is HID_8670. "x" is no
    // number, and 99 and -1 name no mode.
    Defaults().Set("LastFirmwareVersions", std::string("A[1:1.0,x:2.0,99:3.0,+3:4.0,-1:5.0]"));
    const auto read = Info().LastFirmwareVersions();
    ASSERT_EQ(read.at("A").size(), 2u) << "keys that are no mode are skipped";
    EXPECT_EQ(read.at("A").at(ModeType::HID_8670)->ToString(), "4.0");
}

TEST_F(SettingsTest, MessagePromptWritesAppendTheWholeMap) {
    Info().SetIsShowMessagePromptConnect(GlobalInfo::PromptMap{{"1.0", {{"Talvo", false}}}});
    EXPECT_EQ(Stored("IsShowMessagePromptConnect"), "1.0[Talvo:false]");
    // The new map is added behind the old text after a ";", and reading lets the last entry for a
    // version win. A caller therefore has to pass all names of a version, since a name left out
    // would vanish from the result even though the older entry is still in the text.
    Info().SetIsShowMessagePromptConnect(GlobalInfo::PromptMap{{"1.0", {{"Talvo", true}, {"Other", false}}}});
    EXPECT_EQ(Stored("IsShowMessagePromptConnect"), "1.0[Talvo:false];1.0[Other:false,Talvo:true]");
    EXPECT_EQ(Info().IsShowMessagePromptConnect(),
              (GlobalInfo::PromptMap{{"1.0", {{"Talvo", true}, {"Other", false}}}}));
    // For these prompt settings nullopt appends nothing and leaves the text alone, unlike the
    // other settings, where it stores an empty value.
    Info().SetIsShowMessagePromptConnect(std::nullopt);
    EXPECT_EQ(Stored("IsShowMessagePromptConnect"), "1.0[Talvo:false];1.0[Other:false,Talvo:true]");

    // An existing empty text is not the same as an absent key: the separator is still added, which
    // gives a leading ";". The reader skips the empty piece before it, so the map is unaffected.
    Defaults().Set("IsShowMessagePromptAfterUpdate", std::string(""));
    Info().SetIsShowMessagePromptAfterUpdate(GlobalInfo::PromptMap{{"2.0", {{"X", true}}}});
    EXPECT_EQ(Stored("IsShowMessagePromptAfterUpdate"), ";2.0[X:true]");
    EXPECT_EQ(Info().IsShowMessagePromptAfterUpdate(), (GlobalInfo::PromptMap{{"2.0", {{"X", true}}}}));
}

TEST_F(SettingsTest, InMemoryFieldsStartEmpty) {
    EXPECT_FALSE(Info().IsUpdaterFormOpened());
    EXPECT_EQ(Info().EFLastPartition(), std::nullopt);
    // Zero would be a possible partition number, so "not set" is expressed by nullopt and can be
    // restored by setting it.
    Info().SetEFLastPartition(std::uint8_t{3});
    EXPECT_EQ(Info().EFLastPartition(), 3);
    Info().SetEFLastPartition(std::nullopt);
    EXPECT_EQ(Info().EFLastPartition(), std::nullopt);
    Info().SetMajorVersion(6);
    EXPECT_EQ(Info().MajorVersion(), 6);
    // This field lives in the singleton, which outlasts the test, so the 6 is not left behind for
    // others.
    Info().SetMajorVersion(0);
}

// --- Concurrency

TEST_F(SettingsTest, ConcurrentChangesOfTheSameAndOfDifferentSettingsLoseNothing) {
    constexpr int kEach = 40;
    // Each Modify call has to read, change and write under one lock. With a separate get and set,
    // both threads could read the same map, and the later write would drop the other thread's
    // name.
    auto worker = [this](const std::string& prefix) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = prefix + std::to_string(i);
            Info().ModifyDFUPaths([&](auto& paths) { paths[name] = "/" + name; });
            Info().ModifyUserHeadsets([&](auto& headsets) { headsets.push_back(name); });
            // Prompt writes append, so after the run the last entry for "1.0" must hold the names
            // of both threads. An entry built from an outdated map would hide names, because the
            // last one wins.
            Info().ModifyIsShowMessagePromptConnect([&](auto& prompts) { prompts["1.0"][name] = false; });
            Info().ModifyAvailableUpdatesText(
                [&](const std::optional<std::string>& stored) { return stored.value_or("") + name + ";"; });
            Info().SetExceptionCounter(i);  // a different setting in between
        }
    };
    // The prefixes keep the names apart: a0 to a39 and b0 to b39 make 80 different ones, so any
    // smaller count below means a lost change.
    std::thread a(worker, "a");
    std::thread b(worker, "b");
    a.join();
    b.join();
    EXPECT_EQ(Info().DFUPaths().size(), 2u * kEach);
    EXPECT_EQ(Info().UserHeadsets().size(), 2u * kEach);
    EXPECT_EQ(Info().IsShowMessagePromptConnect().at("1.0").size(), 2u * kEach);
    // Every name is followed by ";", so splitting gives one more, empty piece after the last: 81
    // for 80 names.
    EXPECT_EQ(String::Split(*Info().AvailableUpdatesText(), ";").size(), 2u * kEach + 1);
    // Drops what is held in memory, to show that the last write to reach the file was not an older
    // state.
    Defaults().Reopen();
    EXPECT_EQ(Info().DFUPaths().size(), 2u * kEach) << "and so does the file";
}

}  // namespace
