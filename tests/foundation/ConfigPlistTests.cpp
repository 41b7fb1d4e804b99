/*
 * Exercises the settings kept in property lists under the test root: how a missing or damaged file
 * is made again from a template, how one key is set without losing the others, and how writes and
 * locking behave among threads. The tests act through the one shared GlobalInfo and then judge its
 * getters, the files on disk, or both. As it is a singleton, what it holds in memory can pass from
 * one test to the next, so the first-launch flag is compared with its earlier value where a change
 * would be wrong. A set on a missing file does nothing; tests that need a config file therefore
 * call SetIsFirstLaunch first, which copies the template, or write the file by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "platform/store/PropertyList.h"
#include "tests/model/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

using platform::store::PlistDictionary;
using platform::store::PlistValue;
using testsupport::ReadText;

// Points the template lookup at a folder of the test's own, which starts empty: a test that puts
// no template there covers the case of having none.
class ConfigPlistTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        // Must be read before the override below is put in: UseShippedTemplates copies from this
        // folder, and TearDown restores it.
        realResources_ = platform::store::ResourcesFolder();
        resources_ = Root() + "/resources";
        fs::create_directories(resources_);
        platform::store::SetResourcesFolderForTesting(resources_);
        // Some tests write straight to the config path with an ofstream, which does not create
        // missing folders.
        ASSERT_TRUE(GlobalDefinitions::CreateApplicationFolders());
    }
    void TearDown() override {
        // The override is not tied to the fixture object. Left in place, it would send later tests
        // of the same process to this test's folder.
        platform::store::SetResourcesFolderForTesting(realResources_);
        CorvaneTest::TearDown();
    }

    GlobalInfo& Info() { return GlobalInfo::SharedInstance(); }
    // Takes the name without its extension. The temporary stream closes at the end of the
    // statement, so the whole template is on disk before the caller goes on.
    void WriteTemplate(const std::string& name, const PlistDictionary& dictionary) {
        std::ofstream(resources_ + "/" + name + ".plist") << platform::store::PropertyListXml(dictionary);
    }
    void UseShippedTemplates() {
        for (const char* name : {"Config.plist", "GlobalConfig.plist"})
            fs::copy_file(realResources_ + "/" + name, resources_ + "/" + name,
                          fs::copy_options::overwrite_existing);
    }
    // A fresh GlobalInfo state for the in-memory first-launch flag is not possible with one
    // singleton, so the flag is judged by the file and by a run of SetIsFirstLaunch on a flag that
    // starts false.
    std::optional<PlistDictionary> ConfigFile() {
        // Goes to the disk rather than through GlobalInfo, so an expectation on it shows what was
        // saved and not what is held in memory.
        return platform::store::ReadPropertyListDictionary(GlobalDefinitions::ConfigFilePath());
    }

    std::string realResources_;
    std::string resources_;
};

// Plays two starts in a row. The template's mark makes the first call return true, and the saved
// copy has the mark set to false, which is why the second call returns false.
TEST_F(ConfigPlistTest, ShippedTemplateMakesAFirstLaunchOnceAndCarriesTheSettings) {
    UseShippedTemplates();
    EXPECT_TRUE(Info().SetIsFirstLaunch());
    EXPECT_TRUE(Info().IsFirstLaunch());
    auto file = ConfigFile();
    ASSERT_TRUE(file);
    // at() throws when the key is missing and std::get when the value is of another kind, so
    // either of these fails the test just as a wrong value does.
    EXPECT_EQ(std::get<bool>(file->at("IsFirstLaunch")), false) << "the mark is cleared";
    EXPECT_FALSE(Info().ServerAddress().empty());
    EXPECT_EQ(Info().ClientType(), "0");
    EXPECT_TRUE(Info().IsCollectStatistics());

    // The next start finds its copy and no mark.
    EXPECT_FALSE(Info().SetIsFirstLaunch());
    EXPECT_EQ(std::get<bool>(ConfigFile()->at("IsFirstLaunch")), false);
}

TEST_F(ConfigPlistTest, TemplateWithoutMarkNeverMakesAFirstLaunch) {
    WriteTemplate("Config", {{"ServerAddress", std::string("https://service.test")}});
    // An earlier test in the same process may have left the flag true, so it is compared with this
    // value and not with false.
    const bool before = Info().IsFirstLaunch();
    Info().SetIsFirstLaunch();
    EXPECT_EQ(Info().IsFirstLaunch(), before) << "no mark: the flag is left as it was";
    EXPECT_EQ(std::get<bool>(ConfigFile()->at("IsFirstLaunch")), false) << "the copy gains the key";
    EXPECT_EQ(Info().ServerAddress(), "https://service.test");
}

TEST_F(ConfigPlistTest, DeletedConfigIsCopiedAgain) {
    WriteTemplate("Config", {{"IsFirstLaunch", true}, {"ClientType", std::string("7")}});
    Info().SetIsFirstLaunch();
    // Makes the file differ from the template, so that reading "7" after the deletion can only
    // come from a fresh copy.
    Info().SetClientType("8");
    fs::remove(GlobalDefinitions::ConfigFilePath());
    Info().SetIsFirstLaunch();
    EXPECT_EQ(Info().ClientType(), "7") << "a fresh copy of the template";
    EXPECT_EQ(std::get<bool>(ConfigFile()->at("IsFirstLaunch")), false);
}

// Each row damages the file in its own way, and each round expects the same outcome: the damaged
// item moved aside unchanged, the template in its place, and no first launch even though the
// template carries the mark.
TEST_F(ConfigPlistTest, ADamagedConfigIsKeptAsideNamedAndReplacedWithoutAFirstLaunch) {
    UseShippedTemplates();
    LogCapture log;
    Logger::SharedInstance().AddLoger();  // the log listens
    const std::string path = GlobalDefinitions::ConfigFilePath();
    struct Damage {
        const char* what;
        // The reason as it stands in the name of the item set aside: the folder row expects a name
        // that starts with "Config.plist.not-a-file-".
        const char* why;
        std::function<void()> make;
    };
    const Damage damages[] = {
        {"truncated", "not-a-property-list",
         [&] { std::ofstream(path) << ReadText(resources_ + "/Config.plist").substr(0, 100); }},
        {"an array at the root", "not-a-dictionary",
         [&] { std::ofstream(path) << "<plist><array><string>a</string></array></plist>"; }},
        {"200 000 nested arrays", "too-deeply-nested",
         [&] {
             // The arrays are never closed, so the text is no complete list either. The reason
             // expected is the nesting, so the depth limit has to be met before the end of the
             // text, 7 + 200000 * 7 = 1400007 bytes in.
             std::string text = "<plist>";
             for (int i = 0; i < 200000; ++i)
                 text += "<array>";
             std::ofstream(path) << text;
         }},
        {"a link to nowhere", "unreadable", [&] { fs::create_symlink(Root() + "/nowhere", path); }},
        {"a folder", "not-a-file", [&] { fs::create_directory(path); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        log.Clear();
        damage.make();
        // symlink_status does not follow links, so the link to nowhere reports itself as a link
        // instead of as not found. Comparing the kind afterwards shows that the item itself was
        // moved, not a copy of what it leads to.
        const auto kind = fs::symlink_status(path).type();
        const std::string bytes = ReadText(path);
        const bool before = Info().IsFirstLaunch();

        // GoogleTest allows one capture of standard error at a time, so GetCapturedStderr has to
        // end this one before the next round starts another.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Info().SetIsFirstLaunch()) << "the user had a file: no first launch";
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Info().IsFirstLaunch(), before);

        std::vector<fs::path> aside;
        // rfind with position 0 matches only at the start, which makes this a prefix test. What
        // follows the last dash is left open.
        for (const auto& entry : fs::directory_iterator(GlobalDefinitions::ConfigFolderPath()))
            if (entry.path().filename().string().rfind(std::string("Config.plist.") + damage.why + "-", 0) ==
                0)
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), kind);
        EXPECT_EQ(ReadText(aside[0]), bytes) << "the old bytes, beside";
        const auto texts = log.Texts();
        // The closing quote right after the path matters: the name of the item set aside begins
        // with the same path, and a line naming only that one must not count.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& line) {
            return line.find("\"" + path + "\"") != std::string::npos;
        })) << "named in the log";
        EXPECT_NE(told.find("\"" + path + "\""), std::string::npos) << "and on standard error";
        auto file = ConfigFile();
        ASSERT_TRUE(file) << "the template in its place";
        EXPECT_EQ(std::get<bool>(file->at("IsFirstLaunch")), false);
        EXPECT_FALSE(Info().ServerAddress().empty());
        // remove_all, as the item may be a folder. The path itself is cleared too, because
        // create_symlink and create_directory need a free name in the rounds that follow.
        fs::remove_all(aside[0]);
        fs::remove(path);
    }
}

TEST_F(ConfigPlistTest, ADamagedGlobalConfigIsKeptAsideAndTheIdStoredAgain) {
    UseShippedTemplates();
    const std::string path = GlobalDefinitions::GlobalConfigFilePath();
    // Cut off in the middle of the number. The digits 12 could still be read, yet the id must come
    // back as 0, since nothing is taken from a damaged file.
    std::ofstream(path) << "<plist><dict><key>Id</key><integer>12";
    testing::internal::CaptureStderr();
    EXPECT_EQ(Info().GetUserId(), 0);
    // Ends the capture and drops the text; this test makes no demand on the message.
    testing::internal::GetCapturedStderr();
    Info().SaveUserId(1234);
    EXPECT_EQ(Info().GetUserId(), 1234) << "a new file from the template takes the id";
    // Counts by content, so the name of the kept file does not matter. The live file holds the new
    // id by now and cannot match.
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(GlobalDefinitions::GlobalConfigFolderPath()))
        if (ReadText(entry.path()) == "<plist><dict><key>Id</key><integer>12") ++kept;
    EXPECT_EQ(kept, 1);
}

TEST_F(ConfigPlistTest, MissingOrUnreadableFilesAreNeverCreatedOrOverwritten) {
    const std::string path = Root() + "/data/nowhere.plist";
    Info().SetConfigValue(std::string("x"), "ClientType", path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(Info().GetConfigValue("ClientType", path), std::nullopt);

    // The same call again, now with a file that exists but cannot be parsed: its bytes must stay
    // as they are, because a write would destroy content the user might still want.
    std::ofstream(path) << "not a property list";
    Info().SetConfigValue(std::string("x"), "ClientType", path);
    EXPECT_EQ(platform::store::ReadFile(path), "not a property list");

    Info().SetClientType("5");  // no Config.plist at all: nothing happens, defaults apply
    EXPECT_EQ(Info().ClientType(), "0");
    EXPECT_FALSE(fs::exists(GlobalDefinitions::ConfigFilePath()));
}

TEST_F(ConfigPlistTest, SettingOneKeyKeepsEveryOtherEntry) {
    // Entries of kinds the settings never use (a nested dictionary) must survive as well.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>ServerAddress</key><string>https://service.test</string>
<key>Nested</key><dict><key>Inner</key><integer>5</integer></dict>
<key>IsCollectStatistics</key><false/>
</dict></plist>)";
    std::ofstream(GlobalDefinitions::ConfigFilePath()) << xml;
    // ClientType is not in the file yet, so this also covers adding a key and not just changing
    // one.
    Info().SetClientType("2");
    EXPECT_EQ(Info().ClientType(), "2");
    EXPECT_EQ(Info().ServerAddress(), "https://service.test");
    EXPECT_FALSE(Info().IsCollectStatistics());
    // Looks at the raw text, as no getter used here reaches into the nested dictionary.
    EXPECT_NE(platform::store::ReadFile(GlobalDefinitions::ConfigFilePath())->find("<key>Inner</key>"),
              std::string::npos);
    Info().SetIsDisabledItemsAllowed(true);
    Info().SetUserForbidAppUpdate(true);
    EXPECT_TRUE(Info().IsDisabledItemsAllowed());
    EXPECT_TRUE(Info().UserForbidAppUpdate());
}

TEST_F(ConfigPlistTest, UserIdComesFromItsOwnFile) {
    UseShippedTemplates();
    EXPECT_EQ(Info().GetUserId(), 0);
    EXPECT_TRUE(fs::exists(GlobalDefinitions::GlobalConfigFilePath())) << "made from the template";
    const auto before = platform::store::ReadFile(GlobalDefinitions::GlobalConfigFilePath());
    // Zero is what GetUserId gives when there is no id, so saving it must leave the file
    // untouched. A negative id such as -77 is stored like any other.
    Info().SaveUserId(0);
    EXPECT_EQ(platform::store::ReadFile(GlobalDefinitions::GlobalConfigFilePath()), before);
    Info().SaveUserId(1234);
    EXPECT_EQ(Info().GetUserId(), 1234);
    Info().SaveUserId(-77);
    EXPECT_EQ(Info().GetUserId(), -77);

    // The text "12" looks like a number but is stored as a string, and it is not converted on
    // reading.
    Info().SetConfigValue(std::string("12"), "Id", GlobalDefinitions::GlobalConfigFilePath());
    EXPECT_EQ(Info().GetUserId(), 0) << "an id that is not an integer counts as none";
}

// With no template to copy, neither reading nor saving makes a file, so the 9 is dropped and the
// id stays 0.
TEST_F(ConfigPlistTest, NoTemplateNoFileNoId) {
    EXPECT_EQ(Info().GetUserId(), 0);
    EXPECT_FALSE(fs::exists(GlobalDefinitions::GlobalConfigFilePath()));
    Info().SaveUserId(9);
    EXPECT_EQ(Info().GetUserId(), 0);
}

// A write replaces the whole file. Unless reading, changing and writing are one step under the
// lock, one thread could write back an old value of the other's key, or lose it.
TEST_F(ConfigPlistTest, TwoThreadsSettingDifferentKeysBothKeepTheirKeys) {
    UseShippedTemplates();
    Info().SetIsFirstLaunch();
    constexpr int kRounds = 50;
    std::thread a([&] {
        for (int i = 0; i < kRounds; ++i)
            Info().SetClientType("a" + std::to_string(i));
    });
    std::thread b([&] {
        for (int i = 0; i < kRounds; ++i)
            Info().SetConfigValue(std::int64_t{i}, "Counter", GlobalDefinitions::ConfigFilePath());
    });
    a.join();
    b.join();
    // With 50 rounds the last i is 49, so the file must end with "a49" and 49 however the two
    // threads interleaved.
    EXPECT_EQ(Info().ClientType(), "a" + std::to_string(kRounds - 1));
    EXPECT_EQ(std::get<std::int64_t>(*Info().GetConfigValue("Counter", GlobalDefinitions::ConfigFilePath())),
              kRounds - 1);
    EXPECT_FALSE(Info().ServerAddress().empty());
}

TEST_F(ConfigPlistTest, AWriteReplacesTheFileWholeSoNoReaderSeesItTorn) {
    UseShippedTemplates();
    Info().SetIsFirstLaunch();
    const std::string path = GlobalDefinitions::ConfigFilePath();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // A reader holding the old file keeps the whole old content: the write made a new file and
    // renamed it into place instead of rewriting the old one.
    std::ifstream held(path);
    Info().SetServerAddress("https://other.test");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The open stream keeps the old inode in use, so its number cannot have been given to the new
    // file by chance.
    EXPECT_NE(before.st_ino, after.st_ino);
    const std::string oldContent((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_NE(oldContent.find("corvane.example"), std::string::npos);

    // Readers racing with large writes always find a complete dictionary with the address.
    std::atomic<bool> done{false};
    // The reader thread only counts, and the main thread judges the count after the join. A
    // missing file counts as well, so there may be no moment without one.
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto content = platform::store::ReadFile(path);
            auto dictionary = content ? platform::store::ParsePropertyListDictionary(*content) : std::nullopt;
            if (!dictionary || !dictionary->count("ServerAddress")) ++torn;
        }
    });
    // Values of 20000 to 20059 characters make each write long enough for the reader to have a
    // chance of meeting one under way.
    for (int i = 0; i < 60; ++i)
        Info().SetClientType(std::string(20000 + i, 'x'));
    // The reader loops until it sees this, so it has to be set before the join.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(Info().ServerAddress(), "https://other.test");
    for (const auto& entry : fs::directory_iterator(GlobalDefinitions::ConfigFolderPath()))
        EXPECT_EQ(entry.path().filename(), "Config.plist") << "no temporary file is left behind";
}

TEST_F(ConfigPlistTest, TheLockIsRecursiveAndShared) {
    UseShippedTemplates();
    Info().SetIsFirstLaunch();
    // GlobalInfo itself is the lockable object, with lock, try_lock and unlock, so callers can
    // group several calls under a standard guard.
    std::unique_lock<GlobalInfo> guard(Info());
    GlobalInfo::synced(Info(), [&] { Info().SetClientType("held"); });  // the holder may take it again
    std::atomic<bool> otherGotIn{true};
    // Tried from another thread, because the holder's own try_lock would succeed on a recursive
    // lock. The flag starts true, so only a refused attempt can make it false.
    std::thread([&] {
        otherGotIn = Info().try_lock();
        if (otherGotIn) Info().unlock();
    }).join();
    EXPECT_FALSE(otherGotIn) << "another thread waits for the lock";
    // Whether or not this thread has reached the lock by the next line, the value must still be
    // "held". The join has to come after guard.unlock(), or both threads would wait for ever.
    std::thread other([&] { Info().SetClientType("other"); });
    EXPECT_EQ(Info().ClientType(), "held");
    guard.unlock();
    other.join();
    EXPECT_EQ(Info().ClientType(), "other");
}

TEST_F(ConfigPlistTest, DefaultBrowserComesFromItsSource) {
    struct Source : DefaultBrowserSource {
        std::string DefaultBrowserName() override { return "Firefox"; }
        std::string DefaultBrowserVersion() override { return "128.0"; }
    };
    EXPECT_EQ(Info().DefaultBrowserName(), "");
    Info().SetBrowserSource(std::make_shared<Source>());
    EXPECT_EQ(Info().DefaultBrowserName(), "Firefox");
    EXPECT_EQ(Info().DefaultBrowserVersion(), "128.0");
    // The singleton outlives the test, and the empty name expected at the start holds only while
    // no source is set.
    Info().SetBrowserSource(nullptr);
}

}  // namespace
