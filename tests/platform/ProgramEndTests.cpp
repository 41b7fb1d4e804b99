// The program's end (platform::EndProgram) and the dispatch layer's part of it. The pool ends for good,
// so each case runs in a child process of its own (a death test), and says there what went wrong.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/End.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/end/ProgramEnd.h"
#include "platform/log/LogFramework.h"
#include "tests/support/TestEnvironment.h"

using namespace std::chrono_literals;

namespace {

// What a child found wrong; it ends with status 0 only when nothing was.
class Findings {
  public:
    void Expect(bool holds, const char* what) {
        if (!holds) text_ += std::string(what) + "\n";
    }
    [[noreturn]] void Exit() const {
        std::fputs(text_.c_str(), stderr);
        std::exit(text_.empty() ? 0 : 1);
    }

  private:
    std::string text_;
};

std::chrono::steady_clock::time_point In(std::chrono::milliseconds wait) {
    return std::chrono::steady_clock::now() + wait;
}

class ProgramEndTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void EndWhileATaskWaitsForTheMainThread() {
    Findings findings;
    // A task that waits for the main thread, as a worker that asks a question does.
    std::atomic<bool> answered{false}, finished{false};
    std::latch started{1};
    platform::GlobalQueue().Async([&] {
        started.count_down();
        platform::MainQueue().Sync([&] { answered = platform::RunLoop::IsMainThread(); });
        finished = true;
    });
    started.wait();
    const bool ended =
        platform::EndDispatch(In(testsupport::kPatience), [] { platform::RunLoop::Main().RunPending(); });
    findings.Expect(ended, "the end did not finish");
    findings.Expect(answered, "the task's question was not answered on the main thread");
    findings.Expect(finished, "the end returned before the task under way had finished");
    findings.Expect(platform::detail::PoolThreadCount() == 0, "a thread of the pool outlives the end");
    findings.Expect(platform::HasDispatchEnded(), "the dispatch layer does not know it has ended");
    findings.Exit();
}

TEST_F(ProgramEndTest, TheEndLetsTheWorkUnderWayFinishAndServesTheMainThreadMeanwhile) {
    EXPECT_EXIT(EndWhileATaskWaitsForTheMainThread(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void HandWorkOverAfterTheEnd() {
    Findings findings;
    auto held = std::make_shared<int>(0);
    // Delayed work not due yet is dropped by the end itself.
    platform::GlobalQueue().AsyncAfter(std::chrono::hours(1), [held] { ++*held; });
    findings.Expect(platform::EndDispatch(In(testsupport::kPatience)), "the end did not finish");

    std::atomic<int> ran{0};
    platform::GlobalQueue().Async([held, &ran] { ++ran; });
    platform::SerialQueue serial("after-the-end");
    serial.Async([held, &ran] { ++ran; });
    serial.AsyncAfter(0ms, [held, &ran] { ++ran; });
    platform::Jobs jobs("after-the-end");
    jobs.Run([held, &ran] { ++ran; });
    findings.Expect(held.use_count() == 1, "dropped work still holds what it captured");
    findings.Expect(jobs.Stop(0ms), "a job dropped unrun still counts as running");
    // Nothing else runs a queue's tasks any more: Sync runs them on the caller.
    std::thread::id ranOn;
    serial.Sync([&] { ranOn = std::this_thread::get_id(); });
    platform::GlobalQueue().Sync([&] { ++ran; });
    findings.Expect(ranOn == std::this_thread::get_id(), "Sync after the end did not run on the caller");
    findings.Expect(ran == 1, "work handed over after the end ran, or Sync's did not");
    findings.Expect(*held == 0, "delayed work ran after the end");
    findings.Exit();
}

TEST_F(ProgramEndTest, WorkHandedOverAfterTheEndIsDroppedAndWhatItHeldLetGo) {
    EXPECT_EXIT(HandWorkOverAfterTheEnd(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void EndWhileATaskIsStuck() {
    Findings findings;
    std::latch stuck{1}, started{1};
    std::atomic<bool> finished{false};
    platform::GlobalQueue().Async([&] {
        started.count_down();
        stuck.wait();
        finished = true;
    });
    started.wait();
    findings.Expect(!platform::EndDispatch(In(50ms)), "the end claimed to finish while a task still ran");
    findings.Expect(!platform::HasDispatchEnded(), "the pool ended with a task still running");
    // Still at work: a task handed over now runs.
    std::atomic<bool> later{false};
    platform::GlobalQueue().Async([&] { later = true; });
    findings.Expect(testsupport::Eventually([&] { return later.load(); }), "the pool took no more work");
    stuck.count_down();
    findings.Expect(platform::EndDispatch(In(testsupport::kPatience)), "the second end did not finish");
    findings.Expect(finished, "the second end returned before the task had finished");
    findings.Exit();
}

TEST_F(ProgramEndTest, AnEndThatRunsOutOfTimeLeavesThePoolAtWorkAndCanBeTriedAgain) {
    EXPECT_EXIT(EndWhileATaskIsStuck(), ::testing::ExitedWithCode(0), "");
}

// What happened, in order, from any thread.
class Trail {
  public:
    void Add(const std::string& what) {
        std::lock_guard guard(mutex_);
        text_ += (text_.empty() ? "" : ", ") + what;
    }
    std::string Text() const {
        std::lock_guard guard(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// A task that waits for the main thread, as a worker that asks a question does; it is under way when
// this returns.
void AskTheMainThread(Trail& trail) {
    std::latch started{1};
    platform::GlobalQueue().Async([&] {
        started.count_down();
        platform::MainQueue().Sync(
            [&] { trail.Add(platform::RunLoop::IsMainThread() ? "answered" : "answered elsewhere"); });
    });
    started.wait();
}

[[noreturn]] void EndInOrder() {
    Findings findings;
    Trail trail;
    AskTheMainThread(trail);
    platform::EndSteps steps;
    steps.first.push_back({"first", [&](std::chrono::milliseconds) {
                               trail.Add("first");
                               return true;
                           }});
    steps.beforeQueues.emplace_back([&] { trail.Add("before the queues"); });
    steps.last.push_back({"last", [&](std::chrono::milliseconds) {
                              trail.Add(platform::HasDispatchEnded() ? "last"
                                                                     : "last before the queues ended");
                              return true;
                          }});
    const int status = platform::EndProgram(3, testsupport::kPatience, steps);
    findings.Expect(status == 3, "the end did not give back the status");
    findings.Expect(trail.Text() == "first, before the queues, answered, last",
                    ("the steps ran as " + trail.Text()).c_str());
    findings.Expect(platform::HasProgramEnded(), "the program does not know it has ended");
    findings.Expect(platform::detail::PoolThreadCount() == 0, "a thread of the pool outlives the end");
    findings.Expect(platform::EndProgram(4, testsupport::kPatience, steps) == 4 &&
                        trail.Text() == "first, before the queues, answered, last",
                    "a second end ran its steps again");
    findings.Exit();
}

TEST_F(ProgramEndTest, TheProgramsEndTakesItsStepsInOrderServingTheMainThread) {
    EXPECT_EXIT(EndInOrder(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void EndWhileWorkNeverStops() {
    // Exit's handlers must not run: they would meet the work still running.
    std::atexit([] { std::_Exit(9); });
    static std::latch never{1};
    platform::GlobalQueue().Async([] { never.wait(); });
    platform::EndSteps steps;
    steps.last.push_back({"last", [](std::chrono::milliseconds) -> bool { std::_Exit(8); }});
    steps.stillRunning = [](const std::string& running) {
        std::fprintf(stderr, "told: %s still runs\n", running.c_str());
    };
    platform::EndProgram(5, 50ms, steps);
    std::_Exit(6);
}

TEST_F(ProgramEndTest, WorkThatOutlivesTheBudgetEndsTheProcessWithItsStatusAndNoDestructors) {
    EXPECT_EXIT(EndWhileWorkNeverStops(), ::testing::ExitedWithCode(5),
                "told: the queues still runs(.|\n)*work still ran at the end of the wait \\(the queues\\): "
                "the process ends without exit's destructors");
}

// exit() as a library's call finds it: through the dynamic linker, not bound when this program was linked.
[[noreturn]] void LibrarysExit(int status) {
    void* symbol = ::dlsym(RTLD_DEFAULT, "exit");
    void (*found)(int) = nullptr;
    std::memcpy(&found, &symbol, sizeof found);
    found(status);
    std::abort();
}

// Where a library calls exit(7): on the main thread; on a thread of its own, or one of the pool's (which
// the end waits for), while the main thread serves its run loop; on a thread of its own while the main
// thread never comes back to its loop.
enum class ExitOn { MainThread, ThreadOfItsOwn, PoolThread, ThreadWhileTheMainThreadIsBusy };

[[noreturn]] void ALibraryCallsExit(ExitOn where) {
    // Registered before the guard, as OpenSSL's clean-up is, and after it, as a static a library makes
    // on first use is: neither may run while the program still runs.
    std::atexit([] {
        std::fputs("an exit handler made before the guard ran\n", stderr);
        std::_Exit(9);
    });
    Trail trail;
    AskTheMainThread(trail);
    // Cut short where the end waits for the thread held in exit.
    const auto budget = where == ExitOn::PoolThread ? 200ms : testsupport::kPatience;
    const auto wait = where == ExitOn::ThreadWhileTheMainThreadIsBusy ? 100ms : testsupport::kPatience;
    const platform::EndOnExit guard(
        [&trail, budget](int status) {
            platform::EndSteps steps;
            steps.last.push_back({"last", [&trail](std::chrono::milliseconds) {
                                      std::fprintf(stderr, "ended %s after: %s\n",
                                                   platform::RunLoop::IsMainThread() ? "on the main thread"
                                                                                     : "elsewhere",
                                                   trail.Text().c_str());
                                      return true;
                                  }});
            steps.stillRunning = [](const std::string& running) {
                std::fprintf(stderr, "told: %s still runs\n", running.c_str());
            };
            return platform::EndProgram(status, budget, steps);
        },
        wait);
    std::atexit([] {
        std::fputs("an exit handler made after the guard ran\n", stderr);
        std::_Exit(9);
    });
    switch (where) {
        case ExitOn::MainThread:
            LibrarysExit(7);
        case ExitOn::ThreadOfItsOwn:
        case ExitOn::ThreadWhileTheMainThreadIsBusy:
            std::thread([] { LibrarysExit(7); }).detach();
            break;
        case ExitOn::PoolThread:
            platform::GlobalQueue().Async([] { LibrarysExit(7); });
            break;
    }
    if (where == ExitOn::ThreadWhileTheMainThreadIsBusy) {
        // Waits for nothing that comes; the held thread ends the process meanwhile.
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, testsupport::kPatience, [] { return false; });
    } else {
        platform::RunLoop::Main().RunUntil([] { return false; }, testsupport::kPatience);
    }
    std::fputs("the process outlived the end\n", stderr);
    std::_Exit(10);
}

TEST_F(ProgramEndTest, ALibrarysExitOnAnyThreadEndsTheProgramOnTheMainThreadBeforeAnyExitHandler) {
    EXPECT_EXIT(ALibraryCallsExit(ExitOn::MainThread), ::testing::ExitedWithCode(7),
                "before the program's end: it ends as when told to quit\n(.|\n)*"
                "ended on the main thread after: answered\n");
    EXPECT_EXIT(ALibraryCallsExit(ExitOn::ThreadOfItsOwn), ::testing::ExitedWithCode(7),
                "exit\\(7\\) was called on another thread before the program's end(.|\n)*"
                "ended on the main thread after: answered\n");
    // The end cannot wait for the thread held in exit: it is cut, with exit's status.
    EXPECT_EXIT(ALibraryCallsExit(ExitOn::PoolThread), ::testing::ExitedWithCode(7),
                "told: the queues still runs(.|\n)*work still ran at the end of the wait \\(the queues\\)");
    EXPECT_EXIT(ALibraryCallsExit(ExitOn::ThreadWhileTheMainThreadIsBusy), ::testing::ExitedWithCode(7),
                "the main thread did not take the end exit\\(7\\) asked for: the process ends without "
                "exit's destructors");
}

// A library's exit on another thread once the program has ended, while the main thread's teardown
// waits for that very thread: the held thread does not wait for good.
[[noreturn]] void ExitAfterTheEndThatTheTeardownWaitsFor() {
    const platform::EndOnExit guard([](int status) { return status; }, 100ms);
    platform::EndProgram(0, testsupport::kPatience);
    std::thread([] { LibrarysExit(7); }).join();
    std::fputs("the held thread came back\n", stderr);
    std::_Exit(10);
}

TEST_F(ProgramEndTest, AThreadHeldInExitAfterTheEndEndsTheProcessWhenTheTeardownWaitsForIt) {
    EXPECT_EXIT(ExitAfterTheEndThatTheTeardownWaitsFor(), ::testing::ExitedWithCode(7),
                "the process did not end after the end exit\\(7\\) asked for");
}

// Names the log's files "end.log".
class OneFileManager final : public platform::log::LogFileManager {
  public:
    explicit OneFileManager(std::string folder) : folder_(std::move(folder)) {}
    std::string LogsDirectory() const override { return folder_; }
    std::string NewLogFileName() const override { return "end.log"; }
    bool IsLogFile(const std::string& name) const override { return name == "end.log"; }
    std::optional<platform::WallTime> StartOf(const std::string&) const override {
        return platform::WallNow();
    }

  private:
    std::string folder_;
};

// Where a child made by fork() calls exit(7) as a library's code does: forked on the main thread, on a
// thread of its own, on one of the pool's, or on the main thread after a failed exec.
enum class ForkOn { MainThread, ThreadOfItsOwn, PoolThread, MainThreadAfterAFailedExec };

pid_t parentPid = 0;

// The child: words left in its standard output's buffer, a line for the log, then exit(7).
[[noreturn]] void ChildExits(int words, bool exec) {
    ::dup2(words, STDOUT_FILENO);
    std::fputs("the child's words", stdout);
    platform::log::Framework::Log(platform::log::Flag::Info, "the child's line", false);
    if (exec) ::execl("/nonexistent/corvane-helper", "corvane-helper", static_cast<char*>(nullptr));
    LibrarysExit(7);
}

Findings ForkAChildThatExits(ForkOn where) {
    Findings findings;
    testsupport::TemporaryFolder folder;
    parentPid = ::getpid();
    // The parent's handlers are not the child's to run.
    std::atexit([] {
        if (::getpid() != parentPid) std::_Exit(9);
    });
    std::atomic<int> ends{0};
    auto guard = std::make_unique<platform::EndOnExit>(
        [&ends](int status) {
            ++ends;
            return platform::EndProgram(status, testsupport::kPatience);
        },
        testsupport::kPatience);
    platform::log::Framework::AddFileOutput(std::make_shared<OneFileManager>(folder.Path()), {});
    platform::log::Framework::Log(platform::log::Flag::Info, "before the fork", true);
    // The pool at work, as the program's queues are.
    std::latch working{1};
    platform::GlobalQueue().Async([&working] { working.count_down(); });
    working.wait();

    int words[2];
    findings.Expect(::pipe2(words, O_CLOEXEC) == 0, "no pipe");
    std::fflush(stdout);
    const auto fork = [&words, where] {
        const pid_t pid = ::fork();
        if (pid == 0) ChildExits(words[1], where == ForkOn::MainThreadAfterAFailedExec);
        return pid;
    };
    pid_t child = -1;
    switch (where) {
        case ForkOn::MainThread:
        case ForkOn::MainThreadAfterAFailedExec:
            child = fork();
            break;
        case ForkOn::ThreadOfItsOwn:
            std::thread([&] { child = fork(); }).join();
            break;
        case ForkOn::PoolThread: {
            std::latch forked{1};
            platform::GlobalQueue().Async([&] {
                child = fork();
                forked.count_down();
            });
            forked.wait();
            break;
        }
    }
    ::close(words[1]);
    findings.Expect(child > 0, "no child");
    int status = 0;
    const bool ended = testsupport::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    findings.Expect(ended, "the child did not end");
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    findings.Expect(WIFEXITED(status) && WEXITSTATUS(status) == 7,
                    ("the child ended with " + std::to_string(status) + ", not exit(7)'s status").c_str());
    std::string said(64, '\0');
    said.resize(std::max<ssize_t>(0, ::read(words[0], said.data(), said.size())));
    ::close(words[0]);
    findings.Expect(said == "the child's words", ("the child's standard output said: " + said).c_str());

    // The parent goes on as it was: its queues, its log, its end.
    std::atomic<bool> ran{false};
    platform::GlobalQueue().Async([&ran] { ran = true; });
    findings.Expect(testsupport::Eventually([&] { return ran.load(); }), "the pool took no more work");
    platform::log::Framework::Log(platform::log::Flag::Info, "after the child", true);
    const std::string log = testsupport::ReadText(folder.Path() + "/end.log");
    findings.Expect(log.find("before the fork") != std::string::npos &&
                        log.find("before the fork") == log.rfind("before the fork") &&
                        log.find("after the child") != std::string::npos &&
                        log.find("the child's line") == std::string::npos,
                    ("the log holds: " + log).c_str());
    findings.Expect(ends == 0, "the parent's end ran");
    findings.Expect(
        platform::EndProgram(0, testsupport::kPatience) == 0 && !platform::detail::PoolThreadCount(),
        "the parent's end did not end its pool");
    guard.reset();
    return findings;
}

TEST_F(ProgramEndTest, AForkedChildsExitEndsItAtOnceWithItsStatusAndLeavesTheProgramAsItWas) {
    for (const ForkOn where :
         {ForkOn::MainThread, ForkOn::ThreadOfItsOwn, ForkOn::PoolThread, ForkOn::MainThreadAfterAFailedExec})
        EXPECT_EXIT(ForkAChildThatExits(where).Exit(), ::testing::ExitedWithCode(0), "")
            << "forked where " << static_cast<int>(where);
}

// Whether the thread `thread` of this process sleeps (waits for something).
bool Asleep(pid_t thread) {
    const std::string stat = testsupport::ReadText("/proc/self/task/" + std::to_string(thread) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A library's exit(7) on another thread is handed to the main thread; while its end runs, another thread
// calls exit(8), and the end itself (its first step) too when `fromTheEnd`.
[[noreturn]] void ALaterExitWhileTheEndRuns(bool fromTheEnd) {
    const platform::EndOnExit guard(
        [fromTheEnd](int status) {
            platform::EndSteps steps;
            steps.first.push_back({"a later exit", [fromTheEnd](std::chrono::milliseconds) {
                                       static std::atomic<pid_t> later{0};
                                       std::thread([] {
                                           later = static_cast<pid_t>(::gettid());
                                           LibrarysExit(8);
                                       }).detach();
                                       // Once it waits in exit.
                                       testsupport::Eventually([] { return later != 0 && Asleep(later); });
                                       if (fromTheEnd) LibrarysExit(8);
                                       return true;
                                   }});
            steps.last.push_back({"last", [](std::chrono::milliseconds) {
                                      std::fputs("the end went on to its last step\n", stderr);
                                      return true;
                                  }});
            return platform::EndProgram(status, testsupport::kPatience, steps);
        },
        testsupport::kPatience);
    std::thread([] { LibrarysExit(7); }).detach();
    platform::RunLoop::Main().RunUntil([] { return false; }, testsupport::kPatience);
    std::fputs("the process outlived the end\n", stderr);
    std::_Exit(10);
}

// The first exit on the main thread, whose end outlasts what a held thread waits for: the later caller,
// held, cuts the end, with the end's status.
[[noreturn]] void ALaterExitOutwaitedByTheEnd() {
    const platform::EndOnExit guard(
        [](int status) {
            platform::EndSteps steps;
            steps.first.push_back(
                {"work that outlasts the held thread's wait", [](std::chrono::milliseconds) {
                     std::thread([] { LibrarysExit(8); }).detach();
                     testsupport::Eventually([] { return false; }, testsupport::kPatience);
                     return true;
                 }});
            return platform::EndProgram(status, 2 * testsupport::kPatience, steps);
        },
        200ms);
    platform::RunLoop::Main().Post([] { LibrarysExit(7); });
    platform::RunLoop::Main().RunUntil([] { return false; }, 2 * testsupport::kPatience);
    std::fputs("the process outlived the end\n", stderr);
    std::_Exit(10);
}

TEST_F(ProgramEndTest, ALaterExitWhileTheEndRunsLeavesItToFinishWithTheFirstExitsStatus) {
    EXPECT_EXIT(ALaterExitWhileTheEndRuns(false), ::testing::ExitedWithCode(7),
                "the end went on to its last step\n");
    // The end cannot wait for itself: cut, with its own status.
    EXPECT_EXIT(
        ALaterExitWhileTheEndRuns(true), ::testing::ExitedWithCode(7),
        "exit\\(8\\) was called while the program ended: the process ends without exit's destructors");
    EXPECT_EXIT(ALaterExitOutwaitedByTheEnd(), ::testing::ExitedWithCode(7), "did not finish");
}

TEST(EndBudgetTest, TheEnvironmentOnlyLengthensIt) {
    const struct {
        std::optional<std::string> value;
        std::chrono::milliseconds budget;
    } cases[] = {
        {std::nullopt, 1500ms},
        {"60000", 60000ms},
        {"10", 1500ms},
        {"-60000", 1500ms},
        {"60000ms", 1500ms},
        {"", 1500ms},
        {"99999999999999999999", 1500ms},
        {"9999999999", std::chrono::hours(1)},
    };
    for (const auto& each : cases) {
        const testsupport::EnvironmentStandIn budget("CORVANE_END_BUDGET_MS", each.value);
        EXPECT_EQ(platform::EndBudget(1500ms), each.budget) << each.value.value_or("unset");
    }
}

}  // namespace
