/*
 * Installs driver builds from zip archives made on the spot into a temporary root, then checks the
 * resulting tree, the "current" link, the restart calls and the error text. In the fixture tests a
 * request is built together with the digest of its archive, passed to the helper, and the outcome
 * is read back from disk. One temporary folder plays the system root and another holds the
 * downloads, so leftovers in either can be told apart. The remaining tests cover the command line,
 * what counts as an installed driver, version order and the polkit policy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/Version.h"
#include "tests/support/TestEnvironment.h"
#include "tests/updates/ZipBuilder.h"
#include "updates/helper/DriverFolder.h"
#include "updates/helper/DriverHelper.h"
#include "updates/helper/Sha256.h"

using updatestest::MakeZip;
using updatestest::ZipEntry;

namespace {

namespace fs = std::filesystem;

using testsupport::ReadText;

// Sorted because directory_iterator gives no fixed order. The iterator throws on a missing folder,
// so a caller that isn't sure the folder exists has to check first.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DriverHelperTest : public ::testing::Test {
  protected:
    // The umask belongs to the whole process, so it is set before each fixture test. A folder
    // created with 0777 then comes out as 0755, without the group write bit that the helper
    // refuses on its system folders.
    void SetUp() override { ::umask(022); }

    const std::string kName = "Zyr Generic driver for El Capitan and later";

    std::string Root() const { return root_.Path(); }
    fs::path SystemFolder() const { return DriverFolder::Path(Root()); }

    // A downloaded archive: "ZyrUSBDriver/" with the host program and a nested document.
    DriverHelper::Request Archive(const std::string& tag, const std::string& host,
                                  std::vector<ZipEntry> extra = {}) {
        // 0100755 is a regular file with mode 0755. The tag goes into the plist, so a test can
        // tell which archive an installed tree came from even when the version is the same.
        std::vector<ZipEntry> entries{{"ZyrUSBDriver/ZyrUSBDriver", host, 0100755},
                                      {"ZyrUSBDriver/Resources/Info.plist", "<plist>" + tag + "</plist>"}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return ArchiveOf(tag, entries);
    }
    DriverHelper::Request ArchiveOf(const std::string& tag, const std::vector<ZipEntry>& entries) {
        const std::string path = sources_.Path() + "/" + tag + ".zip";
        const auto bytes = MakeZip(path, entries);
        // The digest is taken over the bytes MakeZip returned, so the request is valid until a
        // test changes a field. "3.0.0" applies where a test calls DriverHelper::Install directly;
        // the fixture's Install overwrites it.
        return {path, kName, "3.0.0", Sha256::Of(bytes.data(), bytes.size()), ::getuid()};
    }

    // The request is taken by value, so setting the version leaves the caller's copy as it was and
    // one archive can be tried with many versions. A null restart installs without restarting any
    // host.
    int Install(DriverHelper::Request request, const std::string& version,
                const DriverHelper::Restart& restart = nullptr) {
        request.version = version;
        return DriverHelper::Install(Root(), ::geteuid(), request, restart, error_);
    }

    // Reads the text of the link without following it, so the relative target itself is compared,
    // for example "3.0.0". A missing link or folder gives nullopt instead of an exception.
    std::optional<std::string> CurrentTarget() const {
        std::error_code error;
        const auto target = fs::read_symlink(SystemFolder() / "current", error);
        if (error) return std::nullopt;
        return target.string();
    }

    testsupport::TemporaryFolder root_;
    testsupport::TemporaryFolder sources_;
    std::string error_;
};

// Three installs run in a row on one root: a first version, a newer one beside it, and a rebuild
// of the newer one.
TEST_F(DriverHelperTest, InstallsIntoTheRootAndASecondVersionSwitchesTheLink) {
    ASSERT_EQ(Install(Archive("a", "host 3.0.0"), "3.0.0"), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(CurrentTarget(), "3.0.0");
    EXPECT_EQ(ReadText(SystemFolder() / "current/ZyrUSBDriver"), "host 3.0.0");
    EXPECT_EQ(ReadText(SystemFolder() / "3.0.0/Resources/Info.plist"), "<plist>a</plist>");
    // The Resources folder has no entry of its own in the archive, so its mode and owner come from
    // the installation. The mask 07777 drops the file type but keeps the setuid, setgid and sticky
    // bits, so equality with 0755 also shows that none of them is set.
    for (const char* file : {"3.0.0", "3.0.0/ZyrUSBDriver", "3.0.0/Resources"}) {
        struct stat st {};
        ASSERT_EQ(::stat((SystemFolder() / file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << file;
        EXPECT_EQ(st.st_uid, ::geteuid()) << file;
    }
    // The driver name is only in the request, not in the archive, so reading it back proves the
    // helper stored it with the version.
    const auto installed = DriverFolder::ReadCurrent(Root());
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->name, kName);
    EXPECT_EQ(installed->version, "3.0.0");

    ASSERT_EQ(Install(Archive("b", "host 3.1.0"), "3.1.0"), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(CurrentTarget(), "3.1.0");
    EXPECT_EQ(ReadText(SystemFolder() / "current/ZyrUSBDriver"), "host 3.1.0");
    EXPECT_EQ(ReadText(SystemFolder() / "3.0.0/ZyrUSBDriver"), "host 3.0.0") << "the earlier version stays";

    // The same version again replaces its content whole.
    ASSERT_EQ(Install(Archive("c", "host 3.1.0 rebuilt"), "3.1.0"), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(ReadText(SystemFolder() / "current/ZyrUSBDriver"), "host 3.1.0 rebuilt");
    EXPECT_EQ(ReadText(SystemFolder() / "3.1.0/Resources/Info.plist"), "<plist>c</plist>");
    // The whole list is compared, so one extra entry of any name fails the test. Digits sort
    // before letters, which puts "current" last.
    EXPECT_EQ(Names(SystemFolder()), (std::vector<std::string>{"3.0.0", "3.1.0", "current"}))
        << "no staging folder or old copy is left behind";
}

// Starts from a request that is otherwise valid, so the one changed value is what causes kUsage.
TEST_F(DriverHelperTest, RefusesArgumentsThatNameNoPlainArchiveVersionOrDigest) {
    const auto good = Archive("good", "host");
    // Versions become folder names. From the drivers folder, "3.0.0/../../x" would end one level
    // above it, and "current" would collide with the link.
    for (const char* version : {"", "../escape", "3.0.0/../../x", "current", ".hidden", "-rf", "a b", "x/y"})
        EXPECT_EQ(Install(good, version), DriverHelper::kUsage) << version;
    struct Case {
        const char* what;
        std::function<void(DriverHelper::Request&)> change;
    };
    // The capital digest has the right length and only hex digits, so its case alone is at fault.
    // The path with an empty component would open the very same good.zip; it is refused for its
    // spelling, not for what it leads to.
    const std::vector<Case> cases = {
        {"a name with a line break", [](auto& r) { r.name = "line\nbreak"; }},
        {"no digest", [](auto& r) { r.sha256.clear(); }},
        {"a digest in capitals", [](auto& r) { r.sha256 = std::string(64, 'A'); }},
        {"a relative archive", [](auto& r) { r.archive = "relative/good.zip"; }},
        {"a trailing slash", [](auto& r) { r.archive += "/"; }},
        {"a dot-dot component", [&](auto& r) { r.archive = sources_.Path() + "/../" + r.archive; }},
        {"an empty component", [&](auto& r) { r.archive = sources_.Path() + "//good.zip"; }},
    };
    for (const auto& c : cases) {
        auto request = good;
        c.change(request);
        EXPECT_EQ(DriverHelper::Install(Root(), ::geteuid(), request, nullptr, error_), DriverHelper::kUsage)
            << c.what;
    }
    // One check after both loops is enough: had a single case created the folder, it would still
    // be there.
    EXPECT_FALSE(fs::exists(SystemFolder())) << "nothing is made for refused arguments";
}

// These requests are well formed, so the answer is kRefused rather than kUsage: the helper has to
// look at the file or its contents to turn them down.
TEST_F(DriverHelperTest, RefusesAnArchiveThatIsNotTheCallersOwnDownload) {
    const auto good = Archive("good", "host");
    // A tree only its owner may read, reached through links: the old way to copy it out.
    const fs::path secret = fs::path(sources_.Path()) / "secret";
    fs::create_directories(secret);
    // The copy has the same bytes and therefore matches the digest in the request. For
    // "linked/good.zip" this leaves the link in the path as the reason for refusal.
    fs::copy_file(good.archive, secret / "good.zip");
    fs::permissions(secret, fs::perms::owner_all);
    fs::create_directory_symlink(secret, fs::path(sources_.Path()) / "linked");
    fs::create_symlink(good.archive, fs::path(sources_.Path()) / "link.zip");
    // Nobody writes to this pipe. A plain blocking open for reading would wait for a writer and
    // hang the test, so the helper must find out the file type without waiting.
    ASSERT_EQ(::mkfifo((sources_.Path() + "/pipe.zip").c_str(), 0600), 0);

    struct Case {
        const char* what;
        std::function<void(DriverHelper::Request&)> change;
    };
    // For "someone else's file" the archive stays as it is and the claimed caller changes, for
    // example from 1000 to 1001, so the case works without root. The cases built with ArchiveOf
    // carry a matching digest, so they get past that check and fail on their contents.
    const std::vector<Case> cases = {
        {"a link to the archive", [&](auto& r) { r.archive = sources_.Path() + "/link.zip"; }},
        {"a link on the way", [&](auto& r) { r.archive = sources_.Path() + "/linked/good.zip"; }},
        {"a folder", [&](auto& r) { r.archive = sources_.Path(); }},
        {"a pipe", [&](auto& r) { r.archive = sources_.Path() + "/pipe.zip"; }},
        {"a missing file", [&](auto& r) { r.archive = sources_.Path() + "/none.zip"; }},
        {"someone else's file", [](auto& r) { r.caller = ::getuid() + 1; }},
        {"a file changed since it was downloaded", [](auto& r) { r.sha256 = std::string(64, '0'); }},
        {"a hostile archive",
         [&](auto& r) {
             r = ArchiveOf("hostile", {{"ZyrUSBDriver/ZyrUSBDriver", "h", 0100755}, {"../../escaped", "x"}});
         }},
        {"a long name",
         [&](auto& r) {
             // The folder name has 300 characters, more than the 255 bytes that common Linux file
             // systems accept for one name. The valid host entry comes first, so unpacking may
             // already have begun when the refusal comes.
             r = ArchiveOf(
                 "long", {{"ZyrUSBDriver/ZyrUSBDriver", "h", 0100755}, {std::string(300, 'l') + "/x", "x"}});
         }},
        {"no driver folder",
         [&](auto& r) {
             // The expected name exists here, but as a file instead of a folder.
             r = ArchiveOf("nofolder", {{"ZyrUSBDriver", "h", 0100755}});
         }},
        {"no host program",
         [&](auto& r) {
             r = ArchiveOf("nohost", {{"ZyrUSBDriver/Info.plist", "<plist/>"}});
         }},
        {"a host program that is a folder",
         [&](auto& r) {
             // 040755 is a folder with mode 0755. The host path exists after unpacking, so a check
             // for mere existence would not be enough.
             r = ArchiveOf("hostdir", {{"ZyrUSBDriver/ZyrUSBDriver/", "", 040755}});
         }},
    };
    for (const auto& c : cases) {
        auto request = good;
        c.change(request);
        EXPECT_EQ(DriverHelper::Install(Root(), ::geteuid(), request, nullptr, error_),
                  DriverHelper::kRefused)
            << c.what;
        EXPECT_FALSE(error_.empty()) << c.what;
        EXPECT_FALSE(CurrentTarget()) << c.what;
        // How far the helper gets differs by case, so the system folder may or may not exist.
        // Names would throw on a missing one.
        if (fs::exists(SystemFolder())) {
            EXPECT_TRUE(Names(SystemFolder()).empty()) << c.what << ": nothing, no staging folder, is left";
        }
    }
    // Taken from var/lib/corvane-updater/drivers, "../../escaped" climbs two levels and lands on
    // this path.
    EXPECT_FALSE(fs::exists(fs::path(Root()) / "var/lib/escaped"));
}

// A good version is installed first, so each refusal can also be checked to leave the current link
// alone.
TEST_F(DriverHelperTest, RefusesASystemFolderOthersCanChange) {
    const auto good = Archive("good", "host");
    ASSERT_EQ(Install(good, "3.0.0"), DriverHelper::kSucceeded) << error_;
    struct Case {
        const char* folder;
        fs::perms perms;
        bool otherOwner;
    };
    // Covers each level from var/lib down to the drivers folder. The sticky bit doesn't help: it
    // limits deleting and renaming, but others could still create entries. With otherOwner set,
    // perms is not applied.
    const std::vector<Case> cases = {
        {"var/lib", fs::perms::all, false},
        {"var/lib/corvane-updater", fs::perms::owner_all | fs::perms::group_all, false},
        {"var/lib/corvane-updater/drivers", fs::perms::all | fs::perms::sticky_bit, false},
        {"var/lib/corvane-updater", fs::perms::owner_all, true},
    };
    for (const auto& c : cases) {
        const fs::path folder = fs::path(Root()) / c.folder;
        if (c.otherOwner) {
            if (::geteuid() != 0) continue;  // only root can give a folder away
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        } else {
            fs::permissions(folder, c.perms);
        }
        EXPECT_EQ(Install(Archive("next", "host next"), "3.1.0"), DriverHelper::kRefused) << c.folder;
        EXPECT_NE(error_.find("others may write"), std::string::npos) << error_;
        EXPECT_EQ(CurrentTarget(), "3.0.0");
        // Back to 0755, and below to the original owner, before the next case. Otherwise this
        // folder would go on causing the refusal and the following cases would prove nothing.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
        }
    }
    // With modes and owner restored the same request succeeds, so the refusals came from the
    // folders and not from the archive.
    EXPECT_EQ(Install(Archive("next", "host next"), "3.1.0"), DriverHelper::kSucceeded) << error_;
}

TEST_F(DriverHelperTest, AHostThatDoesNotComeUpIsRolledBack) {
    std::vector<std::string> running;  // what the host ran, restart after restart
    const auto restartWith = [&](std::set<std::string> broken) {
        return DriverHelper::Restart([&, broken](const std::string&, std::string& error) {
            // Read at the moment of the call, so the log shows what the link pointed to at each
            // restart. Without a current version the entry is "packaged".
            const auto current = DriverFolder::ReadCurrent(Root());
            running.push_back(current ? ReadText(SystemFolder() / "current/ZyrUSBDriver") : "packaged");
            if (broken.count(running.back()) == 0) return true;
            error = "unit failed";
            return false;
        });
    };

    // The first installation of a broken build leaves no current version: the packaged host runs.
    ASSERT_EQ(Install(Archive("first", "broken 2.9.5"), "2.9.5", restartWith({"broken 2.9.5"})),
              DriverHelper::kRestartFailed);
    EXPECT_FALSE(CurrentTarget());
    // Two restarts for one install: the first tries the new build and fails, the second follows
    // once the link is gone.
    EXPECT_EQ(running, (std::vector<std::string>{"broken 2.9.5", "packaged"}));
    EXPECT_NE(error_.find("unit failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(SystemFolder() / "2.9.5")) << "the broken build is not kept";

    // From here the log covers two installs: one entry for the good build, then two for the broken
    // one, its attempt and the return to 3.0.0.
    running.clear();
    ASSERT_EQ(Install(Archive("a", "host 3.0.0"), "3.0.0", restartWith({})), DriverHelper::kSucceeded)
        << error_;
    EXPECT_EQ(Install(Archive("b", "broken 3.1.0"), "3.1.0", restartWith({"broken 3.1.0"})),
              DriverHelper::kRestartFailed);
    EXPECT_EQ(CurrentTarget(), "3.0.0");
    EXPECT_EQ(running, (std::vector<std::string>{"host 3.0.0", "broken 3.1.0", "host 3.0.0"}));
    EXPECT_NE(error_.find("the previous driver host runs again"), std::string::npos) << error_;

    // A broken rebuild of the current version gives the working one back.
    EXPECT_EQ(Install(Archive("c", "broken 3.0.0"), "3.0.0", restartWith({"broken 3.0.0"})),
              DriverHelper::kRestartFailed);
    EXPECT_EQ(CurrentTarget(), "3.0.0");
    // The link reads "3.0.0" before and after, so only the file contents show that the earlier
    // build was put back. That requires the helper to keep the old tree until the restart has
    // succeeded.
    EXPECT_EQ(ReadText(SystemFolder() / "3.0.0/ZyrUSBDriver"), "host 3.0.0");
    EXPECT_EQ(ReadText(SystemFolder() / "3.0.0/Resources/Info.plist"), "<plist>a</plist>");
    EXPECT_EQ(Names(SystemFolder()), (std::vector<std::string>{"3.0.0", "current"}));
}

TEST(DriverHelperMainTest, WorksOnTheSystemFolderOnlyThroughPkexec) {
    testsupport::TemporaryFolder root;
    // An empty first value means a direct start. Main takes the user ids as arguments, so the
    // pkexec case can claim effective id 0 without the test running as root.
    const DriverHelper::Invocation direct{std::nullopt, ::getuid(), ::geteuid()};
    const DriverHelper::Invocation pkexec{::getuid(), ::getuid(), 0};
    // Well formed but tied to no real file, so an install with it passes the argument checks and
    // is refused at the missing archive.
    const std::string digest(64, 'a');
    struct Case {
        std::vector<std::string> arguments;
        DriverHelper::Invocation invocation;
        int expected;
    };
    // --root goes with a direct start only, and a direct start needs --root; either mix-up is
    // kUsage. "/", "//" and the link to "/" are well formed but name the real root, so they get
    // kRefused. The link case shows that the path has to be resolved, not just compared as text.
    const std::vector<Case> cases = {
        {{"--root", root.Path(), "restart"}, direct, DriverHelper::kSucceeded},
        {{"--root", root.Path(), "restart"}, pkexec, DriverHelper::kUsage},
        {{"--root", root.Path(), "install", "/x.zip", "name", "1.0", digest}, pkexec, DriverHelper::kUsage},
        {{"restart"}, direct, DriverHelper::kUsage},
        {{"install", "/x.zip", "name", "1.0", digest}, direct, DriverHelper::kUsage},
        {{"--root", "relative", "restart"}, direct, DriverHelper::kUsage},
        {{"--root", root.Path(), "uninstall"}, direct, DriverHelper::kUsage},
        {{"--root", root.Path(), "install", "/x.zip", "name", "1.0"}, direct, DriverHelper::kUsage},
        {{"--root", root.Path(), "install", "/nonexistent.zip", "name", "3.0", digest},
         direct,
         DriverHelper::kRefused},
        {{}, direct, DriverHelper::kUsage},
        // The system's own root is no test root: nothing below it is worked on without pkexec.
        {{"--root", "/", "restart"}, direct, DriverHelper::kRefused},
        {{"--root", "//", "restart"}, direct, DriverHelper::kRefused},
        {{"--root", root.Path() + "/system", "restart"}, direct, DriverHelper::kRefused},
        {{"--root", "/", "install", "/nonexistent.zip", "name", "3.0", digest},
         direct,
         DriverHelper::kRefused},
    };
    // The table holds only the path, so the link has to exist before the loop runs.
    fs::create_directory_symlink("/", root.Path() + "/system");
    for (const auto& c : cases) {
        std::ostringstream errors;
        std::string shown;
        for (const auto& argument : c.arguments)
            shown += argument + " ";
        EXPECT_EQ(DriverHelper::Main(c.arguments, c.invocation, errors), c.expected)
            << shown << (c.invocation.pkexecCaller ? "(pkexec)" : "");
        if (c.expected != DriverHelper::kSucceeded) {
            EXPECT_FALSE(errors.str().empty()) << shown;
        }
    }
    EXPECT_FALSE(fs::exists(DriverFolder::Path(root.Path()))) << "nothing was installed";

    for (const char* uid : {"1000", "0"})
        EXPECT_TRUE(DriverHelper::ParseUid(uid)) << uid;
    // 4294967295 is 2^32 - 1, which as a 32-bit uid equals -1, the value chown takes as "leave
    // unchanged", so it can't stand for a user. 99999999999 doesn't fit in 32 bits, and " 1000"
    // would pass a parser that skips leading blanks.
    for (const char* uid : {"", "-1", "1000x", " 1000", "99999999999", "4294967295"})
        EXPECT_FALSE(DriverHelper::ParseUid(uid)) << uid;
}

// Builds an installation piece by piece; ReadCurrent accepts it only once both the relative link
// and the name file are there.
TEST(DriverFolderTest, OnlyWhatTheHelperWroteCountsAsInstalled) {
    testsupport::TemporaryFolder root;
    const fs::path folder = DriverFolder::Path(root.Path());
    EXPECT_EQ(folder, fs::path(root.Path()) / "var/lib/corvane-updater/drivers");
    fs::create_directories(folder / "3.0.0");
    EXPECT_FALSE(DriverFolder::ReadCurrent(root.Path())) << "no current link";
    fs::create_directory_symlink("3.0.0", folder / "current");
    EXPECT_FALSE(DriverFolder::ReadCurrent(root.Path())) << "no name file";
    // The line break at the end of the file is not part of the name that is read back.
    std::ofstream(folder / "3.0.0/DriverName") << "Zyr driver\n";
    ASSERT_TRUE(DriverFolder::ReadCurrent(root.Path()));
    EXPECT_EQ(DriverFolder::ReadCurrent(root.Path())->name, "Zyr driver");

    fs::remove(folder / "current");
    // The old link is removed first because creating a link fails when the name is taken. The new
    // one reaches the same complete folder, so only the form of its target can make the result
    // empty.
    fs::create_directory_symlink(folder / "3.0.0", folder / "current");
    EXPECT_FALSE(DriverFolder::ReadCurrent(root.Path())) << "an absolute target is not one the helper writes";
}

// The table holds no expected results: each pair must get the same answer from the helper's
// comparison and from Version. A change to the rules in one of them has to be made in the other
// too.
TEST(DriverFolderTest, VersionsCompareAsTheApplicationComparesThem) {
    // "2.10" against "2.9" separates comparing by number from comparing by text. The value of
    // twenty nines is above the 64-bit maximum of about 1.8e19, so both sides must also agree on
    // numbers that overflow.
    const std::vector<std::pair<const char*, const char*>> pairs = {
        {"3.0.0", "2.9.2.1011"},
        {"2.9.2", "2.9.2.1011"},
        {"2.9.2.1011", "2.9.2"},
        {"2.9.3", "2.9.2.1011"},
        {"2.9.2.1012", "2.9.2.1011"},
        {"2.10", "2.9"},
        {"2.9", "2.10"},
        {"1.0b", "1.0a"},
        {"1.0", "1.0a"},
        {"1.0a", "1.0"},
        {"1.b", "1.ab"},
        {"1.2-rc1", "1.2"},
        {"1.2+x", "1.2"},
        {"x", "1.0"},
        {"1.0", "x"},
        {"X", "x"},
        {"1.", "1"},
        {"1", "1."},
        {"a", "1"},
        {"1", "a"},
        {"99999999999999999999", "1"},
        {"1", "99999999999999999999"},
        {"1.0.0", "1.0.0"},
        {"0", "00"},
        {"1_2", "12"},
        {"13", "1_2"},
    };
    for (const auto& [first, second] : pairs) {
        EXPECT_EQ(DriverFolder::IsNewerVersion(first, second),
                  Version::IsGreater(Version::initWithVersion(first), Version::initWithVersion(second)))
            << first << " > " << second;
    }
    // Fixed expectations, unlike the table: the packaged version must lie below 3.0.0 and not
    // below 2.9.2.
    EXPECT_TRUE(DriverFolder::IsNewerVersion("3.0.0", DriverFolder::kPackagedHostVersion));
    EXPECT_FALSE(DriverFolder::IsNewerVersion("2.9.2", DriverFolder::kPackagedHostVersion));
}

TEST(DriverHelperPolicyTest, ThePolkitActionNamesTheInstalledHelperAndAsksForAnAdministrator) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) +
                     "/resources/linux/com.corvane.updater.driver-helper.policy");
    // A file that can't be opened gives an empty string. The two checks for absent text would pass
    // on that, but the ones for required text fail.
    const std::string policy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(policy.find("<action id=\"com.corvane.updater.driver-helper\">"), std::string::npos);
    // pkexec picks the action by this path. If it differed from the installed program, pkexec
    // would use its generic action and these rules would not apply.
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                          std::string(DriverFolder::kHelperProgram) + "</annotate>"),
              std::string::npos);
    EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
    // auth_admin_keep would let polkit remember the authorization for a short time, so a second
    // installation could go through without a prompt.
    EXPECT_EQ(policy.find("auth_admin_keep"), std::string::npos) << "every installation asks again";
    EXPECT_EQ(policy.find(">yes<"), std::string::npos) << "nothing is allowed without asking";
}

}  // namespace
