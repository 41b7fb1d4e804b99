/*
 * Checks the autostart entry that XdgAutostart writes, finds and removes for an application path.
 * Each file test works in its own temporary folder and compares the answers of Add, Contains and
 * Remove with what is really on disk. Between the calls the tests overwrite or replace the entry
 * themselves, to show that only an entry running the given application counts as its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system/LoginItem.h"
#include "tests/support/TestEnvironment.h"

namespace {

using platform::system::XdgAutostart;

// A file that cannot be opened reads as empty text, so a search in it finds nothing.
std::string Read(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each path must survive the way into an Exec value and back. The third holds the characters that
// need care there: quote, dollar, backtick, backslash and percent.
TEST(LoginItemTest, TheAutostartEntryRunsTheApplicationWhateverItsPathHolds) {
    for (const std::string application : {"/usr/bin/corvane-updater", "/opt/My Apps/corvane updater",
                                          "/home/a\"b/$HOME/`x`/back\\slash/100%/app"}) {
        EXPECT_EQ(XdgAutostart::ProgramOfExec(XdgAutostart::ExecValue(application)), application)
            << application;
    }
    // The space calls for quotes, and % is doubled because a single one starts a field code in
    // Exec.
    EXPECT_EQ(XdgAutostart::ExecValue("/opt/My Apps/app 100%"), "\"/opt/My Apps/app 100%%\"");
}

TEST(LoginItemTest, AddContainsAndRemoveWorkOnTheApplicationsOwnEntryOnly) {
    testsupport::TemporaryFolder folder;
    // The test does not create the autostart folder, so the first Add has to.
    XdgAutostart items(folder.Path() + "/autostart");
    const std::string application = "/opt/corvane/corvane-updater";
    EXPECT_FALSE(items.Contains(application));
    ASSERT_TRUE(items.Add(application));
    EXPECT_TRUE(items.Contains(application));
    EXPECT_NE(Read(items.EntryPath()).find("[Desktop Entry]\nType=Application\n"), std::string::npos);

    // An entry of another program under our name is not ours: it is replaced by Add, kept by Remove.
    std::ofstream(items.EntryPath()) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --flag\n";
    EXPECT_FALSE(items.Contains(application));
    // True with the file still there: Remove answers that nothing of ours is left, not that it
    // deleted something.
    EXPECT_TRUE(items.Remove(application));
    EXPECT_TRUE(std::filesystem::exists(items.EntryPath()));
    ASSERT_TRUE(items.Add(application));
    EXPECT_TRUE(items.Contains(application));

    // The entry starts nothing once the application is gone: TryExec names it, escaped as a string.
    ASSERT_TRUE(items.Add("/opt/a\\b/corvane-updater"));
    // In the file the path's single backslash stands doubled; the literal doubles each again for
    // C++.
    EXPECT_NE(Read(items.EntryPath()).find("\nTryExec=/opt/a\\\\b/corvane-updater\n"), std::string::npos)
        << Read(items.EntryPath());
    ASSERT_TRUE(items.Add(application));
    EXPECT_NE(Read(items.EntryPath()).find("\nTryExec=" + application + "\n"), std::string::npos);

    // An entry the desktop has switched off does not start the application.
    std::ofstream(items.EntryPath(), std::ios::app) << "Hidden=true\n";
    // The Exec line still names the application, so the appended Hidden key alone turns the answer
    // to false.
    EXPECT_FALSE(items.Contains(application));

    ASSERT_TRUE(items.Add(application));
    EXPECT_TRUE(items.Remove(application));
    EXPECT_FALSE(std::filesystem::exists(items.EntryPath()));
}

TEST(LoginItemTest, APipeOrAFolderInTheEntrysPlaceIsNoEntryAndHoldsUpNothing) {
    testsupport::TemporaryFolder folder;
    XdgAutostart items(folder.Path() + "/autostart");
    std::filesystem::create_directories(folder.Path() + "/autostart");
    const std::string application = "/opt/corvane/corvane-updater";
    // Opening a pipe to read normally blocks until a writer comes, so both calls must return
    // without doing so.
    EXPECT_TRUE(testsupport::ReturnsWithoutAWriter({items.EntryPath()}, [&] {
        EXPECT_FALSE(items.Contains(application));
        EXPECT_TRUE(items.Remove(application)) << "nothing of ours to remove";
    }));
    EXPECT_EQ(std::filesystem::symlink_status(items.EntryPath()).type(), std::filesystem::file_type::fifo);

    std::filesystem::remove(items.EntryPath());
    std::filesystem::create_directory(items.EntryPath());
    // The file inside names our application, so looking into the folder or deleting it whole would
    // show in the checks below.
    std::ofstream(items.EntryPath() + "/inside") << "[Desktop Entry]\nExec=" << application << "\n";
    EXPECT_FALSE(items.Contains(application));
    EXPECT_TRUE(items.Remove(application));
    EXPECT_TRUE(std::filesystem::exists(items.EntryPath() + "/inside"));
}

}  // namespace
