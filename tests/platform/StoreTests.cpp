#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/store/Places.h"
#include "platform/store/PropertyList.h"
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

TEST_F(StoreTest, AValueAlreadyStoredIsNotWrittenAgain) {
    const std::string folder = Root() + "/config";
    UserDefaults defaults(folder + "/defaults.plist");
    ASSERT_TRUE(defaults.Set("LogLevel", std::int64_t{3}));
    const std::string plist = folder + "/Config.plist";
    ASSERT_TRUE(platform::store::WriteFileAtomically(
        plist,
        platform::store::PropertyListXml({{"ClientType", std::string("0")}, {"Id", std::int64_t{7}}})));
    const std::string document = folder + "/Readme.rtf";
    ASSERT_TRUE(platform::store::WriteFileIfChanged(document, "{\\rtf1 A}"));

    struct Writer {
        const char* what;
        std::string path;
        std::function<bool(bool changed)> write;
    };
    const Writer writers[] = {
        {"user defaults", folder + "/defaults.plist",
         [&](bool changed) { return defaults.Set("LogLevel", std::int64_t{changed ? 5 : 3}); }},
        {"property list", plist,
         [&](bool changed) {
             return platform::store::SetPropertyListValue(plist, "Id", std::int64_t{changed ? 8 : 7});
         }},
        {"file", document,
         [&](bool changed) {
             return platform::store::WriteFileIfChanged(document, changed ? "{\\rtf1 B}" : "{\\rtf1 A}");
         }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.what);
        const auto before = testsupport::StampOf(writer.path);
        ASSERT_TRUE(writer.write(false));
        EXPECT_EQ(testsupport::StampOf(writer.path), before) << "the same value again";
        ASSERT_TRUE(writer.write(true));
        EXPECT_NE(testsupport::StampOf(writer.path), before) << "a new value";
    }
    EXPECT_EQ(UserDefaults(folder + "/defaults.plist").Integer("LogLevel"), 5);
    EXPECT_EQ(platform::store::ReadPropertyListDictionary(plist)->at("ClientType"),
              platform::store::PlistValue(std::string("0")));
    EXPECT_EQ(platform::store::ReadFile(document), "{\\rtf1 B}");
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
