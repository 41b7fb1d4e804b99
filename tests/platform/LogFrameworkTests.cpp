#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/log/LogFramework.h"
#include "platform/log/RollingFileSink.h"
#include "platform/store/Places.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::log::Flag;
using platform::log::Framework;

namespace {

// Holds the writer, as a file system that does not answer, until the test lets it go.
struct WriterHold {
    std::latch letGo{1};
    std::atomic<bool> holding{false};
    std::once_flag once;
    void LetGo() {
        std::call_once(once, [this] { letGo.count_down(); });
    }
};

// Names files "app-<n>.log" after a counter, so a test controls which minute a file belongs to. Given
// a hold, holds the writer at its first line until the test lets it go.
class CountingManager final : public platform::log::LogFileManager {
  public:
    explicit CountingManager(std::string folder, std::shared_ptr<WriterHold> hold = nullptr)
        : folder_(std::move(folder)), hold_(std::move(hold)) {}
    std::string LogsDirectory() const override {
        if (hold_) {
            hold_->holding = true;
            hold_->letGo.wait();
        }
        return folder_;
    }
    std::string NewLogFileName() const override { return "app.log"; }
    bool IsLogFile(const std::string& name) const override { return name.rfind("app", 0) == 0; }
    std::optional<platform::WallTime> StartOf(const std::string&) const override {
        return platform::WallNow();
    }

  private:
    std::string folder_;
    std::shared_ptr<WriterHold> hold_;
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
    auto hold = std::make_shared<WriterHold>();
    Framework::AddFileOutput(std::make_shared<CountingManager>(Folder(), hold), {});
    Framework::Log(Flag::Info, " | held", false);
    EXPECT_FALSE(Framework::Flush(std::chrono::milliseconds(20)));
    // The end removes the outputs and leaves the writer to itself.
    EXPECT_FALSE(Framework::End(std::chrono::milliseconds(20)));
    EXPECT_FALSE(Framework::HasOutput());
    hold->LetGo();
    EXPECT_TRUE(Framework::End()) << "the writer, free again, was not ended";
    EXPECT_NE(Read(Folder() + "/app.log").find(" | held\n"), std::string::npos)
        << "the line was not written once the writer could";
}

// 10 000 lines from four threads for a writer held at its first line: the queue fills, and the threads
// wait for a place in it.
class HeldWriterTest : public LogFrameworkTest {
  protected:
    static constexpr int kThreads = 4;
    static constexpr int kLinesEach = 2500;

    void SetUp() override {
        LogFrameworkTest::SetUp();
        Framework::AddFileOutput(std::make_shared<CountingManager>(Folder(), hold_), {});
        Framework::Log(Flag::Info, " | held", false);
        ASSERT_TRUE(testsupport::Eventually([&] { return hold_->holding.load(); }));
        for (int t = 0; t < kThreads; ++t) {
            producers_.emplace_back([this, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    Framework::Log(Flag::Info, " | line " + std::to_string(t) + "." + std::to_string(i),
                                   false);
                    ++returned_;
                }
                ++finished_;
            });
        }
    }
    void TearDown() override {
        hold_->LetGo();
        for (auto& producer : producers_)
            producer.join();
        Framework::End();
        LogFrameworkTest::TearDown();
    }

    // The queue is full and the threads wait for a place: on the program's clock, which stands still.
    bool ProducersWaitForAPlace() {
        const auto deadline = Clock().Now() + Framework::kLongestWait;
        return returned_ >= static_cast<int>(Framework::kLongestQueue) && Clock().HasWaiterUntil(deadline);
    }

    // What the file holds once the writer wrote everything: the producers' lines, and the count each
    // notice of dropped lines gives.
    struct Written {
        int lines = 0;
        std::vector<int> dropped;
        std::string last;
    };
    Written ReadWritten() {
        Written written;
        std::istringstream file(Read(Folder() + "/app.log"));
        const std::regex notice(R"(.* (\d+) lines dropped: the log's writer could not write)");
        for (std::string line; std::getline(file, line);) {
            std::smatch match;
            if (line.find(" | line ") != std::string::npos) ++written.lines;
            if (std::regex_match(line, match, notice)) written.dropped.push_back(std::stoi(match[1]));
            written.last = line;
        }
        return written;
    }

    std::shared_ptr<WriterHold> hold_ = std::make_shared<WriterHold>();
    std::vector<std::thread> producers_;
    std::atomic<int> returned_{0};
    std::atomic<int> finished_{0};
};

TEST_F(HeldWriterTest, TheEndReturnsWithinItsBoundWhileTheQueueIsFullAndLinesWaitForAPlace) {
    EXPECT_TRUE(testsupport::Eventually([&] { return ProducersWaitForAPlace(); }));
    std::atomic<bool> ended{false};
    bool wrote = true;
    std::thread end([&] {
        wrote = Framework::End(std::chrono::milliseconds(20));
        ended = true;
    });
    const bool endReturned = testsupport::Eventually([&] { return ended.load(); });
    hold_->LetGo();  // the end returned without it, or only so that the test ends
    end.join();
    EXPECT_TRUE(endReturned) << "the end waited for a place in the full queue of a held writer";
    EXPECT_FALSE(wrote) << "the lines were not written";
    EXPECT_FALSE(Framework::HasOutput());
    EXPECT_TRUE(testsupport::Eventually([&] { return finished_ == kThreads; }))
        << "a line that waited for a place outlived the end";

    EXPECT_TRUE(Framework::End()) << "the writer, free again, was not ended";
    const Written written = ReadWritten();
    EXPECT_EQ(written.lines, static_cast<int>(Framework::kLongestQueue)) << "the lines queued were written";
    // Said after them: the lines that waited for a place when the end came (one a thread at most); those
    // logged after the end are not the writer's.
    ASSERT_EQ(written.dropped.size(), 1u);
    EXPECT_GE(written.dropped[0], 1);
    EXPECT_LE(written.dropped[0], kThreads);
    EXPECT_NE(written.last.find(" lines dropped: "), std::string::npos);
}

TEST_F(HeldWriterTest, ALineWaitsForAPlaceNoLongerThanTheBoundThenLinesAreDroppedAndCounted) {
    ASSERT_TRUE(testsupport::Eventually([&] { return ProducersWaitForAPlace(); }));
    Clock().Advance(Framework::kLongestWait);
    EXPECT_TRUE(testsupport::Eventually([&] { return finished_ == kThreads; }))
        << "the lines waited for the writer beyond their bound";
    // The writer still held: a line now is dropped at once.
    Framework::Log(Flag::Info, " | line dropped at once", false);

    hold_->LetGo();
    // However long the writer takes for the queue on a loaded machine: the bound is not under test here.
    EXPECT_TRUE(Framework::Flush(testsupport::kPatience));
    Framework::Log(Flag::Info, " | back", false);
    EXPECT_TRUE(Framework::Flush(testsupport::kPatience));
    const Written written = ReadWritten();
    EXPECT_EQ(written.lines, static_cast<int>(Framework::kLongestQueue));
    EXPECT_EQ(written.dropped, std::vector<int>{kThreads * kLinesEach + 1 - written.lines})
        << "said once, after the last line written before them";
    EXPECT_NE(written.last.find(" | back"), std::string::npos) << "a writer free again writes what comes";
}

// Threads that log numbered lines in a loop while the log ends (and starts again): every line they log
// is written or counted as dropped.
class LateLinesTest : public LogFrameworkTest {
  protected:
    void TearDown() override {
        StopLogging();
        LogFrameworkTest::TearDown();
    }
    std::string RoundFolder(int round) const { return Folder() + "/round " + std::to_string(round); }

    // Starts `threads` threads logging; each waits for `start` (when given) before its first line.
    void StartLogging(int threads, std::latch* start = nullptr) {
        stop_ = false;
        for (int t = 0; t < threads; ++t)
            loggers_.emplace_back([this, start] {
                if (start) start->arrive_and_wait();
                while (!stop_.load()) {
                    Framework::Log(Flag::Info, " | late " + std::to_string(logged_.load()), false);
                    ++logged_;
                }
            });
    }
    // The lines logged since the test began, once the loggers have stopped.
    std::uint64_t StopLogging() {
        stop_ = true;
        for (auto& logger : loggers_)
            logger.join();
        loggers_.clear();
        return logged_.load();
    }
    // The loggers' lines in the files below the test's log folder.
    std::uint64_t LinesWritten() const {
        std::uint64_t lines = 0;
        if (!fs::exists(Folder())) return 0;  // no line came in time for any output
        for (const auto& entry : fs::recursive_directory_iterator(Folder())) {
            if (!entry.is_regular_file()) continue;
            std::istringstream file(Read(entry.path().string()));
            for (std::string line; std::getline(file, line);)
                if (line.find(" | late ") != std::string::npos) ++lines;
        }
        return lines;
    }

    const std::uint64_t droppedBefore_ = Framework::DroppedLines();

  private:
    std::vector<std::thread> loggers_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> logged_{0};
};

// The writer sticks at the first line it writes (a file system that stops answering as the end begins),
// which a thread logs just as the end begins: before the end's own message, or after it.
TEST_F(LateLinesTest, TheEndHoldsItsBoundWhenTheWriterSticksOnALineLoggedAsItBegins) {
    for (int round = 0; round < 20; ++round) {
        auto hold = std::make_shared<WriterHold>();
        Framework::AddFileOutput(std::make_shared<CountingManager>(RoundFolder(round), hold), {});
        std::latch start(2);
        StartLogging(1, &start);
        std::atomic<bool> ended{false};
        std::thread end([&] {
            start.arrive_and_wait();
            Framework::End(std::chrono::milliseconds(20));
            ended = true;
        });
        const bool endReturned = testsupport::Eventually([&] { return ended.load(); });
        hold->LetGo();  // the end returned without it, or only so that the test ends
        end.join();
        ASSERT_TRUE(endReturned) << "round " << round << ": the end waited for a writer stuck on a late line";
        EXPECT_FALSE(Framework::HasOutput());
        StopLogging();
        ASSERT_TRUE(Framework::End(testsupport::kPatience)) << "the writer, free again, was not ended";
    }
    EXPECT_EQ(LinesWritten() + Framework::DroppedLines() - droppedBefore_, StopLogging())
        << "a line was neither written nor counted as dropped";
}

// The writer is free: the end lets it go while four threads log, twenty times over.
TEST_F(LateLinesTest, LinesLoggedWhileTheEndLetsGoOfTheWriterAreDroppedAndCounted) {
    StartLogging(4);
    for (int round = 0; round < 20; ++round) {
        Framework::AddFileOutput(std::make_shared<CountingManager>(RoundFolder(round)), {});
        ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(RoundFolder(round) + "/app.log"); }));
        ASSERT_TRUE(Framework::End(testsupport::kPatience)) << "round " << round;
    }
    const std::uint64_t logged = StopLogging();
    EXPECT_GT(Framework::DroppedLines() - droppedBefore_, 0u) << "no line came after an end";
    EXPECT_EQ(LinesWritten() + Framework::DroppedLines() - droppedBefore_, logged)
        << "a line was neither written nor counted as dropped";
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
