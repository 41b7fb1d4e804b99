/*
 * Checks queues, run loops, timers and groups against a clock that the tests move by hand, so a 20
 * s wait costs no such real time. Work on the main loop runs when the test thread serves it,
 * through RunPending or RunMainUntil; work on other queues and threads runs by itself and is
 * awaited with Eventually. Where another thread takes its deadline from the clock, the test first
 * waits for HasWaiterUntil to report that deadline, then advances: a clock moved too early would
 * push the deadline back and leave the thread waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "tests/support/TestEnvironment.h"

using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

class DispatchTest : public testsupport::CorvaneTest {};

TEST_F(DispatchTest, MainQueueRunsInPostOrderAndNeverInline) {
    std::vector<int> order;
    platform::MainQueue().Async([&] {
        order.push_back(1);
        // Posted while block 1 runs, when 2 and 3 are already queued, so it comes last.
        platform::MainQueue().Async([&] { order.push_back(4); });
    });
    platform::MainQueue().Async([&] { order.push_back(2); });
    platform::MainQueue().Async([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty()) << "a block ran on the posting stack";
    ASSERT_TRUE(RunMainUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DispatchTest, LoopServedAgainFromInsideATaskKeepsTheQueueOrder) {
    // The first block serves the loop from inside, as a modal window does; the blocks queued behind
    // it run there in order, and a block queued meanwhile comes after them.
    std::vector<int> order;
    platform::MainQueue().Async([&] {
        order.push_back(1);
        platform::MainQueue().Async([&] { order.push_back(4); });
        // Two passes, so that 4 has run before 5 is recorded even if one pass leaves out blocks
        // posted since the outer pass began.
        platform::RunLoop::Main().RunPending();
        platform::RunLoop::Main().RunPending();
        order.push_back(5);
    });
    platform::MainQueue().Async([&] { order.push_back(2); });
    platform::MainQueue().Async([&] { order.push_back(3); });
    // The outer pass must not run again what the inner ones took: a repeated block would make the
    // list longer than five.
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(DispatchTest, MainQueueTakesWorkFromOtherThreadsInOrder) {
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            platform::MainQueue().Async([&order, i] { order.push_back(i); });
    });
    // All 100 blocks are queued before the loop is served, and they run on this thread, so the
    // vector needs no lock.
    poster.join();
    ASSERT_TRUE(RunMainUntil([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_F(DispatchTest, OneShotTimerFiresOnceAndRepeatingTimerKeepsItsRhythm) {
    int once = 0;
    int repeating = 0;
    platform::Timer oneShot(platform::RunLoop::Main(), 2s, false, [&] { ++once; });
    platform::Timer periodic(platform::RunLoop::Main(), 1s, true, [&] { ++repeating; });
    oneShot.Start();
    periodic.Start();

    Clock().Advance(999ms);
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(once, 0);
    EXPECT_EQ(repeating, 0);

    // The clock reads 1.999 s after the first step and 5.999 s after the fifth. Each step passes
    // one whole second, hence five periodic fires, and the one-shot due at 2 s fires in the second
    // step.
    for (int second = 1; second <= 5; ++second) {
        Clock().Advance(1s);
        platform::RunLoop::Main().RunPending();
    }
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(oneShot.IsActive());
    EXPECT_EQ(repeating, 5);
    EXPECT_TRUE(periodic.IsActive());

    // Falling behind by several intervals gives one late fire, not a burst.
    Clock().Advance(10s);
    // From 5.999 s to 15.999 s ten due times go by, yet the count rises from 5 to 6.
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(repeating, 6);
}

TEST_F(DispatchTest, StoppedTimerNeverFiresAndRestartCountsFromNow) {
    int fired = 0;
    platform::Timer timer(platform::RunLoop::Main(), 2s, false, [&] { ++fired; });
    timer.Start();
    Clock().Advance(1500ms);
    timer.Start();  // starts over: fires 2 s from here
    Clock().Advance(1s);
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(fired, 0);
    // The restart at 1.5 s moved the due time from 2 s to 3.5 s: nothing fires at 2.5 s, and this
    // step reaches 3.5 s exactly.
    Clock().Advance(1s);
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(fired, 1);

    // A one-shot timer that has fired can be armed again; stopped before its time, it stays silent
    // though the clock goes well past it.
    timer.Start();
    timer.Stop();
    Clock().Advance(5s);
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(fired, 1);
}

TEST_F(DispatchTest, TimerStartedAtADeadlineFiresThenHoweverLateItWasStarted) {
    int fired = 0;
    platform::Timer timer(platform::RunLoop::Main(), 2s, false, [&] { ++fired; });
    const auto deadline = platform::Now() + 2s;
    Clock().Advance(500ms);  // the clock moved on before the timer was armed
    timer.StartAt(deadline);
    // The clock is now exactly at the deadline. A timer counting its 2 s interval from the arming
    // would be due only 500 ms later, and the count would still be 0.
    Clock().Advance(1500ms);
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(fired, 1);
}

TEST_F(DispatchTest, TimerOnQueueRunsOnThatQueueWhenTheClockReachesIt) {
    platform::SerialQueue queue("timer-queue");
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{false};
    platform::Timer timer(queue, 20s, false, [&] {
        // Stored before the count goes up, so a test thread that sees the count at 1 also sees
        // this result.
        onQueue = queue.IsCurrent();
        ++fired;
    });
    const auto started = Clock().Now();
    timer.Start();
    // The timer waits on the clock for its time, which has not come.
    ASSERT_TRUE(Eventually([&] { return Clock().HasWaiterUntil(started + 20s); }));
    EXPECT_EQ(fired, 0);
    Clock().Advance(20s);
    ASSERT_TRUE(Eventually([&] { return fired == 1; }));
    EXPECT_TRUE(onQueue);
}

TEST_F(DispatchTest, GroupWaitTimesOutOnTheClockAndSucceedsWhenAllLeave) {
    platform::Group group;
    std::atomic<bool> release{false};
    group.Async(platform::GlobalQueue(platform::QoS::Background), [&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
    });

    // -1 while the wait lasts, 0 when it timed out, 1 when the group emptied.
    std::atomic<int> result{-1};
    const auto started = Clock().Now();
    std::thread waiter([&] { result = group.Wait(20s) ? 1 : 0; });
    // The clock moves once the waiter has taken its deadline, however late its thread starts.
    EXPECT_TRUE(Eventually([&] { return Clock().HasWaiterUntil(started + 20s); }));
    EXPECT_EQ(result, -1) << "the wait ended before the clock moved";
    Clock().Advance(20s);
    ASSERT_TRUE(Eventually([&] { return result != -1; }));
    EXPECT_EQ(result, 0);
    waiter.join();

    release = true;
    // The clock stands still from here, so this wait can end only through the block leaving the
    // group. That also means the block has finished with the local flag it reads.
    std::thread second([&] { result = group.Wait(20s) ? 1 : 0; });
    second.join();
    EXPECT_EQ(result, 1);
}

TEST_F(DispatchTest, GroupNotifyRunsAfterTheLastTaskLeaves) {
    platform::Group group;
    std::atomic<int> done{0};
    std::atomic<int> seenAtNotify{-1};
    for (int i = 0; i < 8; ++i)
        group.Async(platform::GlobalQueue(), [&] { ++done; });
    // Registered once all eight tasks have entered, so the group cannot look empty before they are
    // done.
    group.Notify(platform::MainQueue(), [&] { seenAtNotify = done.load(); });
    ASSERT_TRUE(RunMainUntil([&] { return seenAtNotify != -1; }));
    EXPECT_EQ(seenAtNotify, 8);
}

TEST_F(DispatchTest, PoolGrowsSoBlockedBlocksStarveNobody) {
    // Every block waits until all of them have started: a fixed-size pool would never get there.
    constexpr int kBlocks = 64;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < kBlocks; ++i) {
        platform::GlobalQueue().Async([&] {
            ++started;
            // The result is ignored, so a block that gave up waiting would still count as
            // finished; the thread count below is the further check that the pool grew.
            Eventually([&] { return started == kBlocks; });
            ++finished;
        });
    }
    ASSERT_TRUE(Eventually([&] { return finished == kBlocks; }));
    EXPECT_GE(platform::detail::PoolThreadCount(), static_cast<std::size_t>(kBlocks));
}

TEST_F(DispatchTest, SerialQueueRunsOneAtATimeInOrder) {
    platform::SerialQueue queue("serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue.Async([&, i] {
            if (++running > 1) overlapped = true;
            order.push_back(i);
            --running;
        });
    }
    // An empty block queued behind the 200 others: when Sync returns, they have all run and the
    // vector can be read here.
    queue.Sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_F(DispatchTest, SyncFromTheQueueItselfRunsInline) {
    platform::SerialQueue queue("reentrant");
    bool inner = false;
    // Queueing the inner block and waiting for it would deadlock, since the queue is busy with the
    // outer one.
    queue.Sync([&] { queue.Sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST_F(DispatchTest, DelayedWorkWaitsForTheClock) {
    std::atomic<int> global{0};
    int main = 0;
    const auto started = Clock().Now();
    platform::GlobalQueue().AsyncAfter(3s, [&] { ++global; });
    platform::MainQueue().AsyncAfter(3s, [&] { ++main; });
    // The global queue's work waits on the clock for its time, which has not come.
    ASSERT_TRUE(Eventually([&] { return Clock().HasWaiterUntil(started + 3s); }));
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(global, 0);
    EXPECT_EQ(main, 0);
    // One move makes both due, but the main queue's block still needs its loop served.
    Clock().Advance(3s);
    ASSERT_TRUE(Eventually([&] { return global == 1; }));
    ASSERT_TRUE(RunMainUntil([&] { return main == 1; }));
}

TEST_F(DispatchTest, SleepEndsWhenTheClockHasMoved) {
    std::atomic<bool> woke{false};
    platform::TimePoint wokeAt{};
    const auto started = Clock().Now();
    std::thread sleeper([&] {
        platform::SleepFor(29s);
        wokeAt = Clock().Now();
        woke = true;
    });
    EXPECT_TRUE(Eventually([&] { return Clock().HasWaiterUntil(started + 29s); }));
    Clock().Advance(28s);
    EXPECT_TRUE(Clock().HasWaiterUntil(started + 29s)) << "still asleep";
    Clock().Advance(1s);
    ASSERT_TRUE(Eventually([&] { return woke.load(); }));
    sleeper.join();
    // A sleep that had ended with the first move would have seen the clock before the second.
    EXPECT_GE(wokeAt, started + 29s);
}

TEST_F(DispatchTest, WaitForWorkLastsUntilThereIsSomethingToRunOrItsLimit) {
    platform::RunLoop loop;
    // WaitForWork blocks, so it runs on a thread of its own while this one moves the clock. The
    // limit is an absolute time, unaffected by how late that thread starts.
    auto wait = [&](platform::TimePoint until) {
        return std::async(std::launch::async, [&loop, until] { return loop.WaitForWork(until); });
    };
    loop.Post([] {});
    EXPECT_TRUE(loop.WaitForWork(Clock().Now() + 1h)) << "a task is waiting already";
    // Empties the loop, or the next wait would return at once.
    loop.RunPending();

    auto start = Clock().Now();
    auto waiting = wait(start + 5s);
    ASSERT_TRUE(Eventually([&] { return Clock().HasWaiterUntil(start + 5s); }));
    Clock().Advance(5s);
    EXPECT_FALSE(waiting.get()) << "nothing came before the limit";

    start = Clock().Now();
    loop.PostAt(start + 2s, [] {});
    waiting = wait(start + 1h);
    // The limit is an hour away, but the loop sleeps only until the earlier time, that of its
    // timer.
    ASSERT_TRUE(Eventually([&] { return Clock().HasWaiterUntil(start + 2s); })) << "waits for the timer";
    Clock().Advance(2s);
    EXPECT_TRUE(waiting.get());
    // The wait reports due work without running it; the task is still there to be run and counted.
    EXPECT_EQ(loop.RunPending(), 1u);

    start = Clock().Now();
    waiting = wait(start + 1h);
    ASSERT_TRUE(Eventually([&] { return Clock().HasWaiterUntil(start + 1h); }));
    // The clock does not move here, so it is the post itself that must wake the sleeping loop.
    std::thread([&] { loop.Post([] {}); }).join();
    EXPECT_TRUE(waiting.get()) << "a task posted from another thread";
}

TEST_F(DispatchTest, ThreadRunLoopServesItsTimersUntilStopped) {
    std::atomic<int> fired{0};
    std::atomic<platform::RunLoop*> loop{nullptr};
    std::thread owner([&] {
        auto& mine = platform::RunLoop::Current();
        platform::Timer timer(mine, 2s, true, [&] { ++fired; });
        timer.Start();
        // Published after the timer is armed: once the test sees the pointer, the due time is
        // already fixed and the clock may move.
        loop = &mine;
        mine.Run();
    });
    ASSERT_TRUE(Eventually([&] { return loop != nullptr; }));
    Clock().Advance(2s);
    // The first fire must be seen before the clock moves again, because a timer two intervals
    // behind fires once, not twice.
    ASSERT_TRUE(Eventually([&] { return fired == 1; }));
    Clock().Advance(2s);
    ASSERT_TRUE(Eventually([&] { return fired == 2; }));
    loop.load()->Stop();
    owner.join();
}

}  // namespace
