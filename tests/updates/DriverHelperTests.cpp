#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/TestEnvironment.h"
#include "updates/helper/DriverFolder.h"
#include "updates/helper/DriverHelper.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DriverHelperTest : public ::testing::Test {
  protected:
    const std::string kName = "Zyr Generic driver for El Capitan and later";

    std::string Root() const { return root_.Path(); }
    fs::path SystemFolder() const { return DriverFolder::Path(Root()); }

    // An unpacked archive: "<folder>/ZyrUSBDriver/" with the host program and a nested document.
    std::string Unpacked(const std::string& tag, const std::string& host) {
        const fs::path folder = fs::path(sources_.Path()) / tag;
        WriteText(folder / "ZyrUSBDriver/ZyrUSBDriver", host, fs::perms::owner_all);
        WriteText(folder / "ZyrUSBDriver/Resources/Info.plist", "<plist>" + tag + "</plist>");
        return folder.string() + "/";
    }

    int Install(const std::string& source, const std::string& version,
                const DriverHelper::Restart& restart = nullptr) {
        return DriverHelper::Install(Root(), source, kName, version, restart, error_);
    }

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

TEST_F(DriverHelperTest, InstallsIntoTheRootAndASecondVersionSwitchesTheLink) {
    ASSERT_EQ(Install(Unpacked("a", "host 3.0.0"), "3.0.0"), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(CurrentTarget(), "3.0.0");
    EXPECT_EQ(ReadText(SystemFolder() / "current/ZyrUSBDriver"), "host 3.0.0");
    EXPECT_EQ(ReadText(SystemFolder() / "3.0.0/Resources/Info.plist"), "<plist>a</plist>");
    struct stat st {};
    ASSERT_EQ(::stat((SystemFolder() / "3.0.0/ZyrUSBDriver").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const auto installed = DriverFolder::ReadCurrent(Root());
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->name, kName);
    EXPECT_EQ(installed->version, "3.0.0");

    ASSERT_EQ(Install(Unpacked("b", "host 3.1.0"), "3.1.0"), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(CurrentTarget(), "3.1.0");
    EXPECT_EQ(ReadText(SystemFolder() / "current/ZyrUSBDriver"), "host 3.1.0");
    EXPECT_EQ(ReadText(SystemFolder() / "3.0.0/ZyrUSBDriver"), "host 3.0.0") << "the earlier version stays";

    // The same version again replaces its content whole.
    ASSERT_EQ(Install(Unpacked("c", "host 3.1.0 rebuilt"), "3.1.0"), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(ReadText(SystemFolder() / "current/ZyrUSBDriver"), "host 3.1.0 rebuilt");
    EXPECT_EQ(ReadText(SystemFolder() / "3.1.0/Resources/Info.plist"), "<plist>c</plist>");
    EXPECT_EQ(Names(SystemFolder()), (std::vector<std::string>{"3.0.0", "3.1.0", "current"}))
        << "no staging folder or old copy is left behind";
}

TEST_F(DriverHelperTest, RefusesWhatItMustNotInstall) {
    const std::string good = Unpacked("good", "host");

    // Names and versions that would leave the folder or mean something else.
    for (const char* version :
         {"", "../escape", "3.0.0/../../x", "current", ".hidden", "-rf", "a b", "x/y"}) {
        EXPECT_EQ(Install(good, version), DriverHelper::kUsage) << version;
    }
    EXPECT_EQ(DriverHelper::Install(Root(), good, "line\nbreak", "3.0.0", nullptr, error_),
              DriverHelper::kUsage);
    EXPECT_EQ(Install("relative/folder/", "3.0.0"), DriverHelper::kUsage);

    // Content that is not plain files and folders.
    const fs::path withLink = fs::path(Unpacked("link", "host")) / "ZyrUSBDriver";
    fs::create_symlink("/etc/passwd", withLink / "passwd");
    const fs::path withFifo = fs::path(Unpacked("fifo", "host")) / "ZyrUSBDriver";
    ASSERT_EQ(::mkfifo((withFifo / "pipe").c_str(), 0600), 0);
    const fs::path linkedTop = fs::path(sources_.Path()) / "linkedTop";
    fs::create_directories(linkedTop);
    fs::create_directory_symlink(fs::path(good) / "ZyrUSBDriver", linkedTop / "ZyrUSBDriver");
    const fs::path noHost = fs::path(sources_.Path()) / "noHost";
    WriteText(noHost / "ZyrUSBDriver/Info.plist", "<plist/>");
    for (const fs::path& source : {withLink.parent_path(), withFifo.parent_path(), linkedTop, noHost}) {
        EXPECT_EQ(Install(source.string(), "3.0.0"), DriverHelper::kRefused) << source;
        EXPECT_FALSE(error_.empty());
    }
    EXPECT_FALSE(fs::exists(SystemFolder() / "3.0.0"));
    EXPECT_FALSE(CurrentTarget());
    if (fs::exists(SystemFolder())) {
        EXPECT_TRUE(Names(SystemFolder()).empty()) << "no staging folder is left";
    }
}

TEST_F(DriverHelperTest, AFailedRestartPutsThePreviousVersionBack) {
    int restarts = 0;
    const DriverHelper::Restart works = [&](std::string&) {
        ++restarts;
        return true;
    };
    // The new host does not come up; the one put back does.
    const auto failsOnce = [&] {
        return DriverHelper::Restart([&, failed = false](std::string& error) mutable {
            ++restarts;
            if (failed) return true;
            failed = true;
            error = "unit failed";
            return false;
        });
    };

    // The first installation with a failing restart leaves no current version at all.
    ASSERT_EQ(Install(Unpacked("first", "host 2.9.5"), "2.9.5", failsOnce()), DriverHelper::kRestartFailed);
    EXPECT_FALSE(CurrentTarget());
    EXPECT_EQ(restarts, 2) << "the host is restarted again on what remains";
    EXPECT_NE(error_.find("unit failed"), std::string::npos);

    restarts = 0;
    ASSERT_EQ(Install(Unpacked("a", "host 3.0.0"), "3.0.0", works), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(restarts, 1);
    restarts = 0;
    EXPECT_EQ(Install(Unpacked("b", "host 3.1.0"), "3.1.0", failsOnce()), DriverHelper::kRestartFailed);
    EXPECT_EQ(CurrentTarget(), "3.0.0");
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(DriverFolder::ReadCurrent(Root())->version, "3.0.0");
}

TEST(DriverHelperMainTest, WorksOnTheSystemFolderOnlyThroughPkexec) {
    testsupport::TemporaryFolder root;
    struct Case {
        std::vector<std::string> arguments;
        bool pkexec;
        int expected;
    };
    const std::vector<Case> cases = {
        {{"--root", root.Path(), "restart"}, false, DriverHelper::kSucceeded},
        {{"--root", root.Path(), "restart"}, true, DriverHelper::kUsage},
        {{"--root", root.Path(), "install", "/x/", "name", "1.0"}, true, DriverHelper::kUsage},
        {{"restart"}, false, DriverHelper::kUsage},
        {{"install", "/x/", "name", "1.0"}, false, DriverHelper::kUsage},
        {{"--root", "relative", "restart"}, false, DriverHelper::kUsage},
        {{"--root", root.Path(), "uninstall"}, false, DriverHelper::kUsage},
        {{"--root", root.Path(), "install", "/x/", "name"}, false, DriverHelper::kUsage},
        {{"--root", root.Path(), "install", "/nonexistent/", "name", "1.0"}, false, DriverHelper::kRefused},
        {{}, false, DriverHelper::kUsage},
    };
    for (const auto& c : cases) {
        std::ostringstream errors;
        std::string shown;
        for (const auto& argument : c.arguments)
            shown += argument + " ";
        EXPECT_EQ(DriverHelper::Main(c.arguments, c.pkexec, errors), c.expected)
            << shown << (c.pkexec ? "(pkexec)" : "");
        if (c.expected != DriverHelper::kSucceeded) {
            EXPECT_FALSE(errors.str().empty()) << shown;
        }
    }
    EXPECT_FALSE(fs::exists(DriverFolder::Path(root.Path()))) << "nothing was installed";
}

TEST(DriverFolderTest, OnlyWhatTheHelperWroteCountsAsInstalled) {
    testsupport::TemporaryFolder root;
    const fs::path folder = DriverFolder::Path(root.Path());
    fs::create_directories(folder / "3.0.0");
    EXPECT_FALSE(DriverFolder::ReadCurrent(root.Path())) << "no current link";
    fs::create_directory_symlink("3.0.0", folder / "current");
    EXPECT_FALSE(DriverFolder::ReadCurrent(root.Path())) << "no name file";
    WriteText(folder / "3.0.0/DriverName", "Zyr driver\n");
    ASSERT_TRUE(DriverFolder::ReadCurrent(root.Path()));
    EXPECT_EQ(DriverFolder::ReadCurrent(root.Path())->name, "Zyr driver");

    fs::remove(folder / "current");
    fs::create_directory_symlink(folder / "3.0.0", folder / "current");
    EXPECT_FALSE(DriverFolder::ReadCurrent(root.Path())) << "an absolute target is not one the helper writes";
}

}  // namespace

namespace {

TEST(DriverHelperPolicyTest, ThePolkitActionNamesTheInstalledHelperAndAsksForAnAdministrator) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) +
                     "/resources/linux/com.corvane.updater.driver-helper.policy");
    const std::string policy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(policy.find("<action id=\"com.corvane.updater.driver-helper\">"), std::string::npos);
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                          std::string(DriverFolder::kHelperProgram) + "</annotate>"),
              std::string::npos);
    EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
    EXPECT_EQ(policy.find("auth_admin_keep"), std::string::npos) << "every installation asks again";
    EXPECT_EQ(policy.find(">yes<"), std::string::npos) << "nothing is allowed without asking";
}

}  // namespace
