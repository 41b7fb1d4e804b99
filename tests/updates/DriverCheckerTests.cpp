/*
 * Runs DriverChecker against the fixture service, from the catalogue through download and
 * unpacking to the helper, the recorded version and the banners. The fixture records version
 * 2.9.2, so the catalogue's 3.0.0 counts as newer, and lets the fake privileged runner start the
 * helper on a temporary system root. Installing calls wait on the fake clock, so they run on a
 * second thread while the test moves the time. Tests that rely on catalogue drivers read the
 * catalogue before they check, and read it again after changing an answer. Banner, call and
 * download counts run on through a test, so later expectations are totals.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "device/DriverHostStatus.h"
#include "model/Driver.h"
#include "model/OS.h"
#include "native/DriverConnection.h"
#include "platform/store/UserDefaults.h"
#include "tests/model/LogCapture.h"
#include "tests/support/FirmwareImages.h"
#include "tests/updates/CheckerTest.h"
#include "tests/updates/ZipBuilder.h"
#include "updates/CheckerUpdateHooks.h"
#include "updates/DriverChecker.h"
#include "updates/VersionChecker.h"
#include "updates/helper/DriverFolder.h"
#include "updates/helper/DriverHelper.h"
#include "updates/helper/Sha256.h"

using namespace updatestest;
using servicetest::kDto;
using servicetest::kPrefix;

namespace {

namespace fs = std::filesystem;

// Must equal the driver's name in the fixture catalogue: installed versions are looked up by it,
// and it also names the download folder.
constexpr char kDriverName[] = "Zyr Generic driver for El Capitan and later";
constexpr std::int64_t kVendor = 0x0A12;
constexpr std::int64_t kProduct = 0x1001;

// A driver host that cannot be reached, for the reason it is given: no host runs, or the one that runs
// keeps this user out.
class UnreachableHost final : public platform::kernel::UserClientTransport {
  public:
    explicit UnreachableHost(platform::kernel::HostReachability why) : why_(why) {}
    platform::kernel::HostReachability LastReachability() const override { return why_; }
    platform::kernel::IOReturn GetMatchingServices(
        std::string_view, std::vector<platform::kernel::ServiceObject>* services) override {
        // The list is emptied as well as the error returned, so a caller that looks at the list
        // alone finds no service either.
        services->clear();
        return platform::kernel::kIOReturnNotAttached;
    }
    std::optional<std::string> GetPath(const platform::kernel::ServiceObject&, std::string_view) override {
        return std::nullopt;
    }
    std::optional<platform::kernel::PropertyValue> GetProperty(const platform::kernel::ServiceObject&,
                                                               std::string_view) override {
        return std::nullopt;
    }
    // The look-up hands out no service object, so there is nothing to open; the answer matches the
    // one the look-up gives.
    platform::kernel::IOReturn Open(const platform::kernel::ServiceObject&, std::uint32_t,
                                    std::unique_ptr<platform::kernel::UserConnection>*,
                                    const platform::kernel::PropertyTable&) override {
        return platform::kernel::kIOReturnNotAttached;
    }

  private:
    const platform::kernel::HostReachability why_;
};

class DriverCheckerTest : public CheckerTest {
  protected:
    void SetUp() override {
        CheckerTest::SetUp();
        // Below the catalogue's 3.0.0, so a check finds something to install unless a test changes
        // one of the two.
        Info().SetInstalledDriverVersions(std::map<std::string, std::shared_ptr<Version>>{
            {kDriverName, Version::initWithVersion("2.9.2")}});
        served_ = MakeDriverArchive(Root() + "/served.zip", "#!/bin/sh\necho host 3.0.0\n");
        ServeArchive(served_);
        // The helper is really run, but on the temporary root instead of the system's folders. The
        // recorded calls show the checker's own arguments without "--root".
        runner_->RunDirectly(CORVANE_DRIVER_HELPER, {"--root", SystemRoot()});
    }
    void TearDown() override {
        // The checker goes before the base class takes down the world it works in. The transport
        // is set through a static function, so it would otherwise outlive this test.
        checker_.reset();
        DriverConnection::SetTransport(nullptr);
        CheckerTest::TearDown();
    }

    std::string SystemRoot() const { return systemRoot_.Path(); }
    std::shared_ptr<DriverChecker> MakeChecker() {
        auto checker = DriverChecker::Create(client_);
        // Has to be the root the helper is given in SetUp; otherwise the checker would look for
        // the installed version in a different folder from the one the helper filled.
        checker->SetSystemRoot(SystemRoot());
        checker->SetUpdateNotificationFactory(notices_.Factory());
        return checker;
    }
    void ServeArchive(const std::vector<std::uint8_t>& archive) {
        // The "/1" at the end is the driver's id in the catalogue. Routing again replaces the
        // answer, which lets a test serve a different archive for the next download.
        server_->Route(std::string(kPrefix) + "GetDriverContentDto" + kDto + "/1",
                       {200, testsupport::DriverContentAnswer(archive)});
    }
    std::shared_ptr<Driver> TheDriver() const {
        const auto system = client_->CurrentOperatingSystem();
        // Needs ReadCatalogue() first, and takes the first driver the system lists.
        return HoldLinked(system, system->Drivers->front());
    }
    std::string InProgress() const { return Banner(MessageType::InstallDriversInProgress); }
    // Runs an installing call while the clock moves through its pause before the helper runs.
    template <typename Work>
    bool Installing(Work work) {
        // Counted before the work starts, because a test may install several times: just a further
        // banner shows that this run has come past the network. If none appears, the clock stands
        // still and the result is simply awaited, so this also suits calls expected to install
        // nothing.
        const std::size_t before = Count(InProgress());
        return WhileTicking(std::move(work), [&] { return Count(InProgress()) > before; });
    }
    std::shared_ptr<Version> Recorded() const {
        const auto installed = Info().InstalledDriverVersions();
        const auto found = installed.find(kDriverName);
        // Null when the settings hold no version under the driver's name, which is why tests
        // assert it before reading the text.
        return found == installed.end() ? nullptr : found->second;
    }
    std::vector<std::shared_ptr<AvailableUpdate>> DriverUpdates() const {
        auto updates = Info().AvailableUpdates();
        // Works on a copy, so the settings keep their updates of other types.
        std::erase_if(updates,
                      [](const auto& update) { return update->Type() != AvailableUpdateType::DriverUpdate; });
        return updates;
    }
    std::string UnpackFolder() const {
        // The layout is name, then version, with the version fixed at the fixture's 3.0.0. It ends
        // in a slash, so file names can be appended directly.
        return GlobalDefinitions::DownloadedDriverUpdatesFolderPath() + kDriverName + "/3.0.0/";
    }

    std::size_t Failures() const {
        // The banner carries the product name, so the expected text is formatted the same way,
        // with an empty name if none is set. The result is the total since the test began.
        return Count(Message::Format(Text(MessageType::InstallDriversFailed).Main,
                                     {Info().ProductName().value_or("")}));
    }

    testsupport::TemporaryFolder systemRoot_;
    std::shared_ptr<DriverChecker> checker_;
    std::vector<std::uint8_t> served_;
};

TEST_F(DriverCheckerTest, ALookUpThatFailedWithoutAReasonIsNotToldAsAReachableHost) {
    using platform::kernel::HostReachability;
    // Each transport's look-up fails; the first says nothing of why (an answer that is none).
    const std::pair<HostReachability, HostReachability> cases[] = {
        {HostReachability::Reachable, HostReachability::NotAnswering},
        {HostReachability::NotRunning, HostReachability::NotRunning},
        {HostReachability::Refused, HostReachability::Refused},
    };
    for (const auto& [said, told] : cases) {
        // Each pass installs a fresh transport, and CheckHost has to ask that one. Reachable
        // contradicts the failed look-up, so it turns into NotAnswering, while the two real
        // reasons pass through unchanged.
        DriverConnection::SetTransport(std::make_shared<UnreachableHost>(said));
        EXPECT_EQ(DriverConnection::CheckHost(), told) << static_cast<int>(said);
    }
}

TEST_F(DriverCheckerTest, ADevicesDriverIsDownloadedUnpackedAndInstalledByTheHelper) {
    ReadCatalogue();
    checker_ = MakeChecker();
    // Something lying in the scripts folder under the old script's name is never run.
    const std::string marker = Root() + "/script-ran";
    fs::create_directories(GlobalDefinitions::ScriptsFolderPath());
    // Running this script would create the marker file, so its absence at the end shows that the
    // script was left alone.
    std::ofstream(GlobalDefinitions::ScriptsFolderPath() + GlobalDefinitions::InstallDriverScriptName)
        << "touch '" << marker << "'\n";

    EXPECT_TRUE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));

    const auto calls = runner_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/usr/libexec/corvane-updater/corvane-driver-helper");
    // The command names the archive by a path without links and carries the SHA-256 of the served
    // bytes, which ties the helper to exactly what was downloaded. The canonical path can still be
    // computed here because the unpack folder outlives the installation.
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"install", fs::canonical(UnpackFolder()).string() + "/driver.zip",
                                        kDriverName, "3.0.0", Sha256::Of(served_.data(), served_.size())}));
    const fs::path installed = DriverFolder::Path(SystemRoot());
    // The link is relative: it names the version folder beside it, and following "current" leads
    // to the installed host.
    EXPECT_EQ(fs::read_symlink(installed / "current"), "3.0.0");
    struct stat st {};
    ASSERT_EQ(::stat((installed / "current/ZyrUSBDriver").c_str(), &st), 0);
    // The exact mode matters here: every user may read and run the host, while just its owner may
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_TRUE(Recorded());
    EXPECT_EQ(Recorded()->ToString(), "3.0.0");
    EXPECT_EQ(Count(Text(MessageType::InstallDriversSuccessfulReboot).Main), 1u);
    EXPECT_FALSE(fs::exists(UnpackFolder() + "driver.zip")) << "the archive is deleted, its content stays";
    EXPECT_TRUE(fs::exists(UnpackFolder() + "ZyrUSBDriver/ZyrUSBDriver"));
    EXPECT_FALSE(fs::exists(marker));
    // Recorded() read the settings; this asks the checker, which also takes the system driver
    // folder into account.
    EXPECT_EQ(checker_->InstalledDriverVersions().at(kDriverName)->ToString(), "3.0.0");
}

// What each arrival of a headset that no driver instance serves asks for: the driver is installed once,
// and a version at or below the installed one never again, whichever way it is asked for.
TEST_F(DriverCheckerTest, ADriverInstalledAtTheCataloguesVersionOrNewerIsNeverInstalledAgain) {
    ReadCatalogue();
    checker_ = MakeChecker();
    // Counts all content requests of the test so far, so an unchanged number means that a call
    // downloaded nothing.
    const auto downloads = [&] {
        return server_->PathsStartingWith(std::string(kPrefix) + "GetDriverContentDto").size();
    };
    const auto loadFailed = [&] { return Count(Text(MessageType::DriverLoadFailed).Main); };

    // A newer version of the driver's name is recorded: nothing to install.
    Info().SetInstalledDriverVersions(
        std::map<std::string, std::shared_ptr<Version>>{{kDriverName, Version::initWithVersion("3.1.0")}});
    // 3.1.0 is above the catalogue's 3.0.0, so the call returns false and shows the load failure
    // in two banners, without asking the helper.
    EXPECT_FALSE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
    EXPECT_TRUE(runner_->Calls().empty());
    EXPECT_EQ(loadFailed(), 1u);
    EXPECT_EQ(Count(Text(MessageType::DriverLoadFailed).MainPart), 1u);

    Info().SetInstalledDriverVersions(
        std::map<std::string, std::shared_ptr<Version>>{{kDriverName, Version::initWithVersion("2.9.2")}});
    // With 2.9.2 recorded again the same checker installs, so the earlier refusal came from the
    // recorded version and left nothing behind that blocks later calls.
    EXPECT_TRUE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
    ASSERT_EQ(runner_->Calls().size(), 1u);
    EXPECT_EQ(downloads(), 1u);

    // Installed at the catalogue's version now: the device's next arrival and the notice install nothing.
    EXPECT_FALSE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
    EXPECT_EQ(loadFailed(), 2u);
    // The two ways in answer differently for a driver already in place: the arrival of a device
    // returned false just above, while the explicit download returns true. Neither one runs the
    // helper again.
    EXPECT_TRUE(Installing([&] { return checker_->DownloadDriverPackage(TheDriver()); }))
        << "it is installed";
    EXPECT_EQ(runner_->Calls().size(), 1u);
    EXPECT_EQ(downloads(), 1u) << "nothing is downloaded for it either";
    EXPECT_EQ(Count(Text(MessageType::InstallDriversSuccessfulReboot).Main), 1u);
}

// The helper saw the new host report ready, but this user cannot reach it: the driver is in place, the
// user is told why the headsets stay away, and nothing says "installed".
TEST_F(DriverCheckerTest, AnInstallOrARestartThatLeavesTheHostUnreachableIsNotToldAsInstalled) {
    ReadCatalogue();
    checker_ = MakeChecker();
    const std::string installed = Text(MessageType::InstallDriversSuccessfulReboot).Main;

    // Set before the installation, so the helper can do its work and the checker's own look at the
    // host afterwards is what turns the result to false.
    DriverConnection::SetTransport(
        std::make_shared<UnreachableHost>(platform::kernel::HostReachability::Refused));
    EXPECT_FALSE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
    ASSERT_EQ(runner_->Calls().size(), 1u);
    // The folder does hold 3.0.0: the false result is about reaching the host, not about the
    // files.
    EXPECT_EQ(checker_->InstalledDriverVersions().at(kDriverName)->ToString(), "3.0.0") << "it is in place";
    // The user is given the reason in place of the success banner, and the failure banner stays
    // away as well.
    EXPECT_EQ(Count(DriverHostStatus::Why(DriverHostState::AccessRefused)), 1u);
    EXPECT_EQ(Count(installed), 0u);
    EXPECT_EQ(Failures(), 0u) << "the installation did not fail";

    // The same rule for a restart, now with a host that is not running. The packaged host is
    // created first, since a reload with no host installed would end before the helper is asked.
    DriverConnection::SetTransport(
        std::make_shared<UnreachableHost>(platform::kernel::HostReachability::NotRunning));
    const fs::path host = SystemRoot() + DriverFolder::kPackagedHost;
    fs::create_directories(host.parent_path());
    std::ofstream(host) << "host";
    fs::permissions(host, fs::perms::owner_all);
    EXPECT_FALSE(checker_->ReinstallDriver());
    // One call for the installation and one for the restart, which takes no archive, name or
    // version.
    ASSERT_EQ(runner_->Calls().size(), 2u);
    EXPECT_EQ(runner_->Calls().back().arguments, std::vector<std::string>{"restart"});
    EXPECT_EQ(Count(installed), 0u);
}

TEST_F(DriverCheckerTest, AFailedPrivilegedRunIsReportedAndRecordsNothing) {
    ReadCatalogue();
    checker_ = MakeChecker();
    struct Case {
        const char* what;
        platform::system::PrivilegedRunResult answer;
    };
    const std::vector<Case> cases = {
        {"authorisation dismissed", {false, 126, {{"message", "authorisation dismissed"}}}},
        {"helper failed", {false, 5, {{"message", "the driver host did not restart"}}}},
        // The helper's word alone is not enough: the folder must hold the new version.
        {"success without an installation", {true, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew in each pass, so the log line expected below must come from this case and not
        // from an earlier one.
        LogCapture log;
        // Replaces the real helper run set in SetUp with a fixed answer, so nothing is installed
        // even in the case that claims success.
        runner_->AnswerWith(c.answer);
        EXPECT_FALSE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
        EXPECT_EQ(Recorded()->ToString(), "2.9.2") << "the installed version is unchanged";
        // The position in the list plus one: the first case expects 1 failure and the third 3,
        // because the banners add up. This needs the loop variable to be a reference into the
        // vector.
        EXPECT_EQ(Failures(), static_cast<std::size_t>(&c - cases.data() + 1));
        EXPECT_TRUE(log.Has("DriverChecker InstallDriver(): return false"));
        // The archive is removed after a failure too, not just after an installation.
        EXPECT_FALSE(fs::exists(UnpackFolder() + "driver.zip"));
    }
    EXPECT_EQ(Count(Text(MessageType::InstallDriversSuccessfulReboot).Main), 0u);
    EXPECT_FALSE(DriverFolder::ReadCurrent(SystemRoot()));
}

TEST_F(DriverCheckerTest, AHostileArchiveIsRefusedBeforeAnythingRunsWithRightsAndOfferedAgain) {
    ReadCatalogue();
    checker_ = MakeChecker();
    // Most of these begin with a valid host entry, so the archive has to be refused as a whole
    // although part of it could be unpacked.
    const std::vector<std::vector<ZipEntry>> archives = {
        {{"ZyrUSBDriver/ZyrUSBDriver", "host", 0100755}, {"../../../../escaped", "x"}},
        {{"ZyrUSBDriver/ZyrUSBDriver", "host", 0100755}, {"/tmp/escaped-by-driver", "x"}},
        {{"ZyrUSBDriver/ZyrUSBDriver", "/usr/bin/env", 0120777}},
        // Once a crash of the application on its pool thread.
        {{"ZyrUSBDriver/ZyrUSBDriver", "host", 0100755}, {std::string(300, 'l') + "/x", "x"}},
    };
    for (const auto& entries : archives) {
        ServeArchive(MakeZip(Root() + "/hostile.zip", entries));
        // Called without Installing(): a refusal comes before the pause on the clock. If an
        // archive got as far as that pause, nobody would move the time for it.
        EXPECT_FALSE(checker_->CompareDriver(kProduct, kVendor));
    }
    EXPECT_TRUE(runner_->Calls().empty());
    EXPECT_EQ(Recorded()->ToString(), "2.9.2");
    EXPECT_EQ(Failures(), archives.size()) << "each refusal is told";
    // The second part of the message names the drivers folder and must be shown as often as the
    // first, four times for the four archives.
    EXPECT_EQ(Count(Message::Format(Text(MessageType::InstallDriversFailed).MainPart,
                                    {GlobalDefinitions::DriversFolderDisplayPath()})),
              archives.size());
    EXPECT_FALSE(fs::exists("/tmp/escaped-by-driver"));
    EXPECT_FALSE(fs::exists(GlobalDefinitions::DownloadedDriverUpdatesFolderPath() + "escaped"));
    // The folder itself remains, but neither unpacked content nor the downloaded archive is left
    // in it.
    EXPECT_TRUE(fs::is_empty(UnpackFolder()));

    // Chosen in the notice, the refused driver stays offered and is offered again at the next check.
    checker_->CompareDriver();
    ASSERT_EQ(DriverUpdates().size(), 1u);
    checker_->DownloadDriverPackageViaNotification();
    // Reports the notice as closed with "download" chosen. The last of the four archives is still
    // being served, so this attempt is refused too and the total becomes five.
    checker_->UpdateNotificationIsClosed(notices_.Last().update, Text(MessageType::DownloadUpdateNow).Main,
                                         true);
    EXPECT_EQ(Failures(), archives.size() + 1);
    EXPECT_EQ(DriverUpdates().size(), 1u);
    // With the list emptied, the offer found below must have been added by the new check and
    // cannot be left over from the old one.
    Info().SetAvailableUpdates(std::nullopt);
    checker_->CompareDriver();
    ASSERT_EQ(DriverUpdates().size(), 1u);
    EXPECT_EQ(DriverUpdates()[0]->DriverData->VersionString, "3.0.0");
}

TEST_F(DriverCheckerTest, AnArchiveSwappedAfterThePasswordPromptIsNeverWhatRootInstalls) {
    ReadCatalogue();
    checker_ = MakeChecker();
    // A well-formed driver archive with different content, so its form gives no ground for a
    // refusal and the difference in content has to be noticed.
    const std::string other = Root() + "/other.zip";
    MakeDriverArchive(other, "#!/bin/sh\necho not what was downloaded\n");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> swap;
    };
    const std::vector<Case> cases = {
        {"rewritten in place",
         [&](const fs::path& archive) {
             fs::copy_file(other, archive, fs::copy_options::overwrite_existing);
         }},
        {"replaced by a link",
         [&](const fs::path& archive) {
             fs::remove(archive);
             fs::create_symlink(other, archive);
         }},
        {"its folder replaced by a link",
         [&](const fs::path& archive) {
             const fs::path folder = archive.parent_path();
             // The folder is kept under another name for the clean-up below. The path given to the
             // helper stays the same text but now leads through the link to the other archive.
             fs::rename(folder, folder.string() + ".moved");
             fs::create_directories(Root() + "/elsewhere");
             fs::copy_file(other, Root() + "/elsewhere/driver.zip", fs::copy_options::overwrite_existing);
             fs::create_directory_symlink(Root() + "/elsewhere", folder);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs after the authorisation and before the helper acts, when the arguments, including
        // the hash of the download, are already fixed. The second argument is the path of the
        // archive.
        runner_->AfterPrompt([&](const platform::system::FakePrivilegedRunner::Call& call) {
            ASSERT_EQ(call.arguments.size(), 5u);
            c.swap(call.arguments[1]);
        });
        EXPECT_FALSE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
        EXPECT_FALSE(DriverFolder::ReadCurrent(SystemRoot())) << "nothing is installed";
        EXPECT_EQ(Recorded()->ToString(), "2.9.2");
        // Failures add up over the cases, so the expected total is the case's position plus one.
        EXPECT_EQ(Failures(), static_cast<std::size_t>(&c - cases.data() + 1));
        // Put the download folder back as it was for the next case.
        const fs::path folder = fs::path(UnpackFolder()).parent_path();
        // The third case alone leaves a link here; the first two changed just the archive inside
        // the folder.
        if (fs::is_symlink(folder)) {
            fs::remove(folder);
            fs::rename(folder.string() + ".moved", folder);
        }
    }

    // Untouched, the same download installs.
    runner_->AfterPrompt(nullptr);
    // The recorded version is still 2.9.2 after the three failures, so this check has something to
    // install.
    EXPECT_TRUE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
    EXPECT_EQ(DriverFolder::ReadCurrent(SystemRoot())->version, "3.0.0");
}

TEST_F(DriverCheckerTest, NamesAndVersionsFromTheServiceAreCheckedBeforeTheyNameFolders) {
    checker_ = MakeChecker();
    const auto archive = MakeDriverArchive(Root() + "/good.zip", "host");
    // Each pair has one bad half: a bad name with a good version, or the reverse. The archive
    // itself is sound, so the refusal has to come from these texts.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../../evil", "3.0.0"},
        {"a/b", "3.0.0"},
        {"..", "3.0.0"},
        {"tab\tname", "3.0.0"},
        {kDriverName, "../../../evil"},
        {kDriverName, "3.0/../../evil"},
        {kDriverName, ".."},
        {kDriverName, ""},
    };
    for (const auto& [name, version] : cases) {
        SCOPED_TRACE(name + " " + version);
        // Built by hand, with no catalogue read, so the texts reach the checker just as they stand
        // here.
        const auto driver = Driver::initWithDriverId(
            1, name, true, true, ByteData(archive), std::nullopt, ByteData(), std::nullopt,
            Version::initWithVersion(version), std::nullopt, std::nullopt);
        EXPECT_FALSE(checker_->UnpackAndInstallDriver(driver));
    }
    EXPECT_TRUE(runner_->Calls().empty());
    // Nothing earlier in this test makes the folder, so its absence shows that the texts are
    // checked before the first folder is created.
    EXPECT_FALSE(fs::exists(GlobalDefinitions::DriversFolderPath())) << "no folder was made for them";
}

TEST_F(DriverCheckerTest, AReloadRestartsTheHostThroughTheHelperAndReportsAFailure) {
    checker_ = MakeChecker();
    // With success as the prepared answer, the false result that follows can come just from the
    // checker, which stops before it asks the helper.
    runner_->AnswerWith({true, 0, {}});
    EXPECT_FALSE(checker_->ReinstallDriver()) << "no host installed";
    EXPECT_TRUE(runner_->Calls().empty()) << "no authorisation asked for in vain";
    const fs::path host = SystemRoot() + DriverFolder::kPackagedHost;
    fs::create_directories(host.parent_path());
    std::ofstream(host) << "host";
    // The host file with its execute bit is all that changes between the two calls: the same
    // request now reaches the helper and succeeds.
    fs::permissions(host, fs::perms::owner_all);
    EXPECT_TRUE(checker_->ReinstallDriver());
    EXPECT_EQ(Count(Text(MessageType::InstallDriversSuccessfulReboot).Main), 1u);
    // The second run gets a dismissed authorisation, so the count of success banners has to stay
    // at the one from the run before.
    runner_->AnswerWith({false, 126, {{"message", "authorisation dismissed"}}});
    EXPECT_FALSE(checker_->ReinstallDriver());
    EXPECT_EQ(Count(Text(MessageType::InstallDriversSuccessfulReboot).Main), 1u) << "no banner for a failure";
    const auto calls = runner_->Calls();
    // Three reloads but two calls, because the first one ended without a host.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].program, DriverFolder::kHelperProgram);
    EXPECT_EQ(calls[0].arguments, std::vector<std::string>{"restart"});
}

TEST_F(DriverCheckerTest, TheDeviceDecisionFollowsTheIdsAndTheLowestUsableVersion) {
    ReadCatalogue();
    checker_ = MakeChecker();
    const std::string unable = Banner(MessageType::UnableToFindTheDriver);
    // A product id with -1 for the vendor counts as nothing to examine: the answer is true and no
    // banner is shown, unlike an unknown product.
    EXPECT_TRUE(checker_->CompareDriver(kProduct, -1)) << "mixed ids examine nothing";
    EXPECT_EQ(Count(unable), 0u);
    EXPECT_FALSE(checker_->CompareDriver(0x2222, kVendor));
    EXPECT_EQ(Count(unable), 1u);

    // 2.9.1 lies below the recorded 2.9.2. The catalogue is read again because the checker works
    // on what the client read, not on the served answer.
    ServeChanged("GetDriverDto", "\"VersionString\": \"3.0.0\"", "\"VersionString\": \"2.9.1\"");
    ReadCatalogue();
    EXPECT_FALSE(checker_->CompareDriver(kProduct, kVendor));
    EXPECT_EQ(Count(Text(MessageType::DriverLoadFailed).Main), 1u);
    EXPECT_EQ(Count(Text(MessageType::DriverLoadFailed).MainPart), 1u);
    EXPECT_TRUE(server_->PathsStartingWith(std::string(kPrefix) + "GetDriverContentDto").empty())
        << "2.9.1 is not downloaded";
}

TEST_F(DriverCheckerTest, NewerDriversAreOfferedAgainstTheInstalledOnes) {
    ReadCatalogue();
    checker_ = MakeChecker();
    // The form without ids offers but does not install, so it needs no moving clock.
    EXPECT_TRUE(checker_->CompareDriver());
    ASSERT_EQ(DriverUpdates().size(), 1u);
    EXPECT_EQ(DriverUpdates()[0]->DriverData->VersionString, "3.0.0");
    EXPECT_EQ(Count(Message::Format(Text(MessageType::DriverUpdateDetected).Main, {kDriverName, "3.0.0"})),
              1u);

    // What the system driver folder holds counts over the settings (another user may have installed it).
    Info().SetAvailableUpdates(std::nullopt);
    const auto archive = MakeDriverArchive(Root() + "/other-user.zip", "host");
    std::string error;
    // Calls the helper's own code directly, with the test's user in root's place, so that the
    // system folder gets 3.0.0 while the settings still say 2.9.2. No offer afterwards means that
    // the folder's version was the one compared.
    ASSERT_EQ(DriverHelper::Install(SystemRoot(), ::geteuid(),
                                    {Root() + "/other-user.zip", kDriverName, "3.0.0",
                                     Sha256::Of(archive.data(), archive.size()), ::getuid()},
                                    nullptr, error),
              DriverHelper::kSucceeded)
        << error;
    EXPECT_TRUE(checker_->CompareDriver());
    EXPECT_TRUE(DriverUpdates().empty());

    // A driver of a name never installed is offered whatever its version.
    ServeChanged("GetDriverDto", "\"Name\": \"Zyr Generic driver for El Capitan and later\"",
                 "\"Name\": \"Other\"");
    ReadCatalogue();
    EXPECT_TRUE(checker_->CompareDriver());
    ASSERT_EQ(DriverUpdates().size(), 1u);
    EXPECT_EQ(DriverUpdates()[0]->DriverData->Name, "Other");
}

TEST_F(DriverCheckerTest, TheScheduleRunsOnTheClockAndSurvivesARestart) {
    ReadCatalogue();
    LogCapture log;
    const auto start = platform::WallNow();
    Info().SetDriverUpdateCheckOption(3600);
    // The date lies between two ticks of the timer: at 60 s it is not yet due, at 120 s it is.
    Info().SetNextDriverCheckDate(start + std::chrono::seconds(90));
    checker_ = MakeChecker();

    Tick(60);
    EXPECT_FALSE(log.Has("DriverChecker _CheckTimer_Elapsed(): Call CompareDriver")) << "not due at 60 s";
    Tick(60);
    EXPECT_TRUE(log.Has("DriverChecker _CheckTimer_Elapsed(): Call CompareDriver"));
    EXPECT_EQ(DriverUpdates().size(), 1u);
    // The next date counts from the moment of the check, 120 s, and not from the planned 90 s: 120
    // + 3600 = 3720 s after the start.
    EXPECT_TRUE(SameInstant(Info().NextDriverCheckDate(), start + std::chrono::seconds(120 + 3600)));

    // A new run of the program keeps the stored date.
    checker_.reset();
    log.Clear();
    checker_ = MakeChecker();
    // This reaches 120 + 3540 = 3660 s, short of the stored 3720 s: the timer fires and logs the
    // option, but no check runs. The next 120 s lead to 3780 s and past the date.
    Tick(3540);
    EXPECT_TRUE(log.Has("DriverChecker _CheckTimer_Elapsed(): DriverUpdateCheckOption = 3600"));
    EXPECT_FALSE(log.Has("DriverChecker _CheckTimer_Elapsed(): Call CompareDriver"));
    Tick(120);
    EXPECT_TRUE(log.Has("DriverChecker _CheckTimer_Elapsed(): Call CompareDriver"));

    // An option of 0 keeps the timer ticking without checks.
    log.Clear();
    Info().SetDriverUpdateCheckOption(0);
    // The date is due at once, so just the option of 0 can hold the check back.
    Info().SetNextDriverCheckDate(platform::WallNow());
    Tick(60);
    EXPECT_TRUE(log.Has("DriverChecker _CheckTimer_Elapsed(): DriverUpdateCheckOption = 0"));
    EXPECT_FALSE(log.Has("DriverChecker _CheckTimer_Elapsed(): Call CompareDriver"));
}

TEST_F(DriverCheckerTest, IntervalsFromTheServiceOrTheFileKeepTheScheduleWithinBounds) {
    constexpr std::int64_t kLongest = GlobalInfo::kLongestInterval;
    ServeChanged("GetApplicationSettingsDto", "\"DriverUpdateCheckOption\": 7200",
                 "\"DriverUpdateCheckOption\": 100000000000", "\"Current release\"");
    ReadCatalogue();
    // The served interval is far above the longest one allowed and is cut to that limit when the
    // settings arrive.
    EXPECT_EQ(Info().DriverUpdateCheckOption(), kLongest) << "from the service";
    checker_ = MakeChecker();
    for (const std::int64_t given :
         {std::int64_t{100'000'000'000}, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(given);
        // Written straight into the store, past the setter, so the limit has to hold when the
        // value is read. Unlimited, the largest 64-bit number added to a date would overflow.
        platform::store::UserDefaults::Standard().Set("DriverUpdateCheckOption",
                                                      given);  // as the file holds it
        Info().SetNextDriverCheckDate(platform::WallNow());
        Tick(60);
        // The fake clock has not moved since the tick, so the time of the check and "now" are the
        // same here.
        EXPECT_TRUE(
            SameInstant(Info().NextDriverCheckDate(), platform::WallNow() + std::chrono::seconds(kLongest)));
    }
}

TEST_F(DriverCheckerTest, TheNoticeOpensOnceAndItsChoiceMovesTheDateOrInstalls) {
    ReadCatalogue();
    checker_ = MakeChecker();
    checker_->CompareDriver();
    ASSERT_EQ(DriverUpdates().size(), 1u);

    checker_->DownloadDriverPackageViaNotification();
    checker_->DownloadDriverPackageViaNotification();
    ASSERT_EQ(notices_.Count(), 1u) << "a second request while a notice is open is dropped";
    const auto shown = notices_.Last();
    // Both flags are set for a notice the user asked for; the test with the hooks shows both unset
    // for one that the check itself opens.
    EXPECT_TRUE(shown.isOpenManually);
    EXPECT_TRUE(shown.isNullPassed);

    struct Case {
        std::optional<std::string> selected;
        std::optional<std::int64_t> reminder;
    };
    // The reminders are in seconds: an hour, 7 days and 28 days. Closing without a choice, absent
    // or empty, gives one day, and a text that matches no choice leaves the date alone.
    const std::vector<Case> cases = {
        {Text(MessageType::RememberMeInAHour).Main, 3600},
        {Text(MessageType::RememberMeInAWeek).Main, 604800},
        {Text(MessageType::RememberMeInAMonth).Main, 2419200},
        {std::nullopt, 86400},
        {std::string(), 86400},
        {std::string("something else"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.value_or("(none)"));
        // In the first pass the notice from above is still open, so this request is dropped and
        // Last() gives that one. Later passes open a new notice, because the close before them
        // cleared the open state.
        checker_->DownloadDriverPackageViaNotification();
        const auto update = notices_.Last().update;
        // A fixed date that no reminder would produce, so the last case can show that it was left
        // untouched.
        const auto before = platform::WallTime(std::chrono::seconds(1000));
        Info().SetNextDriverCheckDate(before);
        checker_->UpdateNotificationIsClosed(update, c.selected, true);
        EXPECT_TRUE(
            SameInstant(Info().NextDriverCheckDate(),
                        c.reminder ? platform::WallNow() + std::chrono::seconds(*c.reminder) : before));
        EXPECT_FALSE(checker_->IsNoticeOpen());
    }
    EXPECT_TRUE(runner_->Calls().empty()) << "no choice but download installs";

    checker_->DownloadDriverPackageViaNotification();
    const auto update = notices_.Last().update;
    const auto download = Text(MessageType::DownloadUpdateNow).Main;
    // Installing() needs a result, so the work returns true itself; whether the driver was
    // installed is read from the recorded version below.
    EXPECT_TRUE(Installing([&] {
        checker_->UpdateNotificationIsClosed(update, download, true);
        return true;
    }));
    EXPECT_EQ(Recorded()->ToString(), "3.0.0");
    EXPECT_TRUE(DriverUpdates().empty()) << "an installed update leaves the list";
    // The close button reports a second time: nothing runs again.
    checker_->UpdateNotificationIsClosed(update, download, true);
    EXPECT_EQ(runner_->Calls().size(), 1u);
}

TEST_F(DriverCheckerTest, TheServiceClientReachesTheNoticeThroughTheHooks) {
    // Chooses the notice instead of the banner. It is set before the catalogue is read, so that
    // the client works with the changed settings.
    AnnounceBy(2);
    ReadCatalogue();
    checker_ = MakeChecker();
    auto versionChecker = VersionChecker::Create(client_);
    // This closes the circle: the checker finds an update, the client announces it through the
    // hooks, and they lead back to the checker, which opens the notice.
    client_->SetUpdateHooks(std::make_shared<CheckerUpdateHooks>(versionChecker, checker_));
    checker_->CompareDriver();
    ASSERT_EQ(notices_.Count(), 1u);
    EXPECT_FALSE(notices_.Last().isOpenManually);
    EXPECT_FALSE(notices_.Last().isNullPassed);
    EXPECT_EQ(notices_.Last().update->DriverData->Name, kDriverName);

    checker_.reset();
    // The new checker is not given to the hooks, so it can find the update but the announcement
    // does not reach it.
    checker_ = MakeChecker();
    Info().SetAvailableUpdates(std::nullopt);
    checker_->CompareDriver();  // the hooks hold the old checker weakly: the offer is dropped
    EXPECT_EQ(notices_.Count(), 1u);
}

// The service may publish a build newer than what this user recorded but not newer than the host the
// package brought: the start program would pass over it, so the helper refuses it and the user is told.
TEST_F(DriverCheckerTest, AnUpdateNotNewerThanThePackagedHostIsRefusedAndReported) {
    // Recorded older than the build: versions compare by their first three parts, so 2.9.2.500 counts
    // as installed where 2.9.2 is recorded.
    Info().SetInstalledDriverVersions(
        std::map<std::string, std::shared_ptr<Version>>{{kDriverName, Version::initWithVersion("2.9.1")}});
    ServeChanged("GetDriverDto", "\"VersionString\": \"3.0.0\"", "\"VersionString\": \"2.9.2.500\"");
    ReadCatalogue();
    checker_ = MakeChecker();
    LogCapture log;
    EXPECT_FALSE(Installing([&] { return checker_->CompareDriver(kProduct, kVendor); }));
    ASSERT_EQ(runner_->Calls().size(), 1u) << "the helper was asked";
    EXPECT_EQ(Failures(), 1u);
    EXPECT_EQ(Count(Text(MessageType::InstallDriversSuccessfulReboot).Main), 0u);
    // The record stays as it was, so the checker does not take the refused build for an installed
    // one.
    EXPECT_EQ(Recorded()->ToString(), "2.9.1");
    EXPECT_FALSE(DriverFolder::ReadCurrent(SystemRoot())) << "no current link points at it";
    const auto texts = log.Texts();
    // Searches inside each log text, because the helper's reason may be embedded in a longer line.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("not newer than the packaged host") != std::string::npos;
    })) << "the helper's reason is in the log";
}

}  // namespace
