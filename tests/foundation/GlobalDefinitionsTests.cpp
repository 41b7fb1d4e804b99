/*
 * Covers the application's folder paths and their creation, work run in the background with its
 * completion on the main loop, and the helpers for text, numbers, lists, dates and versions. Tests
 * that touch folders, the clock or the main loop use the fixture; the helpers depend on their
 * arguments alone and run without it. In the background tests the main loop runs only when the
 * test serves it and the clock moves when the test advances it, so each stage can be held still
 * and looked at.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/GlobalDefinitions.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

// Adds nothing of its own; it gives the suite its name and takes Root(), Clock() and
// RunMainUntil() from the base.
class GlobalDefinitionsTest : public testsupport::CorvaneTest {};

// Some folder paths end in a slash (doc, scripts, downloaded drivers) and others do not (log).
// Code that appends a file name relies on which is which.
TEST_F(GlobalDefinitionsTest, PathsAreTheLibraryFolderAndTheirLiterals) {
    const std::string product = Root() + "/data/Corvane/Corvane Updater";
    EXPECT_EQ(GlobalDefinitions::LogFolderPath(), product + "/log");
    EXPECT_EQ(GlobalDefinitions::LogFolderPath() + "/console.log", product + "/log/console.log");
    EXPECT_EQ(GlobalDefinitions::ConfigFilePath(), product + "/config/Config.plist");
    EXPECT_EQ(GlobalDefinitions::GlobalConfigFilePath(), product + "/Configuration/GlobalConfig.plist");
    EXPECT_EQ(GlobalDefinitions::DocFolderPath(), product + "/doc/");
    EXPECT_EQ(GlobalDefinitions::TroubleshootingCNFilePath(), product + "/doc/TroubleshootingCN.rtf");
    EXPECT_EQ(GlobalDefinitions::DownloadedDriverUpdatesFolderPath(),
              product + "/drivers/downloaded_driver_updates/");
    EXPECT_EQ(GlobalDefinitions::ScriptsFolderPath(), product + "/scripts/");
    EXPECT_EQ(GlobalDefinitions::DriversFolderDisplayPath().front(), '/')
        << "the test root is not below home";
}

TEST_F(GlobalDefinitionsTest, ConstantsReadTheSameFromManyThreads) {
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed as long as the vector does not grow. The joins come before any element is read.
    std::vector<std::string> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        readers.emplace_back([&seen, i] { seen[i] = GlobalDefinitions::ConfigFilePath(); });
    }
    for (auto& reader : readers)
        reader.join();
    for (const auto& path : seen)
        EXPECT_EQ(path, seen.front());
}

TEST_F(GlobalDefinitionsTest, ApplicationFoldersAreCreatedInOrder) {
    // Takes away the parents too, so the call has to create the whole chain and not just the last
    // folders.
    fs::remove_all(Root() + "/data");  // a fresh account may not have its data folder yet
    ASSERT_TRUE(GlobalDefinitions::CreateApplicationFolders());
    for (const auto& folder : {GlobalDefinitions::BrandFolderPath(), GlobalDefinitions::LogFolderPath(),
                               GlobalDefinitions::ConfigFolderPath(), GlobalDefinitions::DocFolderPath(),
                               GlobalDefinitions::GlobalConfigFolderPath()}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(GlobalDefinitions::ScriptsFolderPath())) << "made by its user, when needed";
    EXPECT_TRUE(GlobalDefinitions::CreateApplicationFolders()) << "existing folders are fine";
}

TEST_F(GlobalDefinitionsTest, RunInBackgroundRunsWorkAwayFromMainThenCompletesOnMain) {
    std::atomic<bool> workOnMain{true};
    std::atomic<bool> workStarted{false};
    std::atomic<bool> release{false};
    std::atomic<bool> workDone{false};
    // These three can be plain bools because the completion that sets them runs on the main
    // thread, which also reads them. The flags shared with the worker are atomic.
    bool completionOnMain = false;
    bool workDoneFirst = false;
    bool completed = false;
    GlobalDefinitions::RunInBackground(
        0.0,
        [&] {
            workOnMain = platform::RunLoop::IsMainThread();
            workStarted = true;
            // Holds the work open until the test lets go, so a completion seen before that could
            // only have been sent too early.
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            workDone = true;
        },
        [&] {
            completionOnMain = platform::RunLoop::IsMainThread();
            workDoneFirst = workDone;
            completed = true;
        });
    // The work is held under way while the main loop is served.
    ASSERT_TRUE(testsupport::Eventually([&] { return workStarted.load(); }));
    // Serves what is due without waiting for more, which gives a wrongly early completion its
    // chance to run.
    platform::RunLoop::Main().RunPending();
    EXPECT_FALSE(completed) << "completed while the work was under way";
    release = true;
    ASSERT_TRUE(RunMainUntil([&] { return completed; }));
    EXPECT_FALSE(workOnMain);
    EXPECT_TRUE(completionOnMain);
    EXPECT_TRUE(workDoneFirst);
}

TEST_F(GlobalDefinitionsTest, RunInBackgroundDelayCountsFromTheEndOfTheWork) {
    std::atomic<bool> workDone{false};
    bool completed = false;
    GlobalDefinitions::RunInBackground(
        5.0, [&] { workDone = true; }, [&] { completed = true; });
    // The clock stands still until it is advanced, so the deadline must be exactly this plus 5 s,
    // however long the worker takes in real time.
    const auto now = Clock().Now();
    // The completion is on the main loop's clock once the work is over, however late that is.
    ASSERT_TRUE(
        testsupport::Eventually([&] { return platform::RunLoop::Main().NextDeadline().has_value(); }));
    EXPECT_TRUE(workDone);
    EXPECT_EQ(*platform::RunLoop::Main().NextDeadline(), now + std::chrono::seconds(5));
    // The deadline is set but not yet reached, so serving the loop here must leave the completion
    // waiting.
    platform::RunLoop::Main().RunPending();
    EXPECT_FALSE(completed);
    Clock().Advance(std::chrono::seconds(5));
    EXPECT_TRUE(RunMainUntil([&] { return completed; }));
}

// Positions and lengths are in characters as a reader sees them, not bytes. Ranges that reach too
// far are cut short or come back empty instead of failing.
TEST(GlobalDefinitionsHelpersTest, TextOperationsCountCharacters) {
    EXPECT_TRUE(GlobalDefinitions::IsNullOrEmpty(std::nullopt));
    EXPECT_TRUE(GlobalDefinitions::IsNullOrEmpty(std::string()));
    EXPECT_FALSE(GlobalDefinitions::IsNullOrEmpty(std::string(" ")));

    EXPECT_EQ(String::Substring("abcdef", 1, 3), "bcd");
    EXPECT_EQ(String::Substring("abcdef", 0, 0), "");
    EXPECT_EQ(String::Substring("abcdef", 2, 4), "cdef");
    EXPECT_EQ(String::Substring("abcdef", 2, -1), "") << "the firmware-version rules pass -1";
    // Only one character is left from position 2, so the length of 10 is cut to 1.
    EXPECT_EQ(String::Substring("abc", 2, 10), "c");
    EXPECT_EQ(String::SubstringFrom("abc", 3), "");
    EXPECT_EQ(String::SubstringFrom("abc", 9), "");
    EXPECT_EQ(String::Insert("123", 1, "."), "1.23");
    EXPECT_EQ(String::Insert("123", 0, "."), ".123");
    EXPECT_EQ(String::Insert("123", 3, "."), "123.");
    EXPECT_EQ(String::CharacterAt("abc", 5), "");

    // One user-perceived character, several bytes and code points.
    const std::string accented = "e\xCC\x81";  // e + combining acute
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";
    // Four characters in 13 bytes: a (1), the accented e (3), the flag (8) and b (1). The b is
    // therefore at index 3, where a count of bytes would give 12.
    const std::string mixed = "a" + accented + flag + "b";
    EXPECT_EQ(String::Length(mixed), 4);
    EXPECT_EQ(String::CharacterAt(mixed, 1), accented);
    EXPECT_EQ(String::Substring(mixed, 2, 2), flag + "b");
    EXPECT_EQ(String::Length("a\r\nb"), 3) << "CR LF is one character";
    EXPECT_EQ(GlobalDefinitions::IndexOf("b", mixed), 3);

    EXPECT_EQ(GlobalDefinitions::IndexOf("ver", "FWver1ver"), 2);
    EXPECT_EQ(GlobalDefinitions::IndexOf(std::nullopt, "FWver1ver"), -1);
    // An empty search text counts as not found, unlike std::string::find, which would give 0.
    // String::Contains follows the same rule.
    EXPECT_EQ(GlobalDefinitions::IndexOf("", "FWver1ver"), -1);
    EXPECT_EQ(GlobalDefinitions::IndexOf("xyz", "FWver1ver"), -1);
    // Matches may overlap: the search goes on one character after each hit, not after its end, so
    // "aa" is found at 0, 1 and 2.
    EXPECT_EQ(GlobalDefinitions::IndexesOf("aa", "aaaa"), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(GlobalDefinitions::IndexesOf("ver", "ver1.0ver2"), (std::vector<std::int64_t>{0, 6}));
    EXPECT_TRUE(GlobalDefinitions::IndexesOf(std::nullopt, "aaa").empty());
    EXPECT_FALSE(String::Contains("abc", ""));
    EXPECT_TRUE(String::Contains("abc", "bc"));

    EXPECT_FALSE(GlobalDefinitions::IsDigitAt("x1", 0));
    EXPECT_TRUE(GlobalDefinitions::IsDigitAt("x1", 1));
    EXPECT_FALSE(GlobalDefinitions::IsDigitAt("x1", 2));
    EXPECT_FALSE(GlobalDefinitions::IsDigitAt(std::nullopt, 0));

    // Empty pieces are kept, so n separators give n + 1 pieces and an empty text gives one empty
    // piece.
    EXPECT_EQ(String::Split("a..b", "."), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(String::Split("", "."), (std::vector<std::string>{""}));
    EXPECT_EQ(String::Split(".a.", '.'), (std::vector<std::string>{"", "a", ""}));
    EXPECT_EQ(String::ToUpper("abc\xC3\xA9"), "ABC\xC3\x89");
}

TEST(GlobalDefinitionsHelpersTest, NumbersToTextAndBack) {
    // Only plain digits are taken, at most nine of them: 999999999 is read, while 1000000000 with
    // its ten digits gives 0. As 0 also stands for failure, a caller cannot tell bad text from a
    // real zero.
    const std::pair<std::string, std::int64_t> ints[] = {
        {"42", 42}, {"007", 7}, {"999999999", 999999999}, {"1000000000", 0}, {"12a", 0}, {"-5", 0}, {"", 0},
        {"1.5", 0}, {" 1", 0},
    };
    for (const auto& [text, value] : ints)
        EXPECT_EQ(String::ToInt(text), value) << text;

    // Pads with zeros to at least four characters and leaves longer results whole: 10 becomes
    // "000a", 74565 stays "12345".
    EXPECT_EQ(Int::ToHexString(10), "000a");
    EXPECT_EQ(Int::ToHexString(10, true, true), "000A");
    EXPECT_EQ(Int::ToHexString(10, false), "a");
    EXPECT_EQ(Int::ToHexString(65535), "ffff");
    EXPECT_EQ(Int::ToHexString(74565), "12345");
    EXPECT_EQ(Int::ToHexString(-1), "00-1") << "zeros go in front of the sign";
    // The lowest 64-bit value has no positive counterpart, so simply negating it to print its
    // digits would overflow.
    EXPECT_EQ(Int::ToHexString(INT64_MIN, false), "-8000000000000000");
    // Binary text is padded to 16 places, here 13 zeros before 101.
    EXPECT_EQ(Int::ToBinaryString(5), "0000000000000101");
    EXPECT_EQ(Int::ToBinaryString(5, false), "101");
    EXPECT_EQ(Bool::ToString(true), "true");
    EXPECT_EQ(Character::ToUInt16("A"), 0x41);
    // With no character to convert, the result is U+FFFD, the Unicode replacement character.
    EXPECT_EQ(Character::ToUInt16(""), 0xFFFD);
    // Each byte is taken as a code point of its own: 0xE9 becomes U+00E9, which is two bytes in
    // UTF-8.
    EXPECT_EQ(GlobalDefinitions::BytesToString({0x41, 0xE9}), "A\xC3\xA9");
}

TEST(GlobalDefinitionsHelpersTest, ListsAndRandomNumbers) {
    std::vector<int> list{1, 2, 3, 2};
    // Only the first match goes; the 2 at the end stays. A value that is not in the list changes
    // nothing.
    Array::RemoveObject(list, 2);
    EXPECT_EQ(list, (std::vector<int>{1, 3, 2}));
    Array::RemoveObject(list, 4);
    EXPECT_EQ(list, (std::vector<int>{1, 3, 2}));
    EXPECT_TRUE(Array::Contains(list, 3));

    // Entries match by type as well as by value: the string "2" is passed over and the first
    // integer 2 is removed.
    std::vector<std::any> mixed{std::string("2"), 2, 2};
    EXPECT_TRUE(GlobalDefinitions::RemoveObjectFromArray(2, mixed));
    EXPECT_EQ(mixed.size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>(mixed[0]), "2");
    EXPECT_FALSE(GlobalDefinitions::RemoveObjectFromArray(std::string("3"), mixed));

    // The upper bound is exclusive, and an empty or reversed range gives back the lower bound.
    EXPECT_EQ(GlobalDefinitions::RandomInRange(5, 5), 5);
    EXPECT_EQ(GlobalDefinitions::RandomInRange(5, 1), 5);
    bool sawLow = false;
    for (int i = 0; i < 20000; ++i) {
        const auto value = GlobalDefinitions::RandomInRange(0, 32001);
        ASSERT_GE(value, 0);
        ASSERT_LT(value, 32001);
        // Guards against results confined to the upper half of the range. With even draws, 20000
        // values all at 16000 or above is practically impossible.
        sawLow = sawLow || value < 16000;
    }
    EXPECT_TRUE(sawLow);
}

TEST(GlobalDefinitionsHelpersTest, DatesReadInUtcToTheSecond) {
    // 2016-03-01 14:05:00 UTC, and a little of the next second.
    const platform::WallTime date{std::chrono::seconds(1456841100) + std::chrono::milliseconds(999)};
    EXPECT_EQ(GlobalDefinitions::DateText(date), "2016-03-01 14:05:00 +0000");
    EXPECT_EQ(GlobalDefinitions::DateText(std::nullopt), "(null)");
}

// Parts are compared as numbers, so 1.10 is newer than 1.2 although it sorts before it as text. An
// empty current version is older than 1.0, an empty published one is never an update, and extra
// parts in the current version do not make it older.
TEST(GlobalDefinitionsHelpersTest, IsVersionUpdatedComparesNumberByNumber) {
    struct Case {
        const char* current;
        const char* published;
        bool updated;
    };
    const Case cases[] = {
        {"1.2", "1.10", true}, {"1.10", "1.9", false}, {"", "1.0", true},    {"", "", false},
        {"1.0", "", false},    {"1.2", "1.2", false},  {"1.x", "1.2", true}, {"1.2.3", "1.2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalDefinitions::IsVersionUpdated(c.current, c.published), c.updated)
            << c.current << " -> " << c.published;
    }
}

}  // namespace
