/*
 * Checks how a Catalogue turns separately delivered record lists into one graph of records linked
 * by id, and how long that graph lives. The first linking tests build the same small JSON fixture,
 * link it and confirm the number of records per kind before they index into the lists by position.
 * Further tests cover repeated ids, a snapshot kept alive through a single record, publishing
 * while another thread reads, and records linked by hand. Links are raw pointers inside an
 * optional vector, so a test must hold the catalogue, or a shared pointer to one of its records,
 * for as long as it follows them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "model/Catalogue.h"
#include "tests/model/LogCapture.h"

namespace {

// T appears only in the result, so it can't be deduced and each call names the record kind. The
// text goes through the kind's own list parser, which lets a fixture be written as a delivery
// would be.
template <typename T>
std::vector<std::shared_ptr<T>> List(const char* json) {
    return T::ListFromJsonText(std::string(json));
}

// The records a link holds; none, and a failure, when the link was never filled.
template <typename T>
std::vector<T*> Linked(const Links<T>& links) {
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // vector. The failure is therefore nonfatal, and the fallback below lets the test go on with
    // an empty list.
    EXPECT_TRUE(links.has_value()) << "every linked list is filled";
    return links.value_or(std::vector<T*>{});
}

// Reduces a link to its ids in link order, so one vector comparison checks membership, order and
// repeats together. The id reader goes through std::invoke and may be a data member pointer, such
// as &Driver::DriverId, or a function, such as ConfigurationId.
template <typename T, typename Id>
std::vector<std::int64_t> Ids(const Links<T>& links, Id id) {
    std::vector<std::int64_t> ids;
    for (const T* record : Linked(links))
        ids.push_back(std::invoke(id, *record));
    return ids;
}

// The first record a link holds; null, and a failure, when it holds none.
template <typename T>
T* First(const Links<T>& links) {
    // A copy of the pointers, not of the records: the pointer returned below outlives this vector
    // and stays valid as long as its record does.
    const auto records = Linked(links);
    EXPECT_FALSE(records.empty()) << "a link to follow";
    // The check above does not stop the caller, so a test that dereferences the result needs its
    // own ASSERT against null first.
    return records.empty() ? nullptr : records.front();
}

std::int64_t ConfigurationId(const CoreConfiguration& c) { return c.CoreConfigurationId; }

// One delivery small enough to trace by hand, parsed afresh on each call so that tests don't share
// records. It mixes matching references with repeated ids, ids that name no record, and pairs
// where only one side names the other; the expected values in the tests depend on these details.
CatalogueLists SmallRead() {
    CatalogueLists lists;
    // Configuration 2 names model 10, but model 10 does not name it back; configuration 3 names
    // nothing, yet model 10 names it. These one-sided pairs show which side's list fills which
    // link.
    lists.coreConfigurationsDto = List<CoreConfiguration>(R"([
        {"CoreConfigurationId": 1, "DeviceModelsIds": [10, 11], "DeviceSettingsIds": [20], "FirmwaresIds": [30],
         "DriversIds": [40], "AdkVersionIntervalsIds": [50]},
        {"CoreConfigurationId": 2, "DeviceModelsIds": [10]},
        {"CoreConfigurationId": 3}])");
    lists.deviceModelsDto = List<DeviceModel>(R"([
        {"DeviceModelId": 10, "CoreConfigurationsIds": [3, 1, 3, 99]},
        {"DeviceModelId": 11, "CoreConfigurationsIds": [1]}])");
    lists.deviceSettingsDto = List<DeviceSettings>(R"([
        {"DeviceSettingsId": 20, "CoreConfigurationsIds": [1], "TalvoButtonIds": [60], "DeviceOptionIds": [70]}])");
    lists.firmwaresDto =
        List<Firmware>(R"([{"FirmwareId": 30, "CoreConfigurationsIds": [1]}, {"FirmwareId": 31}])");
    // Records 1 and 3 belong to firmware 30, while record 2 names firmware 99, which is not
    // delivered. Firmware 31 is named by none of them.
    lists.externalFlashFirmwareDto = List<ExternalFlashFirmware>(R"([
        {"ExternalFlashFirmwareId": 1, "FirmwareId": 30}, {"ExternalFlashFirmwareId": 2, "FirmwareId": 99},
        {"ExternalFlashFirmwareId": 3, "FirmwareId": 30}])");
    lists.driversDto =
        List<Driver>(R"([{"DriverId": 40, "CoreConfigurationsIds": [1], "OperatingSystemsIds": [80]}])");
    // Interval 51 names a configuration and an ADK that are not delivered, so both of its single
    // references have to end up null.
    lists.adkVersionIntervalsDto = List<AdkVersionInterval>(R"([
        {"AdkVersionIntervalId": 50, "CoreConfigurationId": 1, "AdkId": 90},
        {"AdkVersionIntervalId": 51, "CoreConfigurationId": 77, "AdkId": 77}])");
    // Only the first of the two ADKs with id 90 lists interval 50. That difference lets a test
    // tell from the links which of them was kept.
    lists.adksDto = List<Adk>(R"([{"AdkId": 90, "AdkVersionIntervalsIds": [50]}, {"AdkId": 90}])");
    lists.talvoButtonsDto =
        List<TalvoButton>(R"([{"TalvoButtonId": 60, "DeviceSettingsIds": [20]}, {"TalvoButtonId": 61}])");
    lists.talvoButtonChineseDto =
        List<TalvoButtonChinese>(R"([{"TalvoButtonId": 60, "TalvoButtonChineseId": 1}])");
    lists.deviceOptionsDto = List<DeviceOption>(R"([{"DeviceOptionId": 70, "DeviceSettingsIds": [20]}])");
    lists.deviceOptionChineseDto =
        List<DeviceOptionChinese>(R"([{"DeviceOptionChineseId": 1, "DeviceOptionId": 70},
        {"DeviceOptionChineseId": 2, "DeviceOptionId": 70}])");
    lists.dFUHelpDocumentChineseDto =
        List<DFUHelpDocumentChinese>(R"([{"DeviceModelId": 11, "DFUHelpDocumentChineseId": 1},
        {"DeviceModelId": 12, "DFUHelpDocumentChineseId": 2}])");
    // System 80 lists only settings record 100, while records 100 and 101 both list system 80.
    // System 81 lists nothing and is reached from record 101 alone.
    lists.operatingSystemsDto = List<OS>(R"([
        {"OSId": 80, "Name": "El Capitan", "OSTypeInt": 2, "DriversIds": [40], "ApplicationsSettingsIds": [100],
         "ApplicationUpdatesIds": [110]},
        {"OSId": 81}])");
    lists.applicationSettingsDto = List<ApplicationSettings>(R"([
        {"ApplicationSettingsId": 100, "OperatingSystemsIds": [80]},
        {"ApplicationSettingsId": 101, "OperatingSystemsIds": [81, 80]},
        {"ApplicationSettingsId": 102}])");
    lists.applicationUpdatesDto =
        List<ApplicationUpdate>(R"([{"ApplicationUpdateId": 110, "OperatingSystemsIds": [80]}])");
    return lists;
}

// Whether every kind kept its records of SmallRead(), of the two ADKs with one id the first: the tests
// that link it index them.
bool KeepsSmallRead(const Catalogue& c) {
    const std::vector<std::size_t> counts{c.Records<CoreConfiguration>().size(),
                                          c.Records<DeviceModel>().size(),
                                          c.Records<DeviceSettings>().size(),
                                          c.Records<Firmware>().size(),
                                          c.Records<ExternalFlashFirmware>().size(),
                                          c.Records<Driver>().size(),
                                          c.Records<AdkVersionInterval>().size(),
                                          c.Records<Adk>().size(),
                                          c.Records<TalvoButton>().size(),
                                          c.Records<TalvoButtonChinese>().size(),
                                          c.Records<DeviceOption>().size(),
                                          c.Records<DeviceOptionChinese>().size(),
                                          c.Records<DFUHelpDocumentChinese>().size(),
                                          c.Records<OS>().size(),
                                          c.Records<ApplicationSettings>().size(),
                                          c.Records<ApplicationUpdate>().size()};
    // The eighth number is 1 because the two delivered ADKs share id 90. Records whose references
    // match nothing, such as interval 51, still count. A record added to SmallRead() with a new id
    // needs its number raised here.
    const std::vector<std::size_t> delivered{3, 2, 1, 2, 3, 1, 2, 1, 2, 1, 1, 2, 2, 2, 3, 1};
    EXPECT_EQ(counts, delivered) << "records per kind, in the order of CatalogueLists";
    // The result lets a caller wrap the call in ASSERT_TRUE and stop. The nonfatal check above
    // would let it run on and index past the end of a short list.
    return counts == delivered;
}

// Covers links filled from a record's own list of ids. The ids select records, but the order comes
// from the target kind's list, and each side of a pair is filled from its own ids.
TEST(CatalogueLink, IdListLinksFollowTheOtherListsOrder) {
    auto catalogue = Catalogue::Link(SmallRead());
    ASSERT_TRUE(KeepsSmallRead(*catalogue));
    const auto& models = catalogue->Records<DeviceModel>();
    // Configurations are delivered as 1, 2, 3. Model 10 names 3 and 1, so walking that order gives
    // {1, 3}. Configuration 2 stays out although it names model 10, because the model's own list
    // decides here.
    EXPECT_EQ(Ids(models[0]->CoreConfigurations, ConfigurationId), (std::vector<std::int64_t>{1, 3}))
        << "ids [3, 1, 3, 99]: the list's order, once each, unknown ids ignored";
    // One record, reached from both models.
    EXPECT_EQ(First(models[0]->CoreConfigurations), First(models[1]->CoreConfigurations));

    const auto& configurations = catalogue->Records<CoreConfiguration>();
    EXPECT_EQ(Ids(configurations[0]->DeviceModels, &DeviceModel::DeviceModelId),
              (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(Linked(configurations[0]->DeviceSettingsData).size(), 1u);
    EXPECT_EQ(Ids(configurations[0]->Firmwares, &Firmware::FirmwareId), (std::vector<std::int64_t>{30}));
    EXPECT_EQ(Ids(configurations[0]->Drivers, &Driver::DriverId), (std::vector<std::int64_t>{40}));
    EXPECT_EQ(Ids(configurations[0]->AdkVersionIntervals, &AdkVersionInterval::AdkVersionIntervalId),
              (std::vector<std::int64_t>{50}));
    // Model 10 does name configuration 3, but that does not fill the link in this direction.
    EXPECT_TRUE(Linked(configurations[2]->DeviceModels).empty())
        << "an absent id list links nothing, but a list";
    // An unset link differs from an empty one: statistics records are not linked here, so the
    // optional holds no vector at all.
    EXPECT_FALSE(configurations[0]->StatisticsRecords.has_value());

    const auto* settings = catalogue->Records<DeviceSettings>()[0];
    EXPECT_EQ(First(settings->CoreConfigurations), configurations[0]);
    EXPECT_EQ(Ids(settings->TalvoButtons, &TalvoButton::TalvoButtonId), (std::vector<std::int64_t>{60}));
    EXPECT_EQ(Ids(settings->DeviceOptions, &DeviceOption::DeviceOptionId), (std::vector<std::int64_t>{70}));
    EXPECT_EQ(First(catalogue->Records<TalvoButton>()[0]->DeviceSettingsData), settings);
    // Button 61 carries no id list. Linked() would report a failure if the link were unset, so
    // this checks for a filled, empty list.
    EXPECT_TRUE(Linked(catalogue->Records<TalvoButton>()[1]->DeviceSettingsData).empty());
    EXPECT_EQ(First(catalogue->Records<DeviceOption>()[0]->DeviceSettingsData), settings);
    EXPECT_EQ(First(catalogue->Records<Firmware>()[0]->CoreConfigurations), configurations[0]);
    EXPECT_EQ(Ids(catalogue->Records<Driver>()[0]->OperatingSystems, &OS::OSId),
              (std::vector<std::int64_t>{80}));
    EXPECT_EQ(
        Ids(catalogue->Records<Adk>()[0]->AdkVersionIntervals, &AdkVersionInterval::AdkVersionIntervalId),
        (std::vector<std::int64_t>{50}));
    EXPECT_EQ(Ids(catalogue->Records<ApplicationUpdate>()[0]->OperatingSystems, &OS::OSId),
              (std::vector<std::int64_t>{80}));
    // Settings record 101 names its systems as [81, 80]; the link follows the systems' delivery
    // order instead.
    EXPECT_EQ(Ids(catalogue->Records<ApplicationSettings>()[1]->OperatingSystems, &OS::OSId),
              (std::vector<std::int64_t>{80, 81}));
}

// Covers links where one record carries the id of another. The named record collects those that
// point to it, in delivery order, or the pointing record gets a single pointer. Without a match
// the collected list is empty and the single pointer is null.
TEST(CatalogueLink, BackReferenceLinks) {
    auto catalogue = Catalogue::Link(SmallRead());
    ASSERT_TRUE(KeepsSmallRead(*catalogue));
    const auto* firmware = catalogue->Records<Firmware>()[0];
    EXPECT_EQ(Ids(firmware->ExternalFlashFirmwareData, &ExternalFlashFirmware::ExternalFlashFirmwareId),
              (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(Linked(catalogue->Records<Firmware>()[1]->ExternalFlashFirmwareData).empty());
    // Help document 1 names model 11 and document 2 names model 12, which is not delivered, so
    // model 10 collects nothing and model 11 exactly one.
    EXPECT_TRUE(Linked(catalogue->Records<DeviceModel>()[0]->DFUHelpDocumentChineseData).empty());
    EXPECT_EQ(Linked(catalogue->Records<DeviceModel>()[1]->DFUHelpDocumentChineseData).size(), 1u);
    EXPECT_EQ(Linked(catalogue->Records<TalvoButton>()[0]->TalvoButtonChineseData).size(), 1u);
    EXPECT_TRUE(Linked(catalogue->Records<TalvoButton>()[1]->TalvoButtonChineseData).empty());
    EXPECT_EQ(Linked(catalogue->Records<DeviceOption>()[0]->DeviceOptionChineseData).size(), 2u);

    const auto& intervals = catalogue->Records<AdkVersionInterval>();
    EXPECT_EQ(intervals[0]->CoreConfigurationData, catalogue->Records<CoreConfiguration>()[0]);
    EXPECT_EQ(intervals[0]->ADKData, catalogue->Records<Adk>()[0]) << "of two ADKs with the id, the first";
    // The next line follows this pointer, so a null has to end the test here rather than crash it.
    ASSERT_NE(intervals[0]->ADKData, nullptr);
    // The second ADK with id 90 has no interval ids and would show an empty list, so a size of 1
    // also proves which one was linked.
    EXPECT_EQ(Linked(intervals[0]->ADKData->AdkVersionIntervals).size(), 1u) << "the first as delivered";
    EXPECT_EQ(intervals[1]->CoreConfigurationData, nullptr);
    EXPECT_EQ(intervals[1]->ADKData, nullptr);
}

// The settings link of a system joins two sources: the ids the system lists itself and the
// settings records that list the system. Looking at either source alone would lose records in this
// fixture.
TEST(CatalogueLink, OperatingSystemsGetTheirSettingsFromEitherSide) {
    auto catalogue = Catalogue::Link(SmallRead());
    ASSERT_TRUE(KeepsSmallRead(*catalogue));
    const auto& systems = catalogue->Records<OS>();
    auto settingsIds = [](const OS* system) {
        return Ids(system->ApplicationsSettings, &ApplicationSettings::ApplicationSettingsId);
    };
    // Record 100 and system 80 name each other, yet 100 appears once. Record 101 comes only from
    // its own list [81, 80].
    EXPECT_EQ(settingsIds(systems[0]), (std::vector<std::int64_t>{100, 101}));
    // System 81 has no ids of its own, so its one entry comes wholly from record 101. Record 102
    // names no system and shows up in neither list.
    EXPECT_EQ(settingsIds(systems[1]), (std::vector<std::int64_t>{101}));
    EXPECT_EQ(Ids(systems[0]->Drivers, &Driver::DriverId), (std::vector<std::int64_t>{40}));
    EXPECT_EQ(Ids(systems[0]->ApplicationUpdates, &ApplicationUpdate::ApplicationUpdateId),
              (std::vector<std::int64_t>{110}));
}

// Links a read in which only the model list arrived. Id 5 has no configuration to match, and the
// model must still get an empty list rather than an unset link. The last check asks the ready-made
// empty catalogue the same kind of question.
TEST(CatalogueLink, RelinkingAReadThatFailedHalfWayIsHarmless) {
    CatalogueLists lists;
    lists.deviceModelsDto = List<DeviceModel>(R"([{"DeviceModelId": 1, "CoreConfigurationsIds": [5]}])");
    auto catalogue = Catalogue::Link(std::move(lists));
    ASSERT_EQ(catalogue->Records<DeviceModel>().size(), 1u);
    EXPECT_TRUE(Linked(catalogue->Records<DeviceModel>()[0]->CoreConfigurations).empty());
    EXPECT_TRUE(Catalogue::Empty()->DeviceModels().empty());
}

// A kind delivered with ids 5, 6, 5, 5: the first 5 stays, the later ones go, logged once.
template <typename T>
void ExpectOneRecordPerId(std::vector<std::shared_ptr<T>> CatalogueLists::*list, const std::string& kind,
                          const std::string& key) {
    CatalogueLists lists;
    // The start of a JSON object up to its id value. With key AdkId the text below becomes
    // [{"AdkId": 5}, {"AdkId": 6}, {"AdkId": 5}, {"AdkId": 5}].
    const std::string record = "{\"" + key + "\": ";
    lists.*list =
        T::ListFromJsonText("[" + record + "5}, " + record + "6}, " + record + "5}, " + record + "5}]");
    // Shows that parsing kept all four records, so a shorter result later is the work of linking.
    // It also guards the two indexes on the next line.
    ASSERT_EQ((lists.*list).size(), 4u) << kind;
    // Addresses rather than ids: three records share id 5, and only the address tells which of
    // them stayed.
    const std::vector<T*> expected{(lists.*list)[0].get(), (lists.*list)[1].get()};
    // Has to exist before the Link() call below, whose message it is meant to catch.
    LogCapture log;
    // The lists are not moved away, so they go on owning all four records and the expected
    // addresses stay valid whichever copies the link drops.
    const auto catalogue = Catalogue::Link(lists);
    EXPECT_EQ(catalogue->Records<T>(), expected) << kind;
    const auto texts = log.Texts();
    // The logged number counts all deliveries of id 5, the kept one included. One line covers both
    // dropped copies, so the exact text must occur once, not twice.
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Catalogue Link(): " + kind + " 5 delivered 3 times, the first one is used"),
              1)
        << kind;
}

// Runs the check for the same sixteen kinds that KeepsSmallRead() counts; T is deduced from the
// member pointer. A fatal failure in the helper leaves only the helper, so the remaining kinds are
// still checked. A new kind needs its own call here, with its name as logged and its id key as
// written in JSON.
TEST(CatalogueLink, EveryKindKeepsOneRecordPerIdTheOneDeliveredFirst) {
    ExpectOneRecordPerId(&CatalogueLists::adksDto, "Adk", "AdkId");
    ExpectOneRecordPerId(&CatalogueLists::adkVersionIntervalsDto, "AdkVersionInterval",
                         "AdkVersionIntervalId");
    ExpectOneRecordPerId(&CatalogueLists::applicationSettingsDto, "ApplicationSettings",
                         "ApplicationSettingsId");
    ExpectOneRecordPerId(&CatalogueLists::applicationUpdatesDto, "ApplicationUpdate", "ApplicationUpdateId");
    ExpectOneRecordPerId(&CatalogueLists::coreConfigurationsDto, "CoreConfiguration", "CoreConfigurationId");
    ExpectOneRecordPerId(&CatalogueLists::deviceModelsDto, "DeviceModel", "DeviceModelId");
    ExpectOneRecordPerId(&CatalogueLists::deviceSettingsDto, "DeviceSettings", "DeviceSettingsId");
    ExpectOneRecordPerId(&CatalogueLists::driversDto, "Driver", "DriverId");
    ExpectOneRecordPerId(&CatalogueLists::firmwaresDto, "Firmware", "FirmwareId");
    ExpectOneRecordPerId(&CatalogueLists::operatingSystemsDto, "OS", "OSId");
    ExpectOneRecordPerId(&CatalogueLists::talvoButtonsDto, "TalvoButton", "TalvoButtonId");
    ExpectOneRecordPerId(&CatalogueLists::talvoButtonChineseDto, "TalvoButtonChinese",
                         "TalvoButtonChineseId");
    ExpectOneRecordPerId(&CatalogueLists::deviceOptionsDto, "DeviceOption", "DeviceOptionId");
    ExpectOneRecordPerId(&CatalogueLists::deviceOptionChineseDto, "DeviceOptionChinese",
                         "DeviceOptionChineseId");
    ExpectOneRecordPerId(&CatalogueLists::dFUHelpDocumentChineseDto, "DFUHelpDocumentChinese",
                         "DFUHelpDocumentChineseId");
    ExpectOneRecordPerId(&CatalogueLists::externalFlashFirmwareDto, "ExternalFlashFirmware",
                         "ExternalFlashFirmwareId");

    CatalogueLists withoutIds;
    // Neither object has an id. Two missing ids must not count as the same id, or the second
    // record would be dropped.
    withoutIds.firmwaresDto = List<Firmware>(R"([{"Name": "a"}, {"Name": "b"}])");
    EXPECT_EQ(Catalogue::Link(withoutIds)->Records<Firmware>().size(), 2u) << "records without an id stay";
}

// Later copies of configuration 1 and firmware 30 name model 10 alone and firmware 31, and carry version 9.0:
// every link by either id reaches the copy delivered first, and the later copies are in no list. The test
// holds the first copies itself: a link that dropped them leaves them for the test to read.
TEST(CatalogueLink, EveryLinkByIdReachesTheRecordDeliveredFirst) {
    auto lists = SmallRead();
    // Appended after configurations 1, 2 and 3, so the original stays at the front and this copy
    // is the later delivery of id 1.
    lists.coreConfigurationsDto.push_back(List<CoreConfiguration>(
        R"([{"CoreConfigurationId": 1, "DeviceModelsIds": [10], "FirmwaresIds": [31]}])")[0]);
    lists.firmwaresDto.push_back(
        List<Firmware>(R"([{"FirmwareId": 30, "VersionString": "9.0", "CoreConfigurationsIds": [1]}])")[0]);
    const std::shared_ptr<CoreConfiguration> held = lists.coreConfigurationsDto.front();
    const std::shared_ptr<Firmware> heldFirmware = lists.firmwaresDto.front();
    const CoreConfiguration* first = held.get();
    const Firmware* firstFirmware = heldFirmware.get();
    auto catalogue = Catalogue::Link(std::move(lists));

    const auto& configurations = catalogue->Records<CoreConfiguration>();
    // Records() gives a plain vector while Ids() takes a link, so the list is wrapped in one
    // first.
    EXPECT_EQ(Ids(Links<CoreConfiguration>(configurations), ConfigurationId),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(configurations.front(), first);
    const auto& models = catalogue->Records<DeviceModel>();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(Ids(models[0]->CoreConfigurations, ConfigurationId), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(First(models[0]->CoreConfigurations), first);
    EXPECT_EQ(First(models[1]->CoreConfigurations), first);
    // The first copy names models 10 and 11, the later one only 10. Both ids here mean the first
    // copy's list was used and not replaced.
    EXPECT_EQ(Ids(first->DeviceModels, &DeviceModel::DeviceModelId), (std::vector<std::int64_t>{10, 11}));
    ASSERT_EQ(catalogue->Records<DeviceSettings>().size(), 1u);
    EXPECT_EQ(First(catalogue->Records<DeviceSettings>()[0]->CoreConfigurations), first);
    ASSERT_FALSE(catalogue->Records<AdkVersionInterval>().empty());
    EXPECT_EQ(catalogue->Records<AdkVersionInterval>()[0]->CoreConfigurationData, first);
    // The later configuration names firmware 31, so its list would give another record. Comparing
    // the pointer also tells the two copies of firmware 30 apart.
    EXPECT_EQ(Linked(first->Firmwares), (std::vector<Firmware*>{heldFirmware.get()}));

    const auto& firmwares = catalogue->Records<Firmware>();
    ASSERT_EQ(firmwares.size(), 2u);
    EXPECT_EQ(firmwares[0], firstFirmware);
    // The fixture gives firmware 30 no version. A value here would mean that data of the later
    // copy, 9.0, had been taken over.
    EXPECT_FALSE(firstFirmware->VersionString) << "firmware 30 as delivered first";
    EXPECT_EQ(First(firstFirmware->CoreConfigurations), first);
    EXPECT_EQ(Ids(firstFirmware->ExternalFlashFirmwareData, &ExternalFlashFirmware::ExternalFlashFirmwareId),
              (std::vector<std::int64_t>{1, 3}));
}

// Records point at each other with raw pointers, so a handle to one record must keep the whole
// snapshot alive. The test passes ownership from the catalogue to a model, then to a
// configuration, and finally lets go of it.
TEST(CatalogueOwnership, AHeldRecordKeepsItsSnapshotAliveAndNothingLonger) {
    // Watches the snapshot without owning it; expired() turns true when the last owner is gone.
    std::weak_ptr<Catalogue> watch;
    std::shared_ptr<DeviceModel> model;
    {
        auto catalogue = Catalogue::Link(SmallRead());
        watch = catalogue;
        model = catalogue->DeviceModels().front();
    }
    ASSERT_FALSE(watch.expired()) << "the held model keeps its snapshot";
    // Through its links the whole graph is still there.
    auto configuration = HoldLinked(model, First(model->CoreConfigurations));
    ASSERT_NE(configuration, nullptr);
    // From here on the configuration's handle is the only owner. HoldLinked() must therefore have
    // tied it to the snapshot and not to the model's handle.
    model.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(Ids(configuration->DeviceModels, &DeviceModel::DeviceModelId),
              (std::vector<std::int64_t>{10, 11}));
    configuration.reset();
    EXPECT_TRUE(watch.expired()) << "the cycles between records do not keep it alive";
}

// One thread walks the current snapshot again and again while this one replaces it fifty times.
// Each snapshot seen must be fully linked, and the replaced ones must be freed.
TEST(CatalogueOwnership, PublishingSwapsWhileReadersKeepTheirSnapshot) {
    PublishedCatalogue published;
    // Nothing has been published yet, and Current() still gives a catalogue that can be asked for
    // its models.
    EXPECT_TRUE(published.Current()->DeviceModels().empty());
    auto first = Catalogue::Link(SmallRead());
    published.Publish(first);
    std::weak_ptr<Catalogue> watchFirst = first;
    // Leaves the published catalogue as the owner of the first snapshot, so the watch can show
    // when publishing releases it.
    first.reset();

    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::thread reader([&] {
        while (!stop) {
            // Taken once per pass and held in a local, so the raw links followed below stay valid
            // even if a newer snapshot is published meanwhile.
            auto snapshot = published.Current();
            for (const auto& model : snapshot->DeviceModels()) {
                // An unset link would mean a snapshot became visible before it was linked. It is
                // counted and skipped, as dereferencing it below would be undefined.
                if (!model->CoreConfigurations) {
                    ++inconsistent;
                    continue;
                }
                // In the fixture model 10 links to configurations 1 and 3 and model 11 to 1, so
                // any other id counts as wrong. The condition adds 0 or 1.
                for (const CoreConfiguration* configuration : *model->CoreConfigurations)
                    inconsistent +=
                        configuration->CoreConfigurationId != 1 && configuration->CoreConfigurationId != 3;
            }
        }
    });
    for (int i = 0; i < 50; ++i)
        published.Publish(Catalogue::Link(SmallRead()));
    // Must come before join(), since the reader's loop ends only on this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
    // Valid only after join(): until then the reader's local snapshot could still be the first
    // one.
    EXPECT_TRUE(watchFirst.expired()) << "a replaced snapshot goes once nobody holds it";
}

}  // namespace

namespace {

// Unlinked() leaves the links to the caller. Ownership must work as for a linked catalogue: a
// shared record keeps the snapshot, and the hand-made cycle does not keep it once that handle
// goes.
TEST(CatalogueOwnership, RecordsLinkedByHandLiveAsLongAsTheirSnapshot) {
    // The shape of a built-in default set: a settings record and its system, linking each other.
    CatalogueLists lists;
    // The empty vector gives the system a filled settings link. It is dereferenced further down to
    // append to it, which an unset link would not allow.
    lists.operatingSystemsDto.push_back(OS::initWithOSId(0, "", 10, 11, OSTypes::OSX, std::nullopt,
                                                         std::vector<ApplicationSettings*>{}, std::nullopt));
    lists.applicationSettingsDto.push_back(std::make_shared<ApplicationSettings>());
    auto catalogue = Catalogue::Unlinked(std::move(lists));
    ASSERT_EQ(catalogue->Records<OS>().size(), 1u);
    ASSERT_EQ(catalogue->Records<ApplicationSettings>().size(), 1u);
    OS* system = catalogue->Records<OS>().front();
    ApplicationSettings* settings = catalogue->Records<ApplicationSettings>().front();
    settings->OperatingSystems = std::vector<OS*>{system};
    system->ApplicationsSettings->push_back(settings);

    std::weak_ptr<Catalogue> watch = catalogue;
    // Turns the raw record pointer into an owning handle on the snapshot, which alone keeps the
    // graph alive after the next line.
    auto held = catalogue->Share(settings);
    catalogue.reset();
    ASSERT_FALSE(watch.expired());
    const OS* linked = First(held->OperatingSystems);
    ASSERT_NE(linked, nullptr);
    // Goes round the cycle, from settings to system and back, and must arrive at the very record
    // that is held.
    EXPECT_EQ(First(linked->ApplicationsSettings), held.get());
    held.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
