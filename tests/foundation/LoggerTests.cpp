/*
 * Checks the static Logger through an output that records each prepared line with its level. A
 * message passes the level filter, gets a marker (" | " for plain text, " || " for enciphered
 * text) and then reaches the output set by SetOutput. Messages arrive by direct calls, by
 * LogMessageNotification posts and from TraceScope. Level, encryption flag and output are state of
 * the whole process, so the fixture sets them before each test and puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

class CapturingOutput final : public LogOutput {
  public:
    void AddLoger() override {}
    void Write(LogLevels level, const std::string& prepared) override {
        // Lines() reads the same vector under this mutex, and a test below logs from several
        // threads at once.
        std::lock_guard guard(mutex);
        lines.emplace_back(level, prepared);
    }
    std::mutex mutex;
    std::vector<std::pair<LogLevels, std::string>> lines;
};

class LoggerTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        // Logger keeps the bare address of a fixture member, so TearDown has to take it away
        // before the fixture is destroyed.
        Logger::SetOutput(&output_);
        Logger::setLogLevel(LogLevels::Info);
        Logger::SetIsLogEncrypted(false);
        Logger::SharedInstance().AddLoger();
    }
    void TearDown() override {
        // Detaching comes first, so that whatever the base class logs while tearing down cannot
        // reach output_.
        Logger::SetOutput(nullptr);
        Logger::setLogLevel(LogLevels::Info);
        Logger::SetIsLogEncrypted(false);
        CorvaneTest::TearDown();
    }
    // Returns a copy, so a test can inspect the lines without holding the lock.
    std::vector<std::pair<LogLevels, std::string>> Lines() {
        std::lock_guard guard(output_.mutex);
        return output_.lines;
    }
    void WriteAllLevels() {
        Logger::Fatal("f");
        Logger::Error("e");
        Logger::Warn("w");
        Logger::Info("i");
        Logger::Debug("d");
        Logger::Trace("t");
    }
    // Joins the captured messages without their three-character " | " marker, so it suits plain
    // lines only. It also empties the capture, which lets each level in the filter test start
    // afresh: at Warn the six calls leave "few".
    std::string Written() {
        std::string letters;
        for (const auto& [level, text] : Lines())
            letters += text.substr(3);
        output_.lines.clear();
        return letters;
    }
    CapturingOutput output_;
};

TEST_F(LoggerTest, LevelFilterPassesTheCurrentLevelAndMoreSevere) {
    const std::pair<LogLevels, std::string> cases[] = {
        {LogLevels::Fatal, "f"},   {LogLevels::Error, "fe"},    {LogLevels::Warn, "few"},
        {LogLevels::Info, "fewi"}, {LogLevels::Debug, "fewid"}, {LogLevels::Trace, "fewidt"},
    };
    for (const auto& [level, expected] : cases) {
        Logger::setLogLevel(level);
        WriteAllLevels();
        EXPECT_EQ(Written(), expected) << "at level " << level.rawValue();
    }
}

TEST_F(LoggerTest, PlainLinesCarryTheSingleBarMarker) {
    Logger::Info("abc");
    // An empty message is still a line of its own, made of the marker alone.
    Logger::Info("");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, " | abc");
    EXPECT_EQ(lines[1].second, " | ");
    EXPECT_EQ(lines[0].first, LogLevels::Info);
}

TEST_F(LoggerTest, EncryptedLinesDecryptToTheMessage) {
    Logger::SetIsLogEncrypted(true);
    Logger::Warn("secret line");
    Logger::Debug("dropped before it costs a cipher");
    const auto lines = Lines();
    // The level is still Info from SetUp, so the Debug line is filtered and only the Warn line
    // remains.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& text = lines[0].second;
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test.
    ASSERT_EQ(text.rfind(" || ", 0), 0u) << text;
    const std::string cipher = text.substr(4);
    // The cipher text must stay on one line, or a single message would spread over several lines
    // of the log.
    EXPECT_EQ(cipher.find('\n'), std::string::npos);
    EXPECT_NE(cipher, "secret line");
    EXPECT_EQ(GlobalInfo::SharedInstance().DecryptString(cipher), "secret line");
}

TEST_F(LoggerTest, ASettingsFileKeptAsideIsAnErrorOfTheLogEncipheredOrNot) {
    // Naming it reads the settings for the cipher's phrase, from inside the settings' first reading.
    const std::string path = platform::store::UserDefaults::Standard().Path();
    // An output file stream does not create missing directories.
    fs::create_directories(fs::path(path).parent_path());
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered);
        Logger::SetIsLogEncrypted(enciphered);
        output_.lines.clear();
        // The property list breaks off inside a value, so it cannot be parsed. The temporary
        // stream is closed at the end of this statement, so the text is on disk before Reopen()
        // reads it.
        std::ofstream(path) << "<plist><dict><key>StringCipherPassPhrase</key><string>mi";
        testing::internal::CaptureStderr();
        platform::store::UserDefaults::Standard().Reopen();
        testing::internal::GetCapturedStderr();
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LogLevels::Error);
        // The marker is four characters long for enciphered lines and three for plain ones.
        const std::string text = enciphered
                                     ? GlobalInfo::SharedInstance().DecryptString(lines[0].second.substr(4))
                                     : lines[0].second.substr(3);
        EXPECT_NE(text.find("\"" + path + "\""), std::string::npos) << text;
    }
}

TEST_F(LoggerTest, NativeNotificationPassesTheSameFilter) {
    // The std::string parameters matter: the payload must hold real strings, since a level of
    // another type is dropped.
    auto post = [](std::string level, std::string message) {
        platform::NotificationCenter::Default().Post("LogMessageNotification",
                                                     {{"logLevel", level}, {"message", message}});
    };
    // "4" stands for Debug, as the last check of this test shows.
    post("4", "x");
    EXPECT_TRUE(Lines().empty()) << "Debug is filtered at Info";
    Logger::setLogLevel(LogLevels::Debug);
    post("4", "x");
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].second, " | x");
    EXPECT_EQ(Lines()[0].first, LogLevels::Debug);
}

TEST_F(LoggerTest, MalformedNativeNotificationsAreDroppedQuietly) {
    // Trace lets every level through, so an empty capture proves that the posts were refused and
    // not merely filtered.
    Logger::setLogLevel(LogLevels::Trace);
    auto& center = platform::NotificationCenter::Default();
    center.Post("LogMessageNotification");
    center.Post("LogMessageNotification", {{"message", std::string("no level")}});
    center.Post("LogMessageNotification", {{"logLevel", std::string("3")}});
    center.Post("LogMessageNotification", {{"logLevel", 3}, {"message", std::string("level not text")}});
    // The texts from here on are strings but no level: "6" and "-1" are out of range, "3x" has a
    // trailing character, one is empty, and the last has too many digits for 64 bits.
    center.Post("LogMessageNotification", {{"logLevel", std::string("6")}, {"message", std::string("m")}});
    center.Post("LogMessageNotification", {{"logLevel", std::string("-1")}, {"message", std::string("m")}});
    center.Post("LogMessageNotification", {{"logLevel", std::string("3x")}, {"message", std::string("m")}});
    center.Post("LogMessageNotification", {{"logLevel", std::string("")}, {"message", std::string("m")}});
    center.Post("LogMessageNotification",
                {{"logLevel", std::string("99999999999999999999999")}, {"message", std::string("m")}});
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LoggerTest, TraceScopeWritesEnteringAndExitingAtTrace) {
    // TraceScope logs once when constructed and once when destroyed; the inner braces end its life
    // before the lines are read.
    Logger::setLogLevel(LogLevels::Trace);
    { TraceScope trace("DFULoader", "DownloadDFU"); }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, " | DFULoader DownloadDFU(): Entering..");
    EXPECT_EQ(lines[1].second, " | DFULoader DownloadDFU(): Exiting.");
    EXPECT_EQ(lines[0].first, LogLevels::Trace);
}

TEST_F(LoggerTest, AnOutputTakenAwayIsNeverWrittenToAgain) {
    // An output that is given up (a log capture at the end of its test) while other threads log.
    struct Watched final : LogOutput {
        void AddLoger() override {}
        void Write(LogLevels, const std::string&) override {
            // The flag is looked at before and after the yield. The second look catches a Write
            // that was already running when SetOutput returned, so SetOutput must also wait for
            // writes in progress.
            if (!alive) ++lateWrites;
            std::this_thread::yield();
            if (!alive) ++lateWrites;
        }
        std::atomic<bool> alive{true};
        std::atomic<int> lateWrites{0};
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&] {
            while (!stop)
                Logger::Info("busy");
        });
    // Retired outputs stay allocated until the end, so that a late write is counted instead of
    // touching freed memory.
    std::vector<std::unique_ptr<Watched>> given;
    for (int round = 0; round < 500; ++round) {
        given.push_back(std::make_unique<Watched>());
        Logger::SetOutput(given.back().get());
        std::this_thread::yield();
        Logger::SetOutput(&output_);
        // Cleared only after SetOutput has returned, since from that moment the old output must
        // not be used.
        given.back()->alive = false;
    }
    stop = true;
    // Joining first makes the counters final before they are summed.
    for (auto& writer : writers)
        writer.join();
    int late = 0;
    for (const auto& output : given)
        late += output->lateWrites;
    EXPECT_EQ(late, 0);
}

}  // namespace
