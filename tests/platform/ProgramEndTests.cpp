// The dispatch layer's part of the program's end. Its pool ends for good, so each case runs in a child
// process of its own (a death test that must exit with status 0), and says there what went wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/End.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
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

}  // namespace
