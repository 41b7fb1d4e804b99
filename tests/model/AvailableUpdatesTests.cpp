/*
 * Checks how the list of available driver and application updates is kept, read back and
 * announced. GlobalInfo holds the list as JSON text: adding or removing an entry changes that
 * text, and reading parses it and ties the entries to the records of the current operating system,
 * which the service client supplies. Adding may also show banners, refresh the menu or offer a
 * notice, depending on the display option and the manual and silent arguments. A fake service
 * client and a scripted announcer record those effects; the fixture installs both in the shared
 * instance before each test and takes them out afterwards.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "model/Catalogue.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "tests/foundation/ScriptedAnnouncer.h"
#include "tests/model/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

// The service client and the checkers as the list of available updates sees them.
class FakeServices final : public AvailableUpdateServices {
  public:
    struct Offer {
        std::shared_ptr<ApplicationUpdate> update;
        std::shared_ptr<ApplicationUpdateInfo> info;
        bool isManually;
    };

    // The hook is copied under the mutex but run outside it, so it may call back into this object;
    // a std::mutex can't be locked twice by one thread. The system is read only after the hook has
    // run, so a hook that changes it affects this very answer.
    std::shared_ptr<OS> CurrentOperatingSystem() override {
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex_);
            ++systemQuestions_;
            hook = onSystemQuestion_;
        }
        if (hook) hook();
        std::lock_guard guard(mutex_);
        return system_;
    }
    DisplayUpdatesNotificationsOptions DisplayUpdatesNotificationsOption() override { return option_; }
    void DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                              bool isOpenManually) override {
        std::lock_guard guard(mutex_);
        driverOffers_.emplace_back(update, isOpenManually);
    }
    void NewVersionDownloadThread(const std::shared_ptr<ApplicationUpdate>& update,
                                  const std::shared_ptr<ApplicationUpdateInfo>& info,
                                  bool isManually) override {
        std::lock_guard guard(mutex_);
        offers_.push_back({update, info, isManually});
    }

    void SetSystem(std::shared_ptr<OS> system) {
        std::lock_guard guard(mutex_);
        system_ = std::move(system);
    }
    void SetOnSystemQuestion(std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        onSystemQuestion_ = std::move(hook);
    }
    // Read and written without the mutex, so a test sets it before it starts any threads.
    DisplayUpdatesNotificationsOptions option_ = DisplayUpdatesNotificationsOptions::DisplayToolTip;
    std::vector<Offer> Offers() {
        std::lock_guard guard(mutex_);
        return offers_;
    }
    std::vector<std::pair<std::shared_ptr<AvailableUpdate>, bool>> DriverOffers() {
        std::lock_guard guard(mutex_);
        return driverOffers_;
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<OS> system_;
    std::function<void()> onSystemQuestion_;
    int systemQuestions_ = 0;
    std::vector<Offer> offers_;
    std::vector<std::pair<std::shared_ptr<AvailableUpdate>, bool>> driverOffers_;
};

// The catalogue of the running system: drivers A 1.0 (id 1), B 2.0 (id 2); application updates 104.2.0
// (id 10), 104.3.0 (id 11).
std::shared_ptr<Catalogue> SystemCatalogue() {
    // The records refer to each other by id, so the ids on both sides have to agree. Driver A
    // alone has a core configuration id; the stored-text test relies on it to see that such ids
    // are left out.
    CatalogueLists lists;
    lists.operatingSystemsDto = OS::ListFromJsonText(
        R"([{"OSId": 1, "Name": "El Capitan", "OSTypeInt": 2, "DriversIds": [1, 2], "ApplicationUpdatesIds": [10, 11]}])");
    lists.driversDto = Driver::ListFromJsonText(R"([
        {"DriverId": 1, "Name": "A", "VersionString": "1.0", "CoreConfigurationsIds": [5], "OperatingSystemsIds": [1]},
        {"DriverId": 2, "Name": "B", "VersionString": "2.0", "OperatingSystemsIds": [1]}])");
    lists.applicationUpdatesDto = ApplicationUpdate::ListFromJsonText(R"([
        {"ApplicationUpdateId": 10, "VersionString": "104.2.0", "OperatingSystemsIds": [1]},
        {"ApplicationUpdateId": 11, "VersionString": "104.3.0", "OperatingSystemsIds": [1]}])");
    return Catalogue::Link(std::move(lists));
}

// Makes a driver that belongs to no catalogue. With the id of a catalogue driver but another
// version, it stands for an update that differs from the live record.
std::shared_ptr<Driver> MakeDriver(std::int64_t id, const char* name, const char* version) {
    return Driver::initWithDriverId(id, std::string(name), false, true, ByteData(), std::nullopt, ByteData(),
                                    std::nullopt, Version::initWithVersion(std::string(version)),
                                    std::nullopt, std::nullopt);
}

std::shared_ptr<ApplicationUpdate> MakeApplicationUpdate(std::int64_t id, const char* version,
                                                         bool critical = false,
                                                         std::optional<std::string> message = std::nullopt) {
    return ApplicationUpdate::initWithApplicationUpdateId(
        id, ProductVersionTypes::Zyr_Updater_Mac_Online, true, critical, std::move(message), std::nullopt,
        Version::initWithVersion(std::string(version)), ByteData(), std::nullopt, std::nullopt);
}

std::shared_ptr<ApplicationUpdateInfo> MakeInfo(std::int64_t id, const char* version, bool critical = false) {
    return ApplicationUpdateInfo::initWithApplicationUpdateId(
        id, ProductVersionTypes::Zyr_Updater_Mac_Online, true, critical, std::nullopt, std::nullopt,
        Version::initWithVersion(std::string(version)), ByteData(), std::nullopt, std::nullopt);
}

class AvailableUpdatesTest : public testsupport::CorvaneTest {
  protected:
    // The language and the resources folder are set before any text is looked up, so that the
    // expected banners do not depend on the machine's settings.
    void SetUp() override {
        CorvaneTest::SetUp();
        platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"en"});
        Info().SetAppDelegate(announcer_);
        Info().SetUpdateServices(services_);
        services_->SetSystem(catalogue_->Share(catalogue_->Records<OS>().front()));
    }
    // GlobalInfo is shared by the whole process, so what SetUp put in has to come out again, or
    // the next test would meet this one's fakes.
    void TearDown() override {
        Info().SetAppDelegate(nullptr);
        Info().SetUpdateServices(nullptr);
        platform::store::SetPreferredLanguagesForTesting(std::nullopt);
        platform::store::SetResourcesFolderForTesting(std::nullopt);
        CorvaneTest::TearDown();
    }
    GlobalInfo& Info() { return GlobalInfo::SharedInstance(); }
    Driver* CatalogueDriver(std::size_t index) { return catalogue_->Records<Driver>()[index]; }
    ApplicationUpdate* CatalogueUpdate(std::size_t index) {
        return catalogue_->Records<ApplicationUpdate>()[index];
    }
    const Message& Text(MessageType type) { return Language::Instance().GetMessage(type); }

    // The list as read (linked to the catalogue), one text per entry: type, driver, application.
    std::vector<std::string> Listed() { return Describe(Info().AvailableUpdates()); }
    // The list as stored, without linking.
    std::vector<std::string> Stored() {
        // Needed wherever the stored record differs from the catalogue's or isn't in it, since a
        // linked read would replace or drop it.
        return Describe(AvailableUpdate::ListFromJsonText(Info().AvailableUpdatesText()));
    }
    // A null record adds nothing, so an entry that lost its driver reads as just "DriverUpdate",
    // while one with both an update and a description shows both, the update first.
    static std::vector<std::string> Describe(const std::vector<std::shared_ptr<AvailableUpdate>>& updates) {
        std::vector<std::string> listed;
        for (const auto& update : updates) {
            std::string entry = update->Type().ToString();
            if (update->DriverData)
                entry += " " + update->DriverData->Name.value_or("") + " " +
                         update->DriverData->VersionString.value_or("");
            if (update->ApplicationUpdateData)
                entry += " app " + update->ApplicationUpdateData->VersionString.value_or("");
            if (update->ApplicationUpdateInfoData)
                entry += " info " + update->ApplicationUpdateInfoData->VersionString.value_or("");
            listed.push_back(entry);
        }
        return listed;
    }

    std::shared_ptr<Catalogue> catalogue_ = SystemCatalogue();
    std::shared_ptr<ScriptedAnnouncer> announcer_ = std::make_shared<ScriptedAnnouncer>();
    std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
};

// An empty list and an absent one read back alike but are stored differently, the first as a pair
// of brackets and the second as an empty string. Text that isn't JSON also reads as an empty list
// instead of failing.
TEST_F(AvailableUpdatesTest, StoredTextAndReadingBack) {
    EXPECT_TRUE(Info().AvailableUpdates().empty()) << "nothing stored";
    Info().SetAvailableUpdates(std::vector<std::shared_ptr<AvailableUpdate>>{});
    EXPECT_EQ(Info().AvailableUpdatesText(), "[\n\n]");
    EXPECT_TRUE(Info().AvailableUpdates().empty());
    Info().SetAvailableUpdates(std::nullopt);
    EXPECT_EQ(Info().AvailableUpdatesText(), "");
    EXPECT_TRUE(Info().AvailableUpdates().empty());
    Info().SetAvailableUpdatesText("not json");
    EXPECT_TRUE(Info().AvailableUpdates().empty());
}

TEST_F(AvailableUpdatesTest, StoredEntriesCarryNoLinksAndComeBackAsTheCataloguesRecords) {
    auto driverEntry = AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate,
                                                     catalogue_->Share(CatalogueDriver(0)), nullptr, nullptr);
    // This entry has both an update and a description, to show that only the update is looked up
    // again in the catalogue.
    auto applicationEntry =
        AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr,
                                      catalogue_->Share(CatalogueUpdate(1)), MakeInfo(3, "9.9"));
    Info().SetAvailableUpdates(std::vector{driverEntry, applicationEntry});
    const std::string stored = *Info().AvailableUpdatesText();
    EXPECT_EQ(stored.substr(0, 2), "[\n");
    EXPECT_EQ(stored.find("OperatingSystemsIds\":[1]"), std::string::npos);
    EXPECT_EQ(stored.find("CoreConfigurationsIds\":[5]"), std::string::npos);
    EXPECT_EQ(stored.find("\n  "), std::string::npos) << "each entry on one line";

    auto read = Info().AvailableUpdates();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]->DriverData.get(), CatalogueDriver(0)) << "linked to the live record";
    EXPECT_EQ(read[1]->ApplicationUpdateData.get(), CatalogueUpdate(1));
    EXPECT_EQ(read[1]->ApplicationUpdateInfoData->VersionString, "9.9");

    // A system that no longer offers the driver, then no system at all.
    CatalogueLists lists;
    // The new system offers driver 2 and update 11 only. Driver 1 therefore can't be linked, yet
    // its entry stays in the list with a null DriverData, so readers must test for that.
    lists.operatingSystemsDto =
        OS::ListFromJsonText(R"([{"OSId": 1, "DriversIds": [2], "ApplicationUpdatesIds": [11]}])");
    lists.driversDto = Driver::ListFromJsonText(R"([{"DriverId": 2, "Name": "B"}])");
    lists.applicationUpdatesDto = ApplicationUpdate::ListFromJsonText(R"([{"ApplicationUpdateId": 11}])");
    auto other = Catalogue::Link(std::move(lists));
    services_->SetSystem(other->Share(other->Records<OS>().front()));
    read = Info().AvailableUpdates();
    EXPECT_FALSE(read[0]->DriverData);
    EXPECT_TRUE(read[1]->ApplicationUpdateData);
    services_->SetSystem(nullptr);
    read = Info().AvailableUpdates();
    EXPECT_FALSE(read[0]->DriverData);
    EXPECT_FALSE(read[1]->ApplicationUpdateData);
    EXPECT_TRUE(read[1]->ApplicationUpdateInfoData) << "the description stays as read";
}

TEST_F(AvailableUpdatesTest, AnEntryHeldFromTheListKeepsItsCatalogueAlive) {
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(1)));
    std::weak_ptr<Catalogue> watch = catalogue_;
    // The list has to be read while the system is still set, as reading is what links the entry.
    // After the two resets below, the entry's driver is the last owner of the catalogue. That the
    // catalogue expires once the list is cleared also shows that GlobalInfo keeps text and holds
    // on to no records.
    auto listed = Info().AvailableUpdates();
    catalogue_.reset();
    services_->SetSystem(nullptr);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(listed[0]->DriverData->Name, "B");
    listed.clear();
    EXPECT_TRUE(watch.expired());
}

TEST_F(AvailableUpdatesTest, DriverForm) {
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(0)));  // A 1.0
    EXPECT_EQ(Listed(), (std::vector<std::string>{"DriverUpdate A 1.0"}));
    EXPECT_EQ(announcer_->Banners(), std::vector<std::string>{Message::Format(
                                         Text(MessageType::DriverUpdateDetected).Main, {"A", "1.0"})});
    EXPECT_EQ(announcer_->MenuRefreshes(), 1);

    // The same or an older version of a listed driver changes nothing.
    Info().AddAvailableUpdate(MakeDriver(1, "A", "0.9"));
    Info().AddAvailableUpdate(MakeDriver(1, "A", "1.0"));
    EXPECT_EQ(Listed().size(), 1u);
    EXPECT_EQ(announcer_->Banners().size(), 1u);

    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(1)));  // B 2.0
    Info().AddAvailableUpdate(MakeDriver(1, "A", "1.1"));
    // Stored is used here because a linked read would show the catalogue's A 1.0 in place of 1.1.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"DriverUpdate B 2.0", "DriverUpdate A 1.1"}))
        << "the older entry is replaced and the new one is last";
}

// The option picks the way of telling the user: a banner for DisplayToolTip, an offer to the
// service client for DisplayMessageBox, and nothing for Unknown. The entry is added whichever is
// set, and the offer made here is marked as not opened manually.
TEST_F(AvailableUpdatesTest, DriverFormAnnouncesAsTheSettingsSay) {
    services_->option_ = DisplayUpdatesNotificationsOptions::DisplayMessageBox;
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(0)));
    ASSERT_EQ(services_->DriverOffers().size(), 1u);
    EXPECT_EQ(services_->DriverOffers()[0].first->DriverData->Name, "A");
    EXPECT_FALSE(services_->DriverOffers()[0].second);
    EXPECT_TRUE(announcer_->Banners().empty());

    services_->option_ = DisplayUpdatesNotificationsOptions::Unknown;
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(1)));
    EXPECT_EQ(Listed().size(), 2u) << "added without an announcement";
    EXPECT_EQ(services_->DriverOffers().size(), 1u);
    EXPECT_TRUE(announcer_->Banners().empty());
}

TEST_F(AvailableUpdatesTest, EntryFormRefusesEntriesWithoutTheirRecord) {
    LogCapture log;
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(0)));
    const auto before = Info().AvailableUpdatesText();
    const int refreshes = announcer_->MenuRefreshes();
    // Each type is tried with all its records null. One good entry is already listed, so an add
    // that rewrote or emptied the text would show.
    for (auto type : {AvailableUpdateType::DriverUpdate, AvailableUpdateType::ApplicationUpdate,
                      AvailableUpdateType::Unknown}) {
        Info().AddAvailableUpdate(AvailableUpdate::initWithType(type, nullptr, nullptr, nullptr));
    }
    // The type is spelled out because a bare nullptr would fit both the driver overload and the
    // entry overload.
    Info().AddAvailableUpdate(std::shared_ptr<AvailableUpdate>());
    EXPECT_EQ(Info().AvailableUpdatesText(), before);
    EXPECT_EQ(announcer_->MenuRefreshes(), refreshes);
    EXPECT_TRUE(log.Has(LogLevels::Warn, "GlobalInfo AddAvailableUpdate(update): Update is not added"));
}

// The two flags are manual and silent, in that order. The newer 104.3.0 takes the place of the
// listed 104.2.0 instead of joining it.
TEST_F(AvailableUpdatesTest, ApplicationFormNewerNonCriticalUpdate) {
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueUpdate(0)), false, true);  // 104.2.0, silent
    EXPECT_EQ(Listed(), (std::vector<std::string>{"ApplicationUpdate app 104.2.0"}));
    EXPECT_TRUE(announcer_->Banners().empty()) << "silent";
    EXPECT_TRUE(services_->Offers().empty());

    Info().AddAvailableUpdate(catalogue_->Share(CatalogueUpdate(1)), false, false);  // 104.3.0
    EXPECT_EQ(Listed(), (std::vector<std::string>{"ApplicationUpdate app 104.3.0"}));
    EXPECT_EQ(announcer_->Banners(), std::vector<std::string>{Message::Format(
                                         Text(MessageType::SoftwareVersionDetected).Main, {"104.3.0"})});
    EXPECT_TRUE(services_->Offers().empty()) << "a banner, and no notice unless asked for";

    // With the tool tip option a notice needs the manual flag. Update 12 isn't in the catalogue,
    // so a linked read would not show it, and the list isn't compared after this step.
    Info().AddAvailableUpdate(MakeApplicationUpdate(12, "104.4.0"), true, false);
    ASSERT_EQ(services_->Offers().size(), 1u);
    EXPECT_TRUE(services_->Offers()[0].isManually);
}

// The listed version decides first: with 104.3.0 listed, adding 104.2.0 has no effect even when
// asked for manually. An equal version changes neither the text nor the banners but can still lead
// to a notice, and silent overrides both the manual flag and the message box option.
TEST_F(AvailableUpdatesTest, ApplicationFormWithAnEqualOrGreaterListedVersion) {
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueUpdate(1)), false, true);  // 104.3.0 listed
    const auto stored = Info().AvailableUpdatesText();

    Info().AddAvailableUpdate(MakeApplicationUpdate(10, "104.2.0"), true, false);
    EXPECT_EQ(Info().AvailableUpdatesText(), stored);
    EXPECT_TRUE(announcer_->Banners().empty());
    EXPECT_TRUE(services_->Offers().empty()) << "a greater version is listed: nothing starts";

    services_->option_ = DisplayUpdatesNotificationsOptions::DisplayMessageBox;
    Info().AddAvailableUpdate(MakeApplicationUpdate(11, "104.3.0"), false, false);
    EXPECT_EQ(Info().AvailableUpdatesText(), stored) << "an equal version adds nothing";
    EXPECT_TRUE(announcer_->Banners().empty());
    EXPECT_EQ(services_->Offers().size(), 1u) << "but the notice is still offered";
    Info().AddAvailableUpdate(MakeApplicationUpdate(11, "104.3.0"), true, true);
    EXPECT_EQ(services_->Offers().size(), 1u) << "never when silent";
}

// The message is cut between sentences and the space there is dropped. What follows the last full
// stop is a banner too, so this text makes three. The update's critical flag is what gives the
// entry the type ApplicationUpdateCritical.
TEST_F(AvailableUpdatesTest, CriticalMessagesBecomeOneBannerPerSentence) {
    auto update = MakeApplicationUpdate(20, "105.0", true, "Security fix. Please update. Thank you");
    Info().AddAvailableUpdate(update, false, false);
    EXPECT_EQ(announcer_->Banners(),
              (std::vector<std::string>{"Security fix.", "Please update.", "Thank you"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"ApplicationUpdateCritical app 105.0"}));
}

TEST_F(AvailableUpdatesTest, ACriticalUpdateWithoutMessageGetsTheDefaultOne) {
    Info().SetProductName("Corvane Updater");
    auto update = MakeApplicationUpdate(20, "105.0", true);
    services_->option_ = DisplayUpdatesNotificationsOptions::DisplayToolTip;
    Info().AddAvailableUpdate(update, true, false);
    const auto& message = Text(MessageType::CriticalMessageDefault);
    // The default text is Main and MainPart joined, then filled with the product name and the
    // version. The banners split it again at the seam, and Main is compared unfilled, so that part
    // must hold no placeholder.
    const std::string expected =
        Message::Format(message.Main + message.MainPart, {"Corvane Updater", "105.0"});
    EXPECT_EQ(announcer_->Banners(),
              (std::vector<std::string>{message.Main,
                                        Message::Format(message.MainPart, {"Corvane Updater", "105.0"})}));
    EXPECT_FALSE(update->CriticalMessage) << "the caller's record is left as it was";
    // The default text goes into a copy, which is what is stored and offered. The stored text is
    // parsed directly because update 20 isn't in the catalogue and a linked read would lose it.
    EXPECT_EQ(AvailableUpdate::ListFromJsonText(Info().AvailableUpdatesText())[0]
                  ->ApplicationUpdateData->CriticalMessage,
              expected);
    ASSERT_EQ(services_->Offers().size(), 1u);
    EXPECT_EQ(services_->Offers()[0].update->CriticalMessage, expected)
        << "the notice shows the default text";
}

TEST_F(AvailableUpdatesTest, InfoForm) {
    Info().AddAvailableUpdate(MakeInfo(30, "104.5.0"), false, false);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"ApplicationUpdate info 104.5.0"}));
    EXPECT_TRUE(announcer_->Banners().empty()) << "the description form shows no banner";
    ASSERT_EQ(services_->Offers().size(), 1u) << "it offers the notice whatever the option";
    EXPECT_FALSE(services_->Offers()[0].update);
    EXPECT_EQ(services_->Offers()[0].info->VersionString, "104.5.0");

    Info().AddAvailableUpdate(MakeInfo(31, "104.6.0", true), false, true);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"ApplicationUpdateCritical info 104.6.0"}));
    EXPECT_TRUE(Info().AvailableUpdates()[0]->ApplicationUpdateInfoData->CriticalMessage)
        << "default message";
    EXPECT_EQ(services_->Offers().size(), 1u) << "silent";

    Info().AddAvailableUpdate(catalogue_->Share(CatalogueUpdate(1)), false,
                              true);  // 104.3.0 replaces the info
    // A description is held back by a listed update of a greater version, here 104.3.0 over
    // 104.1.0. The other way round there is no such check: the update went in although a
    // description of 104.6.0 was listed.
    Info().AddAvailableUpdate(MakeInfo(32, "104.1.0"), false, false);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"ApplicationUpdate app 104.3.0"}));
    EXPECT_EQ(services_->Offers().size(), 1u) << "an older description than the listed update";
}

TEST_F(AvailableUpdatesTest, RemovingAndClearing) {
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(0)));
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(1)));
    Info().AddAvailableUpdate(MakeInfo(30, "104.5.0"), false, true);
    EXPECT_EQ(Listed().size(), 3u);

    Info().ClearApplicationUpdateInfo();
    EXPECT_EQ(Listed(), (std::vector<std::string>{"DriverUpdate A 1.0", "DriverUpdate B 2.0"}));
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueUpdate(0)), false, true);
    Info().ClearApplicationUpdateInfo();
    EXPECT_EQ(Listed().size(), 3u) << "an entry made from an application update stays";

    // Taken after the clearing calls, so that the final count covers just the four removals below,
    // two of which take nothing out.
    const int refreshes = announcer_->MenuRefreshes();
    // The listed entry is of the plain type, so asking for the critical type removes it too, and
    // no record is needed to find it.
    Info().RemoveAvailableUpdate(AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdateCritical,
                                                               nullptr, nullptr, nullptr));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"DriverUpdate A 1.0", "DriverUpdate B 2.0"}));
    // A driver is matched by name: id 9 and version 7 fit nothing listed, yet A 1.0 goes.
    Info().RemoveAvailableUpdate(AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate,
                                                               MakeDriver(9, "A", "7"), nullptr, nullptr));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"DriverUpdate B 2.0"}));
    LogCapture log;
    Info().RemoveAvailableUpdate(
        AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate, nullptr, nullptr, nullptr));
    Info().RemoveAvailableUpdate(
        AvailableUpdate::initWithType(AvailableUpdateType::Unknown, nullptr, nullptr, nullptr));
    EXPECT_EQ(Listed().size(), 1u);
    EXPECT_TRUE(
        log.Has(LogLevels::Warn, "GlobalInfo RemoveAvailableUpdate(): availableUpdate.Driver is null"));
    EXPECT_EQ(announcer_->MenuRefreshes(), refreshes + 4) << "every present entry refreshes the menu";
}

// An absent text must stay absent and not turn into the brackets of an empty list.
TEST_F(AvailableUpdatesTest, ClearingLeavesAnEmptyStoreAlone) {
    Info().ClearApplicationUpdateInfo();
    EXPECT_FALSE(Info().AvailableUpdatesText());
}

TEST_F(AvailableUpdatesTest, ConcurrentAddsLoseNothing) {
    // A system that offers forty drivers, each added from its own thread.
    CatalogueLists lists;
    lists.operatingSystemsDto = OS::ListFromJsonText(R"([{"OSId": 1}])");
    for (int id = 1; id <= 40; ++id) {
        lists.driversDto.push_back(MakeDriver(id, ("driver " + std::to_string(id)).c_str(), "1.0"));
    }
    std::vector<std::int64_t> ids(40);
    std::iota(ids.begin(), ids.end(), 1);
    lists.operatingSystemsDto[0]->DriversIds = ids;
    auto catalogue = Catalogue::Link(std::move(lists));
    services_->SetSystem(catalogue->Share(catalogue->Records<OS>().front()));
    std::vector<std::thread> threads;
    // Eight threads take five drivers each: the index t * 5 + i runs from 0 for the first to 39
    // for the last, with no driver added twice. An add reads the text, changes it and writes it
    // back, so two adds that overlapped without a lock could lose an entry, and the count would
    // fall below 40.
    for (int t = 0; t < 8; ++t) {
        // t is captured by value since the loop goes on changing it; the rest may go by reference
        // because the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                Info().AddAvailableUpdate(catalogue->Share(catalogue->Records<Driver>()[t * 5 + i]));
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Info().AvailableUpdates().size(), 40u);
}

TEST_F(AvailableUpdatesTest, TheServiceClientIsNeverAskedUnderTheSettingsLock) {
    // A service client that, on another thread, takes the settings lock while it answers.
    std::atomic<int> stuck{0};
    services_->SetOnSystemQuestion([&] {
        // A separate thread tries the lock because an owner might be able to take its own lock
        // again, which would hide that it is held. It only tries, as waiting would deadlock: the
        // asking thread would sit in join while still keeping the lock.
        std::thread([&] {
            if (!Info().try_lock()) {
                ++stuck;
                return;
            }
            Info().unlock();
        }).join();
    });
    Info().AddAvailableUpdate(catalogue_->Share(CatalogueDriver(0)));
    Info().RemoveAvailableUpdate(AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate,
                                                               MakeDriver(1, "A", "1.0"), nullptr, nullptr));
    // The hook refers to locals of this test, so it is taken out before they go.
    services_->SetOnSystemQuestion(nullptr);
    EXPECT_EQ(stuck.load(), 0);
}

// Without a service client there is no display option to ask for, and the driver is announced by a
// banner as with DisplayToolTip. The entry is stored all the same, but no driver can be linked to
// it.
TEST_F(AvailableUpdatesTest, WithoutServicesThereIsNoSystemAndABannerAnnounces) {
    Info().SetUpdateServices(nullptr);
    Info().AddAvailableUpdate(MakeDriver(1, "A", "1.0"));
    EXPECT_EQ(announcer_->Banners().size(), 1u);
    ASSERT_EQ(Info().AvailableUpdates().size(), 1u);
    EXPECT_FALSE(Info().AvailableUpdates()[0]->DriverData) << "no system offers it";
}

}  // namespace
