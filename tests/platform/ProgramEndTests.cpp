// The program's end (platform::EndProgram) and the dispatch layer's part of it. The pool ends for good,
// so each case runs in a child process of its own (a death test), and says there what went wrong.
#include <gtest/gtest.h>

#include <dlfcn.h>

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

TEST(EndBudgetTest, TheEnvironmentOnlyLengthensIt) {
    const char* before = std::getenv("CORVANE_END_BUDGET_MS");
    const std::optional<std::string> kept =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    const struct {
        const char* value;
        std::chrono::milliseconds budget;
    } cases[] = {
        {nullptr, 1500ms},
        {"60000", 60000ms},
        {"10", 1500ms},
        {"-60000", 1500ms},
        {"60000ms", 1500ms},
        {"", 1500ms},
        {"99999999999999999999", 1500ms},
        {"9999999999", std::chrono::hours(1)},
    };
    for (const auto& each : cases) {
        if (each.value == nullptr) {
            ::unsetenv("CORVANE_END_BUDGET_MS");
        } else {
            ::setenv("CORVANE_END_BUDGET_MS", each.value, 1);
        }
        EXPECT_EQ(platform::EndBudget(1500ms), each.budget) << (each.value ? each.value : "unset");
    }
    if (kept) {
        ::setenv("CORVANE_END_BUDGET_MS", kept->c_str(), 1);
    } else {
        ::unsetenv("CORVANE_END_BUDGET_MS");
    }
}

}  // namespace
