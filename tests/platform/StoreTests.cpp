#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::store::UserDefaults;

namespace {

class StoreTest : public testsupport::CorvaneTest {};

TEST_F(StoreTest, PlacesLieBelowTheTestRoot) {
    EXPECT_EQ(platform::store::HomeFolder(), Root() + "/home");
    EXPECT_EQ(platform::store::LibraryFolder(), Root() + "/data");
    EXPECT_EQ(platform::store::ConfigurationFolder(), Root() + "/config");
}

TEST_F(StoreTest, CreateFolderIfMissingNeverCreatesParents) {
    const std::string nested = Root() + "/data/a/b";
    EXPECT_FALSE(platform::store::CreateFolderIfMissing(nested));
    EXPECT_FALSE(fs::exists(Root() + "/data/a"));
    EXPECT_TRUE(platform::store::CreateFolderIfMissing(Root() + "/data/a"));
    EXPECT_TRUE(platform::store::CreateFolderIfMissing(nested));
    EXPECT_TRUE(platform::store::CreateFolderIfMissing(nested)) << "an existing folder is success";
}

TEST_F(StoreTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    const std::string path = Root() + "/data/settings.plist";
    ASSERT_TRUE(platform::store::WriteFileAtomically(path, "first"));
    ASSERT_TRUE(platform::store::WriteFileAtomically(path, "second, longer"));
    EXPECT_EQ(platform::store::ReadFile(path).value_or(""), "second, longer");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Root() + "/data"))
        ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(platform::store::WriteFileAtomically(Root() + "/missing-folder/x", "y"));
}

TEST_F(StoreTest, UserDefaultsRoundTripEveryTypeThroughTheFile) {
    const std::string path = Root() + "/config/defaults.plist";
    const platform::WallTime date =
        std::chrono::system_clock::from_time_t(1456841100);  // the file keeps whole seconds
    {
        UserDefaults defaults(path);
        ASSERT_TRUE(defaults.Set("Text", std::string("Corvane Updater")));
        ASSERT_TRUE(defaults.Set("Flag", true));
        ASSERT_TRUE(defaults.Set("Negative", std::int64_t{-1}));
        ASSERT_TRUE(defaults.Set("Large", std::int64_t{2419200}));
        ASSERT_TRUE(defaults.Set("Real", 0.5));
        ASSERT_TRUE(defaults.Set("Date", date));
        ASSERT_TRUE(defaults.Set("List", std::vector<std::string>{"a", "b c"}));
    }
    UserDefaults reread(path);
    EXPECT_EQ(reread.String("Text"), "Corvane Updater");
    EXPECT_EQ(reread.Bool("Flag"), true);
    EXPECT_EQ(reread.Integer("Negative"), -1);
    EXPECT_EQ(reread.Integer("Large"), 2419200);
    EXPECT_EQ(reread.Double("Real"), 0.5);
    EXPECT_EQ(reread.Date("Date"), date);
    EXPECT_EQ(reread.StringArray("List"), (std::vector<std::string>{"a", "b c"}));
    EXPECT_FALSE(reread.String("Flag").has_value()) << "a flag is not a text";
    EXPECT_FALSE(reread.Integer("Absent").has_value());

    ASSERT_TRUE(reread.Remove("Text"));
    EXPECT_FALSE(UserDefaults(path).String("Text").has_value());
    ASSERT_TRUE(reread.RemoveAll());
    EXPECT_TRUE(UserDefaults(path).Keys().empty());
}

TEST_F(StoreTest, UserDefaultsSurviveAGarbledFile) {
    const std::string path = Root() + "/config/defaults.plist";
    std::ofstream(path) << "<plist><dict><key>half";
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.Keys().empty());
    EXPECT_TRUE(defaults.Set("Key", std::string("value")));
    EXPECT_EQ(UserDefaults(path).String("Key"), "value");
}

}  // namespace
