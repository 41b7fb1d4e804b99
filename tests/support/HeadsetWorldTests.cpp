#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/HeadsetWorld.h"
#include "tests/support/ThreadStacks.h"
#include "tests/support/WorldActivity.h"

using namespace std::chrono_literals;
using testsupport::HeadsetWorld;
using testsupport::WorldOptions;

namespace {

TEST(HeadsetWorldTest, AReadThatOutlastsThePatienceFailsTheTestEvenWhileItAsksTheUser) {
    HeadsetWorld world(1, WorldOptions().CatalogueLater().ReadPatience(200ms));
    // The first group fails after the patience; the read then offers the last update in a box that
    // only the main thread shows, while the world is still waiting for the read.
    testsupport::FixtureResponse late{500, "{}"};
    late.delay = 1s;
    world.Server().Route(std::string(testsupport::world::kServicePrefix) + "GetAdkDto", late);
    world.Presenter().Answer(1);  // No
    EXPECT_FALSE(world.ReadCatalogue());
    EXPECT_EQ(world.Presenter().Boxes().size(), 1u) << "the offer was shown while the world waited";
}

// A read whose request fails offers the last update; accepted, the read waits a while of program time
// before it tells the failure, and the world lets that time pass: the read is told as failed.
TEST(HeadsetWorldTest, AFailedReadWhoseOfferIsAcceptedEndsAsAFailure) {
    HeadsetWorld world(1, WorldOptions().CatalogueLater().ReadPatience(200ms));
    world.Server().Route(std::string(testsupport::world::kServicePrefix) + "GetAdkDto",
                         testsupport::FixtureResponse{500, "{}"});
    world.Presenter().Answer(0);  // Yes
    EXPECT_FALSE(world.ReadCatalogue());
    EXPECT_EQ(world.Presenter().Boxes().size(), 1u);
}

// A read's thread may return well after the read was told, on a busy machine: the world waits for it
// without moving the clock, or the headset plugged before the read would be handled before the test's
// window is there to list it.
TEST(HeadsetWorldTest, AReadsLateReturnLetsNoProgramTimePass) {
    HeadsetWorld world(1, WorldOptions().CatalogueLater());
    const auto started = world.Clock().Now();
    world.HoldTheReadsReturn([&world, started] {
        // Held until program time passes, or long enough for many of the world's steps.
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (world.Clock().Now() == started && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(world.ReadCatalogue());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(world.Clock().Now() - started).count(), 0)
        << "milliseconds of program time passed";
    EXPECT_TRUE(world.Devices().empty()) << "the headset is handled only as the test runs the world";
    EXPECT_TRUE(world.WaitListed(1));
}

// A world that stood still names the threads it waited for, and each prints where it is.
// Says where it is from inside: the printer's signal may come while the saying is still under way.
void HeldAtWorkUntil(std::promise<pid_t>& atWork, std::future<void> release) {
    atWork.set_value(gettid());
    release.wait();
}

TEST(HeadsetWorldTest, TheThreadsAWorldWaitedForPrintWhereTheyAre) {
    const auto& activity = testsupport::ThreadActivity::Process();
    std::promise<void> release;
    std::promise<pid_t> atWork;
    std::thread worker([&, released = release.get_future()]() mutable {
        activity->EnterWork();
        HeldAtWorkUntil(atWork, std::move(released));
        activity->LeaveWork();
    });
    const pid_t held = atWork.get_future().get();
    const auto working = activity->AtWork(platform::Now());
    EXPECT_NE(std::find(working.begin(), working.end(), held), working.end());
    testing::internal::CaptureStderr();
    testsupport::PrintStacksOf({held});
    const auto printed = testing::internal::GetCapturedStderr();
    release.set_value();
    worker.join();
    EXPECT_NE(printed.find("HeldAtWorkUntil"), std::string::npos) << printed;
    const auto afterwards = activity->AtWork(platform::Now());
    EXPECT_EQ(std::find(afterwards.begin(), afterwards.end(), held), afterwards.end());
}

}  // namespace
