#include <gtest/gtest.h>

#include "model/ApplicationUpdate.h"
#include "tests/model/LogCapture.h"
#include "tests/updates/CheckerTest.h"
#include "updates/CheckerUpdateHooks.h"
#include "updates/DriverChecker.h"
#include "updates/VersionChecker.h"

using namespace updatestest;

namespace {

// Intervals are in seconds, the unit in which the check options are stored; a week is 7 * 86400.
constexpr std::int64_t kWeek = 604800;
constexpr std::int64_t kDay = 86400;

// An update whose defaults make it eligible: enabled, not critical and with a web address. Tests
// vary just the part they are about and recognise the result by `id`.
std::shared_ptr<ApplicationUpdate> Update(std::int64_t id, const char* version, bool enabled = true,
                                          bool critical = false, const char* url = "https://example.com/u") {
    return ApplicationUpdate::initWithApplicationUpdateId(
        id, ProductVersionTypes::Zyr_Updater_Mac_Online, enabled, critical, std::nullopt, std::string(url),
        Version::initWithVersion(version), ByteData(), std::nullopt, std::nullopt);
}

// Holds the checker under test and drops it before the base fixture is torn down, because it was
// created on the base's client and must not outlive what it uses.
class VersionCheckerTest : public CheckerTest {
  protected:
    void TearDown() override {
        checker_.reset();
        CheckerTest::TearDown();
    }
    std::shared_ptr<VersionChecker> MakeChecker() {
        auto checker = VersionChecker::Create(client_);
        checker->SetUpdateNotificationFactory(notices_.Factory());
        return checker;
    }
    // The driver updates share the list with the application's, so they are filtered out. `auto`
    // makes a copy, so the erase leaves the stored list as it is.
    std::vector<std::shared_ptr<AvailableUpdate>> ApplicationUpdates() const {
        auto updates = Info().AvailableUpdates();
        std::erase_if(updates,
                      [](const auto& update) { return update->Type() == AvailableUpdateType::DriverUpdate; });
        return updates;
    }
    // Opens the notice for `update` and closes it with `selected`.
    void ChooseInNotice(const std::shared_ptr<ApplicationUpdate>& update,
                        const std::optional<std::string>& selected) {
        // Notices add up over a test that calls this in a loop, so the count is compared with the
        // one before. A failed ASSERT leaves only this helper, not the test that called it.
        const std::size_t before = notices_.Count();
        checker_->NewVersionDownload(update, nullptr, true);
        ASSERT_EQ(notices_.Count(), before + 1);
        // The answer goes back with the update object the notice was given, not with the `update`
        // passed in, which is of another type.
        checker_->UpdateNotificationIsClosed(notices_.Last().update, selected);
    }

    std::shared_ptr<VersionChecker> checker_;
};

TEST_F(VersionCheckerTest, TheNewestUsableNewerUpdateIsChosen) {
    checker_ = MakeChecker();
    struct Case {
        const char* what;
        VersionChecker::UpdateList list;
        bool critical;
        bool allowDisabled;
        std::int64_t expected;  // 0: none
    };
    // Version parts compare as numbers: 104.10.0 beats 104.3 and 104.2.0, though as text it would
    // sort below both. With `critical` set, 106 is passed over for the critical 105; without it,
    // 106 wins although 105 is critical.
    const std::vector<Case> cases = {
        {"highest wins whatever the order",
         std::vector{Update(1, "104.2.0"), Update(2, "104.10.0"), Update(3, "104.3")}, false, false, 2},
        {"equal versions: the first listed", std::vector{Update(1, "105.0"), Update(2, "105.0")}, false,
         false, 1},
        {"not newer than 104.1.0", std::vector{Update(1, "104.1.0"), Update(2, "103.9")}, false, false, 0},
        {"disabled ignored", std::vector{Update(1, "105", false)}, false, false, 0},
        {"disabled allowed", std::vector{Update(1, "105", false)}, false, true, 1},
        {"critical only", std::vector{Update(1, "106"), Update(2, "105", true, true)}, true, false, 2},
        {"any update for the normal check", std::vector{Update(1, "106"), Update(2, "105", true, true)},
         false, false, 1},
        {"no list", std::nullopt, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Info().SetIsDisabledItemsAllowed(c.allowDisabled);
        const auto found = checker_->GetNewVersion(c.list, c.critical);
        EXPECT_EQ(found ? found->ApplicationUpdateId : 0, c.expected);
    }

    // From here the list comes from the catalogue just read, not from the caller. The last case
    // left disabled items not allowed.
    ReadCatalogue();
    const auto published = checker_->GetNewVersion(false);
    ASSERT_TRUE(published) << "the fixture service publishes 104.2.0";
    EXPECT_EQ(published->VersionString, "104.2.0");
    EXPECT_FALSE(checker_->GetNewVersion(true)) << "it is not critical";
}

TEST_F(VersionCheckerTest, TheSchedulesRunOnTheClockAndSurviveARestart) {
    ReadCatalogue();
    LogCapture log;
    Info().SetSoftwareUpdateCheckOption(kWeek);
    const auto start = platform::WallNow();
    checker_ = MakeChecker();

    // The critical check is due after 60 seconds and the normal one a second later, so this step
    // must run the first alone. The method name at the start of each log line tells the two apart.
    Tick(60);
    EXPECT_TRUE(log.Has("VersionChecker _CheckCriticalTimer_Elapsed(): Call CompareVersionsCritical()"));
    EXPECT_FALSE(log.Has("VersionChecker _CheckTimer_Elapsed(): Call CompareVersions"));
    EXPECT_TRUE(
        SameInstant(Info().NextSoftwareUpdateCheckCriticalDate(), start + std::chrono::seconds(60 + 1800)));
    Tick(1);
    EXPECT_TRUE(log.Has("VersionChecker _CheckTimer_Elapsed(): Call CompareVersions")) << "a second after";
    ASSERT_EQ(ApplicationUpdates().size(), 1u);
    EXPECT_EQ(Count(Message::Format(Text(MessageType::SoftwareVersionDetected).Main, {"104.2.0"})), 1u);
    // The next date counts from the check itself, at 61 seconds, not from the checker's creation.
    const auto nextWeek = start + std::chrono::seconds(61 + kWeek);
    EXPECT_TRUE(SameInstant(Info().NextSoftwareUpdateCheckDate(), nextWeek));

    // A restart a day later: the stored dates hold, the critical check comes back each hour.
    checker_.reset();
    // The run before the restart has already logged a comparison; without clearing, the check
    // below that none took place would fail.
    log.Clear();
    Clock().Advance(std::chrono::seconds(kDay));
    checker_ = MakeChecker();
    // The clock now stands at 61 + 86400 + 518400 - 120 = 604741 seconds after the start, 120
    // short of the stored date at 604861. The timer does elapse and logs its option, but must not
    // compare. The 180 seconds that follow pass the date by 60.
    Tick(6 * kDay - 120);
    EXPECT_TRUE(log.Has("VersionChecker _CheckTimer_Elapsed(): SoftwareUpdateCheckOption = 604800"));
    EXPECT_FALSE(log.Has("VersionChecker _CheckTimer_Elapsed(): Call CompareVersions"));
    EXPECT_TRUE(SameInstant(Info().NextSoftwareUpdateCheckDate(), nextWeek));
    Tick(180);
    EXPECT_TRUE(log.Has("VersionChecker _CheckTimer_Elapsed(): Call CompareVersions"));
    EXPECT_FALSE(SameInstant(Info().NextSoftwareUpdateCheckDate(), nextWeek));
}

TEST_F(VersionCheckerTest, AFoundCriticalUpdateMovesTheCriticalCheckToItsOwnInterval) {
    // Changed before the catalogue is read, so that the published 104.2.0 arrives as critical.
    ServeChanged("GetApplicationUpdateDto", "\"IsCritical\": false", "\"IsCritical\": true");
    ReadCatalogue();
    checker_ = MakeChecker();
    Tick(60);
    // The service's settings ask for 30 minutes between checks, 12 hours once a critical update is out.
    EXPECT_TRUE(SameInstant(Info().NextSoftwareUpdateCheckCriticalDate(),
                            platform::WallNow() + std::chrono::seconds(43200)));
    const auto updates = ApplicationUpdates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->Type(), AvailableUpdateType::ApplicationUpdateCritical);

    // With manual checks only, the normal schedule never checks.
    Info().SetSoftwareUpdateCheckOption(0);
    // Created only now, so it holds nothing from the checks above.
    LogCapture log;
    Tick(60);
    EXPECT_FALSE(log.Has("VersionChecker _CheckTimer_Elapsed(): Call CompareVersions"));
}

TEST_F(VersionCheckerTest, IntervalsFromTheServiceKeepTheCriticalScheduleWithinBounds) {
    ServeChanged("GetApplicationUpdateDto", "\"IsCritical\": false", "\"IsCritical\": true");
    constexpr std::int64_t kLongest = GlobalInfo::kLongestInterval;
    struct Case {
        std::string given;
        std::int64_t critical;  // the interval stored, -1 for off
        std::int64_t next;      // the interval to the next check once a critical update is found
    };
    // The first value is a number of seconds far beyond the limit; the second is the largest
    // 64-bit integer, which would overflow if added to a date. Both are cut to kLongest. A
    // negative interval is stored as -1, yet the next check still lands a day ahead.
    const Case cases[] = {
        {"100000000000", kLongest, kLongest},
        {"9223372036854775807", kLongest, kLongest},
        {"-5", -1, kDay},
    };
    // The texts now being served. Each round replaces the value the round before put in, so these
    // must follow every change or the next replacement would find nothing to match.
    std::string critical = "1800";
    std::string next = "43200";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.given);
        ServeChanged("GetApplicationSettingsDto", "\"SoftwareUpdateCheckCriticalOption\": " + critical,
                     "\"SoftwareUpdateCheckCriticalOption\": " + each.given, "\"Current release\"");
        ServeChanged("GetApplicationSettingsDto", "\"SoftwareUpdateNextCheckCriticalOption\": " + next,
                     "\"SoftwareUpdateNextCheckCriticalOption\": " + each.given, "\"Current release\"");
        critical = next = each.given;
        ReadCatalogue();
        Info().SetSoftwareUpdateCheckCriticalOption(3600);
        // Makes the check due at once. The round before may have left a date as far off as
        // kLongest, and the 60 second tick would then check nothing.
        Info().SetNextSoftwareUpdateCheckCriticalDate(platform::WallNow());
        checker_ = MakeChecker();
        Tick(60);
        EXPECT_EQ(Info().SoftwareUpdateCheckCriticalOption(), each.critical);
        EXPECT_TRUE(SameInstant(Info().NextSoftwareUpdateCheckCriticalDate(),
                                platform::WallNow() + std::chrono::seconds(each.next)));
        // Dropped here because assigning a new checker would build it while the old one still
        // lived, and the old one would also be there while the next settings are read.
        checker_.reset();
    }
}

TEST_F(VersionCheckerTest, RemindersMoveTheDates) {
    checker_ = MakeChecker();
    struct Case {
        std::optional<std::string> selected;
        bool critical;
        std::optional<std::int64_t> normal;     // seconds from now; none: unchanged
        std::optional<std::int64_t> critical_;  // the same for the critical date
    };
    // The normal date moves with any known reminder, the critical date only if the update is
    // critical. A month is 28 days: 28 * 86400 = 2419200. Closing with no answer counts as a day,
    // while an empty or unknown answer moves nothing.
    const std::vector<Case> cases = {
        {Text(MessageType::RememberMeInAWeek).Main, false, kWeek, std::nullopt},
        {Text(MessageType::RememberMeInAWeek).Main, true, kWeek, kWeek},
        {Text(MessageType::RememberMeInAHour).Main, false, 3600, std::nullopt},
        {Text(MessageType::RememberMeInADay).Main, true, kDay, kDay},
        {Text(MessageType::RememberMeInAMonth).Main, false, 2419200, std::nullopt},
        {std::nullopt, true, kDay, kDay},
        {std::string(), false, std::nullopt, std::nullopt},
        {std::string("unknown"), true, std::nullopt, std::nullopt},
    };
    // A fixed marker: a date still equal to it after the notice closes was not moved.
    const auto before = platform::WallTime(std::chrono::seconds(5000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.value_or("(none)") + (c.critical ? " critical" : ""));
        Info().SetNextSoftwareUpdateCheckDate(before);
        Info().SetNextSoftwareUpdateCheckCriticalDate(before);
        ChooseInNotice(Update(1, "105", true, c.critical), c.selected);
        const auto expect = [&](const std::optional<std::int64_t>& seconds) {
            return seconds ? platform::WallNow() + std::chrono::seconds(*seconds) : before;
        };
        EXPECT_TRUE(SameInstant(Info().NextSoftwareUpdateCheckDate(), expect(c.normal)));
        EXPECT_TRUE(SameInstant(Info().NextSoftwareUpdateCheckCriticalDate(), expect(c.critical_)));
        // Even an unknown answer must end the notice, or the next round could not open its own.
        EXPECT_FALSE(checker_->IsNoticeOpen());
    }
    EXPECT_TRUE(opener_->Opened().empty());
}

TEST_F(VersionCheckerTest, OneNoticeAtATimeAndOnlyItsFirstReportCounts) {
    checker_ = MakeChecker();
    checker_->NewVersionDownload(Update(1, "105", true, true), nullptr, false);
    // Ignored while the first notice is open, even though it is newer and asked for by hand.
    checker_->NewVersionDownload(Update(2, "106"), nullptr, true);
    ASSERT_EQ(notices_.Count(), 1u);
    const auto shown = notices_.Last();
    EXPECT_EQ(shown.update->Type(), AvailableUpdateType::ApplicationUpdateCritical);
    EXPECT_FALSE(shown.isOpenManually);
    EXPECT_TRUE(shown.isNullPassed);

    const auto download = Text(MessageType::DownloadUpdateNow).Main;
    checker_->UpdateNotificationIsClosed(shown.update, download);
    checker_->UpdateNotificationIsClosed(shown.update, download);
    EXPECT_EQ(opener_->Opened(), std::vector<std::string>{"https://example.com/u"}) << "opened once";
}

TEST_F(VersionCheckerTest, OnlyWebAddressesAreOpened) {
    checker_ = MakeChecker();
    const auto download = Text(MessageType::DownloadUpdateNow).Main;
    // Refused for the scheme, for having none, or, in the last address, for the space alone. Each
    // refusal shows one box, hence six below.
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "", "ftp://example.com/u",
                                "/usr/bin/xterm", "https://example.com/a b"}) {
        SCOPED_TRACE(address);
        ChooseInNotice(Update(1, "105", true, false, address), download);
    }
    EXPECT_TRUE(opener_->Opened().empty());
    const auto incorrect = Text(MessageType::UpdateLinkIsIncorrect);
    const auto boxes = announcer_->Boxes();
    ASSERT_EQ(boxes.size(), 6u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.messageText, incorrect.Title);
        EXPECT_EQ(box.buttons, std::vector<std::string>{Text(MessageType::Yes).Main});
    }

    opener_->SetSucceeds(false);
    // The scheme is matched whatever its case, so this address reaches the opener. The opener
    // records the attempt and reports failure, which brings a seventh box with a different message
    // that names the address.
    ChooseInNotice(Update(1, "105", true, false, "HTTP://example.com/u"), download);
    EXPECT_EQ(opener_->Opened(), std::vector<std::string>{"HTTP://example.com/u"});
    const auto failed = Text(MessageType::AutomaticDownloadIsNotValid);
    ASSERT_EQ(announcer_->Boxes().size(), 7u);
    EXPECT_EQ(announcer_->Boxes().back().messageText, failed.Title);
    EXPECT_EQ(announcer_->Boxes().back().informativeText,
              Message::Format(failed.Main, {"HTTP://example.com/u"}));
}

TEST_F(VersionCheckerTest, AMenuCheckOffersThroughTheServiceClientOrSaysNothingIsNew) {
    AnnounceBy(2);
    ReadCatalogue();
    checker_ = MakeChecker();
    auto driverChecker = DriverChecker::Create(client_);
    // The hooks connect the client to the checker, so that a check started through the service
    // client can come back as a notice.
    client_->SetUpdateHooks(std::make_shared<CheckerUpdateHooks>(checker_, driverChecker));
    checker_->CompareVersionAsync();
    // The check runs asynchronously, so the notice is waited for.
    ASSERT_TRUE(servicetest::Soon([&] { return notices_.Count() == 1; }));
    EXPECT_EQ(notices_.Last().update->ApplicationUpdateData->VersionString, "104.2.0");
    EXPECT_FALSE(notices_.Last().isOpenManually);

    checker_->UpdateNotificationIsClosed(notices_.Last().update, std::nullopt);
    // The installed version now equals the published one, so nothing is newer. Manual-only
    // checking does not silence a direct call: it still reports that the latest version is
    // installed.
    Info().SetProductVersion(Version::initWithVersion("104.2.0"));
    Info().SetSoftwareUpdateCheckOption(0);
    checker_->CompareVersions();
    EXPECT_EQ(Count(Text(MessageType::LatestSoftwareIsAlreadyInstalled).Main), 1u);
}

TEST_F(VersionCheckerTest, OfflineEditionsNeverCheck) {
    ReadCatalogue();
    // Set before the checker is created, since an offline edition must not arm its timers at all.
    Info().SetProductVersionType(ProductVersionTypes::Zyr_Updater_Mac_Offline);
    LogCapture log;
    checker_ = MakeChecker();
    Tick(120);
    EXPECT_FALSE(
        log.Has("VersionChecker _CheckCriticalTimer_Elapsed(): SoftwareUpdateCheckCriticalOption = 3600"))
        << "no timer is armed";
    // The catalogue read above does hold a newer version, so finding none is due to the edition,
    // and a direct comparison adds nothing either.
    EXPECT_FALSE(checker_->GetNewVersion(false));
    checker_->CompareVersions();
    EXPECT_TRUE(ApplicationUpdates().empty());
}

}  // namespace
