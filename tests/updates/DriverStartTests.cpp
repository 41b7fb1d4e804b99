/*
 * Puts driver hosts below a temporary root and checks which one would be started: the update its
 * link points to, or the packaged host. The helpers of the fixture build files and links with
 * strict permissions, and a test then changes the versions or spoils one detail. An update has to
 * be newer and pass the checks on its files and folders, otherwise the packaged host is chosen and
 * a note says why. With no usable host at all there is no choice, only an error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestEnvironment.h"
#include "updates/helper/DriverFolder.h"
#include "updates/helper/DriverStart.h"

namespace {

namespace fs = std::filesystem;

// Mode 0755: only the owner may write. Any wider write permission is what the spoiled cases below
// add.
constexpr fs::perms kProgram = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;

class DriverStartTest : public ::testing::Test {
  protected:
    // The umask decides the mode of the folders made by create_directories. With a looser one,
    // such as 002, they would be writable by the group and a good update would be passed over.
    void SetUp() override { ::umask(022); }

    fs::path Below(const char* path) const { return DriverFolder::Below(root_.Path(), path); }
    // A new file gets no execute permission from the stream, so the mode is set after writing.
    void Program(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "host";
        fs::permissions(path, kProgram);
    }
    // The link holds the bare version name, which resolves against the folder the link is in. An
    // earlier link is removed first, since creating one over an existing path fails; the version
    // folder it pointed to stays.
    void Update(const std::string& version) {
        Program(Below(DriverFolder::kSystemFolder) / version / DriverFolder::kHostExecutable);
        const fs::path link = Below(DriverFolder::kSystemFolder) / DriverFolder::kCurrentLink;
        fs::remove(link);
        fs::create_directory_symlink(version, link);
    }
    // Both texts are emptied first, so that what a test reads comes from this call alone. The
    // effective user's id is passed because the files made here belong to that user.
    std::optional<DriverStart::Choice> Choose() {
        notes_.clear();
        error_.clear();
        return DriverStart::Choose(root_.Path(), ::geteuid(), notes_, error_);
    }

    testsupport::TemporaryFolder root_;
    std::string notes_;
    std::string error_;
};

TEST_F(DriverStartTest, TheNewerOfTheUpdateAndThePackagedHostStarts) {
    EXPECT_FALSE(Choose()) << "nothing to start";
    EXPECT_NE(error_.find("packaged driver host"), std::string::npos);

    Program(Below(DriverFolder::kPackagedHost));
    auto choice = Choose();
    ASSERT_TRUE(choice) << error_;
    EXPECT_FALSE(choice->isUpdate);
    EXPECT_EQ(choice->path, DriverFolder::kPackagedHost);
    EXPECT_EQ(choice->version, DriverFolder::kPackagedHostVersion);

    Update("3.0.0");
    choice = Choose();
    ASSERT_TRUE(choice) << error_;
    EXPECT_TRUE(choice->isUpdate);
    // The chosen path is given without the temporary root in front.
    EXPECT_EQ(choice->path, std::string(DriverFolder::kSystemFolder) + "/3.0.0/ZyrUSBDriver");
    EXPECT_EQ(choice->version, "3.0.0");
    EXPECT_TRUE(choice->program.Valid());

    // An update older than what a later package brought never shadows it.
    for (const char* older : {"2.9.2", "2.9.2.1011", "1.0"}) {
        // The 3.0.0 folder is still there and only the link has moved, so this also shows that the
        // link decides and not the highest folder present.
        Update(older);
        choice = Choose();
        ASSERT_TRUE(choice) << error_;
        EXPECT_FALSE(choice->isUpdate) << older;
        EXPECT_NE(notes_.find("not newer"), std::string::npos) << notes_;
    }
}

TEST_F(DriverStartTest, AnUpdateOthersCouldHaveChangedIsPassedOver) {
    Program(Below(DriverFolder::kPackagedHost));
    const fs::path version = Below(DriverFolder::kSystemFolder) / "3.0.0";
    // Each entry spoils one detail of an update that would otherwise be chosen, so a refusal can
    // be put down to that detail.
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"a program others may write", [&] { fs::permissions(version / "ZyrUSBDriver", fs::perms::all); }},
        {"a folder others may write", [&] { fs::permissions(version, fs::perms::all); }},
        {"a state folder of the group",
         [&] {
             // Permission for the group to write is enough here; others get none.
             fs::permissions(Below(DriverFolder::kStateFolder), fs::perms::owner_all | fs::perms::group_all);
         }},
        {"a program that is a link",
         [&] {
             // The link leads to the packaged host, which passes the checks by itself, so it is
             // the link that is refused.
             fs::remove(version / "ZyrUSBDriver");
             fs::create_symlink(Below(DriverFolder::kPackagedHost), version / "ZyrUSBDriver");
         }},
        {"a version folder that is a link",
         [&] {
             // The files are unchanged and still reached by the same path; only the folder has
             // become a link.
             fs::rename(version, version.string() + "-real");
             fs::create_directory_symlink(version.string() + "-real", version);
         }},
        {"a program that cannot run",
         [&] { fs::permissions(version / "ZyrUSBDriver", fs::perms::owner_read); }},
        {"a link that names no version",
         [&] {
             // The new link leads to the same good folder, but by its full path instead of the
             // bare name "3.0.0".
             const fs::path link = Below(DriverFolder::kSystemFolder) / DriverFolder::kCurrentLink;
             fs::remove(link);
             fs::create_directory_symlink(version, link);
         }},
    };
    for (const auto& c : cases) {
        // Starts each case afresh. Without this, permissions and links of the case before would
        // remain, and writing the program could go through a leftover link into the packaged host.
        fs::remove_all(Below(DriverFolder::kStateFolder));
        Update("3.0.0");
        c.spoil();
        const auto choice = Choose();
        ASSERT_TRUE(choice) << c.what << ": " << error_;
        EXPECT_FALSE(choice->isUpdate) << c.what;
        EXPECT_FALSE(notes_.empty()) << c.what;
    }

    // The packaged host is held to the same rule.
    fs::remove_all(Below(DriverFolder::kStateFolder));
    // No update is left to fall back on, so the refusal ends in an error and no choice.
    fs::permissions(Below(DriverFolder::kPackagedHost), fs::perms::all);
    EXPECT_FALSE(Choose());
    EXPECT_NE(error_.find("others may write"), std::string::npos) << error_;
}

}  // namespace
