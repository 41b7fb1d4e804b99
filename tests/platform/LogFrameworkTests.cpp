#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>

#include "platform/log/LogFramework.h"
#include "platform/log/RollingFileSink.h"
#include "platform/store/Places.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::log::Flag;
using platform::log::Framework;

namespace {

// Names files "app-<n>.log" after a counter, so a test controls which minute a file belongs to. Given
// `letGo`, holds the writer at its first line until the test lets it go, as a file system that does not
// answer.
class CountingManager final : public platform::log::LogFileManager {
  public:
    explicit CountingManager(std::string folder, std::shared_ptr<std::latch> letGo = nullptr)
        : folder_(std::move(folder)), letGo_(std::move(letGo)) {}
    std::string LogsDirectory() const override {
        if (letGo_) letGo_->wait();
        return folder_;
    }
    std::string NewLogFileName() const override { return "app.log"; }
    bool IsLogFile(const std::string& name) const override { return name.rfind("app", 0) == 0; }
    std::optional<platform::WallTime> StartOf(const std::string&) const override {
        return platform::WallNow();
    }

  private:
    std::string folder_;
    std::shared_ptr<std::latch> letGo_;
};

// Names files "log <seconds>.log" after the wall clock at their start, as the application's names tell
// the minute they were started.
class ClockNamedManager final : public platform::log::LogFileManager {
  public:
    explicit ClockNamedManager(std::string folder) : folder_(std::move(folder)) {}
    static std::string Name(platform::WallTime start) {
        return "log " +
               std::to_string(std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count()) +
               ".log";
    }
    std::string LogsDirectory() const override { return folder_; }
    std::string NewLogFileName() const override { return Name(platform::WallNow()); }
    bool IsLogFile(const std::string& name) const override { return name.rfind("log ", 0) == 0; }
    std::optional<platform::WallTime> StartOf(const std::string& name) const override {
        std::int64_t seconds = 0;
        const auto [end, error] = std::from_chars(name.data() + 4, name.data() + name.size(), seconds);
        if (error != std::errc() || std::string_view(end) != ".log") return std::nullopt;
        return platform::WallTime(std::chrono::seconds(seconds));
    }

  private:
    std::string folder_;
};

class LogFrameworkTest : public testsupport::CorvaneTest {
  protected:
    void TearDown() override {
        Framework::RemoveAllOutputs();
        CorvaneTest::TearDown();
    }
    std::string Folder() const { return Root() + "/data/log"; }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(Folder()))
            names.insert(entry.path().filename().string());
        return names;
    }
    static std::string Read(const std::string& path) { return platform::store::ReadFile(path).value_or(""); }
};

TEST_F(LogFrameworkTest, LinesCarryTheLocalTimeTwoBlanksAndTheText) {
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder()), {});
    Framework::Log(Flag::Info, " | hello", false);
    Framework::Log(Flag::Error, " | already ends\n", true);
    const std::string content = Read(Framework::CurrentLogFilePath());
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}   \| hello\n)"
                          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}   \| already ends\n)");
    EXPECT_TRUE(std::regex_match(content, line)) << content;
}

TEST_F(LogFrameworkTest, LinesBeforeAnyOutputAreDropped) {
    Framework::Log(Flag::Error, "lost", true);
    EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(LogFrameworkTest, FullFileRollsOverAndOnlyOwnFilesAreRemoved) {
    fs::create_directories(Folder());
    std::ofstream(Folder() + "/notes.txt") << "not a log file";
    platform::log::RollingSettings settings;
    settings.maximumFileSize = 100;
    settings.maximumNumberOfLogFiles = 3;
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder()), settings);
    const std::string text(60, 'x');  // with its time, one line per file
    for (int i = 0; i < 5; ++i)
        Framework::Log(Flag::Info, text, false);
    Framework::Log(Flag::Info, std::string(60, 'y'), false);
    Framework::Flush();
    const auto files = Files();
    EXPECT_EQ(files.count("notes.txt"), 1u);
    EXPECT_EQ(files.size(), 4u) << "three log files are kept";
    // Names repeat within a minute; the framework numbers them instead of overwriting.
    for (const auto& name : files) {
        if (name == "notes.txt") continue;
        EXPECT_EQ(Read(Folder() + "/" + name).size(), 86u) << name;
    }
    EXPECT_NE(Read(Framework::CurrentLogFilePath()).find(std::string(60, 'y')), std::string::npos);
}

TEST_F(LogFrameworkTest, FileOlderThanTheRollingPeriodIsReplaced) {
    platform::log::RollingSettings settings;
    settings.rollingFrequency = std::chrono::hours(24);
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder()), settings);
    Framework::Log(Flag::Info, "day one", true);
    const std::string first = Framework::CurrentLogFilePath();
    Clock().Advance(std::chrono::hours(24));
    Framework::Log(Flag::Info, "day two", true);
    EXPECT_NE(Framework::CurrentLogFilePath(), first);
    EXPECT_EQ(Files().size(), 2u);
}

TEST_F(LogFrameworkTest, TheRollKeepsTheLastWrittenFilesWhateverTheClockInTheirNamesSays) {
    // Three files written while the clock ran a day ahead, then two after it was set right: the names
    // of the first say tomorrow, their lines are the oldest. All are too full to be carried on.
    fs::create_directories(Folder());
    const auto written = fs::file_time_type::clock::now();
    const auto make = [&](platform::WallTime start, fs::file_time_type at) {
        const std::string name = ClockNamedManager::Name(start);
        std::ofstream(Folder() + "/" + name) << std::string(200, 'x');
        fs::last_write_time(Folder() + "/" + name, at);
        return name;
    };
    const platform::WallTime now = platform::WallNow();
    for (int i = 0; i < 3; ++i)
        make(now + std::chrono::hours(24) + std::chrono::minutes(i),
             written - std::chrono::hours(2) + std::chrono::minutes(i));
    const std::string before = make(now - std::chrono::minutes(20), written - std::chrono::minutes(20));
    const std::string last = make(now - std::chrono::minutes(10), written - std::chrono::minutes(10));

    platform::log::RollingSettings settings;
    settings.maximumFileSize = 100;
    settings.maximumNumberOfLogFiles = 3;
    Framework::AddFileOutput(std::make_shared<ClockNamedManager>(Folder()), settings);
    Framework::Log(Flag::Info, " | now", true);
    const std::string current = fs::path(Framework::CurrentLogFilePath()).filename();
    EXPECT_EQ(current, ClockNamedManager::Name(now));
    EXPECT_EQ(Files(), (std::set<std::string>{before, last, current}));
}

TEST_F(LogFrameworkTest, ALineReachesTheFileWithoutAFlush) {
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder()), {});
    Framework::Log(Flag::Info, " | before", true);
    const std::string path = Framework::CurrentLogFilePath();
    Framework::Log(Flag::Info, " | follow me", false);
    // What tail -f shows: the file itself, read while the output keeps running.
    EXPECT_TRUE(testsupport::Eventually([&] { return Read(path).find("follow me") != std::string::npos; }));
}

TEST_F(LogFrameworkTest, ALineWaitsNoLongerThanASecondWhileTheWriterIsBusy) {
    bool writerIdle = false;
    platform::log::RollingFileSink sink(std::make_shared<CountingManager>(Folder()), {},
                                        [&] { return writerIdle; });
    const auto write = [&](const char* text) {
        sink.log(spdlog::details::log_msg(spdlog::source_loc{}, "test", spdlog::level::info, text));
    };
    write("first");
    const std::string path = sink.CurrentPath();
    Clock().Advance(std::chrono::milliseconds(999));
    write("second");
    EXPECT_EQ(Read(path), "") << "more lines queued: the burst is written at once, later";
    Clock().Advance(std::chrono::milliseconds(1));
    write("third");
    EXPECT_NE(Read(path).find("third"), std::string::npos) << "a second after the last flush";
    write("fourth");
    writerIdle = true;
    write("fifth");
    EXPECT_NE(Read(path).find("fifth"), std::string::npos) << "nothing more queued";
}

TEST_F(LogFrameworkTest, AWaitForAWriterThatDoesNotAnswerEndsWithinItsBound) {
    auto letGo = std::make_shared<std::latch>(1);
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder(), letGo), {});
    Framework::Log(Flag::Info, " | held", false);
    EXPECT_FALSE(Framework::Flush(std::chrono::milliseconds(20)));
    // The end removes the outputs and leaves the writer to itself.
    EXPECT_FALSE(Framework::End(std::chrono::milliseconds(20)));
    EXPECT_FALSE(Framework::HasOutput());
    letGo->count_down();
    EXPECT_TRUE(Framework::End()) << "the writer, free again, was not ended";
    EXPECT_NE(Read(Folder() + "/app.log").find(" | held\n"), std::string::npos)
        << "the line was not written once the writer could";
}

TEST_F(LogFrameworkTest, AForkedChildsLinesAreDroppedAndNothingOfItWaitsForTheWriter) {
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder()), {});
    Framework::Log(Flag::Info, " | the parent's first", true);
    const std::string path = Framework::CurrentLogFilePath();
    const pid_t child = ::fork();
    if (child == 0) {
        // What code run in a child may do before it execs or ends: the writer is the parent's.
        Framework::Log(Flag::Error, " | the child's", true);
        const bool flushed = Framework::Flush();
        Framework::RemoveAllOutputs();
        ::_exit(flushed && Framework::End() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = testsupport::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child waited for a writer it does not have";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Framework::Log(Flag::Info, " | the parent's second", true);
    const std::string content = Read(path);
    EXPECT_EQ(content.find("the child's"), std::string::npos) << content;
    EXPECT_NE(content.find("the parent's second"), std::string::npos) << content;
}

TEST_F(LogFrameworkTest, LogFilesAreTheUsersAlone) {
    fs::create_directories(Folder());
    const mode_t previous = ::umask(022);
    // A file an older version left readable to all is carried on, and closed to others.
    std::ofstream(Folder() + "/app-old.log") << "";
    ::chmod((Folder() + "/app-old.log").c_str(), 0644);
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder()), {});
    Framework::Log(Flag::Info, " | carried on", true);
    const std::string carried = Framework::CurrentLogFilePath();
    Framework::RemoveAllOutputs();
    EXPECT_EQ(carried, Folder() + "/app-old.log");
    EXPECT_EQ(fs::status(carried).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(carried);
    // A link in the place of the next file is not followed.
    std::ofstream(Root() + "/victim") << "keep";
    fs::create_symlink(Root() + "/victim", Folder() + "/app.log");
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder()), {});
    Framework::Log(Flag::Info, " | new file", true);
    const std::string created = Framework::CurrentLogFilePath();
    ::umask(previous);

    EXPECT_NE(created, Folder() + "/app.log");
    EXPECT_NE(Read(created).find("new file"), std::string::npos);
    EXPECT_EQ(Read(Root() + "/victim"), "keep");
    EXPECT_EQ(fs::status(created).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
