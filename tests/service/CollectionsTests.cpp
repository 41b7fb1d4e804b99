/*
 * Tests how a read catalogue is linked into records that point at each other, and what the client
 * then takes from it. Most tests call ReadDatabase or LinkSettings on the fixture's client, then
 * compare record ids, the running system, the chosen settings, files on disk or the calls recorded
 * by the device hooks. Info carries the version, edition limits and timeouts that steer those
 * choices, so tests change it and ask again. File stamps taken before and after a second read show
 * whether anything was rewritten.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"
#include "tests/service/ServiceTest.h"

using namespace servicetest;

namespace {

// Turns a list of linked records into their ids in list order, so one comparison catches a
// missing, extra or misplaced link. The member pointer names the id field, which lets one helper
// serve every record type. A list that is not set gives the same empty result as a list without
// records.
template <typename T>
std::vector<std::int64_t> Ids(const Links<T>& links, std::int64_t T::*id) {
    std::vector<std::int64_t> ids;
    if (links) {
        for (const T* record : *links)
            ids.push_back(record->*id);
    }
    return ids;
}

// Gives one stamp per path, in the order of the paths, so a caller can pick out a file by
// position. A default stamp means there is no file. That is reported as a failure, because a file
// missing both before and after would otherwise compare as unchanged. ADD_FAILURE is used since
// the ASSERT macros cannot return from a function with a result.
std::vector<testsupport::FileStamp> Stamps(const std::vector<std::string>& paths) {
    std::vector<testsupport::FileStamp> stamps;
    for (const auto& path : paths) {
        stamps.push_back(testsupport::StampOf(path));
        if (stamps.back() == testsupport::FileStamp{}) ADD_FAILURE() << "no file " << path;
    }
    return stamps;
}

// Walks the records of the type in catalogue order and returns the first with the id, or null when
// there is none. Callers that dereference the result at once rely on the test catalogue holding
// that id.
template <typename T>
T* ById(const Catalogue& catalogue, std::int64_t T::*id, std::int64_t value) {
    for (T* record : catalogue.Records<T>()) {
        if (record->*id == value) return record;
    }
    return nullptr;
}

class CollectionsTest : public ServiceTest {
  protected:
    // The base set-up has to come first; the flag is then in place before any test body reads or
    // links.
    void SetUp() override {
        ServiceTest::SetUp();
        Info().SetUserForbidAppUpdate(true);
    }

    // Links the settings and systems given as JSON arrays, as a read would.
    void LinkSettings(const std::string& settings, const std::string& systems) {
        // The lists are handed over before the link-up, which takes no arguments and works on what
        // the client already holds.
        CatalogueLists lists;
        lists.applicationSettingsDto = ApplicationSettings::ListFromJsonText(settings);
        lists.operatingSystemsDto = OS::ListFromJsonText(systems);
        client_->SetLists(std::move(lists));
        client_->UpdateDatabaseCollections();
    }
};

TEST_F(CollectionsTest, TheLinkUpFollowsIdsAndBackReferencesInTheServicesOrder) {
    client_->ReadDatabase(false);
    const auto catalogue = client_->CurrentCatalogue();
    const auto& c = *catalogue;

    // Both records are dereferenced below, so a missing one has to end the test here.
    auto* kestrel = ById(c, &DeviceModel::DeviceModelId, 1);
    auto* meridian = ById(c, &DeviceModel::DeviceModelId, 2);
    ASSERT_TRUE(kestrel && meridian);
    EXPECT_EQ(Ids(kestrel->CoreConfigurations, &CoreConfiguration::CoreConfigurationId),
              (std::vector<std::int64_t>{1, 2}))
        << "ids [2, 1, 99]: list order, unknown id ignored";
    // Compares the pointers and not the ids: a separate copy with id 1 would fail.
    EXPECT_EQ(kestrel->CoreConfigurations->front(), meridian->CoreConfigurations->front())
        << "one shared record";
    EXPECT_EQ(Ids(kestrel->DFUHelpDocumentChineseData, &DFUHelpDocumentChinese::DFUHelpDocumentChineseId),
              std::vector<std::int64_t>{31});
    EXPECT_EQ(Ids(ById(c, &DeviceModel::DeviceModelId, 5)->CoreConfigurations,
                  &CoreConfiguration::CoreConfigurationId),
              std::vector<std::int64_t>{})
        << "no ids: an empty list";

    // The reverse direction: models 1 and 2 both name configuration 1, so it must list both of
    // them, in order.
    auto* configuration = ById(c, &CoreConfiguration::CoreConfigurationId, 1);
    EXPECT_EQ(Ids(configuration->DeviceModels, &DeviceModel::DeviceModelId),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(Ids(configuration->Firmwares, &Firmware::FirmwareId), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(Ids(configuration->Drivers, &Driver::DriverId), std::vector<std::int64_t>{1});
    EXPECT_EQ(Ids(configuration->AdkVersionIntervals, &AdkVersionInterval::AdkVersionIntervalId),
              std::vector<std::int64_t>{1});

    auto* settings = ById(c, &DeviceSettings::DeviceSettingsId, 1);
    EXPECT_EQ(Ids(settings->TalvoButtons, &TalvoButton::TalvoButtonId), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(Ids(settings->DeviceOptions, &DeviceOption::DeviceOptionId), std::vector<std::int64_t>{1});
    EXPECT_EQ(Ids(ById(c, &TalvoButton::TalvoButtonId, 1)->TalvoButtonChineseData,
                  &TalvoButtonChinese::TalvoButtonChineseId),
              std::vector<std::int64_t>{11});
    EXPECT_EQ(Ids(ById(c, &DeviceOption::DeviceOptionId, 1)->DeviceOptionChineseData,
                  &DeviceOptionChinese::DeviceOptionChineseId),
              std::vector<std::int64_t>{21});
    EXPECT_EQ(Ids(ById(c, &Firmware::FirmwareId, 2)->ExternalFlashFirmwareData,
                  &ExternalFlashFirmware::ExternalFlashFirmwareId),
              std::vector<std::int64_t>{41});

    // Interval 1 finds its partners and interval 2 finds none. The assertion guards the
    // dereference of ADKData that follows.
    auto* matched = ById(c, &AdkVersionInterval::AdkVersionIntervalId, 1);
    auto* unmatched = ById(c, &AdkVersionInterval::AdkVersionIntervalId, 2);
    ASSERT_TRUE(matched->ADKData && matched->CoreConfigurationData);
    EXPECT_EQ(matched->ADKData->VersionString, "3.0") << "of two ADKs with the id, the first";
    // The negated "or" requires both links of the unmatched interval to be unset.
    EXPECT_FALSE(unmatched->ADKData || unmatched->CoreConfigurationData);

    auto* system = ById(c, &OS::OSId, 2);
    EXPECT_EQ(Ids(system->ApplicationsSettings, &ApplicationSettings::ApplicationSettingsId),
              (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Ids(system->Drivers, &Driver::DriverId), std::vector<std::int64_t>{1});
    EXPECT_EQ(Ids(system->ApplicationUpdates, &ApplicationUpdate::ApplicationUpdateId),
              std::vector<std::int64_t>{1});
    EXPECT_EQ(Ids(ById(c, &Driver::DriverId, 1)->OperatingSystems, &OS::OSId), std::vector<std::int64_t>{2});
}

TEST_F(CollectionsTest, TheRunningSystemIsTheFirstNamedMacRecordOfItsVersion) {
    EXPECT_FALSE(client_->CurrentOperatingSystem()) << "nothing linked yet";
    client_->ReadDatabase(false);
    ASSERT_TRUE(client_->CurrentOperatingSystem());
    EXPECT_EQ(client_->CurrentOperatingSystem()->OSId, 2) << "the nameless record 1 is passed over";
    // There is no new read here: the answer follows the version Info holds at the time of the
    // call, so minor version 12 gives record 4.
    Info().SetMinorVersion(12);
    EXPECT_EQ(client_->CurrentOperatingSystem()->OSId, 4);
    Info().SetMinorVersion(0);
    EXPECT_FALSE(client_->CurrentOperatingSystem()) << "10.0 is a Windows record";
}

TEST_F(CollectionsTest, TheFittingSettingsWithTheLowestPriorityWin) {
    const std::string systems =
        R"([{"OSId": 2, "Name": "El Capitan", "MajorVersion": 10, "MinorVersion": 11, "OSTypeInt": 2}])";
    // The backslashes are literal in this raw string. The text is pasted into a JSON string value,
    // so the inner quotes must arrive escaped for the outer parse to yield the interval list as
    // text.
    const std::string any =
        R"([{\"MinInterval\": {\"StringVersion\": \"x\"}, \"MaxInterval\": {\"StringVersion\": \"x\"}}])";
    // Builds one settings record that fits the system with id 2. Edition 3 is the default; the
    // case with edition 4 expects its record to be passed over even though its priority 1 beats 5.
    auto set = [&](int id, int priority, bool enabled, int edition = 3) {
        return "{\"ApplicationSettingsId\": " + std::to_string(id) +
               ", \"Priority\": " + std::to_string(priority) +
               ", \"IsEnabled\": " + (enabled ? "true" : "false") +
               ", \"ProductVersionTypeInt\": " + std::to_string(edition) +
               ", \"VersionIntervalsString\": \"" + any + "\", \"OperatingSystemsIds\": [2]}";
    };
    struct Case {
        const char* what;
        std::string settings;
        bool allowDisabled;
        std::int64_t expected;
    };
    // The lowest number wins, so 2 beats 5 and -1 beats 0. On a tie of 2 and 2 the earlier record
    // wins. A disabled record with priority 1 loses to an enabled one with 5 unless disabled items
    // are allowed.
    const std::vector<Case> cases = {
        {"5 and 2", "[" + set(1, 5, true) + ", " + set(2, 2, true) + "]", false, 2},
        {"2 and 2", "[" + set(1, 2, true) + ", " + set(2, 2, true) + "]", false, 1},
        {"negative", "[" + set(1, 0, true) + ", " + set(2, -1, true) + "]", false, 2},
        {"disabled", "[" + set(1, 5, true) + ", " + set(2, 1, false) + "]", false, 1},
        {"disabled allowed", "[" + set(1, 5, true) + ", " + set(2, 1, false) + "]", true, 2},
        {"other edition", "[" + set(1, 5, true) + ", " + set(2, 1, true, 4) + "]", false, 1},
        {"none fits", "[" + set(1, 5, false) + "]", false, 0},
    };
    // All cases share one client, so each link-up replaces the lists of the case before. The flag
    // is set first, so that linking and the query below see the same value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Info().SetIsDisabledItemsAllowed(c.allowDisabled);
        LinkSettings(c.settings, systems);
        // The result is dereferenced even when no record fits: a default set with id 0 is returned
        // then, which is what the last case expects.
        EXPECT_EQ(client_->CurrentApplicationSettings()->ApplicationSettingsId, c.expected);
    }
}

// Nothing is read or linked here. The 420 put into Info comes back as DatabaseCheckOption, so the
// default set takes that value from Info and not from a constant.
TEST_F(CollectionsTest, WithoutFittingSettingsADefaultSetIsMadeEachTime) {
    Info().SetDatabaseCheckTimeout(420);
    const auto first = client_->CurrentApplicationSettings();
    const auto second = client_->CurrentApplicationSettings();
    // Both results are held at the same time, so a reused address cannot make two records look
    // like one.
    EXPECT_NE(first, second) << "a new record every time";
    EXPECT_EQ(first->ApplicationSettingsId, 0);
    EXPECT_EQ(first->Name, "");
    EXPECT_EQ(first->ProductVersionType(), ProductVersionTypes::Zyr_Updater_Mac_Online);
    EXPECT_TRUE(first->IsEnabled);
    EXPECT_EQ(first->DatabaseCheckOption, 420);
    EXPECT_EQ(first->SoftwareUpdateCheckCriticalOption, 3600);
    EXPECT_EQ(first->SoftwareUpdateNextCheckCriticalOption, 86400);
    EXPECT_EQ(first->DriverUpdateCheckOption, 3600);
    EXPECT_EQ(first->DeleteFirmwaresTimeout, 20);
    EXPECT_TRUE(first->IsShowFirmwareDownloadError && first->IsShowDriverDownloadError);
    EXPECT_EQ(first->DisplayUpdatesNotificationsOption(), DisplayUpdatesNotificationsOptions::DisplayToolTip);
    EXPECT_EQ(first->LogLevel(), LogLevels::Info);
    EXPECT_TRUE(first->IsLogEncrypted);
    EXPECT_FALSE(first->ReadMeDocumentBytes() || first->TroubleshootingDocumentBytes());
    EXPECT_TRUE(VersionInterval::IsVersionInIntervals(Version::initWithVersion(std::string("1.0")),
                                                      first->VersionIntervals()));
    ASSERT_TRUE(first->OperatingSystems && first->OperatingSystems->size() == 1);
    const OS* system = first->OperatingSystems->front();
    EXPECT_EQ(system->MajorVersion, 10);
    EXPECT_EQ(system->MinorVersion, 11);
    EXPECT_EQ(system->OSType(), OSTypes::OSX);
    // The made system refers back to the settings through a plain pointer, which is usable only
    // while first is held.
    ASSERT_TRUE(system->ApplicationsSettings);
    EXPECT_EQ(*system->ApplicationsSettings, std::vector<ApplicationSettings*>{first.get()});
}

TEST_F(CollectionsTest, TheServicesSettingsAreApplied) {
    // The logger starts with values that differ from the ones expected after the read, so a match
    // below can come only from the read having applied them.
    Logger::setLogLevel(LogLevels::Info);
    Logger::SetIsLogEncrypted(true);
    client_->ReadDatabase(false);

    EXPECT_EQ(Logger::LogLevel(), LogLevels::Trace);
    EXPECT_EQ(Info().LogLevel(), LogLevels::Trace);
    EXPECT_FALSE(Logger::GetIsLogEncrypted());
    // AppData is dereferenced next, so it must be set. It is held encrypted and therefore compared
    // after decryption.
    ASSERT_TRUE(Info().AppData());
    EXPECT_EQ(Info().DecryptString(*Info().AppData()), "false");
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 900);
    EXPECT_EQ(Info().DriverUpdateCheckOption(), 7200);
    EXPECT_EQ(platform::store::ReadFile(GlobalDefinitions::ReadmeFilePath()),
              "{\\rtf1 Readme of the current release}");
    EXPECT_EQ(platform::store::ReadFile(GlobalDefinitions::TroubleshootingFilePath()),
              "{\\rtf1 Troubleshooting}")
        << "at its fixed place, whatever name the service gives it";
    EXPECT_FALSE(std::filesystem::exists(GlobalDefinitions::ProductFolderPath() + "/Troubleshooting.rtf"));
    // Only a lower bound is checked, so further refreshes during the read do no harm.
    EXPECT_GE(announcer_->MenuRefreshes(), 1);

    // Every configuration of every model, in order, shared ones again; a model without any adds none.
    EXPECT_EQ(hooks_->Pairs(), (std::vector<VendorProductPair>{
                                   {2578, 4097},
                                   {2578, 65535},  // Kestrel 52
                                   {2578, 4097},
                                   {1133, 2},  // Meridian
                                   {1133, 2},  // Kestrel 52 HID
                                   {1133, 2},  // the disabled prototype
                               }));
}

// Opening a pipe for reading blocks until something opens it for writing, so a plain look at the
// old readme would hang the read. The folder in the other document's place cannot be replaced by a
// file and must be left as it is, without stopping the remaining settings.
TEST_F(CollectionsTest, APipeInADocumentsPlaceHoldsUpNoReadAndAFolderThereStays) {
    // Made before the read, so the read already finds the folder there.
    std::filesystem::create_directory(GlobalDefinitions::TroubleshootingFilePath());
    EXPECT_TRUE(testsupport::ReturnsWithoutAWriter({GlobalDefinitions::ReadmeFilePath()},
                                                   [&] { client_->ReadDatabase(false); }));
    EXPECT_EQ(platform::store::ReadFile(GlobalDefinitions::ReadmeFilePath()),
              "{\\rtf1 Readme of the current release}");
    EXPECT_TRUE(std::filesystem::is_directory(GlobalDefinitions::TroubleshootingFilePath()));
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 900) << "the rest of the settings applied";
}

TEST_F(CollectionsTest, ALinkUpThatChangesNothingWritesNothing) {
    client_->ReadDatabase(false);
    // The defaults file goes first in the list, which is why its old stamp is before.front()
    // further down.
    const std::string defaults = platform::store::UserDefaults::Standard().Path();
    const std::vector<std::string> files = {defaults, GlobalDefinitions::ConfigFilePath(),
                                            GlobalDefinitions::ReadmeFilePath(),
                                            GlobalDefinitions::TroubleshootingFilePath()};
    // Taken after the first read, which may write freely; only the second one has to leave the
    // files alone.
    const auto before = Stamps(files);
    client_->ReadDatabase(false);
    EXPECT_EQ(Stamps(files), before) << "the same catalogue again: no file written or replaced";
    EXPECT_EQ(Info().DecryptString(*Info().AppData()), "false");

    // A value that does change is written.
    LinkSettings(
        R"([{"ApplicationSettingsId": 7, "ProductVersionTypeInt": 3, "IsEnabled": true,)"
        R"( "DatabaseCheckOption": 1200, "DriverUpdateCheckOption": 7200, "LogLevelInt": 6,)"
        R"( "IsLogEncrypted": false, "OperatingSystemsIds": [2], "VersionIntervalsString":)"
        R"( "[{\"MinInterval\": {\"StringVersion\": \"x\"}, \"MaxInterval\": {\"StringVersion\": \"x\"}}]"}])",
        R"([{"OSId": 2, "Name": "El Capitan", "MajorVersion": 10, "MinorVersion": 11, "OSTypeInt": 2}])");
    // The check timeout moves from the 900 of the read to 1200, while the driver option stays at
    // 7200, so one changed value is enough to cause a write.
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 1200);
    EXPECT_NE(testsupport::StampOf(defaults), before.front()) << "written";
}

// Hooks may be bound after linking: they are then given the pairs of the catalogue already linked,
// the same six that a read passes to hooks bound beforehand.
TEST_F(CollectionsTest, HooksBoundAfterTheFirstLinkGetTheScanAndThePairs) {
    // Unbinds the fixture's hooks before the read, so they must show no scan at the end.
    client_->SetDeviceHooks(nullptr);
    client_->ReadDatabase(false);
    auto late = std::make_shared<RecordingDeviceHooks>();
    client_->SetDeviceHooks(late);
    EXPECT_EQ(late->Pairs().size(), 6u);
    // The pairs are checked at once and so must arrive before SetDeviceHooks returns, while the
    // scan may follow a little later and is waited for.
    EXPECT_TRUE(Soon([&] { return late->Scans() == 1; }));
    EXPECT_EQ(hooks_->Scans(), 0);
}

}  // namespace
