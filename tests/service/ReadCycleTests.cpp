/*
 * Drives whole reads of the service's database against a local HTTPS server and checks the
 * requests, the linked catalogue, the messages and the time to the next read. Time is a test clock
 * that moves only when a test advances it, while the network and the threads are real. A test that
 * needs a read in progress therefore runs it on another thread or starts the client's own cycle,
 * waits until a request or clock waiter is there, and only then moves the clock. Boxes and delayed
 * messages come through the main run loop, which the test has to serve meanwhile.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "model/ApplicationUpdateInfo.h"
#include "model/AvailableUpdate.h"
#include "platform/dispatch/Jobs.h"
#include "platform/http/HttpClient.h"
#include "platform/notify/NotificationCenter.h"
#include "service/ServiceTls.h"
#include "tests/model/LogCapture.h"
#include "tests/service/ServiceTest.h"

using namespace servicetest;
using testsupport::FixtureResponse;

namespace {

// The operations of one read, in the order of their groups.
const std::vector<std::vector<std::string>> kGroups = {
    {"GetAdkDto", "GetAdkVersionIntervalsDto"},
    {"GetApplicationSettingsDto", "GetApplicationUpdateDto"},
    {"GetCoreConfigurationsDto", "GetTalvoButtonDto", "GetTalvoButtonChineseDto"},
    {"GetDeviceOptionBasedOnClientTypeDto", "GetDeviceOptionChineseDto", "GetDFUHelpDocumentChineseDto"},
    {"GetDeviceSettingsDto", "GetDriverDto"},
    {"GetFirmwareBasedOnClientTypeDto", "GetOSDto", "GetExternalFlashFirmwareDto"},
    {"GetDeviceModelsDto"},
};

// Cuts the prefix and everything from the next slash on, so prefix + "GetAdkDto/1" gives
// "GetAdkDto". Without a slash, find returns npos and the whole rest is kept. The path has to
// begin with kPrefix, because the prefix is removed by length alone.
std::string OperationOf(const std::string& path) {
    const std::string rest = path.substr(std::string(kPrefix).size());
    return rest.substr(0, rest.find('/'));
}

// Fixture for the read tests. Most call ReadDatabase themselves on the fixture's client;
// StartCycle is for those that need the first read and its repeats to come from the client's own
// timer.
class ReadCycleTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        Info().SetUserForbidAppUpdate(true);  // the offer has tests of its own
    }

    // A client of the real cycle in place of the fixture's.
    void StartCycle() {
        // Lets the old client finish its work before it is replaced, so that its requests and
        // messages do not mix with those of the new one.
        Soon([&] { return client_->ActiveWork() == 0; });
        client_ = FWServerData::Create(true);
        // The program info and the USB hooks have to be connected to the new client as well; the
        // scans counted by hooks_ would otherwise not be those of this cycle.
        Info().SetUpdateServices(client_);
        client_->SetDeviceHooks(hooks_);
    }

    // Runs `read` on a thread of its own while the test moves the clock.
    std::future<void> InBackground(std::function<void()> read) {
        // The explicit async policy matters, since a deferred task would not start until the
        // future is asked. The destructor of such a future waits for the thread, so a read that
        // can never end would hang the test.
        return std::async(std::launch::async, read);
    }

    // Moves the clock a second at a time until `done`, serving the main run loop in between.
    platform::Duration AdvanceUntil(const std::function<bool()>& done) {
        platform::Duration advanced{};
        // The condition is checked before each step, so work already done gives zero. The result
        // is test clock time, not real time. It is also returned when Soon gives up, so a caller
        // has to check separately that the work ended.
        Soon([&] {
            platform::RunLoop::Main().RunPending();
            if (done()) return true;
            Clock().Advance(std::chrono::seconds(1));
            advanced += std::chrono::seconds(1);
            return false;
        });
        return advanced;
    }

    // The fixture's answer to `operation`, held until the server is released.
    static FixtureResponse Held(const std::string& operation) {
        const auto bytes = ReadBytes(Fixture("catalogue/" + operation + ".json"));
        FixtureResponse held{200, std::string(bytes.begin(), bytes.end())};
        // A held answer stays in the server until Release or ReleaseHeld, which lets a test decide
        // when a request ends.
        held.hold = true;
        return held;
    }

    // The fixture's application settings in force, asking for `seconds` between two reads.
    void ServeDatabaseCheckOption(const std::string& seconds) {
        const auto bytes = ReadBytes(Fixture("catalogue/GetApplicationSettingsDto.json"));
        std::string body(bytes.begin(), bytes.end());
        const std::string from = "\"DatabaseCheckOption\": 900";
        // Needs the exact text in the fixture file. If it is not found, find gives npos and
        // replace throws, so a changed fixture fails the test instead of silently serving 900.
        body.replace(body.find(from), from.size(), "\"DatabaseCheckOption\": " + seconds);
        server_->Route(std::string(kPrefix) + "GetApplicationSettingsDto", {200, body});
    }

    // Reduces the requested paths to operation names, in the server's order and with duplicates
    // kept, so that tests can compare order and count repeats.
    std::vector<std::string> Operations() const {
        std::vector<std::string> operations;
        for (const auto& path : server_->Paths())
            operations.push_back(OperationOf(path));
        return operations;
    }
};

TEST_F(ReadCycleTest, AFullReadSendsTheGroupsInOrderAndLinksEverything) {
    client_->ReadDatabase(true);
    ASSERT_TRUE(RunUntilRead(1));

    // Each group's requests all come before the next group's.
    const auto operations = Operations();
    // Start of the current group's slice of the requests: 0 to 2 for the first group, 2 to 4 for
    // the second, 4 to 7 for the third, and so on up to 16.
    std::size_t at = 0;
    for (const auto& group : kGroups) {
        std::vector<std::string> sent(
            operations.begin() + static_cast<long>(at),
            operations.begin() + static_cast<long>(std::min(at + group.size(), operations.size())));
        // The requests of one group run together and may arrive in any order, so both sides are
        // sorted. Only the order between groups is checked.
        std::sort(sent.begin(), sent.end());
        auto expected = group;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected);
        at += group.size();
    }

    const auto catalogue = client_->CurrentCatalogue();
    // These counts are those of the fixture files under "catalogue"; a record added there has to
    // be counted here too.
    EXPECT_EQ(catalogue->Records<Adk>().size(), 1u);
    EXPECT_EQ(catalogue->Records<AdkVersionInterval>().size(), 2u);
    EXPECT_EQ(catalogue->Records<ApplicationSettings>().size(), 5u);
    EXPECT_EQ(catalogue->Records<ApplicationUpdate>().size(), 1u);
    EXPECT_EQ(catalogue->Records<CoreConfiguration>().size(), 3u);
    EXPECT_EQ(catalogue->Records<DeviceModel>().size(), 5u);
    EXPECT_EQ(catalogue->Records<DeviceSettings>().size(), 1u);
    EXPECT_EQ(catalogue->Records<Driver>().size(), 1u);
    EXPECT_EQ(catalogue->Records<Firmware>().size(), 3u);
    EXPECT_EQ(catalogue->Records<OS>().size(), 4u);
    EXPECT_EQ(catalogue->Records<TalvoButton>().size(), 2u);
    EXPECT_EQ(catalogue->Records<TalvoButtonChinese>().size(), 1u);
    EXPECT_EQ(catalogue->Records<DeviceOption>().size(), 1u);
    EXPECT_EQ(catalogue->Records<DeviceOptionChinese>().size(), 1u);
    EXPECT_EQ(catalogue->Records<DFUHelpDocumentChinese>().size(), 1u);
    EXPECT_EQ(catalogue->Records<ExternalFlashFirmware>().size(), 1u);
    EXPECT_EQ(client_->DeviceModels().size(), 5u);
    EXPECT_EQ(client_->OSVersions().size(), 4u);

    ASSERT_TRUE(client_->CurrentOperatingSystem());
    EXPECT_EQ(client_->CurrentOperatingSystem()->OSId, 2);
    // Five settings records were read; this is the one chosen as being in force.
    EXPECT_EQ(client_->CurrentApplicationSettings()->ApplicationSettingsId, 2);
    EXPECT_EQ(client_->DisplayUpdatesNotificationsOption(),
              DisplayUpdatesNotificationsOptions::DisplayMessageBox);

    // The read's lists are emptied; the texts, help documents and flash parts stay.
    const auto lists = client_->Lists();
    EXPECT_TRUE(lists.adksDto.empty() && lists.deviceModelsDto.empty() && lists.operatingSystemsDto.empty());
    EXPECT_EQ(lists.talvoButtonChineseDto.size(), 1u);
    EXPECT_EQ(lists.externalFlashFirmwareDto.size(), 1u);

    EXPECT_TRUE(Soon([&] { return hooks_->Scans() == 1; })) << "the first link starts the USB scan";
    EXPECT_EQ(client_->DatabaseCheckInterval(), std::chrono::seconds(900)) << "the service's interval";
    EXPECT_TRUE(announcer_->Banners().empty());
}

TEST_F(ReadCycleTest, AReadWithoutARequiredListFails) {
    // Each of these lists is served empty in turn, with status 200 and valid JSON, so the failure
    // comes from the missing records and not from the transfer.
    for (const char* operation : {"GetAdkDto", "GetAdkVersionIntervalsDto", "GetCoreConfigurationsDto",
                                  "GetDeviceModelsDto", "GetDeviceSettingsDto"}) {
        SCOPED_TRACE(operation);
        server_->Route(std::string(kPrefix) + operation,
                       {200, "{\"" + std::string(operation) + "Result\":[]}"});
        client_->ReadDatabase(false);
        // Holds in each round because no earlier round linked anything; a single read that
        // succeeded would leave its models here.
        EXPECT_TRUE(client_->DeviceModels().empty()) << "nothing is linked";
        // Takes the empty answer away and serves the folder again, so that the next round lacks
        // only its own list.
        server_->RemoveRoute(std::string(kPrefix) + operation);
        server_->ServeFolder(kPrefix, Fixture("catalogue"));
    }
    // The control: with all routes restored the same client reads everything, so the failures
    // above came from the empty lists.
    client_->ReadDatabase(false);
    EXPECT_EQ(client_->DeviceModels().size(), 5u) << "the fixture itself reads";
}

TEST_F(ReadCycleTest, AGroupsRequestsRunTogetherSoAnswersEachEightSecondsLateMakeTheRead) {
    for (const auto& group : kGroups) {
        for (const auto& operation : group)
            server_->Route(std::string(kPrefix) + operation, Held(operation));
    }
    auto read = InBackground([&] { client_->ReadDatabase(false); });
    // Whatever happens, the read ends before the test does.
    struct Unblock {
        testsupport::HttpsFixtureServer& server;
        // Declared after `read` and so destroyed before it. If an assertion leaves the test early,
        // the held answers are released first; otherwise the future's destructor would wait for a
        // read that cannot end.
        ~Unblock() { server.Release(); }
    } unblock{*server_};

    auto started = Clock().Now();
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        SCOPED_TRACE("group " + std::to_string(g + 1));
        // The last group, the device models, has 30 s and the others have 20.
        const auto timeout = std::chrono::seconds(g + 1 == kGroups.size() ? 30 : 20);
        // The server holds every answer: all of them are in it only when none waits for another.
        ASSERT_TRUE(Soon([&] { return server_->Held() == kGroups[g].size(); }));
        // Shows that the limit counts from the start of the group, not of the read: the second
        // group starts at 8 s and waits until 28 s.
        ASSERT_TRUE(Soon([&] { return Clock().HasWaiterUntil(started + timeout); }));
        // Seven groups of 8 s make 56 s, more than any single limit, and the read still succeeds.
        // Sent one after another, the three requests of a group would need 24 s and miss their 20.
        Clock().Advance(std::chrono::seconds(8));
        // Brought up to date before the release, because the next group starts at this clock time
        // as soon as its predecessor's answers are out.
        started += std::chrono::seconds(8);
        server_->ReleaseHeld();
    }
    ASSERT_TRUE(
        RunMainSoon([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(client_->DeviceModels().size(), 5u);
    // 16 is the sum of all groups, so no request was sent twice.
    EXPECT_EQ(server_->Requests().size(), 16u);
}

TEST_F(ReadCycleTest, ReadsKeepTheirConnectionsAndTlsSessions) {
    server_ = std::make_unique<testsupport::HttpsFixtureServer>(
        testsupport::FixtureServerOptions{.keepAlive = true});
    server_->ServeFolder(kPrefix, Fixture("catalogue"));
    // The new server has an address of its own, so the client has to be pointed at it again.
    Info().SetServerAddress(server_->BaseAddress());
    client_->ReadDatabase(false);
    ASSERT_EQ(client_->DeviceModels().size(), 5u);
    std::set<int> first;
    // The remote port is the client's end of the connection, so the same port in both reads means
    // that the connection was kept.
    for (const auto& request : server_->Requests())
        first.insert(request.remotePort);
    // Leaves only the second read's requests to be counted and compared below.
    server_->ClearRequests();
    client_->ReadDatabase(false);
    std::set<int> again;
    for (const auto& request : server_->Requests())
        again.insert(request.remotePort);
    EXPECT_EQ(server_->Requests().size(), 16u);
    EXPECT_TRUE(std::any_of(again.begin(), again.end(), [&](int port) { return first.count(port) > 0; }))
        << "the second read goes out on connections of the first";
    EXPECT_LE(server_->Handshakes(), 3) << "no more connections than requests of a group at once";

    // A server that closes every connection after its request: the new ones resume the session.
    server_ = std::make_unique<testsupport::HttpsFixtureServer>();
    server_->ServeFolder(kPrefix, Fixture("catalogue"));
    Info().SetServerAddress(server_->BaseAddress());
    client_->ReadDatabase(false);
    client_->ReadDatabase(false);
    // Two reads of 16 requests, each on a connection of its own. At most two may be full
    // handshakes, since the two requests of the first group start together with no session to
    // resume; at least 30 are resumed.
    ASSERT_EQ(server_->Handshakes(), 32);
    EXPECT_LE(server_->Handshakes() - server_->ResumedHandshakes(), 2)
        << "full handshakes only for the first group's connections";
}

TEST_F(ReadCycleTest, AGroupThatTakesTooLongFailsTheReadAndLaterGroupsAreNotSent) {
    FixtureResponse held{200, "{\"GetCoreConfigurationsDtoResult\":[]}"};
    held.hold = true;
    server_->Route(std::string(kPrefix) + "GetCoreConfigurationsDto", held);
    // The number is the index of the button: 0 is Yes and 1 is No. It is set before the read,
    // which asks on the way to its result.
    announcer_->Answer(1);  // No to the update the fallback query finds
    // The first two groups are answered without the clock moving, so the third one's 20 s also
    // count from this moment.
    const auto started = Clock().Now();
    auto read = InBackground([&] { client_->ReadDatabase(true); });
    ASSERT_TRUE(Soon([&] {
        return !server_->PathsStartingWith(std::string(kPrefix) + "GetCoreConfigurationsDto").empty();
    }));
    // The group waits on the clock for 20 s: the read cannot end before they are up.
    ASSERT_TRUE(Soon([&] { return Clock().HasWaiterUntil(started + std::chrono::seconds(20)); }));
    Clock().Advance(std::chrono::seconds(19));
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "20 s are not up";
    Clock().Advance(std::chrono::seconds(1));
    // The main run loop has to be served here: the failed read shows the update box on the main
    // thread and waits for its answer before it can end.
    ASSERT_TRUE(
        RunMainSoon([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(announcer_->Boxes().size(), 1u);

    const auto operations = Operations();
    // One operation from each of the three last groups, which come after the failed one.
    for (const char* later : {"GetDeviceSettingsDto", "GetDeviceModelsDto", "GetOSDto"})
        EXPECT_EQ(std::count(operations.begin(), operations.end(), later), 0) << later;
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "GetLastUpdateDto"), 1)
        << "the fallback query";
    EXPECT_TRUE(client_->DeviceModels().empty());
    EXPECT_EQ(BannerCount(Banner(MessageType::NoInternetConnection)), 1);
    // Lets the held request go, now that the read has given up on it.
    server_->Release();
}

TEST_F(ReadCycleTest, TheDeviceModelsHaveThirtySeconds) {
    const std::string models = std::string(kPrefix) + "GetDeviceModelsDto";
    server_->Route(models, Held("GetDeviceModelsDto"));
    auto read = InBackground([&] { client_->ReadDatabase(false); });
    ASSERT_TRUE(Soon([&] { return !server_->PathsStartingWith(models).empty(); }));
    // 25 s are over the 20 s of the other groups but under the 30 s of this one, so the read must
    // still be waiting when the answer is released.
    Clock().Advance(std::chrono::seconds(25));
    server_->Release();
    // The 60 s are real time and only an upper bound against hanging; the test clock does not move
    // any more.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(client_->DeviceModels().size(), 5u);
}

TEST_F(ReadCycleTest, ServerDownThenBackShowsEachStartMessageOnce) {
    // Stopped before the cycle starts, so that its very first read fails.
    server_->Stop();
    StartCycle();
    ASSERT_TRUE(RunUntilRead(1));
    EXPECT_EQ(BannerCount(Banner(MessageType::NoInternetConnection)), 1);
    EXPECT_EQ(BannerCount(Text(MessageType::NoInternetConnection).MainPart), 1);
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 20);
    // After a failed first read the next one comes after 20 s, not after the 900 s that the
    // service asks for.
    EXPECT_EQ(client_->DatabaseCheckInterval(), std::chrono::seconds(20));
    EXPECT_GE(announcer_->MenuRefreshes(), 1);
    const auto due = Info().NextLastUpdateCheckDate();
    ASSERT_TRUE(due);
    // The next query for a program update is due 20 minutes later, so the failed reads that follow
    // soon do not repeat it.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*due - platform::WallNow()).count(), 1200);

    // 20 s on, still down: the second read fails silently.
    Clock().Advance(std::chrono::seconds(20));
    ASSERT_TRUE(RunUntilRead(2));
    // 25 s after the start: no delay message, the error message was shown.
    Clock().Advance(std::chrono::seconds(5));
    platform::RunLoop::Main().RunPending();

    server_->Start();
    // The clock stands at 25 s and the second read was at 20, so this step to 45 passes the time
    // of the third read.
    Clock().Advance(std::chrono::seconds(20));
    ASSERT_TRUE(RunUntilRead(3));
    EXPECT_EQ(client_->DeviceModels().size(), 5u);
    EXPECT_EQ(BannerCount(Banner(MessageType::InternetConnectionRestored)), 1);
    EXPECT_TRUE(Soon([&] { return hooks_->Scans() == 1; }));

    // Down and back once more: silent.
    server_->Stop();
    // The successful third read brought the service's interval of 900 s into force, so the next
    // read is due after that time.
    Clock().Advance(std::chrono::seconds(900));
    ASSERT_TRUE(RunUntilRead(4));
    server_->Start();
    // Asks the client for the interval in force after the failure instead of assuming one.
    Clock().Advance(*client_->DatabaseCheckInterval());
    ASSERT_TRUE(RunUntilRead(5));

    EXPECT_EQ(BannerCount(Banner(MessageType::NoInternetConnection)), 1);
    EXPECT_EQ(BannerCount(Banner(MessageType::InternetConnectionRestored)), 1);
    EXPECT_EQ(BannerCount(Banner(MessageType::DatabaseReadDelay)), 0);
    // The third and the fifth read both linked a catalogue, but only the first link starts a scan.
    EXPECT_EQ(hooks_->Scans(), 1);
    EXPECT_TRUE(client_->isDatabaseErrorDisplayed() && client_->isDatabaseSuccessfulDisplayed());
    EXPECT_FALSE(client_->isDatabaseDelayDisplayed());
}

// Whether a catalogue was read, as the windows tell it while no headset is listed: loading until a
// read ends, unreachable once one failed, read once one is linked whatever later reads bring. Each
// change is posted once, by the client.
TEST_F(ReadCycleTest, TheCatalogueIsLoadingUntilAReadEndsUnreachableAfterAFailureAndReadOnceLinked) {
    // The reads run on this thread, and so do their posts.
    std::vector<CatalogueReach> posted;
    auto& center = platform::NotificationCenter::Default();
    const auto token = center.AddObserver(FWServerData::kReachChangedNotification,
                                          [&](const platform::Notification& notification) {
                                              // client_ is captured by reference, so the
                                              // comparison follows it when the test puts another
                                              // client in its place below. Posts from any other
                                              // object are ignored.
                                              if (notification.object == client_.get())
                                                  posted.push_back(client_->Reach());
                                          });
    EXPECT_EQ(client_->Reach(), CatalogueReach::Loading);
    server_->Stop();
    client_->ReadDatabase(false);
    EXPECT_EQ(client_->Reach(), CatalogueReach::Unreachable);
    // A second failure leaves the state as it was and therefore posts nothing.
    client_->ReadDatabase(false);
    server_->Start();
    client_->ReadDatabase(false);
    EXPECT_EQ(client_->Reach(), CatalogueReach::Read);
    server_->Stop();
    client_->ReadDatabase(false);
    EXPECT_EQ(client_->Reach(), CatalogueReach::Read) << "the catalogue read stays";
    // Four reads gave two posts: the repeated failure and the failure after the link changed
    // nothing.
    EXPECT_EQ(posted, (std::vector{CatalogueReach::Unreachable, CatalogueReach::Read}));

    // A first read that succeeds goes from loading to read.
    posted.clear();
    server_->Start();
    // A new client is needed because a client that has linked a catalogue stays at Read and never
    // returns to Loading.
    client_ = FWServerData::Create(false);
    Info().SetUpdateServices(client_);
    client_->SetDeviceHooks(hooks_);
    EXPECT_EQ(client_->Reach(), CatalogueReach::Loading);
    client_->ReadDatabase(false);
    EXPECT_EQ(posted, std::vector{CatalogueReach::Read});
    // The observer refers to local variables of this test, so it must be gone before they are.
    center.RemoveObserver(token);
}

TEST_F(ReadCycleTest, ASlowFirstReadShowsTheDelayThenTheRestoredMessage) {
    const std::string models = std::string(kPrefix) + "GetDeviceModelsDto";
    // Holding the last group keeps the read unfinished although all earlier groups were answered.
    server_->Route(models, Held("GetDeviceModelsDto"));
    StartCycle();
    ASSERT_TRUE(Soon([&] { return !server_->PathsStartingWith(models).empty(); }));
    // Reaches the moment of the delay message, 25 s after the start, but stays within the 30 s
    // that the device models have. The read can still succeed after the release.
    Clock().Advance(std::chrono::seconds(25));
    ASSERT_TRUE(RunMainSoon([&] { return BannerCount(Banner(MessageType::DatabaseReadDelay)) == 1; }));
    server_->Release();
    ASSERT_TRUE(RunUntilRead(1));
    // The restored message answers the delay message here; no connection error was shown.
    EXPECT_EQ(BannerCount(Banner(MessageType::InternetConnectionRestored)), 1);
    EXPECT_EQ(BannerCount(Banner(MessageType::NoInternetConnection)), 0);
    EXPECT_EQ(Info().GetUserId(), 1234) << "the user id was registered before the read";
}

TEST_F(ReadCycleTest, AQuickFirstReadShowsNoStartMessage) {
    StartCycle();
    ASSERT_TRUE(RunUntilRead(1));
    // Passes the moment at which a slow read would show its delay message, and serving the run
    // loop gives a pending one the chance to appear.
    Clock().Advance(std::chrono::seconds(25));
    platform::RunLoop::Main().RunPending();
    EXPECT_TRUE(announcer_->Banners().empty());
}

TEST_F(ReadCycleTest, AFailedFirstReadOffersANewerUpdateBeforeTheMessages) {
    // An update to 104.2.0 is already known. The service's answer to the fallback query names
    // 104.5.0, which is newer and so is offered.
    Info().SetAvailableUpdates(std::vector<std::shared_ptr<AvailableUpdate>>{AvailableUpdate::initWithType(
        AvailableUpdateType::ApplicationUpdate, nullptr, nullptr,
        ApplicationUpdateInfo::initWithApplicationUpdateId(
            3, ProductVersionTypes::Zyr_Updater_Mac_Online, true, false, std::nullopt,
            std::string("https://x.example"), Version::initWithVersion(std::string("104.2.0")), ByteData(),
            std::nullopt, std::nullopt))});
    // Fails the first group at once, without any wait on the clock, and so leads straight to the
    // fallback query.
    server_->Route(std::string(kPrefix) + "GetAdkDto", {500, "<html>down</html>", "text/html"});
    announcer_->Answer(0);  // Yes
    // Written by the read's thread and polled by this one, hence atomic. It is declared before
    // `read` so that it outlives the thread.
    std::atomic<bool> done{false};
    auto read = InBackground([&] {
        client_->ReadDatabase(true);
        done = true;
    });
    // The read's thread waits for the answer to the box, which is shown on the main thread;
    // without serving the run loop here neither would get on.
    ASSERT_TRUE(RunMainSoon([&] { return announcer_->Boxes().size() == 1; }));
    const auto box = announcer_->Boxes()[0];
    EXPECT_EQ(box.messageText, Message::Format(Text(MessageType::NewProductVersionForDatabaseAvailable).Title,
                                               {Info().ProductName().value_or(""), "104.5.0"}));
    EXPECT_EQ(box.buttons,
              (std::vector<std::string>{Text(MessageType::Yes).Main, Text(MessageType::No).Main}));
    EXPECT_TRUE(box.onMainThread);
    EXPECT_TRUE(announcer_->Banners().empty()) << "the box comes first";

    // After Yes the read pauses on the test clock, so it ends only if time is moved for it. The
    // sum of the steps shows that the pause lasts at least 20 s.
    EXPECT_GE(AdvanceUntil([&] { return done.load(); }), std::chrono::seconds(20)) << "a pause after Yes";
    read.get();
    EXPECT_EQ(BannerCount(Banner(MessageType::NoInternetConnection)), 1);
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 600);
    const auto updates = Info().AvailableUpdates();
    // Still one entry: the newer version took the place of 104.2.0 instead of being added to it.
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_TRUE(updates[0]->ApplicationUpdateInfoData);
    EXPECT_EQ(updates[0]->ApplicationUpdateInfoData->VersionString, "104.5.0");
}

TEST_F(ReadCycleTest, AFailedTimerReadWithAnUpdateDueLaterAsksNothing) {
    Info().SetAvailableUpdates(std::vector<std::shared_ptr<AvailableUpdate>>{AvailableUpdate::initWithType(
        AvailableUpdateType::ApplicationUpdateCritical, nullptr, nullptr,
        ApplicationUpdateInfo::initWithApplicationUpdateId(
            3, ProductVersionTypes::Zyr_Updater_Mac_Online, true, true, std::string("Update now."),
            std::string("https://x.example"), Version::initWithVersion(std::string("104.2.0")), ByteData(),
            std::nullopt, std::nullopt))});
    // The next query is due in an hour, so the failed read must not send GetLastUpdateDto, even
    // though a critical update is stored.
    Info().SetNextLastUpdateCheckDate(platform::WallNow() + std::chrono::hours(1));
    server_->Route(std::string(kPrefix) + "GetAdkDto", {500, "<html>down</html>", "text/html"});
    const int refreshes = announcer_->MenuRefreshes();
    client_->ReadDatabase(false);
    EXPECT_TRUE(server_->PathsStartingWith(std::string(kPrefix) + "GetLastUpdateDto").empty());
    EXPECT_TRUE(announcer_->Banners().empty());
    // The menu is refreshed all the same. The count is compared with the one before the read,
    // because the setup may have caused refreshes too.
    EXPECT_GT(announcer_->MenuRefreshes(), refreshes);
}

TEST_F(ReadCycleTest, LaterReadsRelinkOnlyWhileNoWindowIsOpenAndNoHeadsetListed) {
    client_->ReadDatabase(false);
    // Holding the first catalogue keeps it alive, so the comparisons below cannot be fooled by a
    // new one at the same address.
    const auto first = client_->CurrentCatalogue();
    const auto heldModel = client_->DeviceModels().front();

    hooks_->SetHeadsetListed(true);
    Info().SetMinorVersion(13);  // a system the service does not list
    client_->ReadDatabase(false);
    EXPECT_EQ(client_->CurrentCatalogue(), first) << "records of this read are dropped";
    // The three reads with the unlisted system each show this banner, so it is 1 here and 3 at the
    // end, whether or not the records are used.
    EXPECT_EQ(BannerCount(Banner(MessageType::OSIsNotSupported)), 1) << "still told";

    hooks_->SetHeadsetListed(false);
    // The second reason on its own: no headset is listed any more, but an open window also keeps
    // the old catalogue.
    Info().SetIsUpdaterFormOpened(true);
    client_->ReadDatabase(false);
    EXPECT_EQ(client_->CurrentCatalogue(), first);

    Info().SetIsUpdaterFormOpened(false);
    client_->ReadDatabase(false);
    EXPECT_NE(client_->CurrentCatalogue(), first);
    EXPECT_EQ(BannerCount(Banner(MessageType::OSIsNotSupported)), 3);
    EXPECT_EQ(heldModel->ReleasedName, "Kestrel 52") << "a model held from before lives on";
    // The links of the old model have to survive along with it, since a holder may still follow
    // them after the catalogue was replaced.
    ASSERT_TRUE(heldModel->CoreConfigurations);
    EXPECT_EQ(heldModel->CoreConfigurations->size(), 2u);
    EXPECT_TRUE(Soon([&] { return hooks_->Scans() == 1; })) << "the scan is started once";
}

TEST_F(ReadCycleTest, AnIntervalOfNoTimeFromTheServiceIsNotApplied) {
    ServeDatabaseCheckOption("0");
    // A value that is neither the fixture's 900 nor the default 300, so that the checks can tell
    // which one was kept.
    Info().SetDatabaseCheckTimeout(450);
    client_->ReadDatabase(false);
    ASSERT_TRUE(RunUntilRead(1));
    EXPECT_EQ(Info().DatabaseCheckTimeout(), 450);
    EXPECT_EQ(client_->DatabaseCheckInterval(), std::chrono::seconds(450));

    // Stored by something else, it still does not spin: the default interval.
    Info().SetDatabaseCheckTimeout(-5);
    // Calls the timer's handler directly to get a second read without moving the clock. The
    // service still sends 0, so the stored -5 is not replaced and the default of 300 s must step
    // in.
    client_->DatabaseCheckTimer_Elapsed();
    ASSERT_TRUE(RunUntilRead(2));
    EXPECT_EQ(client_->DatabaseCheckInterval(), std::chrono::seconds(300));
}

TEST_F(ReadCycleTest, AnEndlessIntervalFromTheServiceIsBounded) {
    // A hundred billion seconds is far above what a 32-bit int can hold. Both the stored value and
    // the interval in use have to end at kLongestInterval.
    ServeDatabaseCheckOption("100000000000");
    client_->ReadDatabase(false);
    ASSERT_TRUE(RunUntilRead(1));
    EXPECT_EQ(Info().DatabaseCheckTimeout(), GlobalInfo::kLongestInterval);
    EXPECT_EQ(client_->DatabaseCheckInterval(), std::chrono::seconds(GlobalInfo::kLongestInterval));
}

TEST_F(ReadCycleTest, AnOfferTheProgramsEndClosedRecordsNothingAndComesAgain) {
    Info().SetUserForbidAppUpdate(false);
    // The end comes while the offer is open and closes it with its escape button, No.
    announcer_->WhileOpen([] { platform::RequestShutdown(); });
    // The scripted answer stands for what the closing box returns. It is the same index as a real
    // No, so the client has to tell the two apart by the shutdown.
    announcer_->Answer(1);
    LogCapture log;
    client_->CheckIfApplicationUpdateAvailable();
    // Both the callback and the shutdown state have to be cleared, or the later offers in this
    // test would be ended as well.
    announcer_->WhileOpen(nullptr);
    platform::ResetShutdownForTesting();
    ASSERT_EQ(announcer_->Boxes().size(), 1u);
    EXPECT_FALSE(Info().UserForbidAppUpdate()) << "no answer of the user's";
    EXPECT_TRUE(Info().AvailableUpdates().empty());
    EXPECT_TRUE(log.Has(
        LogLevels::Warn,
        "FWServerData CheckIfApplicationUpdateAvailable(): the offer was not answered, nothing recorded"));

    // An end that began before the offer shows nothing and records nothing either.
    platform::RequestShutdown();
    // The count of boxes stays at 1 after this call: with the shutdown already requested the offer
    // is not even opened.
    client_->CheckIfApplicationUpdateAvailable();
    platform::ResetShutdownForTesting();
    EXPECT_EQ(announcer_->Boxes().size(), 1u);
    EXPECT_FALSE(Info().UserForbidAppUpdate());

    // The next start offers it again, and a No the user gives is kept.
    announcer_->Answer(1);
    client_->CheckIfApplicationUpdateAvailable();
    EXPECT_EQ(announcer_->Boxes().size(), 2u);
    // The same button as in the first offer, but with no shutdown under way, so now it is recorded
    // as the user's choice.
    EXPECT_TRUE(Info().UserForbidAppUpdate());
}

TEST_F(ReadCycleTest, TheOfferAfterAGoodFirstReadRemembersANo) {
    Info().SetUserForbidAppUpdate(false);
    announcer_->Answer(1);  // No
    // True marks the first read, which makes the offer once it has succeeded; the reads with false
    // in the other tests stand for later ones.
    client_->ReadDatabase(true);
    ASSERT_EQ(announcer_->Boxes().size(), 1u);
    EXPECT_TRUE(Info().UserForbidAppUpdate());
    const auto updates = Info().AvailableUpdates();
    ASSERT_EQ(updates.size(), 1u) << "added silently";
    EXPECT_EQ(updates[0]->ApplicationUpdateInfoData->VersionString, "104.5.0");

    // The same version again is not offered.
    LogCapture log;
    // The version is now among the stored updates, so the check finds nothing new: the box count
    // stays at 1 and the log says that the update is null.
    client_->CheckIfApplicationUpdateAvailable();
    EXPECT_EQ(announcer_->Boxes().size(), 1u);
    EXPECT_TRUE(
        log.Has(LogLevels::Debug, "FWServerData CheckIfApplicationUpdateAvailable(): update is null"));
}

}  // namespace
