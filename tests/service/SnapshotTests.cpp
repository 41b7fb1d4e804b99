/*
 * Checks that readers on other threads get consistent catalogue snapshots while the client
 * relinks. FixtureLists parses the fixture files into new, unlinked records; SetLists hands them
 * to the client, and UpdateDatabaseCollections links and publishes them, in that order. Reader
 * threads walk the published graph and count every inconsistency in a shared counter, which is
 * checked once they have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/service/ServiceTest.h"

using namespace servicetest;

namespace {

// The fixture's records, mapped afresh as each read maps them.
CatalogueLists FixtureLists() {
    // Unwraps the file as a server answer would be, so the record lists get the bare array.
    auto text = [](const char* operation) {
        const auto bytes = ReadBytes(Fixture(std::string("catalogue/") + operation + ".json"));
        return FWServerData::GetJSONText(std::string(bytes.begin(), bytes.end()));
    };
    // New objects on every call matter: links between records are raw pointers stored in the
    // records themselves, so handing in the same objects twice would change ones that readers
    // still hold.
    CatalogueLists lists;
    lists.adksDto = Adk::ListFromJsonText(text("GetAdkDto"));
    lists.adkVersionIntervalsDto = AdkVersionInterval::ListFromJsonText(text("GetAdkVersionIntervalsDto"));
    lists.applicationSettingsDto = ApplicationSettings::ListFromJsonText(text("GetApplicationSettingsDto"));
    lists.applicationUpdatesDto = ApplicationUpdate::ListFromJsonText(text("GetApplicationUpdateDto"));
    lists.coreConfigurationsDto = CoreConfiguration::ListFromJsonText(text("GetCoreConfigurationsDto"));
    lists.deviceModelsDto = DeviceModel::ListFromJsonText(text("GetDeviceModelsDto"));
    lists.deviceSettingsDto = DeviceSettings::ListFromJsonText(text("GetDeviceSettingsDto"));
    lists.driversDto = Driver::ListFromJsonText(text("GetDriverDto"));
    lists.firmwaresDto = Firmware::ListFromJsonText(text("GetFirmwareBasedOnClientTypeDto"));
    lists.operatingSystemsDto = OS::ListFromJsonText(text("GetOSDto"));
    lists.talvoButtonsDto = TalvoButton::ListFromJsonText(text("GetTalvoButtonDto"));
    lists.talvoButtonChineseDto = TalvoButtonChinese::ListFromJsonText(text("GetTalvoButtonChineseDto"));
    lists.deviceOptionsDto = DeviceOption::ListFromJsonText(text("GetDeviceOptionBasedOnClientTypeDto"));
    lists.deviceOptionChineseDto = DeviceOptionChinese::ListFromJsonText(text("GetDeviceOptionChineseDto"));
    return lists;
}

// Readers on other threads walk the graph while relinks publish new snapshots: each sees one whole
// snapshot, never one being linked, and what it holds stays alive.
TEST_F(ServiceTest, ReadersSeeWholeSnapshotsWhileRelinksHappen) {
    // The first snapshot has to be out before the readers start, or they would find no models and
    // count that as torn.
    client_->SetLists(FixtureLists());
    client_->UpdateDatabaseCollections();

    std::atomic<bool> stop{false};
    std::atomic<long> walks{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                // A relink may fall between two calls to the client, so each check stays within
                // the result of one call and never compares across them.
                const auto models = client_->DeviceModels();
                if (models.size() != 5) ++torn;
                for (const auto& model : models) {
                    if (!model->CoreConfigurations) {
                        ++torn;
                        continue;
                    }
                    // These raw pointers may be followed because `models` is still held and keeps
                    // its snapshot alive.
                    for (const CoreConfiguration* configuration : *model->CoreConfigurations) {
                        // Each link leads back to its model within the same snapshot.
                        bool back = false;
                        // A configuration without links gives an empty vector here, so `back`
                        // stays false and it counts as torn.
                        for (const DeviceModel* owner :
                             configuration->DeviceModels.value_or(std::vector<DeviceModel*>{}))
                            back = back || owner == model.get();
                        if (!back) ++torn;
                    }
                }
                const auto system = client_->CurrentOperatingSystem();
                if (!system || !system->ApplicationsSettings || system->ApplicationsSettings->size() != 5)
                    ++torn;
                const auto found = client_->GetDeviceModel(std::string("Meridian"), 1133, 2);
                if (!found || found->DeviceModelId != 2) ++torn;
                ++walks;
            }
        });
    }
    // Taken from the first snapshot and held across all 40 relinks.
    const auto heldBefore = client_->GetDeviceModel(std::string("Kestrel 52"), 2578, 4097);
    for (int relink = 0; relink < 40; ++relink) {
        client_->SetLists(FixtureLists());
        client_->UpdateDatabaseCollections();
    }
    // The relinks may be over before the readers have done much. At least 200 walks in total keep
    // the zero below from being an empty result.
    while (walks < 200)
        std::this_thread::yield();
    // The readers loop until this is set, so joining first would never return.
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(torn, 0);
    ASSERT_TRUE(heldBefore);
    EXPECT_NE(heldBefore, client_->GetDeviceModel(std::string("Kestrel 52"), 2578, 4097)) << "a new snapshot";
    ASSERT_TRUE(heldBefore->CoreConfigurations);
    EXPECT_EQ(heldBefore->CoreConfigurations->size(), 2u) << "the old one lives on while held";
}

}  // namespace
