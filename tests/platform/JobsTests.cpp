/*
 * Checks how a pool of background jobs stops and how the program's end wakes sleeping threads. The
 * jobs report through atomics, and a test waits for them to start before it stops the pool, so
 * that a stop really meets running jobs. The pool's threads run in real time, while program sleeps
 * run on the test's fake clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Jobs.h"
#include "tests/support/TestEnvironment.h"

using namespace std::chrono_literals;

namespace {

// The shutdown request is state of the whole process; left set, it would cut short the sleeps of
// later tests.
class JobsTest : public testsupport::CorvaneTest {
  protected:
    void TearDown() override {
        platform::ResetShutdownForTesting();
        testsupport::CorvaneTest::TearDown();
    }
};

// Real time, bounded: the pool's threads are real.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Asked once more, so that a condition met during the last sleep still counts.
    return done();
}

TEST_F(JobsTest, StopEndsTheJobsThatWatchTheirTokenAndStartsNoMore) {
    platform::Jobs jobs("test");
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(jobs.Run([&](std::stop_token stop) {
            ++started;
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            ++ended;
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return started == 3; }));
    EXPECT_TRUE(jobs.Stop(testsupport::kPatience));
    EXPECT_EQ(ended.load(), 3) << "Stop returned before its jobs had ended";
    std::atomic<bool> ran{false};
    const auto held = std::make_shared<int>(0);
    // A stopped pool refuses the job and destroys its copy of held, which brings the use count
    // back to 1.
    EXPECT_FALSE(jobs.Run([&ran, held] { ran = true; }));
    EXPECT_EQ(held.use_count(), 1) << "the job is kept to run later";
    EXPECT_FALSE(ran.load());
}

TEST_F(JobsTest, StopTellsWhenAJobOutlastsTheWait) {
    platform::Jobs jobs("test");
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    // This job takes no stop token, so only release can end it.
    jobs.Run([&] {
        started = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    EXPECT_FALSE(jobs.Stop(30ms));
    release = true;
    // A stop that timed out can be repeated; this one also sees the job end before the locals it
    // refers to are gone.
    EXPECT_TRUE(jobs.Stop(testsupport::kPatience));
}

TEST_F(JobsTest, AnOwnerReleasedByItsOwnJobDoesNotWaitForThatJob) {
    std::atomic<bool> gone{false};
    struct Owner {
        explicit Owner(std::atomic<bool>* flag) : mark{flag} {}
        // Set once the owner's jobs are gone (members go in reverse order).
        struct Mark {
            std::atomic<bool>* gone;
            ~Mark() { *gone = true; }
        } mark;
        platform::Jobs jobs{"owner"};
    };
    auto owner = std::make_shared<Owner>(&gone);
    // The job owns its owner, and so the pool that runs it.
    owner->jobs.Run([held = owner] {});
    owner.reset();  // the job's copy is the last one: the owner goes on the job's own thread
    EXPECT_TRUE(WaitUntil([&] { return gone.load(); })) << "the owner waited for the job it runs on";
}

TEST_F(JobsTest, TheProgramsEndCutsEverySleepShort) {
    // An hour on whichever clock is installed: only the end can wake it.
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        platform::SleepFor(std::chrono::hours(1));
        woke = true;
    });
    // Asleep, on the fake clock, which does not move.
    ASSERT_TRUE(WaitUntil([&] { return Clock().HasWaiterUntil(Clock().Now() + std::chrono::hours(1)); }));
    EXPECT_FALSE(woke.load());
    platform::RequestShutdown();
    // Returns only if the request woke the sleeper, as the fake clock has not moved.
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(platform::IsShuttingDown());
}

}  // namespace
